// demo_tool: the pieces scripts/demo puts together to show the Trelvan
// program patching a sample game as a player's machine would run it. Every
// command works below one run folder RUN:
//
//   demo_tool key RUN            a fresh key pair: RUN/keys/demo.keypacket (the
//                                public half, compiled into the demo build)
//                                and RUN/keys/demo.private
//   demo_tool port               a free port on 127.0.0.1
//   demo_tool serve RUN          a stand-in HTTP server for RUN/repository
//                                (when nginx cannot run): writes its port to
//                                RUN/server/port and its requests to
//                                RUN/server/access.log; ends on SIGTERM
//   demo_tool repository RUN URL the signed repository of the patcher and the
//                                game, served at URL, in RUN/repository
//   demo_tool game RUN           the sample game folder RUN/game as installed
//   demo_tool run RUN NAME [--full-check] [ARG...]
//                                starts RUN/game/Trelvan with ARG... and the
//                                stand-in UI library, shows its output and
//                                waits for every program it turns into
//   demo_tool check RUN NAME     one verdict line on that run: the game
//                                folder against the repository, what was
//                                downloaded, the game's start
//   demo_tool damage RUN         damages a game file, keeping size and time
//
// The programs come from the build this tool belongs to: app/Trelvan, the
// stand-in UI library and the argument printer (the sample "game").
// Exit code 0 when the command did what it should.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/yav_archive.h"
#include "engine/patch_config.h"
#include "foundation/data_io.h"
#include "tests/demo/demo_files.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/repository_builder.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/test_keys.h"
#include "tests/support/tool_path.h"

// RunProgram passes this to posix_spawn, which is how the variable it sets with setenv reaches the
// patcher.
extern char** environ;

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

using demo_files::Bytes;
using demo_files::GameData;
using demo_files::Hex;
using demo_files::ReadAll;
using demo_files::WriteAll;

const uint16_t kCheckTypeId = 2;          // the id the built-in key answers to
// MakeProducts dates the repository's files from this same value, so a file with no offset added
// has the time of the installed copy and the others are newer.
const int64_t kShippedTime = 1767225600;  // 2026-01-01: the installed files
// The longest RunProgram reads the output of one run before it kills the process group.
const int kRunSeconds = 180;

// Undoes Hex: every two digits make one byte, so "0aff" gives 10 and 255. A single digit left at
// the end is dropped, empty text gives no bytes, and a pair such as "zz" makes std::stoi throw.
std::vector<uint8_t> Unhex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Pseudo-random but compressible bytes, so the packs hold something real.
// A string table file: UTF-16 little-endian with its byte-order mark, one
// "KEY<TAB>text" a line.
std::string StringTable(const std::vector<std::pair<const char*, const char*>>& lines) {
  std::string text;
  for (const auto& line : lines) text += std::string(line.first) + "\t" + line.second + "\r\n";
  std::string out = "\xff\xfe";
  // Each character becomes its own byte followed by a zero high byte, so 'A' is written as 41 00.
  // This holds for ASCII only; a text with other characters would need a real conversion to
  // UTF-16.
  for (unsigned char c : text) {  // the texts are ASCII
    out += static_cast<char>(c);
    out += '\0';
  }
  return out;
}

