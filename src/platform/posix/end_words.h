// The words that every end of the process but a forced kill sets to 0
// (OsZeroAtEnd), shared by the POSIX files that run at those ends.
#pragma once

// Async-signal-safe: stores only, and only in the process that asked.
void ZeroWordsAtEnd();
