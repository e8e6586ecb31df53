// End-to-end runs of the engine: a signed test repository served by a
// resource module from memory, a game folder made current, the engine
// thread started and awaited as the application does.

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive/yav_archive.h"
#include "engine/manifest_cache.h"
#include "engine/patch_config.h"
#include "engine/patch_engine.h"
#include "engine/product_list.h"
#include "engine/remote_location.h"
#include "engine/variable_store.h"
#include "foundation/data_io.h"
#include "foundation/thread.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/memory_module.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/recording_processes.h"
#include "tests/support/repository_builder.h"
#include "tests/support/wait_until.h"

namespace PatchClient {
namespace {

using testing_support::LooseFileDesc;
using testing_support::PackageDesc;
using testing_support::PackDesc;
using testing_support::PackEntryDesc;
using testing_support::ProductDesc;
using testing_support::StageDesc;

// Sets the low half of the id and the data and leaves the rest at its defaults. Tests find such an
// entry under high half 0: Entry(1, ...) is read back with ReadFile(0, 1) and listed as
// "00000000-00000001".
PackEntryDesc Entry(uint32_t low, const std::string& data) {
  PackEntryDesc entry;
  entry.idLow = low;
  entry.data = data;
  return entry;
}

// The fixture behind each test here. SetUp describes one product in `product`; Publish signs and
// serves it; RunMain patches the game folder with a fresh engine. The game folder and its cache
// last from run to run within a test, so a second RunMain is an update of what the first one
// installed. A change to `product` reaches the engine only after another Publish.
class ProductPatchTest : public ::testing::Test {
 protected:
  // Both folders are made from `dir`, so `dir` has to be declared, and thus constructed, before
  // them.
  ProductPatchTest() : game(dir.Path("game")), repo(dir.Path("repo")) {}

  void SetUp() override {
    testing_support::RegisterEngineTestKey();
    testing_support::RegisterMemoryModule();
    // The record of requested paths lives outside the fixture, so requests of an earlier test
    // would otherwise be counted in this one.
    testing_support::ClearRequestedPaths();
    ASSERT_TRUE(testing_support::MakeFolder(game));
    // The folder must exist before it can be made current. From here on relative names such as
    // "mft.yav" and "data/game.yav" mean files in the game folder, for the engine and for the
    // tests.
    inGame.reset(new testing_support::ScopedCurrentDir(game));
    dir.WriteFile("game/patch.cfg", testing_support::MemoryModuleConfig());

    PackageDesc base;
    base.name = "base";
    base.rpath = "base";
    // After path and content come the compression and the modification time: readme.txt is served
    // as it is, bin/game.exe compressed. Tests that serve false bytes depend on which is which.
    LooseFileDesc readme{"readme.txt", "read me", 0, 1500000000};
    LooseFileDesc program{"bin/game.exe", "the game program", 1, 1500000001};
    base.manifest.files = {readme, program};
    PackDesc pack;
    pack.name = "data/game.yav";
    pack.rpath = "p";
    // Entry 1 stays uncompressed, so that its text can be found in the raw bytes of the pack,
    // which the forced full check test relies on. Entry 2 takes the compressed way through the
    // download.
    pack.entries = {Entry(1, "first entry"), Entry(2, std::string(3000, 'z'))};
    pack.entries[1].compression = 1;
    base.manifest.packs = {pack};
    // Nothing creates this file here, so the delete has no work to do unless a test writes the
    // file first.
    base.manifest.deletes = {"obsolete.txt"};
    product.stages = {StageDesc{"main", "", "", false, false, {base}}};
    product.launchFile = "bin/game.exe";
    // The ".invalid" domain is reserved and resolves nowhere, so a request that went past the
    // memory module could not reach a real host.
    product.descriptionRepos = {"http://repo.invalid/manifest/"};
    product.manifestRepos = {"http://repo.invalid/manifest/"};
    product.fileRepos = {"http://repo.invalid/files/"};
  }

  // Ends the engine while the game folder is still current and while the sink, logger and
  // variables it was given pointers to still exist.
  void TearDown() override { engine.reset(); }

  // A product of one stage with one package holding one loose file, on the
  // main product's repositories.
  ProductDesc OneFileProduct(const char* name, const char* productFile, const char* stage,
                             const char* package, const char* path, const char* content) {
    // The repositories are copied from `product` as it stands at the call. The launch file and
    // launch flag stay unset for the caller to fill in, and the package's name doubles as its path
    // in the repository.
    ProductDesc desc;
    desc.name = name;
    desc.productFile = productFile;
    desc.manifestRepos = product.manifestRepos;
    desc.fileRepos = product.fileRepos;
    desc.descriptionRepos = product.descriptionRepos;
    PackageDesc files;
    files.name = package;
    files.rpath = package;
    files.manifest.files = {{path, content}};
    desc.stages = {StageDesc{stage, "", "", false, false, {files}}};
    return desc;
  }

  // Serves the whole repository again, which also undoes an earlier StopServing or ServeFile. A
  // test that wants a file missing or damaged must therefore arrange that after Publish, not
  // before.
  void Publish() {
    ASSERT_TRUE(repo.writeProduct(product));
    testing_support::ServeFiles(repo.files());
  }

  // A fresh engine, set up as the application sets it up.
  void NewEngine(const std::string& program = "/opt/game/patcher.bin") {
    // The old engine has to be gone before the new one is made, since it holds the cache file
    // open. A plain reset to the new object would build the second while the first still lives.
    engine.reset();
    // The configuration is shared by the whole process. This replaces the main product, so a
    // dependency must be added after NewEngine. The patcher product is left alone, which is why
    // tests that set one clear it at their end.
    GetPatchConfig().GetMainProduct() = testing_support::MakeProductSpec(product);
    engine.reset(new PatchClient());
    // The name decides which pass a self patch runs: one ending in ".bin" is taken as the running
    // copy and patches, while another is first copied to a ".bin" file.
    engine->setProgramPath(WideString(program.c_str()));
    engine->setStatusSink(&sink);
    engine->setLogger(&log);
    engine->setVariables(&variables);
    ASSERT_TRUE(engine->initialize()) << log.Dump();
  }

  // Runs the main patch to its end; the state it ended in.
  int32_t RunMain() {
    // Gives -1 when the run could not be started and -2 when it was still going at the wait's
    // limit. It waits for the thread to end rather than for a final state, because the state is
    // reported before the thread leaves. The engine stays alive afterwards so that the caller can
    // read its state.
    NewEngine();
    if (!engine->startMainPatch()) return -1;
    if (!testing_support::WaitUntil([&] { return !engine->isRunning(); }, 30000)) return -2;
    return engine->state().status().state;
  }