// Only the title and the completion text vary. MakeGame and MakeProducts pass different ones,
// which is what makes the installed table differ from the repository's and gives the patcher
// something of its own to update.
std::string Strings(const char* title, const char* complete) {
  return StringTable({
      {"STR_ERR_CANNOT_SPAWN_THREAD", "Could not start a worker thread."},
      {"STR_ERR_WRITE_FAILED", "Could not write %ls (%ls)."},
      {"STR_ERR_FILE_RETRIEVE_FAILED", "Could not download %ls."},
      {"STR_ERR_FILE_CHECK_FAILED", "%ls failed its check."},
      {"STR_ERR_MANIFEST_INVALID", "The file list %ls is damaged."},
      {"STR_ERR_RESTART_FAILED", "The patcher could not restart."},
      {"STR_ERR_LAUNCHPROG_MISSING", "The game program is missing."},
      {"STR_ERR_LAUNCHPROG_CHECK_FAILED", "The game program failed its check."},
      {"STR_ERR_LAUNCHPROG_LAUNCH_FAILED", "The game could not be started."},
      {"STR_ERR_DISK_FULL", "The disk is full."},
      {"STR_ERR_INVALID_CONFIG", "The patcher's configuration is invalid."},
      {"STR_ERR_INIT_TITLE", "Initialization Failed"},
      {"STR_ERR_UI_FAILED", "The user interface %ls could not be loaded."},
      {"STR_ERR_NETWORK_FAILURE", "The patch server cannot be reached."},
      {"STR_ERR_UNKNOWN", "Unknown error (%ls, %ls)."},
      {"STR_APPWINDOW_TITLE", title},
      {"STR_OK", "OK"},
      {"STR_CANCEL", "Cancel"},
      {"STR_PLAY", "Play"},
      {"STR_PATCH_FAILURE", "Patch Failure"},
      {"STR_SELFPATCH_FAIL", "The patcher could not update itself."},
      {"STR_NO_PROD_LIST", "No game is configured."},
      {"STR_STAT_INITIALIZE", "Starting"},
      {"STR_STAT_VALIDATE", "Checking files"},
      {"STR_STAT_DEFRAGMENT", "Tidying packs"},
      {"STR_STAT_MANIFEST", "Reading file lists"},
      {"STR_STAT_CALC_PATCH", "Working out the patch"},
      {"STR_STAT_PATCH", "Patching"},
      {"STR_STAT_START_PROD", "Starting the game patch"},
      {"STR_STAT_RESTART_PATCH", "The patcher restarts"},
      {"STR_STAT_PATCH_COMPLETE", complete},
      {"STR_STAT_RESTART_pD", "Restarting in %d"},
      {"STR_STAT_PATCH_INCOMP", "Patch incomplete"},
      {"STR_STAT_PATCH_ERROR", "Patch error"},
      {"STR_STAT_PROD_DISABLED", "The game is not available now"},
      {"STR_BYTE", "B"},
      {"STR_KILOBYTE", "KB"},
      {"STR_MEGABYTE", "MB"},
      {"STR_GIGABYTE", "GB"},
      {"STR_TERABYTE", "TB"},
  });
}

// The heading and text go into the page as they are, without escaping, so callers must pass text
// that is already valid inside HTML.
std::string Page(const char* heading, const char* text) {
  return std::string("<html><head><title>") + heading + "</title></head><body><h1>" + heading +
         "</h1><p>" + text + "</p></body></html>\n";
}

// The fixed layout below a run folder. It only builds strings; the folders appear when WriteAll or
// the repository builder first writes into them.
struct Paths {
  std::string run, keys, repository, game, server;
  explicit Paths(const std::string& folder)
      : run(folder),
        keys(folder + "/keys"),
        repository(folder + "/repository"),
        game(folder + "/game"),
        server(folder + "/server") {}
};

// The programs of this build.
std::string Trelvan() { return ToolPath("../app/Trelvan"); }
std::string UiLibrary() { return ToolPath("ui_standin/liblumira_linux.so"); }
std::string SampleGame() { return ToolPath("print_args"); }

// The two products as the repository holds them. `url` is the server's
// base address.
struct Products {
  ProductDesc patcher, game;
};

