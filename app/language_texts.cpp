#include "app/language_texts.h"

#include <memory>
#include <string>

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

// The buffer's UTF-16 little-endian units; an odd last byte is dropped.
std::u16string Units(DataIO::iMemoryBuffer* buffer) {
  const uint8_t* bytes = buffer->GetData();
  std::u16string units(static_cast<size_t>(buffer->GetSize() / 2), u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return units;
}

}  // namespace

WideString loadPatchTitle(const WideString& language) {
  std::unique_ptr<DataIO::iMemoryBuffer> buffer(
      LoadLanguageFile(language, u"patchtitle.txt", u"data.yav"));
  if (!buffer) return WideString(u"");
  const std::u16string units = Units(buffer.get());
  const size_t start = (!units.empty() && units[0] == kByteOrderMark) ? 1 : 0;
  return WideString(units.data() + start, static_cast<int>(units.size() - start));
}

bool loadNdaText(const WideString& language, WideString* text) {
  std::unique_ptr<DataIO::iMemoryBuffer> buffer(LoadLanguageFile(language, u"nda.txt", u"nda.yav"));
  if (!buffer) return false;
  const std::u16string units = Units(buffer.get());
  if (units.empty() || units[0] != kByteOrderMark) return false;
  text->Assign(units.data() + 1, static_cast<int>(units.size() - 1));
  return true;
}

}  // namespace Trelvan
