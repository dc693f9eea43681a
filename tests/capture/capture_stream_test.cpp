// What the capture stream puts through the pipe, write by write, with the
// scripted platform standing in for the pipe and the clock.
#include "capture/capture_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/pipe_connection.h"
#include "fake_platform/fake_platform.h"

namespace {

void StartConnected() {
  ResetFakePlatform();
  pipe_state = PipeState{nullptr, {0}, 0, 0, 0, 0};
  testing::internal::CaptureStdout();
  CreatePipe(1);
  ConnectClient();
  testing::internal::GetCapturedStdout();
  Fake().write_lengths.clear();
}

uint32_t Word(const std::string& bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

SlotHeader Header(int32_t protocol, uint16_t time_fraction) {
  SlotHeader header = {};
  header.src_addr = 0x0A000001;
  header.dst_addr = 0x0A000002;
  header.src_port = 1000;
  header.dst_port = 2000;
  header.protocol = protocol;
  header.time_fraction = time_fraction;
  return header;
}

TEST(CaptureStream, GlobalHeaderIsTheClassicRawIpHeaderInSevenWrites) {
  StartConnected();
  WriteGlobalHeader();
  const unsigned char expected[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0,    0,    0, 0,
                                      0,    0,    0,    0,    0xFF, 0xFF, 0, 0, 0x65, 0, 0, 0};
  EXPECT_EQ(Fake().written, std::string(reinterpret_cast<const char*>(expected), 24));
  EXPECT_EQ(Fake().write_lengths, (std::vector<uint32_t>{4, 2, 2, 4, 4, 4, 4}));
}

TEST(CaptureStream, RecordsAreFourWritesWithTheirLengths) {
  const struct {
    int32_t protocol;
    uint32_t n;
    uint32_t incl_len;
    std::vector<uint32_t> writes;
  } cases[] = {
      {17, 3, 31, {16, 20, 8, 3}},
      {1, 0, 40, {16, 20, 20, 0}},
      {1, 65535, 65575, {16, 20, 20, 65535}},
      {17, 65535, 65563, {16, 20, 8, 65535}},
  };
  static uint8_t payload[65535];
  for (const auto& c : cases) {
    StartConnected();
    EXPECT_TRUE(WritePacketRecord(Header(c.protocol, 7), payload, c.n));
    EXPECT_EQ(Fake().write_lengths, c.writes);
    ASSERT_EQ(Fake().written.size(), 16 + 20 + (c.protocol == 1 ? 20 : 8) + c.n);
    EXPECT_EQ(Word(Fake().written, 8), c.incl_len);
    EXPECT_EQ(Word(Fake().written, 12), c.incl_len);
  }
}

TEST(CaptureStream, TimestampIsTheClocksLowBitsAndTheProducersFraction) {
  for (uint16_t fraction : {uint16_t(0), uint16_t(12345), uint16_t(65535)}) {
    StartConnected();
    Fake().calendar_seconds = 0x1'8765'4321LL;
    WritePacketRecord(Header(17, fraction), nullptr, 0);
    EXPECT_EQ(Word(Fake().written, 0), 0x87654321u);
    EXPECT_EQ(Word(Fake().written, 4), fraction);
  }
}

TEST(CaptureStream, LostClientMidRecordAttemptsEveryWriteAndTellsTheCaller) {
  StartConnected();
  Fake().write = {{true, 0}, {false, 232}};
  testing::internal::CaptureStdout();
  const uint8_t payload[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(WritePacketRecord(Header(1, 0), payload, 5));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error communicating to the client due to the connection lost [err: 232]\n\r");
  EXPECT_EQ(Fake().write_lengths, (std::vector<uint32_t>{16, 20, 20, 5}));
  EXPECT_FALSE(IsConnected());
  // Nothing reaches a client that is not connected, even if the bytes go out.
  EXPECT_FALSE(WritePacketRecord(Header(1, 0), payload, 5));
}

}  // namespace
