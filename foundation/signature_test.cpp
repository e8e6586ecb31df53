/*
 * Tests key import, block decoding and the two together with a test signer. Packets are built by
 * hand so that a single field or count can be wrong at a time. Framing is tested with a key whose
 * public operation returns its input, which makes the expected bytes plain to see; the signer's
 * key pair then covers real exponentiation. Most decoding goes through one helper that fills the
 * output with a marker byte and keeps the code, the length and the buffer for the test to inspect.
 */
#include "foundation/signature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/sha256_digest.h"
#include "tests/support/test_keys.h"

namespace {

using testing_support::AppendFramedBlock;
using testing_support::GenerateTestKeyPair;
using testing_support::MakeTestKeyPair;
using testing_support::SignBlocks;
using testing_support::SignCheckData;
using testing_support::SignPayload;
using testing_support::TestKeyPair;
using testing_support::WriteKeyPacket;

using Bytes = std::vector<uint8_t>;

// Lets unique_ptr release a key through FreeSignatureKey, which clears the big numbers before
// deleting; SignatureKey is incomplete here, so the default deleter could not be used.
struct KeyDeleter {
  void operator()(SignatureKey* key) const { FreeSignatureKey(key); }
};
using KeyPtr = std::unique_ptr<SignatureKey, KeyDeleter>;

// A refused packet gives an empty KeyPtr. The key holds its own numbers, so the packet may go away
// after the call.
KeyPtr Import(const Bytes& packet) {
  return KeyPtr(CreateSignatureKey(packet.data(), packet.size()));
}

// Byte by byte: g++ 12 warns falsely on inserting short ranges at -O2.
void Append(Bytes* out, const Bytes& bytes) {
  for (uint8_t b : bytes) out->push_back(b);
}

void PutLe32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A packet with the given header followed by `body`.
Bytes Packet(unsigned version, uint8_t section, uint8_t subsection, uint8_t type,
             const Bytes& body) {
  // The version goes low byte first: 0x191 becomes 0x91, 0x01.
  Bytes p = {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8), section, subsection,
             type};
  Append(&p, body);
  return p;
}

// The counts are taken from the vectors and so match them; tests that need a wrong count cut the
// body short or write the count themselves.
Bytes KeyBody(const Bytes& modulus, const Bytes& exponent) {
  Bytes body;
  PutLe32(&body, static_cast<uint32_t>(modulus.size()));
  Append(&body, modulus);
  PutLe32(&body, static_cast<uint32_t>(exponent.size()));
  Append(&body, exponent);
  return body;
}

// e = 1 makes the public operation the identity below the modulus, so a
// block's result is the block itself and framing can be tested byte-exact.
KeyPtr IdentityKey() { return Import(Packet(0x91, 0, 0, 1, KeyBody(Bytes(200, 0xFF), {1}))); }

Bytes Framed(const std::vector<Bytes>& blocks) {
  Bytes out;
  for (const Bytes& b : blocks) AppendFramedBlock(&out, b);
  return out;
}

