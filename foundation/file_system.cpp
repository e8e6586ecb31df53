#include "foundation/file_system.h"

#include <cstring>
#include <set>
#include <string>

#include "foundation/parallel.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace {

// The attributes that make a non-folder "special": hidden, system, device,
// temporary, sparse, offline, encrypted.
constexpr uint32_t kSpecialMask = 0x5346;

int32_t KindOf(uint32_t attributes) {
  if (attributes & platform::kAttrDirectory) return FileInfo::kFolder;
  if (attributes & kSpecialMask) return FileInfo::kSpecial;
  return FileInfo::kFile;
}

void SetName(FileInfo* info, const char16_t* name) {
  size_t n = 0;
  if (name != nullptr) {
    while (n < 127 && name[n] != 0) {
      info->name[n] = name[n];
      ++n;
    }
  }
  info->name[n] = 0;
}

const char16_t* TextOf(const WideString& s) { return s.Text() ? s.Text() : u""; }

}  // namespace

namespace {

void FillInfo(const WideString& path, const platform::FileAttributeData& data, FileInfo* info) {
  SetName(info, path.Text());
  info->kind = KindOf(data.attributes);
  info->size = static_cast<int64_t>(data.size);
  info->modificationTime = data.writeTime;
  if (data.attributes & platform::kAttrReadOnly) info->flags |= FileInfo::kReadOnly;
  if (data.attributes & platform::kAttrHidden) info->flags |= FileInfo::kHidden;
  if (data.attributes & platform::kAttrCompressed) info->flags |= FileInfo::kCompressed;
}

}  // namespace

bool GetFileInfo(const WideString& path, FileInfo* info) {
  memset(info, 0, sizeof *info);
  const char* native = path.Utf8();
  platform::FileAttributeData data;
  if (native == nullptr || !platform::GetFileAttributesEx(native, &data)) return false;
  FillInfo(path, data, info);
  return true;
}

bool GetOpenFileInfo(const WideString& path, platform::FileHandle file, FileInfo* info) {
  memset(info, 0, sizeof *info);
  platform::FileAttributeData data;
  if (!platform::GetFileAttributesByHandle(file, &data)) return false;
  FillInfo(path, data, info);
  return true;
}

namespace {

// Whether `path`, as the system gave it, reaches the program's wide paths
// and comes back from them unchanged: strict UTF-8 without a byte-order
// mark (the wide form reads other bytes as other text, "\xC0\xAE" as ".",
// and drops the mark), and nothing the platform reads otherwise (a "\" in
// a POSIX name, which it takes for a separator).
bool IsUsableSystemPath(const std::string& path) {
  return IsExactUtf8(path.c_str()) && platform::NativePath(path.c_str()) == path;
}

// `path` for a message: what the program reads as it stands is kept, every
// other byte written as "\xNN".
std::string ShownPath(const std::string& path) {
  std::string shown;
  for (size_t i = 0; i < path.size();) {
    const unsigned char lead = static_cast<unsigned char>(path[i]);
    size_t n = 0;
    if (lead >= 0x20 && lead < 0x80) {
      n = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 4;
    }
    const std::string unit = n > 0 && i + n <= path.size() ? path.substr(i, n) : std::string();
    if (!unit.empty() && IsUsableSystemPath(unit)) {
      shown += unit;
      i += n;
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      shown += "\\x";
      shown += kHex[lead >> 4];
      shown += kHex[lead & 0xF];
      ++i;
    }
  }
  return shown;
}

// Takes `path` from the system as the program's wide path of at most
// `limit` units.
SystemPathFault TakeSystemPath(bool read, const std::string& path, int limit, WideString* out,
                               std::string* shown) {
  if (shown != nullptr) *shown = read ? ShownPath(path) : std::string();
  if (!read || path.empty()) return SystemPathFault::kUnreadable;
  if (!IsUsableSystemPath(path)) return SystemPathFault::kNotText;
  WideString wide(path.c_str());
  if (wide.Length() > limit) return SystemPathFault::kTooLong;
  *out = wide;
  return SystemPathFault::kNone;
}

}  // namespace

