#include "tests/support/folder_text.h"

#include <vector>

#include "foundation/file_system.h"
#include "foundation/format.h"
#include "foundation/wide_string.h"
#include "tests/support/scratch_dir.h"

namespace testing_support {

std::string ReadFilesIn(const std::string& folder) {
  std::vector<FileInfo> entries(256);
  int32_t count = static_cast<int32_t>(entries.size());
  std::string all;
  if (!ListDirectory(WideString(folder.c_str()), entries.data(), &count)) return all;
  for (int32_t i = 0; i < count; ++i) {
    if (entries[i].kind != FileInfo::kFile) continue;
    all += ScratchDir::ReadFile(folder + "/" + FormatNarrow("%ls", entries[i].name));
  }
  return all;
}

}  // namespace testing_support
