// Reads the application's data files (string tables, texts, the system
// configuration): the loose file in the game folder when there is one, else
// the entry of the same name in an archive. Safe to call from any thread, as
// long as no other thread writes the file or the archive at the same time.
#ifndef TRELVAN_APP_DATA_FILE_H_
#define TRELVAN_APP_DATA_FILE_H_

#include "foundation/data_io.h"
#include "foundation/wide_string.h"

namespace Trelvan {

// The bytes of the loose file at `path` (relative to the current folder,
// "\" separators), else of the entry `path` with "/" separators in the YAV
// archive `archiveName`, opened read only. The bytes are followed by one 0
// byte that the size does not count, so a text file reads as a terminated
// string. A loose file that cannot be read completely is passed over for the
// archive. Null when neither gives the data (an archive that does not open
// counts as one without the entry) or the memory cannot be had. The caller
// owns the result and deletes it.
DataIO::iMemoryBuffer* LoadDataFile(const WideString& path, const WideString& archiveName);

}  // namespace Trelvan

#endif  // TRELVAN_APP_DATA_FILE_H_
