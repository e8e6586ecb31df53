// Builds the application's data files for tests: UTF-16 little-endian texts
// (string tables, titles, NDA texts) encoded byte by byte, files in folders
// below a scratch folder, and YAV archives holding files by name. Used by
// one thread at a time.
#ifndef TRELVAN_TESTS_SUPPORT_UTF16_TEXT_H_
#define TRELVAN_TESTS_SUPPORT_UTF16_TEXT_H_

#include <map>
#include <string>

namespace testing_support {

// The units of `text` as little-endian bytes, each unit low byte first.
std::string Utf16Le(const std::u16string& text);

// `text` with U+FEFF in front.
std::u16string WithMark(const std::u16string& text);

// Writes `contents` to `root`/`relative` ("/" separators), creating the
// folders on the way. False when any step fails.
bool PutFile(const std::string& root, const std::string& relative, const std::string& contents);

// Creates the archive at `path` (which must not exist) holding each name
// with its bytes, stored uncompressed. False when any step fails.
bool WriteArchive(const std::string& path, const std::map<std::string, std::string>& files);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_UTF16_TEXT_H_
