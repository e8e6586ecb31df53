// Reads back what a run of the program left in a folder: its logs, for the
// messages of failing end-to-end tests, and the files it holds. Safe to call from any thread.
#ifndef TRELVAN_TESTS_SUPPORT_FOLDER_TEXT_H_
#define TRELVAN_TESTS_SUPPORT_FOLDER_TEXT_H_

#include <string>
#include <vector>

namespace testing_support {

// The contents of the first 256 files in `folder` (UTF-8 path), one after
// the other; empty when the folder cannot be listed.
std::string ReadFilesIn(const std::string& folder);

// The files (not folders) in `folder` and every folder below it, as paths
// relative to it joined with "/", sorted; empty when it cannot be listed.
// A link to a folder is listed through, as a folder.
std::vector<std::string> FilesBelow(const std::string& folder);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_FOLDER_TEXT_H_
