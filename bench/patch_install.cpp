// Whole patches of a game folder through the engine (CreatePatchClient, as
// the program does), served by nginx on loopback, against what the machine
// does with the same files: one curl process fetching them over one
// connection, sync, then openssl's SHA-256 over them. Also a full file check
// and a quick check of the installed game, with peak resident memory of the
// patching process. Once per case, the whole program as a player runs it:
// Trelvan built with the fixed test key, in a fresh folder with the
// stand-in UI library, through its self patch and restarts, the login
// (a stand-in server) and the main patch to the start of the game.
//   bench_patch_install            cases A (1 GiB in 5000 files), B (1 GiB in
//                                  20 files), C (100000 files of 1 KiB), D (1 GiB
//                                  in 4 packs of 1000 entries, some zlib)
//   bench_patch_install quick      the same cases at a tenth of the size
//   bench_patch_install A C ...    only the cases named
//   bench_patch_install --config <game> <port>, then
//   bench_patch_install --engine <game> <key packet> install|quick|full
//                                  one engine run by hand (for profiling)
//   bench_patch_install --program <player folder>
//                                  the player's run of a laid-out folder
// Repositories are built once under build/bench-data/ and reused.
// Targets: floor / install >= 0.8 for cases A and D; full check / openssl
// <= 1.25 and <= 0.4 for case A, <= 0.5 for case C (the check runs on every
// core, openssl on one); a quick check of case C under 1 s; peak resident
// memory under 600 MiB. Case D's floor fetches data and ".meta" of every
// entry and digests the entries' uncompressed bytes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/yav_archive.h"
#include "bench/loopback_nginx.h"
#include "bench/whole_files.h"
#include "engine/patch_client.h"
#include "engine/patch_config.h"
#include "engine/patch_status.h"
#include "engine/variable_store.h"
#include "foundation/data_io.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/signature.h"
#include "platform/thread.h"
#include "tests/support/login_config_text.h"
#include "tests/support/login_test_server.h"
#include "tests/support/repository_builder.h"
#include "tests/support/test_keys.h"
#include "tests/support/tool_path.h"

namespace fs = std::filesystem;
using namespace testing_support;

extern char** environ;

namespace {

const uint16_t kCheckTypeId = 2;
const int kRepetitions = 3;
const char kPackage[] = "base";

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using bench_files::ReadAll;
using bench_files::WriteAll;

struct Case {
  std::string name;  // "A", "B", "C", "D"
  std::string what;
  std::vector<size_t> sizes;
  size_t packs = 0;  // 0: loose files; else the entries spread over this many packs
};

// Sizes spread evenly on a log scale from 1 KiB to 2 MiB, scaled to the
// total, in a shuffled order so that big and small files alternate.
std::vector<size_t> SpreadSizes(size_t count, uint64_t total) {
  std::vector<double> raw(count);
  double sum = 0;
  for (size_t i = 0; i < count; ++i) {
    raw[i] = 1024.0 * std::pow(2048.0, (i + 0.5) / count);
    sum += raw[i];
  }
  std::vector<size_t> sizes(count);
  for (size_t i = 0; i < count; ++i) {
    sizes[i] = std::min<size_t>(2u << 20, std::max<size_t>(1024, raw[i] * total / sum));
  }
  uint32_t x = 12345;
  for (size_t i = count; i > 1; --i) {
    x = x * 1103515245u + 12345u;
    std::swap(sizes[i - 1], sizes[(x >> 8) % i]);
  }
  return sizes;
}

std::vector<Case> Cases(bool quick) {
  const uint64_t gib = quick ? (uint64_t(1) << 30) / 10 : uint64_t(1) << 30;
  const size_t scale = quick ? 10 : 1;
  std::vector<Case> cases(4);
  cases[0].name = "A";
  cases[0].sizes = SpreadSizes(5000 / scale, gib);
  cases[1].name = "B";
  cases[1].sizes.assign(20, static_cast<size_t>(gib / 20));
  cases[2].name = "C";
  cases[2].sizes.assign(100000 / scale, 1024);
  cases[3].name = "D";
  cases[3].sizes = SpreadSizes(4000 / scale, gib);
  cases[3].packs = 4;
  for (Case& c : cases) {
    uint64_t bytes = 0;
    for (size_t s : c.sizes) bytes += s;
    char text[96];
    if (c.packs > 0) {
      std::snprintf(text, sizeof(text), "%zu entries in %zu packs, %.1f MiB, a quarter zlib",
                    c.sizes.size(), c.packs, bytes / 1048576.0);
    } else {
      std::snprintf(text, sizeof(text), "%zu files, %.1f MiB", c.sizes.size(), bytes / 1048576.0);
    }
    c.what = text;
  }
  return cases;
}

std::string LooseName(size_t i) {
  char name[64];
  std::snprintf(name, sizeof(name), "data/d%02zu/file%06zu.bin", i % 64, i);
  return name;
}

void RandomFill(std::string* data, size_t size, uint64_t seed) {
  data->resize(size);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t at = 0; at < size; at += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&(*data)[at], &x, std::min<size_t>(8, size - at));
  }
}

