// Guards for XML that arrives from a repository and is parsed before any
// check data vouches for it (the product list, a product's signature file):
// a size and a nesting limit checked before the parser sees the text.
// Threading: pure functions, safe from any thread.
#ifndef TRELVAN_ENGINE_REMOTE_XML_H_
#define TRELVAN_ENGINE_REMOTE_XML_H_

#include <cstddef>

class XmlDocument;

namespace Logger {
class iLogger;
}

namespace PatchClient {

// Neither file comes near these in practice.
const size_t kRemoteXmlMaxBytes = 4u << 20;
const int kRemoteXmlMaxDepth = 64;

enum RemoteXmlResult {
  kRemoteXmlOk = 0,
  kRemoteXmlTooLarge,   // more than kRemoteXmlMaxBytes
  kRemoteXmlTooDeep,    // elements nested deeper than kRemoteXmlMaxDepth
  kRemoteXmlMalformed,  // the parser refused it
};

// Parses `size` bytes at `data` into *doc after the limits above were
// checked; a text over a limit is refused with a level-1 line naming
// `fileName` on `log` (when not null). On any result but kRemoteXmlOk the
// document is closed; the caller logs a malformed text as it sees fit.
RemoteXmlResult ParseRemoteXml(const void* data, size_t size, const char* fileName,
                               Logger::iLogger* log, XmlDocument* doc);

}  // namespace PatchClient

#endif  // TRELVAN_ENGINE_REMOTE_XML_H_
