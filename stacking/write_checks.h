#pragma once

#include <sys/types.h>

namespace lamello {

// Nine of ITK 5.2's writers ignore a failed write (a full disk, an I/O
// error) and report success, so the tool checks the writes itself: while
// watching, every write call of the process that fails, or writes less than
// it was given, on a regular file of `device` is noted, and reported to its
// caller as done. The run fails on the note at the commit anyway, and the
// libraries' own error paths are unsafe: ITK's PNG writer frees memory that
// is still in use when libpng fails to write, GDCM asserts. Standard output
// and standard error are not watched.
void watchWrites(dev_t device);
void stopWatchingWrites();

// The errno of the first failed write since watching began, -1 when the
// only failures were writes cut short, 0 for none.
int firstFailedWrite();

} // namespace lamello
