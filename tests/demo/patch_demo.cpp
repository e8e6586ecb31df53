// trelvan_demo <folder>: a whole patch through the engine, end to end.
// Builds a signed repository with a key pair of its own, serves it over HTTP
// on 127.0.0.1, patches a fresh game folder, lists the result, patches again
// (nothing to fetch), damages a file and repairs it with a full file check.
// Everything is written below <folder>, which is emptied first. Exit code 0
// only when every step did what it should. (scripts/demo shows the same with
// the Trelvan program itself; see demo_tool.cpp.)

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "archive/yav_archive.h"
#include "engine/patch_client.h"
#include "engine/patch_config.h"
#include "engine/patch_status.h"
#include "engine/variable_store.h"
#include "foundation/data_io.h"
#include "foundation/signature.h"
#include "tests/demo/demo_files.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/repository_builder.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/test_keys.h"
#include "tests/support/wait_until.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

using demo_files::Bytes;
using demo_files::GameData;
using demo_files::Hex;
using demo_files::ReadAll;
using demo_files::WriteAll;

// The same id goes to the RepositoryBuilder and to the engine's key table in RegisterKey(). Both
// uses must keep sharing this constant, or the engine would have no key under the id the
// repository was built with.
const uint16_t kCheckTypeId = 2;
// Limit for one Patch() call, 20 seconds, not for the whole demo.
const int kRunTimeoutMs = 20000;

// Values outside the switch give "?", for example the -1 that Outcome holds when the engine did
// not start, so callers can print any state.
const char* StateName(int32_t state) {
  switch (state) {
    case PatchClient::kStateCreated: return "starting";
    case PatchClient::kStateInitialized: return "ready";
    case PatchClient::kStateDetermining: return "determining what to patch";
    case PatchClient::kStateComparing: return "comparing files";
    case PatchClient::kStateUpdatingLoose: return "updating files";
    case PatchClient::kStateUpdatingPacked: return "updating packs";
    case PatchClient::kStateComplete: return "complete";
    case PatchClient::kStateRestartPatcher: return "restart the patcher";
    case PatchClient::kStateRestartIntoLaunch: return "restart into the game";
    case PatchClient::kStateRestartIntoCopy: return "restart into a copy";
    case PatchClient::kStateError: return "ERROR";
    case PatchClient::kStateCompleteNoLaunch: return "complete (no launch)";
  }
  return "?";
}

// Utf8() gives null for an empty string.
std::string Text(const WideString& text) {
  const char* utf8 = text.Utf8();
  return utf8 == nullptr ? std::string() : std::string(utf8);
}