// Bytes that zlib shrinks to about half: random runs, each repeated once.
void HalfRandomFill(std::string* data, size_t size, uint64_t seed) {
  RandomFill(data, size, seed);
  for (size_t at = 64; at < size; at += 128) {
    std::memcpy(&(*data)[at], &(*data)[at - 64], std::min<size_t>(64, size - at));
  }
}

std::string PackName(size_t pack) { return "data/pack" + std::to_string(pack) + ".yav"; }

// A quarter of the pack case's entries are stored with zlib, spread over
// the packs (entry i goes into pack i % 4).
bool Zipped(size_t i) { return (i / 4) % 4 == 3; }

// The uncompressed bytes of the case's file (or pack entry) i as the
// release holds them; the repository is built from these and the
// installed game is checked against them.
void ReleaseBytes(const Case& c, size_t i, std::string* data) {
  if (c.packs > 0 && Zipped(i)) {
    HalfRandomFill(data, c.sizes[i], i + 1);
  } else {
    RandomFill(data, c.sizes[i], i + 1);
  }
}

// Pack entry i's id: high 0, low i + 1.
uint32_t EntryIdLow(size_t i) { return static_cast<uint32_t>(i + 1); }

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  close(fd);
  return ntohs(address.sin_port);
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Exit code of the program, -1 when it could not run.
int Run(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
  pid_t pid = Spawn(args, output);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------- repository

struct Repository {
  std::string dir;  // the case's folder
  int port = 0;
  std::vector<std::string> names;    // loose file (or pack) names in the game folder
  std::vector<std::string> remotes;  // their paths below the server's root (a pack
                                     // entry's data and its ".meta")
  // What openssl digests as the game's bytes: the loose files in the game
  // folder, or the pack entries' uncompressed bytes kept beside the repository.
  std::string digestDir;
  std::vector<std::string> digestFiles;
};

PatchClient::ProductSpec BenchProduct(int port) {
  ProductDesc product;
  product.name = "bench";
  product.productFile = "bench.prod";
  product.descriptionRepos = {"http://127.0.0.1:" + std::to_string(port) + "/"};
  return MakeProductSpec(product);
}

// Builds the case's repository unless a finished one with this layout is
// there; the server's port is part of the signed product file, so it is
// chosen here and kept.
bool EnsureRepository(const Case& c, const std::string& root, bool rebuild, Repository* repo) {
  repo->dir = root + "/" + c.name;
  repo->names.clear();
  repo->remotes.clear();
  repo->digestFiles.clear();
  if (c.packs > 0) {
    for (size_t p = 0; p < c.packs; ++p) repo->names.push_back(PackName(p));
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string remote = std::string(kPackage) + "/p" + std::to_string(i % c.packs) + "/" +
                                 RepositoryBuilder::PackEntryId(0, EntryIdLow(i));
      repo->remotes.push_back(remote);
      repo->remotes.push_back(remote + ".meta");
      repo->digestFiles.push_back("e" + std::to_string(i));
    }
    repo->digestDir = repo->dir + "/unpacked";
  } else {
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      repo->names.push_back(LooseName(i));
      repo->remotes.push_back(std::string(kPackage) + "/unpacked/" +
                              RepositoryBuilder::LooseFileId(repo->names.back()));
    }
    repo->digestDir = repo->dir + "/game";
    repo->digestFiles = repo->names;
  }
  // Signed with the fixed test key, which the program built with it trusts.
  const std::string stampPath = repo->dir + "/ready";
  const std::string stamp = ReadAll(stampPath);
  const std::string layout = c.what + ", fixed test key, port ";
  if (!rebuild && stamp.rfind(layout, 0) == 0) {
    repo->port = std::atoi(stamp.c_str() + layout.size());
    if (repo->port > 0) return true;
  }
  std::error_code ec;
  fs::remove_all(repo->dir, ec);
  fs::create_directories(repo->dir, ec);
  repo->port = FreePort();
  if (repo->port <= 0) return false;
  std::printf("  building repository %s (%s)...\n", c.name.c_str(), c.what.c_str());
  std::fflush(stdout);
  const auto start = Clock::now();
  const TestKeyPair& key = FixedTestKeyPair();
  const std::vector<uint8_t> packet = WriteKeyPacket(key);
  if (!WriteAll(repo->dir + "/key.packet", std::string(packet.begin(), packet.end()))) {
    return false;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(repo->port) + "/";
  ProductDesc product;
  product.name = "bench";
  product.productFile = "bench.prod";
  product.serial = "1";
  product.descriptionRepos = {url};
  product.manifestRepos = {url};
  product.fileRepos = {url};
  PackageDesc package;
  package.name = kPackage;
  package.rpath = kPackage;
  if (c.packs > 0) {
    fs::create_directories(repo->digestDir, ec);
    package.manifest.packs.resize(c.packs);
    for (size_t p = 0; p < c.packs; ++p) {
      package.manifest.packs[p].name = PackName(p);
      package.manifest.packs[p].rpath = "p" + std::to_string(p);
    }
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      PackEntryDesc entry;
      entry.idLow = EntryIdLow(i);
      ReleaseBytes(c, i, &entry.data);
      if (Zipped(i)) entry.compression = 1;
      entry.time = 1700000000 + static_cast<uint32_t>(i);
      if (!WriteAll(repo->digestDir + "/" + repo->digestFiles[i], entry.data)) return false;
      package.manifest.packs[i % c.packs].entries.push_back(std::move(entry));
    }
  } else {
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      LooseFileDesc file;
      file.name = repo->names[i];
      ReleaseBytes(c, i, &file.data);
      file.time = 1700000000 + static_cast<uint32_t>(i);
      package.manifest.files.push_back(std::move(file));
    }
  }
  // An unchanged game is trusted by the quick check: the loose files' data
  // is read again only by a full check.
  product.stages = {StageDesc{"data", "", "0", false, false, {package}}};
  RepositoryBuilder builder(repo->dir + "/repo", kCheckTypeId, key);
  builder.setFlushWrites(false);
  builder.setKeepCopies(false);
  if (!builder.writeProduct(product)) return false;
  std::printf("  built in %.1f s\n", Since(start));
  return WriteAll(stampPath, layout + std::to_string(repo->port) + "\n");
}

