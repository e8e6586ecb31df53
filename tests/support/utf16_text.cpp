/*
 * Prepares input files for tests: texts become bytes, which are then written as plain files or as
 * archive entries.
 */
#include "tests/support/utf16_text.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "archive/yav_archive.h"
#include "tests/support/archive_test_util.h"

namespace test_support {

// U+FEFF becomes FF FE, so a text passed through WithMark first starts with those two bytes.
std::string Utf16Le(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

std::u16string WithMark(const std::u16string& text) { return u"\uFEFF" + text; }

bool PutFile(const std::string& root, const std::string& relative, const std::string& contents) {
  // For "a/b/c.txt" this makes "a", then "a/b"; each folder needs the one before it. `root` itself
  // must exist already.
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    const std::string folder = root + "/" + relative.substr(0, slash);
    struct stat info;
#ifdef _WIN32
    if (stat(folder.c_str(), &info) != 0 && mkdir(folder.c_str()) != 0) return false;
#else
    if (stat(folder.c_str(), &info) != 0 && mkdir(folder.c_str(), 0755) != 0) return false;
#endif
  }
  std::ofstream out(root + "/" + relative, std::ios::binary | std::ios::trunc);
  out << contents;
  // Closing writes out what is still buffered, so the stream's state is read only afterwards; a
  // full disk could otherwise go unnoticed.
  out.close();
  return static_cast<bool>(out);
}

bool WriteArchive(const std::string& path, const std::map<std::string, std::string>& files) {
  std::unique_ptr<YAV::iYavArchive> archive(OpenArchive(path, YAV::kOpenCreate));
  if (!archive) return false;
  // Entries go in by ascending name, the order of the map.
  for (const auto& file : files) {
    if (!AddNamed(archive.get(), file.first, "", file.second)) return false;
  }
  return true;
}

}  // namespace test_support
