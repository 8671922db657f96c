// Area handles: one open area, its three files, the base header image, the
// lock and cache counts, the index cache, the cursor and the open messages.
#ifndef MSGBASE_AREA_H_
#define MSGBASE_AREA_H_

#include <cstdint>

#include "msgbase/base_header.h"
#include "msgbase/index.h"
#include "msgbase/msgbase.h"

namespace msgbase {

constexpr uint32_t AREA_MAGIC = 0x45524153;
constexpr uint32_t FREED_MAGIC = 0xBAADBEAC;
constexpr uint32_t MAX_BASE_PATH = 255;

// Longest name of an area file: the base path and a four-character suffix.
constexpr uint32_t MAX_AREA_FILE_NAME = MAX_BASE_PATH + 4;

// 1 when area is not null and its magic is AREA_MAGIC.
int32_t IsAreaHandle(const AreaHandle* area);

// The names of an area's data, index and lastread files.
struct AreaNames {
  char data[MAX_AREA_FILE_NAME + 1];
  char index[MAX_AREA_FILE_NAME + 1];
  char lastread[MAX_AREA_FILE_NAME + 1];
};

// A live, zero-filled handle for basePath (a suffix of a dot, S, Q and any
// character, in either case, dropped), with no file open; null with
// ERR_INVALID_PARAM (null, empty or 256 or more characters) or
// ERR_NO_MEMORY. userWords may be null.
AreaHandle* NewAreaHandle(const char* basePath, uint32_t flags, const uint32_t* userWords);
// Closes the files, kills the magic and releases the block; 0 for null.
int32_t FreeAreaHandle(AreaHandle* area);
void MakeAreaNames(const AreaHandle* area, AreaNames* names);

// The FileOpen access and sharing flags of an area opened with flags: for
// reading only (AF_READONLY) or reading and writing, exclusive
// (AF_EXCLUSIVE) or shared.
uint32_t AreaFileFlags(uint32_t flags);
// Opens the three files with AreaFileFlags plus extraFlags; a writable open
// creates the lastread file when lastreadExists is false. On failure all
// three are closed.
int32_t OpenAreaFiles(AreaHandle* area, const AreaNames& names, uint32_t flags, uint32_t extraFlags,
                      bool lastreadExists);
// Closes the three files; 0 with the code of a close that reported lost
// data (all three are closed either way).
int32_t CloseAreaFiles(AreaHandle* area);
// A new area: directories, three files, a fresh base header, the area
// lock held. ERR_ALREADY_EXISTS when another program made the data file
// first; a failure removes whatever this call made, unless another opener
// has started to finish it meanwhile.
int32_t CreateAreaFiles(AreaHandle* area, uint32_t flags, const AreaNames& names);
// Empties a present area under the area lock, which stays held: fresh base
// header, empty index; the lastread file keeps its contents.
int32_t ReplaceAreaFiles(AreaHandle* area, uint32_t flags, const AreaNames& names,
                         bool lastreadExists);
// Makes the directory part of the base path when it does not exist.
int32_t MakeAreaDirs(const AreaHandle* area);

}  // namespace msgbase

// One allocation: the fixed fields followed by the base path and its NUL.
struct AreaHandle {
  uint32_t magic;
  uint32_t creatorTag;
  msgbase::BaseHeader header;  // image of the data file's base header
  // The base header as last read from or written to the file: what a crash
  // now would leave there.
  msgbase::BaseHeader stored;
  int32_t dataFile;
  int32_t indexFile;
  int32_t lastreadFile;
  int32_t cacheCount;              // MbCacheArea levels
  int32_t lockCount;               // area-lock levels
  int32_t headerLockCount;         // base-header lock levels
  int32_t indexCacheCount;         // index cache levels; 0 = index not in memory
  msgbase::ListNode* indexChunks;  // IndexChunk list
  uint32_t dirtyFirst;             // lowest changed entry number (0 = none)
  uint32_t dirtyLast;              // highest changed entry number (0 = none)
  uint32_t cursorMsgNo;            // current message; 0 = before the first
  int32_t cursorFrame;             // its frame
  int32_t cursorPrev;              // that frame's prevFrame
  int32_t cursorNext;              // that frame's nextFrame; firstFrame after a reset
  uint32_t openFlags;
  msgbase::ListNode* openMsgs;  // MsgHandle list, newest first
  uint32_t userWords[2];
  msgbase::IndexCacheHints indexHints;
  char basePath[1];  // MAX_BASE_PATH characters at most, then NUL
};

#endif  // MSGBASE_AREA_H_