bool ListDirectory(const WideString& folder, FileInfo* entries, int32_t* count) {
  int32_t capacity = entries != nullptr && *count > 0 ? *count : 0;
  int32_t found = 0;
  WideString pattern;
  JoinPath(folder, WideString(u"*"), &pattern);
  const char* native = pattern.Utf8();
  platform::FindData data;
  platform::FindHandle find =
      native == nullptr ? platform::kNoFind : platform::FindFirstFile(native, &data);
  if (find != platform::kNoFind) {
    do {
      // A name that is no text, or would be cut, would address another
      // file through a wide path, or none.
      if (!IsUsableSystemPath(data.name)) continue;
      WideString name(data.name.c_str());
      if (name.IsEmpty() || name.Length() > 127) continue;
      if (entries == nullptr) {
        ++found;
        continue;
      }
      if (found >= capacity) break;
      FileInfo* info = &entries[found++];
      memset(info, 0, sizeof *info);
      SetName(info, name.Text());
      info->kind = KindOf(data.attributes);
      info->size = static_cast<int64_t>(data.size);
      info->modificationTime = data.writeTime;
      if (data.attributes & platform::kAttrReadOnly) info->flags |= FileInfo::kReadOnly;
      if (data.attributes & platform::kAttrHidden) info->flags |= FileInfo::kHidden;
    } while (platform::FindNextFile(find, &data));
    platform::FindClose(find);
  }
  *count = found;
  return true;
}

bool ClearFileFlags(const WideString& path, uint32_t mask) {
  const char* native = path.Utf8();
  platform::FileAttributeData data;
  if (native == nullptr || !platform::GetFileAttributesEx(native, &data)) return false;
  uint32_t attributes = data.attributes;
  if (mask & 1) attributes &= ~platform::kAttrReadOnly;
  if (mask & 2) attributes &= ~platform::kAttrHidden;
  return platform::SetFileAttributes(native, attributes);
}

bool RemoveFile(const WideString& path) {
  const char* native = path.Utf8();
  return native != nullptr && platform::DeleteFile(native);
}

bool RenameFile(const WideString& from, const WideString& to) {
  // Utf8() keeps its text in the string, so both stay valid together.
  const char* source = from.Utf8();
  const char* target = to.Utf8();
  return source != nullptr && target != nullptr && platform::MoveFileReplace(source, target);
}

bool SetFileModificationTime(const WideString& path, int64_t seconds) {
  const char* native = path.Utf8();
  return native != nullptr && platform::SetFileTimes(native, seconds, seconds);
}

SystemPathFault ReadCurrentDir(WideString* out, std::string* shown) {
  std::string path;
  const bool read = platform::GetCurrentDirectory(&path);
  return TakeSystemPath(read, path, 1023, out, shown);
}

bool GetCurrentDir(WideString* out) {
  return ReadCurrentDir(out, nullptr) == SystemPathFault::kNone;
}

bool MakeDirectories(const WideString& path) {
  const int length = path.Length();
  if (length >= 1024) return false;
  if (length == 0) return true;
  const char16_t* text = path.Text();
  // A folder's prefix ends before a separator or at the end of the path; a
  // trailing separator ends the path. The empty prefix of an absolute path
  // and a drive prefix such as "D:" are skipped.
  const int last = IsPathSeparator(text[length - 1]) ? length - 1 : length;
  auto isFolderEnd = [&](int end) {
    return end > 0 && (end == length || IsPathSeparator(text[end])) && text[end - 1] != u':';
  };
  // Only what lies below the deepest folder that exists is looked at: the
  // folders above the game folder are none of the program's business, and
  // one named "con" or "aux" is a device to Windows when looked at alone.
  int start = 0;
  for (int end = last; end > 0; --end) {
    if (!isFolderEnd(end)) continue;
    FileInfo info;
    if (!GetFileInfo(WideString(text, end), &info)) continue;
    if (info.kind != FileInfo::kFolder) return false;
    start = end;
    break;
  }
  for (int end = start + 1; end <= last; ++end) {
    if (!isFolderEnd(end)) continue;
    const WideString prefix(text, end);
    const char* native = prefix.Utf8();
    if (native != nullptr && platform::CreateDirectory(native)) continue;
    // Another thread may have made it meanwhile, or it is a "." or ".." part.
    FileInfo info;
    if (!GetFileInfo(prefix, &info) || info.kind != FileInfo::kFolder) return false;
  }
  return true;
}

bool CopyFileKeepTime(const WideString& source, const WideString& target) {
  FileInfo info;
  if (!GetFileInfo(source, &info)) return false;
  WideString folder;
  DirName(target, &folder);
  if (!MakeDirectories(folder)) return false;
  const char* from = source.Utf8();
  const char* to = target.Utf8();
  if (from == nullptr || to == nullptr || !platform::CopyFile(from, to)) return false;
  SetFileModificationTime(target, info.modificationTime);
  return true;
}

