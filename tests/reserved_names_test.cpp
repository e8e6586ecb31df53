// Whole main patches over HTTP of a release whose manifest names a file
// Windows takes as a device or would write under another name, one of the
// program's own bookkeeping, or whose bytes the program would read as
// another name: the run fails with a clear error and writes nothing of the
// release, on Linux as under Windows.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/patch_engine.h"
#include "engine/variable_store.h"
#include "foundation/file_system.h"
#include "platform/process.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/main_patch_run.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/repository_builder.h"
#include "tests/support/scripted_http_server.h"

namespace PatchClient {
namespace {

using testing_support::ManifestDesc;
using testing_support::PackageDesc;
using testing_support::PackDesc;
using testing_support::ScratchDir;

// The names in the game folder itself.
std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  int32_t count = 0;
  ListDirectory(WideString(folder.c_str()), nullptr, &count);
  std::vector<FileInfo> entries(static_cast<size_t>(count));
  if (count > 0) ListDirectory(WideString(folder.c_str()), entries.data(), &count);
  for (int32_t i = 0; i < count; ++i) {
    const WideString name(entries[static_cast<size_t>(i)].name);
    if (name != u"." && name != u"..") names.insert(name.Utf8());
  }
  return names;
}

class ReservedNamesTest : public ::testing::Test {
 protected:
  ReservedNamesTest() {
    testing_support::RegisterEngineTestKey();
    made_ = testing_support::MakeFolder(dir.Path("game"));
    inGame_.reset(new testing_support::ScopedCurrentDir(dir.Path("game")));
  }

  void SetUp() override {
    ASSERT_TRUE(made_);
    ASSERT_TRUE(server.ok());
  }

  // The release: a loose file, a pack and a delete, each changed by a case.
  static PackageDesc Release() {
    PackageDesc base;
    base.name = "base";
    base.rpath = "base";
    base.manifest.files = {{"readme.txt", "read me", 1, 1500000000}};
    PackDesc pack;
    pack.name = "data/game.yav";
    pack.rpath = "p";
    pack.entries.resize(1);
    pack.entries[0].idLow = 1;
    pack.entries[0].data = "packed entry";
    base.manifest.packs = {pack};
    base.manifest.deletes = {"obsolete.txt"};
    return base;
  }

  using Result = testing_support::MainPatchOutcome;

  // One main patch of `base` from a new engine to its end.
  Result Run(const PackageDesc& base) {
    log.Clear();
    testing_support::ProductDesc product;
    product.stages = {testing_support::StageDesc{"main", "", "", false, false, {base}}};
    const std::string url = server.Url("/repo/");
    product.descriptionRepos = {url};
    product.manifestRepos = {url};
    product.fileRepos = {url};
    repo.reset(new testing_support::RepositoryBuilder(dir.Path("repo")));
    if (!repo->writeProduct(product)) return Result();
    repo->serveOn(&server, "/repo");
    return testing_support::RunMainPatch(product, server, &log, &sink, &variables, &engine);
  }

  // One main patch of `base` that must be refused as bad contents, with
  // the level-0 line `line`, before anything is downloaded.
  void RunRefused(const PackageDesc& base, const std::string& line) {
    const Result refused = Run(base);
    EXPECT_EQ(refused.state, kStateError) << log.Dump();
    EXPECT_EQ(refused.error, kErrorBadContents) << log.Dump();
    EXPECT_TRUE(log.Contains(line, 0)) << log.Dump();
    EXPECT_EQ(refused.downloads, 0) << log.Dump();
  }

  std::string Game(const std::string& name) const { return dir.Path("game/" + name); }