  // Ends the engine first: it holds the cache open.
  bool CachedSignature() {
    // `engine` is null after this, so a test must read the state or error code before it calls
    // CachedSignature. The log remains readable, as it belongs to the fixture.
    engine.reset();
    ManifestCache cache;
    EXPECT_TRUE(cache.open(WideString("mft.yav")));
    RemoteLocation location;
    location.SetProductName(u"game");
    // The signature's presence is what the tests take as the mark of a completed product: it is
    // there after a run that completed and missing after one that failed, so the next run cannot
    // take the product for up to date. Product and file name must match those SetUp gives.
    std::unique_ptr<DataIO::iMemoryBuffer> data(
        cache.readFile(location, WideString("game.prod.sig")));
    return data != nullptr;
  }

  // Takes a name relative to the game folder.
  std::string Read(const std::string& name) {
    return testing_support::ScratchDir::ReadFile(game + "/" + name);
  }

  // Counts requests for file data and leaves out product files, signatures and manifests. Loose
  // files are known by "unpacked/" and pack entries by "/p/", so a pack with an rpath other than
  // "p" would not be counted. An entry's ".meta" lies beside its data and counts as a request of
  // its own.
  int DataRequests() {
    int count = 0;
    for (const std::string& path : testing_support::RequestedPaths()) {
      if (path.find("unpacked/") != std::string::npos || path.find("/p/") != std::string::npos)
        ++count;
    }
    return count;
  }

  // The order of these members matters, since they are destroyed from the last to the first: the
  // engine goes before the sink, logger and variables it points to, and the scratch folder goes
  // last.
  testing_support::ScratchDir dir;
  std::string game;
  std::unique_ptr<testing_support::ScopedCurrentDir> inGame;
  testing_support::RepositoryBuilder repo;
  ProductDesc product;
  testing_support::CapturingLogger log;
  testing_support::RecordingSink sink;
  VariableStore variables;
  // Records the programs the engine starts, their argument lists and the exit codes, which is how
  // tests see a launch or a restart. It is not passed to the engine anywhere; it has to exist
  // while the engine runs.
  testing_support::RecordingProcesses processes;
  std::unique_ptr<PatchClient> engine;
};

TEST_F(ProductPatchTest, FreshInstallThenQuickRunDownloadsNothing) {
  Publish();
  // Gives the manifest's delete something to remove.
  dir.WriteFile("game/obsolete.txt", "old");
  ASSERT_EQ(RunMain(), kStateComplete) << log.Dump();
  // Every byte charged for a download was given back, decompressed files
  // included, and no reservation is left to hold up the next one.
  EXPECT_EQ(engine->resources().GetAvailable(), ResourceSystem::kEngineMemoryLimit);
  EXPECT_EQ(engine->resources().GetReservations(), 0u);
  EXPECT_EQ(Read("readme.txt"), "read me");
  EXPECT_EQ(Read("bin/game.exe"), "the game program");
  EXPECT_EQ(testing_support::FileModificationSeconds(game + "/readme.txt"), 1500000000);
  EXPECT_FALSE(testing_support::PathExists(game + "/obsolete.txt"));
  EXPECT_EQ(testing_support::PackFileIds("data/game.yav"),
            (std::vector<std::string>{"00000000-00000001", "00000000-00000002"}));
  // This ends the engine, so the checks of its memory counters have to come before.
  EXPECT_TRUE(CachedSignature());
  // Two loose files, two pack entries with their ".meta".
  EXPECT_EQ(DataRequests(), 6) << log.Dump();

  testing_support::ClearRequestedPaths();
  log.Clear();
  ASSERT_EQ(RunMain(), kStateComplete) << log.Dump();
  EXPECT_TRUE(log.Contains("Using quick patch mode.")) << log.Dump();
  EXPECT_EQ(DataRequests(), 0);
  // One request in all: the signature matches the cached one, so neither the product file nor a
  // manifest is asked for again.
  EXPECT_EQ(testing_support::RequestedPaths(), (std::vector<std::string>{"game.prod.sig"}));
}

TEST_F(ProductPatchTest, InterruptedPatchNeverCountsAsUpToDate) {
  Publish();
  ASSERT_EQ(RunMain(), kStateComplete);
  // A new version whose loose file cannot be fetched: the stage fails and
  // the product must not look up to date afterwards.
  product.stages[0].packages[0].manifest.files[0].data = "read me, version 2";
  Publish();
  // Just the loose file's data is withheld. The new signature, product file and manifests still
  // arrive, so the run fails in the middle of its stage, after it has learned of the new version.
  testing_support::StopServing("base/unpacked/" +
                               testing_support::RepositoryBuilder::LooseFileId("readme.txt"));
  EXPECT_EQ(RunMain(), kStateError);
  // Read before CachedSignature, which destroys the engine.
  EXPECT_EQ(engine->state().status().errorCode, kErrorRetrieve);
  EXPECT_FALSE(CachedSignature());
  // The cache file itself survives the failure; what is gone is the signature in it.
  EXPECT_TRUE(testing_support::PathExists(game + "/mft.yav"));

  // Served again: the next run compares fully and completes.
  testing_support::ServeFiles(repo.files());
  log.Clear();
  ASSERT_EQ(RunMain(), kStateComplete) << log.Dump();
  // Quick mode here would mean that the failed run had left the new version marked as installed.
  EXPECT_FALSE(log.Contains("Using quick patch mode."));
  EXPECT_EQ(Read("readme.txt"), "read me, version 2");
}

// A pack the background repacker has been handed must be given back when a
// later stage, or the next run of the same engine, patches it again: the
// repacker's open of it shuts out the engine's writable one.
TEST_F(ProductPatchTest, PackHandedToTheRepackerCanBePatchedAgainAtOnce) {
  PackageDesc extra;
  extra.name = "extra";
  extra.rpath = "extra";
  PackDesc shared;
  shared.name = "data/game.yav";
  shared.rpath = "p";
  // Without this the second stage would treat entries 1 and 2, which its own manifest does not
  // list, as leftovers. The expected list below holds all three.
  shared.noDelete = true;
  shared.entries = {Entry(3, "third entry")};
  extra.manifest.packs = {shared};
  product.stages.push_back(StageDesc{"extras", "", "", false, false, {extra}});
  Publish();
  ASSERT_EQ(RunMain(), kStateComplete) << log.Dump();
  EXPECT_EQ(
      testing_support::PackFileIds("data/game.yav"),
      (std::vector<std::string>{"00000000-00000001", "00000000-00000002", "00000000-00000003"}));

  // The same engine again, both stages with new data for the pack.
  product.stages[0].packages[0].manifest.packs[0].entries[0].data = "first entry, version 2";
  // Both stages need new data, or the second run would have no reason to open the pack for writing
  // in each of them.
  product.stages[1].packages[0].manifest.packs[0].entries[0].data = "third entry, version 2";
  Publish();
  log.Clear();
  // Started directly and not through RunMain, which would replace the engine and with it the
  // repacker that may still hold the pack.
  ASSERT_TRUE(engine->startMainPatch());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !engine->isRunning(); }, 30000));
  ASSERT_EQ(engine->state().status().state, kStateComplete) << log.Dump();
  // Ends the engine, and its hold on the pack, before the test opens the archive itself.
  engine.reset();
  std::unique_ptr<YAV::iYavArchive> pack(
      YAV::OpenYavArchive(WideString("data/game.yav"), 0, nullptr));
  ASSERT_NE(pack, nullptr);
  for (const auto& want : {std::make_pair(1u, "first entry, version 2"),
                           std::make_pair(3u, "third entry, version 2")}) {
    std::unique_ptr<DataIO::iMemoryBuffer> data(pack->ReadFile(0, want.first));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->GetData()), data->GetSize()),
              want.second);
  }
}

