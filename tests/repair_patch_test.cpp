// Whole main patches over HTTP that must bring a damaged installation back:
// a pack or a manifest cache whose content is damaged is kept aside, built
// again in the same run to its normal size, and the copy removed once that
// succeeded; one that another program holds open, that cannot be read (a
// device error) or that is of a version this program cannot read is left
// byte for byte as it was and fails the run.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/yav_archive.h"
#include "engine/patch_engine.h"
#include "engine/variable_store.h"
#include "foundation/data_io.h"
#include "foundation/file64.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/fault_file.h"
#include "tests/support/file_holder.h"
#include "tests/support/main_patch_run.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/repository_builder.h"
#include "tests/support/scripted_http_server.h"

namespace PatchClient {
namespace {

using testing_support::ScratchDir;

// Ways a file on disk gets damaged, each leaving something there.
enum class Damage {
  kMarker,
  kZeroHeader,
  kCut,
  kGarbage,
  kHeaderFields,
  kFirstTable,
};

const Damage kDamages[] = {Damage::kMarker,  Damage::kZeroHeader,   Damage::kCut,
                           Damage::kGarbage, Damage::kHeaderFields, Damage::kFirstTable};

const char* NameOf(Damage damage) {
  switch (damage) {
    case Damage::kMarker: return "first 4 bytes overwritten";
    case Damage::kZeroHeader: return "header zeroed";
    case Damage::kCut: return "cut to 20 bytes";
    case Damage::kGarbage: return "filled with garbage";
    case Damage::kHeaderFields: return "garbage in header bytes 12-35, marker intact";
    case Damage::kFirstTable: return "first table unreadable";
  }
  return "";
}

void FillWithGarbage(std::string* bytes, size_t from, size_t to) {
  uint32_t x = 0x9e3779b9u;
  for (size_t i = from; i < to && i < bytes->size(); ++i) {
    x = x * 1664525u + 1013904223u;
    (*bytes)[i] = static_cast<char>(x >> 24);
  }
}

uint64_t U64At(const std::string& bytes, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

std::string Damaged(std::string bytes, Damage damage) {
  switch (damage) {
    case Damage::kMarker: bytes.replace(0, 4, "XXXX"); break;
    case Damage::kZeroHeader: bytes.replace(0, 512, 512, '\0'); break;
    case Damage::kCut: bytes.resize(20); break;
    case Damage::kGarbage: FillWithGarbage(&bytes, 0, bytes.size()); break;
    case Damage::kHeaderFields: FillWithGarbage(&bytes, 12, 36); break;
    case Damage::kFirstTable: {
      // Its head claims more entries than the file holds.
      const uint64_t table = U64At(bytes, 12);
      if (table + 12 <= bytes.size()) bytes.replace(table, 12, 12, '\xff');
      break;
    }
  }
  return bytes;
}

// Puts a fault-injecting file under every archive opened at a path ending
// in `suffix`: its first read fails, as on a failing device.
class FailingDevice : public YAV::INTERNAL::iFileOpener {
 public:
  explicit FailingDevice(const std::string& suffix) : suffix_(suffix) {
    previous_ = YAV::INTERNAL::SetFileOpener(this);
  }
  ~FailingDevice() override { YAV::INTERNAL::SetFileOpener(previous_); }
  FailingDevice(const FailingDevice&) = delete;
  FailingDevice& operator=(const FailingDevice&) = delete;

  DataIO::iFile64* Open(const WideString& path, int mode) override {
    DataIO::iFile64* file = DataIO::OpenFile64(path, mode);
    std::string name(path.Utf8());
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    if (file == nullptr || name.size() < suffix_.size() ||
        name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) != 0) {
      return file;
    }
    testing_support::FaultFile* fault = new testing_support::FaultFile(file);
    fault->FailRead(1);
    return fault;
  }

 private:
  std::string suffix_;
  YAV::INTERNAL::iFileOpener* previous_;
};

const char kQuickLine[] = "Using quick patch mode.";
const char kFullLine[] = "A full file check for product [game] has been requested.";

// The patch modes a run can be made to take.
struct Mode {
  const char* name;
  const char16_t* variable;  // set to "1" for the run; null for none
  bool quick, full;          // which of the two lines the run logs
};

const Mode kModes[] = {
    {"quick", nullptr, true, false},
    {"default", u"client.setting.skipquickcheck", false, false},
    {"full", u"client.setting.fullfilecheck", false, true},
};

class RepairPatchTest : public ::testing::Test {
 protected:
  RepairPatchTest() {
    testing_support::RegisterEngineTestKey();
    made_ = testing_support::MakeFolder(dir.Path("game"));
    inGame_.reset(new testing_support::ScopedCurrentDir(dir.Path("game")));
  }

