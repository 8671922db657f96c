// Opening, creating, emptying and closing an area: its handle and three
// files.
#ifndef MSGBASE_AREA_H_
#define MSGBASE_AREA_H_

#include <cstdint>

#include "msgbase/area_handle.h"
#include "msgbase/msgbase.h"

namespace msgbase {

// The names of an area's data, index and lastread files.
struct AreaNames {
  char data[MAX_AREA_FILE_NAME + 1];
  char index[MAX_AREA_FILE_NAME + 1];
  char lastread[MAX_AREA_FILE_NAME + 1];
};

// Which of an area's three files a look found (a directory does not count),
// and the lengths of the two that decide whether a creation was stopped.
struct AreaPresence {
  bool data, index, lastread;
  int64_t dataSize, indexSize;
};

// What an open does next. FINISH: finish an area whose creation was stopped
// before its base header was written (FinishUnfinishedArea). WAIT: wait for
// the lock of whoever is making a data file that has no index yet, then
// look again. OPEN, REPLACE, CREATE: open, empty or make the area. FAIL:
// refuse it with the choice's code.
enum class OpenStep : uint8_t { FINISH, WAIT, OPEN, REPLACE, CREATE, FAIL };
// Which look at the files a choice is made on. Each step leads only to a
// later look, so an open takes a handful of steps at most.
enum class OpenLook : uint8_t {
  FIRST,             // the files as the open found them
  AGAIN,             // after a wait, or a finish that found the area whole
  RACE_LOST,         // this open's creation found the data file made by another
  AGAIN_AFTER_RACE,  // that other program's area, after a finish that found it whole
};
struct OpenChoice {
  OpenStep step;
  ErrorCode code;  // of FAIL; ERR_NONE otherwise
};
// The step of an open in mode (AREA_OPEN .. AREA_REPLACE) that has found
// the files has. Touches nothing: it is the whole of the rule "absent,
// present or neither, by mode".
OpenChoice ChooseOpenStep(uint32_t mode, const AreaPresence& has, OpenLook look);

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
// The directory of the area's files into out (MAX_BASE_PATH + 1 bytes;
// "" for the working directory), for flushing the entry of a file made or
// removed beside them.
void AreaDirectory(const AreaHandle* area, char* out);

// A handle for a pack or an index rebuild of the present area at basePath:
// its data file and (when it exists) its index file open for reading and
// writing, the lastread file left closed, the area lock held although a
// pack journal may be pending (the handle is marked maintenance), the base
// header not read. An area without its index file is refused
// (ERR_MISSING_FILES) unless indexMayBeMissing. *indexExists (optional)
// tells whether the index was opened. Null with the code of what failed.
// readOnly (a dry run's handle) opens both files for reading only; the
// area lock is then a read lock where the system has those.
// The handle is not counted among the open areas: it lives inside one call.
AreaHandle* OpenMaintenanceHandle(const char* basePath, bool indexMayBeMissing,
                                  bool* indexExists = nullptr, bool readOnly = false);
// Releases the lock, closes the files and frees the handle; 0 with the code
// of a release or close that failed (everything is given up either way).
int32_t CloseMaintenanceHandle(AreaHandle* area);

}  // namespace msgbase

#endif  // MSGBASE_AREA_H_
