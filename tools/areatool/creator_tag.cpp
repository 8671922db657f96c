// The creator tag that the message base library stores in every area handle
// it makes. The tool does not use it.
#include "msgbase/msgbase.h"

extern "C" uint32_t AreaCreatorTag(void) { return 0; }
