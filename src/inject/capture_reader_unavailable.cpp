// The capture reader of builds without libpcap (Linux without libpcap-dev,
// Windows with BRELLOWIN_WINDOWS_LIBPCAP off): replay is not available.
#include <cstdio>

#include "inject/capture_reader.h"

bool IsReplayAvailable() { return false; }

bool ReadCaptureFile(const char*, CaptureFrameHandler, void*, char* error, size_t error_size) {
  std::snprintf(error, error_size, "replay is not available in this build");
  return false;
}
