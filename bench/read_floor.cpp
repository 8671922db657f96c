// The least work that reading an area's messages takes, as a floor for
// link_bench to measure the linker against: walk the message chain from the
// base header's firstFrame and read, for each message, the three records
// that the format's layout puts in its frame (the frame header, the message
// header and the control information), and nothing else: no index, no
// checks beyond what keeps the walk inside the file, no lock.
//
//   read_floor pread AREA   one positional read per record
//   read_floor mmap AREA    the data file mapped read-only, each record
//                           copied out of the mapping
//
// Both fold every byte read into a checksum, so that nothing read can be
// left out, and print the number of messages and the checksum. AREA is a
// base path; the data file is AREA.SQD. Exit code 1 when the file cannot be
// read. A plain program on purpose: it shares no code with the library.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t BASE_HEADER_SIZE = 256;
constexpr uint32_t FRAME_HEADER_SIZE = 28;
constexpr uint32_t MSG_HEADER_SIZE = 238;
// Fields used of the two headers (see doc/format.md).
constexpr uint32_t MSG_COUNT_AT = 4;
constexpr uint32_t FIRST_FRAME_AT = 104;
constexpr uint32_t FRAME_HEADER_SIZE_AT = 130;
constexpr uint32_t NEXT_FRAME_AT = 4;
constexpr uint32_t CTRL_LENGTH_AT = 20;

// Its own reader of the stored integers (little-endian), not the library's
// codecs: the floor shares no code with what it measures.
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint32_t Get16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }

// The cheapest fold that reads every byte: a sum the compiler vectorises.
uint64_t Fold(uint64_t sum, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  return sum;
}

// Where the three records of one message are read from: the file through
// pread, or its mapping. Read(offset, out, count) puts count bytes at offset
// into out, false when the file ends before.
class PreadSource {
 public:
  explicit PreadSource(int fd) : fd_(fd) {}
  bool Read(uint64_t offset, uint8_t* out, size_t count) {
    return pread(fd_, out, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
  }

 private:
  int fd_;
};

class MapSource {
 public:
  MapSource(const uint8_t* map, uint64_t size) : map_(map), size_(size) {}
  bool Read(uint64_t offset, uint8_t* out, size_t count) {
    if (offset > size_ || count > size_ - offset) return false;
    std::memcpy(out, map_ + offset, count);
    return true;
  }

 private:
  const uint8_t* map_;
  uint64_t size_;
};

template <typename Source>
int Walk(Source& source) {
  uint8_t base[BASE_HEADER_SIZE];
  if (!source.Read(0, base, sizeof base)) return std::fprintf(stderr, "no base header\n"), 1;
  const uint32_t count = Get32(base + MSG_COUNT_AT);
  const uint32_t dataOffset = Get16(base + FRAME_HEADER_SIZE_AT);
  uint64_t frame = Get32(base + FIRST_FRAME_AT);
  uint8_t frameHeader[FRAME_HEADER_SIZE];
  uint8_t msgHeader[MSG_HEADER_SIZE];
  static uint8_t ctrl[1 << 16];
  uint64_t sum = 0;
  uint32_t read = 0;
  for (; frame != 0 && read < count; ++read) {
    if (!source.Read(frame, frameHeader, sizeof frameHeader) ||
        !source.Read(frame + dataOffset, msgHeader, sizeof msgHeader)) {
      break;
    }
    uint32_t ctrlLength = Get32(frameHeader + CTRL_LENGTH_AT);
    if (ctrlLength > sizeof ctrl) ctrlLength = sizeof ctrl;
    if (!source.Read(frame + dataOffset + MSG_HEADER_SIZE, ctrl, ctrlLength)) break;
    sum = Fold(Fold(Fold(sum, frameHeader, sizeof frameHeader), msgHeader, sizeof msgHeader), ctrl,
               ctrlLength);
    frame = Get32(frameHeader + NEXT_FRAME_AT);
  }
  std::printf("%u messages read, checksum %016llx\n", read, static_cast<unsigned long long>(sum));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "pread" && mode != "mmap") {
    std::fprintf(stderr, "usage: read_floor pread|mmap AREA\n");
    return 2;
  }
  const std::string path = std::string(argv[2]) + ".SQD";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::perror(path.c_str()), 1;
  if (mode == "pread") {
    PreadSource source(fd);
    return Walk(source);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(BASE_HEADER_SIZE)) {
    return std::fprintf(stderr, "%s: too short\n", path.c_str()), 1;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return std::perror("mmap"), 1;
  MapSource source(static_cast<const uint8_t*>(map), size);
  const int result = Walk(source);
  munmap(map, size);
  return result;
}
