// Adds many files to a new pack, closes it, reopens it and reads every file
// back, beside a plain loop that writes and reads the same bytes as separate
// files with write/read. Prints files per second and MB/s for each.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "archive/file_id.h"
#include "archive/yav_archive.h"
#include "foundation/memory_buffer.h"
#include "platform/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Times in seconds. `open_s` stays 0 for the plain runs, which have nothing to reopen, and `Print`
// takes that as the sign to leave the reopen column out.
struct Figures {
  double write_s = 0, open_s = 0, read_s = 0;
};

void Print(const char* what, size_t count, size_t size, const Figures& f) {
  // A megabyte is 10^6 bytes here, though `main` prints file sizes in KiB: 10000 files of 4096
  // bytes count as 40.96 MB.
  const double mb = static_cast<double>(count) * size / 1e6;
  std::printf("  %-8s write %9.0f files/s %8.1f MB/s | read %9.0f files/s %8.1f MB/s", what,
              count / f.write_s, mb / f.write_s, count / f.read_s, mb / f.read_s);
  if (f.open_s > 0) {
    std::printf(" | reopen %.4f s (%.3f %% of the write time)", f.open_s,
                100.0 * f.open_s / f.write_s);
  }
  std::printf("\n");
}

// Writing and reading both go through this name, since the file's id is computed from it. Index 42
// gives data/file000042.bin.
std::string Name(size_t i) {
  char name[48];
  std::snprintf(name, sizeof name, "data/file%06zu.bin", i);
  return name;
}

bool RunArchive(const std::string& dir, size_t count, size_t size, Figures* f) {
  const std::string path = dir + "/bench.yav";
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  Clock::time_point t = Clock::now();
  {
    // The inner block destroys the archive before the clock is read, so the write time includes
    // closing it.
    std::unique_ptr<YAV::iYavArchive> a(
        YAV::OpenYavArchive(WideString(path.c_str()), YAV::kOpenCreate, nullptr));
    if (!a) return false;
    for (size_t i = 0; i < count; ++i) {
      YAV::BasicFileInfo info;
      YAV::ComputeFileId(Name(i).c_str(), &info.idHigh, &info.idLow);
      info.storedSize = info.uncompressedSize = static_cast<uint32_t>(size);
      // Stamps the low byte of the index into the file so that the read loop can tell neighbours
      // apart; the stamp repeats after 256 files.
      bytes[0] = static_cast<uint8_t>(i);
      DataIO::DataMemoryBuffer data(bytes.data(), static_cast<int64_t>(size));
      if (!a->AddRawFile(info, &data, nullptr)) return false;
    }
  }
  f->write_s = Seconds(t);
  t = Clock::now();
  // Opened without `kOpenCreate`, so this reads the pack just written. The clock stops before the
  // null check and before any file is read.
  std::unique_ptr<YAV::iYavArchive> a(YAV::OpenYavArchive(WideString(path.c_str()), 0, nullptr));
  f->open_s = Seconds(t);
  if (!a) return false;
  t = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    std::unique_ptr<DataIO::iMemoryBuffer> b(a->ReadFile(Name(i).c_str()));
    // Compares just the length and the stamped first byte, which keeps checking costs out of the
    // read time.
    if (!b || b->GetSize() != static_cast<int64_t>(size) ||
        b->GetData()[0] != static_cast<uint8_t>(i)) {
      return false;
    }
  }
  f->read_s = Seconds(t);
  a.reset();
  unlink(path.c_str());
  return true;
}

bool RunPlain(const std::string& dir, size_t count, size_t size, bool sync, Figures* f) {
  std::vector<uint8_t> bytes(size, 0x5A);
  std::vector<uint8_t> back(size);
  auto file = [&](size_t i) { return dir + "/plain" + std::to_string(i); };
  Clock::time_point t = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    int fd = open(file(i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write counts as a failed run and is not continued.
    if (fd < 0 || write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) return false;
    // Runs inside the timed loop, once per file, so its cost lands in the write figure.
    if (sync) fdatasync(fd);
    close(fd);
  }
  f->write_s = Seconds(t);
  t = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    int fd = open(file(i).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, back.data(), size) != static_cast<ssize_t>(size)) return false;
    close(fd);
  }
  f->read_s = Seconds(t);
  // Deleting happens after both times are taken.
  for (size_t i = 0; i < count; ++i) unlink(file(i).c_str());
  return true;
}

}  // namespace

int main() {
  // Set for the whole process before any thread starts, as the program does.
  platform::PrepareAllocatorForThreads();
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/archive_bench.XXXXXX";
  // mkdtemp replaces the X's in place, so `templ` is the directory's real name from here on.
  if (mkdtemp(&templ[0]) == nullptr) return 1;
  const struct { size_t count, size; } runs[] = {{10000, 4096}, {100, 4u << 20}};
  int rc = 0;
  for (const auto& r : runs) {
    std::printf("%zu files of %zu KiB\n", r.count, r.size / 1024);
    // The archive flushes each added block before listing it; the second
    // plain loop does the same with fdatasync for comparison.
    Figures archive, plain, synced;
    // The first failure skips the remaining runs of this size; the next size is still tried, and
    // the exit code becomes 1.
    if (!RunArchive(templ, r.count, r.size, &archive) ||
        !RunPlain(templ, r.count, r.size, false, &plain) ||
        !RunPlain(templ, r.count, r.size, true, &synced)) {
      std::printf("  run failed\n");
      rc = 1;
      continue;
    }
    Print("archive", r.count, r.size, archive);
    Print("plain", r.count, r.size, plain);
    Print("+sync", r.count, r.size, synced);
    // Applies to the run of many small files alone: if writing took 2 s, reopening must stay under
    // 0.02 s or the program exits with 1.
    if (r.count == 10000 && archive.open_s >= 0.01 * archive.write_s) {
      std::printf("  reopening took 1 %% or more of the write time\n");
      rc = 1;
    }
  }
  // rmdir removes only an empty directory, so it relies on each run having unlinked its own files.
  rmdir(templ.c_str());
  return rc;
}