TEST_F(ProductPatchTest, ForcedFullCheckSurvivesAFailedRun) {
  Publish();
  ASSERT_EQ(RunMain(), kStateComplete);
  // The server asks for a full check; the run that learns it fails.
  product.forceCheckSerial = "1";
  product.stages[0].packages[0].manifest.files[1].data = "the game program, version 2";
  Publish();
  // Withholds the changed program so that this run fails after it has read the request. If the
  // request were dropped with the failed run, the next run would not look closely enough to find
  // the damage made below.
  testing_support::StopServing("base/unpacked/" +
                               testing_support::RepositoryBuilder::LooseFileId("bin/game.exe"));
  EXPECT_EQ(RunMain(), kStateError);
  EXPECT_TRUE(log.Contains("A full file check is required during this patch.")) << log.Dump();

  // A damaged pack entry whose lengths and metadata look right: only the
  // full check the server asked for finds it.
  engine.reset();
  std::string pack = Read("data/game.yav");
  const size_t at = pack.find("first entry");
  ASSERT_NE(at, std::string::npos);
  // The replacement has the same 11 bytes in length and sits in the same place, so the archive's
  // offsets and sizes stay valid and nothing but the content is wrong.
  pack.replace(at, 11, "FIRST ENTRY");
  dir.WriteFile("game/data/game.yav", pack);
  // Makes the program available again, so the second run can finish what the first could not.
  testing_support::ServeFiles(repo.files());
  log.Clear();
  ASSERT_EQ(RunMain(), kStateComplete) << log.Dump();
  EXPECT_TRUE(log.Contains("A full file check is required during this patch.")) << log.Dump();
  EXPECT_EQ(Read("bin/game.exe"), "the game program, version 2");
  engine.reset();
  std::unique_ptr<YAV::iYavArchive> archive(
      YAV::OpenYavArchive(WideString("data/game.yav"), 0, nullptr));
  ASSERT_NE(archive, nullptr);
  std::unique_ptr<DataIO::iMemoryBuffer> data(archive->ReadFile(0, 1));
  ASSERT_NE(data, nullptr);
  // The damaged entry was found and downloaded again, although the new version did not change it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->GetData()), data->GetSize()),
            "first entry");
}

TEST_F(ProductPatchTest, BadDownloadNeverReplacesAGoodFile) {
  Publish();
  ASSERT_EQ(RunMain(), kStateComplete);
  // Both new texts are as long as the false ones served below: 18 bytes for the loose file, 22 for
  // the pack entry. A comparison of sizes alone would let them pass.
  product.stages[0].packages[0].manifest.files[0].data = "read me, version 2";
  product.stages[0].packages[0].manifest.packs[0].entries[0].data = "first entry, version 2";
  Publish();
  // The repository's bytes do not match the new check data or hashes.
  testing_support::ServeFile(
      "base/unpacked/" + testing_support::RepositoryBuilder::LooseFileId("readme.txt"),
      "read me, tampered!");
  testing_support::ServeFile("base/p/" + testing_support::RepositoryBuilder::PackEntryId(0, 1),
                             "first entry, tampered!");
  EXPECT_EQ(RunMain(), kStateError);
  EXPECT_EQ(engine->state().status().errorCode, kErrorBadData);
  // The new content was refused before it could take the old file's place.
  EXPECT_EQ(Read("readme.txt"), "read me");
  engine.reset();
  std::unique_ptr<YAV::iYavArchive> pack(
      YAV::OpenYavArchive(WideString("data/game.yav"), 0, nullptr));
  ASSERT_NE(pack, nullptr);
  std::unique_ptr<DataIO::iMemoryBuffer> data(pack->ReadFile(0, 1));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->GetData()), data->GetSize()),
            "first entry");
}

TEST_F(ProductPatchTest, PackDataFailingItsCheckDataNeverReplacesTheEntry) {
  Publish();
  ASSERT_EQ(RunMain(), kStateComplete);
  // The data hash matches what is served, but the check data does not: a
  // hash is no proof, so the pack keeps its good copy.
  PackEntryDesc& entry = product.stages[0].packages[0].manifest.packs[0].entries[0];
  entry.data = "first entry, version 2";
  entry.signing = testing_support::Signing::kWrongData;
  Publish();
  EXPECT_EQ(RunMain(), kStateError) << log.Dump();
  EXPECT_EQ(engine->state().status().errorCode, kErrorBadData);
  // Also ends the engine, so the pack can be opened below without a separate reset.
  EXPECT_FALSE(CachedSignature());
  std::unique_ptr<YAV::iYavArchive> pack(
      YAV::OpenYavArchive(WideString("data/game.yav"), 0, nullptr));
  ASSERT_NE(pack, nullptr);
  std::unique_ptr<DataIO::iMemoryBuffer> data(pack->ReadFile(0, 1));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->GetData()), data->GetSize()),
            "first entry");
}

