// Capture filters through libpcap's compiler, run on raw IPv4 packets.
#include <pcap/pcap.h>

#include <cstdio>

#include "extcap/capture_filter.h"

// Holds one compiled filter for the whole process: a successful compile sets the flag, and from
// then on each packet is run through the program; before that, every packet passes.
static bool filter_compiled = false;
static bpf_program program;

bool CompileCaptureFilter(const char* expression, char* error, size_t size) {
  pcap_t* dead = pcap_open_dead(DLT_RAW, 65535);
  if (dead == nullptr) {
    std::snprintf(error, size, "libpcap could not set up a raw IP capture");
    return false;
  }
  if (pcap_compile(dead, &program, expression, 1, PCAP_NETMASK_UNKNOWN) != 0) {
    // The message lives inside the handle, so it is copied out before the close.
    std::snprintf(error, size, "%s", pcap_geterr(dead));
    pcap_close(dead);
    return false;
  }
  pcap_close(dead);
  filter_compiled = true;
  return true;
}

bool PassesCaptureFilter(const uint8_t* packet, uint32_t length) {
  if (!filter_compiled) return true;
  pcap_pkthdr header = {};
  header.caplen = length;
  header.len = length;
  return pcap_offline_filter(&program, &header, packet) != 0;
}