// ---------------------------------------------------------------- nginx

using bench_nginx::Nginx;

// ---------------------------------------------------------------- engine run

// Keeps the state the sink was told last.
class StateSink : public PatchClient::iPatchStatusSink {
 public:
  void updateStatus(const PatchStatus& status, uint64_t mask) override {
    std::lock_guard<std::mutex> lock(mu_);
    current_.merge(status, mask);
  }
  uint32_t addItem(const WideString&, uint64_t) override { return 0; }
  void updateItem(uint32_t, uint64_t) override {}
  void removeItem(uint32_t) override {}
  void stageStarted(const char16_t*) override {}
  void stageCompleted(const char16_t*) override {}
  PatchStatus status() {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }

 private:
  std::mutex mu_;
  PatchStatus current_;
};

// Keeps the lines up to level 1 for a failed run and notes when the downloads begin ("Patch size
// is").
class MarkLogger : public Logger::iLogger {
 public:
  void LogV(int32_t level, const char* format, Logger::ArgList args) override {
    LogExV(level, true, true, format, args);
  }
  void LogExV(int32_t, bool, bool, const char* format, Logger::ArgList args) override {
    if (std::strncmp(format, "Patch size", 10) == 0) {
      downloadStart_ = Clock::now();
      marked_ = true;
    }
    std::string text;
    AppendFormatArgs(&text, format, args.args, args.count);
    if (trace_) {
      std::fprintf(stderr, "%9.3f %s\n",
                   std::chrono::duration<double>(Clock::now() - created_).count() * 1000,
                   text.c_str());
    }
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(text);
  }
  void Print() {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& line : lines_) std::fprintf(stderr, "engine: %s\n", line.c_str());
  }
  // TRELVAN_BENCH_TRACE=1 prints every line with its time in ms, to see
  // where a run spends it.
  int32_t GetLevel() const override { return trace_ ? 7 : 1; }
  bool marked() const { return marked_; }
  Clock::time_point downloadStart() const { return downloadStart_; }

 private:
  const bool trace_ = std::getenv("TRELVAN_BENCH_TRACE") != nullptr;
  const Clock::time_point created_ = Clock::now();
  std::atomic<bool> marked_{false};
  Clock::time_point downloadStart_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The child process: one main patch of the current folder.
