// The plug-in's two operations: the multi-disc next-file search and the
// empty one. Each runs inside the frame, on the installer's calling thread.
#ifndef SARNIC_NEXT_FILE_H_
#define SARNIC_NEXT_FILE_H_

#include <cstddef>

#include "plugin/nsis_context.h"

namespace Varnock {
namespace NSIS {

// The drive list is first asked for with this many characters.
constexpr size_t kDriveListSize = 100;
constexpr size_t kMediaReplySize = 100;

// Pops "Filename", "Current Path", "Disk Message" and "Disk Title" and
// pushes the folder that holds the file now: the current path, the same
// path on another drive, or the current path after the user inserted the
// next disc. Cancelling the prompt throws NsisException("User Canceled", 10).
void GetNextFileImpl(NsisContext& context);
void NullImpl(NsisContext& context);

}  // namespace NSIS
}  // namespace Varnock

#endif  // SARNIC_NEXT_FILE_H_
