// The numbers of IPv4 and its link layer that the packet synthesis, the
// injector's frame parser and the demo capture share.
#pragma once

#include <cstdint>

constexpr uint8_t kIpProtocolTcp = 6;
constexpr uint8_t kIpProtocolUdp = 17;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
