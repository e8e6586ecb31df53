#include "engine/remote_xml.h"

#include <string>

#include "foundation/logger.h"
#include "foundation/xml_document.h"

namespace PatchClient {

RemoteXmlResult ParseRemoteXml(const void* data, size_t size, const char* fileName,
                               Logger::iLogger* log, XmlDocument* doc) {
  doc->Close();
  const char* name = fileName != nullptr ? fileName : "";
  if (size > kRemoteXmlMaxBytes) {
    Logger::Log(log, 1,
                "Refused remote file [%hs]: [%I64u] bytes is more than the limit of [%I64u].", name,
                static_cast<uint64_t>(size), static_cast<uint64_t>(kRemoteXmlMaxBytes));
    return kRemoteXmlTooLarge;
  }
  const char* text = static_cast<const char*>(data);
  if (size != 0 && text == nullptr) return kRemoteXmlMalformed;
  const std::string copy(text != nullptr ? text : "", size);
  // Counted as TinyXML reads the markup, up to a 0 byte as it stops there.
  if (XmlElementDepth(copy.c_str(), kRemoteXmlMaxDepth) > kRemoteXmlMaxDepth) {
    Logger::Log(log, 1, "Refused remote file [%hs]: elements nest deeper than [%d] levels.", name,
                kRemoteXmlMaxDepth);
    return kRemoteXmlTooDeep;
  }
  // A 0 byte would end the text early and hide what follows it.
  if (copy.find('\0') != std::string::npos) return kRemoteXmlMalformed;
  if (!doc->Parse(copy.c_str())) return kRemoteXmlMalformed;
  return kRemoteXmlOk;
}

}  // namespace PatchClient
