/*
 * Tests two steps of updating a file in a pack: checkPackedSignature decides whether new metadata
 * also calls for new data, and writeFileIntoPack stores received bytes, recompressed if asked, or
 * refuses them with an error in the engine status. SetUp registers the test key, writes p.yav with
 * one file holding "current", and opens it. The tests hand that open archive to the engine
 * directly, without starting a run.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "archive/yav_archive.h"
#include "engine/data_codec.h"
#include "engine/patch_config.h"
#include "foundation/signature.h"
#include "engine/patch_engine.h"
#include "foundation/memory_buffer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/repository_builder.h"
#include "tests/support/test_keys.h"

namespace PatchClient {
namespace {

using testing_support::CheckMetadata;
using testing_support::MakeTestKeyPair;
using testing_support::SignCheckData;
using testing_support::WriteKeyPacket;

class PackUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::RegisterEngineTestKey();
    engine.setLogger(&log);
    ASSERT_TRUE(
        testing_support::AddPackFile(dir.Path("p.yav"), 0, 1, "current", CheckMetadata("current")));
    // Opened without flags; the test that writes has to switch the access mode first.
    archive.reset(YAV::OpenYavArchive(WideString(dir.Path("p.yav").c_str()), 0, nullptr));
    ASSERT_NE(archive, nullptr);
  }

  // Copies the bytes into memory the buffer allocates itself, so the result does not depend on the
  // string. An empty string skips the copy, as there is nothing to copy and perhaps no memory to
  // copy to.
  static std::unique_ptr<DataIO::DataMemoryBuffer> Buffer(const std::string& bytes) {
    std::unique_ptr<DataIO::DataMemoryBuffer> buffer(
        new DataIO::DataMemoryBuffer(static_cast<int64_t>(bytes.size())));
    if (!bytes.empty()) memcpy(buffer->GetData(), bytes.data(), bytes.size());
    return buffer;
  }

  // Members are destroyed in reverse order: the archive closes first, then the engine goes while
  // its logger still exists, and the folder goes last.
  testing_support::ScratchDir dir;
  testing_support::CapturingLogger log;
  PatchClient engine;
  std::unique_ptr<YAV::iYavArchive> archive;
};

TEST_F(PackUpdateTest, NewMetadataAsksForDataOnlyWhenTheCheckDataSaysSo) {
  // The test key under a second type id, so that check data of another
  // type can pass or fail.
  std::vector<uint8_t> packet = WriteKeyPacket(MakeTestKeyPair());
  GetPatchConfig().Add(3, CreateSignatureKey(packet.data(), packet.size()));
  // Wraps check data signed under type 3 in a record with key 4, the one that holds check data.
  // File 1 is stored with check data of another type, so the two records cannot simply be compared
  // and the stored bytes must decide.
  auto otherType = [](const std::string& data) {
    std::vector<uint8_t> check = SignCheckData(MakeTestKeyPair(), 3, data);
    return testing_support::RepositoryBuilder::MetadataRecord(
        4, std::string(check.begin(), check.end()));
  };
  struct Case {
    const char* what;
    std::string metadata;
    bool wantsData;
  } cases[] = {
      {"same check data",
       CheckMetadata("current", testing_support::RepositoryBuilder::MetadataRecord(7, "x")), false},
      {"same type, new check data", CheckMetadata("changed"), true},
      {"other type, data passes", otherType("current"), false},
      {"other type, data fails", otherType("changed"), true},
      {"no check record", testing_support::RepositoryBuilder::MetadataRecord(7, "x"), false},
      {"empty check record", testing_support::RepositoryBuilder::MetadataRecord(4, ""), false},
  };
  // The pack holds "current" throughout. Check data made for "changed" asks for new data under
  // either type, while type 3 check data made for "current" fits the stored bytes and does not.
  // Metadata without usable check data gives no reason to fetch.
  for (const Case& c : cases) {
    std::unique_ptr<DataIO::DataMemoryBuffer> metadata = Buffer(c.metadata);
    EXPECT_EQ(engine.checkPackedSignature(archive.get(), 0, 1, metadata.get()), c.wantsData)
        << c.what;
  }
}

TEST_F(PackUpdateTest, WritesCheckLengthAndRecompressAsTheEntryWants) {
  ASSERT_TRUE(archive->SetAccessMode(1));
  const std::string data = "new data for the pack";
  // packCompression is the type the pack should hold, with -1 for no preference; storedType is
  // what the archive must report afterwards.
  struct Case {
    const char* what;
    std::string bytes;
    int32_t packCompression;
    bool ok;
    int32_t error;
    uint16_t storedType;
  } cases[] = {
      {"as received", data, -1, true, 0, 0},
      {"same type", data, 0, true, 0, 0},
      {"recompressed", data, 1, true, 0, 1},
      {"one byte short", data.substr(0, data.size() - 1), -1, false, kErrorBadData, 0},
  };
  for (const Case& c : cases) {
    // The status belongs to the engine and outlives a case, so it is reset to keep an earlier
    // error out of the comparison below.
    engine.state().status() = PatchStatus();
    YAV::BasicFileInfo info;
    info.idHigh = 0;
    info.idLow = 5;
    // Sizes come from the full 21 bytes, not from the bytes handed over, so the last case delivers
    // 20 bytes where 21 are announced and is refused.
    info.uncompressedSize = static_cast<uint32_t>(data.size());
    info.storedSize = static_cast<uint32_t>(data.size());
    const std::string meta = CheckMetadata(data);
    info.metadataSize = static_cast<uint32_t>(meta.size());
    std::unique_ptr<DataIO::DataMemoryBuffer> bytes = Buffer(c.bytes);
    std::unique_ptr<DataIO::DataMemoryBuffer> metadata = Buffer(meta);
    EXPECT_EQ(engine.writeFileIntoPack(archive.get(), &info, bytes.get(), metadata.get(),
                                       c.packCompression),
              c.ok)
        << c.what;
    EXPECT_EQ(engine.state().status().errorCode, c.error) << c.what;
    if (!c.ok) {
      EXPECT_TRUE(log.Contains("Invalid length of retrieved file data for [00000000-00000005]"))
          << c.what;
      continue;
    }
    YAV::BasicFileInfo stored;
    // The cases all write file 5, so this also shows that a later write replaces the earlier one:
    // the type goes from 0 to 1 with the third case.
    ASSERT_TRUE(archive->GetBasicFileInfo(0, 5, &stored)) << c.what;
    EXPECT_EQ(stored.compressionType, c.storedType) << c.what;
    std::unique_ptr<DataIO::iMemoryBuffer> back(archive->ReadFile(0, 5));
    ASSERT_NE(back, nullptr) << c.what;
    // ReadFile gives the inflated data, so the recompressed case must return the same text as the
    // others.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->GetData()), back->GetSize()), data)
        << c.what;
  }
}

TEST_F(PackUpdateTest, ReadOnlyPackRefusesTheWriteAsALocalWriteError) {
  YAV::BasicFileInfo info;
  info.idLow = 6;
  info.uncompressedSize = 3;
  info.storedSize = 3;
  std::unique_ptr<DataIO::DataMemoryBuffer> bytes = Buffer("abc");
  // The new handle is opened before reset closes the one from SetUp, so both are open for a
  // moment.
  archive.reset(YAV::OpenYavArchive(WideString(dir.Path("p.yav").c_str()),
                                    YAV::kOpenWriteRestricted, nullptr));
  ASSERT_NE(archive, nullptr);
  // The three bytes match the sizes in info, so the length check passes and the refusal comes from
  // the write itself.
  EXPECT_FALSE(engine.writeFileIntoPack(archive.get(), &info, bytes.get(), nullptr, -1));
  EXPECT_EQ(engine.state().status().errorCode, kErrorLocalWrite);
  // The status names the pack that could not be written, by the path it was opened with.
  EXPECT_EQ(engine.state().status().text3, WideString(dir.Path("p.yav").c_str()));
}

}  // namespace
}  // namespace PatchClient