// Prints the reports as a status window would show them: one line when the
// state or the item in work changes, the progress figures with it.
class PrintingSink : public PatchClient::iPatchStatusSink {
 public:
  void updateStatus(const PatchStatus& status, uint64_t mask) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Each report comes with a mask, so it is merged into a running status instead of replacing
    // it. The printing below and state() both read that merged status, not the single report.
    current_.merge(status, mask);
    ++reports_;
    maxRate_ = std::max(maxRate_, current_.rate);
    const std::string item = Text(current_.text2);
    // Counting and the peak rate come before this return, so they also cover reports that print
    // nothing. Three reports in a row with the same state and item print one line but add 3 to
    // reports_.
    if (current_.state == shownState_ && item == shownItem_) return;
    shownState_ = current_.state;
    shownItem_ = item;
    std::printf("    [%-26s] %-22s", StateName(current_.state), item.c_str());
    // Overall figures are bytes once the downloads are known; before that
    // they are a plain 0..100 scale.
    const bool bytes = current_.state == PatchClient::kStateUpdatingLoose ||
                       current_.state == PatchClient::kStateUpdatingPacked ||
                       current_.state == PatchClient::kStateComplete;
    if (bytes) {
      std::printf(" %s of %s", Bytes(current_.overallDone).c_str(),
                  Bytes(current_.overallTotal).c_str());
    } else {
      std::printf(" %" PRIu64 "/%" PRIu64, current_.overallDone, current_.overallTotal);
    }
    std::printf("  step %" PRIu64 "/%" PRIu64, current_.stepDone, current_.stepTotal);
    if (current_.rate != 0) std::printf("  %s/s", Bytes(current_.rate).c_str());
    if (current_.state == PatchClient::kStateError) {
      std::printf("  error %d %s", current_.errorCode, Text(current_.text3).c_str());
    }
    std::printf("\n");
  }
  // Items are not tracked. Every item gets id 0, which does no harm because updateItem() and
  // removeItem() ignore the id.
  uint32_t addItem(const WideString&, uint64_t) override { return 0; }
  void updateItem(uint32_t, uint64_t) override {}
  void removeItem(uint32_t) override {}
  void stageStarted(const char16_t* stage) override {
    // The lock also protects the output: updateStatus() builds one line from several printf calls,
    // and without it a stage line could land in the middle.
    std::lock_guard<std::mutex> lock(mu_);
    std::printf("    stage \"%s\" started\n", Text(WideString(stage)).c_str());
  }
  void stageCompleted(const char16_t* stage) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::printf("    stage \"%s\" completed\n", Text(WideString(stage)).c_str());
  }

  // Called before each engine run. Without it state() could still return the previous run's final
  // state when a new run reports nothing, and the peak rate would carry over. Setting shownState_
  // to -1 means nothing has been shown yet, so the first report of the new run prints.
  void reset() {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = PatchStatus();
    shownState_ = -1;
    shownItem_.clear();
    reports_ = 0;
    maxRate_ = 0;
  }
  int32_t state() {
    std::lock_guard<std::mutex> lock(mu_);
    return current_.state;
  }
  int reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  uint64_t maxRate() {
    std::lock_guard<std::mutex> lock(mu_);
    return maxRate_;
  }

 private:
  // Guards all the fields below. The engine reports through the sink while Patch() waits for it,
  // so the accessors take the lock too.
  std::mutex mu_;
  PatchStatus current_;
  int32_t shownState_ = -1;
  std::string shownItem_;
  int reports_ = 0;
  uint64_t maxRate_ = 0;
};

// Pseudo-random but compressible bytes, so the packs hold something real.
struct Outcome {
  // The defaults describe a run that never started: Patch() returns them unchanged when the engine
  // cannot be created or refuses to start, and the checks in Run() then fail on finished.
  int32_t state = -1;
  bool finished = false;
  size_t fileRequests = 0;   // loose files and pack entries
  size_t otherRequests = 0;  // product file, signatures, manifests
  uint64_t fileBytes = 0;
  double seconds = 0;
};

// Runs the scenario as a chain in which each part relies on the one before. MakeRepository()
// creates the key, the server and the repository, WriteGameConfig() enters the game folder and
// registers the key, and Patch() then runs the engine and counts what it asked the server for.
// product_ is the reference throughout: the repository and patch.cfg are made from it, and
// GameMatchesRepository() compares the game folder with it.
class Demo {
 public:
  // Only puts paths together; the disk is first touched in Run(). The folder must be absolute,
  // because the current directory changes before the last of these paths is used.
  explicit Demo(const std::string& folder)
      : root_(folder),
        repoDir_(folder + "/repository"),
        game_(folder + "/game"),
        keys_(folder + "/keys") {}

  int Run();

 private:
  // Prints and counts one check, then hands ok back, so callers can return it or chain steps with
  // &&. A step skipped by && is not counted, so the total in the summary depends on how far the
  // run got: a full pass has 15 steps, while a failure at the first one gives 0 of 1.
  bool Step(const char* title, bool ok, const std::string& detail = "") {
    ++steps_;
    if (ok) ++passed_;
    std::printf("%s %s%s%s\n", ok ? "  ok  " : "  FAIL", title, detail.empty() ? "" : ": ",
                detail.c_str());
    return ok;
  }
  bool MakeRepository();
  bool RegisterKey();
  bool WriteGameConfig();
  Outcome Patch(const char* title, bool fullCheck);
  bool ListGameFolder();
  bool GameMatchesRepository(std::string* mismatch);
  bool IsFileRequest(const std::string& path) const;

  std::string root_, repoDir_, game_, keys_;
  ProductDesc product_;
  // Both are null until MakeRepository() fills them, and Patch() dereferences both, so it may run
  // only after that method has succeeded.
  std::unique_ptr<ScriptedHttpServer> server_;
  std::unique_ptr<RepositoryBuilder> repo_;
  TestKeyPair key_;
  CapturingLogger log_;
  PrintingSink sink_;
  // Length of the server's request list at the end of the last completed Patch(), which is where
  // the next one starts counting.
  size_t requestsSeen_ = 0;
  int steps_ = 0;
  int passed_ = 0;
};