  void SetUp() override {
    ASSERT_TRUE(made_);
    ASSERT_TRUE(server.ok());
    testing_support::PackageDesc base;
    base.name = "base";
    base.rpath = "base";
    base.manifest.files = {{"readme.txt", "read me", 1, 1500000000}};
    testing_support::PackDesc pack;
    pack.name = "data/game.yav";
    pack.rpath = "p";
    pack.entries.resize(2);
    pack.entries[0].idLow = 1;
    pack.entries[0].data = "packed entry";
    pack.entries[1].idLow = 2;
    pack.entries[1].data = std::string(3000, 'z');
    pack.entries[1].compression = 1;
    base.manifest.packs = {pack};
    product.stages = {testing_support::StageDesc{"main", "", "", false, false, {base}}};
    const std::string url = server.Url("/repo/");
    product.descriptionRepos = {url};
    product.manifestRepos = {url};
    product.fileRepos = {url};
    repo.reset(new testing_support::RepositoryBuilder(dir.Path("repo")));
    ASSERT_TRUE(repo->writeProduct(product));
    repo->serveOn(&server, "/repo");
  }

  using Result = testing_support::MainPatchOutcome;

  // One main patch from a new engine to its end.
  Result Run() {
    log.Clear();
    return testing_support::RunMainPatch(product, server, &log, &sink, &variables, &engine);
  }

  void SetMode(const Mode& mode) {
    for (const Mode& m : kModes) {
      if (m.variable != nullptr) variables.set(m.variable, nullptr);
    }
    if (mode.variable != nullptr) variables.set(mode.variable, u"1");
  }

  // Whether the game folder holds what the repository has.
  void ExpectInstalled() {
    EXPECT_EQ(ScratchDir::ReadFile(Game("readme.txt")), "read me");
    std::unique_ptr<YAV::iYavArchive> pack(
        YAV::OpenYavArchive(WideString(Game("data/game.yav").c_str()), 0, nullptr));
    ASSERT_NE(pack, nullptr);
    std::vector<YAV::BasicFileInfo> files;
    ASSERT_TRUE(pack->GetBasicFileList(&files));
    const std::vector<testing_support::PackEntryDesc>& entries =
        product.stages[0].packages[0].manifest.packs[0].entries;
    ASSERT_EQ(files.size(), entries.size());
    for (const testing_support::PackEntryDesc& entry : entries) {
      std::unique_ptr<DataIO::iMemoryBuffer> data(pack->ReadFile(entry.idHigh, entry.idLow));
      ASSERT_NE(data, nullptr) << entry.idLow;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->GetData()),
                            static_cast<size_t>(data->GetSize())),
                entry.data)
          << entry.idLow;
    }
  }

  std::string Game(const std::string& name) const { return dir.Path("game/" + name); }

  ScratchDir dir;
  // Destroyed after the engine, so the engine ends inside the game folder.
  bool made_ = false;
  std::unique_ptr<testing_support::ScopedCurrentDir> inGame_;
  testing_support::ScriptedHttpServer server;
  testing_support::ProductDesc product;
  std::unique_ptr<testing_support::RepositoryBuilder> repo;
  testing_support::CapturingLogger log;
  testing_support::RecordingSink sink;
  VariableStore variables;
  std::unique_ptr<PatchClient> engine;
};

TEST_F(RepairPatchTest, DamagedPackIsSetAsideRebuiltAndItsCopyRemovedInEveryMode) {
  Result first = Run();
  ASSERT_EQ(first.state, kStateComplete) << log.Dump();
  const size_t normalSize = ScratchDir::ReadFile(Game("data/game.yav")).size();
  for (const Mode& mode : kModes) {
    for (Damage damage : kDamages) {
      SCOPED_TRACE(std::string(mode.name) + " mode, pack " + NameOf(damage));
      SetMode(mode);
      // Settles the options of the mode, so that a quick run is quick.
      ASSERT_EQ(Run().state, kStateComplete) << log.Dump();
      const std::string bytes = Damaged(ScratchDir::ReadFile(Game("data/game.yav")), damage);
      dir.WriteFile("game/data/game.yav", bytes);

      Result repair = Run();
      EXPECT_EQ(repair.state, kStateComplete) << log.Dump();
      EXPECT_EQ(log.Contains(kQuickLine), mode.quick) << log.Dump();
      EXPECT_EQ(log.Contains(kFullLine), mode.full) << log.Dump();
      EXPECT_TRUE(log.Contains("moved to")) << log.Dump();
      EXPECT_TRUE(log.Contains("Removed [")) << log.Dump();
      // The two entries and their ".meta"; the loose file is right.
      EXPECT_EQ(repair.downloads, 4) << log.Dump();
      EXPECT_FALSE(testing_support::PathExists(Game("data/game.yav.damaged")));
      EXPECT_LE(ScratchDir::ReadFile(Game("data/game.yav")).size(), normalSize);
      ExpectInstalled();

      Result again = Run();
      EXPECT_EQ(again.state, kStateComplete) << log.Dump();
      EXPECT_EQ(again.downloads, 0) << log.Dump();
      EXPECT_FALSE(log.Contains("moved to")) << log.Dump();
    }
  }
}

