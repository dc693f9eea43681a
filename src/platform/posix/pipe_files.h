// The files of a relay's pipe on POSIX, shared by the relay that serves it
// and the programs that look at it: the FIFO at the pipe's path, and the
// lock file beside it whose exclusive flock marks the FIFO's one server.
#pragma once

#include <sys/stat.h>

#include <cstddef>

// "<pipe path>.lock"; false, with ENAMETOOLONG, when it does not fit.
bool PipeLockPath(const char* pipe_path, char* lock_path, size_t size);

// A FIFO of this user that nobody else may open: the only kind a relay
// serves and a capture client reads. Else false, with errno EEXIST (no
// FIFO), EPERM (another user's) or EACCES (open to others).
bool IsPrivateFifo(const struct stat& status);
