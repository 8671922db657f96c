/* The least work that gives exactly a relink's answer, as a floor for
 * link_bench to measure the linker against: which headers of an area a
 * link pass would change, with no library and none of the program's code.
 *
 * The index is read whole and the data file through 64 KiB positional
 * reads aligned to 4 KiB. A message is seen when its entry names a frame
 * (the one the message before it links to, when that one was opened)
 * inside the frames, whose header has the magic, links inside the frames
 * (or 0) and not to itself, and the message type; its control information
 * is read at the lengths corrected as a reader corrects them (a msgLength
 * outside [238, frameLength] taken as frameLength, a ctrlLength that does
 * not fit taken as 0). A seen message with a uid and a MSGID kludge is
 * linked: MSGID and REPLY are found with strnlen and memchr for 0x01 and
 * hashed with a table CRC-32, (identity, position) words are dealt into
 * buckets by their top bits and each bucket sorted, the parents and the
 * replies of each identity merged and the links folded in record order;
 * under /A one bit per record says whether its addressee reads "All".
 *
 *   relink_floor AREA [/A]        prints the messages seen, the linkable
 *                                 ones and the headers that would change
 *   relink_floor --headers AREA   and a checksum of the linkable messages'
 *                                 headers with the links computed
 *   relink_floor --stored AREA    the same checksum of the headers as stored
 *
 * After a plain link of AREA, --stored on it prints the checksum that the
 * floor computed for it before (every header of a linkable message is the
 * one read, byte for byte, with the links computed), and the
 * floor run again counts no header to change. AREA is a base path
 * (AREA.SQD, AREA.SQI). Exit code 1 when a file cannot be read. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
  BASE_HEADER_SIZE = 256,
  FRAME_HEADER_SIZE = 28,
  MSG_HEADER_SIZE = 238,
  ENTRY_SIZE = 12,
  REPLY_SLOTS = 9,
  WINDOW = 64 * 1024,
  PAGE = 4096
};
static const uint32_t FRAME_MAGIC = 0xAFAE4453u;

static uint32_t Get32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint32_t Get16(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }

static int ReadWhole(int fd, uint64_t offset, uint8_t* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t got = pread(fd, out + done, count - done, (off_t)(offset + done));
    if (got <= 0) return 0;
    done += (size_t)got;
  }
  return 1;
}

/* The data file through one window; reads longer than a window go to the
 * file. At returns where count bytes at offset are, or NULL past the end. */
static int dataFd;
static uint64_t dataSize;
static uint8_t window[WINDOW];
static uint64_t windowStart;
static size_t windowLength;
static uint8_t* large;
static size_t largeRoom;

static const uint8_t* At(uint64_t offset, size_t count) {
  if (offset > dataSize || count > dataSize - offset) return NULL;
  if (offset >= windowStart && offset + count <= windowStart + windowLength)
    return window + (offset - windowStart);
  if (count <= WINDOW - PAGE) {
    const uint64_t start = offset / PAGE * PAGE;
    const size_t length = dataSize - start < WINDOW ? (size_t)(dataSize - start) : WINDOW;
    if (!ReadWhole(dataFd, start, window, length)) return NULL;
    windowStart = start;
    windowLength = length;
    return window + (offset - start);
  }
  if (count > largeRoom) {
    free(large);
    large = malloc(count);
    largeRoom = large != NULL ? count : 0;
    if (large == NULL) return NULL;
  }
  return ReadWhole(dataFd, offset, large, count) ? large : NULL;
}

/* t[0] is the byte-at-a-time table, t[k][b] the register after byte b and
 * k zero bytes: eight bytes a step. */
static uint32_t t[8][256];