TEST_F(RepairPatchTest, DamagedManifestCacheIsSetAsideStartedEmptyAndItsCopyRemoved) {
  ASSERT_EQ(Run().state, kStateComplete) << log.Dump();
  for (Damage damage : kDamages) {
    SCOPED_TRACE(std::string("cache ") + NameOf(damage));
    const std::string bytes = Damaged(ScratchDir::ReadFile(Game("mft.yav")), damage);
    dir.WriteFile("game/mft.yav", bytes);

    Result repair = Run();
    EXPECT_EQ(repair.state, kStateComplete) << log.Dump();
    EXPECT_TRUE(log.Contains("moved to")) << log.Dump();
    // As without a cache: the default mode, which finds every file right.
    EXPECT_FALSE(log.Contains(kQuickLine)) << log.Dump();
    EXPECT_EQ(repair.downloads, 0) << log.Dump();
    EXPECT_FALSE(testing_support::PathExists(Game("mft.yav.damaged")));
    ExpectInstalled();

    Result again = Run();
    EXPECT_EQ(again.state, kStateComplete) << log.Dump();
    EXPECT_TRUE(log.Contains(kQuickLine)) << log.Dump();
    EXPECT_EQ(again.downloads, 0) << log.Dump();
  }
}

// In use is not damaged: a file another program holds open is never moved,
// and the run fails with the error for a file it cannot open.
TEST_F(RepairPatchTest, FileHeldByAnotherProgramIsLeftAsItIs) {
  const struct {
    const char* what;
    const char* file;
    bool damaged;
    bool write;  // the other program's open
    int32_t error;
  } cases[] = {
      {"damaged pack held by a reader", "data/game.yav", true, false, kErrorPackOpen},
      {"damaged pack held by a writer", "data/game.yav", true, true, kErrorPackOpen},
      {"pack held by a writer", "data/game.yav", false, true, kErrorPackOpen},
      {"damaged cache held by a reader", "mft.yav", true, false, kErrorManifestCache},
  };
  ASSERT_EQ(Run().state, kStateComplete) << log.Dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string good = ScratchDir::ReadFile(Game(c.file));
    const std::string bytes = c.damaged ? Damaged(good, Damage::kMarker) : good;
    dir.WriteFile(std::string("game/") + c.file, bytes);
    {
      testing_support::FileHolder holder(dir.path(), Game(c.file), c.write);
      ASSERT_TRUE(holder.held());
      Result held = Run();
      EXPECT_EQ(held.state, kStateError) << log.Dump();
      EXPECT_EQ(held.error, c.error) << log.Dump();
      ASSERT_TRUE(holder.Release());
    }
    EXPECT_EQ(ScratchDir::ReadFile(Game(c.file)), bytes);
    EXPECT_FALSE(testing_support::PathExists(Game(std::string(c.file) + ".damaged")));

    // Once the other program let go, the next run repairs what it must.
    Result after = Run();
    EXPECT_EQ(after.state, kStateComplete) << log.Dump();
    ExpectInstalled();
    testing_support::UnlinkFile(Game(std::string(c.file) + ".damaged"));
  }
}

// What is not damage is never moved: a pack or cache that cannot be read
// (a failing device) or is of a version this program cannot read fails the
// run with a clear error and stays byte for byte as it was.
TEST_F(RepairPatchTest, UnreadableOrUnknownVersionFileIsLeftAsItIsAndFailsTheRun) {
  const char kDeviceLine[] = "could not be read or written";
  const char kVersionLine[] = "is of a version this program cannot read; it was left as it is.";
  const struct {
    const char* what;
    const char* file;
    bool device;  // else version 3
    int32_t error;
    const char* line;
  } cases[] = {
      {"pack on a failing device", "data/game.yav", true, kErrorPackOpen, kDeviceLine},
      {"pack of version 3", "data/game.yav", false, kErrorPackOpen, kVersionLine},
      {"cache on a failing device", "mft.yav", true, kErrorManifestCache, kDeviceLine},
      {"cache of version 3", "mft.yav", false, kErrorManifestCache, kVersionLine},
  };
  ASSERT_EQ(Run().state, kStateComplete) << log.Dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string good = ScratchDir::ReadFile(Game(c.file));
    std::string bytes = good;
    if (!c.device) bytes.replace(4, 4, std::string("\x03\0\0\0", 4));
    dir.WriteFile(std::string("game/") + c.file, bytes);
    {
      std::unique_ptr<FailingDevice> device(c.device ? new FailingDevice(c.file) : nullptr);
      Result failed = Run();
      EXPECT_EQ(failed.state, kStateError) << log.Dump();
      EXPECT_EQ(failed.error, c.error) << log.Dump();
      EXPECT_TRUE(log.Contains(c.line)) << log.Dump();
    }
    EXPECT_EQ(ScratchDir::ReadFile(Game(c.file)), bytes);
    EXPECT_FALSE(testing_support::PathExists(Game(std::string(c.file) + ".damaged")));

    dir.WriteFile(std::string("game/") + c.file, good);
    EXPECT_EQ(Run().state, kStateComplete) << log.Dump();
  }
}

}  // namespace
}  // namespace PatchClient