bool Demo::MakeRepository() {
  std::printf("\n== 1. Key pair and signed repository\n");
  key_ = GenerateTestKeyPair(1024);
  // The private half stays in the demo's own folder, beside the public packet.
  const std::string privateText = "modulus " + Hex(key_.modulus) + "\npublic-exponent " +
                                  Hex(key_.publicExponent) + "\nprivate-exponent " +
                                  Hex(key_.privateExponent) + "\n";
  if (!Step("key pair written",
            WriteAll(keys_ + "/demo.private", privateText) &&
                WriteAll(keys_ + "/demo.keypacket",
                         [&] {
                           // The packet is binary. Building the string from an iterator range
                           // keeps zero bytes, which a conversion from a C string would cut off.
                           std::vector<uint8_t> p = WriteKeyPacket(key_);
                           return std::string(p.begin(), p.end());
                         }()),
            keys_)) {
    return false;
  }

  // The server starts before the product is described, because the product's repository addresses
  // come from its Url(). It gets its content only at the end, through serveOn(), whose "/repo"
  // prefix must match the "/repo/" used here.
  server_.reset(new ScriptedHttpServer());
  if (!server_->ok()) return Step("HTTP server", false, "cannot listen on 127.0.0.1");
  const std::string url = server_->Url("/repo/");

  product_.name = "harbor";
  product_.description = "Harbor Lights";
  product_.productFile = "harbor.prod";
  product_.serial = "1";
  product_.launchFile = "bin/harbor.exe";
  product_.descriptionRepos = {url};
  product_.manifestRepos = {url};
  product_.fileRepos = {url};

  PackageDesc base;
  base.name = "base";
  base.rpath = "base";
  base.manifest.files = {
      {"readme.txt", "Harbor Lights\nThanks for playing.\n", 0, 1700000000},
      {"bin/harbor.exe", GameData(300 * 1024, 1), 1, 1700000100},
      {"config/settings.ini", "[video]\nwidth=1280\nheight=720\n", 0, 1700000200},
  };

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
      {"maps/harbor.map", 2 * 1024 * 1024, 1},
      {"textures/stone.dds", 512 * 1024, 1},
      {"sounds/bell.wav", 96 * 1024, 0},
      {"text/intro.txt", 700, 0},
  };
  // Gives each entry its own data and time. The increment happens between the two uses, so the
  // first entry has data from seed 10 and time 1700001011, and the fourth has data from seed 13
  // and time 1700001014.
  uint32_t seed = 10;
  for (const auto& e : entries) {
    PackEntryDesc entry;
    entry.name = e.name;
    entry.data = GameData(e.size, seed++);
    entry.compression = e.compression;
    entry.time = 1700001000 + seed;
    pack.entries.push_back(entry);
  }
  content.manifest.packs = {pack};
  content.manifest.files = {{"music/theme.ogg", GameData(128 * 1024, 99), 1, 1700002000}};

  product_.stages = {StageDesc{"core", "", "", false, false, {base}},
                     StageDesc{"world", "", "", false, false, {content}}};

  repo_.reset(new RepositoryBuilder(repoDir_, kCheckTypeId, key_));
  // Written in a statement of its own because C++ does not fix the order in which arguments are
  // evaluated, and the detail text below counts the repository's files.
  const bool written = repo_->writeProduct(product_);
  if (!Step("repository written", written,
            repoDir_ + " (" + std::to_string(repo_->files().size()) + " files, 2 stages)")) {
    return false;
  }
  std::printf("\n== 2. Serving it over HTTP\n");
  repo_->serveOn(server_.get(), "/repo");
  return Step("serving", true, url);
}

bool Demo::RegisterKey() {
  // The build embeds no key; the demo's public key goes into the key table
  // the way a build with TRELVAN_VERIFY_KEY_FILE would hold it.
  const std::string packet = ReadAll(keys_ + "/demo.keypacket");
  SignatureKey* key = CreateSignatureKey(packet.data(), packet.size());
  if (key == nullptr) return Step("public key imported", false);
  // The key is freed here only when the table refuses it. After a successful Add() it must not be
  // freed here, since the table goes on using it.
  if (!PatchClient::GetPatchConfig().Add(kCheckTypeId, key)) {
    FreeSignatureKey(key);
    return Step("public key registered", false);
  }
  return Step("public key registered", true,
              "check type " + std::to_string(kCheckTypeId) + ", " + std::to_string(packet.size()) +
                  "-byte key packet");
}