static void MakeCrcTables(void) {
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (int k = 1; k < 8; ++k) {
    for (uint32_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
}

/* The register after the bytes from 0xFFFFFFFF, without the final
 * inversion: an empty value gives 0xFFFFFFFF. */
static uint32_t Crc(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint32_t low = c ^ Get32(p + i);
    c = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
        t[3][p[i + 4]] ^ t[2][p[i + 5]] ^ t[1][p[i + 6]] ^ t[0][p[i + 7]];
  }
  for (; i < n; ++i) c = (c >> 8) ^ t[0][(c ^ p[i]) & 0xFF];
  return c;
}

/* The identity of the value from v up to the next 0x01 or end, without
 * leading and trailing blanks; *next is where the value ends. */
static uint32_t ValueIdentity(const uint8_t* v, const uint8_t* end, const uint8_t** next) {
  while (v < end && *v == ' ') ++v;
  const uint8_t* stop = v < end ? memchr(v, 1, (size_t)(end - v)) : NULL;
  if (stop == NULL) stop = end;
  *next = stop;
  while (stop > v && stop[-1] == ' ') --stop;
  return Crc(v, (size_t)(stop - v));
}

/* The first MSGID and REPLY of a control block, 0 for none. The block ends
 * at its first NUL, as a C string does. */
static void Identities(const uint8_t* ctrl, size_t length, uint32_t* msgid, uint32_t* reply) {
  const uint8_t* end = ctrl + strnlen((const char*)ctrl, length);
  int haveMsgid = 0, haveReply = 0;
  *msgid = *reply = 0;
  const uint8_t* at = memchr(ctrl, 1, (size_t)(end - ctrl));
  while (at != NULL && !(haveMsgid && haveReply)) {
    const uint8_t* next = at + 1;
    if (!haveMsgid && end - at >= 7 && memcmp(at, "\1MSGID:", 7) == 0) {
      *msgid = ValueIdentity(at + 7, end, &next);
      haveMsgid = 1;
    } else if (!haveReply && end - at >= 7 && memcmp(at, "\1REPLY:", 7) == 0) {
      *reply = ValueIdentity(at + 7, end, &next);
      haveReply = 1;
    }
    at = next < end ? memchr(next, 1, (size_t)(end - next)) : NULL;
  }
}

/* FNV-1a over the header's bytes that a link leaves as they are: all but
 * replyTo and the reply slots. */
static uint64_t RestOfHeader(const uint8_t* h) {
  uint64_t x = 0xCBF29CE484222325ull;
  for (int i = 0; i < MSG_HEADER_SIZE; ++i) {
    if (i == 174) i = 214;
    x = (x ^ h[i]) * 0x100000001B3ull;
  }
  return x;
}

static int NameIsAll(const uint8_t* name) {
  return (name[0] | 0x20) == 'a' && (name[1] | 0x20) == 'l' && (name[2] | 0x20) == 'l' &&
         name[3] == 0;
}

/* (identity, position) words dealt into buckets by the identity's top bits
 * and each bucket sorted: the words of one identity lie together, in
 * record order. */
static int CompareWords(const void* a, const void* b) {
  const uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return x < y ? -1 : x > y;
}

static uint64_t* SortedWords(const uint32_t* ids, size_t n, size_t* count) {
  unsigned bits = 1;
  while (bits < 16 && ((size_t)1 << (bits + 2)) < n) ++bits;
  const unsigned shift = 32 - bits;
  const size_t buckets = (size_t)1 << bits;
  size_t* next = calloc(buckets + 1, sizeof *next);
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    if (ids[i] != 0) ++next[(ids[i] >> shift) + 1], ++total;
  }
  for (size_t b = 1; b <= buckets; ++b) next[b] += next[b - 1];
  uint64_t* words = malloc((total + 1) * sizeof *words);
  for (size_t i = 0; i < n; ++i) {
    if (ids[i] != 0) words[next[ids[i] >> shift]++] = (uint64_t)ids[i] << 32 | (uint32_t)i;
  }
  size_t first = 0;
  for (size_t b = 0; b < buckets; ++b) {
    const size_t last = next[b];
    if (last - first > 16) {
      qsort(words + first, last - first, sizeof *words, CompareWords);
    } else {
      for (size_t i = first + 1; i < last; ++i) {
        const uint64_t w = words[i];
        size_t j = i;
        for (; j > first && words[j - 1] > w; --j) words[j] = words[j - 1];
        words[j] = w;
      }
    }
    first = last;
  }
  free(next);
  *count = total;
  return words;
}

static size_t RunEnd(const uint64_t* words, size_t count, size_t first) {
  const uint32_t id = (uint32_t)(words[first] >> 32);
  size_t end = first + 1;
  while (end < count && (uint32_t)(words[end] >> 32) == id) ++end;
  return end;
}

/* The records of the linkable messages, column by column, in record
 * order; links holds replyTo and the reply slots as read. */
static uint32_t *msgid, *reply, *uid, *links;
static uint64_t* rest;
static uint8_t* toAll;
static size_t seen, records;
static int headers;

/* The area's base header fields that the checks use. */
static int64_t frameBase, frameEnd;
static uint32_t highMsg, dataOffset;

