/* msgbase: a message base library for echomail areas kept as three files
 * that share one base path: the data file (".SQD"), the index file (".SQI")
 * and the lastread file (".SQL").
 *
 * Conventions
 * - MbInit starts the library and MbDone stops it. Every call but MbInit,
 *   MbDone, MbSetError, MbGetError, MbSystemError, MbErrorText,
 *   MbNewSerial, MbRelease, MbSetCreatorTag, MbFindPath, MbPackDate and
 *   MbFtsDate needs it started: made before MbInit or after MbDone, it
 *   fails with ERR_NOT_SUPPORTED and touches nothing (not repeated below).
 *   MbInit and MbDone must not run while another thread is inside a call.
 * - Every operation returns 1 (or a handle, or a count) on success and 0
 *   (or NULL) on failure. On failure it stores an error code for the calling
 *   thread; read it with MbGetError() right after the failing call, and
 *   for a file code the system's reason with MbSystemError(). A call
 *   that succeeds leaves the code as it was, unless its description says
 *   otherwise.
 * - AreaHandle and MsgHandle are opaque. Every operation checks the handle it
 *   is given and answers a NULL, dead or foreign pointer with
 *   ERR_INVALID_PARAM.
 * - One thread at a time uses an area handle and the message handles opened
 *   on it. Different areas may be used from different threads; each thread
 *   has its own error code.
 * - Memory: the library allocates only through the allocator hooks given to
 *   MbInit (or the defaults). A buffer that the library lends (control
 *   information read with a length of READ_ALL) stays owned by the message
 *   handle until it is closed. Every other buffer handed out belongs to the
 *   caller, who gives it back with MbRelease() (the release hook).
 * - The library throws no exceptions and prints nothing.
 * - Waits. Every take of the area lock (an open with AF_CACHE,
 *   MbCacheArea, a MSG_CREATE open, a write while the caller holds no
 *   lock, MbPackArea, MbReindexArea) that finds the lock held makes five
 *   attempts with a pause of one second after each refused one: it waits
 *   up to about 5 s, then fails with ERR_CANT_LOCK. The lock belongs to the
 *   handle, not to the process: another area handle of the same program
 *   that holds it (AF_CACHE, a cache level) is waited for in the same way,
 *   so a program does not open an area twice while one handle holds the
 *   lock. On Windows, where locked bytes cannot be read, a read of bytes
 *   that another handle keeps locked waits in the same way. MbNewSerial
 *   waits for the next hundredth of a second (see there).
 * - All integers in the area files are little-endian; the structures below
 *   are the host-order images of the stored records.
 * - The read cache. While a handle holds the area lock, which keeps other
 *   programs that honour it from changing the files, the library reads the
 *   data file through a read cache of a few blocks: copies of stretches of
 *   it in memory, refilled by one large read each, so that reading message
 *   after message costs few system calls. Every write still reaches the
 *   file when it is made, and a write through any handle of the process
 *   (with or without the lock) is seen at once by every other. The
 *   environment variable MSGBASE_READ_CACHE, read whenever a handle takes
 *   the lock, sets it: "off" turns it off, a size ("4K", "256K", "1M"; 4 KiB
 *   to 1 MiB) sets the size of its blocks; by default they are 64 KiB, at
 *   most 4 per handle. The files and every result are the same whatever the
 *   setting.
 *
 * What a caller may rely on when calls fail, a process dies or the power
 * fails (which traces a stopped write leaves in the files, and how each is
 * put right: doc/format.md, installed as
 * share/doc/libmsgbase-dev/format.md.gz, "What a crash can leave")
 * - Nothing is lost: every message that existed before a call exists after
 *   it, unchanged apart from the fields the call changes. A message whose
 *   creation was reported done (MbCloseMsg returned 1) exists once the area
 *   is closed, with what was written.
 * - Durability. Every commit (a new message counted, a free frame taken, a
 *   trim, a replacement, a creation) first syncs the writes it depends on
 *   and syncs itself before anything relies on it, so that a power loss or
 *   a system crash at any point leaves every message that was there before
 *   whole and reachable, and every message whose writing was reported done
 *   there whole: without a cache level, once MbCloseMsg returned 1; under
 *   one (AF_CACHE, MbCacheArea), once the outermost cache level was
 *   released with 1 (or MbCloseArea returned 1). Under a cache level the
 *   base header that counts new messages is written once, at that release,
 *   not once per message: a crash, a kill or a power loss before it loses
 *   the messages added since the level was taken (never one counted
 *   before), and the next writable open cuts them off. An area opened with
 *   AF_NO_SYNC skips every sync: faster, but after a power loss it may be
 *   damaged or lack what was reported written (a kill still loses
 *   nothing).
 * - No failure is reported as success: a failed read, write, set-size,
 *   lock, unlock or close of a file makes the call fail with its code.
 *   MbCloseArea returns 0 with the code of the first failure when anything
 *   it had to write back, release or close did not make it (the handle is
 *   freed either way).
 * - Writes reach the files in an order that keeps the area sound at every
 *   step. A create-mode handle (MSG_CREATE) holds the area lock from its
 *   open to its close, whether or not the caller holds it; so does any
 *   handle that writes while the caller holds it. A new message is counted
 *   only by the base header written at its close (under a cache level: at
 *   the cache level's release). A create-mode message is kept only when a
 *   write call that carried its header wholly succeeded; otherwise its
 *   close takes it back out.
 * - A header rewrite that changes the addressee marks the message's index
 *   entry with toHash 0xFFFFFFFF ("being written") until the new hash is
 *   there; a crash in between leaves that marker (or, after a failed
 *   write-back, a stale hash) until the header is read while the area is
 *   cached and writable, which mends the entry. Under a cache level such a
 *   header reaches the file at the outermost release (or before the
 *   session adds or replaces a message or trims): the handles of the
 *   session read the new header meanwhile, other programs (which the lock
 *   keeps out) the old one, and a crash before the release leaves the old
 *   header with its marker. A release (MbCacheArea, MbCloseArea) that
 *   could not write them fails with the code; an uncached rewrite is
 *   written at once and may cost a sync more per message.
 * - A message header is written in one call, but its 238 bytes may span
 *   two pages of the file: a power loss during the write can tear it, part
 *   old and part new. The entry's marker then shows that the write was
 *   interrupted (areatool check warns); the header itself cannot be told
 *   whole from torn, as the format keeps no checksum.
 * - A write stopped by a crash or a kill leaves traces that readers step
 *   over and areatool check reports as warnings; a power loss can also
 *   leave what no sync orders (what an append not yet counted wrote behind
 *   the last counted frame, index entries torn or landed in part), which
 *   areatool check reports as damage. The next writable open under a cache
 *   level (AF_CACHE, MbCacheArea) puts all of them right, under the lock,
 *   before anything else (a free frame's stale back link also the next
 *   walk of the free chain for a frame); a trim stopped before its index
 *   was written back also the next creation, replacement or rewrite
 *   through a writable handle without AF_CACHE, before it changes
 *   anything. Until then a read-only handle (AF_READONLY) sees a stopped
 *   trim as that open will leave it, in memory: numbers, uids, lookups and
 *   messages agree. At worst the space of a frame is lost, never a
 *   message. A creation of an area stopped before its base header is
 *   finished by the next open that may create.
 * - A replacement (MSG_CREATE on an existing message) is written into a
 *   frame of its own; the old message stays whole in its place until the
 *   close puts the new frame there. A stop leaves the old message or the
 *   new one, whole; a replacement closed without a header written leaves
 *   the old message as it was.
 * - Creating an area is exclusive: of two programs that create one area at
 *   once, one makes it and the other opens it.
 * - A pack (MbPackArea) or an index rebuild (MbReindexArea) stopped at any
 *   point loses nothing; what each leaves, and how the next such call
 *   finishes it, is its "Crash safety" below.
 */
