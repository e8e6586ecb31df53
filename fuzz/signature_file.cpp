// A product's signature file, read under the limits for XML no check data
// vouches for: the "signature" element's id and base64 blocks, then the
// check run with the fixed test key over a small text.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/key_cache.h"
#include "engine/remote_xml.h"
#include "engine/signature_blob.h"
#include "engine/signature_check.h"
#include "foundation/signature.h"
#include "foundation/xml_document.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace PatchClient;
  fuzz_support::DiscardingLogger log;
  XmlDocument doc;
  if (ParseRemoteXml(data, size, "signature", &log, &doc) != kRemoteXmlOk) return 0;
  if (!doc.ToPath("signature")) return 0;
  SignatureBlob blob;
  if (!blob.ReadXml(&doc) || blob.checkTypeId() == 0) return 0;
  static const char kSigned[] = "product file";
  verifySignature(fuzz_support::FixedKeys(), kSigned, sizeof kSigned - 1, blob.checkTypeId(),
                  blob.data(), blob.length());
  return 0;
}
