#include "app/html_page.h"

#include "foundation/file_system.h"

namespace Trelvan {

bool choosePage(const std::vector<WideString>& candidates, WideString* url) {
  const WideString* best = nullptr;
  // Starting at 0 with a strict comparison rules out times of 0 or less and lets the earlier
  // candidate win a tie: with 1500 and 1500 the second does not replace the first.
  int64_t bestTime = 0;
  for (const WideString& candidate : candidates) {
    FileInfo info;
    if (!GetFileInfo(candidate, &info)) continue;
    if (info.modificationTime > bestTime) {
      // Points into `candidates`, which stays unchanged until the path is copied below.
      best = &candidate;
      bestTime = info.modificationTime;
    }
  }
  if (best == nullptr) return false;
  // The UI library opens the address with the system's own file calls.
  WideString result(u"file://");
  result.Append(NativePath(*best));
  *url = std::move(result);
  return true;
}

bool chooseSplashPage(const WideString& language, WideString* url) {
  WideString current;
  if (!GetCurrentDir(&current)) return false;
  std::vector<WideString> candidates(2);
  // First in the list, so the game folder's page wins over the language folder's at equal times.
  JoinPath(current, WideString(u"patch.html"), &candidates[0]);
  WideString folder(current);
  AppendDirPath(&folder, WideString(u"patcher"));
  AppendDirPath(&folder, WideString(u"splash"));
  AppendDirPath(&folder, language);
  JoinPath(folder, WideString(u"patch.html"), &candidates[1]);
  return choosePage(candidates, url);
}

bool chooseNotesPage(const WideString& language, WideString* url) {
  WideString current;
  if (!GetCurrentDir(&current)) return false;
  WideString folder(current);
  AppendDirPath(&folder, WideString(u"notes"));
  AppendDirPath(&folder, language);
  std::vector<WideString> candidates(1);
  JoinPath(folder, WideString(u"readme.html"), &candidates[0]);
  return choosePage(candidates, url);
}

}  // namespace Trelvan
