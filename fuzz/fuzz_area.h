// What the fuzz targets share: starting the library on the in-memory file
// tree, the layout of an area input, and sample areas made through the
// library.
//
// An area input is one flags byte, the length of the data file as a 32-bit
// little-endian number, the data file's bytes and then the index file's
// bytes (the rest of the input). A length beyond the input takes all that
// is left, leaving the index empty.
#ifndef TRESSEL_FUZZ_FUZZ_AREA_H_
#define TRESSEL_FUZZ_FUZZ_AREA_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzarea {

// The base path of the area in the tree. It is absolute and names a
// directory that does not exist on the real file system, so that the code
// of the linker that asks the real one (through std::filesystem) for the
// index file's size finds nothing there. It is short, so that the paths of
// the area's files fit in a std::string without an allocation: the tree
// makes a few such strings for each call of the library.
inline constexpr const char* AREA_DIR = "/fz";
inline constexpr const char* BASE_PATH = "/fz/echo";

// Points the file seam at the in-memory tree, starts the library with its
// default hooks and, unless FUZZ_VERBOSE is set, sends standard output to
// /dev/null (the linker reports every area it cannot read). Once per
// process.
void Start();

// Aborts with what and, when not empty, detail on standard error, so that
// libFuzzer keeps the input.
[[noreturn]] void Fail(const std::string& what, const std::string& detail = "");

struct AreaInput {
  uint8_t flags = 0;
  std::string_view data, index;
};

AreaInput SplitAreaInput(const uint8_t* bytes, size_t size);
std::string JoinAreaInput(uint8_t flags, std::string_view data, std::string_view index);

struct AreaFiles {
  std::string data, index;
};

// Empties the tree and puts the area's files at BASE_PATH: ".SQD" and
// ".SQI", or ".sqd" and ".sqi" when lowerCase, so that the library's
// letter-case lookup runs too.
void PutArea(const AreaFiles& files, bool lowerCase);

// The data and index files of the area at BASE_PATH (either letter case);
// empty strings for a file that is not there.
AreaFiles TakeArea();

// A sound area of count messages of the sample generator (areatool's), made
// in an emptied tree. Fails the run when the library refuses.
AreaFiles MakeSampleArea(uint32_t count, uint64_t seed);

}  // namespace fuzzarea

#endif  // TRESSEL_FUZZ_FUZZ_AREA_H_
