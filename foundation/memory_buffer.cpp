#include "foundation/memory_buffer.h"

#include <cstring>
#include <limits>
#include <new>

namespace DataIO {

DataMemoryBuffer::DataMemoryBuffer(int64_t size)
    : start_(nullptr), read_(nullptr), write_(nullptr), size_(size < 0 ? 0 : size), owned_(true) {
  start_ = new uint8_t[static_cast<size_t>(size_) + 1]();
  read_ = write_ = start_;
}

DataMemoryBuffer::DataMemoryBuffer(int64_t size, Unfilled)
    : start_(nullptr), read_(nullptr), write_(nullptr), size_(size < 0 ? 0 : size), owned_(true) {
  // On a 32-bit build a size near 4 GiB would wrap the count below.
  if (static_cast<uint64_t>(size_) < std::numeric_limits<size_t>::max()) {
    start_ = new (std::nothrow) uint8_t[static_cast<size_t>(size_) + 1];
  }
  if (start_ == nullptr) {
    size_ = 0;
    return;
  }
  start_[size_] = 0;
  read_ = write_ = start_;
}

DataMemoryBuffer::DataMemoryBuffer(void* memory, int64_t size)
    : start_(static_cast<uint8_t*>(memory)),
      read_(start_),
      write_(start_),
      size_(memory == nullptr || size < 0 ? 0 : size),
      owned_(false) {}

DataMemoryBuffer::~DataMemoryBuffer() {
  if (owned_) delete[] start_;
}

bool DataMemoryBuffer::Read(void* data, int64_t* length) {
  if (*length < 0) {
    *length = 0;
    return false;
  }
  int64_t left = size_ - (read_ - start_);
  if (*length > left) *length = left;
  if (*length > 0) {
    memcpy(data, read_, static_cast<size_t>(*length));
    read_ += *length;
  }
  return true;
}

bool DataMemoryBuffer::Skip(int64_t count) {
  if (count < 0 || count > size_ - (read_ - start_)) return false;
  read_ += count;
  return true;
}

bool DataMemoryBuffer::Write(const void* data, int64_t* length) {
  if (*length < 0 || *length > size_ - (write_ - start_)) return false;
  if (*length > 0) {
    memcpy(write_, data, static_cast<size_t>(*length));
    write_ += *length;
  }
  return true;
}

bool DataMemoryBuffer::SetSize(int64_t size) {
  if (size < 0 || size > size_) return false;
  size_ = size;
  // A position past the new end would make the room left negative.
  if (read_ - start_ > size_) read_ = start_ + size_;
  if (write_ - start_ > size_) write_ = start_ + size_;
  return true;
}

const char* DataMemoryBuffer::GetTerminatedText() {
  if (!owned_ || start_ == nullptr) return nullptr;
  // After SetSize the old terminator lies beyond the end; the block still
  // has room for one at the new end.
  start_[size_] = 0;
  return reinterpret_cast<const char*>(start_);
}

}  // namespace DataIO
