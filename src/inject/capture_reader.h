// Reads the frames of a capture file (pcap or pcapng) in file order. Built
// on libpcap where it is at hand; elsewhere replay is not available.
#pragma once

#include <cstddef>
#include <cstdint>

struct CaptureFrame {
  int link_type;  // as libpcap reports it (see capture_packet.h)
  int64_t seconds;
  int32_t microseconds;
  const uint8_t* data;  // valid only during the handler call
  uint32_t captured_length;
};

// Returns false to stop reading.
typedef bool (*CaptureFrameHandler)(const CaptureFrame& frame, void* context);

// False when this build cannot read capture files.
bool IsReplayAvailable();

// Hands every frame of the file to `handler` until it returns false. False,
// with a message in `error`, when the file cannot be opened or read.
bool ReadCaptureFile(const char* path, CaptureFrameHandler handler, void* context, char* error,
                     size_t error_size);