bool WriteWholeFile(const WideString& path, const void* bytes, uint64_t count) {
  const char* native = path.Utf8();
  return native != nullptr && platform::ReplaceFileContents(native, bytes, count);
}

bool IsPathSeparator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

const char16_t* PathSeparator() { return u"\\"; }

bool JoinPath(const WideString& folder, const WideString& name, WideString* out) {
  int length = folder.Length();
  if (length == 0 || folder == u".") {
    *out = name;
    return true;
  }
  std::u16string joined(folder.Text(), static_cast<size_t>(length));
  if (!IsPathSeparator(joined.back())) joined += u'\\';
  joined += TextOf(name);
  *out = WideString(joined.c_str(), static_cast<int>(joined.size()));
  return true;
}

bool JoinDirPath(const WideString& folder, const WideString& name, WideString* out) {
  JoinPath(folder, name, out);
  out->Append(u"\\");
  return true;
}

void AppendDirPath(WideString* path, const WideString& name) {
  WideString joined;
  JoinDirPath(*path, name, &joined);
  *path = joined;
}

namespace {

int LastSeparator(const WideString& path) {
  for (int i = path.Length() - 1; i >= 0; --i) {
    if (IsPathSeparator(path.Text()[i])) return i;
  }
  return -1;
}

}  // namespace

void DirName(const WideString& path, WideString* out) {
  int last = LastSeparator(path);
  if (last <= 0) {
    *out = WideString(u"");
  } else {
    *out = WideString(path.Text(), last);
  }
}

void BaseName(const WideString& path, WideString* out) {
  int length = path.Length();
  int last = LastSeparator(path);
  if (length > 0 && last == length - 1) {
    *out = WideString(u"");
  } else if (last <= 0) {
    *out = WideString(TextOf(path));
  } else {
    *out = WideString(path.Text() + last + 1);
  }
}

bool UrlJoin(const WideString& head, const WideString& tail, WideString* out) {
  std::u16string joined = TextOf(head);
  const char16_t* rest = TextOf(tail);
  while (*rest == u'/') ++rest;
  if (joined.empty() || joined.back() != u'/') joined += u'/';
  joined += rest;
  *out = WideString(joined.c_str(), static_cast<int>(joined.size()));
  return true;
}

bool UrlJoinNarrow(const char* head, const char* tail, char* out, size_t size) {
  if (head == nullptr) head = "";
  if (tail == nullptr) tail = "";
  while (*tail == '/') ++tail;
  size_t headLength = strlen(head);
  size_t tailLength = strlen(tail);
  bool slash = headLength == 0 || head[headLength - 1] != '/';
  if (headLength + tailLength + (slash ? 1 : 0) >= size) {
    if (size > 0) out[0] = '\0';
    return false;
  }
  memmove(out, head, headLength);
  size_t at = headLength;
  if (slash) out[at++] = '/';
  memmove(out + at, tail, tailLength);
  out[at + tailLength] = '\0';
  return true;
}

WideString NativePath(const WideString& path) {
  const char* utf8 = path.Length() > 0 ? path.Utf8() : nullptr;
  if (utf8 == nullptr) return path;
  return WideString(platform::NativePath(utf8).c_str());
}

SystemPathFault ReadExecutablePath(WideString* out, std::string* shown) {
  std::string path;
  const bool read = platform::GetModuleFileName(&path);
  // The system reads the path into 1153 units: a path that fills them may
  // have been cut.
  return TakeSystemPath(read, path, 1152, out, shown);
}

bool GetExecutablePath(WideString* out) {
  return ReadExecutablePath(out, nullptr) == SystemPathFault::kNone;
}

int ExecProcess(const WideString& program, const std::vector<WideString>& arguments) {
  if (program.Length() == 0 || arguments.empty() || arguments[0].Length() == 0) return -1;
  const WideString native = NativePath(program);
  const char* path = native.Utf8();
  if (path == nullptr) return -1;
  // The list goes to the new program as it is: joining it into one command
  // line would split an argument with blanks (a server's token) in two.
  std::vector<std::string> list;
  list.reserve(arguments.size());
  for (const WideString& argument : arguments) {
    if (argument.IsEmpty()) {
      list.emplace_back();
      continue;
    }
    const char* utf8 = argument.Utf8();
    if (utf8 == nullptr) return -1;
    list.emplace_back(utf8);
  }
  // The program's own name is a path the new program reads back.
  list[0] = platform::NativePath(list[0].c_str());
  platform::ProcessControl* control = platform::GetProcessControl();
  if (!control->StartProcess(path, list)) return -1;
  control->ExitProcess(0);
  return 0;
}