// Prints "<seconds> <download seconds> <state> <error> <peak KiB>".
int EngineRun(const std::string& keyPacket, bool fullCheck) {
  const std::string packet = ReadAll(keyPacket);
  SignatureKey* key = CreateSignatureKey(packet.data(), packet.size());
  if (key == nullptr || !PatchClient::GetPatchConfig().Add(kCheckTypeId, key)) return 2;
  PatchClient::VariableStore variables;
  if (fullCheck) variables.set(u"client.setting.fullfilecheck", u"1");
  StateSink sink;
  MarkLogger logger;
  const auto start = Clock::now();
  std::unique_ptr<PatchClient::iPatchClient> engine(
      PatchClient::CreatePatchClient(&variables, &sink, &logger));
  if (engine == nullptr || !engine->startMainPatch()) return 2;
  while (engine->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double seconds = Since(start);
  const double download =
      logger.marked() ? std::chrono::duration<double>(Clock::now() - logger.downloadStart()).count()
                      : 0.0;
  engine.reset();
  const PatchStatus status = sink.status();
  // The child's own peak (VmHWM): wait4's figure also counts the memory of
  // the parent that spawned it.
  long peakKiB = 0;
  {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) peakKiB = std::atol(line.c_str() + 6);
    }
  }
  std::printf("%.6f %.6f %d %d %ld\n", seconds, download, status.state, status.errorCode, peakKiB);
  if (status.state != PatchClient::kStateComplete) {
    logger.Print();
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- whole program

// The programs of this build that a player's folder holds: the patcher
// with the fixed test key compiled in, the stand-in UI library, and the
// argument printer as the game.
std::string KeyedProgram() { return ToolPath("../tests/keyed_program/Trelvan_keyed"); }
std::string UiLibrary() { return ToolPath("../tests/ui_standin/liblumira_linux.so"); }
std::string SampleGame() { return ToolPath("../tests/print_args"); }

const int kProgramSeconds = 900;

// The patcher's own product (a newer Trelvan, so the first run patches
// itself and restarts) and the game product launched at the end, which
// depends on the case's product: patching it patches the case's files
// first. Both are rebuilt on every run below "run/" of the server's root,
// as the program they hold is this build's.
struct PlayerProducts {
  ProductDesc patcher, game;
};

PlayerProducts MakePlayerProducts(int port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/run/";
  PlayerProducts p;
  p.patcher.name = "patcher";
  p.patcher.productFile = "patcher.prod";
  p.patcher.serial = "2";
  p.patcher.launchFile = "Trelvan";
  p.patcher.descriptionRepos = p.patcher.manifestRepos = p.patcher.fileRepos = {url};
  PackageDesc self;
  self.name = "self";
  self.rpath = "self";
  // Trailing bytes do not change what the program runs.
  self.manifest.files = {
      {"Trelvan", ReadAll(KeyedProgram()) + std::string("\0newer patcher", 14), 1, 1700000000}};
  p.patcher.stages = {StageDesc{"patcher", "", "", false, false, {self}}};

  p.game.name = "play";
  p.game.productFile = "play.prod";
  p.game.serial = "1";
  p.game.launchFile = "bin/game";
  p.game.descriptionRepos = p.game.manifestRepos = p.game.fileRepos = {url};
  PackageDesc launch;
  launch.name = "launch";
  launch.rpath = "launch";
  launch.manifest.files = {{"bin/game", ReadAll(SampleGame()), 1, 1700000000}};
  p.game.stages = {StageDesc{"game", "", "", false, false, {launch}}};
  return p;
}

bool CopyProgram(const std::string& from, const std::string& to) {
  const std::string bytes = ReadAll(from);
  return !bytes.empty() && WriteAll(to, bytes) && chmod(to.c_str(), 0755) == 0;
}

// A player's game folder before the first run: the patcher, the UI library
// and patch.cfg naming the two products (the case's product as a
// dependency of the game) and the login module, whose servers are in
// "patch.yav" (written by the run, which knows the login server's port).
bool LayOutPlayerFolder(const Repository& repo, const std::string& folder) {
  std::error_code ec;
  fs::remove_all(repo.dir + "/repo/run", ec);
  const PlayerProducts products = MakePlayerProducts(repo.port);
  RepositoryBuilder builder(repo.dir + "/repo/run", kCheckTypeId, FixedTestKeyPair());
  builder.setKeepCopies(false);
  if (!builder.writeProduct(products.patcher) || !builder.writeProduct(products.game)) return false;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  if (!CopyProgram(KeyedProgram(), folder + "/Trelvan") ||
      !CopyProgram(UiLibrary(), folder + "/liblumira_linux.so") ||
      !WriteAll(folder + "/patch.cfg",
                "<PatchConfig><Config><ResourceModules><Module name=\"login\"><PreAuth/>"
                "</Module></ResourceModules></Config></PatchConfig>")) {
    return false;
  }
  PatchClient::PatchConfig config;
  config.GetPatcherProduct() = MakeProductSpec(products.patcher);
  config.GetMainProduct() = MakeProductSpec(products.game);
  config.GetMainProduct().addDependency(
      std::make_unique<PatchClient::ProductSpec>(BenchProduct(repo.port)));
  return config.Save((folder + "/patch.cfg").c_str());
}

bool WriteLoginConfig(const std::string& folder, uint16_t port) {
  return WriteLoginConfigPack(folder + "/patch.yav", LoginConfigXml({{port}}));
}

// The child process: the player's run of the program in `folder`, with the
// login server stand-in of this process. Starts Trelvan and waits for the
// game it launches; every restart replaces a process by one that is no
// child of ours, so this process is their subreaper and collects them all.
// Prints "<seconds to the game's start>".
int ProgramRun(const std::string& folder) {
  LoginTestServer login;
  LoginTestAccount player;
  player.password = "right";
  player.accountName = "Bench Player";
  player.token = "TOKEN-1";
  login.AddAccount("player", player);
  const std::string script = folder + "/../player.ui";
  const std::string trace = folder + "/../player.trace";
  unlink(trace.c_str());
  if (login.port() == 0 || !WriteLoginConfig(folder, login.port()) ||
      !WriteAll(script, "trace " + trace +
                            "\n"
                            "on LoginDialog.runModal loginName player\n"
                            "on LoginDialog.runModal password right\n"
                            "player\n")) {
    return 2;
  }
  setenv("TRELVAN_UI_SCRIPT", script.c_str(), 1);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const std::string program = folder + "/Trelvan";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t child = -1;
  const auto start = Clock::now();
  const int rc = posix_spawn(&child, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    return 2;
  }
  // The game prints its arguments, then "END"; the programs end after it.
  std::string output;
  double seconds = -1;
  bool ended = false;
  const auto deadline = start + std::chrono::seconds(kProgramSeconds);
  while (Clock::now() < deadline) {
    pollfd p = {pipeFds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
    if (n <= 0) {
      ended = true;
      break;
    }
    output.append(buffer, static_cast<size_t>(n));
    if (seconds < 0 && output.find("[bin/game]") != std::string::npos &&
        output.find("\nEND\n") != std::string::npos) {
      seconds = Since(start);
    }
  }
  close(pipeFds[0]);
  if (!ended) kill(-child, SIGKILL);
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    const pid_t done = waitpid(-1, &status, WNOHANG);
    if (done < 0) break;
    if (done == 0) usleep(50 * 1000);
  }
  const bool loggedIn = output.find("[--authtoken=TOKEN-1]") != std::string::npos;
  if (seconds < 0 || !loggedIn) {
    std::fprintf(stderr, "%s", output.c_str());
    return 1;
  }
  std::printf("%.6f\n", seconds);
  return 0;
}

// The log files of the player's folder, for a failed run.
void PrintLogs(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder + "/logs", ec)) {
    std::fprintf(stderr, "  %s:\n%s", entry.path().c_str(), ReadAll(entry.path()).c_str());
  }
}