// Bytes 1..n, so every byte is non-zero and its place is visible.
Bytes Counting(size_t n, uint8_t first = 1) {
  Bytes b(n);
  // Counting(96) holds 1 to 96, so its middle third, 33 to 64, is Counting(32, 33).
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Here `out` keeps the full capacity whatever was decoded; on success only its first `length`
// bytes are the result.
struct Decoded {
  int code;
  size_t length;
  Bytes out;
};

Decoded Decode(const SignatureKey* key, const Bytes& blocks, size_t capacity = 128) {
  Decoded d;
  // The marker byte shows which positions were never written.
  d.out.assign(capacity, 0xEE);
  // The length goes in as the room and comes back as the bytes written, so after a failure it
  // still equals the capacity.
  d.length = capacity;
  d.code = DecodeSignatureBlocksType2(key, blocks.data(), blocks.size(), d.out.data(), &d.length);
  return d;
}

TEST(SignatureKeyTest, ImportsTheTestKeyPacket) {
  const Bytes packet = WriteKeyPacket(MakeTestKeyPair());
  // The 5-byte header and two 4-byte counts leave 131 bytes for the modulus and the exponent
  // together.
  EXPECT_EQ(packet.size(), 144u);
  EXPECT_NE(Import(packet), nullptr);

  // The program assembles its key in a larger zeroed buffer.
  Bytes padded = packet;
  // One spare zero byte: import only refuses counts that reach beyond the packet, not bytes left
  // over after the exponent.
  padded.resize(145, 0);
  KeyPtr key = Import(padded);
  ASSERT_NE(key, nullptr);
  const Bytes payload = Counting(32);
  Decoded d = Decode(key.get(), SignPayload(MakeTestKeyPair(), payload));
  EXPECT_EQ(d.code, kSignatureOk);
  EXPECT_EQ(Bytes(d.out.begin(), d.out.begin() + d.length), payload);
}

TEST(SignatureKeyTest, RefusesBadPackets) {
  const Bytes good = KeyBody(Counting(16), {1, 0, 1});
  Bytes truncatedModulus = KeyBody(Counting(16), {});
  // The count still says 16 while 10 bytes of modulus remain.
  truncatedModulus.resize(4 + 10);
  Bytes modulusOnly = KeyBody(Counting(16), {});
  // Two of the exponent count's four bytes remain. With the header the packet is 27 bytes, and 9 +
  // 16 + 4 = 29 reaches past it.
  modulusOnly.resize(4 + 16 + 2);
  Bytes shortExponent = good;
  shortExponent.pop_back();

  // Counts that wrap a 32-bit sum back into range.
  Bytes wrapAtModulus;
  PutLe32(&wrapAtModulus, 0xFFFFFFF7u);  // 9 + n == 2^32
  wrapAtModulus.resize(20, 0);
  Bytes wrapAtExponentCount;
  PutLe32(&wrapAtExponentCount, 0xFFFFFFF3u);  // 9 + n + 4 == 2^32
  wrapAtExponentCount.resize(20, 0);
  Bytes wrapAtExponent;
  PutLe32(&wrapAtExponent, 4);
  wrapAtExponent.insert(wrapAtExponent.end(), {1, 2, 3, 4});
  PutLe32(&wrapAtExponent, 0xFFFFFFFFu - 16);  // 13 + 4 + m == 2^32
  wrapAtExponent.resize(40, 0);

  // The header cases carry the good body, so the altered field is the only reason to refuse them.
  const struct {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"empty", {}},
      {"four bytes", {0x91, 0, 0, 0}},
      {"header only", Packet(0x91, 0, 0, 1, {})},
      {"version 0x0092", Packet(0x92, 0, 0, 1, good)},
      {"version 0x0191", Packet(0x191, 0, 0, 1, good)},
      {"section 1", Packet(0x91, 1, 0, 1, good)},
      {"subsection 1", Packet(0x91, 0, 1, 1, good)},
      {"private key type", Packet(0x91, 0, 0, 0, good)},
      {"modulus past the end", Packet(0x91, 0, 0, 1, truncatedModulus)},
      {"no exponent count", Packet(0x91, 0, 0, 1, modulusOnly)},
      {"exponent past the end", Packet(0x91, 0, 0, 1, shortExponent)},
      {"modulus count wraps", Packet(0x91, 0, 0, 1, wrapAtModulus)},
      {"exponent count wraps", Packet(0x91, 0, 0, 1, wrapAtExponentCount)},
      {"exponent wraps", Packet(0x91, 0, 0, 1, wrapAtExponent)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Import(c.packet), nullptr);
  }
  // The same body is accepted under the highest version and under a lower one, which shows that
  // the refusals above came from the changes and not from the body.
  EXPECT_NE(Import(Packet(0x91, 0, 0, 1, good)), nullptr);
  EXPECT_NE(Import(Packet(0x10, 0, 0, 1, good)), nullptr);
  EXPECT_EQ(CreateSignatureKey(nullptr, 144), nullptr);
  FreeSignatureKey(nullptr);
}