// Describes both products from scratch on each call. WriteRepository publishes the result,
// MakeGame puts it in the configuration, and Check and Damage compare the game folder with it, so
// the same url must give the same contents every time. The program files are read from the build,
// so rebuilding them between writing the repository and checking a run shows up as a difference.
Products MakeProducts(const std::string& url) {
  Products p;
  const std::string patcherUrl = url + "/patcher/";
  p.patcher.name = "patcher";
  p.patcher.description = "Trelvan patch client";
  p.patcher.productFile = "patcher.prod";
  p.patcher.serial = "2";
  p.patcher.launchFile = "Trelvan";
  // Descriptions, manifests and files all come from the one address. The url must have no slash at
  // its end, because the product's folder is added with its own.
  p.patcher.descriptionRepos = p.patcher.manifestRepos = p.patcher.fileRepos = {patcherUrl};
  PackageDesc client;
  client.name = "client";
  client.rpath = "client";
  // The manifest entries take a 32-bit time; 1767225600 is below the unsigned limit of 4294967295,
  // so nothing is lost here.
  const uint32_t shipped = static_cast<uint32_t>(kShippedTime);
  // The program and the UI library are as installed; the splash page and
  // the string table are newer, so the patcher updates itself and restarts.
  client.manifest.files = {
      {"Trelvan", ReadAll(Trelvan()), 1, shipped},
      {"liblumira_linux.so", ReadAll(UiLibrary()), 1, shipped},
      {"patch.html", Page("Harbor Lights", "This week: the lighthouse is lit again."), 0,
       shipped + 86400},
      {"data/strings/english/patch.txt",
       Strings("Harbor Lights Patcher 2", "Patch complete. Press Play."), 1, shipped + 86400},
  };
  p.patcher.stages = {StageDesc{"client", "", "", false, false, {client}}};

  const std::string gameUrl = url + "/game/";
  p.game.name = "harbor";
  p.game.description = "Harbor Lights";
  p.game.productFile = "harbor.prod";
  p.game.serial = "7";
  p.game.launchFile = "bin/harbor";
  p.game.descriptionRepos = p.game.manifestRepos = p.game.fileRepos = {gameUrl};

  PackageDesc base;
  base.name = "base";
  base.rpath = "base";
  base.manifest.files = {
      {"bin/harbor", ReadAll(SampleGame()), 1, shipped + 100},
      {"readme.txt", "Harbor Lights\nThanks for playing.\n", 0, shipped + 200},
      {"config/settings.ini", "[video]\nwidth=1280\nheight=720\n", 0, shipped + 300},
  };
  // MakeGame puts this file into the installed folder, so the patch has a real file to delete and
  // Difference can tell that it is gone.
  base.manifest.deletes = {"data/old_intro.txt"};

  PackageDesc content;
  content.name = "content";
  content.rpath = "content";
  PackDesc pack;
  pack.name = "data/world.yav";
  pack.rpath = "pack";
  struct {
    const char* name;
    size_t size;
    int compression;
  } entries[] = {
      {"maps/harbor.map", 1024 * 1024, 1},
      {"textures/stone.dds", 256 * 1024, 1},
      {"sounds/bell.wav", 96 * 1024, 0},
      {"text/intro.txt", 700, 0},
  };
  // Each entry gets its own seed, 10 to 13, so no two entries start from the same state. The seed
  // has already been stepped when the time is set: the first entry is made from seed 10 and dated
  // shipped + 1011.
  uint32_t seed = 10;
  for (const auto& e : entries) {
    PackEntryDesc entry;
    entry.name = e.name;
    entry.data = GameData(e.size, seed++);
    entry.compression = e.compression;
    entry.time = shipped + 1000 + seed;
    pack.entries.push_back(entry);
  }
  content.manifest.packs = {pack};
  content.manifest.files = {
      {"music/theme.ogg", GameData(128 * 1024, 99), 1, shipped + 2000},
      {"notes/english/readme.html", Page("Patch notes", "The harbor map is new; the bell rings."),
       0, shipped + 2100},
  };
  // A stage named "notes" shows its notes page when it ends.
  p.game.stages = {StageDesc{"core", "", "", false, false, {base}},
                   StageDesc{"notes", "", "", false, false, {content}}};
  return p;
}

// Reads the "name hex" lines that MakeKey writes, in whatever order they come, and ignores names
// it does not know. A missing file reads as empty text, so it ends in the same false as a missing
// field.
bool ReadPrivateKey(const Paths& paths, TestKeyPair* key) {
  std::istringstream in(ReadAll(paths.keys + "/demo.private"));
  std::string name, value;
  while (in >> name >> value) {
    if (name == "modulus") key->modulus = Unhex(value);
    if (name == "public-exponent") key->publicExponent = Unhex(value);
    if (name == "private-exponent") key->privateExponent = Unhex(value);
  }
  return !key->modulus.empty() && !key->publicExponent.empty() && !key->privateExponent.empty();
}

// Returns the address WriteRepository saved, without its line end. It is empty while no repository
// has been written, and MakeGame uses that to refuse to run too early.
std::string ServerUrl(const Paths& paths) {
  std::string url = ReadAll(paths.run + "/url");
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  return url;
}

int MakeKey(const Paths& paths) {
  TestKeyPair key = GenerateTestKeyPair(1024);
  const std::vector<uint8_t> packet = WriteKeyPacket(key);
  // ReadPrivateKey splits this text at white space, so each name must stay one word and each value
  // one unbroken run of hex digits.
  const std::string privateText = "modulus " + Hex(key.modulus) + "\npublic-exponent " +
                                  Hex(key.publicExponent) + "\nprivate-exponent " +
                                  Hex(key.privateExponent) + "\n";
  if (!WriteAll(paths.keys + "/demo.private", privateText) ||
      !WriteAll(paths.keys + "/demo.keypacket", std::string(packet.begin(), packet.end()))) {
    std::fprintf(stderr, "cannot write the key pair to %s\n", paths.keys.c_str());
    return 1;
  }
  std::printf("  key pair: %s/demo.keypacket (%zu-byte public key packet), demo.private\n",
              paths.keys.c_str(), packet.size());
  return 0;
}