TEST_F(ProductPatchTest, QuickRunKeepsPackEntriesListedInDeeperManifests) {
  // Quick mode reads the package's manifest and the sub-manifests it names,
  // not theirs; the entry two levels down is still the pack's.
  testing_support::ManifestDesc deep;
  deep.name = "deep.xml";
  // The same pack as the package's own manifest names, so one pack file gets its entries from two
  // manifests: 1 and 2 from the package, 3 from deep.xml.
  PackDesc part;
  part.name = "data/game.yav";
  part.rpath = "p";
  part.entries = {Entry(3, "deep entry")};
  deep.packs = {part};
  testing_support::ManifestDesc middle;
  middle.name = "middle.xml";
  middle.subManifests = {deep};
  // The chain is now package manifest, middle.xml, deep.xml, which puts entry 3 one level beyond
  // what quick mode reads.
  product.stages[0].packages[0].manifest.subManifests = {middle};
  Publish();
  ASSERT_EQ(RunMain(), kStateComplete) << log.Dump();
  const std::vector<std::string> all{"00000000-00000001", "00000000-00000002", "00000000-00000003"};
  engine.reset();
  ASSERT_EQ(testing_support::PackFileIds("data/game.yav"), all);

  log.Clear();
  // The danger is in this run: it does not see entry 3 in the manifests it reads and must not
  // remove it as unlisted.
  ASSERT_EQ(RunMain(), kStateComplete) << log.Dump();
  EXPECT_TRUE(log.Contains("Using quick patch mode.")) << log.Dump();
  engine.reset();
  EXPECT_EQ(testing_support::PackFileIds("data/game.yav"), all);
}

TEST_F(ProductPatchTest, MissingEmptyFileIsWrittenThoughThePatchHasNoBytes) {
  // An empty file adds nothing to the patch size, so a missing one has to count as work by itself
  // and not by its bytes.
  product.stages[0].packages[0].manifest.files.push_back({"empty.txt", "", 0, 1500000002});
  Publish();
  ASSERT_EQ(RunMain(), kStateComplete) << log.Dump();
  ASSERT_TRUE(testing_support::PathExists(game + "/empty.txt"));
  engine.reset();
  ASSERT_TRUE(testing_support::UnlinkFile(game + "/empty.txt"));
  // The product is unchanged and its signature cached, so this run would use quick mode. The
  // variable asks for the full comparison that notices the missing file.
  variables.set(u"client.setting.fullfilecheck", u"1");
  log.Clear();
  ASSERT_EQ(RunMain(), kStateComplete) << log.Dump();
  EXPECT_TRUE(testing_support::PathExists(game + "/empty.txt")) << log.Dump();
  EXPECT_TRUE(CachedSignature());
}

TEST_F(ProductPatchTest, PatchLargerThanTheMaximumFails) {
  struct Case {
    std::string maximum;
    int32_t state;
  } cases[] = {{"10", kStateError}, {"0", kStateComplete}};
  // The order matters. The limit of 10 is tried on an empty folder, where readme.txt (7 bytes) and
  // entry 1 (11 bytes) alone make 18, so the run fails. The second case then has a whole install
  // still to do and shows that "0" means no limit. The other way round, the limit of 10 would meet
  // a patch of size 0.
  for (const Case& c : cases) {
    product.maxPatchSize = c.maximum;
    Publish();
    EXPECT_EQ(RunMain(), c.state) << c.maximum;
    if (c.state == kStateError) {
      EXPECT_EQ(engine->state().status().errorCode, kErrorPatchTooLarge);
    }
  }
}

TEST_F(ProductPatchTest, StageMarkedRestartIfPatchedRestartsOnlyWhenItPatched) {
  product.stages[0].restartIfPatched = true;
  Publish();
  EXPECT_EQ(RunMain(), kStateRestartPatcher) << log.Dump();
  // The restart goes to the program path given to the engine, not to the product's launch file.
  EXPECT_EQ(engine->state().launchFile, WideString("/opt/game/patcher.bin"));
  // Everything is in place now: nothing to patch, no restart.
  EXPECT_EQ(RunMain(), kStateComplete) << log.Dump();
}

TEST_F(ProductPatchTest, LaunchRunsTheVerifiedProgramWithSortedUniqueArguments) {
  Publish();
  ASSERT_EQ(RunMain(), kStateComplete);
  // The value of this variable is appended after the sorted arguments and is not sorted in among
  // them.
  variables.set(u"client.launchprog.cmdline.streaming", u"-stream");
  const char16_t* args[] = {u"patcher.exe", u"-b", u"-a", u"-b", u"two words"};
  engine->launch(args, 5);
  ASSERT_EQ(processes.started, (std::vector<std::string>{"bin/game.exe"}));
  // The program's own name, args[0], is replaced by the launch file. The rest, "-b", "-a", "-b"
  // and "two words", is sorted and loses its duplicate to become "-a", "-b", "two words", and then
  // "-stream" follows.
  EXPECT_EQ(processes.lists[0],
            (std::vector<std::string>{"bin/game.exe", "-a", "-b", "two words", "-stream"}));
  // After a successful start the patcher ends itself with code 0.
  EXPECT_EQ(processes.exits, (std::vector<int>{0}));

  // A launch file that no longer matches its check data is not run.
  ASSERT_EQ(RunMain(), kStateComplete);
  // Changed after the run has completed, so the patch cannot notice it and the check made at
  // launch has to. One byte is added: 17 instead of 16.
  dir.WriteFile("game/bin/game.exe", "the game programX");
  processes.started.clear();
  engine->launch(args, 1);
  EXPECT_TRUE(processes.started.empty());
  EXPECT_TRUE(log.Contains("File check failed."));
}

TEST_F(ProductPatchTest, PatchModeFollowsTheCacheTheOptionsAndTheUsersAsk) {
  Publish();
  ASSERT_EQ(RunMain(), kStateComplete);
  // The logged line is what tells the modes apart, since each of these runs ends in the same
  // state. The first case sets no variable and shows the quick mode that the others lose.
  struct Case {
    const char* what;
    const char16_t* variable;
    const char16_t* value;
    const char* logged;
  } cases[] = {
      {"unchanged", nullptr, nullptr, "Product [game] is up to date. Using quick patch mode."},
      {"full check asked", u"client.setting.fullfilecheck", u"1",
       "A full file check for product [game] has been requested."},
      {"options changed", u"user.prefs.language", u"German",
       "Options for product [game] are different than last run. Skipping quick check."},
  };
  for (const Case& c : cases) {
    if (c.variable != nullptr) variables.set(c.variable, c.value);
    log.Clear();
    EXPECT_EQ(RunMain(), kStateComplete) << c.what;
    EXPECT_TRUE(log.Contains(c.logged)) << c.what << "\n" << log.Dump();
    // Null unsets the variable. That is itself a change of options against the run just made, so
    // without the extra run below the next case would start with options that differ for the wrong
    // reason.
    if (c.variable != nullptr) variables.set(c.variable, nullptr);
    // Runs with the variable unset again to store matching options.
    ASSERT_EQ(RunMain(), kStateComplete);
  }

  // A product file the cache lost is fetched again: the quick check would
  // trust what it cannot vouch for, so the check becomes full.
  engine.reset();
  {
    ManifestCache cache;
    ASSERT_TRUE(cache.open(WideString("mft.yav")));
    RemoteLocation location;
    location.SetProductName(u"game");
    // The signature stays in the cache, so by that alone the product still looks up to date. The
    // engine has to notice that the product file behind the signature is missing.
    ASSERT_TRUE(cache.deleteFile(location, WideString("game.prod")));
  }
  log.Clear();
  EXPECT_EQ(RunMain(), kStateComplete);
  EXPECT_TRUE(log.Contains("Product file mismatch. Performing full file check.")) << log.Dump();

  // A new product file whose force-check serial is higher forces a full
  // check; one whose serial is 0 never does.
  product.forceCheckSerial = "7";
  Publish();
  log.Clear();
  EXPECT_EQ(RunMain(), kStateComplete);
  EXPECT_TRUE(log.Contains("A full file check is required during this patch.")) << log.Dump();
  // The run before has seen serial 7. The product file is a new one again, so it is read anew, and
  // 0 must not set off the check.
  product.forceCheckSerial = "0";
  product.serial = "2";
  Publish();
  log.Clear();
  EXPECT_EQ(RunMain(), kStateComplete);
  EXPECT_FALSE(log.Contains("A full file check is required during this patch."));
}

