// Entries the start-of-run sweep leaves alone although they bear an ended
// writer's name: a reparse point (a link, or a file a cloud-storage client
// holds) or a device is neither followed nor removed, and the writer's
// marker stays so that a later sweep comes back. Wine makes neither kind of
// file, so the folder listing the sweep reads is altered on its way from
// the system.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "foundation/file_system.h"
#include "tests/support/import_hook.h"
#include "tests/support/os_test_tools.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing_support::ImportHook;
using testing_support::PathExists;
using testing_support::ScratchDir;

// No process has this id: it lies beyond the ids Windows hands out.
const uint32_t kEndedId = 0x7FFFFFF0;

BOOL(WINAPI* list_entries)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD) = nullptr;
// The attribute the listing adds to every entry whose name starts so.
DWORD added_attribute = 0;
std::wstring marked_prefix;

BOOL WINAPI ListWithAttribute(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID out, DWORD size) {
  const BOOL ok = list_entries(h, kind, out, size);
  if (!ok || kind != FileIdBothDirectoryInfo) return ok;
  char* at = static_cast<char*>(out);
  for (;;) {
    FILE_ID_BOTH_DIR_INFO* entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(at);
    const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
    if (name.compare(0, marked_prefix.size(), marked_prefix) == 0) {
      entry->FileAttributes |= added_attribute;
    }
    if (entry->NextEntryOffset == 0) break;
    at += entry->NextEntryOffset;
  }
  return ok;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

TEST(SweepEntryTest, AnEndedWritersNameTheSweepSkipsKeepsTheMarker) {
  const std::string ended = ".trelvan." + std::to_string(kEndedId) + ".3.tmp";
  const struct {
    const char* what;
    DWORD attribute;
    std::string name;
    bool markerStays;
  } cases[] = {
      {"a reparse point with an ended writer's name", FILE_ATTRIBUTE_REPARSE_POINT, ended, true},
      {"a device with an ended writer's name", FILE_ATTRIBUTE_DEVICE, ended, true},
      // Another name is no writer's: skipping it costs nothing.
      {"a reparse point of another name", FILE_ATTRIBUTE_REPARSE_POINT, "other.txt", false},
  };
  const std::string marker = ".trelvan.writers/" + std::to_string(kEndedId) + ".0";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ASSERT_TRUE(testing_support::MakeFolder(dir.Path("a")));
    ASSERT_TRUE(testing_support::MakeFolder(dir.Path(".trelvan.writers")));
    dir.WriteFile(marker, "");
    dir.WriteFile("a/" + c.name, "");
    // A new file of the writer beside it, which goes.
    const std::string plain = "a/.trelvan." + std::to_string(kEndedId) + ".9.tmp";
    dir.WriteFile(plain, "");
    {
      ImportHook hook("GetFileInformationByHandleEx", reinterpret_cast<void*>(&ListWithAttribute));
      ASSERT_TRUE(hook.ok());
      list_entries = reinterpret_cast<decltype(list_entries)>(hook.original());
      added_attribute = c.attribute;
      marked_prefix = Wide(c.name);
      EXPECT_EQ(RemoveStaleReplacementFiles(dir.path().c_str()), 1u);
    }
    EXPECT_FALSE(PathExists(dir.Path(plain)));
    EXPECT_TRUE(PathExists(dir.Path("a/" + c.name))) << "a skipped entry went";
    EXPECT_EQ(PathExists(dir.Path(marker)), c.markerStays);
    if (!c.markerStays) continue;
    // Seen as the file it is, it goes with the marker.
    EXPECT_EQ(RemoveStaleReplacementFiles(dir.path().c_str()), 1u);
    EXPECT_FALSE(PathExists(dir.Path("a/" + c.name)));
    EXPECT_FALSE(PathExists(dir.Path(".trelvan.writers")));
  }
}

}  // namespace
