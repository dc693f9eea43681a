// The system error code on POSIX. Every failing call of this layer leaves its
// cause in errno; clean-up after a failure puts it back.
#include <cerrno>

#include "platform/platform.h"

long OsLastError() { return errno; }