TEST_F(ProductPatchTest, PackEntriesAreRecompressedAndMetadataAloneIsReplaced) {
  PackEntryDesc& plain = product.stages[0].packages[0].manifest.packs[0].entries[0];
  // The repository serves this entry uncompressed but the pack is to hold it compressed, so the
  // engine has to compress it while writing.
  plain.packCompression = 1;
  Publish();
  ASSERT_EQ(RunMain(), kStateComplete) << log.Dump();
  // The inner block that follows closes the test's own archive before the next run needs to open
  // the pack for writing.
  engine.reset();
  {
    std::unique_ptr<YAV::iYavArchive> pack(
        YAV::OpenYavArchive(WideString("data/game.yav"), 0, nullptr));
    ASSERT_NE(pack, nullptr);
    YAV::BasicFileInfo info;
    ASSERT_TRUE(pack->GetBasicFileInfo(0, 1, &info));
    // The archive reports how the entry is stored, while ReadFile below returns the decompressed
    // text.
    EXPECT_EQ(info.compressionType, 1);
    std::unique_ptr<DataIO::iMemoryBuffer> data(pack->ReadFile(0, 1));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->GetData()), data->GetSize()),
              "first entry");
  }

  // New metadata with the same check data: only the ".meta" is fetched.
  product.stages[0].packages[0].manifest.packs[0].entries[1].extraMetadata = {{9, "new record"}};
  Publish();
  testing_support::ClearRequestedPaths();
  ASSERT_EQ(RunMain(), kStateComplete) << log.Dump();
  const std::string entryPath = "base/p/" + testing_support::RepositoryBuilder::PackEntryId(0, 2);
  std::vector<std::string> asked = testing_support::RequestedPaths();
  EXPECT_NE(std::find(asked.begin(), asked.end(), entryPath + ".meta"), asked.end());
  EXPECT_EQ(std::find(asked.begin(), asked.end(), entryPath), asked.end());

  // New data arrives with new metadata: the check data asks for the data.
  product.stages[0].packages[0].manifest.packs[0].entries[1].data = std::string(3000, 'y');
  Publish();
  testing_support::ClearRequestedPaths();
  ASSERT_EQ(RunMain(), kStateComplete) << log.Dump();
  asked = testing_support::RequestedPaths();
  EXPECT_NE(std::find(asked.begin(), asked.end(), entryPath), asked.end());
}

TEST_F(ProductPatchTest, UpdateArchiveEntriesAreTakenWithoutADownload) {
  Publish();
  ASSERT_TRUE(testing_support::MakeFolder(game + "/updates"));
  // Puts a ready copy of entry 1, with check metadata for the same text, in an archive under
  // "updates" in the game folder. The relative name works because that folder is current.
  ASSERT_TRUE(testing_support::AddPackFile("updates/ready.yav", 0, 1, "first entry",
                                           testing_support::CheckMetadata("first entry")));
  // The manifest's entry must carry the same metadata for the archive's copy
  // to fit.
  product.stages[0].packages[0].manifest.packs[0].entries[0].withMetadata = true;
  Publish();
  ASSERT_EQ(RunMain(), kStateComplete) << log.Dump();
  const std::string entryPath = "base/p/" + testing_support::RepositoryBuilder::PackEntryId(0, 1);
  std::vector<std::string> asked = testing_support::RequestedPaths();
  // Looks at the data's path alone; a request for the ".meta" would not fail the test.
  EXPECT_EQ(std::find(asked.begin(), asked.end(), entryPath), asked.end()) << log.Dump();
  EXPECT_TRUE(log.Contains("Wrote cached file [00000000:00000001] to archive [data/game.yav].", 4));
}

TEST_F(ProductPatchTest, RestartRequestStartsTheProductOver) {
  // The pause holds the engine at the end of the stage, which gives the test a fixed point at
  // which the run is certainly still going.
  product.stages[0].pause = true;
  Publish();
  NewEngine();
  ASSERT_TRUE(engine->startMainPatch());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return engine->isPaused(); }, 30000)) << log.Dump();
  // The sink cannot be exchanged while a run is on; the call is refused and reports go on to the
  // old one.
  EXPECT_FALSE(engine->setStatusSink(nullptr));
  EXPECT_TRUE(engine->requestRestart());
  // The second pass pauses again at the stage's end; let it go.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return engine->isPaused() || !engine->isRunning(); },
                                         30000));
  engine->resume();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !engine->isRunning(); }, 30000));
  EXPECT_EQ(engine->state().status().state, kStateComplete) << log.Dump();
  EXPECT_TRUE(log.Contains("Patch Operation Restarting..."));
  std::vector<std::string> stages = sink.stages();
  // One completion for each pass. The second pass finds the files already in place and reports its
  // stage all the same.
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "completed:main"), 2);
}

TEST_F(ProductPatchTest, ProductListIsFetchedOnceAndASelectionIsSaved) {
  testing_support::ProductDesc other;
  other.name = "other";
  other.productFile = "other.prod";
  other.descriptionRepos = {"http://repo.invalid/other/"};
  product.name = "game";
  // Writes the list alone. The products' own files are not needed, because the test selects a
  // product but does not patch it.
  ASSERT_TRUE(repo.writeProductList({product, other}));
  testing_support::ServeFiles(repo.files());
  NewEngine();
  iProductList* list = engine->getProductList();
  ASSERT_NE(list, nullptr) << log.Dump();
  ASSERT_EQ(list->getCount(), 2);
  EXPECT_STREQ(list->getName(1), "other");
  testing_support::ClearRequestedPaths();
  // The second call returns the same object without a request, so the list belongs to the engine
  // and the pointer is the engine's to keep.
  EXPECT_EQ(engine->getProductList(), list);
  EXPECT_TRUE(testing_support::RequestedPaths().empty());
  // With two products the valid indexes are 0 and 1, so 2 is just past the end.
  EXPECT_FALSE(engine->selectProduct(2));
  ASSERT_TRUE(engine->selectProduct(1));
  // The selection reaches both the shared configuration in memory and patch.cfg on disk.
  EXPECT_STREQ(GetPatchConfig().GetMainProduct().productFile(), "other.prod");
  EXPECT_NE(Read("patch.cfg").find("other.prod"), std::string::npos);
}

