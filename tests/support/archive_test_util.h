// Small helpers for tests that drive YAV archives through their interface:
// open by a narrow path, add and read named files as strings. Used by one
// thread at a time.
#ifndef TRELVAN_TESTS_SUPPORT_ARCHIVE_TEST_UTIL_H_
#define TRELVAN_TESTS_SUPPORT_ARCHIVE_TEST_UTIL_H_

#include <cstdint>
#include <optional>
#include <string>

#include "archive/yav_archive.h"

namespace testing_support {

YAV::iYavArchive* OpenArchive(const std::string& path, uint32_t flags,
                              Logger::iLogger* logger = nullptr);

// The info for a file named `name` with these sizes (type 0 unless given).
YAV::BasicFileInfo InfoFor(const std::string& name, size_t metadata_size, size_t stored_size,
                           uint16_t compression = 0, uint32_t uncompressed_size = UINT32_MAX);

// Adds `name` with the metadata and stored bytes given, as separate buffers.
bool AddNamed(YAV::iYavArchive* archive, const std::string& name, const std::string& metadata,
              const std::string& stored, uint16_t compression = 0,
              uint32_t uncompressed_size = UINT32_MAX);

// The file's data (decompressed), or nothing when ReadFile fails.
std::optional<std::string> ReadNamed(YAV::iYavArchive* archive, const std::string& name);

// The metadata record `key` (0xFFFF: all), or nothing.
std::optional<std::string> ReadMeta(YAV::iYavArchive* archive, const std::string& name,
                                    uint16_t key);

// zlib's compress of `data`.
std::string Deflate(const std::string& data);

// Bytes of a whole file; empty when it cannot be read.
std::string FileBytes(const std::string& path);
uint64_t FileLength(const std::string& path);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_ARCHIVE_TEST_UTIL_H_