// The test server picks the port, and it lives only until this function returns; just the number
// is passed on to the caller.
int FreePort() {
  ScriptedHttpServer server;
  if (!server.ok()) return 1;
  std::printf("%u\n", server.port());
  return 0;
}

// A signal handler may do very little, so OnStop only sets this flag and the loop in Serve looks
// at it between its short sleeps. The type and volatile make that exchange valid between a handler
// and the code it interrupts.
volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

int Serve(const Paths& paths) {
  ScriptedHttpServer server;
  if (!server.ok()) return 1;
  const std::string root = paths.repository;
  const std::string logPath = paths.server + "/access.log";
  // The lambda holds its own copies of the two paths, so it does not depend on the variables of
  // this function.
  server.OnPrefix("/", [root, logPath](const HttpRecord& request) {
    // Two dots anywhere in the path give a 404, even inside a name such as "a..b".
    const bool unsafe = request.path.find("..") != std::string::npos;
    std::string body;
    bool found = false;
    if (!unsafe) {
      std::ifstream in(root + request.path, std::ios::binary);
      // On Linux a file stream can open a folder without an error, so folders need their own test
      // to be answered with 404.
      if (in && !fs::is_directory(root + request.path)) {
        std::ostringstream out;
        out << in.rdbuf();
        body = out.str();
        found = true;
      }
    }
    // CountDownloads reads these four fields back in this order: method, path, status, size. The
    // stream is a temporary that closes at the end of the statement, so the line has left the
    // process before the reply is returned.
    std::ofstream(logPath, std::ios::app) << request.method << " " << request.path << " "
                                          << (found ? 200 : 404) << " " << body.size() << "\n";
    return found ? HttpReply::Ok(body) : HttpReply::Status(404);
  });
  signal(SIGTERM, OnStop);
  signal(SIGINT, OnStop);
  // The port file comes last, after the request handler and the signal handlers are in place, so
  // whoever waits for the file finds a server that can answer and be stopped. The loop below makes
  // 18000 sleeps of a tenth of a second, which is 30 minutes at most.
  if (!WriteAll(paths.server + "/port", std::to_string(server.port()) + "\n")) return 1;
  // Bounded: a demo that forgot to stop it does not leave it for ever.
  for (int i = 0; i < 30 * 60 * 10 && !g_stop; ++i) usleep(100 * 1000);
  return 0;
}

// Needs the key pair from MakeKey. Both products are signed with that one key and written below
// RUN/repository, each in the folder that its address in MakeProducts names.
int WriteRepository(const Paths& paths, const std::string& url) {
  TestKeyPair key;
  if (!ReadPrivateKey(paths, &key)) {
    std::fprintf(stderr, "no key pair in %s\n", paths.keys.c_str());
    return 1;
  }
  const Products products = MakeProducts(url);
  RepositoryBuilder patcher(paths.repository + "/patcher", kCheckTypeId, key);
  RepositoryBuilder game(paths.repository + "/game", kCheckTypeId, key);
  // The address is saved only after both products are written, because || stops at the first
  // failure. In a fresh run folder the file RUN/url therefore means that the repository is
  // complete.
  if (!patcher.writeProduct(products.patcher) || !game.writeProduct(products.game) ||
      !WriteAll(paths.run + "/url", url + "\n")) {
    std::fprintf(stderr, "cannot write the repository in %s\n", paths.repository.c_str());
    return 1;
  }
  std::printf("  repository: %s, signed with the demo key\n", paths.repository.c_str());
  std::printf(
      "    patcher/  product \"patcher\": Trelvan, liblumira_linux.so, a newer splash page and "
      "string table (%zu files)\n",
      patcher.files().size());
  std::printf(
      "    game/     product \"harbor\": stage \"core\" (loose files, one delete), stage "
      "\"notes\"\n"
      "              (pack data/world.yav with zlib and plain entries, loose files) (%zu files)\n",
      game.files().size());
  return 0;
}

// An empty or unreadable source counts as a failure, so a program that was not built is noticed
// here. The time is set last because writing the file gives it a new one, and the mode makes the
// copy executable for RunProgram.
bool CopyShipped(const std::string& from, const std::string& to) {
  const std::string bytes = ReadAll(from);
  if (bytes.empty() || !WriteAll(to, bytes)) return false;
  return SetFileModeBits(to, 0755) && SetFileTimes(to, kShippedTime, 0, kShippedTime, 0);
}

