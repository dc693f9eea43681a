// The capture filter Wireshark hands to the extcap (dumpcap does not apply
// it to an extcap's stream), compiled for raw IPv4 packets. Built with
// libpcap where the build has it; elsewhere every filter is refused.
#pragma once

#include <cstddef>
#include <cstdint>

// Compiles `expression`; false with the reason in `error` (size bytes).
bool CompileCaptureFilter(const char* expression, char* error, size_t size);
// True when the packet passes the compiled filter, or no filter was compiled.
bool PassesCaptureFilter(const uint8_t* packet, uint32_t length);
