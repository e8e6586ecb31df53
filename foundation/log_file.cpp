#include "foundation/log_file.h"

#include <map>
#include <string>
#include <vector>

#include "foundation/file_system.h"
#include "foundation/format.h"

namespace {

// Longest formatted line, in UTF-16 units, that is written.
constexpr size_t kMaxLineUnits = 2047;
// Silence after a failed write, in seconds.
constexpr int64_t kPauseSeconds = 15;

bool HasText(const WideString& s) { return !s.IsEmpty() && s.Length() > 0; }

bool SameDay(const Clock::LocalTime& a, const Clock::LocalTime& b) {
  return a.day == b.day && a.month == b.month && a.year == b.year;
}

}  // namespace

LogFile::LogFile() = default;

LogFile::~LogFile() { Close(); }

void LogFile::Init(const char* folder, const char* prefix, int32_t level, bool dated) {
  const WideString wideFolder(folder);
  const WideString widePrefix(prefix);
  Init(wideFolder.Text(), widePrefix.Text(), level, dated);
}

void LogFile::Init(const char16_t* folder, const char16_t* prefix, int32_t level, bool dated) {
  GenThread::AutoMutex lock(&mutex_);
  CloseLocked();
  folder_ = WideString(folder);
  prefix_ = WideString(prefix);
  dated_ = dated;
  fileDate_ = Clock::LocalTime();
  pauseUntil_ = 0;
  if (!HasText(folder_) || !HasText(prefix_)) level = -1;
  level_.store(level, std::memory_order_relaxed);
}

bool LogFile::Open() {
  GenThread::AutoMutex lock(&mutex_);
  Clock::LocalTime date;
  if (!Clock::LocalTimeAt(Clock::WallSeconds(), &date)) {
    CloseLocked();
    return false;
  }
  return OpenLocked(date);
}

void LogFile::Close() {
  GenThread::AutoMutex lock(&mutex_);
  CloseLocked();
}

bool LogFile::OpenLocked(const Clock::LocalTime& date) {
  CloseLocked();
  if (GetLevel() < 0) return false;
  const std::string name = dated_ ? FormatNarrow("%ls/%ls.%02d%02d%02d.Log", folder_, prefix_,
                                                 date.month, date.day, date.year % 100)
                                  : FormatNarrow("%ls/%ls.Log", folder_, prefix_);
  // Shared for appending: the process this one replaces (a restart, the
  // copied program) may still hold today's file, and its lines and ours
  // must all arrive.
  platform::FileHandle file =
      platform::OpenFile(name.c_str(), platform::kFileAppend, platform::kOpenAlways);
  if (file == platform::kNoFile) return false;
  file_ = file;
  return true;
}

void LogFile::CloseLocked() {
  if (file_ == platform::kNoFile) return;
  platform::CloseFile(file_);
  file_ = platform::kNoFile;
}

void LogFile::WriteLine(int32_t level, bool stamp, bool newline, const char16_t* text, int length) {
  GenThread::AutoMutex lock(&mutex_);
  const int32_t configured = GetLevel();
  if (configured < 0) return;

  const int64_t now = Clock::WallSeconds();
  Clock::LocalTime local;
  if (!Clock::LocalTimeAt(now, &local)) return;
  if (pauseUntil_ != 0) {
    if (now < pauseUntil_) return;
    pauseUntil_ = 0;
  }

  // Even a filtered line opens the file and moves to the new day's file.
  if (dated_ && file_ != platform::kNoFile && !SameDay(fileDate_, local)) CloseLocked();
  if (file_ == platform::kNoFile && !OpenLocked(local)) return;
  fileDate_ = local;
  if (level > configured || text == nullptr) return;

  std::u16string line;
  if (stamp) {
    AppendFormat(&line, u"[%04d/%02d/%02d %02d:%02d:%02d] ", local.year, local.month, local.day,
                 local.hour, local.minute, local.second);
  }
  line.append(text, static_cast<size_t>(length));
  if (newline && (length == 0 || text[length - 1] != u'\n')) line += u'\n';

  const int bytes = Utf8Length(line.data(), static_cast<int>(line.size()));
  if (bytes < 0) return;
  std::string utf8(static_cast<size_t>(bytes) + 1, '\0');
  if (!Utf16ToUtf8(&utf8[0], bytes + 1, line.data(), static_cast<int>(line.size()))) return;
  utf8.resize(static_cast<size_t>(bytes));

  // The files are text files of the system's platform: CR LF line ends.
  std::string out;
  out.reserve(utf8.size() + 8);
  for (char c : utf8) {
    if (c == '\n') out += '\r';
    out += c;
  }

  // Each write reaches the operating system at once (no buffering here), so
  // nothing is lost when the process dies after it.
  uint32_t written = 0;
  if (!platform::WriteFile(file_, out.data(), static_cast<uint32_t>(out.size()), &written)) {
    CloseLocked();
    pauseUntil_ = now + kPauseSeconds;
  }
}

LogFileW::LogFileW() = default;

LogFileW::~LogFileW() = default;

void LogFileW::LogV(int32_t level, const char* format, Logger::ArgList args) {
  LogExV(level, true, true, format, args);
}

void LogFileW::LogExV(int32_t level, bool stamp, bool newline, const char* format,
                      Logger::ArgList args) {
  const int32_t configured = GetLevel();
  if (configured < 0) return;
  // Checked before formatting, which is the costly part of a line.
  if (level > configured) {
    WriteLine(level, stamp, newline, nullptr, 0);
    return;
  }
  if (format == nullptr) return;
  const WideFromUtf8 wideFormat(format);
  std::u16string text;
  AppendFormatArgs(&text, wideFormat.Get(), args.args, args.count);
  if (text.empty() || text.size() > kMaxLineUnits) return;
  WriteLine(level, stamp, newline, text.data(), static_cast<int>(text.size()));
}

int RotateLogs(const char16_t* folder, const char16_t* prefix, int keep) {
  const WideString dir(folder);
  const WideString start(prefix);
  int32_t listed = 0;
  ListDirectory(dir, nullptr, &listed);
  if (listed <= 0) return 0;
  std::vector<FileInfo> entries(static_cast<size_t>(listed));
  ListDirectory(dir, entries.data(), &listed);

  // Oldest first; of candidates with the same second only the first listed
  // takes part, though every candidate is counted.
  std::map<int64_t, WideString> byTime;
  int count = 0;
  for (int32_t i = 0; i < listed && i < static_cast<int32_t>(entries.size()); ++i) {
    const WideString name(entries[static_cast<size_t>(i)].name);
    if (name.CompareNoCaseN(start.Text(), start.Length()) != 0) continue;
    if (name.RFind(u".Log", 0) != 3) continue;
    ++count;
    byTime.emplace(entries[static_cast<size_t>(i)].modificationTime, name);
  }

  int deleted = 0;
  for (auto it = byTime.begin(); it != byTime.end() && count > keep; ++it) {
    WideString path;
    JoinPath(dir, it->second, &path);
    RemoveFile(path);
    --count;
    ++deleted;
  }
  return deleted;
}
