// The pipe connection's messages and connection flags, driven through the
// scripted platform so every failure path can be produced on demand.
#include "capture/pipe_connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "capture/capture_stream.h"
#include "fake_platform/fake_platform.h"
#include "support/relay_lines.h"

namespace {

// Checks what the pipe connection prints and how it sets its two flags, using tables of cases.
// Each case resets the fake platform, scripts the results its calls will return, and drives a
// fresh PipeState through the real functions. The first table plays whole sequences and compares
// the console output exactly; the second puts the flags into a given state, applies one event and
// compares the flags after it. A last test checks the pipe's name. A scripted result pairs success
// or failure with the error code that the messages show in brackets.
const FakeResult kFails231 = {false, 231};
const FakeResult kFails232 = {false, 232};
const FakeResult kFails536 = {false, 536};
const FakeResult kFails6 = {false, 6};
const FakeResult kWorks = {true, 0};

// The output is compared byte for byte, so the space before the line end and the order of \n and
// \r are part of the expectation.
const char kCreated[] = "Pipe created! \n\r";
// Built at run time, as is the case table that uses it. Such objects are initialized in order of
// definition within a file, so this must stay above the table.
const std::string kWaiting7 = WaitingLine("\\\\.\\pipe\\Brellowin7");
const char kConnected[] = "Wireshark connected. Packages are on their way... \n\r";
const char kLost232[] =
    "Error communicating to the client due to the connection lost [err: 232]\n\r";

struct MessageCase {
  const char* name;
  std::function<void(FakePlatform&)> script;
  std::function<void(PipeState*)> run;  // on a fresh pipe connection
  std::string output;
  int connected;
  int header_sent;
};

// Test names carry the cases; this keeps CTest's listing readable.
void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

// Makes one PipeWrite call per byte, so that a case can script a result for each write. The return
// values are ignored; the cases judge by output and flags.
void WriteBytes(PipeState* pipe_state, int count) {
  for (int i = 0; i < count; ++i) PipeWrite(pipe_state, "x", 1);
}

class PipeMessages : public testing::TestWithParam<MessageCase> {};

TEST_P(PipeMessages, PrintsTheSetWordsAndSetsTheFlags) {
  const MessageCase& c = GetParam();
  PipeState pipe_state = {};
  // The reset comes first so that no results scripted by an earlier case are left over, and the
  // script must be in place before the pipe is created.
  c.script(ResetFakePlatform());
  testing::internal::CaptureStdout();
  c.run(&pipe_state);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
  EXPECT_EQ(pipe_state.connected, c.connected);
  EXPECT_EQ(pipe_state.header_sent, c.header_sent);
}

const MessageCase kMessageCases[] = {
    // A drop would be refused (a pipe that never had a client) and would
    // throw out a client that opened it early; the first wait makes none.
    {"FirstConnectDropsNothing",
     [](FakePlatform& f) {
       // This failure is a trap: if the first connect tried a drop, a "Disconnect failed" line
       // would show up in the output.
       f.drop_client = {kFails536};
       f.wait_for_client = {kOsClientAlreadyConnected};
     },
     [](PipeState* pipe_state) {
       CreatePipe(pipe_state, 7);
       ConnectClient(pipe_state);
     },
     std::string(kCreated) + kWaiting7 + kConnected, 1, 0},
    {"LaterConnectReportsARefusedDisconnect",
     [](FakePlatform& f) { f.drop_client = {kFails536}; },
     [](PipeState* pipe_state) {
       CreatePipe(pipe_state, 7);
       ConnectClient(pipe_state);
       // The second connect drops the earlier client and meets the scripted refusal. It reports
       // that, then still waits and connects, so the flag ends at 1.
       ConnectClient(pipe_state);
     },
     std::string(kCreated) + kWaiting7 + kConnected + "Disconnect failed [err: 536]\n" +
         kWaiting7 + kConnected,
     1, 0},
    {"ClientConnectedBeforeTheWaitIsConnected",
     [](FakePlatform& f) { f.wait_for_client = {kOsClientAlreadyConnected}; },
     [](PipeState* pipe_state) {
       CreatePipe(pipe_state, 7);
       ConnectClient(pipe_state);
     },
     std::string(kCreated) + kWaiting7 + kConnected, 1, 0},
    {"WaitFails",
     [](FakePlatform& f) {
       // The wait's outcome and its error code are scripted apart; 995 has to reappear in the
       // message.
       f.wait_for_client = {kOsClientWaitFailed};
       f.wait_error = 995;
     },
     [](PipeState* pipe_state) {
       CreatePipe(pipe_state, 7);
       ConnectClient(pipe_state);
     },
     std::string(kCreated) + kWaiting7 + "Error in pipe connection [err: 995]\n\r", 0, 0},
    {"LostClientIsReportedOnce",
     [](FakePlatform& f) { f.write = {kWorks, kFails232, kFails232, kFails232}; },
     [](PipeState* pipe_state) {
       CreatePipe(pipe_state, 7);
       ConnectClient(pipe_state);
       // Marks the header as sent so that the final 0 shows that losing the client clears this
       // flag too.
       MarkHeaderSent(pipe_state);
       WriteBytes(pipe_state, 4);
     },
     std::string(kCreated) + kWaiting7 + kConnected + kLost232, 0, 0},
    {"EachLostClientIsReportedOnce",
     [](FakePlatform& f) { f.write = {kFails232, kFails232, kWorks, kFails232}; },
     [](PipeState* pipe_state) {
       CreatePipe(pipe_state, 7);
       ConnectClient(pipe_state);
       WriteBytes(pipe_state, 2);
       ConnectClient(pipe_state);
       WriteBytes(pipe_state, 2);
     },
     std::string(kCreated) + kWaiting7 + kConnected + kLost232 + kWaiting7 + kConnected + kLost232,
     0, 0},
    {"FailureWhileDisconnectedIsSilent",
     [](FakePlatform& f) { f.write = {kFails232}; },
     [](PipeState* pipe_state) {
       CreatePipe(pipe_state, 7);
       // Sets the header flag with no client connected. The failing write then prints nothing, yet
       // the flag still ends at 0.
       MarkHeaderSent(pipe_state);
       WriteBytes(pipe_state, 1);
     },
     kCreated, 0, 0},
    {"FailedCreationAndItsLaterCycles",
     [](FakePlatform& f) {
       f.create_pipe = {kFails231};
       f.drop_client = {kFails6};
       f.wait_for_client = {kOsClientWaitFailed, kOsClientWaitFailed};
       f.wait_error = 6;
       f.write = {kFails6, kFails6};
     },
     [](PipeState* pipe_state) {
       CreatePipe(pipe_state, 7);
       // The first cycle makes no drop. The second does, although no client ever connected: a wait
       // that failed is enough for the next connect to try a disconnect, which fails here with 6.
       for (int cycle = 0; cycle < 2; ++cycle) {
         ConnectClient(pipe_state);
         WriteBytes(pipe_state, 2);
       }
     },
     std::string("Error creating pipe! [err: 231]\n\r") + kWaiting7 +
         "Error in pipe connection [err: 6]\n\r" + "Disconnect failed [err: 6]\n" + kWaiting7 +
         "Error in pipe connection [err: 6]\n\r",
     0, 0},
    // While idle the relay looks whether the client is still there.
    {"ClientFoundGoneWhileIdleIsReportedOnce",
     [](FakePlatform& f) {
       // The first probe finds the client gone, reports it and clears both flags. The second look
       // and the failing write after it must add no further message.
       f.client_probe = {kFails232, kFails232};
       f.write = {kFails232};
     },
     [](PipeState* pipe_state) {
       CreatePipe(pipe_state, 7);
       ConnectClient(pipe_state);
       MarkHeaderSent(pipe_state);
       NoticeLostClient(pipe_state);
       NoticeLostClient(pipe_state);
       WriteBytes(pipe_state, 1);
     },
     std::string(kCreated) + kWaiting7 + kConnected + kLost232, 0, 0},
    {"ClientFoundThereWhileIdleStays",
     [](FakePlatform& f) { f.client_probe = {kWorks}; },
     [](PipeState* pipe_state) {
       CreatePipe(pipe_state, 7);
       ConnectClient(pipe_state);
       // With the flag set beforehand, the expected 1 and 1 show that a successful probe leaves
       // both flags alone.
       MarkHeaderSent(pipe_state);
       NoticeLostClient(pipe_state);
     },
     std::string(kCreated) + kWaiting7 + kConnected, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, PipeMessages, testing::ValuesIn(kMessageCases),
                         [](const testing::TestParamInfo<MessageCase>& info) {
                           // The name becomes part of the test's name, so it must be unique in its
                           // table and made of letters and digits.
                           return std::string(info.param.name);
                         });

// The connection flags' state table: (connected, header_sent) before an
// event, the event, and the flags after it.
struct StateCase {
  const char* name;
  int connected, header_sent;
  std::function<void(FakePlatform&)> script;
  std::function<void(PipeState*)> event;
  int next_connected, next_header_sent;
};

void PrintTo(const StateCase& c, std::ostream* out) { *out << c.name; }

class PipeStates : public testing::TestWithParam<StateCase> {};

TEST_P(PipeStates, FollowTheTable) {
  const StateCase& c = GetParam();
  PipeState pipe_state = {};
  c.script(ResetFakePlatform());
  testing::internal::CaptureStdout();
  CreatePipe(&pipe_state, 1);
  // Overwrites the flags after CreatePipe, so a row can start from any pair without playing the
  // events that lead to it. The printed text is captured and dropped, because this table is about
  // flags alone.
  pipe_state.connected = uint8_t(c.connected);
  pipe_state.header_sent = uint8_t(c.header_sent);
  c.event(&pipe_state);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(pipe_state.connected, c.next_connected);
  EXPECT_EQ(pipe_state.header_sent, c.next_header_sent);
}

// A connect ends with header_sent at 0 whether or not it succeeds, since a new client has received
// no header. Without a client, a failed write still clears header_sent, while NoticeLostClient
// leaves it: (0, 1) stays (0, 1).
const StateCase kStateCases[] = {
    {"ConnectSucceeds", 0, 0, [](FakePlatform&) {}, ConnectClient, 1, 0},
    {"ConnectSucceedsAfterAHeader", 1, 1, [](FakePlatform&) {}, ConnectClient, 1, 0},
    {"ConnectFails", 1, 1, [](FakePlatform& f) { f.wait_for_client = {kOsClientWaitFailed}; },
     ConnectClient, 0, 0},
    {"HeaderSent", 1, 0, [](FakePlatform&) {},
     [](PipeState* pipe_state) {
       WriteGlobalHeader(pipe_state);
       MarkHeaderSent(pipe_state);
     },
     1, 1},
    {"WriteFailsWhileConnected", 1, 1, [](FakePlatform& f) { f.write = {kFails232}; },
     [](PipeState* pipe_state) { WriteBytes(pipe_state, 1); }, 0, 0},
    {"WriteFailsWhileDisconnected", 0, 1, [](FakePlatform& f) { f.write = {kFails232}; },
     [](PipeState* pipe_state) { WriteBytes(pipe_state, 1); }, 0, 0},
    {"ClientFoundGoneWhileIdle", 1, 1,
     [](FakePlatform& f) { f.client_probe = {kFails232}; }, NoticeLostClient, 0, 0},
    {"ClientFoundThereWhileIdle", 1, 1, [](FakePlatform& f) { f.client_probe = {kWorks}; },
     NoticeLostClient, 1, 1},
    {"NoClientToLookAt", 0, 1, [](FakePlatform& f) { f.client_probe = {kFails232}; },
     NoticeLostClient, 0, 1},
    {"HeaderWriteFailsThenMarked", 1, 0, [](FakePlatform& f) { f.write = {kFails232}; },
     [](PipeState* pipe_state) {
       // The failed write takes the flags to (0, 0), then the mark sets header_sent without
       // looking at the connection, which gives (0, 1). The next connect clears it again.
       WriteGlobalHeader(pipe_state);
       MarkHeaderSent(pipe_state);
     },
     0, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, PipeStates, testing::ValuesIn(kStateCases),
                         [](const testing::TestParamInfo<StateCase>& info) {
                           return std::string(info.param.name);
                         });

// The fixed part has 18 characters, 9 of prefix and 9 of word, so node 7 gives 19 and node 255
// gives 21; there is no zero padding.
TEST(PipeName, HoldsTheNodeNumberInDecimal) {
  const struct {
    NodeNumber node;
    size_t length;
    const char* ending;
  } cases[] = {{7, 19, "Brellowin7"}, {10, 20, "Brellowin10"}, {255, 21, "Brellowin255"},
               {0, 19, "Brellowin0"}};
  for (const auto& c : cases) {
    ResetFakePlatform();
    PipeState pipe_state = {};
    testing::internal::CaptureStdout();
    CreatePipe(&pipe_state, c.node);
    testing::internal::GetCapturedStdout();
    // Copying stops at the terminating zero, so the size check also shows that the name ends where
    // it should.
    const std::string name = pipe_state.pipe_name;
    EXPECT_EQ(name.size(), c.length) << name;
    EXPECT_EQ(name, std::string("\\\\.\\pipe\\") + c.ending);
    // The name kept in the state must be the one that the platform was asked to create.
    EXPECT_EQ(Fake().created_pipe_name, name);
  }
}

}  // namespace