// Where the installed bytes first differ from the release's, as a line;
// empty when they are the same.
std::string Difference(const std::string& what, const void* data, size_t size,
                       const std::string& release) {
  if (size != release.size()) {
    return what + " holds " + std::to_string(size) + " bytes, the release " +
           std::to_string(release.size());
  }
  const char* bytes = static_cast<const char*>(data);
  const size_t at = std::mismatch(release.begin(), release.end(), bytes).first - release.begin();
  if (at == size) return std::string();
  return what + " differs from the release at byte " + std::to_string(at);
}

// What the player's folder holds below data/ against the release, one
// line per difference (none when it is exactly as published): each loose
// file by name and bytes, each pack's entries by id and uncompressed
// bytes, and every file there that the release does not have. The case's
// files all lie below data/; the other products install nothing there.
std::vector<std::string> InstalledDifferences(const Case& c, const Repository& repo,
                                              const std::string& folder) {
  std::vector<std::string> out;
  std::string release;
  if (c.packs == 0) {
    for (size_t i = 0; i < repo.names.size(); ++i) {
      const std::string path = folder + "/" + repo.names[i];
      std::error_code kind;
      if (!fs::is_regular_file(path, kind)) {
        out.push_back(repo.names[i] + " is missing");
        continue;
      }
      const std::string installed = ReadAll(path);
      ReleaseBytes(c, i, &release);
      const std::string line =
          Difference(repo.names[i], installed.data(), installed.size(), release);
      if (!line.empty()) out.push_back(line);
    }
  } else {
    for (size_t p = 0; p < c.packs; ++p) {
      const std::string& name = repo.names[p];
      std::error_code kind;
      if (!fs::is_regular_file(folder + "/" + name, kind)) {
        out.push_back(name + " is missing");
        continue;
      }
      int error = 0;
      std::unique_ptr<YAV::iYavArchive> pack(
          YAV::OpenYavArchive(WideString((folder + "/" + name).c_str()), 0, nullptr, &error));
      std::vector<YAV::BasicFileInfo> list;
      if (pack == nullptr || !pack->GetBasicFileList(&list)) {
        out.push_back(name + " cannot be opened or listed (archive error " +
                      std::to_string(pack == nullptr ? error : pack->GetLastError()) + ")");
        continue;
      }
      // Entry i is in pack i % packs, with id (0, i + 1).
      std::vector<bool> seen(c.sizes.size(), false);
      for (const YAV::BasicFileInfo& info : list) {
        const std::string entry =
            name + " entry " + RepositoryBuilder::PackEntryId(info.idHigh, info.idLow);
        const size_t i = info.idLow - 1;
        if (info.idHigh != 0 || info.idLow == 0 || i >= c.sizes.size()) {
          out.push_back(entry + " is not in the release");
          continue;
        }
        if (i % c.packs != p) {
          out.push_back(entry + " belongs in " + repo.names[i % c.packs]);
          continue;
        }
        if (seen[i]) {
          out.push_back(entry + " is listed twice");
          continue;
        }
        seen[i] = true;
        std::unique_ptr<DataIO::iMemoryBuffer> data(pack->ReadFile(info.idHigh, info.idLow));
        if (data == nullptr) {
          out.push_back(entry + " cannot be read (archive error " +
                        std::to_string(pack->GetLastError()) + ")");
          continue;
        }
        ReleaseBytes(c, i, &release);
        const std::string line =
            Difference(entry, data->GetData(), static_cast<size_t>(data->GetSize()), release);
        if (!line.empty()) out.push_back(line);
      }
      for (size_t i = p; i < c.sizes.size(); i += c.packs) {
        if (!seen[i]) {
          out.push_back(name + " lacks entry " + RepositoryBuilder::PackEntryId(0, EntryIdLow(i)));
        }
      }
    }
  }
  const std::set<std::string> names(repo.names.begin(), repo.names.end());
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder + "/data", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind)) continue;
    const std::string relative = it->path().lexically_relative(folder).generic_string();
    if (names.count(relative) == 0) out.push_back(relative + " is not in the release");
  }
  if (ec) out.push_back("data/ cannot be listed: " + ec.message());
  return out;
}

