/*
 * Converts a pack journal's header between its struct and its stored bytes, and uses that to tell
 * whether a committed journal lies beside an area. Encoding seals the header with a hash over the
 * bytes before the hash field, and decoding computes the same hash again from the raw bytes. The
 * pending check builds the journal's name, reads only the header and lets the decoder judge it;
 * the image behind it is not verified here.
 */
#include "msgbase/pack_journal.h"

#include <cstring>

#include "msgbase/area_handle.h"
#include "msgbase/base/coding.h"
#include "msgbase/base/file.h"
#include "msgbase/msgbase.h"

namespace msgbase {

namespace {

uint64_t HeaderHash(const uint8_t bytes[JOURNAL_HEADER_SIZE]) {
  Hash64 hash;
  hash.Add(bytes, JH_HEADER_HASH);
  return hash.value;
}

}  // namespace

void EncodeJournalHeader(JournalHeader* header, uint8_t out[JOURNAL_HEADER_SIZE]) {
  EncodeFixed32(out + JH_MAGIC, header->magic);
  EncodeFixed32(out + JH_HEADER_SIZE, header->headerSize);
  EncodeFixed32(out + JH_OLD_DATA_SIZE, header->oldDataSize);
  EncodeFixed32(out + JH_OLD_INDEX_SIZE, header->oldIndexSize);
  EncodeFixed64(out + JH_OLD_HEADER_HASH, header->oldHeaderHash);
  EncodeFixed64(out + JH_OLD_INDEX_HASH, header->oldIndexHash);
  EncodeFixed32(out + JH_NEW_DATA_SIZE, header->newDataSize);
  EncodeFixed32(out + JH_NEW_INDEX_SIZE, header->newIndexSize);
  EncodeFixed64(out + JH_IMAGE_HASH, header->imageHash);
  EncodeFixed32(out + JH_MESSAGES, header->messages);
  EncodeFixed32(out + JH_RESERVED, header->reserved);
  // Hashes the encoded bytes, so every other field must already be in out.
  header->headerHash = HeaderHash(out);
  EncodeFixed64(out + JH_HEADER_HASH, header->headerHash);
}

// Fills all of header even when it returns false, so the fields count only after true.
bool DecodeJournalHeader(const uint8_t in[JOURNAL_HEADER_SIZE], JournalHeader* header) {
  header->magic = DecodeFixed32(in + JH_MAGIC);
  header->headerSize = DecodeFixed32(in + JH_HEADER_SIZE);
  header->oldDataSize = DecodeFixed32(in + JH_OLD_DATA_SIZE);
  header->oldIndexSize = DecodeFixed32(in + JH_OLD_INDEX_SIZE);
  header->oldHeaderHash = DecodeFixed64(in + JH_OLD_HEADER_HASH);
  header->oldIndexHash = DecodeFixed64(in + JH_OLD_INDEX_HASH);
  header->newDataSize = DecodeFixed32(in + JH_NEW_DATA_SIZE);
  header->newIndexSize = DecodeFixed32(in + JH_NEW_INDEX_SIZE);
  header->imageHash = DecodeFixed64(in + JH_IMAGE_HASH);
  header->messages = DecodeFixed32(in + JH_MESSAGES);
  header->reserved = DecodeFixed32(in + JH_RESERVED);
  header->headerHash = DecodeFixed64(in + JH_HEADER_HASH);
  return header->magic == JOURNAL_MAGIC && header->headerSize == JOURNAL_HEADER_SIZE &&
         header->headerHash == HeaderHash(in);
}

void JournalName(const AreaHandle* area, char* out) {
  const size_t n = std::strlen(area->basePath);
  std::memcpy(out, area->basePath, n);
  // The sizeof takes in the terminating zero: out needs the path's length plus 5 bytes.
  std::memcpy(out + n, JOURNAL_SUFFIX, sizeof JOURNAL_SUFFIX);
}

int32_t PackJournalPending(const AreaHandle* area, bool* present) {
  char name[MAX_AREA_FILE_NAME + 1];
  JournalName(area, name);
  const int32_t exists = FileExists(name);
  // A failed lookup also stores false here; only the result -1 tells it from absence.
  if (present != nullptr) *present = exists == 1;
  if (exists <= 0) return exists;
  int32_t fd = NO_FILE;
  if (!FileOpen(name, FO_READ | FO_SHARED, &fd)) {
    // Removed meanwhile by the pack that made it: nothing pending.
    return FileExists(name) == 0 ? 0 : -1;
  }
  uint8_t bytes[JOURNAL_HEADER_SIZE];
  uint32_t got = 0;
  const int32_t read = FileReadAt(fd, 0, bytes, JOURNAL_HEADER_SIZE, &got);
  // Saved before the close, which could otherwise replace the read's code.
  const ErrorCode code = MbGetError();
  FileClose(&fd);
  if (!read) return MbSetError(code), -1;
  JournalHeader header;
  // The count is tested first, since after a short read the rest of bytes is uninitialized.
  return got == JOURNAL_HEADER_SIZE && DecodeJournalHeader(bytes, &header) ? 1 : 0;
}

}  // namespace msgbase
