// Console reporting; see console.h.
#include "capture/console.h"

#include <cstdarg>
#include <cstdio>

// Both functions forward their variadic arguments to vprintf as a va_list, then flush stdout
// before returning.
void ConsoleLine(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  // fputs, unlike puts, adds no line feed of its own after CONSOLE_LINE_END.
  std::fputs(CONSOLE_LINE_END, stdout);
  std::fflush(stdout);
}

void ConsolePrint(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::fflush(stdout);
}