#ifndef MSGBASE_MSGBASE_H_
#define MSGBASE_MSGBASE_H_

#include <stdint.h>
#include <time.h>

#include "msgbase/base/base.h"
#include "msgbase_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The error codes, the allocator hooks and the calls of the runtime
 * (MbInit, MbDone, MbSetError, MbGetError, MbSystemError, MbErrorText,
 * MbNewSerial, MbRelease, MbSetCreatorTag) are declared by msgbase/base/base.h, which
 * this header includes: the base beneath every format. */

/* ------------------------------------------------------------------ */
/* Areas                                                               */

typedef struct AreaHandle AreaHandle;

/* Modes of MbOpenArea. */
enum {
  AREA_OPEN = 0,           /* absent: ERR_NOT_FOUND; present: open it */
  AREA_OPEN_OR_CREATE = 1, /* absent: create it; present: open it */
  AREA_CREATE = 2,         /* absent: create it; present: ERR_ALREADY_EXISTS */
  AREA_REPLACE = 3         /* absent: create it; present: empty it */
};

/* Open flags of MbOpenArea; other bits are stored and ignored. */
enum {
  AF_CACHE = 0x1,           /* hold the area lock and the index in memory
                               from open to close */
  AF_READONLY = 0x2,        /* open the files for reading only */
  AF_EXCLUSIVE = 0x4,       /* other openers may neither read nor write */
  AF_RAW_UID = 0x10000,     /* every message handle behaves as MSG_RAW_UID */
  AF_DEFER_TRIM = 0x20000,  /* trim to the message limit once, at close */
  AF_APPEND_ONLY = 0x40000, /* never reuse free frames */
  AF_NO_SYNC = 0x80000      /* never sync: faster, but a power loss or a
                               system crash may then damage the area or
                               lose messages (see "What a caller may rely
                               on") */
};

/* Opens, creates or empties the area at basePath (an extension made of a
 * dot, S, Q and one more character, in either case, is dropped). Each file
 * is basePath with ".SQD", ".SQI" or ".SQL", found as MbFindPath finds it.
 * The area is present when all three files exist, or the data and index
 * files only (the lastread file is then created by a writable open); any
 * other combination but none fails with ERR_MISSING_FILES. userWords points
 * to two words stored in the handle, or is NULL.
 * On Linux a new area's files get mode 0666 less the process's umask; a
 * file made beside an existing area (the lastread file here, an index by
 * MbReindexArea, the journal of MbPackArea) gets the data file's
 * permission bits less the umask: never more open than the area.
 * Returns the handle, or NULL with: ERR_INVALID_PARAM (empty path, 256 or
 * more characters after the suffix is dropped), ERR_NO_MEMORY,
 * ERR_MISSING_FILES, ERR_NOT_FOUND, ERR_ALREADY_EXISTS, file codes
 * (ERR_CANT_OPEN, ERR_CANT_CREATE, ERR_ACCESS_DENIED, ERR_CANT_WRITE, ...),
 * ERR_INVALID_DATA (a base header that is short or fails its check; for a
 * writable AF_CACHE open also one whose endFrame lies beyond the end of the
 * data file, which the first write of a message refuses otherwise), or the
 * code of the cache level (ERR_CANT_LOCK when another holder keeps the area
 * lock for five attempts a second apart, about 5 s: another handle of this
 * process too, see "Waits" under the conventions), ERR_PACK_PENDING (a committed
 * pack journal lies beside the area, after the lock was waited for). */
