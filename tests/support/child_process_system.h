// What the per-system files of the child-process library share
// (child_process.cpp implements it); not for the library's users.
#pragma once

#include "support/child_process.h"

// Fills `child` for a process just started with `options`; keeps its name.
void RecordStartedChild(Child* child, long pid, void* handle, const ChildOptions& options);

// True once the child has ended, reaped or not; it stays unreaped.
bool HasEnded(const Child* child);
