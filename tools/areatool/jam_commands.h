// The commands of the tool on JAM areas: each prints what it did on
// standard output, or why it failed on standard error, and returns the
// exit code (0 done, 1 failed), as the Squish commands of cli.cpp do.
#ifndef TRESSEL_TOOLS_AREATOOL_JAM_COMMANDS_H_
#define TRESSEL_TOOLS_AREATOOL_JAM_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/areatool/area_text.h"

namespace areatool {

// create --format jam: the four files of an empty area.
int CreateJamArea(const std::string& path);

// generate --format jam: a new area of count sample messages.
int GenerateJamArea(const std::string& path, uint32_t count, uint64_t seed);

// add on a JAM area: messages (parsed from file) appended in one session.
int AddToJamArea(const std::string& path, const std::string& file,
                 const std::vector<MessageData>& messages);

// list, list --json and threads of a JAM area.
int ShowJamArea(const std::string& path, bool threads, bool asJson);

// The commands that do not know JAM areas yet refuse them.
int RefuseJamArea(const std::string& command, const std::string& path);

}  // namespace areatool

#endif  // TRESSEL_TOOLS_AREATOOL_JAM_COMMANDS_H_
