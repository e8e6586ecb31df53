// Test-only RSA key pairs and a signer that makes check data the way the
// publisher's tools do: a 16-bit big-endian check-type id, then blocks each
// preceded by its 16-bit big-endian count, every block's public-operation
// result 96 bytes long with a non-zero first byte and 32 bytes of the digest
// in its middle third. The private half never leaves test code.
// Every function is safe to call from any thread.

#ifndef TRELVAN_TESTS_SUPPORT_TEST_KEYS_H_
#define TRELVAN_TESTS_SUPPORT_TEST_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Numbers are unsigned big-endian without leading zero bytes.
struct TestKeyPair {
  std::vector<uint8_t> modulus;          // N = p * q
  std::vector<uint8_t> publicExponent;   // e = 65537
  std::vector<uint8_t> privateExponent;  // d = e^-1 mod lcm(p - 1, q - 1)
};

// A fresh key pair whose modulus has exactly `bits` bits (a multiple of 16,
// at least 128). Aborts the test program when LibTomMath fails.
TestKeyPair GenerateTestKeyPair(int bits);

// The process's one 1024-bit key pair, made on first use and kept.
const TestKeyPair& MakeTestKeyPair();

// The fixed test-only 1024-bit key pair, never used for anything shipped:
// its public half is tests/keyed_program/test_key.packet, which the build
// with the test key compiles in, so repositories signed with it are the
// ones that program trusts.
const TestKeyPair& FixedTestKeyPair();

// The public half as a key packet (version 0x0091; 144 bytes for a 1024-bit
// key with e = 65537), ready for CreateSignatureKey.
std::vector<uint8_t> WriteKeyPacket(const TestKeyPair& key);

// The private operation: value^d mod N, padded to the modulus length. The
// public operation on the result gives `value` back (as a number) when it
// is below N.
std::vector<uint8_t> PrivateOperation(const TestKeyPair& key, const std::vector<uint8_t>& value);

// Appends `block` preceded by its 16-bit big-endian count.
void AppendFramedBlock(std::vector<uint8_t>* blocks, const std::vector<uint8_t>& block);

// The public-operation result that carries `payload` (1 to 42 bytes) in its
// middle third: 3 * size bytes, the first 0x01, the rest of the outer
// thirds filler.
std::vector<uint8_t> CarrierFor(const std::vector<uint8_t>& payload);

// Framed blocks that decode to `payload`: one block per 32 bytes (a shorter
// last piece gets a shorter block), so payloads of 31 or 33 bytes can be
// made as well as the 32-byte digest.
std::vector<uint8_t> SignPayload(const TestKeyPair& key, const std::vector<uint8_t>& payload);

// Framed blocks for the digest (Sha256Digest) of the data: the form of the
// "v" attribute of a signature element, before base64.
std::vector<uint8_t> SignBlocks(const TestKeyPair& key, const void* data, size_t length);
std::vector<uint8_t> SignBlocks(const TestKeyPair& key, const std::string& data);

// Check data: the 16-bit big-endian check-type id, then SignBlocks of the
// data; the form of a pack entry's metadata record 4.
std::vector<uint8_t> SignCheckData(const TestKeyPair& key, uint16_t checkTypeId, const void* data,
                                   size_t length);
std::vector<uint8_t> SignCheckData(const TestKeyPair& key, uint16_t checkTypeId,
                                   const std::string& data);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_TEST_KEYS_H_
