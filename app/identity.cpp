#include "app/identity.h"

#include <array>
#include <cstring>

#include "app/ascii.h"

namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> CRC_TABLE = MakeCrcTable();
static_assert(CRC_TABLE[1] == 0x77073096u && CRC_TABLE[255] == 0x2D02EF8Du);

}  // namespace

uint32_t Crc32(const void* data, uint32_t length, uint32_t start, bool fold) {
  if (data == nullptr || length == 0) return start;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (length == 0xFFFFFFFFu)
    length = static_cast<uint32_t>(std::strlen(static_cast<const char*>(data)));
  uint32_t crc = start;
  for (uint32_t i = 0; i < length; ++i) {
    unsigned char b = bytes[i];
    if (fold) b = static_cast<unsigned char>(FoldCase(static_cast<char>(b)));
    crc = (crc >> 8) ^ CRC_TABLE[(crc ^ b) & 0xFFu];
  }
  return crc;
}

uint32_t KludgeIdentity(const char* block, const char* kludge) {
  if (block == nullptr || kludge == nullptr || *kludge == '\0') return 0;
  const char* found = std::strstr(block, kludge);
  if (found == nullptr) return 0;
  const char* begin = found + std::strlen(kludge);
  while (*begin == ' ') ++begin;
  const char* end = begin;
  while (*end != '\0' && *end != '\x01') ++end;
  while (end > begin && end[-1] == ' ') --end;
  return Crc32(begin, static_cast<uint32_t>(end - begin), 0xFFFFFFFFu, false);
}
