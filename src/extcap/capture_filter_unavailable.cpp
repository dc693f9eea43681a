// Builds without libpcap (see cmake/libpcap.cmake): a capture filter is
// refused, never silently ignored.
#include <cstdio>

#include "extcap/capture_filter.h"

bool CompileCaptureFilter(const char*, char* error, size_t size) {
  std::snprintf(error, size,
                "capture filters are not available in this build of brellowin-extcap; "
                "capture without one and use a display filter");
  return false;
}

bool PassesCaptureFilter(const uint8_t*, uint32_t) { return true; }
