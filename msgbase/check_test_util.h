// The one check of an open area for the library's tests: the independent
// checker (checker/checker.h) judges the area as the handle sees it.
#ifndef MSGBASE_CHECK_TEST_UTIL_H_
#define MSGBASE_CHECK_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/area.h"

namespace checktest {

// Runs the independent checker on the area's files as the handle sees
// them: the data file's bytes (basePath + ".SQD") under the handle's base
// header image, and the index as the handle holds it (its cache when it
// has one, else the index file's bytes, basePath + ".SQI"). So both chains
// are walked both ways and compared with the image and the index, frame by
// frame, along with everything else the checker looks at. Returns "" when
// the checker reports neither damage nor a warning, else each of them.
// uids (optional) receives the unique ids of index entries 1 .. msgCount.
std::string CheckArea(AreaHandle* area, std::vector<uint32_t>* uids = nullptr);

}  // namespace checktest

#endif  // MSGBASE_CHECK_TEST_UTIL_H_
