/*
 * Reads single attributes of the current element into plain values. The readers returning bool
 * work on a buffer or local and write *out only after the document call succeeded, while the two
 * Leading readers drop that result and return whatever was stored over a starting 0.
 */
#include "engine/record_xml.h"

#include <vector>

namespace PatchClient {

bool ReadTextAttribute(const XmlDocument& doc, const char* name, size_t limit, Utf8Text* out) {
  char small[kRecordTextLimit];
  std::vector<char> large;
  char* buffer = small;
  // A limit of exactly 512 still fits the stack array; 513 goes to the vector, declared outside
  // this block so that buffer stays valid below.
  if (limit > sizeof(small)) {
    large.resize(limit);
    buffer = large.data();
  }
  if (!doc.GetAttribute(name, buffer, limit)) return false;
  out->assign(buffer);
  return true;
}

bool ReadHexAttribute(const XmlDocument& doc, const char* name, uint32_t* out) {
  uint32_t value = 0;
  if (!doc.GetAttributeHex(name, &value)) return false;
  *out = value;
  return true;
}

bool ReadDecimalAttribute(const XmlDocument& doc, const char* name, uint32_t* out) {
  uint32_t value = 0;
  if (!doc.GetAttributeUInt(name, &value)) return false;
  *out = value;
  return true;
}

uint32_t LeadingHexAttribute(const XmlDocument& doc, const char* name) {
  uint32_t value = 0;
  doc.GetAttributeHex(name, &value);  // the value is stored whether or not the text ends
  return value;
}

uint64_t LeadingDecimalAttribute64(const XmlDocument& doc, const char* name) {
  uint64_t value = 0;
  doc.GetAttributeUInt64(name, &value);
  return value;
}

bool ReadSignedAttribute(const XmlDocument& doc, const char* name, int32_t* out) {
  int32_t value = 0;
  if (!doc.GetAttributeInt(name, &value)) return false;
  *out = value;
  return true;
}

}  // namespace PatchClient
