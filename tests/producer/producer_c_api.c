/* Built as C against the shared library: the public header is C, and the
 * library exports its interface. */
#include "producer/brellowin_producer.h"

#include "producer_c_api.h"

int SubmitFromC(int node, const void* payload, uint32_t length) {
  BrellowinProducer* producer = 0;
  BrellowinResult result = brellowin_open(&producer);
  if (result == BRELLOWIN_OK) {
    BrellowinPacket packet = {0x0A000001, 0x0A000002, 5000, 6000, BRELLOWIN_UDP, 0, 0, 0};
    packet.payload = payload;
    packet.payload_length = length;
    result = brellowin_submit(producer, node, &packet, 0);
    brellowin_close(producer);
  }
  return (int)result;
}
