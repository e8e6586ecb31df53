/*
 * Checks signature verification over memory, over files and through the process's key table, with
 * blocks signed during the test itself. The fixture registers a key packet written from the test
 * key pair under one id, and the tests sign with what a later MakeTestKeyPair call returns. An
 * expected pass therefore relies on that function giving the same pair each time. The refusals
 * change one thing at a time: the data, the key, the framing or the length of the signed payload.
 */
#include "engine/signature_check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/patch_config.h"
#include "foundation/sha256_digest.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_keys.h"

namespace PatchClient {
namespace {

using testing_support::GenerateTestKeyPair;
using testing_support::MakeTestKeyPair;
using testing_support::SignBlocks;
using testing_support::SignPayload;
using testing_support::TestKeyPair;
using testing_support::WriteKeyPacket;

// The fixture's one registered id. It must differ from 1, which WrongKeyOrFramingFails uses as an
// id without a key.
const uint16_t kTestId = 2;

class SignatureCheckTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so a bad key packet shows up as a setup
  // failure and not as a row of false results.
  void SetUp() override {
    std::vector<uint8_t> packet = WriteKeyPacket(MakeTestKeyPair());
    ASSERT_TRUE(keys_.Add(kTestId, CreateSignatureKey(packet.data(), packet.size())));
  }

  bool Verify(const std::string& data, uint32_t id, const std::vector<uint8_t>& blocks) {
    return verifySignature(keys_, data.data(), data.size(), id, blocks.data(), blocks.size());
  }