// One run of the program as a player's machine runs it; its seconds from
// the start to the game's, or -1.
double RunWholeProgram(const std::string& self, const Case& c, const Repository& repo) {
  const std::string folder = repo.dir + "/player";
  if (!LayOutPlayerFolder(repo, folder)) {
    std::fprintf(stderr, "  cannot lay out %s\n", folder.c_str());
    return -1;
  }
  Run({"sync"});
  const std::string output = repo.dir + "/program.out";
  const int code = Run({self, "--program", folder}, output);
  double seconds = -1;
  if (code != 0 || std::sscanf(ReadAll(output).c_str(), "%lf", &seconds) != 1) {
    std::fprintf(stderr, "  whole program run failed (exit %d)\n", code);
    PrintLogs(folder);
    return -1;
  }
  const std::vector<std::string> differences = InstalledDifferences(c, repo, folder);
  if (!differences.empty()) {
    const size_t shown = std::min<size_t>(differences.size(), 20);
    for (size_t i = 0; i < shown; ++i) {
      std::fprintf(stderr, "  whole program run: %s\n", differences[i].c_str());
    }
    if (shown < differences.size()) {
      std::fprintf(stderr, "  whole program run: and %zu more differences\n",
                   differences.size() - shown);
    }
    PrintLogs(folder);
    return -1;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return seconds;
}

// ---------------------------------------------------------------- parent

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double min() const {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  }
  double median() const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

struct EngineResult {
  bool ok = false;
  double seconds = 0, download = 0;
  long maxRssKiB = 0;
};

EngineResult RunEngine(const std::string& self, const Repository& repo, const std::string& game,
                       const char* mode) {
  EngineResult result;
  const std::string output = repo.dir + "/engine.out";
  const int code = Run({self, "--engine", game, repo.dir + "/key.packet", mode}, output);
  const std::string text = ReadAll(output);
  int state = 0, error = 0;
  if (std::sscanf(text.c_str(), "%lf %lf %d %d %ld", &result.seconds, &result.download, &state,
                  &error, &result.maxRssKiB) != 5 ||
      code != 0) {
    std::fprintf(stderr, "  %s run failed (exit %d, state %d, error %d)\n", mode, code, state,
                 error);
    return result;
  }
  result.ok = true;
  return result;
}

// openssl's SHA-256 over the files, in as few processes as the argument
// limit allows.
bool Digest(const std::string& folder, const std::vector<std::string>& files) {
  const size_t batch = 4000;
  for (size_t at = 0; at < files.size(); at += batch) {
    std::vector<std::string> args = {"openssl", "dgst", "-sha256"};
    for (size_t i = at; i < std::min(files.size(), at + batch); ++i) {
      args.push_back(folder + "/" + files[i]);
    }
    if (Run(args) != 0) return false;
  }
  return true;
}

struct CaseFigures {
  Figures install, download, floor, floorFetch, floorSync, floorDigest, full, openssl, quick;
  long maxRssKiB = 0;
  size_t files = 0;
  double program = -1;  // the whole program, once
};

bool RunCase(const std::string& self, const Case& c, const std::string& root, CaseFigures* out) {
  Repository repo;
  if (!EnsureRepository(c, root, false, &repo)) return false;
  Nginx nginx;
  if (!nginx.Start(repo.dir, repo.port, false)) {
    // The port kept with the repository is taken now: build it again.
    if (!EnsureRepository(c, root, true, &repo) || !nginx.Start(repo.dir, repo.port, false)) {
      std::fprintf(stderr, "  nginx does not start for case %s\n", c.name.c_str());
      return false;
    }
  }
  out->files = c.sizes.size();
  const std::string game = repo.dir + "/game";
  const std::string floorDir = repo.dir + "/floor";
  std::string curlConfig;
  std::vector<std::string> floorFiles;
  for (const std::string& remote : repo.remotes) {
    const std::string name = remote.substr(remote.rfind('/') + 1);
    curlConfig += "url = \"http://127.0.0.1:" + std::to_string(repo.port) + "/" + remote +
                  "\"\noutput = \"" + floorDir + "/" + name + "\"\n";
    floorFiles.push_back(name);
  }
  if (!WriteAll(repo.dir + "/curl.conf", curlConfig)) return false;

  for (int rep = 0; rep < kRepetitions; ++rep) {
    std::error_code ec;
    // Install into an empty game folder.
    fs::remove_all(game, ec);
    fs::create_directories(game, ec);
    PatchClient::PatchConfig config;
    config.GetMainProduct() = BenchProduct(repo.port);
    if (!config.Save((game + "/patch.cfg").c_str())) return false;
    Run({"sync"});
    EngineResult install = RunEngine(self, repo, game, "install");
    if (!install.ok) return false;
    out->install.add(install.seconds);
    out->download.add(install.download);
    out->maxRssKiB = std::max(out->maxRssKiB, install.maxRssKiB);

    // The floor: one curl process, one connection, then sync and digests.
    fs::remove_all(floorDir, ec);
    fs::create_directories(floorDir, ec);
    Run({"sync"});
    auto start = Clock::now();
    if (Run({"curl", "-s", "-f", "-K", repo.dir + "/curl.conf"}) != 0) {
      std::fprintf(stderr, "  curl failed\n");
      return false;
    }
    const double fetch = Since(start);
    start = Clock::now();
    Run({"sync"});
    const double sync = Since(start);
    start = Clock::now();
    if (!Digest(floorDir, floorFiles)) return false;
    const double digest = Since(start);
    out->floorFetch.add(fetch);
    out->floorSync.add(sync);
    out->floorDigest.add(digest);
    out->floor.add(fetch + sync + digest);
    fs::remove_all(floorDir, ec);

    // Checks of the installed game: quick first (same options as the
    // install), then full, then openssl over the same files.
    EngineResult quick = RunEngine(self, repo, game, "quick");
    if (!quick.ok) return false;
    out->quick.add(quick.seconds);
    out->maxRssKiB = std::max(out->maxRssKiB, quick.maxRssKiB);
    EngineResult full = RunEngine(self, repo, game, "full");
    if (!full.ok) return false;
    out->full.add(full.seconds);
    out->maxRssKiB = std::max(out->maxRssKiB, full.maxRssKiB);
    start = Clock::now();
    if (!Digest(repo.digestDir, repo.digestFiles)) return false;
    out->openssl.add(Since(start));
  }
  fs::remove_all(game);
  out->program = RunWholeProgram(self, c, repo);
  return out->program >= 0;
}

void Line(const char* what, const Figures& f) {
  std::printf("    %-34s min %8.3f s  median %8.3f s\n", what, f.min(), f.median());
}

}  // namespace

