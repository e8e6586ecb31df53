#include "platform/replacement_name.h"

#include <cstring>

namespace platform {

namespace {

const char kPrefix[] = ".trelvan.";
const char kSuffix[] = ".tmp";

// Reads a decimal number as std::to_string writes one (no sign, no leading
// zero, within 32 bits) from *text and moves *text past it.
bool ReadNumber(const char** text, uint32_t* value) {
  const char* p = *text;
  if (*p < '0' || *p > '9' || (*p == '0' && p[1] >= '0' && p[1] <= '9')) return false;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > UINT32_MAX) return false;
  }
  *value = static_cast<uint32_t>(v);
  *text = p;
  return true;
}

}  // namespace

std::string ReplacementName(uint32_t processId, uint32_t serial) {
  return kPrefix + std::to_string(processId) + "." + std::to_string(serial) + kSuffix;
}

const char kWriterFolderName[] = ".trelvan.writers";

bool ParseReplacementName(const char* name, uint32_t* processId) {
  if (name == nullptr || std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* p = name + sizeof kPrefix - 1;
  uint32_t id = 0;
  uint32_t serial = 0;
  if (!ReadNumber(&p, &id) || id == 0 || *p != '.') return false;
  ++p;
  if (!ReadNumber(&p, &serial) || std::strcmp(p, kSuffix) != 0) return false;
  *processId = id;
  return true;
}

std::string WriterMarkerName(uint32_t processId, uint32_t serial) {
  return std::to_string(processId) + "." + std::to_string(serial);
}

bool ParseWriterMarkerName(const char* name, uint32_t* processId) {
  if (name == nullptr) return false;
  const char* p = name;
  uint32_t id = 0;
  uint32_t serial = 0;
  if (!ReadNumber(&p, &id) || id == 0 || *p != '.') return false;
  ++p;
  if (!ReadNumber(&p, &serial) || *p != '\0') return false;
  *processId = id;
  return true;
}

}  // namespace platform