/* The last message opened and its frame's nextFrame (before the first,
 * firstFrame): a reader takes the next message's frame from there and
 * refuses an entry that names another. */
static size_t cursorMsg;
static int64_t cursorNext;

/* Where the message header of message msgNo (from 1) lies when the message
 * is seen, with its corrected ctrlLength; NULL when it is not. */
static const uint8_t* SeenMessage(size_t msgNo, const uint8_t* entry, uint32_t* ctrlLength) {
  const int64_t offset = (int32_t)Get32(entry);
  /* An entry of 0 leaves the cursor's frame, which a reader opens only
   * when it is marked in use: then it refuses it too. */
  if (msgNo == cursorMsg + 1 && cursorNext != 0 && offset != cursorNext) return NULL;
  if (offset == 0 || offset < frameBase || offset >= frameEnd) return NULL;
  const uint8_t* f = At((uint64_t)offset, FRAME_HEADER_SIZE);
  if (f == NULL || Get32(f) != FRAME_MAGIC) return NULL;
  const int64_t next = (int32_t)Get32(f + 4), prev = (int32_t)Get32(f + 8);
  if ((next != 0 && (next < frameBase || next > frameEnd || next == offset)) ||
      (prev != 0 && (prev < frameBase || prev > frameEnd || prev == offset)) || Get16(f + 24) != 0)
    return NULL;
  cursorMsg = msgNo;
  cursorNext = next;
  const uint32_t frameLength = Get32(f + 12);
  uint32_t msgLength = Get32(f + 16), ctrl = Get32(f + 20);
  if (frameLength < MSG_HEADER_SIZE) {
    ctrl = 0;
  } else {
    if (msgLength < MSG_HEADER_SIZE || msgLength > frameLength) msgLength = frameLength;
    if (ctrl > msgLength - MSG_HEADER_SIZE) ctrl = 0;
  }
  const uint64_t at = (uint64_t)offset + dataOffset;
  if (at + MSG_HEADER_SIZE + ctrl > (uint64_t)(frameEnd > 0 ? frameEnd : 0)) return NULL;
  *ctrlLength = ctrl;
  return At(at, MSG_HEADER_SIZE + (size_t)ctrl);
}

/* Reads the area's index and messages into the records; 0, having said
 * why, when a file cannot be read. */
static int Collect(const char* area) {
  char path[4096];
  snprintf(path, sizeof path, "%s.SQD", area);
  dataFd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (dataFd < 0 || fstat(dataFd, &st) != 0) return perror(path), 0;
  dataSize = (uint64_t)st.st_size;
  uint8_t base[BASE_HEADER_SIZE];
  if (!ReadWhole(dataFd, 0, base, sizeof base)) return fprintf(stderr, "no base header\n"), 0;
  frameBase = Get16(base);
  highMsg = Get32(base + 8);
  frameEnd = (int32_t)Get32(base + 120);
  dataOffset = Get16(base + 130);
  cursorNext = (int32_t)Get32(base + 104);

  snprintf(path, sizeof path, "%s.SQI", area);
  const int indexFd = open(path, O_RDONLY | O_CLOEXEC);
  if (indexFd < 0 || fstat(indexFd, &st) != 0) return perror(path), 0;
  const size_t entries = (size_t)st.st_size / ENTRY_SIZE;
  uint8_t* index = malloc(entries * ENTRY_SIZE + 1);
  if (index == NULL || !ReadWhole(indexFd, 0, index, entries * ENTRY_SIZE)) return perror(path), 0;
  const size_t count = highMsg < entries ? highMsg : entries;
  msgid = malloc((count + 1) * sizeof *msgid);
  reply = malloc((count + 1) * sizeof *reply);
  uid = malloc((count + 1) * sizeof *uid);
  links = malloc((count + 1) * (1 + REPLY_SLOTS) * sizeof *links);
  rest = malloc((count + 1) * sizeof *rest);
  toAll = calloc(count + 1, 1);
  if (!msgid || !reply || !uid || !links || !rest || !toAll)
    return fprintf(stderr, "out of memory\n"), 0;
  for (size_t m = 0; m < count; ++m) {
    const uint8_t* e = index + m * ENTRY_SIZE;
    uint32_t ctrlLength = 0;
    const uint8_t* h = SeenMessage(m + 1, e, &ctrlLength);
    if (h == NULL) continue;
    ++seen;
    uint32_t id = 0, answers = 0;
    Identities(h + MSG_HEADER_SIZE, ctrlLength, &id, &answers);
    if (Get32(e + 4) == 0 || id == 0) continue;
    const size_t n = records++;
    msgid[n] = id;
    reply[n] = answers;
    uid[n] = Get32(e + 4);
    for (int k = 0; k <= REPLY_SLOTS; ++k)
      links[n * (1 + REPLY_SLOTS) + k] = Get32(h + 174 + 4 * k);
    toAll[n] = (uint8_t)NameIsAll(h + 40);
    if (headers) rest[n] = RestOfHeader(h);
  }
  free(index);
  return 1;
}

