/* A producer program as a user writes one against the installed SDK: sends
 * COUNT packets of SIZE payload bytes to NODE through the producer library.
 * Payload: bytes 0..7 the packet's number, big-endian, then "brellowin "
 * over and over (what the injector sends, so the same checks apply).
 *
 *   sdk_producer NODE COUNT SIZE udp|tcp SRC_ADDR DST_ADDR
 *
 * Addresses as 32-bit numbers (0x0A000001 is 10.0.0.1); ports 7000 and
 * 7001. Prints the library's version first. */
#include <brellowin_producer.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  static unsigned char payload[BRELLOWIN_MAX_PAYLOAD];
  static const char pattern[] = "brellowin ";
  BrellowinProducer* producer;
  BrellowinPacket packet;
  BrellowinResult result;
  long count, size, q;
  int node, i;

  if (argc != 7) {
    fprintf(stderr, "usage: sdk_producer NODE COUNT SIZE udp|tcp SRC_ADDR DST_ADDR\n");
    return 2;
  }
  node = atoi(argv[1]);
  count = atol(argv[2]);
  size = atol(argv[3]);
  if (size < 8 || size > (long)BRELLOWIN_MAX_PAYLOAD) return 2;
  printf("brellowin_version %s\n", brellowin_version());

  result = brellowin_open(&producer);
  if (result != BRELLOWIN_OK) {
    fprintf(stderr, "brellowin_open: %s (%s, error %ld)\n", brellowin_result_text(result),
            brellowin_failed_object(), brellowin_system_error());
    return 1;
  }
  for (i = 8; i < size; i++) payload[i] = (unsigned char)pattern[(i - 8) % (sizeof pattern - 1)];
  memset(&packet, 0, sizeof packet);
  packet.src_addr = (uint32_t)strtoul(argv[5], NULL, 0);
  packet.dst_addr = (uint32_t)strtoul(argv[6], NULL, 0);
  packet.src_port = 7000;
  packet.dst_port = 7001;
  packet.protocol = strcmp(argv[4], "tcp") == 0 ? BRELLOWIN_TCP : BRELLOWIN_UDP;
  packet.payload = payload;
  packet.payload_length = (uint32_t)size;
  for (q = 0; q < count; q++) {
    for (i = 0; i < 8; i++) payload[i] = (unsigned char)((unsigned long long)q >> (56 - 8 * i));
    result = brellowin_submit(producer, node, &packet, 30000);
    if (result != BRELLOWIN_OK) {
      fprintf(stderr, "brellowin_submit of packet %ld: %s\n", q, brellowin_result_text(result));
      brellowin_close(producer);
      return 1;
    }
  }
  brellowin_close(producer);
  printf("Sent %ld packets\n", count);
  return 0;
}
