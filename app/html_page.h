// Chooses the HTML pages the main window shows: the splash page at start-up
// and the patch notes, each the newest of its candidate files in the game
// folder. Safe to call from any thread that does not race a change of the
// current folder.
#ifndef TRELVAN_APP_HTML_PAGE_H_
#define TRELVAN_APP_HTML_PAGE_H_

#include <vector>

#include "foundation/wide_string.h"

namespace Trelvan {

// The newest of `candidates` that exist with a modification time above 0;
// of equal times the earlier candidate wins. *url becomes "file://" and its
// path with the system's separators (NativePath). False, *url unchanged, when none qualifies.
bool choosePage(const std::vector<WideString>& candidates, WideString* url);

// The splash page: "patch.html" in the current folder or in
// "patcher\splash\<language>" below it.
bool chooseSplashPage(const WideString& language, WideString* url);

// The notes page: "notes\<language>\readme.html" below the current folder.
bool chooseNotesPage(const WideString& language, WideString* url);

}  // namespace Trelvan

#endif  // TRELVAN_APP_HTML_PAGE_H_
