// The packets the library puts into a lane, whole from their IP header on:
// the check of one a caller gives, and the one built for a BrellowinPacket
// with the headers that the relay builds for a slot (capture/packet_headers.h)
// but for TCP's sequence and acknowledgment numbers and flags, which a
// real sender's are.
#pragma once

#include <cstdint>

#include "producer/brellowin_producer.h"

// TCP flags of the segments built: data is pushed; an empty segment is a
// pure acknowledgment. Both acknowledge the other direction's bytes.
constexpr uint8_t kTcpFlagPush = 0x08;
constexpr uint8_t kTcpFlagAck = 0x10;

// True for an IPv4 packet (header length 5 words or more, within the
// packet) whose total length is `length`, or an IPv6 packet whose 40 bytes
// and payload length make `length`; at most 65,535 bytes.
bool IsWholeIpPacket(const void* bytes, uint32_t length);

// The bytes of the packet built for `packet` (its arguments checked).
uint32_t BuiltPacketLength(const BrellowinPacket& packet);

// Writes the IPv4 packet for `packet` to `out` (BuiltPacketLength bytes),
// checksums right. For TCP, `sequence` is the payload's first byte's and
// `acknowledgment` the next byte awaited from the other direction.
void BuildPacket(const BrellowinPacket& packet, uint32_t sequence, uint32_t acknowledgment,
                 uint8_t* out);
