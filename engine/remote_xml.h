// Guards for XML that arrives from a repository and is parsed before any
// check data vouches for it (the product list, a product's signature file):
// a size and a nesting limit checked before the parser sees the text.
// Threading: pure functions, safe from any thread.
#ifndef TRELVAN_ENGINE_REMOTE_XML_H_
#define TRELVAN_ENGINE_REMOTE_XML_H_

#include <cstddef>

class XmlDocument;

namespace PatchClient {

// Neither file comes near these in practice.
const size_t kRemoteXmlMaxBytes = 4u << 20;
const int kRemoteXmlMaxDepth = 64;

enum RemoteXmlResult {
  kRemoteXmlOk = 0,
  kRemoteXmlTooLarge,  // more than kRemoteXmlMaxBytes
  kRemoteXmlTooDeep,   // elements nested deeper than kRemoteXmlMaxDepth
  kRemoteXmlMalformed, // the parser refused it
};

// The deepest element nesting of `size` bytes of XML text; scanning stops
// (giving a value above `limit`) as soon as `limit` is passed. Comments,
// CDATA sections, declarations and quoted attribute values are skipped.
int XmlNestingDepth(const char* text, size_t size, int limit);

// Parses `size` bytes at `data` into *doc after the limits above were
// checked. On any result but kRemoteXmlOk the document is closed.
RemoteXmlResult ParseRemoteXml(const void* data, size_t size, XmlDocument* doc);

// A short English reason for a result, for log lines.
const char* RemoteXmlReason(RemoteXmlResult result);

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_REMOTE_XML_H_
