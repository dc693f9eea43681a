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
  return view;
}
