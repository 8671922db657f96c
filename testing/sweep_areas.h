// What the fault sweeps of the library and of the tool start from and do
// beside their bodies: areas made by `areatool generate` in a child, the
// messages that `areatool add` adds, a replacement through the library
// (also the role "replace" of the children), and the writable open after
// which an area is judged.
#ifndef TRESSEL_TESTING_SWEEP_AREAS_H_
#define TRESSEL_TESTING_SWEEP_AREAS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "testing/fault_sweep_util.h"
#include "tools/areatool/area_text.h"

namespace faultsweep {

// The messages of the areas that the sweeps start from, and the message
// limit of those that a new message trims.
constexpr uint32_t OLD_MESSAGES = 24;
constexpr uint32_t TRIM_LIMIT = 18;

// The tool's command line, run in a child (the role "areatool").
ChildBody Areatool(const std::vector<std::string>& args);

// A generated area "area" of count messages, with the maximum message count
// set when maxMsgs is not 0, and the messages a trim keeps at the front.
Files GeneratedArea(uint32_t count, uint32_t maxMsgs = 0, uint32_t skipMsgs = 0);

// Whether any file of area "area" is among files.
bool AreaPresent(const Files& files);

// The messages of area "area" as the checker's parser reads them.
std::vector<StoredMsg> Messages(const Files& files);

// Four messages for `areatool add`, the last with a text long enough to
// need a write of some size; with large, every one is larger than any
// message of a generated area, so that none fits a frame a trim freed.
std::string Description(bool large = false);

// The messages of Description(), parsed as `areatool add` parses them.
std::vector<areatool::MessageData> NewMessages();

// The files with the headers of messages numbers (from 1, found by the
// index) written as by a program that gives no unique ids: ATTR_UID clear
// and msgUid 0, or, with bitKept, ATTR_UID set and msgUid 0.
Files WithoutIds(Files files, const std::vector<uint32_t>& numbers, bool bitKept);

// The files as body leaves them, run in this process in their directory
// with the library started around it.
Files RunOn(const Files& files, const std::function<void()>& body);

// The files as a writable cached open and close leave them (its repairs
// read the index); the files as they were when the area cannot be opened.
Files Reopened(const Files& files);

// Whether the library call that returned ok succeeded; if not, names it
// in *failed.
bool Called(int32_t ok, const char* what, std::string* failed);

// Replaces message msgNo of area "area" by the last new message (only a few
// bytes of its text when short), through an area opened with flags (0: the
// area lock is held only while the replacement handle is open).
bool ReplaceWith(uint32_t flags, int32_t msgNo, bool shortText, std::string* failed);

// The replacements that the role "replace" makes, by name.
struct ReplaceCase {
  const char* name;
  uint32_t flags;
  int32_t msgNo;
  bool intoFreeFrame;  // a short message, into the free frame of message 12
};

const std::vector<ReplaceCase>& ReplaceCases();

// The case of that name, or null.
const ReplaceCase* ReplaceCaseNamed(const std::string& name);

}  // namespace faultsweep

#endif  // TRESSEL_TESTING_SWEEP_AREAS_H_