MB_API AreaHandle* MbOpenArea(const char* basePath, uint32_t mode, uint32_t flags,
                              const uint32_t* userWords);

/* Copies into found (size bytes) the name under which the library opens
 * path, so that a program can open its own files (a configuration, a file
 * of the area) by the library's rule for letter case. The name is path
 * itself when path exists as spelled, or when the system cannot look (a
 * lookup that fails otherwise than for a missing name). Else it is made
 * component by component: a component that exists as spelled is kept; a
 * missing one is replaced by the entry of the directory reached so far
 * whose name differs from it only in ASCII letter case, the first such
 * entry in byte order (when several differ so, the first is taken: the
 * match need not be unique); from the first component that has neither on,
 * the rest is kept as spelled, which is the name the library would create.
 * Whether anything exists under the name is for opening it to tell. A
 * variant is as long as the name it replaces: the name found has the length
 * of path, and size must be at least strlen(path) + 1. Works whether or not
 * the library is started, and allocates nothing.
 * Returns 1, or 0 with ERR_INVALID_PARAM (path or found NULL, size too
 * small; found is left as it was). */
MB_API int32_t MbFindPath(const char* path, char* found, uint32_t size);

/* Closes an area: trims it (AF_DEFER_TRIM), closes the message handles
 * still open (as MbCloseMsg would: a create-mode message is committed or
 * undone), releases every cache level and lock, writing back what they
 * hold, closes the files and frees the handle. Every step runs whatever the
 * steps before it gave, and the handle is freed, dead, whatever the result,
 * but for one refusal: called from the callback of an MbEnumMsgs walk of
 * this area, it returns 0 with ERR_NOT_SUPPORTED and touches nothing.
 * Returns 1 when no step failed. The code is then ERR_STILL_OPEN when
 * message handles were still open (that alone never makes the result 0),
 * else as it was on entry. The deferred trim's own outcome counts for
 * nothing: one that stops part-way leaves the area sound.
 * Returns 0 with the code of the first failure when the close of a message
 * handle (a commit, undo, write-back or lock release), a write-back (index,
 * base header), an unlock or the close of a file failed: the area may then
 * lack what the handle held.
 * Returns 0 with ERR_INVALID_PARAM for a dead handle, touching nothing. */
MB_API int32_t MbCloseArea(AreaHandle* area);

/* Takes (on non-zero) or releases (on 0) one cache level: the outermost
 * holds the area lock (byte 0 of the data file) and keeps the whole index
 * in memory, writing back the changed entries when released. Returns 1 or
 * 0 with ERR_INVALID_PARAM, ERR_CANT_LOCK, ERR_PACK_PENDING (see
 * MbPackArea), ERR_NOT_LOCKED (release without a level), ERR_NO_MEMORY or a
 * file code. Taking the outermost level waits up to about 5 s for a lock
 * that another holder keeps, another handle of this process among them
 * (see "Waits" under the conventions). */
MB_API int32_t MbCacheArea(AreaHandle* area, int32_t on);

/* ------------------------------------------------------------------ */
/* Enumeration and lookup                                              */

/* What MbEnumMsgs hands to its callback; valid only during the call, and
 * not to be changed (the walk fills in the message's fields afresh for each
 * call, but not area). */
typedef struct MsgEnumInfo {
  uint32_t msgNo;       /* the message's number (from 1) */
  uint32_t uid;         /* unique id of its index entry */
  uint32_t index;       /* msgNo - 1 */
  uint32_t frameOffset; /* frame offset of its index entry */
  uint32_t toHash;      /* addressee hash of its index entry */
  AreaHandle* area;     /* the area being enumerated */
} MsgEnumInfo;

/* Returns non-zero to go on, 0 to stop the walk. */
typedef int32_t (*EnumMsgsCallback)(MsgEnumInfo* info, void* user);

enum {
  ENUM_REVERSE = 0x1,   /* from the last message to the first */
  ENUM_BY_UID = 0x10000 /* walk a snapshot of the unique ids */
};

enum {
  UID_EXACT = 0x1, /* the message with exactly this id */
  UID_NEXT = 0x2,  /* otherwise the next one with a higher id */
  UID_PREV = 0x4   /* otherwise the previous one with a lower id */
};

/* The number of messages (the base header's count as last read); 0 for an
 * empty area and, with ERR_INVALID_PARAM, for a dead handle. */
MB_API uint32_t MbCountMsgs(AreaHandle* area);

