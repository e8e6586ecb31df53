/*
 * Splits a UTF-16 file of keyed lines into an array of slots for the fixed keys and a map for the
 * rest, and answers lookups with copies. loadStringTable gets the file's bytes and hands them to
 * parse, which asks idOfName whether a line belongs in the array or the map; getByName makes the
 * same choice when reading. One mutex guards both stores, and the array exists only between a
 * parse and the next release.
 */
#include "app/string_table.h"

#include <cstdint>
#include <memory>
#include <new>

#include "app/data_file.h"
#include "app/string_keys.h"
#include "foundation/logger.h"

namespace Trelvan {

namespace {

const char16_t kUnknownText[] = u"UNKSTR";
constexpr char16_t kByteOrderMark = 0xFEFF;
constexpr char16_t kTab = 0x0009;
constexpr char16_t kCr = 0x000D;
constexpr char16_t kLf = 0x000A;

bool IsLineEnd(char16_t unit) { return unit == kCr || unit == kLf; }

}  // namespace

StringTable::StringTable() : slots_(nullptr), slotCount_(0) {}

StringTable::~StringTable() { delete[] slots_; }

StringTable& StringTable::instance() {
  static StringTable table;
  return table;
}

bool StringTable::parse(DataIO::iMemoryBuffer* buffer) {
  if (buffer == nullptr) return false;
  return parse(buffer->GetData(), buffer->GetSize());
}

bool StringTable::parse(const uint8_t* bytes, int64_t size) {
  if (bytes == nullptr || size < 2) return false;
  GenThread::AutoMutex lock(&mutex_);
  if (slots_ == nullptr) {
    // Made by the first parse and again after a release; a later parse keeps the array, so texts
    // its file does not name stay from before.
    slots_ = new WideString[kStringKeyCount];
    slotCount_ = kStringKeyCount;
  }
  // Decoded into a copy: the buffer need not be aligned for 16-bit units.
  // Its size is the file's, so a file too big to copy fails this table
  // instead of ending the program.
  if (static_cast<uint64_t>(size / 2) > SIZE_MAX / sizeof(char16_t)) return false;
  // An odd last byte is dropped: 23 bytes give 11 units.
  const size_t n = static_cast<size_t>(size / 2);
  std::unique_ptr<char16_t[]> copy(new (std::nothrow) char16_t[n]);
  if (!copy) return false;
  char16_t* const text = copy.get();
  for (size_t i = 0; i < n; ++i) {
    // Low byte first, so the bytes FF FE become 0xFEFF.
    text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  if (text[0] != kByteOrderMark) return false;
  size_t pos = 1;
  while (pos < n) {
    size_t end = pos;
    while (end < n && !IsLineEnd(text[end])) ++end;
    // Without a tab this stops at the line's end, so the whole line is the key and its text is
    // empty.
    size_t tab = pos;
    while (tab < end && text[tab] != kTab) ++tab;
    size_t value = tab;
    while (value < end && text[value] == kTab) ++value;
    const WideString key(text + pos, static_cast<int>(tab - pos));
    WideString line(text + value, static_cast<int>(end - value));
    const uint32_t id = idOfName(key.Text());
    if (id != STR_UNKNOWN) {
      slots_[id] = std::move(line);
    } else {
      extra_[key] = std::move(line);
    }
    // With the mark at 0, then A, two tabs, B, CR and LF, end is 5, tab 2 and value 4. The loop
    // below moves pos on to 7, so CR LF and blank lines pass as one break.
    pos = end;
    while (pos < n && IsLineEnd(text[pos])) ++pos;
  }
  return true;
}

WideString StringTable::get(int32_t id) const {
  GenThread::AutoMutex lock(&mutex_);
  // Slot 0 answers for wrong ids: parse sends unmatched keys to the map and so never fills it.
  if (id < 0 || id >= slotCount_) id = 0;
  if (slots_ != nullptr && slots_[id].Length() > 0) return slots_[id];
  return WideString(kUnknownText);
}

WideString StringTable::getByName(const char16_t* key) const {
  if (key == nullptr) return WideString(kUnknownText);
  const uint32_t id = idOfName(key);
  // get locks the mutex itself, so it is called before this method takes the lock.
  if (id != STR_UNKNOWN) return get(static_cast<int32_t>(id));
  GenThread::AutoMutex lock(&mutex_);
  const auto found = extra_.find(WideString(key));
  if (found == extra_.end() || found->second.Length() == 0) return WideString(kUnknownText);
  return found->second;
}

uint32_t StringTable::idOfName(const char16_t* key) {
  if (key == nullptr) return 0;
  const WideString text(key);
  for (const StringKey& entry : kStringKeys) {
    if (text.CompareNoCase(entry.name) == 0) return entry.id;
  }
  return 0;
}

void StringTable::release() {
  GenThread::AutoMutex lock(&mutex_);
  delete[] slots_;
  slots_ = nullptr;
  slotCount_ = 0;
}

int32_t StringTable::slotCount() const {
  GenThread::AutoMutex lock(&mutex_);
  return slotCount_;
}

bool loadStringTable(StringTable* table, const WideString& language, Logger::iLogger* log) {
  WideString path;
  path.Format(u"data\\strings\\%ls\\patch.txt", language);
  std::unique_ptr<DataIO::iMemoryBuffer> buffer(LoadDataFile(path, WideString(u"patch.yav")));
  if (!buffer) {
    Logger::Log(log, 1, "Failed to load string table from [%ls]. Trying english fallback.", path);
    const WideString english(u"data\\strings\\english\\patch.txt");
    buffer.reset(LoadDataFile(english, WideString(u"patch.yav")));
    if (!buffer) {
      Logger::Log(log, 1, "Failed to load string table from [%ls].", english);
      return false;
    }
  }
  return table->parse(buffer.get());
}

}  // namespace Trelvan
