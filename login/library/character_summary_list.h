// The character summaries of a GETCHARACTERSUMMARIES reply, behind the
// read-only interfaces the caller's callback is handed (valid only during
// that call). The four values mean what the server means by them.
// Threading: filled by the reply's parser, read afterwards on one thread at a
// time (the texts keep a UTF-8 cache).
#ifndef TRELVAN_LOGIN_LIBRARY_CHARACTER_SUMMARY_LIST_H_
#define TRELVAN_LOGIN_LIBRARY_CHARACTER_SUMMARY_LIST_H_

#include <cstdint>
#include <vector>

#include "foundation/wide_string.h"
#include "login/library/login_library_object.h"

namespace DataIO {
class iDataSerializer;
}

class ICharacterSummaryDetails {
 public:
  virtual ~ICharacterSummaryDetails() = default;
  virtual uint16_t GetWordValue() const = 0;
  virtual uint32_t GetDwordValue() const = 0;
  virtual int64_t GetQwordValue() const = 0;
  // UTF-8; null when the text is empty.
  virtual const char* GetText() const = 0;
};

class ICharacterSummaryList {
 public:
  virtual ~ICharacterSummaryList() = default;
  virtual uint32_t GetCount() const = 0;
  // Null when `index` is not below the count.
  virtual const ICharacterSummaryDetails* GetCharacter(uint32_t index) const = 0;
};

class CharacterSummaryDetails : public LoginLibraryObject, public ICharacterSummaryDetails {
 public:
  CharacterSummaryDetails() = default;
  CharacterSummaryDetails(const CharacterSummaryDetails&) = default;
  CharacterSummaryDetails& operator=(const CharacterSummaryDetails&) = default;

  // Reads one summary record (big-endian serializer): the 16-, 32- and
  // 64-bit values, then the text. False at the first read that fails.
  bool Parse(DataIO::iDataSerializer* serializer);

  uint16_t GetWordValue() const override { return wordValue_; }
  uint32_t GetDwordValue() const override { return dwordValue_; }
  int64_t GetQwordValue() const override { return qwordValue_; }
  const char* GetText() const override;

 private:
  uint16_t wordValue_ = 0;
  uint32_t dwordValue_ = 0;
  int64_t qwordValue_ = 0;
  WideString text_;
};

class CharacterSummaryList : public LoginLibraryObject, public ICharacterSummaryList {
 public:
  CharacterSummaryList() = default;
  CharacterSummaryList(const CharacterSummaryList&) = default;
  CharacterSummaryList& operator=(const CharacterSummaryList&) = default;

  // Reads the 16-bit summary count and that many records, appending one at
  // a time. False at the first read that fails; the records read so far
  // stay.
  bool Parse(DataIO::iDataSerializer* serializer);

  uint32_t GetCount() const override { return static_cast<uint32_t>(summaries_.size()); }
  const ICharacterSummaryDetails* GetCharacter(uint32_t index) const override;

 private:
  std::vector<CharacterSummaryDetails> summaries_;
};

#endif  // TRELVAN_LOGIN_LIBRARY_CHARACTER_SUMMARY_LIST_H_
