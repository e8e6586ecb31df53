// The string table file and its texts used as formats, as the application
// uses them: the UTF-16 file parsed, then every text (fixed keys and the
// file's own) formatted wide and narrow against the argument kinds the
// program passes (numbers, texts of both widths, a null text, a pointer).
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/string_table.h"
#include "foundation/format.h"
#include "foundation/wide_string.h"

namespace {

void FormatAll(const WideString& text) {
  if (text.Text() == nullptr) return;
  static const char16_t kWide[] = u"wide";
  const WideString path("data\\strings\\english\\patch.txt");
  WideString out;
  out.Format(text.Text(), int64_t{-1234567890123}, kWide, 3.5, path);
  out.Format(text.Text(), path, static_cast<const char*>(nullptr), -7, 42u);
  out.Format(text.Text(), "narrow", static_cast<const void*>(&out));
  out.Format(text.Text());
  // The same text as a narrow format, the logger's kind.
  // (A text that does not convert has no UTF-8 form.)
  const char* narrow = text.Utf8();
  if (narrow != nullptr) FormatNarrow(narrow, 12, "a", kWide, path, 1e300, 'x');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Trelvan::StringTable;
  StringTable table;
  if (!table.parse(data, static_cast<int64_t>(size))) {
    // Not a table file: the bytes as a format of their own, both widths.
    FormatAll(WideString(std::string(reinterpret_cast<const char*>(data), size).c_str()));
    std::u16string wide(size / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i)
      wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    FormatAll(WideString(wide.c_str()));
    return 0;
  }
  for (int32_t id = -1; id <= table.slotCount(); ++id) FormatAll(table.get(id));
  FormatAll(table.getByName(u"STR_STAT_RESTART_pD"));
  FormatAll(table.getByName(u"custom"));
  table.release();
  table.get(1);
  return 0;
}