static uint64_t AddToChecksum(uint64_t checksum, size_t i, const uint32_t* recordLinks) {
  checksum = checksum * 31 + rest[i];
  for (int k = 0; k <= REPLY_SLOTS; ++k) checksum = checksum * 31 + recordLinks[k];
  return checksum;
}

/* Links the records: the headers that would change, and into *checksum
 * (with headers) the headers with the links computed. */
static size_t Link(int fixAll, uint64_t* checksum) {
  const size_t n = records;
  size_t parentCount = 0, replyCount = 0;
  uint64_t* parents = SortedWords(msgid, n, &parentCount);
  uint64_t* replies = SortedWords(reply, n, &replyCount);
  /* Per record: its parent's uid, and 1 + where its replies begin. */
  uint32_t* parentOf = calloc(n + 1, sizeof *parentOf);
  uint32_t* firstReply = calloc(n + 1, sizeof *firstReply);
  uint8_t* readdressed = calloc(n + 1, 1);
  size_t p = 0, r = 0;
  while (p < parentCount && r < replyCount) {
    const uint32_t pid = (uint32_t)(parents[p] >> 32), rid = (uint32_t)(replies[r] >> 32);
    if (pid < rid) {
      p = RunEnd(parents, parentCount, p);
    } else if (rid < pid) {
      r = RunEnd(replies, replyCount, r);
    } else {
      const size_t pe = RunEnd(parents, parentCount, p), re = RunEnd(replies, replyCount, r);
      const uint32_t parentUid = uid[(uint32_t)parents[pe - 1]];
      for (size_t i = r; i < re; ++i) {
        const uint32_t at = (uint32_t)replies[i];
        parentOf[at] = parentUid;
        if (fixAll && toAll[at]) readdressed[at] = 1;
      }
      for (size_t i = p; i < pe; ++i) firstReply[(uint32_t)parents[i]] = (uint32_t)r + 1;
      p = pe;
      r = re;
    }
  }
  size_t changed = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t computed[1 + REPLY_SLOTS] = {parentOf[i]};
    if (firstReply[i] != 0) {
      const size_t first = firstReply[i] - 1;
      const uint32_t id = (uint32_t)(replies[first] >> 32);
      for (size_t k = first, c = 1;
           k < replyCount && c <= REPLY_SLOTS && (uint32_t)(replies[k] >> 32) == id; ++k, ++c)
        computed[c] = uid[(uint32_t)replies[k]];
    }
    const uint32_t* was = links + i * (1 + REPLY_SLOTS);
    if (readdressed[i] || memcmp(was, computed, sizeof computed) != 0) ++changed;
    if (headers) *checksum = AddToChecksum(*checksum, i, computed);
  }
  return changed;
}

int main(int argc, char** argv) {
  int stored = 0, fixAll = 0;
  const char* area = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--stored") == 0)
      stored = headers = 1;
    else if (strcmp(argv[i], "--headers") == 0)
      headers = 1;
    else if (strcmp(argv[i], "/A") == 0 || strcmp(argv[i], "/a") == 0)
      fixAll = 1;
    else if (area == NULL)
      area = argv[i];
    else
      area = "";
  }
  if (area == NULL || *area == '\0') {
    fprintf(stderr, "usage: relink_floor [--headers|--stored] AREA [/A]\n");
    return 2;
  }
  MakeCrcTables();
  if (!Collect(area)) return 1;
  uint64_t checksum = 0;
  size_t changed = 0;
  if (stored) {
    for (size_t i = 0; i < records; ++i)
      checksum = AddToChecksum(checksum, i, links + i * (1 + REPLY_SLOTS));
  } else {
    changed = Link(fixAll, &checksum);
  }
  printf("%zu messages seen, %zu linkable, %zu headers to change", seen, records, changed);
  if (headers) printf(", headers checksum %016llx", (unsigned long long)checksum);
  printf("\n");
  return 0;
}