// The modulus is 200 bytes of 0xFF, larger than any block used here, so no case ends in
// kSignatureBlockTooLarge.
TEST(SignatureBlocksTest, FramingAndResultLengths) {
  KeyPtr key = IdentityKey();
  ASSERT_NE(key, nullptr);
  Bytes leadingZero = Counting(96);
  // The number drops its leading zero, and 95 bytes do not divide by three.
  leadingZero[0] = 0;
  Bytes stray = Framed({Counting(96)});
  stray.push_back(0);
  Bytes twoStray = Framed({Counting(96)});
  twoStray.insert(twoStray.end(), {0, 1});

  // The two longest results fail for different reasons: 193 bytes is within the limit but leaves a
  // remainder of 1 when divided by three, while 194 is over the limit and is refused before the
  // division is looked at.
  const struct {
    const char* name;
    Bytes blocks;
    int code;
    Bytes out;
  } cases[] = {
      {"96-byte result keeps its middle", Framed({Counting(96)}), kSignatureOk, Counting(32, 33)},
      {"two blocks append", Framed({Counting(96), Counting(6, 100)}), kSignatureOk,
       [] {
         Bytes b = Counting(32, 33);
         b.insert(b.end(), {102, 103});
         return b;
       }()},
      {"3-byte result", Framed({{7, 8, 9}}), kSignatureOk, {8}},
      {"192-byte result", Framed({Counting(192)}), kSignatureOk, Counting(64, 65)},
      {"leading zero makes 95 bytes", Framed({leadingZero}), kSignatureBadFraming, {}},
      {"empty block", Framed({{}}), kSignatureBadFraming, {}},
      {"2-byte result", Framed({{1, 2}}), kSignatureBadFraming, {}},
      {"193-byte result", Framed({Counting(193)}), kSignatureBadFraming, {}},
      {"194-byte result", Framed({Counting(194)}), kSignatureNoRoom, {}},
      {"count past the data", {0x00, 0x05, 0xAA}, kSignatureBadFraming, {}},
      {"one stray byte", stray, kSignatureBadFraming, {}},
      {"two stray bytes", twoStray, kSignatureBadFraming, {}},
      {"one byte only", {0x01}, kSignatureBadFraming, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capacity of 200 exceeds every middle third here, so kSignatureNoRoom can only come from
    // the limit on the result's size.
    Decoded d = Decode(key.get(), c.blocks, 200);
    EXPECT_EQ(d.code, c.code);
    if (c.code == kSignatureOk) {
      ASSERT_EQ(d.length, c.out.size());
      EXPECT_EQ(Bytes(d.out.begin(), d.out.begin() + d.length), c.out);
    } else {
      EXPECT_EQ(d.length, 200u);
    }
  }
}

TEST(SignatureBlocksTest, RoomKeyAndEmptyInput) {
  KeyPtr key = IdentityKey();
  const Bytes one = Framed({Counting(96)});

  // No room for the middle third.
  Decoded d = Decode(key.get(), one, 16);
  // The middle third of a 96-byte result is 32 bytes, twice the room given.
  EXPECT_EQ(d.code, kSignatureNoRoom);
  EXPECT_EQ(d.length, 16u);

  // Exactly enough room.
  d = Decode(key.get(), one, 32);
  EXPECT_EQ(d.code, kSignatureOk);
  EXPECT_EQ(d.length, 32u);

  // The first block is written, the second fails, the length stays.
  d = Decode(key.get(), Framed({Counting(96), {1, 2}}), 64);
  EXPECT_EQ(d.code, kSignatureBadFraming);
  EXPECT_EQ(d.length, 64u);
  EXPECT_EQ(Bytes(d.out.begin(), d.out.begin() + 32), Counting(32, 33));
  // The marker right after the first block's bytes shows that the failing block wrote nothing
  // there.
  EXPECT_EQ(d.out[32], 0xEE);

  EXPECT_EQ(Decode(nullptr, one).code, kSignatureNoKey);
  // The key is checked before the blocks, so a missing key is reported even when there is nothing
  // to decode.
  EXPECT_EQ(Decode(nullptr, {}).code, kSignatureNoKey);

  d = Decode(key.get(), {}, 40);
  EXPECT_EQ(d.code, kSignatureOk);
  // Empty input returns before the length is set, so it stays 40 and does not become 0. A caller
  // cannot read it as a count of decoded bytes in this case.
  EXPECT_EQ(d.length, 40u);
  size_t length = 40;
  // The null output is never touched, because null blocks return first, whatever length is given.
  EXPECT_EQ(DecodeSignatureBlocksType2(key.get(), nullptr, 10, nullptr, &length), kSignatureOk);
  EXPECT_EQ(length, 40u);
}

TEST(SignatureBlocksTest, NumberAboveModulus) {
  const TestKeyPair& pair = MakeTestKeyPair();
  KeyPtr key = Import(WriteKeyPacket(pair));
  ASSERT_NE(key, nullptr);

  Bytes above = pair.modulus;
  // Adds one to the big-endian number, starting at its last byte. The carry moves on only when a
  // byte wraps to zero: 01 FF becomes 02 00.
  for (size_t i = above.size(); i-- > 0;) {
    if (++above[i] != 0) break;
  }
  EXPECT_EQ(Decode(key.get(), Framed({above})).code, kSignatureBlockTooLarge);
  // Equal to the modulus is not above it: the result is 0, no bytes at all.
  EXPECT_EQ(Decode(key.get(), Framed({pair.modulus})).code, kSignatureBadFraming);
  // A longer string with leading zeros is the same number.
  Bytes zeroPadded(4, 0);
  zeroPadded.insert(zeroPadded.end(), above.begin(), above.end());
  EXPECT_EQ(Decode(key.get(), Framed({zeroPadded})).code, kSignatureBlockTooLarge);
}

TEST(SignatureBlocksTest, ZeroModulusFailsTheOperation) {
  // Zero counts stay within the packet, so the import succeeds. The Montgomery constants need an
  // odd modulus, which leaves this key to mp_exptmod.
  KeyPtr key = Import(Packet(0x91, 0, 0, 1, KeyBody({}, {3})));
  ASSERT_NE(key, nullptr);
  // The block's number 0 is not above a modulus of 0, so it passes the size check and the error
  // comes from the exponentiation itself.
  EXPECT_EQ(Decode(key.get(), Framed({{0}})).code, kSignatureFailed);
}

// The signer's check data decode, under the real key, to the digest of the
// data, and under another key pair's public half to something else.
TEST(SignatureBlocksTest, TestSignerCheckData) {
  const TestKeyPair& pair = MakeTestKeyPair();
  KeyPtr key = Import(WriteKeyPacket(pair));
  ASSERT_NE(key, nullptr);

  // The 55-byte string is the length at which the digest departs from plain SHA-256, so the signer
  // has to follow the same padding rule.
  for (const std::string& data :
       {std::string(), std::string("abc"), std::string(55, 'x'), std::string(1000, 'y')}) {
    SCOPED_TRACE(data.size());
    const Bytes check = SignCheckData(pair, 2, data);
    ASSERT_GE(check.size(), 2u);
    EXPECT_EQ(check[0], 0);
    EXPECT_EQ(check[1], 2);
    // The first two bytes hold the number passed to the signer, high byte first; they are not part
    // of the blocks and have to be removed before decoding.
    const Bytes blocks(check.begin() + 2, check.end());
    EXPECT_EQ(blocks, SignBlocks(pair, data));

    Decoded d = Decode(key.get(), blocks);
    ASSERT_EQ(d.code, kSignatureOk);
    unsigned char digest[kSha256DigestSize];
    Sha256Digest(digest, data.data(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(Bytes(d.out.begin(), d.out.begin() + d.length),
              Bytes(digest, digest + sizeof digest));
  }

  EXPECT_EQ(SignCheckData(pair, 0x1234, "abc")[0], 0x12);
  EXPECT_EQ(SignCheckData(pair, 0x1234, "abc")[1], 0x34);

  // Payloads of 31 and 33 bytes, as verification must refuse them.
  Decoded d = Decode(key.get(), SignPayload(pair, Counting(33)));
  ASSERT_EQ(d.code, kSignatureOk);
  EXPECT_EQ(Bytes(d.out.begin(), d.out.begin() + d.length), Counting(33));
  d = Decode(key.get(), SignPayload(pair, Counting(31)));
  ASSERT_EQ(d.code, kSignatureOk);
  EXPECT_EQ(d.length, 31u);
}

TEST(SignatureBlocksTest, OtherKeyDoesNotDecodeToTheDigest) {
  const TestKeyPair other = GenerateTestKeyPair(1024);
  KeyPtr otherKey = Import(WriteKeyPacket(other));
  ASSERT_NE(otherKey, nullptr);
  const Bytes blocks = SignBlocks(MakeTestKeyPair(), "abc");
  Decoded d = Decode(otherKey.get(), blocks);
  unsigned char digest[kSha256DigestSize];
  Sha256Digest(digest, "abc", 3);
  // How a wrong key fails depends on its numbers: the block may exceed the modulus, the result may
  // have a length that does not divide by three, or the bytes may just differ. So no particular
  // code is expected, only that code, length and bytes do not all match.
  const bool matches = d.code == kSignatureOk && d.length == 32 &&
                       std::memcmp(d.out.data(), digest, sizeof digest) == 0;
  EXPECT_FALSE(matches);
}

}  // namespace