// A choice that cannot be saved still holds for the run; the next start
// asks again, as with no file.
TEST_F(ProductPatchTest, SelectionHoldsThoughTheConfigurationCannotBeSaved) {
  testing_support::ProductDesc other;
  other.name = "other";
  other.productFile = "other.prod";
  other.descriptionRepos = {"http://repo.invalid/other/"};
  ASSERT_TRUE(repo.writeProductList({product, other}));
  testing_support::ServeFiles(repo.files());
  // Kept to show below that a failed save leaves the old file whole and not cut short.
  const std::string saved = Read("patch.cfg");
  // Made read-only before the engine is set up, so the save is the step that fails.
  ASSERT_TRUE(testing_support::SetFileModeBits(game + "/patch.cfg", 0444));
  NewEngine();
  ASSERT_NE(engine->getProductList(), nullptr) << log.Dump();
  EXPECT_TRUE(engine->selectProduct(1));
  EXPECT_TRUE(engine->hasMainProduct());
  EXPECT_STREQ(GetPatchConfig().GetMainProduct().productFile(), "other.prod");
  EXPECT_TRUE(log.Contains("Failed to save the product selection to [patch.cfg].")) << log.Dump();
  EXPECT_EQ(Read("patch.cfg"), saved);
  ASSERT_TRUE(testing_support::SetFileModeBits(game + "/patch.cfg", 0644));
}

// A release may only delete files. Only deletes whose files are there count
// as work: done ones, or ones that cannot be done, never make a run patch.
TEST_F(ProductPatchTest, ReleaseThatOnlyDeletesFilesDeletesThem) {
  // A reference to the manifest's own list: resizing it below changes the product that the next
  // Publish writes.
  std::vector<LooseFileDesc>& files = product.stages[0].packages[0].manifest.files;
  files.push_back({"old/one.txt", "one", 0, 1500000002});
  files.push_back({"two.dat", "two", 0, 1500000003});
  Publish();
  ASSERT_EQ(RunMain(), kStateComplete) << log.Dump();
  ASSERT_EQ(Read("old/one.txt"), "one");
  ASSERT_EQ(Read("two.dat"), "two");

  // The next version drops both and lists them for deletion; nothing else
  // changes, so the patch has no bytes.
  files.resize(2);
  product.stages[0].packages[0].manifest.deletes = {"obsolete.txt", "old/one.txt", "two.dat"};
  Publish();
  testing_support::ClearRequestedPaths();
  log.Clear();
  // The patch size is 0 although there is work to do, so a run that stopped on the size alone
  // would leave both files in place.
  ASSERT_EQ(RunMain(), kStateComplete) << log.Dump();
  EXPECT_FALSE(testing_support::PathExists(game + "/old/one.txt"));
  EXPECT_FALSE(testing_support::PathExists(game + "/two.dat"));
  EXPECT_TRUE(log.Contains("Patch size is 0")) << log.Dump();
  EXPECT_EQ(DataRequests(), 0);
  EXPECT_EQ(Read("readme.txt"), "read me");
  EXPECT_TRUE(CachedSignature());

  log.Clear();
  ASSERT_EQ(RunMain(), kStateComplete) << log.Dump();
  // The same list of deletes now finds none of its files, so it no longer counts as work.
  EXPECT_TRUE(log.Contains("Nothing to patch for [game]")) << log.Dump();
}

// The patcher restarts after a pass that patched it; deletes count only
// when a file went, or it would restart for ever.
TEST_F(ProductPatchTest, SelfPatchThatOnlyDeletesRestartsOnlyWhenAFileWent) {
  ProductDesc patcher =
      OneFileProduct("patcher", "patcher.prod", "patcher", "pfiles", "patcher.exe", "new patcher");
  patcher.launchFile = "patcher.exe";
  // Runs the second pass at once, because the program name already ends in ".bin". The patcher
  // product is set after NewEngine, which does not set it. The failure values are those of
  // RunMain.
  const auto runSelf = [&] {
    NewEngine(game + "/patcher.bin");
    GetPatchConfig().GetPatcherProduct() = testing_support::MakeProductSpec(patcher);
    if (!engine->startSelfPatch()) return -1;
    if (!testing_support::WaitUntil([&] { return !engine->isRunning(); }, 30000)) return -2;
    return static_cast<int>(engine->state().status().state);
  };
  ASSERT_TRUE(repo.writeProduct(patcher));
  testing_support::ServeFiles(repo.files());
  // Installs patcher.exe, so the restart here comes from a written file. The later runs find it in
  // place and have the deletes alone to go by.
  ASSERT_EQ(runSelf(), kStateRestartIntoLaunch) << log.Dump();

  dir.WriteFile("game/old.dll", "old");
  // Windows refuses to delete a read-only file, and so does the patcher.
  const std::string kept = dir.WriteFile("game/kept.dll", "kept");
  ASSERT_TRUE(testing_support::SetFileModeBits(kept, 0444));
  // The file that cannot be deleted comes first, so the test also shows that its refusal does not
  // keep old.dll from being deleted.
  patcher.stages[0].packages[0].manifest.deletes = {"kept.dll", "old.dll"};
  ASSERT_TRUE(repo.writeProduct(patcher));
  testing_support::ServeFiles(repo.files());
  EXPECT_EQ(runSelf(), kStateRestartIntoLaunch) << log.Dump();
  EXPECT_FALSE(testing_support::PathExists(game + "/old.dll"));
  log.Clear();
  // old.dll is gone and kept.dll still cannot be deleted. Counting the latter as work would give
  // another restart here, and again after each one.
  EXPECT_EQ(runSelf(), kStateComplete) << log.Dump();
  EXPECT_TRUE(log.Contains("Nothing to patch for [patcher]")) << log.Dump();
  EXPECT_EQ(Read("kept.dll"), "kept");
  // The configuration outlives the test, and a patcher product left in it would be seen by the
  // tests that follow in the same process.
  GetPatchConfig().GetPatcherProduct() = ProductSpec();
}

