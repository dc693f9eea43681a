// Windows: a node's lane, a named file mapping backed by the paging file,
// committed whole when it is made (SEC_COMMIT), as the slot area's section
// is. The relay makes it with a security descriptor for the current user
// alone and serves only such a mapping; producers open it, never make it,
// and check it the same way.
#include <cstdlib>

#include "platform/platform.h"
#include "platform/win32/owner_only.h"

const char kOsLanePlace[] = "the paging file";

namespace {

void* Fail(HANDLE mapping, void* view, DWORD error) {
  if (view != NULL) (void)UnmapViewOfFile(view);
  if (mapping != NULL) (void)CloseHandle(mapping);
  SetLastError(error);
  return nullptr;
}

// The mapping handle of each view, closed with it: a named object loses
// its name with its last handle, whatever views remain, and producers
// would find no lane. A view beyond the table keeps its handle for good.
struct LaneView {
  void* view;
  HANDLE mapping;
};
const int kLaneViews = 16;
LaneView lane_views[kLaneViews];
SRWLOCK lane_views_lock = SRWLOCK_INIT;

void RememberMapping(void* view, HANDLE mapping) {
  AcquireSRWLockExclusive(&lane_views_lock);
  for (int i = 0; i < kLaneViews; ++i) {
    if (lane_views[i].view == NULL) {
      lane_views[i] = LaneView{view, mapping};
      break;
    }
  }
  ReleaseSRWLockExclusive(&lane_views_lock);
}

HANDLE ForgetMapping(void* view) {
  HANDLE mapping = NULL;
  AcquireSRWLockExclusive(&lane_views_lock);
  for (int i = 0; i < kLaneViews; ++i) {
    if (lane_views[i].view == view) {
      mapping = lane_views[i].mapping;
      lane_views[i] = LaneView{NULL, NULL};
      break;
    }
  }
  ReleaseSRWLockExclusive(&lane_views_lock);
  return mapping;
}

// Maps the whole mapping; refused unless it is the current user's alone
// and spans the pages of `size` bytes (a mapping of another size keeps it,
// and Windows tells it only in whole pages).
void* MapOwnerOnly(HANDLE mapping, uint32_t size) {
  if (mapping == NULL) return nullptr;
  if (!IsOwnerOnly(mapping)) return Fail(mapping, NULL, GetLastError());
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
  if (view == NULL) return Fail(mapping, NULL, GetLastError());
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQuery(view, &region, sizeof region) == 0) {
    return Fail(mapping, view, GetLastError());
  }
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const SIZE_T page = system.dwPageSize;
  if (region.RegionSize != (SIZE_T(size) + page - 1) / page * page) {
    return Fail(mapping, view, ERROR_ALREADY_EXISTS);
  }
  RememberMapping(view, mapping);
  return view;
}

}  // namespace

void* OsServeLane(const char* name, uint32_t size) {
  SECURITY_ATTRIBUTES attributes;
  if (!OwnerOnlyAttributes(&attributes)) return nullptr;
  return MapOwnerOnly(CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes,
                                         PAGE_READWRITE | SEC_COMMIT, 0, size, name),
                      size);
}

void* OsOpenLane(const char* name, uint32_t size) {
  return MapOwnerOnly(OpenFileMappingA(FILE_MAP_WRITE | READ_CONTROL, FALSE, name), size);
}

void OsCloseLane(void* view, uint32_t) {
  if (view == nullptr) return;
  const HANDLE mapping = ForgetMapping(view);
  (void)UnmapViewOfFile(view);
  if (mapping != NULL) (void)CloseHandle(mapping);
}

namespace {

const int kEndWords = 8;
std::atomic<uint32_t>* volatile end_words[kEndWords];

void ZeroWordsAtEnd() {
  for (int i = 0; i < kEndWords; ++i) {
    if (end_words[i] != nullptr) end_words[i]->store(0, std::memory_order_release);
  }
}

// The console's end of the process (the default handler, which runs
// after this one, ends it without running what atexit registered).
BOOL WINAPI ZeroWordsAtConsoleEnd(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
      event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ZeroWordsAtEnd();
  }
  return FALSE;
}

}  // namespace

void OsZeroAtEnd(std::atomic<uint32_t>* word) {
  static bool registered = false;
  if (!registered) {
    registered = std::atexit(ZeroWordsAtEnd) == 0;
    (void)SetConsoleCtrlHandler(ZeroWordsAtConsoleEnd, TRUE);
  }
  for (int i = 0; i < kEndWords; ++i) {
    if (end_words[i] == word) return;
    if (end_words[i] == nullptr) {
      end_words[i] = word;
      return;
    }
  }
}