/* MbCountMsgs bounded by the number of entries the index holds (those in
 * memory while the area is cached, else as many as the index file's length
 * has room for). A damaged base header may claim far more messages than the
 * index holds: a table for the messages of a walk is sized by this count.
 * 0 for an empty area; 0 with ERR_INVALID_PARAM for a dead handle, or with
 * the file code when the index file's length cannot be obtained. */
MB_API uint32_t MbCountIndexedMsgs(AreaHandle* area);

/* An area's message limits, as its base header keeps them. maxMsgs (0: no
 * limit) is the number of messages that the creation of a new message
 * trims the area to, deleting the oldest behind the first skipMsgs, which
 * are never trimmed. keepDays (0: none) is the age in days beyond which a
 * program that purges by age deletes a message; the library stores it and
 * acts on it nowhere. */
typedef struct AreaLimits {
  uint32_t maxMsgs;
  uint32_t skipMsgs;
  uint16_t keepDays;
} AreaLimits;

/* Reads the area's limits, from the file under the area lock (so that
 * another program's change since the open is seen).
 * Returns 1, or 0 with ERR_INVALID_PARAM (a dead handle, limits NULL), or
 * a lock, pack or file code. */
MB_API int32_t MbGetAreaLimits(AreaHandle* area, AreaLimits* limits);

/* Sets the area's limits: the base header is written under the area lock,
 * as a commit (synced; under a cache level, at its outermost release). No
 * message is trimmed now: a lower maxMsgs takes effect at the next new
 * message.
 * Returns 1, or 0 with ERR_INVALID_PARAM (a dead handle, limits NULL, a
 * handle opened AF_READONLY), or a lock, pack or file code; the handle then
 * keeps the old limits. */
MB_API int32_t MbSetAreaLimits(AreaHandle* area, const AreaLimits* limits);

/* A new array of the unique ids of the area's messages in message order, and
 * their number. The array belongs to the caller (MbRelease). An empty area
 * gives NULL and 0 with result 1. Entries that cannot be read are left out.
 * Fails with ERR_INVALID_PARAM or ERR_NO_MEMORY. */
MB_API int32_t MbListUids(AreaHandle* area, uint32_t** uids, uint32_t* count);

/* Calls callback(info, user) once for each message whose index entry can be
 * read, in ascending message number (ENUM_REVERSE: descending; ENUM_BY_UID:
 * the messages present at the start, found again by unique id). Returns:
 * - the last callback result (never 0) when the walk ran to its end, or 1
 *   when a walk by number called nothing because no index entry within the
 *   count could be read;
 * - 0 when the callback stopped the walk by returning 0;
 * - 0 without a call, the code left as it was, when there is nothing to
 *   walk: an empty area (MbCountMsgs 0) or, ENUM_BY_UID, one whose index
 *   holds no entry within the count;
 * - 0 without a call on failure, with ERR_INVALID_PARAM, ERR_NO_MEMORY
 *   (ENUM_BY_UID: no room for the snapshot of the ids) or, ENUM_BY_UID
 *   when no id could be read, the code of the read that failed.
 * So a 0 after the callback was called always means that it stopped the
 * walk. To tell the other 0s apart, set the code to ERR_NONE before the
 * call: it is still ERR_NONE when there was nothing to walk, and holds the
 * failure's code otherwise. (Entries passed over, and the callback's own
 * calls, may set the code without failing the walk: it tells something
 * only when the callback was not called.)
 * The callback may use the area as any caller may: open, read, write,
 * create (a creation may trim) and close messages, take and release cache
 * levels, and walk the area again. A walk by number follows numbers, not
 * messages: when the callback adds or removes messages it may pass over a
 * message or visit one twice; a forward walk takes its bound afresh at
 * every step (so it also visits messages added meanwhile: a callback that
 * adds one at every call keeps it going), a backward walk keeps the bound
 * it started with. A walk by id visits each message of its start that is
 * still there, once. The callback may not close the area being walked: that
 * MbCloseArea fails with ERR_NOT_SUPPORTED and the walk goes on. */
MB_API int32_t MbEnumMsgs(AreaHandle* area, EnumMsgsCallback callback, void* user, uint32_t flags);

/* The number of the message with unique id uid, or by the flags the next or
 * previous one; 0 when there is none (ERR_NOT_FOUND for uid 0,
 * ERR_INVALID_PARAM for a dead handle). */
MB_API uint32_t MbUidToMsgNo(AreaHandle* area, uint32_t uid, uint32_t flags);

/* ------------------------------------------------------------------ */
/* Message header record                                               */

#define MSG_HEADER_SIZE 238
#define REPLY_SLOTS 9

enum {
  ATTR_RECEIVED = 0x4, /* sets bit 31 of the index entry's addressee hash */
  ATTR_UID = 0x20000   /* msgUid holds the message's unique id */
};

/* The 238-byte header at the start of every message, in host byte order.
 * Stored little-endian with no padding, at the offsets in the comments; the
 * library converts field by field, so the packing of this structure only
 * matters to code that looks at its bytes.
 * The text fields (fromName, toName, subject, ftsDate) are stored and read
 * back as given, every byte of the field: a name shorter than its field
 * ends with a NUL, but one of 36 bytes (a subject of 72) has none, and
 * neither the library nor the file adds one. Print such a field with a
 * width ("%.36s", or sizeof the field), or copy it into a buffer one byte
 * longer, never with a plain "%s". The index hashes toName up to its first
 * NUL or its 36th byte. */
