// Check data as the engine's XML records carry it: a check-type id that
// chooses the verification key and the signature blocks, given in base64 by
// "sig", "fsig" and a product's "signature" element.
// Threading: a value owned by one thread at a time.
#ifndef TRELVAN_ENGINE_SIGNATURE_BLOB_H_
#define TRELVAN_ENGINE_SIGNATURE_BLOB_H_

#include <cstddef>
#include <cstdint>
#include <vector>

class XmlDocument;

namespace PatchClient {

// The longest "v" text taken: 515 characters.
const size_t kSignatureTextLimit = 516;

class SignatureBlob {
 public:
  SignatureBlob() = default;

  // Reads "id" (decimal, whole text only; 0 when absent or invalid) and "v"
  // (base64, required) of the current element. False when the document is
  // closed, "v" is missing, longer than 515 characters, not a multiple of 4
  // long, not base64, or decodes to more than 65535 bytes; a failed read
  // leaves an empty blob (id 0, no data).
  bool ReadXml(XmlDocument* doc);

  // Replaces the contents; blocks longer than 65535 bytes are refused
  // (false, blob unchanged).
  bool assign(uint32_t checkTypeId, const void* blocks, size_t length);
  void clear();

  // The key table uses the low 16 bits.
  uint32_t checkTypeId() const { return checkTypeId_; }
  const uint8_t* data() const { return data_.empty() ? nullptr : data_.data(); }
  uint16_t length() const { return static_cast<uint16_t>(data_.size()); }

  bool operator==(const SignatureBlob& other) const {
    return checkTypeId_ == other.checkTypeId_ && data_ == other.data_;
  }

 private:
  uint32_t checkTypeId_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_SIGNATURE_BLOB_H_
