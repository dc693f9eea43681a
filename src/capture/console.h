// Console reporting: formatted text on standard output, flushed at once so
// that a console redirected to a file or a pipe shows it immediately.
#pragma once

#if defined(__GNUC__)
#define CONSOLE_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define CONSOLE_FORMAT
#endif

// How the relay's console lines end: a line feed, then a carriage return.
#define CONSOLE_LINE_END "\n\r"

// One line: the text, then CONSOLE_LINE_END.
void ConsoleLine(const char* format, ...) CONSOLE_FORMAT;

// The text as it stands, no line end added (for the one message that ends
// in a line feed alone, and for text that carries its own end).
void ConsolePrint(const char* format, ...) CONSOLE_FORMAT;