int MakeGame(const Paths& paths) {
  const std::string url = ServerUrl(paths);
  if (url.empty()) {
    std::fprintf(stderr, "write the repository first\n");
    return 1;
  }
  const std::string& g = paths.game;
  std::error_code ec;
  // Starts from an empty folder, so nothing that an earlier run patched, logged or damaged is left
  // in the new installation.
  fs::remove_all(g, ec);
  // The steps run in order and stop at the first failure. The string table gets the shipped time,
  // one day before the repository's copy, and the launch variable's value "-from-patcher" is the
  // text Check later looks for in the game's output.
  bool ok =
      CopyShipped(Trelvan(), g + "/Trelvan") &&
      CopyShipped(UiLibrary(), g + "/liblumira_linux.so") &&
      WriteAll(g + "/data/strings/english/patch.txt",
               Strings("Harbor Lights Patcher", "Patch complete.")) &&
      SetFileTimes(g + "/data/strings/english/patch.txt", kShippedTime, 0, kShippedTime, 0) &&
      WriteAll(
          g + "/patch_user.xml",
          "<UserConfig>\n  <Log path=\"logs\" level=\"5\" maxfiles=\"0\"/>\n</UserConfig>\n") &&
      WriteAll(g + "/user/UserSettings.xml",
               "<UserSettings><Language id=\"1\"/></UserSettings>\n") &&
      WriteAll(g + "/data/patcher/patch_system.xml",
               "<SystemConfig>\n  <Variables>\n"
               "    <var name=\"client.launchprog.cmdline.demo\" value=\"-from-patcher\"/>\n"
               "  </Variables>\n</SystemConfig>\n") &&
      WriteAll(g + "/data/old_intro.txt", "An intro the new version no longer has.\n");
  if (!ok) {
    std::fprintf(stderr, "cannot write the game folder %s\n", g.c_str());
    return 1;
  }
  // Where the patcher finds its products: the engine's configuration file.
  const Products products = MakeProducts(url);
  // The specs come from the same descriptions and address as the repository, so names, serials and
  // addresses agree with what the server holds.
  PatchClient::PatchConfig config;
  config.GetPatcherProduct() = MakeProductSpec(products.patcher);
  config.GetMainProduct() = MakeProductSpec(products.game);
  if (!config.Save((g + "/patch.cfg").c_str())) {
    std::fprintf(stderr, "cannot write %s/patch.cfg\n", g.c_str());
    return 1;
  }
  std::printf("  game folder: %s\n", g.c_str());
  std::printf(
      "    Trelvan, liblumira_linux.so (the stand-in UI library), patch.cfg (products at %s),\n"
      "    patch_user.xml, user/UserSettings.xml, data/patcher/patch_system.xml,\n"
      "    data/strings/english/patch.txt, data/old_intro.txt (to be deleted by the patch)\n",
      url.c_str());
  return 0;
}

