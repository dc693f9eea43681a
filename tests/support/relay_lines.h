// The relay's console lines as the tests and the benchmarks expect them,
// written once for every C++ test and benchmark.
#pragma once

#include <string>

constexpr char kWaitingPrefix[] = "Waiting for Wireshark to connect on the pipe: ";
constexpr char kPipeCreatedLine[] = "Pipe created! \n\r";
constexpr char kConnectedLine[] = "Wireshark connected. Packages are on their way... \n\r";
constexpr char kHeaderLine[] = "Wrote pcap global header.\n\r";
constexpr char kConnectionLostPrefix[] =
    "Error communicating to the client due to the connection lost [err: ";

// The line the relay prints while it waits for a client on `pipe_name`.
inline std::string WaitingLine(const std::string& pipe_name) {
  return kWaitingPrefix + pipe_name + " ...\n\r";
}
