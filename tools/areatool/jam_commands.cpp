#include "tools/areatool/jam_commands.h"

#include <cstdio>

#include "msgbase/jam/msgbase_jam.h"
#include "tools/areatool/area_access.h"
#include "tools/areatool/jam_access.h"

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

bool CloseJam(JamArea* area, const std::string& path) {
  if (MbJamCloseArea(area)) return true;
  Fail(LibraryError("can't close area " + path));
  return false;
}

}  // namespace

int CreateJamArea(const std::string& path) {
  JamArea* area = OpenJam(path, JAM_CREATE, 0);
  if (area == nullptr) return EXIT_FAILED;
  return CloseJam(area, path) ? EXIT_OK : EXIT_FAILED;
}

int GenerateJamArea(const std::string& path, uint32_t count, uint64_t seed) {
  // One session for the whole run: the area header is written once, at
  // the close, and each message costs its appends and its index record.
  JamArea* area = OpenJam(path, JAM_CREATE, JAM_HOLD_LOCK);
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

}  // namespace areatool
