/*
 * Exercises the next-file search and the empty operation through their exported entry points,
 * against a fake of the system calls that keeps its state between calls. A test scripts the
 * drives, the existing paths and the answers to the prompts, then compares the stack that is left
 * and, where it matters, the prompts and media commands recorded. Results are listed from the top
 * down: "Ok" and the folder on success, or "error", a code and a message. The fake has to be
 * scripted before the export is called, since the whole search, prompts included, runs inside that
 * call.
 */
#include "plugin/next_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "plugin/exports.h"
#include "plugin/fake/fake_windows.h"
#include "plugin/tests/installer_host.h"
#include "plugin/window_system.h"

namespace {

using SarnicTest::InstallerHost;
using SarnicTest::InstallerStack;
using Stack = std::vector<std::string>;
using WindowSystem::kAnswerCancel;
using WindowSystem::kAnswerRetry;

constexpr unsigned kFixed = 3;
constexpr unsigned kCdRom = WindowSystem::kDriveCdRom;

class NextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeWindows::Reset();
    // The current path in most tests is on E:, which is no CD-ROM, so the tray commands stay out
    // of the way; D: brings them in, and F: is there to be skipped.
    FakeWindows::SetDrives({{"C:\\", kFixed}, {"D:\\", kCdRom}, {"E:\\", kFixed}, {"F:\\", 0}});
  }
  // Pushes the four parameters as a script does and calls the export.
  Stack Call(const std::string& filename, const std::string& path,
             WindowSystem::WindowHandle parent = nullptr) {
    InstallerStack stack;
    // Pushed in reverse: the last one pushed, the filename, is the first one the search pops.
    stack.Push("Disk Title");
    stack.Push("Please insert disc 2");
    stack.Push(path);
    stack.Push(filename);
    GetNextFile(parent, stack.StringSize(), nullptr, stack.Top());
    return stack.Contents();
  }
  // Answers the prompts in turn; `before` runs ahead of each answer.
  void Answer(std::vector<int> answers, std::function<void(size_t)> before = nullptr) {
    // The counter is shared because the handler outlives this function and its by-value captures
    // are const.
    auto turn = std::make_shared<size_t>(0);
    FakeWindows::SetMessageBoxAnswer([=](const FakeWindows::MessageBoxCall&) {
      size_t i = (*turn)++;
      if (before) before(i);
      // Running out of answers cancels, so a search that prompts more often than expected still
      // ends.
      return i < answers.size() ? answers[i] : kAnswerCancel;
    });
  }
};

TEST_F(NextFileTest, FileOnTheCurrentPathNeedsNoDrive) {
  FakeWindows::AddPath("E:\\setup\\data2.cab");
  EXPECT_EQ(Call("data2.cab", "E:\\setup\\"), (Stack{"Ok", "E:\\setup\\"}));
  // One check shows that the early return comes before any other drive is tried.
  EXPECT_EQ(FakeWindows::PathChecks(), 1);
  EXPECT_TRUE(FakeWindows::MessageBoxes().empty());
}

TEST_F(NextFileTest, FileOnAnotherDriveGivesTheDoubledSeparatorFolder) {
  FakeWindows::AddPath("C:\\setup\\data2.cab");
  // The root keeps its backslash and the path is cut after the colon, so "C:\" and "\setup\" join
  // with two.
  EXPECT_EQ(Call("data2.cab", "E:\\setup\\"), (Stack{"Ok", "C:\\\\setup\\"}));
}

TEST_F(NextFileTest, DrivesOfUnknownTypeAreSkipped) {
  FakeWindows::AddPath("F:\\setup\\data2.cab");
  EXPECT_EQ(Call("data2.cab", "E:\\setup\\"), (Stack{"error", "10", "User Canceled"}));
}

TEST_F(NextFileTest, CancelPopsEveryParameter) {
  InstallerHost host;
  EXPECT_EQ(Call("data2.cab", "E:\\setup\\", host.Window()),
            (Stack{"error", "10", "User Canceled"}));
  auto boxes = FakeWindows::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, host.Window());
  EXPECT_EQ(boxes[0].text, "Please insert disc 2");
  EXPECT_EQ(boxes[0].caption, "Disk Title");
  EXPECT_TRUE(FakeWindows::MediaCommands().empty()) << "E: is no CD-ROM drive";
}

TEST_F(NextFileTest, RetryFindsTheInsertedDisc) {
  Answer({kAnswerRetry, kAnswerRetry}, [](size_t i) {
    // The file appears only ahead of the second answer, so the first Retry has to miss and prompt
    // again.
    if (i == 1) FakeWindows::AddPath("E:\\setup\\data2.cab");
  });
  EXPECT_EQ(Call("data2.cab", "E:\\setup\\"), (Stack{"Ok", "E:\\setup\\"}));
  EXPECT_EQ(FakeWindows::MessageBoxes().size(), 2u);
}

