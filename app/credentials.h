// The credentials buffer the controller hands to the engine for its modules:
// a login name and a password, each a 32-bit little-endian byte length and
// its UTF-8 bytes, or the raw UTF-8 bytes of a command-line token.
// Pure functions, safe from any thread.
#ifndef TRELVAN_APP_CREDENTIALS_H_
#define TRELVAN_APP_CREDENTIALS_H_

#include <cstdint>
#include <vector>

#include "foundation/wide_string.h"

namespace Trelvan {

// Replaces *out with the name-and-password buffer. An empty text is a length
// of 0 with no bytes. False, *out emptied, when a text cannot be converted.
bool buildLoginCredentials(const WideString& name, const WideString& password,
                           std::vector<uint8_t>* out);

// Replaces *out with the token's UTF-8 bytes, nothing else. False, *out
// emptied, when the token cannot be converted.
bool buildTokenCredentials(const WideString& token, std::vector<uint8_t>* out);

// Overwrites the bytes with zeros (so no secret lingers in freed memory) and
// empties the vector.
void wipeCredentials(std::vector<uint8_t>* bytes);

}  // namespace Trelvan

#endif  // TRELVAN_APP_CREDENTIALS_H_
