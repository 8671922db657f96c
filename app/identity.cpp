#include "app/identity.h"

#include <array>
#include <cstring>

#include "app/ascii.h"

namespace {

// The byte-at-a-time table (CRC_TABLES[0]) and seven more for eight bytes
// at a time: CRC_TABLES[k][n] is the register after byte n and then k zero
// bytes. Identities are CRCs of MSGID and REPLY values of twenty-odd bytes,
// two per message, so this is one of a relink's hot loops.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeCrcTables() {
  std::array<std::array<uint32_t, 256>, 8> tables{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables[0][n] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t n = 0; n < 256; ++n) {
      const uint32_t c = tables[k - 1][n];
      tables[k][n] = (c >> 8) ^ tables[0][c & 0xFFu];
    }
  }
  return tables;
}

constexpr std::array<std::array<uint32_t, 256>, 8> CRC_TABLES = MakeCrcTables();
static_assert(CRC_TABLES[0][1] == 0x77073096u && CRC_TABLES[0][255] == 0x2D02EF8Du);

template <bool FOLD>
uint32_t CrcBytes(const unsigned char* bytes, uint32_t length, uint32_t start) {
  const auto byteAt = [bytes](uint32_t i) -> uint32_t {
    const unsigned char b = bytes[i];
    return FOLD ? static_cast<unsigned char>(FoldCase(static_cast<char>(b))) : b;
  };
  const auto& t = CRC_TABLES;
  uint32_t crc = start;
  uint32_t i = 0;
  // Eight bytes per step: the register's four low bytes meet the first four,
  // and each of the eight is carried through the table of the zero bytes
  // that follow it within the step. Then four the same way, then one by one.
  for (; i + 8 <= length; i += 8) {
    const uint32_t low =
        crc ^ (byteAt(i) | byteAt(i + 1) << 8 | byteAt(i + 2) << 16 | byteAt(i + 3) << 24);
    crc = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^
          t[4][low >> 24] ^ t[3][byteAt(i + 4)] ^ t[2][byteAt(i + 5)] ^ t[1][byteAt(i + 6)] ^
          t[0][byteAt(i + 7)];
  }
  if (i + 4 <= length) {
    const uint32_t low =
        crc ^ (byteAt(i) | byteAt(i + 1) << 8 | byteAt(i + 2) << 16 | byteAt(i + 3) << 24);
    crc =
        t[3][low & 0xFFu] ^ t[2][(low >> 8) & 0xFFu] ^ t[1][(low >> 16) & 0xFFu] ^ t[0][low >> 24];
    i += 4;
  }
  for (; i < length; ++i) crc = (crc >> 8) ^ t[0][(crc ^ byteAt(i)) & 0xFFu];
  return crc;
}

// The identity of the value that begins right after a kludge's colon at
// value: up to the next 0x01 or the NUL, without leading and trailing 0x20.
// *next receives where the value ends.
uint32_t ValueIdentity(const char* value, const char** next) {
  const char* begin = value;
  while (*begin == ' ') ++begin;
  // strcspn scans many bytes at a step, and stops at the NUL too.
  const char* end = begin + std::strcspn(begin, "\x01");
  *next = end;
  while (end > begin && end[-1] == ' ') --end;
  return Crc32(begin, static_cast<uint32_t>(end - begin), 0xFFFFFFFFu, false);
}

// Whether the kludge (a NUL-terminated search string) begins at at; stops at
// the first byte that differs, so never reads past the block's NUL.
bool StartsWith(const char* at, const char* kludge) {
  for (; *kludge != '\0'; ++at, ++kludge) {
    if (*at != *kludge) return false;
  }
  return true;
}

constexpr char MSGID_KLUDGE[] = "\x01MSGID:";
constexpr char REPLY_KLUDGE[] = "\x01REPLY:";

}  // namespace

uint32_t Crc32(const void* data, uint32_t length, uint32_t start, bool fold) {
  if (data == nullptr || length == 0) return start;
  if (length == 0xFFFFFFFFu)
    length = static_cast<uint32_t>(std::strlen(static_cast<const char*>(data)));
  const auto* bytes = static_cast<const unsigned char*>(data);
  return fold ? CrcBytes<true>(bytes, length, start) : CrcBytes<false>(bytes, length, start);
}

uint32_t KludgeIdentity(const char* block, const char* kludge) {
  if (block == nullptr || kludge == nullptr || *kludge == '\0') return 0;
  // A kludge begins with 0x01, of which a block holds one per kludge: its
  // first occurrence is found at the first 0x01 that begins it.
  const char* found = nullptr;
  if (*kludge == '\x01') {
    for (const char* at = std::strchr(block, '\x01'); at != nullptr && found == nullptr;
         at = std::strchr(at + 1, '\x01')) {
      if (StartsWith(at, kludge)) found = at;
    }
  } else {
    found = std::strstr(block, kludge);
  }
  if (found == nullptr) return 0;
  const char* end = nullptr;
  return ValueIdentity(found + std::strlen(kludge), &end);
}

void LinkIdentities(const char* block, uint32_t* msgid, uint32_t* reply) {
  *msgid = 0;
  *reply = 0;
  if (block == nullptr) return;
  // A value holds no 0x01, so the walk goes on from the end of a value
  // found; it stops once both are known.
  bool haveMsgid = false;
  bool haveReply = false;
  const char* at = std::strchr(block, '\x01');
  while (at != nullptr && !(haveMsgid && haveReply)) {
    const char* end = at + 1;
    if (!haveMsgid && StartsWith(at, MSGID_KLUDGE)) {
      *msgid = ValueIdentity(at + sizeof MSGID_KLUDGE - 1, &end);
      haveMsgid = true;
    } else if (!haveReply && StartsWith(at, REPLY_KLUDGE)) {
      *reply = ValueIdentity(at + sizeof REPLY_KLUDGE - 1, &end);
      haveReply = true;
    }
    at = *end == '\x01' ? end : std::strchr(end, '\x01');
  }
}
