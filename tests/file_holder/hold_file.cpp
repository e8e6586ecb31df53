// Holds a file open from another process for the tests of the share rules:
//   hold_file PATH read|write READY STOP
// opens PATH through the platform layer, creates READY, waits (at most a
// minute) until STOP exists, closes PATH and removes READY again.
#include <string>

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/thread.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string mode = argv[2];
  platform::FileHandle f =
      platform::OpenFile(argv[1], mode == "write" ? platform::kFileReadWrite : platform::kFileRead,
                         platform::kOpenExisting);
  if (f == platform::kNoFile) return 3;
  if (!platform::ReplaceFileContents(argv[3], "", 0)) return 4;
  platform::FileAttributeData data;
  for (int i = 0; i < 6000 && !platform::GetFileAttributesEx(argv[4], &data); ++i) {
    platform::Sleep(10);
  }
  platform::CloseFile(f);
  platform::DeleteFile(argv[3]);
  return 0;
}