  ScratchDir dir;
  // Destroyed after the engine, so the engine ends inside the game folder.
  bool made_ = false;
  std::unique_ptr<testing_support::ScopedCurrentDir> inGame_;
  testing_support::ScriptedHttpServer server;
  std::unique_ptr<testing_support::RepositoryBuilder> repo;
  testing_support::CapturingLogger log;
  testing_support::RecordingSink sink;
  VariableStore variables;
  std::unique_ptr<PatchClient> engine;
};

TEST_F(ReservedNamesTest, ReleaseNamingADeviceOrANameWindowsAltersWritesNothing) {
  const struct {
    const char* what;
    const char* name;  // as the manifest has it
    std::function<void(PackageDesc*)> change;
  } cases[] = {
      {"loose device", "COM1",
       [](PackageDesc* p) {
         p->manifest.files.push_back({"COM1", "into the port"});
       }},
      {"loose device with an extension", "LPT1.dat",
       [](PackageDesc* p) {
         p->manifest.files.push_back({"LPT1.dat", "x"});
       }},
      {"loose file in a device folder", "sub\\aux\\x.txt",
       [](PackageDesc* p) {
         p->manifest.files.push_back({"sub\\aux\\x.txt", "x"});
       }},
      {"loose console", "conout$",
       [](PackageDesc* p) {
         p->manifest.files.push_back({"conout$", "x"});
       }},
      {"loose device before a blank", "COM1 .txt",
       [](PackageDesc* p) {
         p->manifest.files.push_back({"COM1 .txt", "x"});
       }},
      {"loose superscript port", "COM\xC2\xB9",
       [](PackageDesc* p) {
         p->manifest.files.push_back({"COM\xC2\xB9", "x"});
       }},
      {"loose trailing dot", "readme.txt.",
       [](PackageDesc* p) {
         p->manifest.files.push_back({"readme.txt.", "other text"});
       }},
      {"loose trailing blank", "y ",
       [](PackageDesc* p) {
         p->manifest.files.push_back({"y ", "x"});
       }},
      {"pack device", "data/NUL.yav",
       [](PackageDesc* p) {
         PackDesc pack = p->manifest.packs[0];
         pack.name = "data/NUL.yav";
         pack.rpath = "q";
         p->manifest.packs.push_back(pack);
       }},
      {"delete device", "AUX", [](PackageDesc* p) { p->manifest.deletes.push_back("AUX"); }},
      {"delete trailing dot", "keep.txt.",
       [](PackageDesc* p) { p->manifest.deletes.push_back("keep.txt."); }},
      {"sub-manifest trailing dot", "more.xml.",
       [](PackageDesc* p) {
         ManifestDesc sub;
         sub.name = "more.xml.";
         sub.files = {{"more.txt", "more"}};
         p->manifest.subManifests = {sub};
       }},
  };
  dir.WriteFile("game/obsolete.txt", "old");
  dir.WriteFile("game/keep.txt", "kept");
  const std::set<std::string> before = Listing(dir.Path("game"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PackageDesc base = Release();
    c.change(&base);
    RunRefused(base, std::string("names [") + c.name + "], a device or a name Windows alters.");
    // Nothing of the release: no file, pack or folder of it, no delete;
    // the manifest cache and the writers' marker (this process's, as it
    // writes in its current folder) are the engine's own.
    std::set<std::string> after = Listing(dir.Path("game"));
    after.erase("mft.yav");
    after.erase(".trelvan.writers");
    EXPECT_EQ(after, before);
    EXPECT_EQ(ScratchDir::ReadFile(Game("obsolete.txt")), "old");
    EXPECT_EQ(ScratchDir::ReadFile(Game("keep.txt")), "kept");
  }
  // The same release without the name installs.
  const Result good = Run(Release());
  EXPECT_EQ(good.state, kStateComplete) << log.Dump();
  EXPECT_EQ(ScratchDir::ReadFile(Game("readme.txt")), "read me");
  EXPECT_FALSE(testing_support::PathExists(Game("obsolete.txt")));
}

// Whether `name` is a writers' marker of this process, "<id>.<serial>",
// which the engine's own writes in the game folder may add.
bool IsOwnMarker(const std::string& name) {
  const std::string prefix = std::to_string(platform::CurrentProcessId()) + ".";
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// The writers' folder and the replacements' new files belong to the
// program: a release may neither write into the folder, put a file in its
// place (every later start would read the whole tree), delete a running
// writer's marker, nor ship a file of the form the start's sweep removes.
TEST_F(ReservedNamesTest, ReleaseNamingTheProgramsOwnBookkeepingWritesNothing) {
  // A marker of a writer that runs: this process, so that no start's sweep
  // takes it for an ended one's.
  const std::string running =
      ".trelvan.writers/" + std::to_string(platform::CurrentProcessId()) + ".0";
  const struct {
    const char* what;
    std::string name;
    std::function<void(PackageDesc*, const std::string&)> change;
  } cases[] = {
      {"loose marker", ".trelvan.writers/7.0",
       [](PackageDesc* p, const std::string& name) {
         p->manifest.files.push_back({name, "a marker"});
       }},
      {"loose file in the writers' folder's place", ".trelvan.writers",
       [](PackageDesc* p, const std::string& name) {
         p->manifest.files.push_back({name, "no folder"});
       }},
      {"loose new file", ".trelvan.7.0.tmp",
       [](PackageDesc* p, const std::string& name) {
         p->manifest.files.push_back({name, "swept away"});
       }},
      {"delete marker", running,
       [](PackageDesc* p, const std::string& name) { p->manifest.deletes.push_back(name); }},
  };
  ASSERT_TRUE(testing_support::MakeFolder(Game(".trelvan.writers")));
  dir.WriteFile("game/" + running, "");
  dir.WriteFile("game/obsolete.txt", "old");
  const std::set<std::string> before = Listing(dir.Path("game"));
  const std::set<std::string> markersBefore = Listing(Game(".trelvan.writers"));
  ASSERT_EQ(markersBefore.count(running.substr(running.find('/') + 1)), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PackageDesc base = Release();
    c.change(&base, c.name);
    RunRefused(base, "names [" + c.name + "], a name the patcher keeps for its own files.");
    // The writers' folder is seen here: only the engine's own marker may
    // join the ones planted, and none of them goes.
    std::set<std::string> after = Listing(dir.Path("game"));
    after.erase("mft.yav");
    EXPECT_EQ(after, before);
    // No new file in the game folder, the release's or one the engine left.
    for (const std::string& name : after) {
      EXPECT_TRUE(name.compare(0, 9, ".trelvan.") != 0 || name == ".trelvan.writers") << name;
    }
    EXPECT_TRUE(testing_support::IsFolder(Game(".trelvan.writers")));
    const std::set<std::string> markers = Listing(Game(".trelvan.writers"));
    for (const std::string& name : markersBefore) EXPECT_EQ(markers.count(name), 1u) << name;
    for (const std::string& name : markers) {
      EXPECT_TRUE(markersBefore.count(name) == 1 || IsOwnMarker(name)) << name;
    }
    EXPECT_EQ(ScratchDir::ReadFile(Game("obsolete.txt")), "old");
  }
}

// "\xC0\xAE" is an overlong ".": read leniently, the name below climbs out
// of the game folder. Neither the file beside the game folder is written
// nor the one there deleted, and nothing inside changes.
TEST_F(ReservedNamesTest, NameThatIsNotStrictUtf8TouchesNothingInOrBesideTheGameFolder) {
  const std::string up = "\xC0\xAE\xC0\xAE/";
  const struct {
    const char* what;
    std::string name;
    std::function<void(PackageDesc*, const std::string&)> change;
  } cases[] = {
      {"loose file", up + "outside.txt",
       [](PackageDesc* p, const std::string& name) {
         p->manifest.files.push_back({name, "written beside the game"});
       }},
      {"delete", up + "outside.del",
       [](PackageDesc* p, const std::string& name) { p->manifest.deletes.push_back(name); }},
  };
  dir.WriteFile("outside.del", "precious");
  dir.WriteFile("game/obsolete.txt", "old");
  // Beside the game folder: what this test put there, and the repository.
  auto besideGame = [&] {
    std::set<std::string> names = Listing(dir.path());
    names.erase("repo");
    return names;
  };
  const std::set<std::string> beside = besideGame();
  const std::set<std::string> before = Listing(dir.Path("game"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PackageDesc base = Release();
    c.change(&base, c.name);
    RunRefused(base, "manifest.xml] names [" + c.name + "] outside the game folder.");
    EXPECT_EQ(besideGame(), beside);
    EXPECT_EQ(ScratchDir::ReadFile(dir.Path("outside.del")), "precious");
    std::set<std::string> after = Listing(dir.Path("game"));
    after.erase("mft.yav");
    after.erase(".trelvan.writers");
    EXPECT_EQ(after, before);
    EXPECT_EQ(ScratchDir::ReadFile(Game("obsolete.txt")), "old");
  }
}

}  // namespace
}  // namespace PatchClient
