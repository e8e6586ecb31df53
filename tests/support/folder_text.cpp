/*
 * Lists folders for tests in two ways: one joins the contents of the files directly in a folder,
 * the other walks the whole tree and returns relative paths.
 */
#include "tests/support/folder_text.h"

#include <algorithm>
#include <vector>

#include "platform/file_system.h"

#include "foundation/file_system.h"
#include "foundation/format.h"
#include "foundation/wide_string.h"
#include "tests/support/scratch_dir.h"

namespace testing_support {

std::string ReadFilesIn(const std::string& folder) {
  std::vector<FileInfo> entries(256);
  // Goes in as the capacity of entries and comes back as the number filled.
  int32_t count = static_cast<int32_t>(entries.size());
  std::string all;
  if (!ListDirectory(WideString(folder.c_str()), entries.data(), &count)) return all;
  for (int32_t i = 0; i < count; ++i) {
    if (entries[i].kind != FileInfo::kFile) continue;
    all += ScratchDir::ReadFile(folder + "/" + FormatNarrow("%ls", entries[i].name));
  }
  return all;
}

// Walks with an explicit list of folders still to visit instead of recursion. The empty string
// stands for the starting folder, and a subfolder "a/b" gives its entries the prefix "a/b/".
std::vector<std::string> FilesBelow(const std::string& folder) {
  std::vector<std::string> files;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string relative = pending.back();
    pending.pop_back();
    const std::string prefix = relative.empty() ? relative : relative + "/";
    platform::FindData found;
    const platform::FindHandle find =
        platform::FindFirstFile((folder + "/" + prefix + "*").c_str(), &found);
    if (find == platform::kNoFind) continue;
    do {
      // Following these two entries would keep the walk from ending.
      if (found.name == "." || found.name == "..") continue;
      const bool isFolder = (found.attributes & platform::kAttrDirectory) != 0;
      (isFolder ? pending : files).push_back(prefix + found.name);
    } while (platform::FindNextFile(find, &found));
    platform::FindClose(find);
  }
  // The walk takes the last folder found first, so only sorting gives tests a fixed order.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace testing_support
