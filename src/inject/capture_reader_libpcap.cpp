// Capture files read with libpcap, which knows both pcap and pcapng.
#include <pcap/pcap.h>

#include <cstdio>

#include "inject/capture_reader.h"

// Opens the capture offline, then pulls one record at a time and hands it to the handler, until
// the file ends, a read fails or the handler declines more. Once the open has worked, each way out
// of the loop passes through pcap_close.
bool IsReplayAvailable() { return true; }

bool ReadCaptureFile(const char* path, CaptureFrameHandler handler, void* context, char* error,
                     size_t error_size) {
  char pcap_error[PCAP_ERRBUF_SIZE];
  pcap_t* capture = pcap_open_offline(path, pcap_error);
  if (capture == nullptr) {
    std::snprintf(error, error_size, "%s", pcap_error);
    return false;
  }
  const int link_type = pcap_datalink(capture);
  bool read = true;
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int next = pcap_next_ex(capture, &header, &data);
    if (next == PCAP_ERROR_BREAK) break;  // end of file
    if (next != 1) {
      std::snprintf(error, error_size, "%s", pcap_geterr(capture));
      read = false;
      break;
    }
    const CaptureFrame frame = {link_type, int64_t(header->ts.tv_sec),
                                int32_t(header->ts.tv_usec), data, header->caplen};
    // A handler that stops early is no read error, so `read` stays true.
    if (!handler(frame, context)) break;
  }
  pcap_close(capture);
  return read;
}
