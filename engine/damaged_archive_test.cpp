#include "engine/damaged_archive.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "archive/yav_archive.h"
#include "foundation/file64.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/scratch_dir.h"

namespace PatchClient {
namespace {

using testing_support::ScratchDir;

// Serves the bytes of `source` for every archive opened at `target`, so an
// open there finds damage while no file exists at `target` itself.
class DamageElsewhere : public YAV::INTERNAL::iFileOpener {
 public:
  DamageElsewhere(const std::string& target, const std::string& source)
      : target_(target), source_(source) {
    previous_ = YAV::INTERNAL::SetFileOpener(this);
  }
  ~DamageElsewhere() override { YAV::INTERNAL::SetFileOpener(previous_); }
  DamageElsewhere(const DamageElsewhere&) = delete;
  DamageElsewhere& operator=(const DamageElsewhere&) = delete;

  DataIO::iFile64* Open(const WideString& path, int mode) override {
    if (target_ == path.Utf8()) return DataIO::OpenFile64(WideString(source_.c_str()), mode);
    return DataIO::OpenFile64(path, mode);
  }

 private:
  std::string target_;
  std::string source_;
  YAV::INTERNAL::iFileOpener* previous_;
};

// The check whether a damaged file may be moved opens existing files only:
// where no file is, none is made, and nothing is set aside.
TEST(DamagedArchive, InUseCheckOfAMissingFileCreatesNothing) {
  ScratchDir dir;
  dir.WriteFile("source.yav", "XXXX and no archive after it");
  const std::string pack = dir.Path("pack.yav");
  DamageElsewhere opener(pack, dir.Path("source.yav"));
  testing_support::CapturingLogger log;
  bool setAside = true;
  std::unique_ptr<YAV::iYavArchive> archive(
      OpenArchiveSettingAsideDamage(WideString(pack.c_str()), 0, nullptr, &log, &setAside));
  EXPECT_EQ(archive, nullptr);
  EXPECT_FALSE(setAside);
  EXPECT_FALSE(testing_support::PathExists(pack)) << log.Dump();
  EXPECT_FALSE(testing_support::PathExists(pack + ".damaged")) << log.Dump();
  EXPECT_EQ(ScratchDir::ReadFile(dir.Path("source.yav")), "XXXX and no archive after it");
}

}  // namespace
}  // namespace PatchClient