#pragma pack(push, 1)
typedef struct MessageHeader {
  uint32_t attr;                 /*   0: attribute bits */
  char fromName[36];             /*   4: author, NUL-terminated if shorter */
  char toName[36];               /*  40: addressee, NUL-terminated if shorter */
  char subject[72];              /*  76: subject, NUL-terminated if shorter */
  uint16_t origAddr[4];          /* 148: zone, net, node, point */
  uint16_t destAddr[4];          /* 156: zone, net, node, point */
  uint32_t dateWritten;          /* 164: packed date and time */
  uint32_t dateArrived;          /* 168: packed date and time */
  int16_t utcOffset;             /* 172: minutes from UTC */
  uint32_t replyTo;              /* 174: unique id replied to, 0 = none */
  uint32_t replies[REPLY_SLOTS]; /* 178: unique ids of replies, 0 = none */
  uint32_t msgUid;               /* 214: own unique id under ATTR_UID */
  char ftsDate[20];              /* 218: date and time as text */
} MessageHeader;
#pragma pack(pop)

/* The control information: the block of FidoNet kludges that follows the
 * header, stored as given (ctrlLen bytes, every byte counted, no terminator
 * in the file). Each kludge begins with the byte 0x01 and runs to the next
 * 0x01 or to the end of the block: a name, a colon and a value, as in
 * "\x01MSGID: 2:5020/1 12345678\x01REPLY: 2:5020/2 87654321". Nothing stands
 * between two kludges: what follows a value up to the next 0x01 (a CR, a
 * space) is part of that value; readers trim spaces from it at most.
 * Count no terminating NUL in ctrlLen: a NUL is stored as any byte, but a
 * reader that takes the block as a string (MbReadMsg hands it out followed
 * by a NUL of its own, not counted in *ctrlLen) stops at the first one.
 * The library never looks inside the block. Bytes before the first 0x01
 * belong to no kludge: a block that does not begin with 0x01, such as
 * "MSGID: 2:5020/1 12345678" with its 0x01 left out, is stored as given and
 * read back as given, and no reader finds an MSGID in it (only the kludges
 * that follow, each with its 0x01). MbWriteMsg accepts such a block, as it
 * always has: areas that other programs wrote hold them, and callers may
 * keep data of their own there. */

/* The packed date and time of dateWritten and dateArrived: the date in the
 * low 16 bits, the time of day in the high 16, as bit fields:
 *   bits  0-4   day of the month, 1 to 31
 *   bits  5-8   month, 1 to 12
 *   bits  9-15  year - 1980, 0 to 127: the years 1980 to 2107
 *   bits 16-20  second / 2, 0 to 29: two seconds' resolution, an odd
 *               second stored as the even one before it
 *   bits 21-26  minute, 0 to 59
 *   bits 27-31  hour, 0 to 23
 * 0 is no date. FidoNet keeps these dates, and the FTS date, in the local
 * time of the system that wrote or received the message, not in UTC;
 * utcOffset may hold that system's offset from UTC in minutes. The library
 * carries the three fields unchanged and never reads them. */

/* Packs when into the form above: its tm_year, tm_mon, tm_mday, tm_hour,
 * tm_min and tm_sec, as they stand; the other fields are ignored and no
 * time zone is applied, so pass localtime()'s result for the local time
 * that FidoNet dates are kept in (gmtime()'s gives UTC). A tm_sec of 60, a
 * leap second, counts as 59. Works whether or not the library is started.
 * Returns the packed date, or 0 with ERR_INVALID_PARAM when when is NULL
 * or a field lies outside its range: a year before 1980 or after 2107, a
 * day that its month lacks (29 February of a year that is no leap year,
 * 2100 among them), an hour, minute or second beyond the clock's. */
MB_API uint32_t MbPackDate(const struct tm* when);

/* Writes the FTS date of when into text, which ftsDate fits exactly: the 19
 * characters "DD Mon YY  HH:MM:SS" and a NUL, such as "04 Jan 27
 * 09:30:05" (two spaces before the hour): the day with two digits, the
 * month's English abbreviation, the year's last two digits, the time to
 * the second. The fields are taken as MbPackDate takes them. Two digits do
 * not tell the century, and readers take 80 to 99 for 1980 to 1999 and 00
 * to 79 for 2000 to 2079, so only those years are written. Works whether
 * or not the library is started.
 * Returns 1, or 0 with ERR_INVALID_PARAM (when or text NULL, a field out of
 * range as for MbPackDate, a year outside 1980 to 2079), text left as it
 * was. */
MB_API int32_t MbFtsDate(const struct tm* when, char text[20]);

/* ------------------------------------------------------------------ */
/* Messages                                                            */

typedef struct MsgHandle MsgHandle;

/* Open modes of MbOpenMsg. Any other value opens an existing message on
 * which every read fails with ERR_CANT_READ and every write with
 * ERR_CANT_WRITE. */
enum {
  MSG_CREATE = 0, /* a new message, or the replacement of an existing one */
  MSG_READ = 1,
  MSG_WRITE = 2,
  MSG_READ_WRITE = 3
};

/* Flags of MbOpenMsg; other bits are stored and ignored. */
enum {
  MSG_RAW_UID = 0x1 /* headers read and written keep ATTR_UID and msgUid */
};

