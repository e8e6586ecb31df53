/*
 * Loads a whole file into a heap buffer with a 0 byte after its data. The loose file is tried
 * first; if opening, sizing, allocating or reading it fails, the archive is opened for this one
 * call and the entry is read from there.
 */
#include "app/data_file.h"

#include <cstdint>
#include <memory>
#include <new>

#include "archive/yav_archive.h"
#include "foundation/file64.h"
#include "foundation/memory_buffer.h"

namespace Trelvan {

namespace {

// A memory buffer whose block comes from an allocation that may fail: a
// loose file's size is whatever the folder holds.
class DataFileBuffer : public DataIO::DataMemoryBuffer {
 public:
  static DataFileBuffer* Create(int64_t size) {
    // The upper limit keeps `size + 1` below from wrapping to 0.
    if (size < 0 || static_cast<uint64_t>(size) >= SIZE_MAX) return nullptr;
    uint8_t* bytes = new (std::nothrow) uint8_t[static_cast<size_t>(size) + 1];
    if (bytes == nullptr) return nullptr;
    bytes[size] = 0;
    return new DataFileBuffer(bytes, size);
  }
  ~DataFileBuffer() override { delete[] bytes_; }
  DataFileBuffer(const DataFileBuffer&) = delete;
  DataFileBuffer& operator=(const DataFileBuffer&) = delete;

 private:
  DataFileBuffer(uint8_t* bytes, int64_t size)
      : DataIO::DataMemoryBuffer(bytes, size), bytes_(bytes) {}
  uint8_t* bytes_;
};

DataIO::iMemoryBuffer* ReadLooseFile(const WideString& path) {
  std::unique_ptr<DataIO::iFile64> file(DataIO::OpenFile64(path, 0));
  if (!file) return nullptr;
  int64_t size = 0;
  if (!file->GetSize(&size)) return nullptr;
  std::unique_ptr<DataFileBuffer> buffer(DataFileBuffer::Create(size));
  if (!buffer) return nullptr;
  int64_t done = 0;
  // Read takes the wanted length and gives back the length read, so a 10-byte file may arrive as 6
  // and then 4. A read of 0 bytes before the end fails the load instead of looping forever. An
  // empty file skips the loop and still gives a buffer.
  while (done < size) {
    int64_t length = size - done;
    if (!file->Read(buffer->GetData() + done, &length) || length == 0) return nullptr;
    done += length;
  }
  return buffer.release();
}

}  // namespace

DataIO::iMemoryBuffer* LoadDataFile(const WideString& path, const WideString& archiveName) {
  if (path.IsEmpty()) return nullptr;
  DataIO::iMemoryBuffer* loose = ReadLooseFile(path);
  if (loose != nullptr) return loose;
  std::unique_ptr<YAV::iYavArchive> archive(YAV::OpenYavArchive(archiveName, 0, nullptr));
  if (!archive) return nullptr;
  WideString entry(path);
  // Works on a copy, as the entry name needs "/" where the caller's path has "\".
  entry.Replace(u'\\', u'/');
  const char* name = entry.Utf8();
  if (name == nullptr) return nullptr;
  return archive->ReadFile(name);
}

}  // namespace Trelvan