// Counts line ends, so a last line without one is not counted. A missing file gives 0, which fits
// a server that has not been asked for anything yet.
size_t CountLines(const std::string& path) {
  const std::string text = ReadAll(path);
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Writes the UI script, notes how long the access log is, then starts the patcher with its output
// on a pipe and copies that output to the screen and to NAME.out. The end of the pipe, not the end
// of the first process, marks the end of the run, since the patcher replaces itself and then
// starts the game. Check later works from the files left here.
int RunProgram(const Paths& paths, const std::string& name, bool fullCheck,
               const std::vector<std::string>& args) {
  std::string script = "trace " + paths.run + "/" + name + ".trace\nconsole\nplayer\n";
  // The player ticks "full file check" in the settings, as a player would
  // who suspects a damaged file; the setting is saved in patch_user.xml.
  if (fullCheck) script += "on Creator.setController set client.setting.fullfilecheck 1\n";
  const std::string scriptPath = paths.run + "/" + name + ".ui";
  if (!WriteAll(scriptPath, script)) return 1;
  // What the server had been asked before this run.
  WriteAll(paths.run + "/" + name + ".before",
           std::to_string(CountLines(paths.server + "/access.log")) + "\n");
  // Set in this process and inherited by the child through environ; the 1 replaces a value that is
  // already there.
  setenv("TRELVAN_UI_SCRIPT", scriptPath.c_str(), 1);

  // Each restart replaces the process by a new one that is no child of
  // ours; as subreaper this process still collects them all.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 1;
  posix_spawn_file_actions_t actions;
  // These actions run in the child, in the order they are added, before the program starts. The
  // folder change makes the patcher run inside the game folder.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, paths.game.c_str());
  // Normal output and errors share the one pipe, so they reach the screen and NAME.out in the
  // order they were written.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  // The child keeps the pipe only as descriptors 1 and 2. Without these closes each later program
  // could inherit a spare write end and hold the pipe open after it had let go of its output.
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose number is the child's own process id. That is what lets the
  // kill below reach the restarted patcher and the game too, as long as they stay in the group;
  // the flag on the next line is needed for the setting to count.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const std::string program = paths.game + "/Trelvan";
  // Holds plain pointers into program and args, so both must live until posix_spawn returns. The
  // list starts with the program's path and must end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  // Returns the error number itself and does not report through errno, which is why rc goes to
  // strerror below.
  const int rc = posix_spawn(&child, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its write end before it reads; otherwise the pipe would never report
  // its end, and every run would last until the deadline.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(rc));
    return 1;
  }

  // Output until every program holding the pipe has ended.
  std::ofstream out(paths.run + "/" + name + ".out", std::ios::binary | std::ios::trunc);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds);
  std::string pending;
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p = {pipeFds[0], POLLIN, 0};
    // Waits at most 200 ms, so a silent program cannot keep the loop from looking at the deadline.
    // A timeout and an interrupted call both just go round again.
    if (poll(&p, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
    // A read of 0 bytes means that the last process holding the write end has closed it, so the
    // whole chain of programs is done.
    if (n <= 0) {
      ended = true;
      break;
    }
    out.write(buffer, n);
    out.flush();
    pending.append(buffer, static_cast<size_t>(n));
    // A read can stop in the middle of a line, so only complete lines are printed and the rest
    // waits: "ab\ncd" prints "ab" and keeps "cd" for the next read.
    for (size_t at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
      std::printf("    %s\n", pending.substr(0, at).c_str());
      pending.erase(0, at + 1);
    }
    std::fflush(stdout);
  }
  // The last output may lack a line end; it is shown here so that it is not lost.
  if (!pending.empty()) std::printf("    %s\n", pending.c_str());
  close(pipeFds[0]);
  if (!ended) {
    std::printf("  (still running after %d s: stopped)\n", kRunSeconds);
    // The minus sign addresses the process group that the spawn attributes created, not just the
    // first process.
    kill(-child, SIGKILL);
  }
  // Collect every program of the run; each one closes the pipe as it ends.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    const pid_t done = waitpid(-1, &status, WNOHANG);
    // An error here means there are no children left. While some are still running each pass
    // sleeps 50 ms, so 100 passes wait about 5 seconds at most.
    if (done < 0) break;
    if (done == 0) usleep(50 * 1000);
  }
  // Tells only whether the output ended in time. The exit codes of the programs are not used;
  // Check judges the run by its results.
  return ended ? 0 : 1;
}

// Compares the game folder with the products; the first difference, or "".
std::string Difference(const Paths& paths, const ProductDesc& product) {
  // Looks at what the products list: loose files, then deleted files, then pack entries, package
  // by package. Extra files in the game folder, such as logs, are not noticed.
  for (const StageDesc& stage : product.stages) {
    for (const PackageDesc& package : stage.packages) {
      for (const LooseFileDesc& file : package.manifest.files) {
        // A file that is missing reads as empty and so differs from any listed file that has
        // contents.
        if (ReadAll(paths.game + "/" + file.name) != file.data) return file.name + " differs";
      }
      for (const std::string& name : package.manifest.deletes) {
        if (PathExists(paths.game + "/" + name)) return name + " is still there";
      }
      for (const PackDesc& pack : package.manifest.packs) {
        // Packs are compared entry by entry through the archive reader, not as raw bytes, so how
        // the patcher laid out the pack file does not matter.
        std::unique_ptr<YAV::iYavArchive> archive(
            YAV::OpenYavArchive(WideString((paths.game + "/" + pack.name).c_str()), 0, nullptr));
        if (archive == nullptr) return pack.name + " does not open";
        for (const PackEntryDesc& entry : pack.entries) {
          std::unique_ptr<DataIO::iMemoryBuffer> data(archive->ReadFile(entry.name.c_str()));
          // The null test must come first, since the buffer is used right after it. Comparing
          // whole strings also catches an entry of the wrong length.
          if (data == nullptr || std::string(reinterpret_cast<const char*>(data->GetData()),
                                             static_cast<size_t>(data->GetSize())) != entry.data) {
            return pack.name + ":" + entry.name + " differs";
          }
        }
      }
    }
  }
  return "";
}

