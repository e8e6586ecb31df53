#include "engine/loose_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "engine/check_pool.h"
#include "engine/engine_state.h"
#include "engine/remote_join.h"
#include "engine/remote_location.h"
#include "engine/signature_check.h"
#include "foundation/file_system.h"
#include "foundation/logger.h"
#include "foundation/lookup3.h"
#include "platform/file.h"

namespace PatchClient {

namespace {

// The most bytes of files the workers map at once: several big files,
// well inside a 32-bit process's address space, and the pages they bring
// in stay within what the process may hold.
const uint64_t kMappedBudget = uint64_t{256} << 20;

template <typename... Args>
void Log(EngineState* engine, int32_t level, const char* format, const Args&... args) {
  if (engine->logger() != nullptr) engine->logger()->Log(level, format, args...);
}

bool EndsWithProgramExtension(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".exe" || tail == ".dll";
}

char16_t FoldAscii(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit;
}

// launchFile.CompareNoCase(WideString(name).Text()) == 0, without making a
// wide copy of every entry's name: ASCII bytes are their own UTF-16 units,
// and a name that leaves ASCII takes the conversion.
bool NamesLaunchFile(const WideString& launchFile, const char* name) {
  const char16_t* launch = launchFile.Text();
  for (size_t i = 0;; ++i) {
    const unsigned char byte = static_cast<unsigned char>(name[i]);
    if (byte >= 0x80) return launchFile.CompareNoCase(WideString(name).Text()) == 0;
    const char16_t a = FoldAscii(launch[i]);
    if (a != FoldAscii(byte)) return false;
    if (a == 0) return true;
  }
}

// The units of a launch file that is all ASCII, up to its terminator; npos
// otherwise. Only an ASCII name of as many bytes can name such a file, so
// other names need not be read at all.
size_t AsciiLength(const WideString& launchFile) {
  const char16_t* launch = launchFile.Text();
  if (launch == nullptr) return std::string::npos;
  size_t length = 0;
  for (; launch[length] != 0; ++length) {
    if (launch[length] >= 0x80) return std::string::npos;
  }
  return length;
}

// Files one job looks at: small files cost less to check than to hand to
// a worker one by one, and a job stays short enough that an abort is seen
// about as soon as between two files.
const size_t kBatchFiles = 32;
const uint64_t kBatchBytes = uint64_t{256} << 10;

// What is learnt of one loose file ahead of the comparison: whether it
// exists, its information and, when the comparison will want it, the
// outcome of its data check.
struct LooseLook {
  bool exists = false;
  FileInfo info;
  bool checked = false;
  FileCheck outcome = kFileFails;
};

// When every file is checked: what LookAt learns, from one open of the
// file rather than a look at its path and then an open. False (nothing
// learnt) when the file cannot be opened or is no plain file.
bool LookThroughHandle(const FileEntry& entry, LooseLook* look) {
  const char* name = entry.name.str().c_str();
  const platform::FileHandle file =
      platform::OpenFile(name, platform::kFileRead, platform::kOpenExisting);
  if (file == platform::kNoFile) return false;
  // The information's name is never read here, so it is left empty.
  const bool plain =
      GetOpenFileInfo(WideString(), file, &look->info) && look->info.kind == FileInfo::kFile;
  if (plain) {
    look->exists = true;
    if (look->info.size == static_cast<int64_t>(entry.uncompressedLength)) {
      look->checked = true;
      look->outcome = checkOpenFileSignature(file, look->info.size, name, entry.signature);
    }
  }
  platform::CloseFile(file);
  return plain;
}

void LookAt(const FileEntry& entry, bool alwaysCheck, LooseLook* look) {
  if (alwaysCheck && LookThroughHandle(entry, look)) return;
  *look = LooseLook();
  const char* name = entry.name.str().c_str();
  look->exists = GetFileInfo(WideString(name), &look->info);
  if (!look->exists || look->info.size != static_cast<int64_t>(entry.uncompressedLength)) return;
  if (!alwaysCheck && static_cast<int64_t>(entry.time) == look->info.modificationTime &&
      !EndsWithProgramExtension(entry.name.str())) {
    return;
  }
  look->checked = true;
  look->outcome = checkFileSignature(name, entry.signature);
}

// A run of consecutive entries looked at by one worker.
class LooseCheck : public iCheckJob {
 public:
  LooseCheck(const FileEntry* first, size_t count, bool alwaysCheck)
      : looks(count), first_(first), alwaysCheck_(alwaysCheck) {}

  void Run() override {
    for (size_t i = 0; i < looks.size(); ++i) LookAt(first_[i], alwaysCheck_, &looks[i]);
  }

  std::vector<LooseLook> looks;

