// Reads back what a run of the program left in a folder (its logs), for the
// messages of failing end-to-end tests. Safe to call from any thread.
#ifndef TRELVAN_TESTS_SUPPORT_FOLDER_TEXT_H_
#define TRELVAN_TESTS_SUPPORT_FOLDER_TEXT_H_

#include <string>

namespace testing_support {

// The contents of the first 256 files in `folder` (UTF-8 path), one after
// the other; empty when the folder cannot be listed.
std::string ReadFilesIn(const std::string& folder);

}  // namespace testing_support

#endif  // TRELVAN_TESTS_SUPPORT_FOLDER_TEXT_H_
