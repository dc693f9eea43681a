// Windows: the named shared-memory section that holds the slot area, backed
// by the page file and mapped read-write for the life of the process.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// Fails the call with `error` in GetLastError, closing what was opened;
// the clean-up calls may overwrite the code, so it is set last.
void* FailSection(HANDLE mapping, void* view, DWORD error) {
  if (view != NULL) (void)UnmapViewOfFile(view);
  (void)CloseHandle(mapping);
  SetLastError(error);
  return nullptr;
}

// The mapping handle of each open view, closed with it. A few views at
// most are open at a time; the table is guarded by a lock of its own.
struct MappedView {
  void* view;
  HANDLE mapping;
};
const int kMappedViews = 16;
MappedView mapped_views[kMappedViews];
SRWLOCK mapped_views_lock = SRWLOCK_INIT;

// A view beyond the table's room keeps its handle until the process ends.
void RememberMapping(void* view, HANDLE mapping) {
  AcquireSRWLockExclusive(&mapped_views_lock);
  for (int i = 0; i < kMappedViews; ++i) {
    if (mapped_views[i].view == NULL) {
      mapped_views[i] = MappedView{view, mapping};
      break;
    }
  }
  ReleaseSRWLockExclusive(&mapped_views_lock);
}

HANDLE ForgetMapping(void* view) {
  HANDLE mapping = NULL;
  AcquireSRWLockExclusive(&mapped_views_lock);
  for (int i = 0; i < kMappedViews; ++i) {
    if (mapped_views[i].view == view) {
      mapping = mapped_views[i].mapping;
      mapped_views[i] = MappedView{NULL, NULL};
      break;
    }
  }
  ReleaseSRWLockExclusive(&mapped_views_lock);
  return mapping;
}

}  // namespace

// SEC_COMMIT charges the whole section to the commit limit when it is created.
const char kOsSectionPlace[] = "the paging file";

void* OsOpenSection(const char* name, uint32_t size) {
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE | SEC_COMMIT,
                                      0, size, name);
  if (mapping == NULL) return nullptr;
  // Length 0 maps the whole section: for one that already existed that is
  // its own size, whatever `size` asked for.
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
  if (view == NULL) return FailSection(mapping, NULL, GetLastError());

  // Windows keeps an existing section's size and tells it only in whole
  // pages, so a section of another size is recognised by its view spanning
  // another number of pages. Bytes up to the end of the last page are
  // mapped, so a difference within that page cannot reach unmapped memory.
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQuery(view, &region, sizeof region) == 0) {
    return FailSection(mapping, view, GetLastError());
  }
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const SIZE_T page = system.dwPageSize;
  const SIZE_T expected = (static_cast<SIZE_T>(size) + page - 1) / page * page;
  if (region.RegionSize != expected) {
    // The code CreateFileMappingA itself leaves when it opens an existing
    // section: here that section is there but cannot serve as asked.
    return FailSection(mapping, view, ERROR_ALREADY_EXISTS);
  }
  RememberMapping(view, mapping);
  return view;
}

void OsCloseSection(void* view, uint32_t) {
  if (view == nullptr) return;
  const HANDLE mapping = ForgetMapping(view);
  (void)UnmapViewOfFile(view);
  if (mapping != NULL) (void)CloseHandle(mapping);
}

// A section lives, with its size, as long as a handle or a view of it does.
bool OsIsSectionIntact(const void*, const char*, uint32_t) { return true; }