/* Message numbers relative to the area's current message. */
enum {
  MSGNO_CURRENT = -1,
  MSGNO_PREV = -2,
  MSGNO_NEXT = -3,
  MSGNO_CURRENT_OR_PREV = -4,
  MSGNO_CURRENT_OR_NEXT = -5
};

/* Opens message msgNo (from 1, or one of the MSGNO_ numbers) of an area.
 * MSG_CREATE with 0 or a number above the last creates a new message (its
 * number and unique id are given out now; trimming to the area's limit runs
 * first unless AF_DEFER_TRIM); with the number of an existing message it
 * replaces that message, keeping its number and unique id. A handle of
 * mode MSG_CREATE, MSG_WRITE or MSG_READ_WRITE opened while the area holds
 * its data-file lock keeps one base-header lock level until it is closed.
 * Opening an existing message (any mode but MSG_CREATE) makes it the area's
 * current message.
 * Returns the handle, or NULL with ERR_INVALID_PARAM, ERR_NOT_FOUND,
 * ERR_NO_MEMORY, ERR_INVALID_INDEX, ERR_FRAME_IN_USE, ERR_INVALID_FRAME,
 * ERR_STILL_OPEN (a replacement of a message that another handle has open),
 * ERR_DATA_SIZE_LIMIT (no unique id or message number left for a new
 * message), or a lock or file code. */
MB_API MsgHandle* MbOpenMsg(AreaHandle* area, uint32_t mode, int32_t msgNo, uint32_t flags);

/* Closes a message handle. A create-mode handle through which no write call
 * that carried a header wholly succeeded (nothing written, or every such
 * call failed at some step) is undone: a new message is removed again; a
 * replaced message gets its old frame and index entry back (a replacement
 * never reuses its old frame, so the old message is there to go back). A
 * new message whose counting base header cannot be written at this close
 * is taken out again and the close fails. Returns 1, or 0 with
 * ERR_INVALID_PARAM for a dead handle (nothing touched) or with the code of
 * a failed undo, write-back or lock release (the handle is released all
 * the same). */
MB_API int32_t MbCloseMsg(MsgHandle* msg);

/* The length that asks MbReadMsg for the whole: as *ctrlLen, the control
 * information in the handle's own buffer, lent; as *textLen, all the text
 * that remains. */
#define READ_ALL 0xFFFFFFFFu

/* Reads through a MSG_READ or MSG_READ_WRITE handle.
 * header: receives the 238-byte header, or NULL.
 * ctrl, ctrlLen: *ctrl receives the NUL-terminated control information, or
 *   NULL when the message has none, and *ctrlLen its length without the
 *   NUL. With *ctrlLen READ_ALL on input the handle's own buffer is lent
 *   (valid until the handle is closed or new control information is
 *   written through it); otherwise a copy is returned that the caller
 *   releases. ctrl NULL: not wanted.
 * text, textLen, textPos: *text NULL on input lets the library allocate the
 *   buffer (the caller releases it; a NUL follows the bytes read), else the
 *   caller's buffer is filled. *textLen: the most bytes to read, or
 *   READ_ALL for all that remain; receives the number read. *textPos
 *   (NULL means 0): where in the text to start; advanced by the bytes read.
 *   text NULL: not wanted.
 * Returns 1, or 0 with ERR_INVALID_PARAM (dead handle, ctrl without ctrlLen
 * or text without textLen, position beyond the end of the text),
 * ERR_CANT_READ (mode), ERR_NO_MEMORY, ERR_INVALID_DATA (short record) or a
 * file code. ERR_INVALID_SIZE may be left set, without failing, when the
 * frame's stored lengths contradict each other. */
MB_API int32_t MbReadMsg(MsgHandle* msg, MessageHeader* header, char** ctrl, uint32_t* ctrlLen,
                         char** text, uint32_t* textLen, uint32_t* textPos);

/* Writes through a MSG_CREATE, MSG_WRITE or MSG_READ_WRITE handle, in this
 * order: the header (when not NULL; the library sets ATTR_UID and msgUid in
 * the stored copy and refreshes the index entry; in the caller's buffer
 * they are cleared afterwards, or show the stored values through a raw
 * handle, and no other field changes), control information (ctrl not NULL: ctrlLen
 * bytes, 0 empties it) and text (text not NULL: textLen bytes at *textPos,
 * NULL meaning 0; *textPos is advanced; the message ends behind them).
 * The first write of a create-mode handle must give a header (and ctrl
 * when ctrlLen is not 0) and obtains a frame for 238 + ctrlLen + textTotal
 * bytes; textTotal is ignored otherwise. Nothing is ever written beyond the
 * message's frame. Under a cache level a header that changes the addressee
 * of an existing message is kept until the release (see "What a caller may
 * rely on"); everything else is written by the call.
 * Returns 1, or 0 with ERR_INVALID_PARAM, ERR_CANT_WRITE (mode),
 * ERR_INVALID_SIZE (does not fit the frame, a frame too short for a header,
 * or a create-mode size that passes 32 bits), ERR_NO_MEMORY, ERR_NOT_FOUND
 * (index entry missing), ERR_DATA_SIZE_LIMIT (the data file would pass
 * 2^31 - 1 bytes), a frame code, or a lock or file code. */
