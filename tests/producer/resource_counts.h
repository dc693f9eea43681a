// What a process holds of the system: descriptors or handles, mapped views
// of shared objects, threads. Counted for tests that look for leaks; and the
// CPU time it has used.
#pragma once

struct ResourceCounts {
  long handles;   // Linux: open descriptors; Windows: kernel handles
  long mappings;  // views of shared objects (sections, and on Linux semaphores)
  long threads;   // Linux only (0 on Windows)
};

ResourceCounts CountResources();

// The CPU time the process has used, all its threads together, in seconds.
double ProcessCpuSeconds();
