// brellowin-relay [node]: relays node's packets to a capture client
// (brellowin-relay --help, --version).
#include "relay/relay.h"

// Static: the relay's held records are several MiB.
static Relay relay;

int main(int argc, char** argv) {
  // Answered before any named object is opened: asking must not disturb a
  // running simulation.
  if (argc > 1 && AnswerInformationRequest(argv[1])) return 0;
  const int status = StartRelay(&relay, argc, argv);
  if (status != 0) return status;
  for (;;) RunRelayCycle(&relay);
}
