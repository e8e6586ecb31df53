// Settings fixed when the program is built: the public key that verifies
// the product's check data and the default patch server address. Constant
// data, safe to read from any thread.
#ifndef TRELVAN_ENGINE_BUILD_SETTINGS_H_
#define TRELVAN_ENGINE_BUILD_SETTINGS_H_

#include <cstddef>

// The built-in verification key as a key packet (see foundation/signature.h)
// and its length in bytes; the length is 0 when the build embeds no key.
const unsigned char* BuiltInKeyPacket(size_t* length);

// The default patch server address (UTF-8), "" when the build sets none.
const char* DefaultPatchServer();

#endif  // TRELVAN_ENGINE_BUILD_SETTINGS_H_
