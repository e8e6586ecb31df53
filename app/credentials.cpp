/*
 * Encodes UTF-16 texts into one byte vector for the engine. Each build wipes the old content,
 * reserves an upper bound and appends; when a text fails to convert, it wipes what was written so
 * far.
 */
#include "app/credentials.h"

namespace Trelvan {

namespace {

// Converts straight into the buffer, which is reserved beforehand, so that
// no stray copy of a secret is left in freed memory.
bool appendUtf8(const WideString& text, std::vector<uint8_t>* out, bool withLength) {
  int length = 0;
  if (!text.IsEmpty()) {
    length = Utf8Length(text.Text(), text.Length());
    if (length < 0) return false;
  }
  if (withLength) {
    // Low byte first: a length of 300 is stored as 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) {
      out->push_back(static_cast<uint8_t>(static_cast<uint32_t>(length) >> shift));
    }
  }
  if (length == 0) return true;
  const size_t at = out->size();
  out->resize(at + static_cast<size_t>(length) + 1);
  if (!Utf16ToUtf8(reinterpret_cast<char*>(out->data() + at), length + 1, text.Text(),
                   text.Length())) {
    // `out` keeps its enlarged size here, so the caller's wipe also covers partly written bytes.
    return false;
  }
  out->pop_back();  // the terminator
  return true;
}

// A UTF-16 unit needs at most 3 UTF-8 bytes; the 8 covers the 4 length bytes and the passing
// terminator. Five units reserve 23 bytes and use at most 20.
size_t utf8Bound(const WideString& text) { return static_cast<size_t>(text.Length()) * 3 + 8; }

}  // namespace

bool buildLoginCredentials(const WideString& name, const WideString& password,
                           std::vector<uint8_t>* out) {
  // Wiping comes before reserve, which may free the old block.
  wipeCredentials(out);
  out->reserve(utf8Bound(name) + utf8Bound(password));
  if (appendUtf8(name, out, true) && appendUtf8(password, out, true)) return true;
  wipeCredentials(out);
  return false;
}

bool buildTokenCredentials(const WideString& token, std::vector<uint8_t>* out) {
  wipeCredentials(out);
  out->reserve(utf8Bound(token));
  if (appendUtf8(token, out, false)) return true;
  wipeCredentials(out);
  return false;
}

void wipeCredentials(std::vector<uint8_t>* bytes) {
  // The volatile pointer keeps the compiler from dropping writes to bytes that are never read
  // again.
  volatile uint8_t* p = bytes->data();
  for (size_t i = 0; i < bytes->size(); ++i) p[i] = 0;
  bytes->clear();
}

}  // namespace Trelvan
