// Helpers the two demo programs share: whole files, hex and byte-count
// texts, and the sample game's file contents.
#ifndef TRELVAN_TESTS_DEMO_DEMO_FILES_H_
#define TRELVAN_TESTS_DEMO_DEMO_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace demo_files {

// The whole file; empty when it cannot be read.
std::string ReadAll(const std::string& path);

// Writes the file whole, making its folders first; false on failure.
bool WriteAll(const std::string& path, const std::string& bytes);

// Lower-case hex of the bytes.
std::string Hex(const std::vector<uint8_t>& bytes);

// "512 B", "3.4 KB", "1.2 MB" ...
std::string Bytes(uint64_t n);

// `size` bytes of word-like text, the same for the same seed, so the sample
// game compresses like a real one.
std::string GameData(size_t size, uint32_t seed);

}  // namespace demo_files

#endif  // TRELVAN_TESTS_DEMO_DEMO_FILES_H_
