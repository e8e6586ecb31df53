/*
 * Fills a check blob from an XML element or from raw bytes; reading empties the blob first and
 * stores id and data together only once decoding has succeeded, so a failed read leaves no partial
 * contents.
 */
#include "engine/signature_blob.h"

#include <cstring>

#include "engine/record_xml.h"
#include "foundation/base64.h"
#include "foundation/xml_document.h"

namespace PatchClient {

namespace {
// The largest size that the 16-bit `length()` can report.
const size_t kMaxBlobLength = 65535;
}  // namespace

bool SignatureBlob::ReadXml(XmlDocument* doc) {
  clear();
  if (doc == nullptr || !doc->IsOpen()) return false;
  uint32_t id = 0;
  ReadDecimalAttribute(*doc, "id", &id);
  char text[kSignatureTextLimit];
  if (!doc->GetAttribute("v", text, sizeof(text))) return false;
  const size_t length = std::strlen(text);
  // Four characters give at most three bytes, so this holds 516 / 4 * 3 = 387, enough for the 515
  // characters allowed.
  uint8_t decoded[kSignatureTextLimit / 4 * 3];
  size_t capacity = sizeof(decoded);
  if (!Base64Decode(text, length, decoded, &capacity)) return false;
  if (capacity > kMaxBlobLength) return false;
  checkTypeId_ = id;
  data_.assign(decoded, decoded + capacity);
  return true;
}

bool SignatureBlob::assign(uint32_t checkTypeId, const void* blocks, size_t length) {
  if (length > kMaxBlobLength || (blocks == nullptr && length != 0)) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(blocks);
  data_.assign(bytes, bytes + length);
  checkTypeId_ = checkTypeId;
  return true;
}

void SignatureBlob::clear() {
  checkTypeId_ = 0;
  data_.clear();
}

}  // namespace PatchClient
