#include "app/language_texts.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <new>

#include "app/data_file.h"

namespace Trelvan {

namespace {

constexpr char16_t kByteOrderMark = 0xFEFF;

// The language's file `name` from `archive`, else the English one.
DataIO::iMemoryBuffer* LoadLanguageFile(const WideString& language, const char16_t* name,
                                        const char16_t* archive) {
  WideString path;
  path.Format(u"data\\strings\\%ls\\%ls", language, name);
  DataIO::iMemoryBuffer* buffer = LoadDataFile(path, WideString(archive));
  if (buffer != nullptr) return buffer;
  path.Format(u"data\\strings\\english\\%ls", name);
  return LoadDataFile(path, WideString(archive));
}

// The buffer's UTF-16 little-endian units in a new block, their count in
// *count; an odd last byte is dropped. Null when the block cannot be had,
// or holds more units than a text can: its size is the file's.
std::unique_ptr<char16_t[]> Units(DataIO::iMemoryBuffer* buffer, size_t* count) {
  const uint8_t* bytes = buffer->GetData();
  const int64_t size = buffer->GetSize();
  *count = 0;
  if (size < 0 || size / 2 > INT_MAX - 1 ||
      static_cast<uint64_t>(size / 2) >= SIZE_MAX / sizeof(char16_t)) {
    return nullptr;
  }
  const size_t n = static_cast<size_t>(size / 2);
  std::unique_ptr<char16_t[]> units(new (std::nothrow) char16_t[n + 1]);
  if (!units) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  units[n] = 0;
  *count = n;
  return units;
}

}  // namespace

WideString loadPatchTitle(const WideString& language) {
  std::unique_ptr<DataIO::iMemoryBuffer> buffer(
      LoadLanguageFile(language, u"patchtitle.txt", u"data.yav"));
  if (!buffer) return WideString(u"");
  size_t count;
  const std::unique_ptr<char16_t[]> units = Units(buffer.get(), &count);
  if (!units) return WideString(u"");
  const size_t start = (count > 0 && units[0] == kByteOrderMark) ? 1 : 0;
  WideString title;
  if (!title.TryAssign(units.get() + start, static_cast<int>(count - start))) {
    return WideString(u"");
  }
  return title;
}

bool loadNdaText(const WideString& language, WideString* text) {
  std::unique_ptr<DataIO::iMemoryBuffer> buffer(LoadLanguageFile(language, u"nda.txt", u"nda.yav"));
  if (!buffer) return false;
  size_t count;
  const std::unique_ptr<char16_t[]> units = Units(buffer.get(), &count);
  if (!units || count == 0 || units[0] != kByteOrderMark) return false;
  return text->TryAssign(units.get() + 1, static_cast<int>(count - 1));
}

}  // namespace Trelvan