bool Demo::WriteGameConfig() {
  std::printf("\n== 3. Game folder and engine configuration\n");
  if (!MakeFolder(game_)) return Step("game folder", false, game_);
  // From here on the whole process works inside the game folder. patch.cfg is saved and printed by
  // its bare name, and Patch() gives the engine no folder, so this must come before both.
  if (!ChangeCurrentDir(game_)) return Step("enter game folder", false, game_);
  PatchClient::PatchConfig config;
  config.GetMainProduct() = MakeProductSpec(product_);
  if (!Step("patch.cfg written", config.Save("patch.cfg"), game_ + "/patch.cfg")) return false;
  std::printf("%s", ReadAll("patch.cfg").c_str());
  return RegisterKey();
}

// Tells file downloads from metadata by path alone. The second pattern is made of the rpath values
// "content" and "pack" set in MakeRepository(). If either is renamed there without a change here,
// pack entries count as other requests and the download checks in Run() no longer mean what they
// say.
bool Demo::IsFileRequest(const std::string& path) const {
  return path.find("/unpacked/") != std::string::npos ||
         path.find("/content/pack/") != std::string::npos;
}

Outcome Demo::Patch(const char* title, bool fullCheck) {
  std::printf("%s\n", title);
  Outcome outcome;
  // A new store for each run, so the full check setting of one run cannot leak into the next. It
  // is declared before the engine, which holds a pointer to it and is therefore destroyed first on
  // every way out.
  PatchClient::VariableStore variables;
  if (fullCheck) variables.set(u"client.setting.fullfilecheck", u"1");
  sink_.reset();
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<PatchClient::iPatchClient> engine(
      PatchClient::CreatePatchClient(&variables, &sink_, &log_));
  if (engine == nullptr || !engine->startMainPatch()) return outcome;
  // finished says only that the engine stopped in time, not that it succeeded. Callers must check
  // the state as well.
  outcome.finished =
      testing_support::WaitUntil([&] { return !engine->isRunning(); }, kRunTimeoutMs);
  if (!outcome.finished) engine->abort();
  // The engine is destroyed before the time, the final state and the requests are read, so the
  // figures describe a run that is over. The measured seconds include this teardown.
  engine.reset();
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.state = sink_.state();

  const std::vector<HttpRecord> requests = server_->Requests();
  // The server's list covers all runs so far, so counting starts where the last run ended. If the
  // first run left 20 requests, the second looks at index 20 and up.
  for (size_t i = requestsSeen_; i < requests.size(); ++i) {
    const std::string& path = requests[i].path;
    if (IsFileRequest(path)) {
      ++outcome.fileRequests;
      // Cuts the 6 characters of "/repo/" to get the repository's own file name. A path accepted
      // by IsFileRequest() is longer than that, so substr() cannot throw here.
      const std::string inRepo = path.substr(std::string("/repo/").size());
      // Adds the size of the file as the repository holds it, not a count of bytes sent, so a file
      // requested twice counts twice in full.
      outcome.fileBytes += repo_->file(inRepo).size();
    } else {
      ++outcome.otherRequests;
    }
  }
  requestsSeen_ = requests.size();
  std::printf("    -> %s in %.2f s; %d reports; %zu file downloads (%s), %zu other requests",
              StateName(outcome.state), outcome.seconds, sink_.reports(), outcome.fileRequests,
              Bytes(outcome.fileBytes).c_str(), outcome.otherRequests);
  if (sink_.maxRate() != 0) std::printf("; peak rate %s/s", Bytes(sink_.maxRate()).c_str());
  std::printf("\n");
  return outcome;
}

