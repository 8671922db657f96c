// `areatool pack` and `areatool reindex` on a JAM area: what they check
// first, the library's call, and what they print.
#ifndef TRESSEL_TOOLS_AREATOOL_JAM_MAINTENANCE_H_
#define TRESSEL_TOOLS_AREATOOL_JAM_MAINTENANCE_H_

#include <string>

namespace areatool {

// Each returns the exit code (0 done, 1 failed), having printed its
// summary to standard output or its failure to standard error.
int PackJamArea(const std::string& path);
int ReindexJamArea(const std::string& path, bool dryRun);

}  // namespace areatool

#endif  // TRESSEL_TOOLS_AREATOOL_JAM_MAINTENANCE_H_
