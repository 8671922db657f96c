/*
 * Turns one fuzz input into the two files of an area and back, and builds valid areas to start
 * from. Split and Join are inverses over the same byte layout, while PutArea, TakeArea and
 * MakeSampleArea share the single in-memory tree, so each new area wipes the previous one. Start
 * must run first.
 */
#include "fuzz/fuzz_area.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fuzz/mem_files.h"
#include "msgbase/msgbase.h"
#include "tools/areatool/generator.h"

namespace fuzzarea {

void Start() {
  static bool started = false;
  if (started) return;
  started = true;
  memfiles::Install();
  if (!MbInit(nullptr)) Fail("MbInit failed");
  if (std::getenv("FUZZ_VERBOSE") == nullptr) {
    // Text still buffered would otherwise be written after the switch and end up in /dev/null.
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
}

void Fail(const std::string& what, const std::string& detail) {
  std::fprintf(stderr, "\n==== fuzz check failed: %s\n%s\n", what.c_str(), detail.c_str());
  std::fflush(stderr);
  std::abort();
}

AreaInput SplitAreaInput(const uint8_t* bytes, size_t size) {
  AreaInput in;
  if (size == 0) return in;
  in.flags = bytes[0];
  const auto* chars = reinterpret_cast<const char*>(bytes);
  size_t at = 1;
  uint32_t dataLength = 0;
  // Stops early on a short input: 3 bytes give the flags and the two low length bytes, and both
  // views stay empty.
  for (int i = 0; i < 4 && at < size; ++i, ++at) dataLength |= uint32_t{bytes[at]} << (8 * i);
  const size_t rest = size - at;
  // With 15 bytes and a stored length of 4, rest is 10: data gets 4 and index 6. The views point
  // into the caller's bytes.
  const size_t take = dataLength < rest ? dataLength : rest;
  in.data = std::string_view(chars + at, take);
  in.index = std::string_view(chars + at + take, rest - take);
  return in;
}

std::string JoinAreaInput(uint8_t flags, std::string_view data, std::string_view index) {
  std::string out(1, static_cast<char>(flags));
  const auto length = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
  out += data;
  out += index;
  return out;
}

void PutArea(const AreaFiles& files, bool lowerCase) {
  memfiles::Reset();
  const std::string base = BASE_PATH;
  memfiles::PutFile(base + (lowerCase ? ".sqd" : ".SQD"), files.data);
  memfiles::PutFile(base + (lowerCase ? ".sqi" : ".SQI"), files.index);
}

AreaFiles TakeArea() {
  AreaFiles files;
  const std::string base = BASE_PATH;
  // If both spellings exist, the lower-case file wins.
  for (const char* ext : {".SQD", ".sqd"}) {
    if (const std::string* bytes = memfiles::FindFile(base + ext)) files.data = *bytes;
  }
  for (const char* ext : {".SQI", ".sqi"}) {
    if (const std::string* bytes = memfiles::FindFile(base + ext)) files.index = *bytes;
  }
  return files;
}

AreaFiles MakeSampleArea(uint32_t count, uint64_t seed) {
  memfiles::Reset();
  // Creating a file in the tree fails with ENOENT unless its parent directory exists.
  memfiles::MakeDirectories(AREA_DIR);
  AreaHandle* area = MbOpenArea(BASE_PATH, AREA_CREATE, 0, nullptr);
  if (area == nullptr) Fail("can't create the sample area", MbErrorText(MbGetError()));
  std::string error;
  if (!areatool::GenerateMessages(area, count, seed, &error)) Fail("can't generate", error);
  if (!MbCloseArea(area)) Fail("can't close the sample area", MbErrorText(MbGetError()));
  return TakeArea();
}

}  // namespace fuzzarea