// The file counts and bytes cover only loose files and pack contents, while `failed` covers every
// kind of request in the run.
struct Downloads {
  int patcherFiles = 0;
  int gameFiles = 0;
  int failed = 0;
  uint64_t bytes = 0;  // as sent, compressed where stored so
};

// Loose files and pack entries the server was asked for during the run.
Downloads CountDownloads(const Paths& paths, const std::string& name) {
  Downloads d;
  // An absent or empty file gives 0, and then the whole log is counted.
  const size_t before =
      std::strtoul(ReadAll(paths.run + "/" + name + ".before").c_str(), nullptr, 10);
  std::istringstream in(ReadAll(paths.server + "/access.log"));
  std::string line;
  for (size_t i = 0; std::getline(in, line); ++i) {
    // The log grows over all runs, so the lines from before this run are passed over. With 12
    // saved, index 12, the thirteenth line, is the first one counted.
    if (i < before) continue;
    std::istringstream fields(line);
    std::string method, path, status;
    uint64_t size = 0;
    fields >> method >> path >> status >> size;
    // Counted before the file test, so a failed request for a manifest or description is seen as
    // well. A failed file request counts both here and in the file numbers below.
    if (status != "200") ++d.failed;
    const bool file = path.find("/unpacked/") != std::string::npos ||
                      (path.find("/pack/") != std::string::npos &&
                       path.compare(path.size() < 5 ? 0 : path.size() - 5, 5, ".meta") != 0);
    // Product descriptions, manifests and the ".meta" files under /pack/ are fetched to find out
    // what has changed, so they do not count as downloaded files.
    if (!file) continue;
    d.bytes += size;
    // The lengths 9 and 6 are those of the prefixes, and must change with them. The prefixes are
    // the folders that MakeProducts adds to the server's address.
    if (path.compare(0, 9, "/patcher/") == 0) ++d.patcherFiles;
    if (path.compare(0, 6, "/game/") == 0) ++d.gameFiles;
  }
  return d;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Gathers every fault before it reports, so one FAIL line can name several. The game folder, the
// launch and failed requests are judged for each run; the names "first", "again" and "repair" add
// what is expected of the downloads, and other names get the common tests alone.
int Check(const Paths& paths, const std::string& name) {
  const Products products = MakeProducts(ServerUrl(paths));
  const std::string output = ReadAll(paths.run + "/" + name + ".out");
  const Downloads d = CountDownloads(paths, name);
  std::vector<std::string> faults;
  std::string diff = Difference(paths, products.patcher);
  // The game is compared only when the patcher's own files match, so at most one difference is
  // reported.
  if (diff.empty()) diff = Difference(paths, products.game);
  if (!diff.empty()) faults.push_back("game folder: " + diff);
  if (!PathExists(paths.game + "/Trelvan.bin")) faults.push_back("no Trelvan.bin");
  // The sample game prints its arguments: the launch file first, then the
  // patcher's own arguments and the launch variable's value.
  const bool launched = Contains(output, "[bin/harbor]") && Contains(output, "[-from-patcher]") &&
                        Contains(output, "\nEND");
  // The bracketed texts are argument lines of the sample game, and "END" is the last thing it
  // prints, so finding all three shows that it got the right arguments and ran to its end.
  if (!launched) faults.push_back("the game was not started");
  if (d.failed != 0) faults.push_back(std::to_string(d.failed) + " failed requests");

  std::string summary;
  if (name == "first") {
    // The repository's splash page and string table are newer than the installation, so a first
    // run has to fetch something for the patcher itself.
    if (d.patcherFiles == 0) faults.push_back("the patcher did not update itself");
    // This text comes from STR_STAT_RESTART_pD in Strings; if it is changed there, it must be
    // changed here.
    if (!Contains(output, "Restarting in")) faults.push_back("no restart countdown");
    if (d.gameFiles == 0) faults.push_back("nothing of the game downloaded");
    summary = "first run: the patcher updated itself (" + std::to_string(d.patcherFiles) +
              " files) and restarted, patched the game (" + std::to_string(d.gameFiles) +
              " files, " + Bytes(d.bytes) + " in all) and started it";
  } else if (name == "again") {
    if (d.patcherFiles + d.gameFiles != 0) faults.push_back("files downloaded again");
    summary = "second run: nothing downloaded (" + std::to_string(d.patcherFiles + d.gameFiles) +
              " files), game started";
  } else if (name == "repair") {
    // Damage changes bin/harbor and nothing else, so a correct repair fetches exactly one game
    // file and none for the patcher.
    if (d.patcherFiles != 0 || d.gameFiles != 1) {
      faults.push_back("expected the one damaged file, got " + std::to_string(d.patcherFiles) +
                       " + " + std::to_string(d.gameFiles) + " downloads");
    }
    summary = "full check: the damaged file downloaded again (" + std::to_string(d.gameFiles) +
              " file), game folder repaired, game started";
  } else {
    summary = name;
  }
  std::string detail;
  // Puts "; " between faults but not before the first.
  for (const std::string& f : faults) detail += (detail.empty() ? "" : "; ") + f;
  if (faults.empty()) {
    std::printf("  ok    %s; the game folder matches the repository\n", summary.c_str());
  } else {
    std::printf("  FAIL  %s: %s\n", summary.c_str(), detail.c_str());
  }
  return faults.empty() ? 0 : 1;
}

// Overwrites part of the installed game program and then restores everything a quick look would
// compare: the size never changes, and mode and time are put back.
int Damage(const Paths& paths) {
  const std::string victim = paths.game + "/bin/harbor";
  // Must be read before the rewrite below, which gives the file a new time.
  const int64_t mtime = FileModificationSeconds(victim);
  std::string bytes = ReadAll(victim);
  // Keeps the bytes from 1000 to 1063 inside the file, so the size cannot change. A missing file
  // reads as empty and also stops here.
  if (bytes.size() < 2000) return 1;
  for (size_t i = 1000; i < 1064; ++i) bytes[i] = '#';
  const unsigned mode = FileModeBits(victim);
  // The time is set after the write, since the write would replace it.
  if (!WriteAll(victim, bytes) || !SetFileModeBits(victim, mode) ||
      !SetFileTimes(victim, mtime, 0, mtime, 0)) {
    return 1;
  }
  const Products products = MakeProducts(ServerUrl(paths));
  // Makes sure that the damage is real: if the folder still matched, the later repair run would
  // prove nothing.
  const std::string diff = Difference(paths, products.game);
  if (diff.empty()) {
    std::printf("  FAIL  damage: the game folder still matches\n");
    return 1;
  }
  std::printf(
      "  ok    damaged bin/harbor (64 bytes; same size and time, so only a full check sees it): "
      "%s\n",
      diff.c_str());
  return 0;
}

// Returns 2, so a script can tell a wrong call from a command that failed with 1.
int Usage() {
  std::fprintf(stderr,
               "usage: demo_tool key|serve|game|damage RUN\n"
               "       demo_tool port\n"
               "       demo_tool repository RUN URL\n"
               "       demo_tool run RUN NAME [--full-check] [ARG...]\n"
               "       demo_tool check RUN NAME\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line even when the output goes to a pipe or file, so messages appear as they are made
  // and not all at the end.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "port") return FreePort();
  // The arguments are checked in steps: port needs none, the next four commands need RUN, and the
  // remaining ones need one more value after it.
  if (argc < 3) return Usage();
  std::error_code ec;
  // The path is made absolute because RunProgram starts the patcher in another folder, where a
  // relative program or script path would point somewhere else.
  const Paths paths(fs::absolute(argv[2], ec).lexically_normal().string());
  if (command == "key") return MakeKey(paths);
  if (command == "serve") return Serve(paths);
  if (command == "game") return MakeGame(paths);
  if (command == "damage") return Damage(paths);
  if (argc < 4) return Usage();
  if (command == "repository") return WriteRepository(paths, argv[3]);
  if (command == "check") return Check(paths, argv[3]);
  if (command == "run") {
    bool fullCheck = false;
    std::vector<std::string> args;
    for (int i = 4; i < argc; ++i) {
      // Recognised at any place after NAME and kept from the patcher; all other arguments are
      // passed on in their order.
      if (std::string(argv[i]) == "--full-check") {
        fullCheck = true;
      } else {
        args.push_back(argv[i]);
      }
    }
    return RunProgram(paths, argv[3], fullCheck, args);
  }
  return Usage();
}
