#pragma once

#include <sys/types.h>

namespace lamello {

// Nine of ITK 5.2's writers ignore a failed write (a full disk, an I/O
// error) and report success, so the tool checks the writes itself. While
// watching, a write call of the process that the C library cuts short on a
// watched file is completed by calling it again for the rest, as a careful
// caller would; a real failure is noted and reported to its caller as done.
// The run fails on the note at the commit anyway, and the libraries' own
// error paths are unsafe: ITK's PNG writer frees memory that is still in use
// when libpng fails to write, GDCM asserts. Watched are only the files that
// the run writes: those open for writing in the staging folder `stagedFiles`
// (a descriptor of it, which the watch keeps a copy of), or the one output
// written in place, `device` and `file`. Every other call passes through
// unchanged. lamello's own writers do not go through the watch: they write
// with writeFully (common/full_write.h), which checks its own calls.
void watchStagedWrites(int stagedFiles);
void watchWrites(dev_t device, ino_t file);
void stopWatchingWrites();

// The errno of the first failed write since watching began, -1 when a write
// made no progress without an error, 0 for none.
int firstFailedWrite();

} // namespace lamello
