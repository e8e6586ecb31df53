// Whole files read and written by the benchmarks: fixtures, stamps and what
// their child processes print. Plain functions; any thread.
#ifndef TRELVAN_BENCH_WHOLE_FILES_H_
#define TRELVAN_BENCH_WHOLE_FILES_H_

#include <fstream>
#include <sstream>
#include <string>

namespace bench_files {

// The file's bytes; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the file's bytes; false when they could not all be written.
inline bool WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace bench_files

#endif  // TRELVAN_BENCH_WHOLE_FILES_H_
