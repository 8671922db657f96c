#include "tools/areatool/jam_commands.h"

#include <cstdio>

#include "msgbase/jam/msgbase_jam.h"
#include "tools/areatool/area_access.h"
#include "tools/areatool/jam_access.h"
#include "tools/areatool/printing.h"

namespace areatool {
namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;

int Fail(const std::string& what) {
  std::fprintf(stderr, "areatool: %s\n", what.c_str());
  return EXIT_FAILED;
}

JamArea* OpenJam(const std::string& path, uint32_t mode, uint32_t flags) {
  JamArea* area = MbJamOpenArea(path.c_str(), mode, flags);
  if (area == nullptr) Fail(LibraryError("can't open area " + path));
  return area;
}

// A new area. JAM_CREATE refuses one that exists, and also one whose
// creation was stopped before its area header was written (a short header
// file beside an empty text file and index), which a plain open refuses as
// unsound and an open that may create finishes: that one is finished, so
// that the command run again after a stop works.
JamArea* CreateJam(const std::string& path, uint32_t flags) {
  JamArea* area = MbJamOpenArea(path.c_str(), JAM_CREATE, flags);
  if (area == nullptr && MbGetError() == ERR_ALREADY_EXISTS) {
    JamArea* present = MbJamOpenArea(path.c_str(), JAM_OPEN, JAM_READONLY);
    if (present == nullptr && MbGetError() == ERR_INVALID_DATA) {
      area = MbJamOpenArea(path.c_str(), JAM_OPEN_OR_CREATE, flags);
    } else {
      if (present != nullptr) MbJamCloseArea(present);
      MbSetError(ERR_ALREADY_EXISTS);
    }
  }
  if (area == nullptr) Fail(LibraryError("can't open area " + path));
  return area;
}

bool CloseJam(JamArea* area, const std::string& path) {
  if (MbJamCloseArea(area)) return true;
  Fail(LibraryError("can't close area " + path));
  return false;
}

}  // namespace

int CreateJamArea(const std::string& path) {
  JamArea* area = CreateJam(path, 0);
  if (area == nullptr) return EXIT_FAILED;
  return CloseJam(area, path) ? EXIT_OK : EXIT_FAILED;
}

int GenerateJamArea(const std::string& path, uint32_t count, uint64_t seed) {
  // One session for the whole run: the area header is written once, at
  // the close, and each message costs its appends and its index record.
  JamArea* area = CreateJam(path, JAM_HOLD_LOCK);
  if (area == nullptr) return EXIT_FAILED;
  std::string error;
  const bool ok = GenerateJamMessages(area, count, seed, &error);
  const bool closed = CloseJam(area, path);
  if (!ok) return Fail(error);
  if (!closed) return EXIT_FAILED;
  std::printf("%s: %u sample messages written (seed %llu)\n", path.c_str(), count,
              static_cast<unsigned long long>(seed));
  return EXIT_OK;
}

int AddToJamArea(const std::string& path, const std::string& file,
                 const std::vector<MessageData>& messages) {
  JamArea* area = OpenJam(path, JAM_OPEN, JAM_HOLD_LOCK);
  if (area == nullptr) return EXIT_FAILED;
  size_t written = 0;
  std::string error;
  for (const MessageData& msg : messages) {
    if (!AddJamMessage(area, msg, &error)) break;
    ++written;
  }
  const bool closed = CloseJam(area, path);
  if (written != messages.size()) {
    return Fail("message " + std::to_string(written + 1) + " of " + file + ": " + error + " (" +
                std::to_string(written) + " written)");
  }
  if (!closed) return EXIT_FAILED;
  std::printf("%s: %zu message%s added\n", path.c_str(), written, written == 1 ? "" : "s");
  return EXIT_OK;
}

int ShowJamArea(const std::string& path, bool threads, bool asJson) {
  // A shared lock held throughout: one consistent view, read through the
  // library's cache.
  JamArea* area = OpenJam(path, JAM_OPEN, JAM_READONLY | JAM_HOLD_LOCK);
  if (area == nullptr) return EXIT_FAILED;
  std::vector<MsgSummary> summaries;
  std::vector<std::string> problems;
  const bool ok = ReadJamSummaries(area, &summaries, &problems);
  const bool closed = CloseJam(area, path);
  const std::string out = threads  ? FormatThreads(summaries)
                          : asJson ? FormatJamListJson(path, summaries)
                                   : FormatList(summaries);
  std::fwrite(out.data(), 1, out.size(), stdout);
  for (const std::string& p : problems) std::fprintf(stderr, "areatool: %s\n", p.c_str());
  return ok && closed && problems.empty() ? EXIT_OK : EXIT_FAILED;
}

int RefuseJamArea(const std::string& command, const std::string& path) {
  return Fail("can't " + command + " area " + path + ": it is a JAM area, which " + command +
              " does not handle yet (nothing was changed)");
}

}  // namespace areatool