TEST_F(NextFileTest, CdRomTrayOpensBeforeAndClosesAfterEachPrompt) {
  // The disc is in at the first answer, but the drive reports no medium
  // yet: the prompt comes back without the file being looked for.
  int status_calls = 0;
  FakeWindows::SetMediaReply([&](const std::string& command) -> std::string {
    // Only the status reply is read by the search, which tests nothing but its first letter:
    // "false" prompts again, "true" goes on to the file.
    if (command.rfind("status", 0) != 0) return "";
    return ++status_calls == 1 ? "false" : "true";
  });
  Answer({kAnswerRetry, kAnswerRetry}, [](size_t i) {
    if (i == 0) FakeWindows::AddPath("D:\\setup\\data2.cab");
  });
  EXPECT_EQ(Call("data2.cab", "D:\\setup\\"), (Stack{"Ok", "D:\\setup\\"}));
  EXPECT_EQ(FakeWindows::MessageBoxes().size(), 2u);
  const Stack pass = {
      "set InstCDDrive door open wait",
      "set InstCDDrive door closed wait",
      "status InstCDDrive media present",
  };
  // The alias is opened once for the whole search and closed when it ends; only the three commands
  // of a pass repeat.
  Stack expected = {"open D:\\ type CDAudio alias InstCDDrive"};
  expected.insert(expected.end(), pass.begin(), pass.end());
  expected.insert(expected.end(), pass.begin(), pass.end());
  expected.push_back("close InstCDDrive");
  EXPECT_EQ(FakeWindows::MediaCommands(), expected);
}

TEST_F(NextFileTest, AfterAPromptOnlyTheCurrentPathIsLookedAt) {
  // The other drives were searched before the first prompt; a file that
  // turns up there later is not the disc the user was asked for.
  Answer({kAnswerRetry, kAnswerRetry}, [](size_t i) {
    // If the other drives were searched again, this file would end the search after one prompt,
    // with a folder on C:.
    if (i == 0) FakeWindows::AddPath("C:\\setup\\data2.cab");
    if (i == 1) FakeWindows::AddPath("E:\\setup\\data2.cab");
  });
  EXPECT_EQ(Call("data2.cab", "E:\\setup\\"), (Stack{"Ok", "E:\\setup\\"}));
  EXPECT_EQ(FakeWindows::MessageBoxes().size(), 2u);
}

TEST_F(NextFileTest, EachCallDrivesItsOwnTray) {
  FakeWindows::SetDrives({{"D:\\", kCdRom}, {"G:\\", kCdRom}});
  Call("data2.cab", "D:\\setup\\");
  Call("data3.cab", "G:\\setup\\");
  Stack commands = FakeWindows::MediaCommands();
  // With no answer scripted each search ends at its first prompt, after three commands: open the
  // alias, open the door, close the alias.
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_EQ(commands[2], "close InstCDDrive") << "the first call's alias stays open";
  EXPECT_EQ(commands[3], "open G:\\ type CDAudio alias InstCDDrive");
  EXPECT_EQ(commands[5], "close InstCDDrive");
}

TEST_F(NextFileTest, LongDriveListIsReadWhole) {
  // 26 roots take 105 characters, more than the first buffer holds.
  std::vector<std::pair<std::string, unsigned>> drives;
  for (char letter = 'A'; letter <= 'Z'; ++letter)
    drives.push_back({std::string(1, letter) + ":\\", kFixed});
  FakeWindows::SetDrives(drives);
  // Z: is the last root, so a list cut to the first buffer would miss it.
  FakeWindows::AddPath("Z:\\setup\\data2.cab");
  EXPECT_EQ(Call("data2.cab", "E:\\setup\\"), (Stack{"Ok", "Z:\\\\setup\\"}));
}

TEST_F(NextFileTest, ShortPathFailsOnceADriveIsTried) {
  // C: is tried first, and a one-character path has nothing from index 2 on to append to it.
  EXPECT_EQ(Call("data2.cab", "E"), (Stack{"error", "-2", "invalid string position"}));
  // With only a skipped drive the length is never tested, so the same path gets as far as the
  // prompt. "E" is also too short to count as a CD-ROM root.
  FakeWindows::SetDrives({{"F:\\", 0}});
  EXPECT_EQ(Call("data2.cab", "E"), (Stack{"error", "10", "User Canceled"}));
  EXPECT_TRUE(FakeWindows::MediaCommands().empty());
}

TEST_F(NextFileTest, MissingParameterIsNamed) {
  struct Case {
    Stack pushed;  // bottom first
    std::string message;
  } cases[] = {
      {{}, "Filename was not specified."},
      {{"E:\\setup\\"}, "Current Path was not specified."},
      {{"msg", "E:\\setup\\", "data2.cab"}, "Disk Title was not specified."},
  };
  // Values popped before the missing one are not put back, so just the three error entries remain.
  for (const Case& c : cases) {
    InstallerStack stack;
    for (const std::string& text : c.pushed) stack.Push(text);
    GetNextFile(nullptr, stack.StringSize(), nullptr, stack.Top());
    EXPECT_EQ(stack.Contents(), (Stack{"error", "9", c.message}));
  }
}

TEST_F(NextFileTest, NullOnAnEmptyStack) {
  InstallerStack stack;
  Null(nullptr, stack.StringSize(), nullptr, stack.Top());
  EXPECT_EQ(stack.Contents(), Stack{"Ok"});
}

}  // namespace
