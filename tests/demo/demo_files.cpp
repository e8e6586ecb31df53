/*
 * Reads and writes whole files, turns bytes and sizes into text and makes repeatable filler data.
 * The functions share no state, so the generator depends on its size and seed alone.
 */
#include "tests/demo/demo_files.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace demo_files {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteAll(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  // An error stays in ec unread; a folder that is still missing makes the open below fail instead.
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::string Bytes(uint64_t n) {
  char text[32];
  // 1536 gives "1.5 KB"; one byte less than a megabyte still prints as "1024.0 KB".
  if (n >= 1024 * 1024) {
    std::snprintf(text, sizeof(text), "%.1f MB", n / (1024.0 * 1024.0));
  } else if (n >= 1024) {
    std::snprintf(text, sizeof(text), "%.1f KB", n / 1024.0);
  } else {
    std::snprintf(text, sizeof(text), "%" PRIu64 " B", n);
  }
  return text;
}

std::string GameData(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"stone ", "harbor ", "lantern ", "bell ",
                                       "tide ",  "gull ",   "rope ",    "mast "};
  std::string data;
  uint32_t x = seed;
  while (data.size() < size) {
    // Unsigned arithmetic wraps by definition, so a seed gives the same sequence everywhere.
    x = x * 1103515245u + 12345u;
    data += kWords[(x >> 16) & 7];
    if (((x >> 8) & 15) == 0) data += static_cast<char>('0' + (x & 7));
  }
  // The last word may run past `size` and is cut here.
  data.resize(size);
  return data;
}

}  // namespace demo_files
