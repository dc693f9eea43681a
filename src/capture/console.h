// Console reporting: one formatted line on standard output, flushed at once
// so that a console redirected to a file or a pipe shows it immediately.
#pragma once

#if defined(__GNUC__)
#define CONSOLE_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define CONSOLE_FORMAT
#endif

void ConsolePrint(const char* format, ...) CONSOLE_FORMAT;
