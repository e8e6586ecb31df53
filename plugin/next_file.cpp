#include "plugin/next_file.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/exception.h"
#include "plugin/window_system.h"

using namespace WindowSystem;

namespace Varnock {
namespace NSIS {
namespace {

const char kAlias[] = "InstCDDrive";

std::vector<std::string> DriveRoots() {
  std::vector<char> buffer(kDriveListSize, '\0');
  uint32_t length = LogicalDriveStrings(static_cast<uint32_t>(buffer.size()), buffer.data());
  if (length >= buffer.size()) {
    // The list did not fit; the call told how much room it needs.
    buffer.assign(length + 1, '\0');
    length = LogicalDriveStrings(static_cast<uint32_t>(buffer.size()), buffer.data());
    if (length >= buffer.size()) length = 0;
  }
  std::vector<std::string> roots;
  size_t position = 0;
  while (position < length && buffer[position] != '\0') {
    std::string root(&buffer[position]);
    position += root.size() + 1;
    roots.push_back(root);
  }
  return roots;
}

bool IsCdRom(const std::string& drive) {
  if (drive.size() != 3 || drive[1] != ':' || drive[2] != '\\') return false;
  return DriveType(drive) == kDriveCdRom;
}

// Every call that opens the tray's alias closes it again, so that a later
// call opens its own drive under the same alias.
class MediaAlias {
 public:
  MediaAlias() = default;
  MediaAlias(const MediaAlias&) = delete;
  MediaAlias& operator=(const MediaAlias&) = delete;
  ~MediaAlias() {
    if (opened_) MediaCommand(std::string("close ") + kAlias, kMediaReplySize);
  }
  void Open(const std::string& drive) {
    MediaCommand("open " + drive + " type CDAudio alias " + kAlias, kMediaReplySize);
    opened_ = true;
  }

 private:
  bool opened_ = false;
};

}  // namespace

void GetNextFileImpl(NsisContext& context) {
  NsisArguments arguments(&context.Stack());
  std::string filename, current_path, message, title;
  arguments.PopRequired(&filename, "Filename");
  arguments.PopRequired(&current_path, "Current Path");
  arguments.PopRequired(&message, "Disk Message");
  arguments.PopRequired(&title, "Disk Title");

  const std::string candidate = current_path + filename;
  const std::string drive = current_path.substr(0, 3);

  if (PathExists(candidate)) {
    context.Stack().Push(current_path);
    return;
  }
  for (const std::string& root : DriveRoots()) {
    if ((DriveType(root) & 7) == kDriveUnknown) continue;
    // Named here, not left to the runtime, whose wording differs.
    if (current_path.size() < 2) throw std::out_of_range("invalid string position");
    const std::string folder = root + current_path.substr(2);
    if (PathExists(folder + filename)) {
      context.Stack().Push(folder);
      return;
    }
  }

  // From here on only the current path is looked at, once the user says
  // the disc is in; a drive that reports no medium is not even looked at.
  const bool cdrom = IsCdRom(drive);
  MediaAlias alias;
  if (cdrom) alias.Open(drive);
  for (;;) {
    if (cdrom) MediaCommand(std::string("set ") + kAlias + " door open wait", kMediaReplySize);
    // Anything but Retry ends the search: a box that could not be shown
    // would otherwise come back at once, for ever.
    if (MessageBoxRetryCancel(context.Parent(), message, title) != kAnswerRetry) {
      throw NsisException("User Canceled", 10);
    }
    if (cdrom) {
      MediaCommand(std::string("set ") + kAlias + " door closed wait", kMediaReplySize);
      std::string media =
          MediaCommand(std::string("status ") + kAlias + " media present", kMediaReplySize);
      if (!media.empty() && media[0] == 'f') continue;
    }
    if (PathExists(candidate)) {
      context.Stack().Push(current_path);
      return;
    }
  }
}

void NullImpl(NsisContext&) {}

}  // namespace NSIS
}  // namespace Varnock
