// What the capture stream puts through the pipe: the global header and the
// records as the relay builds and holds them, with the scripted platform
// standing in for the pipe and the clock.
#include "capture/capture_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/pipe_connection.h"
#include "fake_platform/fake_platform.h"

namespace {

// A fresh pipe connection for node 1 with a client connected.
void StartConnected(PipeState* pipe_state) {
  ResetFakePlatform();
  *pipe_state = PipeState{};
  testing::internal::CaptureStdout();
  CreatePipe(pipe_state, 1);
  ConnectClient(pipe_state);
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

TEST(CaptureStream, GlobalHeaderIsTheClassicRawIpHeaderInOneWrite) {
  PipeState pipe_state;
  StartConnected(&pipe_state);
  WriteGlobalHeader(&pipe_state);
  const unsigned char expected[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2,    0,    4, 0, 0,    0,    0, 0,
                                      0,    0,    0,    0,    0xFF, 0xFF, 0, 0, 0x65, 0, 0, 0};
  EXPECT_EQ(Fake().written, std::string(reinterpret_cast<const char*>(expected), 24));
  EXPECT_EQ(Fake().write_lengths, (std::vector<uint32_t>{24}));
}

// A record as the relay holds it: drained payload at RecordHeadersLength,
// headers built in front by BuildRecordHeaders.
std::vector<uint8_t> HeldRecord(const SlotHeader& header, uint32_t payload_length,
                                uint32_t* length) {
  std::vector<uint8_t> record(kMaxRecordBytes + 1, 0xEE);  // one byte to show the end
  for (uint32_t i = 0; i < payload_length; ++i) {
    record[RecordHeadersLength(header.protocol) + i] = uint8_t(i * 7);
  }
  *length = BuildRecordHeaders(record.data(), header, payload_length);
  return record;
}

TEST(CaptureStream, RecordsAreTheirHeadersThenThePayloadInPlace) {
  const struct {
    int32_t protocol;
    uint32_t payload_length;
    uint32_t incl_len;
    uint32_t headers_length;  // record header, IPv4 header, transport header
  } cases[] = {
      {17, 3, 31, 16 + 20 + 8},
      {1, 0, 40, 16 + 20 + 20},
      {1, 65535, 65575, 16 + 20 + 20},
      {17, 65535, 65563, 16 + 20 + 8},
  };
  for (const auto& c : cases) {
    PipeState pipe_state;
    StartConnected(&pipe_state);
    uint32_t length = 0;
    const std::vector<uint8_t> record =
        HeldRecord(Header(c.protocol, 7), c.payload_length, &length);
    EXPECT_EQ(RecordHeadersLength(c.protocol), c.headers_length);
    ASSERT_EQ(length, c.headers_length + c.payload_length);
    const std::string bytes(reinterpret_cast<const char*>(record.data()), length);
    EXPECT_EQ(Word(bytes, 8), c.incl_len);
    EXPECT_EQ(Word(bytes, 12), c.incl_len);
    EXPECT_EQ(uint8_t(bytes[16]), 0x45);  // the IPv4 header follows the record header
    for (uint32_t i = 0; i < c.payload_length; ++i) {
      ASSERT_EQ(record[c.headers_length + i], uint8_t(i * 7)) << i;
    }
    EXPECT_EQ(record[length], 0xEE);  // nothing written past the record
    EXPECT_TRUE(PipeWrite(&pipe_state, record.data(), length));
    EXPECT_EQ(Fake().written, bytes);
  }
}

TEST(CaptureStream, TimestampIsTheClocksLowBitsAndTheProducersFraction) {
  for (uint16_t fraction : {uint16_t(0), uint16_t(12345), uint16_t(65535)}) {
    PipeState pipe_state;
    StartConnected(&pipe_state);
    Fake().calendar_seconds = 0x1'8765'4321LL;
    uint32_t length = 0;
    const std::vector<uint8_t> record = HeldRecord(Header(17, fraction), 0, &length);
    const std::string bytes(reinterpret_cast<const char*>(record.data()), length);
    EXPECT_EQ(Word(bytes, 0), 0x87654321u);
    EXPECT_EQ(Word(bytes, 4), fraction);
  }
}

TEST(CaptureStream, LostClientMidRecordIsReportedOnceAndTellsTheCaller) {
  PipeState pipe_state;
  StartConnected(&pipe_state);
  uint32_t length = 0;
  const std::vector<uint8_t> record = HeldRecord(Header(1, 0), 5, &length);
  const OsBytes piece = {record.data(), length};
  Fake().write_for = {{30, true, 232}};
  testing::internal::CaptureStdout();
  uint64_t written = 0;
  EXPECT_FALSE(PipeWriteFor(&pipe_state, &piece, 1, 10, &written));
  EXPECT_EQ(written, 30u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error communicating to the client due to the connection lost [err: 232]\n\r");
  EXPECT_FALSE(IsConnected(&pipe_state));
  // Nothing reaches a client that is not connected, and nothing more is said.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(PipeWriteFor(&pipe_state, &piece, 1, 10, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
