// The string table: the texts of the player's language, one per fixed key
// (string_keys.h) plus any other key the file holds, read from a UTF-16
// little-endian file of "key<TAB>text" lines.
// Threading: every operation is safe from any thread; the table is filled on
// the main thread before other threads start and only read afterwards, and a
// lookup returns a copy, so releasing the table while a user-interface
// thread still asks for a text is harmless.
#ifndef TRELVAN_APP_STRING_TABLE_H_
#define TRELVAN_APP_STRING_TABLE_H_

#include <cstdint>
#include <map>

#include "foundation/data_io.h"
#include "foundation/mutex.h"
#include "foundation/wide_string.h"

namespace Logger {
class iLogger;
}

namespace Trelvan {

class StringTable {
 public:
  // An empty table: no slots, no extra keys.
  StringTable();
  ~StringTable();

  StringTable(const StringTable&) = delete;
  StringTable& operator=(const StringTable&) = delete;

  // The process-wide table; it lives until the process ends.
  static StringTable& instance();

  // Reads the table file in `buffer` (UTF-16 little-endian, beginning with
  // U+FEFF) into the table; a later line with a key replaces the earlier
  // text. False when `buffer` is null, holds fewer than 2 bytes, does not
  // begin with the byte-order mark or is too big to copy; the slots exist
  // afterwards in any case except the first.
  bool parse(DataIO::iMemoryBuffer* buffer);
  bool parse(const uint8_t* bytes, int64_t size);

  // The text of `id`; "UNKSTR" for id 0, an id out of range, an empty text
  // or when the table holds no slots.
  WideString get(int32_t id) const;

  // The text of a fixed key (letter case ignored) as get() gives it, else
  // the text stored under exactly `key` among the other keys; "UNKSTR" when
  // there is none or it is empty.
  WideString getByName(const char16_t* key) const;

  // The id of a fixed key, letter case ignored; 0 when `key` is none.
  static uint32_t idOfName(const char16_t* key);

  // Frees the slots; the other keys stay.
  void release();

  // 70 while the slots exist, 0 otherwise.
  int32_t slotCount() const;

 private:
  mutable GenThread::Win32Mutex mutex_;
  WideString* slots_;
  int32_t slotCount_;
  std::map<WideString, WideString> extra_;
};

// Loads the table of `language` for the application, the file
// "data\strings\<language>\patch.txt" loose or in "patch.yav", else the
// English one, and parses it into `table`. A language file that is found
// but does not parse is not replaced by the English one. Logs at level 1 to
// `log` (may be null) what could not be found. False when no file was
// found or it did not parse.
bool loadStringTable(StringTable* table, const WideString& language, Logger::iLogger* log);

}  // namespace Trelvan

#endif  // TRELVAN_APP_STRING_TABLE_H_
