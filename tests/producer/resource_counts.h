// What a process holds of the system: descriptors or handles, mapped views
// of shared objects, threads. Counted for tests that look for leaks.
#pragma once

struct ResourceCounts {
  long handles;   // Linux: open descriptors; Windows: kernel handles
  long mappings;  // views of shared objects (sections, and on Linux semaphores)
  long threads;   // Linux only (0 on Windows)
};

ResourceCounts CountResources();