// Compares file contents with product_ and stops at the first difference. Packs are opened and
// each entry is read out, so a difference is named like "data/world.yav:maps/harbor.map". Extra
// files in the game folder are not noticed. When everything matches, *mismatch is left alone, so a
// caller that reuses the string must clear it first.
bool Demo::GameMatchesRepository(std::string* mismatch) {
  for (const StageDesc& stage : product_.stages) {
    for (const PackageDesc& package : stage.packages) {
      for (const LooseFileDesc& file : package.manifest.files) {
        if (ReadAll(game_ + "/" + file.name) != file.data) {
          *mismatch = file.name;
          return false;
        }
      }
      for (const PackDesc& pack : package.manifest.packs) {
        std::unique_ptr<YAV::iYavArchive> archive(
            YAV::OpenYavArchive(WideString((game_ + "/" + pack.name).c_str()), 0, nullptr));
        // A pack that cannot be opened counts as a difference and is reported under the pack's
        // name alone.
        if (archive == nullptr) {
          *mismatch = pack.name;
          return false;
        }
        for (const PackEntryDesc& entry : pack.entries) {
          std::unique_ptr<DataIO::iMemoryBuffer> data(archive->ReadFile(entry.name.c_str()));
          if (data == nullptr || std::string(reinterpret_cast<const char*>(data->GetData()),
                                             static_cast<size_t>(data->GetSize())) != entry.data) {
            *mismatch = pack.name + ":" + entry.name;
            return false;
          }
        }
      }
    }
  }
  return true;
}

bool Demo::ListGameFolder() {
  std::printf("\n== 5. What is on disk\n");
  std::vector<std::string> loose;
  std::vector<std::string> packs;
  std::error_code ec;
  // The error code overloads keep the walk from throwing: a folder that cannot be opened or read
  // further ends the loop.
  for (fs::recursive_directory_iterator it(game_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    // The generic form has forward slashes, so the name can be appended to game_ again when the
    // pack is opened below.
    const std::string rel = fs::relative(it->path(), game_, ec).generic_string();
    const std::string line = rel + "  (" + Bytes(it->file_size(ec)) + ")";
    // The length test comes first because size() - 4 is unsigned and would wrap around for shorter
    // names. For "data/world.yav", 14 characters long, the comparison starts at position 10.
    const bool isPack = rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".yav") == 0;
    // mft.yav is the engine's own manifest cache, not part of the game.
    if (isPack && rel != "mft.yav") packs.push_back(rel);
    loose.push_back(rel == "mft.yav" ? line + "  manifest cache" : line);
  }
  // Directory iteration has no fixed order, so the lines are sorted to make the output of two runs
  // comparable.
  std::sort(loose.begin(), loose.end());
  std::printf("  files in %s:\n", game_.c_str());
  for (const std::string& line : loose) std::printf("    %s\n", line.c_str());
  for (const std::string& name : packs) {
    std::unique_ptr<YAV::iYavArchive> archive(
        YAV::OpenYavArchive(WideString((game_ + "/" + name).c_str()), 0, nullptr));
    if (archive == nullptr) return Step("pack opens", false, name);
    std::vector<YAV::BasicFileInfo> files;
    archive->GetBasicFileList(&files);
    std::printf("  entries of %s (through the archive library):\n", name.c_str());
    for (const YAV::BasicFileInfo& f : files) {
      // Entries are stored by id; the id is the hash of the name.
      std::string label;
      for (const StageDesc& stage : product_.stages) {
        for (const PackageDesc& package : stage.packages) {
          for (const PackDesc& pack : package.manifest.packs) {
            for (const PackEntryDesc& entry : pack.entries) {
              // The archive lists ids and no names, and a hash cannot be turned back. So the ids
              // of all known entry names are computed and compared, and an entry that matches none
              // is printed with an empty label.
              if (RepositoryBuilder::LooseFileId(entry.name) ==
                  RepositoryBuilder::PackEntryId(f.idHigh, f.idLow)) {
                label = entry.name;
              }
            }
          }
        }
      }
      std::printf("    %08x-%08x  %-20s %9s stored as %9s (%s)\n", f.idHigh, f.idLow, label.c_str(),
                  Bytes(f.uncompressedSize).c_str(), Bytes(f.storedSize).c_str(),
                  f.compressionType == 0 ? "as is" : "zlib");
    }
  }
  std::string mismatch;
  return Step("every file and pack entry matches the repository", GameMatchesRepository(&mismatch),
              mismatch.empty() ? "" : "differs: " + mismatch);
}

