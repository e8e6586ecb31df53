#include "engine/remote_xml.h"

#include <cstring>
#include <string>

#include "foundation/logger.h"
#include "foundation/xml_document.h"

namespace PatchClient {

namespace {

// Position just past `marker` at or after p, or end when there is none.
const char* SkipPast(const char* p, const char* end, const char* marker) {
  const size_t length = std::strlen(marker);
  for (; p + length <= end; ++p) {
    if (std::memcmp(p, marker, length) == 0) return p + length;
  }
  return end;
}

bool StartsWith(const char* p, const char* end, const char* prefix) {
  const size_t length = std::strlen(prefix);
  return static_cast<size_t>(end - p) >= length && std::memcmp(p, prefix, length) == 0;
}

}  // namespace

int XmlNestingDepth(const char* text, size_t size, int limit) {
  const char* p = text;
  const char* end = text + size;
  int depth = 0;
  int deepest = 0;
  while (p < end) {
    if (*p != '<') {
      ++p;
      continue;
    }
    if (StartsWith(p, end, "<!--")) {
      p = SkipPast(p + 4, end, "-->");
    } else if (StartsWith(p, end, "<![CDATA[")) {
      p = SkipPast(p + 9, end, "]]>");
    } else if (p + 1 < end && (p[1] == '?' || p[1] == '!')) {
      p = SkipPast(p + 2, end, ">");
    } else if (p + 1 < end && p[1] == '/') {
      if (depth > 0) --depth;
      p = SkipPast(p + 2, end, ">");
    } else {
      ++p;
      char quote = '\0';
      char previous = '\0';
      for (; p < end; ++p) {
        if (quote != '\0') {
          if (*p == quote) quote = '\0';
        } else if (*p == '"' || *p == '\'') {
          quote = *p;
        } else if (*p == '>' || *p == '<') {
          break;
        } else if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
          previous = *p;
        }
      }
      const bool selfClosing = p < end && *p == '>' && previous == '/';
      if (!selfClosing) {
        ++depth;
        if (depth > deepest) deepest = depth;
        if (deepest > limit) return deepest;
      }
      if (p < end && *p == '>') ++p;
    }
  }
  return deepest;
}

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
  if (XmlNestingDepth(text, size, kRemoteXmlMaxDepth) > kRemoteXmlMaxDepth) {
    Logger::Log(log, 1, "Refused remote file [%hs]: elements nest deeper than [%d] levels.", name,
                kRemoteXmlMaxDepth);
    return kRemoteXmlTooDeep;
  }
  const std::string copy(text != nullptr ? text : "", size);
  // A 0 byte would end the text early and hide what follows it.
  if (copy.find('\0') != std::string::npos) return kRemoteXmlMalformed;
  if (!doc->Parse(copy.c_str())) return kRemoteXmlMalformed;
  return kRemoteXmlOk;
}

}  // namespace PatchClient
