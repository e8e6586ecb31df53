/*
 * Turns a serialized character list into records that callers read by index.
 */
#include "login/library/character_summary_list.h"

#include "foundation/data_serializer.h"

bool CharacterSummaryDetails::Parse(DataIO::iDataSerializer* serializer) {
  // The && chain fixes the read order and stops at the first failure; fields read before it keep
  // their new values.
  return serializer != nullptr && serializer->ReadUInt16(&wordValue_) &&
         serializer->ReadUInt32(&dwordValue_) && serializer->ReadInt64(&qwordValue_) &&
         serializer->ReadString32(&text_, 0);
}

const char* CharacterSummaryDetails::GetText() const {
  return text_.Length() > 0 ? text_.Utf8() : nullptr;
}

bool CharacterSummaryList::Parse(DataIO::iDataSerializer* serializer) {
  if (serializer == nullptr) return false;
  uint16_t count;
  if (!serializer->ReadUInt16(&count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    CharacterSummaryDetails summary;
    if (!summary.Parse(serializer)) return false;
    // Appending may move the stored records, so pointers from GetCharacter() do not survive
    // another Parse.
    summaries_.push_back(summary);
  }
  return true;
}

const ICharacterSummaryDetails* CharacterSummaryList::GetCharacter(uint32_t index) const {
  return index < summaries_.size() ? &summaries_[index] : nullptr;
}
