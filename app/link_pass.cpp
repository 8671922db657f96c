// Placeholder until the linking pass lands: no area can be opened yet.
#include "app/area_list.h"

bool AreaEntry::LinkArea(int /*width*/) { return false; }
