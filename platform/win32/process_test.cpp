// Argument lists through CreateProcessW: quoted by the command-line rules,
// a real child splits them back into exactly the same list, whatever blanks,
// quotes and backslashes they hold, also from a program path with blanks and
// non-ASCII letters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tool_path.h"
#include "tests/support/wait_until.h"

namespace {

using testing_support::ScratchDir;
using testing_support::WaitUntil;
using List = std::vector<std::string>;

// What the printer says it got, or "" when it wrote nothing in time.
std::string RunPrinter(const std::string& program, const List& arguments, const ScratchDir& dir) {
  const std::string out = dir.Path("out.txt");
  platform::DeleteFile(out.c_str());
  if (!testing_support::SetEnvironment("TRELVAN_PRINT_ARGS_OUT", out)) return "";
  if (!platform::GetProcessControl()->StartProcess(program, arguments)) return "not started";
  std::string text;
  WaitUntil(
      [&] {
        text = ScratchDir::ReadFile(out);
        return text.size() >= 4 && text.compare(text.size() - 4, 4, "END\n") == 0;
      },
      20000);
  return text;
}

std::string Expected(const List& arguments) {
  std::string text = "argc=" + std::to_string(arguments.size()) + "\n";
  for (const std::string& a : arguments) text += "[" + a + "]\n";
  return text + "inherited:\nEND\n";
}

TEST(ProcessArgumentsTest, HostileListsComeBackUnchanged) {
  const List lists[] = {
      {"print_args"},
      {"print_args", ""},
      {"print_args", "", "", ""},
      {"print_args", "two words", "tab\there", "new\nline", " lead", "trail "},
      {"print_args", "\"", "\"\"", "\"quoted\"", "in\"side", "a\\\"b"},
      {"print_args", "\\", "\\\\", "end\\", "end\\\\", "with space\\", "with space\\\\"},
      {"print_args", "C:\\Program Files\\Game\\", "\\\\server\\share", "back\\\\\"slash"},
      {"print_args", "it's; $HOME * ? < > | & ^ %PATH%"},
      {"print_args", "\xC3\xBC\xC3\xB1\xC3\xAF", "\xE2\x82\xAC", "\xE6\xBC\xA2\xE5\xAD\x97",
       "\xF0\x9F\x8E\xAE"},
      {"print_args", "-token=\"a b\" \\\"c\\\"", "/flag"},
  };
  ScratchDir dir;
  const std::string printer = testing_support::ToolPath("print_args.exe");
  for (const List& list : lists) {
    std::string shown;
    for (const std::string& a : list) shown += "{" + a + "}";
    SCOPED_TRACE(shown);
    EXPECT_EQ(RunPrinter(printer, list, dir), Expected(list));
  }
}

TEST(ProcessArgumentsTest, FromAProgramPathWithBlanksAndNonAsciiLetters) {
  ScratchDir dir;
  const std::string folder = dir.Path("Game Files \xC3\xA9t\xC3\xA9");
  ASSERT_TRUE(platform::CreateDirectory(folder.c_str()));
  const std::string program = folder + "\\print args.exe";
  ASSERT_TRUE(
      platform::CopyFile(testing_support::ToolPath("print_args.exe").c_str(), program.c_str()));
  const List list = {program, "a b", "\"c\"", ""};
  EXPECT_EQ(RunPrinter(program, list, dir), Expected(list));
  // The program path is never searched for: a bare name the system's search
  // path would find does not start.
  EXPECT_EQ(RunPrinter("cmd.exe", {"cmd", "/c", "exit"}, dir), "not started");
  EXPECT_EQ(RunPrinter(dir.Path("missing.exe"), {"missing"}, dir), "not started");
}

TEST(ProcessArgumentsTest, AProgramNameWithAQuoteIsRefused) {
  // The system reads a program name up to the next quote, with no escape.
  ScratchDir dir;
  EXPECT_EQ(RunPrinter(testing_support::ToolPath("print_args.exe"), {"print\"args"}, dir),
            "not started");
}

TEST(ProcessArgumentsTest, OwnArgumentsComeFromTheWideCommandLine) {
  // The narrow argv is ignored where the wide command line exists.
  const char* narrow[] = {"ignored"};
  const List own = platform::GetCommandLineArguments(1, narrow);
  ASSERT_FALSE(own.empty());
  std::string path;
  ASSERT_TRUE(platform::GetModuleFileName(&path));
  const std::string name = "platform_process_test.exe";
  EXPECT_EQ(own[0].substr(own[0].size() - name.size()), name);
  EXPECT_EQ(path.substr(path.size() - name.size()), name);
  EXPECT_EQ(path[1], ':');
}

}  // namespace