MB_API int32_t MbWriteMsg(MsgHandle* msg, MessageHeader* header, const char* ctrl, uint32_t ctrlLen,
                          const char* text, uint32_t textLen, uint32_t* textPos,
                          uint32_t textTotal);

/* ------------------------------------------------------------------ */
/* Maintenance                                                         */

/* Reports the progress of a long operation: done of total units of its
 * phase (messages, or bytes for PACK_PHASE_AREA). Called at the start and
 * end of each phase and every few thousand units between. */
typedef void (*ProgressCallback)(uint32_t phase, uint32_t done, uint32_t total, void* user);

enum {
  PACK_PHASE_CHECK = 1,   /* the message chain is walked and checked */
  PACK_PHASE_JOURNAL = 2, /* the packed image is written to the journal */
  PACK_PHASE_AREA = 3     /* the area's files are overwritten from it */
};

/* Flags of MbPackArea. */
enum {
  PACK_FINISH_ONLY = 0x1 /* only finish a stopped pack; pack nothing anew */
};

/* What MbPackArea did. */
typedef struct PackStats {
  uint32_t messages;    /* messages of the packed area */
  int32_t oldDataSize;  /* the data file's size before */
  int32_t newDataSize;  /* ... and after */
  int32_t oldIndexSize; /* the index file's size before */
  int32_t newIndexSize; /* ... and after */
  int32_t finished;     /* 1: a stopped pack was finished from its journal */
  int32_t unchanged;    /* 1: the area was packed already; nothing written */
} PackStats;

/* Rewrites the present area at basePath with its messages in chain order,
 * back to back from the end of the base header: no free frames, no slack.
 * Every message keeps its header, control information and text byte for
 * byte, its number and its unique id; the index keeps its uids and hashes
 * with the new frame offsets (and loses its spare slots); of the base
 * header only the frame fields change (firstFrame, lastFrame, endFrame;
 * the free chain's ends become 0). The lastread file is not touched.
 * The area lock is held throughout, so every other holder waits or fails
 * with ERR_CANT_LOCK. The files are overwritten in place, never replaced:
 * a program that opened the area before and takes the lock after the pack
 * finds the packed area (the lock's take reads the base header again).
 * Crash safety: the packed image goes to a journal beside the area,
 * basePath + ".SQJ", with a record of the state it was made from,
 * committed on the disk before the area's files are overwritten and
 * removed last (its layout and the order of the writes: doc/format.md,
 * "Pack journal"). A pack stopped at any point leaves the old area, the
 * packed one, or the area beside a committed journal, which the library
 * refuses (ERR_PACK_PENDING, from MbOpenArea and from the take of the area
 * lock), so that nobody works on a half-packed area, until the next
 * MbPackArea finishes the rewrite from it.
 * That happens only when the area's files are still in the recorded
 * state, or the image partly or wholly written over it; otherwise the call
 * fails with ERR_PACK_CONFLICT and changes nothing. A journal whose header
 * was never written whole is removed. Readers that take no lock may see a
 * half-packed area while the files are overwritten.
 * Before it packs, the area is put right as by a writable cached open
 * (see "What a caller may rely on"), and those repairs are written whether
 * or not the pack goes on; the message chain must then be whole: message n
 * the n-th frame from firstFrame, linked both ways, with lengths that fit
 * within the data file, named by index entry n. Beyond those repairs the
 * free chain is not read. The base header's endFrame may lie beyond the
 * end of the data file: the packed area's is its end.
 * flags: PACK_FINISH_ONLY. progress (may be NULL) is called with user.
 * stats (may be NULL) receives what was done.
 * Returns 1, or 0 with ERR_INVALID_PARAM, ERR_NOT_FOUND (no area),
 * ERR_MISSING_FILES, ERR_CANT_LOCK, ERR_INVALID_DATA (a base header that
 * fails its check, or a journal whose image fails its hash),
 * ERR_INVALID_FRAME / ERR_INVALID_INDEX / ERR_INVALID_SIZE (a damaged
 * message chain or index, a frame of it beyond the end of the data file
 * among them: nothing packed; the repairs made before, those of a writable
 * cached open, stay), ERR_PACK_CONFLICT,
 * ERR_NO_MEMORY, or a file code (a failure after the journal was committed
 * leaves it pending: the next call finishes the pack). */
MB_API int32_t MbPackArea(const char* basePath, uint32_t flags, ProgressCallback progress,
                          void* user, PackStats* stats);

/* Flags of MbReindexArea. */
enum {
  REINDEX_DRY_RUN = 0x1 /* work out what the rebuild changes; write nothing (the
                           files are opened for reading only) */
};

/* The messages whose ids keep an index from being rebuilt: the first ones
 * are kept in ReindexStats. */
#define REINDEX_UID_PROBLEMS_KEPT 16

/* A message whose unique id repeats, does not grow along the chain, or is
 * 0xFFFFFFFF (a spare slot's uid). */
typedef struct ReindexUidProblem {
  uint32_t msgNo;        /* its number: its place on the message chain */
  int32_t frameOffset;   /* its frame */
  uint32_t uid;          /* the id its header carries */
  uint32_t previousUid;  /* the id of the message before it (0 for none) */
  int32_t previousGiven; /* 1: that id is new, given to a header without one */
} ReindexUidProblem;

