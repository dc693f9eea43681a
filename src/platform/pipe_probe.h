// Inside the platform layer: the one look at a node's pipe that each
// system's pipe_probe.cpp makes for node_served.cpp.
#pragma once

#include "platform/platform.h"

// Whether a server holds node `node`'s pipe now, asked of the system
// without connecting and without waiting.
OsServed AskPipeServer(int node);