 private:
  const FileEntry* const first_;
  const bool alwaysCheck_;
};

}  // namespace

std::string looseRemoteFileName(const char* name) {
  std::string cut(name == nullptr ? "" : name);
  if (cut.size() > 128) cut.resize(128);
  for (char& c : cut) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  uint32_t primary = 0;
  uint32_t secondary = 0;
  Lookup3Hash2(cut.data(), cut.size(), &primary, &secondary);
  char text[17];
  std::snprintf(text, sizeof(text), "%08x%08x", primary, secondary);
  return text;
}

std::string looseRemotePath(const FileEntry& entry) {
  return remoteJoin(remoteJoin(entry.remotePath.str(), "unpacked/"),
                    looseRemoteFileName(entry.name.get()));
}

bool checkUnpackedFiles(EngineState* engine, const RemoteLocation& location,
                        std::vector<FileEntry>* entries) {
  PatchStatus& status = engine->status();
  const size_t launchLength = AsciiLength(engine->launchFile);
  auto noteLaunchFile = [engine, launchLength](const FileEntry& entry) {
    if (engine->launchFile.IsEmpty() || entry.name.isNull()) return;
    if (launchLength != std::string::npos && entry.name.str().size() != launchLength) return;
    if (!NamesLaunchFile(engine->launchFile, entry.name.get())) return;
    Log(engine, 5, "Launch file is [%ls]", engine->launchFile.Text());
    engine->launchCheckData = entry.signature;
  };

  if (!engine->verifyUnpacked && engine->patchMode() == kPatchModeQuick) {
    for (const FileEntry& entry : *entries) noteLaunchFile(entry);
    status.stepDone += entries->size();
    engine->reportStatus(kProgressReport);
    entries->clear();
    Log(engine, 4, "Skipped unpacked file check for [%ls]", location.GetProductName());
    return true;
  }

  Log(engine, 5, "Checking unpacked files for [%ls]", location.GetProductName());
  const bool alwaysCheck = engine->verifyUnpacked || engine->fullCheckAsked;
  // When every file's data is checked, the files are looked at and checked
  // on the pool ahead of this loop, which takes each outcome in turn and
  // does everything else here. Otherwise most files only need a look at
  // their information, which costs less than handing it to a worker.
  std::unique_ptr<CheckPool> pool;
  if (alwaysCheck) {
    pool.reset(new CheckPool(
        engine,
        static_cast<uint32_t>(std::min<size_t>(CheckPool::WorkersFor(*engine), entries->size())),
        kMappedBudget));
  }
  std::vector<FileEntry> left;
  size_t index = 0;
  size_t submitted = 0;
  std::unique_ptr<LooseCheck> batch;
  size_t within = 0;
  LooseLook single;
  for (; index < entries->size(); ++index) {
    if (engine->shouldStop()) break;
    if (status.stepDone % 20 == 0) engine->reportStatus(kProgressReport);
    FileEntry& entry = (*entries)[index];
    const LooseLook* look = &single;
    if (pool != nullptr) {
      if (batch == nullptr || within == batch->looks.size()) {
        batch.reset();
        for (;;) {
          size_t count = 0;
          uint64_t bytes = 0;
          while (submitted + count < entries->size() && count < kBatchFiles) {
            const uint64_t length = (*entries)[submitted + count].uncompressedLength;
            if (count > 0 && bytes + length > kBatchBytes) break;
            bytes += length;
            ++count;
          }
          if (count == 0 || !pool->HasRoom(bytes)) break;
          pool->Submit(new LooseCheck(&(*entries)[submitted], count, alwaysCheck), bytes);
          submitted += count;
        }
        const CheckPool::Taken taken = pool->Take();
        if (taken.outcome != CheckPool::Taken::kJob) break;
        batch.reset(static_cast<LooseCheck*>(taken.job));
        within = 0;
      }
      look = &batch->looks[within++];
    } else {
      single = LooseLook();
      LookAt(entry, alwaysCheck, &single);
    }
    noteLaunchFile(entry);
    const char* name = entry.name.str().c_str();
    const FileInfo& info = look->info;
    // Each entry is done with here: a wanted one moves on, and a right one
    // gives its memory back now, while the workers check the next files,
    // rather than all of them at once after the last.
    if (!look->exists) {
      Log(engine, 5, "File [%hs] is missing.", name);
      left.push_back(std::move(entry));
    } else if ((info.flags & FileInfo::kReadOnly) != 0 &&
               !ClearFileFlags(WideString(name), FileInfo::kReadOnly)) {
      Log(engine, 0, "File [%hs] - could not remove read-only flag!", name);
      const WideString path(name);
      engine->fail(kErrorLocalWrite, &path);
      return false;
    } else if (info.size != static_cast<int64_t>(entry.uncompressedLength)) {
      Log(engine, 5, "File [%hs] has different file length.", name);
      left.push_back(std::move(entry));
    } else {
      const bool timeDiffers = static_cast<int64_t>(entry.time) != info.modificationTime;
      bool check = alwaysCheck;
      if (!check && timeDiffers) {
        Log(engine, 5, "File [%hs] has different modification time.", name);
        check = true;
      }
      if (!check && EndsWithProgramExtension(entry.name.str())) check = true;
      bool right = true;
      if (check) {
        // A file a worker could not map (in a 32-bit process the others'
        // mappings may have left no room) is tried again here.
        const FileCheck outcome = look->checked && look->outcome != kFileUnreadable
                                      ? look->outcome
                                      : checkFileSignature(name, entry.signature);
        logFileCheck(engine->logger(), outcome, name);
        right = outcome == kFilePasses;
      }
      if (!right) {
        Log(engine, 5, "File [%hs] has new data.", name);
        left.push_back(std::move(entry));
      } else {
        if (timeDiffers) {
          Log(engine, 5, "File [%hs] updating modification time.", name);
          SetFileModificationTime(WideString(name), static_cast<int64_t>(entry.time));
        }
        entry = FileEntry();
      }
    }
    status.stepDone += 1;
  }
  // The checks still running end before the entries they read change.
  pool.reset();
  // Files not reached after an abort stay wanted.
  for (; index < entries->size(); ++index) left.push_back((*entries)[index]);
  entries->swap(left);
  engine->reportStatus(kProgressReport);
  return true;
}

}  // namespace PatchClient