  KeyCache::KeyCache keys_;
};

// SHA-256 appends one marker byte and an 8-byte length, then fills up to a multiple of 64. So 55 +
// 9 = 64 just fits one block, 56 + 9 = 65 spills into a second, and 119 + 9 = 128 fills two.
TEST_F(SignatureCheckTest, SignedDataOfEveryPaddingLengthVerifies) {
  // 55 and 119 are the lengths whose digest takes an extra padding block.
  for (size_t n : {0, 1, 54, 55, 56, 64, 119, 1000}) {
    std::string data(n, 'x');
    // Multiplying by 7 makes neighbouring bytes differ, and the values repeat only after 256
    // positions, so misplaced bytes would change the digest.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7);
    std::vector<uint8_t> blocks = SignBlocks(MakeTestKeyPair(), data);
    EXPECT_TRUE(Verify(data, kTestId, blocks)) << n;
    EXPECT_FALSE(Verify(data + "x", kTestId, blocks)) << n;
    if (n > 0) {
      std::string changed = data;
      // Flips one bit in the middle; for n = 1 that is index 0. Empty data has no byte to flip,
      // hence the guard.
      changed[n / 2] ^= 1;
      EXPECT_FALSE(Verify(changed, kTestId, blocks)) << n;
    }
  }
}

TEST_F(SignatureCheckTest, WrongKeyOrFramingFails) {
  const std::string data = "manifest text";
  std::vector<uint8_t> blocks = SignBlocks(MakeTestKeyPair(), data);
  // One byte short, so the framing breaks while the remaining bytes are still genuine.
  std::vector<uint8_t> cut(blocks.begin(), blocks.end() - 1);
  std::vector<uint8_t> none;
  TestKeyPair other = GenerateTestKeyPair(1024);
  // Well-formed blocks over the right data, but from a pair whose key is not in the table.
  std::vector<uint8_t> foreign = SignBlocks(other, data);

  EXPECT_FALSE(Verify(data, 1, blocks));                     // no key under id 1
  EXPECT_TRUE(Verify(data, 0x00050000u | kTestId, blocks));  // low 16 bits pick the key
  EXPECT_FALSE(Verify(data, kTestId, cut));
  EXPECT_FALSE(Verify(data, kTestId, none));
  EXPECT_FALSE(Verify(data, kTestId, foreign));
}

// SignPayload signs the bytes as given, without hashing them, so the test chooses what the blocks
// decode to: 32, 31 or 33 bytes. The 33-byte payload begins with the right digest, so a comparison
// of the first 32 bytes alone would wrongly accept it.
TEST_F(SignatureCheckTest, ResultMustBeExactlyTheDigest) {
  const std::string data = "pack entry";
  unsigned char digest[kSha256DigestSize];
  Sha256Digest(digest, data.data(), static_cast<int64_t>(data.size()));
  std::vector<uint8_t> exact(digest, digest + kSha256DigestSize);
  std::vector<uint8_t> shorter(digest, digest + kSha256DigestSize - 1);
  std::vector<uint8_t> longer = exact;
  longer.push_back(0);
  EXPECT_TRUE(Verify(data, kTestId, SignPayload(MakeTestKeyPair(), exact)));
  EXPECT_FALSE(Verify(data, kTestId, SignPayload(MakeTestKeyPair(), shorter)));
  EXPECT_FALSE(Verify(data, kTestId, SignPayload(MakeTestKeyPair(), longer)));
}

TEST_F(SignatureCheckTest, Files) {
  testing_support::ScratchDir dir;
  const std::string data = "loose file contents";
  std::vector<uint8_t> blocks = SignBlocks(MakeTestKeyPair(), data);
  // Also serves the folder case below: were a folder taken for an empty file, these blocks would
  // make it pass.
  std::vector<uint8_t> emptyBlocks = SignBlocks(MakeTestKeyPair(), std::string());
  std::string good = dir.WriteFile("good.bin", data);
  std::string longer = dir.WriteFile("longer.bin", data + "!");
  std::string empty = dir.WriteFile("empty.bin", "");
  // Small files are read, big ones mapped: both roads give the same answer.
  std::string bigData(300 * 1024, 'b');
  std::vector<uint8_t> bigBlocks = SignBlocks(MakeTestKeyPair(), bigData);
  std::string big = dir.WriteFile("big.bin", bigData);
  std::string bigLonger = dir.WriteFile("big-longer.bin", bigData + "!");
  std::string edgeData(256 * 1024, 'e');
  std::vector<uint8_t> edgeBlocks = SignBlocks(MakeTestKeyPair(), edgeData);
  std::string edge = dir.WriteFile("edge.bin", edgeData);
  std::string edgeLonger = dir.WriteFile("edge-longer.bin", edgeData + "!");
  // `logged` is the start of the expected level 5 line, which the loop completes with the path and
  // "]"; null means that nothing may be logged.
  struct Case {
    std::string path;
    const std::vector<uint8_t>* blocks;
    bool ok;
    const char* logged;
  } cases[] = {
      {good, &blocks, true, nullptr},
      {longer, &blocks, false, "Signature failed for file ["},
      {dir.Path("missing.bin"), &blocks, false, "Failed to map file ["},
      {dir.path(), &emptyBlocks, false, "Failed to map file ["},  // a folder is no empty file
      {empty, &emptyBlocks, true, nullptr},
      {empty, &blocks, false, "Signature failed for file ["},
      {big, &bigBlocks, true, nullptr},
      {bigLonger, &bigBlocks, false, "Signature failed for file ["},
      {edge, &edgeBlocks, true, nullptr},
      {edgeLonger, &edgeBlocks, false, "Signature failed for file ["},
  };
  for (const auto& c : cases) {
    testing_support::CapturingLogger log;
    EXPECT_EQ(verifyFileSignature(keys_, c.path.c_str(), kTestId, c.blocks->data(),
                                  c.blocks->size(), &log),
              c.ok)
        << c.path;
    if (c.logged == nullptr) {
      EXPECT_TRUE(log.Texts().empty()) << log.Dump();
    } else {
      EXPECT_TRUE(log.Contains(std::string(c.logged) + c.path + "]", 5)) << log.Dump();
    }
  }
}

// The key goes into a table shared by the whole process and is not removed afterwards. The test
// needs 0x7e to be free and 0x7f, used for the refusal, to have no key there.
TEST(SignatureCheckProcessKeys, ChecksUseTheProcessKeyTable) {
  const uint16_t id = 0x7e;
  std::vector<uint8_t> packet = WriteKeyPacket(MakeTestKeyPair());
  ASSERT_TRUE(GetPatchConfig().Add(id, CreateSignatureKey(packet.data(), packet.size())));
  const std::string data = "product file";
  std::vector<uint8_t> blocks = SignBlocks(MakeTestKeyPair(), data);
  SignatureBlob check;
  ASSERT_TRUE(check.assign(id, blocks.data(), blocks.size()));
  EXPECT_TRUE(verifySignature(data.data(), data.size(), check));
  SignatureBlob otherId;
  ASSERT_TRUE(otherId.assign(id + 1, blocks.data(), blocks.size()));
  EXPECT_FALSE(verifySignature(data.data(), data.size(), otherId));

  testing_support::ScratchDir dir;
  std::string path = dir.WriteFile("file.bin", data);
  EXPECT_TRUE(verifyFileSignature(path.c_str(), check, nullptr));
  EXPECT_FALSE(verifyFileSignature(path.c_str(), otherId, nullptr));
}

}  // namespace
}  // namespace PatchClient
