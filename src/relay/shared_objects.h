// The relay's watch over what it shares with others: the named objects that
// can be removed or changed under it (on POSIX), the pipe another relay or
// another program may hold, and the descriptors it needs to serve a client.
#pragma once

struct Relay;

// After a failed start-up: one more line when another relay serves the node,
// or another program holds its pipe's name.
void ExplainStartFailure(const Relay* relay);

// After the failed open of the `what` (mutex, event...) `name`: true, having
// said whose the object is and its mode, when it was refused for being
// another user's or open to others.
bool SayObjectRefused(const char* what, const char* name);

// False, having said why, when the relay could never serve a client (no
// descriptor left for one).
bool CanServeAClient();

// A section cut short under the relay faults where it is touched: the
// relay then ends with one line naming it, and exit status 1.
void EndOnCutShortArea();

// Every turn of the loop, looking at most twice a second: whether the mutex, the
// slot area and the node's event are still the ones the relay opened. An
// event made anew is opened again (a scan then finds what was signalled on
// the old one); a mutex or an area that is gone or cut short ends the relay
// with one line naming it and exit status 1.
void LookAtSharedObjects(Relay* relay);
