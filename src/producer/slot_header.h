// The slot header the producer library writes for a packet, for the library
// and for tools that take the mutex and signal the node themselves.
#pragma once

#include <cstring>

#include "producer/brellowin_producer.h"
#include "slot_area/slot_area.h"

inline SlotHeader SlotHeaderOf(NodeNumber node, const BrellowinPacket& packet) {
  SlotHeader header;
  std::memset(&header, 0, sizeof header);  // the bytes no relay reads stay zero
  header.node = node;
  header.src_addr = packet.src_addr;
  header.src_port = packet.src_port;
  header.dst_addr = packet.dst_addr;
  header.dst_port = packet.dst_port;
  header.protocol = packet.protocol;
  header.time_fraction = packet.time_fraction;
  return header;
}
