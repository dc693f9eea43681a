// brellowin-relay [node]: relays node's packets to a capture client
// (brellowin-relay --help, --version).
#include <cstdio>

#include "relay/relay.h"
#include "relay/shared_objects.h"

// An option the relay does not know (/h, -?, --verbose): a "-" or "/" that
// does not begin a number. Taken for node 1, it would empty the slot area
// of every node; "-1" is still node 255.
static bool IsUnknownOption(const char* argument) {
  if (argument[0] == '/') return true;
  return argument[0] == '-' && !(argument[1] >= '0' && argument[1] <= '9');
}

// Static: the relay's held records are several MiB.
static Relay relay;

int main(int argc, char** argv) {
  // Answered before any named object is opened: asking must not disturb a
  // running simulation.
  if (argc > 1 && AnswerInformationRequest(argv[1])) return 0;
  if (argc > 1 && IsUnknownOption(argv[1])) {
    std::fprintf(stderr, "brellowin-relay: unknown option %s\n\n", argv[1]);
    PrintUsage(stderr);
    return 2;
  }
  const int status = StartRelay(&relay, argc, argv);
  if (status != 0) {
    ExplainStartFailure(&relay);
    return status;
  }
  if (!CanServeAClient()) return 1;
  EndOnCutShortArea();
  for (;;) RunRelayCycle(&relay);
}
