#include "platform/replacement_name.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/file_system.h"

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

// Whether [*text, end) starts with `word` (lower case) in any ASCII letter
// case; then moves *text past it.
bool SkipNoCase(const char** text, const char* end, const char* word) {
  const char* p = *text;
  for (; *word != '\0'; ++word, ++p) {
    if (p == end) return false;
    char c = *p;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *word) return false;
  }
  *text = p;
  return true;
}

// Whether [*text, end) starts with a digit; then moves *text past every
// digit there.
bool SkipDigits(const char** text, const char* end) {
  const char* p = *text;
  while (p < end && *p >= '0' && *p <= '9') ++p;
  if (p == *text) return false;
  *text = p;
  return true;
}

}  // namespace

std::string ReplacementName(uint32_t processId, uint32_t serial) {
  return kPrefix + std::to_string(processId) + "." + std::to_string(serial) + kSuffix;
}

const char kWriterFolderName[] = ".trelvan.writers";

bool IsBookkeepingName(const char* begin, const char* end) {
  const char* p = begin;
  if (SkipNoCase(&p, end, kWriterFolderName) && p == end) return true;
  p = begin;
  return SkipNoCase(&p, end, kPrefix) && SkipDigits(&p, end) && SkipNoCase(&p, end, ".") &&
         SkipDigits(&p, end) && SkipNoCase(&p, end, kSuffix) && p == end;
}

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

uint32_t FirstWriterMarkerSerial() {
  // The counter's low bits are a cheap random number; mixed (the finaliser
  // of SplitMix64) so that close counts give far apart serials.
  uint64_t x = TimeStampCounter();
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return static_cast<uint32_t>(x);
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
