// The language's plain texts beside the string table: the patch title shown
// in the main window and the NDA text of the NDA dialog, UTF-16
// little-endian files read loose or from their archives, falling back to
// English. Safe to call from any thread.
#ifndef TRELVAN_APP_LANGUAGE_TEXTS_H_
#define TRELVAN_APP_LANGUAGE_TEXTS_H_

#include "foundation/wide_string.h"

namespace Trelvan {

// The patch title: "data\strings\<language>\patchtitle.txt" in "data.yav",
// else the English one, without a leading U+FEFF; line breaks are kept. An
// empty text when neither is found or the one found is too big to copy.
WideString loadPatchTitle(const WideString& language);

// The NDA text: "data\strings\<language>\nda.txt" in "nda.yav", else the
// English one, which must begin with U+FEFF; *text gets every unit after it.
// False, *text unchanged, when neither file is found or the one found lacks
// the mark or is too big to copy (the English one is then not tried).
bool loadNdaText(const WideString& language, WideString* text);

}  // namespace Trelvan

#endif  // TRELVAN_APP_LANGUAGE_TEXTS_H_