TEST_F(ProductPatchTest, DependenciesComeFirstAndTheirLaunchFlagSticks) {
  ProductDesc runtime = OneFileProduct("runtime", "runtime.prod", "runtime stage", "lib",
                                       "lib/runtime.dll", "runtime library");
  runtime.launchEnabled = "false";
  // Written before Publish, which then serves the files of both products together.
  ASSERT_TRUE(repo.writeProduct(runtime));
  Publish();
  NewEngine();
  std::unique_ptr<ProductSpec> dependency(
      new ProductSpec(testing_support::MakeProductSpec(runtime)));
  // Has to follow NewEngine, which replaces the main product's entry and any dependency in it.
  GetPatchConfig().GetMainProduct().addDependency(std::move(dependency));
  ASSERT_TRUE(engine->startMainPatch());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !engine->isRunning(); }, 30000));
  // The main product does not forbid the launch itself; the "false" of its dependency is enough to
  // end the whole run without one.
  EXPECT_EQ(engine->state().status().state, kStateCompleteNoLaunch) << log.Dump();
  EXPECT_EQ(Read("lib/runtime.dll"), "runtime library");
  EXPECT_EQ(sink.stages(),
            (std::vector<std::string>{"started:runtime stage", "completed:runtime stage",
                                      "started:main", "completed:main"}));
}

TEST_F(ProductPatchTest, NothingToPatchStillReportsItsStagesAndHonoursTheirPause) {
  // This run and the next use the same product with its pause. The first installs everything, so
  // the second has nothing left to patch.
  product.stages[0].pause = true;
  Publish();
  ASSERT_TRUE(testing_support::MakeFolder(game + "/unused"));
  NewEngine();
  ASSERT_TRUE(engine->startMainPatch());
  // Also stops waiting when the run has ended, so an engine that skips the pause is not waited for
  // until the limit.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return engine->isPaused() || !engine->isRunning(); },
                                         30000));
  engine->resume();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !engine->isRunning(); }, 30000));
  ASSERT_EQ(engine->state().status().state, kStateComplete);

  NewEngine();
  ASSERT_TRUE(engine->startMainPatch());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return engine->isPaused() || !engine->isRunning(); },
                                         30000));
  // Tells a real pause from a run that simply ended, since the wait above accepts either.
  EXPECT_TRUE(engine->isPaused());
  EXPECT_TRUE(log.Contains("Nothing to patch for [game]")) << log.Dump();
  engine->resume();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !engine->isRunning(); }, 30000));
  EXPECT_EQ(engine->state().status().state, kStateComplete);
  EXPECT_TRUE(CachedSignature());
}

TEST_F(ProductPatchTest, FailedModulePreparationEndsWithoutAReportOfItsOwn) {
  // Has to be in place before RunMain, as the engine that run creates is to find the new module
  // list. The "unprepared" module comes before the one that serves the repository.
  dir.WriteFile("game/patch.cfg",
                "<PatchConfig><Config><ResourceModules><Module name=\"unprepared\"/>"
                "<Module name=\"memory\"/></ResourceModules></Config></PatchConfig>");
  Publish();
  // The state is still the one from initialisation, so the run stopped before it reported a
  // failure of its own. RunMain returns normally, because it waits for the thread and not for a
  // final state.
  EXPECT_EQ(RunMain(), kStateInitialized) << log.Dump();
  EXPECT_FALSE(log.Contains("Failed to patch main product."));
}

TEST_F(ProductPatchTest, SelfPatchSecondPassRestartsOnlyWhenThePatcherChanged) {
  ProductDesc patcher =
      OneFileProduct("patcher", "patcher.prod", "patcher", "pfiles", "patcher.exe", "new patcher");
  patcher.launchFile = "patcher.exe";
  ASSERT_TRUE(repo.writeProduct(patcher));
  testing_support::ServeFiles(repo.files());
  // The two runs are alike apart from what they find: the first writes patcher.exe and must
  // restart into it, the second finds it in place and must not restart again.
  struct Run {
    int32_t state;
  } runs[] = {{kStateRestartIntoLaunch}, {kStateComplete}};
  for (const Run& run : runs) {
    NewEngine(game + "/patcher.bin");
    GetPatchConfig().GetPatcherProduct() = testing_support::MakeProductSpec(patcher);
    ASSERT_TRUE(engine->startSelfPatch());
    ASSERT_TRUE(testing_support::WaitUntil([&] { return !engine->isRunning(); }, 30000));
    EXPECT_EQ(engine->state().status().state, run.state) << log.Dump();
  }
  EXPECT_EQ(Read("patcher.exe"), "new patcher");
  // Restarting after state 8 is refused.
  const char16_t* args[] = {u"patcher.bin"};
  // The last run completed and asked for no restart, so the call must start nothing and leave a
  // line in the log.
  engine->restartPatcher(args, 1);
  EXPECT_TRUE(processes.started.empty());
  EXPECT_TRUE(log.Contains("Cannot restart patcher. Invalid state."));
  GetPatchConfig().GetPatcherProduct() = ProductSpec();
}

TEST_F(ProductPatchTest, LaunchFileOutsideTheGameFolderIsNeverRun) {
  // The patcher's launch file is restarted unchecked after a self patch, so
  // a product file naming one elsewhere fails before anything is written.
  // "\xC0\xAE" is an overlong ".", which the program's wide form reads as one.
  const char* outside[] = {"../elsewhere/patcher.exe", "/usr/bin/env",
                           "\\\\host\\share\\x.exe",   "c:\\x.exe",
                           "bin/../../x.exe",          "\xC0\xAE\xC0\xAE/patcher.exe"};
  for (const char* launchFile : outside) {
    ProductDesc patcher = OneFileProduct("patcher", "patcher.prod", "patcher", "pfiles",
                                         "patcher.exe", "new patcher");
    patcher.launchFile = launchFile;
    ASSERT_TRUE(repo.writeProduct(patcher));
    testing_support::ServeFiles(repo.files());
    NewEngine(game + "/patcher.bin");
    GetPatchConfig().GetPatcherProduct() = testing_support::MakeProductSpec(patcher);
    ASSERT_TRUE(engine->startSelfPatch());
    ASSERT_TRUE(testing_support::WaitUntil([&] { return !engine->isRunning(); }, 30000));
    EXPECT_EQ(engine->state().status().state, kStateError) << launchFile << log.Dump();
    EXPECT_EQ(engine->state().status().errorCode, kErrorBadContents) << launchFile;
    // The product is refused as a whole: even its harmless patcher.exe is not installed.
    EXPECT_FALSE(testing_support::PathExists(game + "/patcher.exe")) << launchFile;
    const char16_t* args[] = {u"patcher.bin"};
    // Tried in spite of the error state, to show that the refused path cannot be reached by asking
    // for the restart directly.
    engine->restartPatcher(args, 1);
    EXPECT_TRUE(processes.started.empty()) << launchFile;
  }
  GetPatchConfig().GetPatcherProduct() = ProductSpec();

  // The main product's too.
  product.launchFile = "../game.exe";
  Publish();
  EXPECT_EQ(RunMain(), kStateError) << log.Dump();
  EXPECT_EQ(engine->state().status().errorCode, kErrorBadContents);
  EXPECT_FALSE(testing_support::PathExists(game + "/readme.txt"));
}

