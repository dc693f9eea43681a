// Maps the slot area shared with the producers. Kept apart from the slot
// operations so that they can be used without the platform layer.
#include "platform/platform.h"
#include "slot_area/slot_area.h"

SlotArea* OpenSlotArea() {
  return static_cast<SlotArea*>(OsOpenSection(kSlotAreaName, sizeof(SlotArea)));
}