int Demo::Run() {
  std::printf(
      "Trelvan engine run\n"
      "  Drives the patch engine directly (CreatePatchClient), as the program\n"
      "  does, with this run's public key in the engine's key table.\n");
  const auto start = std::chrono::steady_clock::now();
  std::error_code ec;
  // Leftovers must go: a game folder already patched by an earlier run would leave the first patch
  // nothing to fetch, and that step demands downloads.
  fs::remove_all(root_, ec);
  fs::create_directories(root_, ec);
  if (ec) return Step("demo folder", false, root_) ? 0 : 1;

  bool ok = MakeRepository() && WriteGameConfig();
  if (ok) {
    std::printf("\n== 4. First patch of the empty game folder\n");
    Outcome first = Patch("  main patch:", false);
    std::string mismatch;
    // Both conditions are needed, since a run can stop in time in an error state. The && chain
    // then skips the download check when the patch itself failed.
    ok = Step("first patch completes", first.finished && first.state == PatchClient::kStateComplete,
              StateName(first.state)) &&
         Step("files downloaded", first.fileRequests > 0,
              std::to_string(first.fileRequests) + " downloads, " + Bytes(first.fileBytes));
  }
  if (ok) ok = ListGameFolder();
  if (ok) {
    std::printf("\n== 6. Patching again\n");
    Outcome second = Patch("  main patch:", false);
    ok = Step("second patch completes",
              second.finished && second.state == PatchClient::kStateComplete,
              StateName(second.state)) &&
         Step("nothing downloaded", second.fileRequests == 0,
              std::to_string(second.fileRequests) + " file downloads");
  }
  if (ok) {
    std::printf("\n== 7. Damage and full file check\n");
    // Same length and time, so only reading the file shows the damage.
    const std::string victim = game_ + "/bin/harbor.exe";
    // Taken before the file is rewritten, because writing changes the modification time.
    // SetFileTimes() puts it back afterwards, and the order of the two calls below matters for the
    // same reason.
    const int64_t mtime = FileModificationSeconds(victim);
    std::string bytes = ReadAll(victim);
    // Overwrites bytes 1000 to 1063, which is 64 bytes, well inside the 307200 bytes of this file.
    // The size test keeps the loop within a shorter file.
    for (size_t i = 1000; i < bytes.size() && i < 1064; ++i) bytes[i] = '#';
    ok = Step("bin/harbor.exe damaged (64 bytes, same size and time)",
              WriteAll(victim, bytes) && SetFileTimes(victim, mtime, 0, mtime, 0));
    std::string mismatch;
    if (ok) {
      // Here a difference is the expected result. It proves that the comparison can see this
      // damage; without that, the final "repaired" step would prove nothing.
      ok = Step("damage is visible", !GameMatchesRepository(&mismatch), mismatch);
    }
    if (ok) {
      Outcome repair = Patch("  main patch with full file check:", true);
      // The string still names the damaged file from the check above, and a successful comparison
      // does not clear it.
      mismatch.clear();
      ok = Step("full check completes",
                repair.finished && repair.state == PatchClient::kStateComplete,
                StateName(repair.state)) &&
           Step("only the damaged file downloaded", repair.fileRequests == 1,
                std::to_string(repair.fileRequests) + " file downloads, " +
                    Bytes(repair.fileBytes)) &&
           Step("game folder repaired", GameMatchesRepository(&mismatch),
                mismatch.empty() ? "" : "differs: " + mismatch);
    }
  }

  // Reached after a failed step as well, so the log is there when it is needed most. One logger
  // serves all the runs, so the file holds their messages together.
  const std::string logPath = root_ + "/engine.log";
  WriteAll(logPath, log_.Dump());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("\n== Summary\n  %d of %d steps ok in %.1f s; engine log: %s\n  %s\n", passed_,
              steps_, seconds, logPath.c_str(), ok ? "DEMO PASSED" : "DEMO FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <demo folder>\n", argv[0]);
    return 2;
  }
  // Must come before the first output to stdout. Line buffering sends each line out as it ends
  // even when stdout is a pipe, so progress can be followed while the engine works.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::error_code ec;
  // Made absolute while the starting directory is still current. Demo later changes into the game
  // folder, where a relative path would point somewhere else.
  const std::string folder = fs::absolute(argv[1], ec).lexically_normal().string();
  Demo demo(folder);
  return demo.Run();
}