TEST_F(ProductPatchTest, FailedFileDoesNotStopTheOthers) {
  Publish();
  // bin/game.exe is stored compressed; bytes that do not decompress fail it.
  testing_support::ServeFile(
      "base/unpacked/" + testing_support::RepositoryBuilder::LooseFileId("bin/game.exe"),
      "not zlib data");
  EXPECT_EQ(RunMain(), kStateError);
  EXPECT_EQ(engine->state().status().errorCode, kErrorBadData);
  EXPECT_EQ(engine->state().status().detail, 1u);
  // The error names the file that failed, which the player's message can then show.
  EXPECT_EQ(engine->state().status().text3, WideString("bin/game.exe"));
  EXPECT_TRUE(log.Contains("Decompression failed for remote file [bin/game.exe]."));
  // The run as a whole is an error, yet the file that arrived intact was still installed.
  EXPECT_EQ(Read("readme.txt"), "read me");
  EXPECT_FALSE(testing_support::PathExists(game + "/bin/game.exe"));
}

// Reports its end and then keeps the engine thread a while, as a thread
// that has reported state 8 may still be on its way out.
class SlowToLeaveSink : public testing_support::RecordingSink {
 public:
  // Called on the engine's thread. The flag is set before the sleep, so the test can act while
  // that thread is still inside this call and the engine still counts as running.
  void updateStatus(const PatchStatus& status, uint64_t mask) override {
    RecordingSink::updateStatus(status, mask);
    if (status.state != kStateComplete) return;
    ended.store(true);
    GenThread::SleepMs(300);
  }
  // Written by the engine's thread and read and cleared by the test's, hence atomic.
  std::atomic<bool> ended{false};
};

TEST_F(ProductPatchTest, NextRunStartedRightAfterTheLastOneReportedItsEnd) {
  Publish();
  NewEngine();
  SlowToLeaveSink slow;
  // The engine goes before the sink it reports to, however the test ends.
  struct EngineFirst {
    decltype(engine)& e;
    ~EngineFirst() { e.reset(); }
  } engineFirst{engine};
  // Takes the place of the fixture's sink. It has to be done before the start, as a running engine
  // refuses a change of sink.
  engine->setStatusSink(&slow);
  ASSERT_TRUE(engine->startMainPatch());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return slow.ended.load(); }, 30000)) << log.Dump();
  // The application's next step on state 8, while the thread still runs.
  slow.ended.store(false);
  // The first thread is most likely still in its sleep, so the start must cope with a thread that
  // has not yet left instead of refusing because one is running.
  EXPECT_TRUE(engine->startMainPatch());
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return slow.ended.load() && !engine->isRunning(); }, 30000));
  EXPECT_EQ(engine->state().status().state, kStateComplete) << log.Dump();
}

TEST_F(ProductPatchTest, AbortOfAnIdleEngineReturnsAtOnceAndShutsDown) {
  Publish();
  NewEngine();
  // With no run going on there is nothing to restart, and the request is refused.
  EXPECT_FALSE(engine->requestRestart());
  EXPECT_TRUE(engine->abort());
  // An abort is final for the engine: it takes no further run, and patching again needs a new
  // engine.
  EXPECT_FALSE(engine->startMainPatch());
}

TEST_F(ProductPatchTest, AbortWhilePausedEndsTheRunWithoutCompleting) {
  product.stages[0].pause = true;
  Publish();
  NewEngine();
  ASSERT_TRUE(engine->startMainPatch());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return engine->isPaused(); }, 30000)) << log.Dump();
  EXPECT_TRUE(engine->isRunning());
  // Called without a resume, so abort has to wake the paused thread itself. It returns after the
  // thread has ended, as the next check shows.
  EXPECT_TRUE(engine->abort());
  EXPECT_FALSE(engine->isRunning());
  EXPECT_NE(engine->state().status().state, kStateComplete);
  EXPECT_NE(engine->state().status().state, kStateCompleteNoLaunch);
}

TEST_F(ProductPatchTest, SelfPatchFirstPassCopiesTheProgramAndRestartsFromTheCopy) {
  // The ".bin" test is case-sensitive: a program ending in ".BIN" is copied.
  dir.WriteFile("game/upper.BIN", "upper");
  // Nothing is published and no patcher product is set: the first pass just copies the program and
  // asks for the restart.
  NewEngine(game + "/upper.BIN");
  ASSERT_TRUE(engine->startSelfPatch());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !engine->isRunning(); }, 30000));
  EXPECT_EQ(engine->state().status().state, kStateRestartIntoCopy);
  // "upper.BIN" and "upper.bin" are two files on a case-sensitive file system, so the copy does
  // not write over its source.
  EXPECT_EQ(Read("upper.bin"), "upper");

  dir.WriteFile("game/patcher.exe", "patcher program");
  ASSERT_TRUE(testing_support::SetFileTimes(game + "/patcher.exe", 1400000000, 0, 1400000000, 0));
  // An older copy must be replaced by the current program, or the restart would run the outdated
  // one.
  dir.WriteFile("game/patcher.bin", "stale copy");
  NewEngine(game + "/patcher.exe");
  ASSERT_TRUE(engine->startSelfPatch());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !engine->isRunning(); }, 30000));
  EXPECT_EQ(engine->state().status().state, kStateRestartIntoCopy) << log.Dump();
  EXPECT_EQ(Read("patcher.bin"), "patcher program");
  // The copy carries the program's own time and not the time of copying.
  EXPECT_EQ(testing_support::FileModificationSeconds(game + "/patcher.bin"), 1400000000);
  const char16_t* args[] = {u"patcher.exe", u"/fullfilecheck"};
  engine->restartPatcher(args, 2);
  ASSERT_EQ(processes.started, (std::vector<std::string>{"patcher.bin"}));
  // The first argument becomes the name of the copy and the others are passed on, so
  // "/fullfilecheck" still holds after the restart.
  EXPECT_EQ(processes.lists[0], (std::vector<std::string>{"patcher.bin", "/fullfilecheck"}));
}

}  // namespace
}  // namespace PatchClient
