/*
 * Fills a property list from a serializer and hands out pointers to its entries by index.
 */
#include "login/library/product_account_property_list.h"

#include "foundation/data_serializer.h"

bool ProductAccountPropertyList::Parse(DataIO::iDataSerializer* serializer) {
  if (serializer == nullptr) return false;
  uint32_t count;
  if (!serializer->ReadUInt32(&count) || serializer->HasError()) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t id;
    uint32_t value;
    if (!serializer->ReadUInt16(&id) || !serializer->ReadUInt32(&value) || serializer->HasError())
      return false;
    // The count is not used to reserve memory, so the list grows only with records that were
    // really read.
    properties_.emplace_back(id, value);
  }
  return true;
}

const IProductAccountProperty* ProductAccountPropertyList::GetProperty(uint32_t index) const {
  return index < properties_.size() ? &properties_[index] : nullptr;
}
