// brellowin-relay [node]: relays node's packets to a capture client.
#include "relay/relay.h"

int main(int argc, char** argv) {
  const int status = StartRelay(argc, argv);
  if (status != 0) return status;
  for (;;) RunRelayCycle();
}