namespace {

// One depth of the tree: its folders, and what reading each gave.
struct StaleSweepLevel {
  platform::StaleSweep* sweep;
  const std::vector<platform::StaleSweepFolder>* folders;
  bool (*aborted)(void*);
  void* context;
  std::vector<std::vector<platform::StaleSweepFolder>> below;
  std::vector<size_t> removed;
  std::vector<std::vector<uint32_t>> kept;
  std::vector<char> complete;
};

void SweepFolder(void* context, size_t index) {
  StaleSweepLevel* level = static_cast<StaleSweepLevel*>(context);
  if (level->aborted != nullptr && level->aborted(level->context)) return;
  level->complete[index] = platform::RemoveStaleReplacementFilesIn(
      level->sweep, (*level->folders)[index], &level->below[index], &level->removed[index],
      &level->kept[index]);
}

// The markers of processes other than this one that no longer run: they
// may have left new files and make no more. Asked once, before the sweep:
// a writer that ends while the sweep reads the tree may leave files in
// folders already read, so its marker must stay for the next sweep.
std::vector<platform::WriterMarker> EndedWriters(
    const std::vector<platform::WriterMarker>& markers) {
  const uint32_t self = platform::CurrentProcessId();
  std::vector<platform::WriterMarker> ended;
  for (const platform::WriterMarker& marker : markers) {
    if (marker.processId != self && !platform::ProcessRuns(marker.processId)) {
      ended.push_back(marker);
    }
  }
  return ended;
}

// Of the ended writers, those whose every new file the sweep removed. A
// writer whose id a new process got while the sweep ran had its files
// kept, and keeps its marker for a later sweep; one whose id runs again
// now may be a new process that made a marker of the same name since
// another sweep removed the old one.
std::vector<platform::WriterMarker> SweptWriters(const std::vector<platform::WriterMarker>& ended,
                                                 const std::set<uint32_t>& kept) {
  std::vector<platform::WriterMarker> swept;
  for (const platform::WriterMarker& marker : ended) {
    if (kept.count(marker.processId) == 0 && !platform::ProcessRuns(marker.processId)) {
      swept.push_back(marker);
    }
  }
  return swept;
}

}  // namespace

size_t RemoveStaleReplacementFiles(const char* folder, bool (*aborted)(void* context),
                                   void* context) {
  if (folder == nullptr || *folder == '\0') return 0;
  std::vector<platform::WriterMarker> markers;
  const platform::WriterMarkers found = platform::ListWriterMarkers(folder, &markers);
  if (found == platform::WriterMarkers::kNone) return 0;
  const std::vector<platform::WriterMarker> ended = EndedWriters(markers);
  if (found == platform::WriterMarkers::kListed && ended.empty()) return 0;
  platform::StaleSweep* sweep = platform::BeginStaleSweep(folder);
  if (sweep == nullptr) return 0;
  size_t removed = 0;
  bool complete = true;
  // The ids whose new files the sweep left because a process ran under
  // them when it came to them.
  std::set<uint32_t> kept;
  std::vector<platform::StaleSweepFolder> folders(1);
  while (!folders.empty()) {
    if (aborted != nullptr && aborted(context)) {
      complete = false;
      break;
    }
    StaleSweepLevel level{sweep,
                          &folders,
                          aborted,
                          context,
                          std::vector<std::vector<platform::StaleSweepFolder>>(folders.size()),
                          std::vector<size_t>(folders.size(), 0),
                          std::vector<std::vector<uint32_t>>(folders.size()),
                          std::vector<char>(folders.size(), 0)};
    GenThread::ParallelFor(folders.size(), &SweepFolder, &level);
    std::vector<platform::StaleSweepFolder> next;
    for (size_t k = 0; k < folders.size(); ++k) {
      removed += level.removed[k];
      if (!level.complete[k]) complete = false;
      for (platform::StaleSweepFolder& below : level.below[k]) next.push_back(std::move(below));
      kept.insert(level.kept[k].begin(), level.kept[k].end());
    }
    folders.swap(next);
  }
  platform::EndStaleSweep(sweep);
  if (complete && found == platform::WriterMarkers::kListed) {
    platform::RemoveEndedWriterMarkers(folder, SweptWriters(ended, kept));
  }
  return removed;
}