int main(int argc, char** argv) {
  // Set for the whole process before any thread starts, as the program does.
  platform::PrepareAllocatorForThreads();
  if (argc == 5 && std::strcmp(argv[1], "--engine") == 0) {
    if (chdir(argv[2]) != 0) return 2;
    return EngineRun(argv[3], std::strcmp(argv[4], "full") == 0);
  }
  if (argc == 3 && std::strcmp(argv[1], "--program") == 0) return ProgramRun(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--config") == 0) {
    // For profiling one run by hand: patch.cfg for a game folder.
    PatchClient::PatchConfig config;
    config.GetMainProduct() = BenchProduct(std::atoi(argv[3]));
    return config.Save((std::string(argv[2]) + "/patch.cfg").c_str()) ? 0 : 2;
  }
  signal(SIGPIPE, SIG_IGN);
  bool quick = false;
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "quick") == 0) {
      quick = true;
    } else {
      wanted.push_back(argv[i]);
    }
  }
  if (access("/usr/sbin/nginx", X_OK) != 0) {
    std::fprintf(stderr, "nginx is missing (Debian package nginx-light)\n");
    return 2;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string root = fs::absolute(quick ? "build/bench-data/patch_install_quick"
                                              : "build/bench-data/patch_install")
                               .string();
  std::printf("patch_install: %s cases, %d runs each, under %s\n", quick ? "small" : "full",
              kRepetitions, root.c_str());
  std::printf("load: %s", ReadAll("/proc/loadavg").c_str());

  std::vector<Case> cases = Cases(quick);
  std::vector<std::pair<Case, CaseFigures>> results;
  for (const Case& c : cases) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) {
      continue;
    }
    std::printf("case %s: %s\n", c.name.c_str(), c.what.c_str());
    std::fflush(stdout);
    CaseFigures f;
    if (!RunCase(self, c, root, &f)) {
      std::printf("case %s FAILED\n", c.name.c_str());
      return 1;
    }
    Line("install (main patch, engine)", f.install);
    Line("  of which downloads", f.download);
    Line("floor: curl + sync + openssl", f.floor);
    Line("  curl, one connection", f.floorFetch);
    Line("  sync", f.floorSync);
    Line("  openssl dgst -sha256", f.floorDigest);
    Line("full check (engine)", f.full);
    Line("openssl dgst -sha256 of the game", f.openssl);
    Line("quick check (engine)", f.quick);
    std::printf("    peak resident memory of the patching process: %.1f MiB\n",
                f.maxRssKiB / 1024.0);
    std::fflush(stdout);
    results.emplace_back(c, f);
  }
  std::printf("load: %s", ReadAll("/proc/loadavg").c_str());
  for (const auto& r : results) {
    std::printf("whole program (Trelvan, self patch and main patch, case %s): %.1f s\n",
                r.first.name.c_str(), r.second.program);
  }
  if (!results.empty()) {
    std::printf(
        "  (from the start of Trelvan in a player's folder to the start of the game:\n"
        "   copy to \"Trelvan.bin\" and restart, self patch, the 5 s restart countdown\n"
        "   and restart, login, main patch of an empty folder, Play)\n");
  }

  const CaseFigures* a = nullptr;
  const CaseFigures* cc = nullptr;
  const CaseFigures* d = nullptr;
  for (const auto& r : results) {
    if (r.first.name == "A") a = &r.second;
    if (r.first.name == "C") cc = &r.second;
    if (r.first.name == "D") d = &r.second;
  }
  if (a != nullptr && cc != nullptr) {
    std::printf("per-file cost (min)          case A        case C\n");
    auto perFile = [](const Figures& f, size_t n) { return f.min() * 1e6 / n; };
    std::printf("  install              %9.1f us  %9.1f us\n", perFile(a->install, a->files),
                perFile(cc->install, cc->files));
    std::printf("  full check           %9.1f us  %9.1f us\n", perFile(a->full, a->files),
                perFile(cc->full, cc->files));
    std::printf("  quick check          %9.1f us  %9.1f us\n", perFile(a->quick, a->files),
                perFile(cc->quick, cc->files));
  }
  if (cc != nullptr) {
    std::printf("quick check of case C %.3f s (target < 1 s: %s)\n", cc->quick.min(),
                cc->quick.min() < 1.0 ? "met" : "NOT met");
  }
  long rss = 0;
  for (const auto& r : results) rss = std::max(rss, r.second.maxRssKiB);
  std::printf("peak resident memory %.1f MiB (target < 600 MiB: %s)\n", rss / 1024.0,
              rss < 600 * 1024 ? "met" : "NOT met");
  if (a != nullptr) {
    const double install = a->floor.min() / a->install.min();
    const double check = a->full.min() / a->openssl.min();
    std::printf("install ratio %.2f (target >= 0.8: %s)\n", install,
                install >= 0.8 ? "met" : "NOT met");
    std::printf("full check ratio %.2f (target <= 1.25: %s)\n", check,
                check <= 1.25 ? "met" : "NOT met");
  }
  // The full check against one openssl process over the same files: the
  // check uses every core.
  std::printf("processors %u\n", platform::ProcessorCount());
  if (a != nullptr) {
    const double check = a->full.min() / a->openssl.min();
    std::printf("full check ratio, case A: %.2f (target <= 0.4: %s)\n", check,
                check <= 0.4 ? "met" : "NOT met");
  }
  if (cc != nullptr) {
    const double check = cc->full.min() / cc->openssl.min();
    std::printf("full check ratio, case C: %.2f (target <= 0.5: %s)\n", check,
                check <= 0.5 ? "met" : "NOT met");
  }
  if (d != nullptr) {
    const double install = d->floor.min() / d->install.min();
    std::printf("install ratio, case D: %.2f (target >= 0.8: %s)\n", install,
                install >= 0.8 ? "met" : "NOT met");
    std::printf("full check ratio, case D: %.2f\n", d->full.min() / d->openssl.min());
    std::printf("quick check ratio, case D: %.2f\n", d->quick.min() / d->openssl.min());
  }
  return 0;
}
