// A C++ producer program built against the installed SDK with
// find_package(BrellowinProducer): the C interface seen from C++. Same
// arguments, payload and output as sdk_producer.c.
#include <brellowin_producer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Exit status 2 means unusable arguments, 1 a failed library call, 0 that every submit succeeded.
int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: sdk_producer_cxx NODE COUNT SIZE udp|tcp SRC_ADDR DST_ADDR\n");
    return 2;
  }
  const int node = std::atoi(argv[1]);
  const long count = std::atol(argv[2]);
  const long size = std::atol(argv[3]);
  // The lower bound leaves room for the packet number in bytes 0..7; it also keeps a negative size
  // from reaching the unsigned cast below.
  if (size < 8 || size > long(BRELLOWIN_MAX_PAYLOAD)) return 2;
  std::printf("brellowin_version %s\n", brellowin_version());

  BrellowinProducer* producer = nullptr;
  BrellowinResult result = brellowin_open(&producer);
  if (result != BRELLOWIN_OK) {
    std::fprintf(stderr, "brellowin_open: %s\n", brellowin_result_text(result));
    return 1;
  }
  const std::string pattern = "brellowin ";
  std::vector<unsigned char> payload(static_cast<size_t>(size));
  // With a size of 20, bytes 8..17 hold the whole pattern and 18..19 its first two letters.
  for (size_t i = 8; i < payload.size(); i++) payload[i] = pattern[(i - 8) % pattern.size()];
  BrellowinPacket packet = {};
  // Base 0 lets the prefix decide: 0x means hexadecimal, a leading 0 octal, otherwise decimal.
  packet.src_addr = uint32_t(std::strtoul(argv[5], nullptr, 0));
  packet.dst_addr = uint32_t(std::strtoul(argv[6], nullptr, 0));
  packet.src_port = 7000;
  packet.dst_port = 7001;
  packet.protocol = std::string(argv[4]) == "tcp" ? BRELLOWIN_TCP : BRELLOWIN_UDP;
  // The packet keeps this pointer for all submits, so the vector must not be resized from here on.
  packet.payload = payload.data();
  packet.payload_length = uint32_t(payload.size());
  for (long q = 0; q < count; q++) {
    // Highest byte first: for q = 258, byte 6 becomes 1, byte 7 becomes 2 and the rest 0.
    for (int i = 0; i < 8; i++) payload[size_t(i)] = uint8_t(uint64_t(q) >> (56 - 8 * i));
    result = brellowin_submit(producer, node, &packet, 30000);
    if (result != BRELLOWIN_OK) {
      std::fprintf(stderr, "brellowin_submit of packet %ld: %s\n", q, brellowin_result_text(result));
      brellowin_close(producer);
      return 1;
    }
  }
  brellowin_close(producer);
  std::printf("Sent %ld packets\n", count);
  return 0;
}