/* What MbReindexArea did or, under REINDEX_DRY_RUN, would do. */
typedef struct ReindexStats {
  uint32_t messages;            /* messages on the chain: entries of the new index */
  uint32_t oldEntries;          /* whole entries the index file held (0 when missing) */
  int32_t indexMissing;         /* 1: there was no index file; it is made */
  uint32_t changedEntries;      /* new entries that differ from the old one in their place */
  uint32_t oldMsgCount;         /* the base header's count before (after: messages) */
  uint32_t oldNextUid;          /* the base header's nextUid before ... */
  uint32_t newNextUid;          /* ... and after */
  uint32_t idsGiven;            /* headers without a unique id that got one */
  uint32_t firstIdGiven;        /* the lowest of those ids (0 for none) ... */
  uint32_t lastIdGiven;         /* ... and the highest */
  uint32_t stoppedReplacements; /* messages in a frame still marked in use */
  int32_t unchanged;            /* 1: the area was as the rebuild leaves it; nothing written */
  uint32_t uidProblems;         /* messages with ids out of order (ERR_UID_ORDER) */
  ReindexUidProblem problems[REINDEX_UID_PROBLEMS_KEPT]; /* the first of them */
  uint32_t offChain;          /* entries naming messages off the chain (ERR_OFF_CHAIN) */
  uint32_t firstOffChain;     /* the first of them: its number (0 for none) ... */
  int32_t firstOffChainFrame; /* ... and the frame it names */
} ReindexStats;

/* Rebuilds the index file of the area at basePath from its message chain,
 * for an index that is missing (the area's data file alone; every other
 * open refuses such an area with ERR_MISSING_FILES, and still does), short,
 * stale or damaged. Entry n names the n-th frame of the chain, with the
 * unique id of its header when the header carries one (ATTR_UID, msgUid
 * not 0) and the addressee hash of its header (bit 31 for ATTR_RECEIVED);
 * the index holds exactly those entries, no spare slot. A header without an
 * id gets a new one: nextUid and upwards, but always above the ids of the
 * messages before it; the header is given it (ATTR_UID set, msgUid
 * filled in, as the library writes every header), so that a later rebuild
 * finds it there. nextUid is raised above every id. The ids must grow
 * along the chain: when one repeats or does not grow, the call fails with
 * ERR_UID_ORDER and changes nothing, and stats lists the messages. The
 * base header's msgCount and highMsg become the chain's number of
 * messages; nothing else of it changes. The old index's contents are not
 * used (a lastread file that holds the uids it had may point elsewhere
 * when ids are given), the free chain is not read, the lastread file not
 * touched. A message whose frame is still marked in use (a replacement
 * that was stopped) gets an entry of frameOffset 0 with its id and hash:
 * the trace of that stop, which the next cached writable open puts right.
 * The area lock is held throughout; the files are written in place.
 * The message chain must be whole: walked from firstFrame by nextFrame to
 * lastFrame, each frame within the frames with the right magic, a message
 * frame (or one in use) whose lengths fit, linked back to the one before
 * it; the traces of interrupted writes that the next cached writable open
 * puts right are accepted (a last frame linked to an uncommitted append, a
 * back link naming a frame trimmed off, the links of a stopped
 * replacement). Otherwise the call fails with ERR_INVALID_FRAME,
 * ERR_INVALID_SIZE or ERR_INVALID_DATA and changes nothing.
 * No message that the old index names is dropped: when an entry within the
 * base header's count names a frame that the chain does not reach and that
 * holds a sound message (a message frame with the right magic, lying after
 * the base header and within the data file, whose lengths fit), a rebuild
 * from the chain would lose that message, so the call fails with
 * ERR_OFF_CHAIN and changes nothing; stats counts those entries and names
 * the first. Such an area is not for an automatic repair: the chain lost
 * its links to messages that are still there. Only beside the trace of a
 * trim stopped before its index was written back (k entries beyond the
 * count that are no spare slots, a uid below nextUid among them) are up
 * to k such frames passed over, the run it cut off, when their nextFrame
 * links lead on onto the chain: those messages are no longer the area's.
 * Crash safety: a stop leaves the old area, the rebuilt one, or one whose
 * index is damaged or short (and some headers that carry their new ids
 * already); no frame is touched but for those ids, and the next
 * MbReindexArea finishes it, with the same ids (the order of the writes:
 * doc/format.md, "What a crash can leave").
 * flags: REINDEX_DRY_RUN. stats (may be NULL) receives what was (or would
 * be) done, as far as the call got.
 * Returns 1, or 0 with ERR_INVALID_PARAM, ERR_NOT_FOUND (no area),
 * ERR_MISSING_FILES (an index without a data file), ERR_CANT_LOCK,
 * ERR_PACK_PENDING (a committed pack journal lies beside the area: the
 * pack is to be finished first), ERR_INVALID_DATA (a base header that
 * fails its check), a chain code as above, ERR_UID_ORDER, ERR_OFF_CHAIN,
 * ERR_DATA_SIZE_LIMIT (no id left to give), ERR_NO_MEMORY, or a file
 * code. */
MB_API int32_t MbReindexArea(const char* basePath, uint32_t flags, ReindexStats* stats);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MSGBASE_MSGBASE_H_ */
