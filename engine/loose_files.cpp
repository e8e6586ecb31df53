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

// What is learnt of one loose file ahead of the decision on it: whether
// it exists, its information and, when the decision will want it, the
// outcome of its data check.
struct LooseFileFindings {
  bool exists = false;
  FileInfo info;
  bool checked = false;
  FileCheck outcome = kFileFails;
};

// When every file is checked: what LookAt learns, from one open of the
// file rather than a look at its path and then an open. False (nothing
// learnt) when the file cannot be opened or is no plain file.
bool LookThroughHandle(const FileEntry& entry, LooseFileFindings* look) {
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

void LookAt(const FileEntry& entry, bool alwaysCheck, LooseFileFindings* look) {
  if (alwaysCheck && LookThroughHandle(entry, look)) return;
  *look = LooseFileFindings();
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
      : findings(count), first_(first), alwaysCheck_(alwaysCheck) {}

  void Run() override {
    for (size_t i = 0; i < findings.size(); ++i) LookAt(first_[i], alwaysCheck_, &findings[i]);
  }

  std::vector<LooseFileFindings> findings;

 private:
  const FileEntry* const first_;
  const bool alwaysCheck_;
};

// Learns the launch file's check data from the entry that names it.
class LaunchFileNote {
 public:
  explicit LaunchFileNote(EngineState* engine)
      : engine_(engine), asciiLength_(AsciiLength(engine->launchFile)) {}

  void Note(const FileEntry& entry) const {
    if (engine_->launchFile.IsEmpty() || entry.name.isNull()) return;
    if (asciiLength_ != std::string::npos && entry.name.str().size() != asciiLength_) return;
    if (!NamesLaunchFile(engine_->launchFile, entry.name.get())) return;
    Log(engine_, 5, "Launch file is [%ls]", engine_->launchFile.Text());
    engine_->launchCheckData = entry.signature;
  }

 private:
  EngineState* const engine_;
  const size_t asciiLength_;
};

// One pass over the entries, in their order: each file is looked at (on
// the check pool ahead of the pass, when every file's data is checked),
// the launch file noted, and what is to be done with the entry decided.
class LooseComparison {
 public:
  LooseComparison(EngineState* engine, std::vector<FileEntry>* entries)
      : engine_(engine),
        entries_(entries),
        launch_(engine),
        alwaysCheck_(engine->verifyUnpacked || engine->fullCheckAsked) {
    // Only then do the looks go to the pool: a file whose data is not
    // checked needs only a look at its information, which costs less than
    // handing it to a worker.
    if (alwaysCheck_) {
      const size_t checkers = std::min<size_t>(CheckPool::WorkersFor(*engine), entries->size());
      pool_.reset(new CheckPool(engine, static_cast<uint32_t>(checkers), kMappedBudget));
    }
  }

  // False when a file's read-only flag cannot be cleared.
  bool Run() {
    PatchStatus& status = engine_->status();
    for (; index_ < entries_->size(); ++index_) {
      if (engine_->shouldStop()) break;
      if (status.stepDone % 20 == 0) engine_->reportStatus(kProgressReport);
      FileEntry& entry = (*entries_)[index_];
      const LooseFileFindings* findings = Look(entry);
      if (findings == nullptr) break;
      launch_.Note(entry);
      if (!Decide(&entry, *findings)) return false;
      status.stepDone += 1;
    }
    Report();
    return true;
  }

 private:
  // What is learnt of `entry`, the next one: here, or taken from the pool
  // in turn. Null when the engine stopped while its check ran.
  const LooseFileFindings* Look(const FileEntry& entry) {
    if (pool_ == nullptr) {
      here_ = LooseFileFindings();
      LookAt(entry, alwaysCheck_, &here_);
      return &here_;
    }
    if (batch_ == nullptr || nextInBatch_ == batch_->findings.size()) {
      batch_.reset();
      Queue();
      const CheckPool::Taken taken = pool_->Take();
      if (taken.outcome != CheckPool::Taken::kJob) return nullptr;
      batch_.reset(static_cast<LooseCheck*>(taken.job));
      nextInBatch_ = 0;
    }
    return &batch_->findings[nextInBatch_++];
  }

  // Hands the pool the next runs of entries while it has room.
  void Queue() {
    for (;;) {
      size_t count = 0;
      uint64_t bytes = 0;
      while (queued_ + count < entries_->size() && count < kBatchFiles) {
        const uint64_t length = (*entries_)[queued_ + count].uncompressedLength;
        if (count > 0 && bytes + length > kBatchBytes) break;
        bytes += length;
        ++count;
      }
      if (count == 0 || !pool_->HasRoom(bytes)) return;
      pool_->Submit(new LooseCheck(&(*entries_)[queued_], count, alwaysCheck_), bytes);
      queued_ += count;
    }
  }

  // Each entry is done with here: a wanted one moves on, and a right one
  // gives its memory back now, while the workers check the next files,
  // rather than all of them at once after the last. False (state 12) when
  // the file's read-only flag cannot be cleared.
  bool Decide(FileEntry* entry, const LooseFileFindings& findings) {
    const char* name = entry->name.str().c_str();
    const FileInfo& info = findings.info;
    if (!findings.exists) {
      Log(engine_, 5, "File [%hs] is missing.", name);
      left_.push_back(std::move(*entry));
    } else if ((info.flags & FileInfo::kReadOnly) != 0 &&
               !ClearFileFlags(WideString(name), FileInfo::kReadOnly)) {
      Log(engine_, 0, "File [%hs] - could not remove read-only flag!", name);
      const WideString path(name);
      engine_->fail(kErrorLocalWrite, &path);
      return false;
    } else if (info.size != static_cast<int64_t>(entry->uncompressedLength)) {
      Log(engine_, 5, "File [%hs] has different file length.", name);
      left_.push_back(std::move(*entry));
    } else if (!DataIsRight(*entry, findings)) {
      Log(engine_, 5, "File [%hs] has new data.", name);
      left_.push_back(std::move(*entry));
    } else {
      if (static_cast<int64_t>(entry->time) != info.modificationTime) {
        Log(engine_, 5, "File [%hs] updating modification time.", name);
        SetFileModificationTime(WideString(name), static_cast<int64_t>(entry->time));
      }
      *entry = FileEntry();
    }
    return true;
  }

  // For a file of the right length: whether its data is right, checked
  // when every file is, when its time differs or when it is a program.
  bool DataIsRight(const FileEntry& entry, const LooseFileFindings& findings) {
    const char* name = entry.name.str().c_str();
    const bool timeDiffers = static_cast<int64_t>(entry.time) != findings.info.modificationTime;
    bool check = alwaysCheck_;
    if (!check && timeDiffers) {
      Log(engine_, 5, "File [%hs] has different modification time.", name);
      check = true;
    }
    if (!check && EndsWithProgramExtension(entry.name.str())) check = true;
    if (!check) return true;
    // A file a worker could not map (in a 32-bit process the others'
    // mappings may have left no room) is tried again here.
    const FileCheck outcome = findings.checked && findings.outcome != kFileUnreadable
                                  ? findings.outcome
                                  : checkFileSignature(name, entry.signature);
    logFileCheck(engine_->logger(), outcome, name);
    return outcome == kFilePasses;
  }

  // Leaves the wanted entries, and reports the progress.
  void Report() {
    // The checks still running end before the entries they read change.
    pool_.reset();
    // Files not reached after an abort stay wanted.
    for (; index_ < entries_->size(); ++index_) left_.push_back((*entries_)[index_]);
    entries_->swap(left_);
    engine_->reportStatus(kProgressReport);
  }

  EngineState* const engine_;
  std::vector<FileEntry>* const entries_;
  const LaunchFileNote launch_;
  const bool alwaysCheck_;
  std::unique_ptr<CheckPool> pool_;
  std::vector<FileEntry> left_;
  size_t index_ = 0;   // the entry the pass is at
  size_t queued_ = 0;  // entries handed to the pool
  std::unique_ptr<LooseCheck> batch_;
  size_t nextInBatch_ = 0;
  LooseFileFindings here_;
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
  if (!engine->verifyUnpacked && engine->patchMode() == kPatchModeQuick) {
    const LaunchFileNote launch(engine);
    for (const FileEntry& entry : *entries) launch.Note(entry);
    engine->status().stepDone += entries->size();
    engine->reportStatus(kProgressReport);
    entries->clear();
    Log(engine, 4, "Skipped unpacked file check for [%ls]", location.GetProductName());
    return true;
  }
  Log(engine, 5, "Checking unpacked files for [%ls]", location.GetProductName());
  LooseComparison comparison(engine, entries);
  return comparison.Run();
}

}  // namespace PatchClient
