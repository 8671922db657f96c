/* msgbase: areas kept in the JAM message base format, four files that share
 * one base path: the header file (".JHR": a 1024-byte area header, then the
 * message headers), the text file (".JDT"), the index (".JDX": one 8-byte
 * record per message number) and the lastread file (".JLR").
 *
 * JAM(mbp) - Copyright 1993 Joaquim Homrighausen, Andrew Milner,
 *                           Mats Birch, Mats Wallin.
 *                           ALL RIGHTS RESERVED.
 *
 * This header stands beside msgbase.h, on the same base (msgbase/base/
 * base.h, which it includes): the runtime (MbInit, MbDone, the error
 * codes, the allocator hooks, MbRelease) is the same for both formats, and
 * so are the conventions that msgbase.h states (1 or 0, a handle or a
 * count; the calling thread's error code; opaque handles that are checked,
 * ERR_INVALID_PARAM for a NULL, dead or foreign one; one thread at a time
 * per area handle; every allocation through the hooks; no exceptions, no
 * printing). A program may include either header or both. A JamArea is no
 * AreaHandle: the calls of either format refuse the other's handles.
 * MbDone refuses to stop while a handle of either kind is open. The modes,
 * flags and lengths below have the values of their namesakes in msgbase.h
 * (AREA_OPEN, AF_READONLY, READ_ALL, ...), so either spelling may be
 * passed.
 *
 * The shape of the calls. A JAM area is reached by message number alone:
 * a message is its index record, and every call names the message it
 * works on, so that no message handle has to be kept open between calls.
 * Each call reads what it needs afresh (under the lock from the read
 * cache, which makes it cheap), so nothing a caller holds can go stale
 * inside the library; what the caller keeps between calls, it checks with
 * modCounter (MbJamAreaInfo, MbJamRewriteHeader).
 *
 * Numbers. Index record k (from 0) holds message baseMsgNum + k. A record
 * of two 0xFFFFFFFF words, and a record that names a header marked deleted
 * (JAM_ATTR_DELETED), hold no message. A record that names a header
 * outside the header file, or a header without its signature, is damage of
 * that message alone: reading it fails with ERR_INVALID_INDEX (outside the
 * file) or ERR_INVALID_DATA (no signature), walks pass over it, and every
 * other message reads as ever. It still counts in the activeMsgs that a
 * writable session mends: the message is there, it only cannot be read.
 *
 * The lock. Byte 0 of the header file, taken with the five tries a second
 * apart of the other format's area lock (ERR_CANT_LOCK after them); shared
 * for a read-only handle, exclusive for a writable one. It is counted per
 * handle: only the outermost MbJamLockArea and MbJamUnlockArea touch the
 * file. Nothing is ever written without it: a call that writes takes a
 * level for its own duration when the caller holds none. A locked session
 * (the outermost take to its release) that changed the area raises
 * modCounter once, at its release, with the area header's activeMsgs: one
 * write of the area header per session, however many messages it changed.
 * The outermost take reads the area header afresh, so that a change that
 * another program made while the lock was free is seen.
 *
 * Mending. The first session of a writable handle that takes the lock (at
 * the open with JAM_HOLD_LOCK) walks the area once and puts right what an
 * interrupted write can leave (doc/jam-format.md, "What a crash can
 * leave"): a partial index record at the end of the index, bytes at the
 * end of the header file that hold no whole header and that no record
 * names, a header not marked deleted that no record names (a new one whose
 * record was never written, or the old copy of a header that grew), an
 * index record's addressee CRC that its header no longer has, an
 * activeMsgs that disagrees with the index; and a deleted header whose
 * text runs past the end of the text file gets txtLen 0, so that the next
 * text appended there is named by no header but its own. That walk costs one pass over
 * the index and the header file; a read-only handle mends nothing and
 * never trusts activeMsgs for anything but MbJamAreaInfo.
 *
 * Durability. Unless the area is opened with JAM_NO_SYNC, a new message's
 * text and header are synced before its index record is written, and a
 * grown header's new copy before the record is pointed at it; the release
 * of a session syncs what it wrote before and after the area header. A
 * message whose writing was reported done is on the disk once the session
 * that wrote it has been released with 1 (or the call that took its own
 * level returned 1); a power loss before then may cost the message being
 * written, never one that was there.
 */
#ifndef MSGBASE_JAM_MSGBASE_JAM_H_
#define MSGBASE_JAM_MSGBASE_JAM_H_

#include <stdint.h>

#include "msgbase/base/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JamArea JamArea;

/* Modes of MbJamOpenArea. */
enum {
  JAM_OPEN = 0,           /* absent: ERR_NOT_FOUND; present: open it */
  JAM_OPEN_OR_CREATE = 1, /* absent: create it; present: open it */
  JAM_CREATE = 2          /* absent: create it; present: ERR_ALREADY_EXISTS */
};

/* Flags of MbJamOpenArea; other bits are stored and ignored. */
enum {
  JAM_HOLD_LOCK = 0x1,  /* hold one lock level from open to close */
  JAM_READONLY = 0x2,   /* open the files for reading only */
  JAM_EXCLUSIVE = 0x4,  /* other openers may neither read nor write */
  JAM_NO_SYNC = 0x80000 /* never sync: faster, but a power loss may damage
                           the area or lose what was reported written */
};

/* The length that asks MbJamReadText for all the text that remains. */
#define JAM_READ_ALL 0xFFFFFFFFu

/* Flags of MbJamEnumMsgs. */
enum {
  JAM_ENUM_REVERSE = 0x1 /* from the last message to the first */
};

/* Attribute bits of a message header (the others are stored as given). */
#define JAM_ATTR_LOCAL 0x00000001u
#define JAM_ATTR_PRIVATE 0x00000004u
#define JAM_ATTR_READ 0x00000008u
#define JAM_ATTR_ECHOMAIL 0x01000000u
#define JAM_ATTR_NETMAIL 0x02000000u
#define JAM_ATTR_DELETED 0x80000000u

/* Subfield ids (loId; hiId is 0). Any other id is kept as it is. */
enum {
  JAM_SF_OADDRESS = 0,
  JAM_SF_DADDRESS = 1,
  JAM_SF_SENDERNAME = 2,
  JAM_SF_RECEIVERNAME = 3,
  JAM_SF_MSGID = 4,
  JAM_SF_REPLYID = 5,
  JAM_SF_SUBJECT = 6,
  JAM_SF_PID = 7,
  JAM_SF_TRACE = 8,
  JAM_SF_ENCLOSEDFILE = 9,
  JAM_SF_ENCLOSEDFILEWALIAS = 10,
  JAM_SF_ENCLOSEDFREQ = 11,
  JAM_SF_ENCLOSEDFILEWCARD = 12,
  JAM_SF_ENCLOSEDINDIRECFILE = 13,
  JAM_SF_EMBINDAT = 1000,
  JAM_SF_FTSKLUDGE = 2000,
  JAM_SF_SEENBY2D = 2001,
  JAM_SF_PATH2D = 2002,
  JAM_SF_FLAGS = 2003,
  JAM_SF_TZUTCINFO = 2004
};

/* The fixed part of a message header (76 bytes stored, after its
 * signature "JAM\0"), in host byte order. The library converts field by
 * field. Which fields a write takes from the caller is said at each call. */
typedef struct JamMsgHeader {
  uint16_t revision;      /*  4: 1 */
  uint16_t reservedWord;  /*  6: 0 */
  uint32_t subfieldLen;   /*  8: bytes of subfields after the fixed part */
  uint32_t timesRead;     /* 12 */
  uint32_t msgIdCrc;      /* 16: CRC of the MSGID subfield, 0xFFFFFFFF for none */
  uint32_t replyCrc;      /* 20: CRC of the REPLYID subfield, likewise */
  uint32_t replyTo;       /* 24: number of the message answered, 0 = none */
  uint32_t reply1st;      /* 28: number of the first reply, 0 = none */
  uint32_t replyNext;     /* 32: number of the next sibling reply, 0 = none */
  uint32_t dateWritten;   /* 36: Unix time */
  uint32_t dateReceived;  /* 40 */
  uint32_t dateProcessed; /* 44 */
  uint32_t messageNumber; /* 48: the message's number */
  uint32_t attribute;     /* 52: JAM_ATTR_ bits */
  uint32_t attribute2;    /* 56: 0 */
  uint32_t txtOffset;     /* 60: where the text starts in the text file */
  uint32_t txtLen;        /* 64: the text's length */
  uint32_t passwordCrc;   /* 68: 0xFFFFFFFF for none */
  uint32_t cost;          /* 72 */
} JamMsgHeader;

/* One subfield: its ids and datLen bytes of data (no NUL stored). In what
 * MbJamReadMsg hands out, data points into the same block and a NUL
 * follows its bytes (not counted in datLen). */
typedef struct JamSubfield {
  uint16_t loId;
  uint16_t hiId;
  uint32_t datLen;
  const char* data;
} JamSubfield;

/* The area header's fields, as the file held them when last read. */
typedef struct JamAreaInfo {
  uint32_t dateCreated;  /* Unix time */
  uint32_t modCounter;   /* raised by every session that changed the area */
  uint32_t activeMsgs;   /* as stored: trusted for nothing */
  uint32_t passwordCrc;  /* 0xFFFFFFFF for none */
  uint32_t baseMsgNum;   /* the number of index record 0 */
  uint32_t indexRecords; /* whole records of the index file */
} JamAreaInfo;

/* What a walk (MbJamEnumMsgs) and a lookup (MbJamFindMsg) tell of one
 * message. */
typedef struct JamMsgInfo {
  uint32_t msgNo;     /* its number */
  uint32_t hdrOffset; /* its header's offset in the header file */
  uint32_t toCrc;     /* the addressee CRC of its index record */
  uint32_t attribute; /* its header's attribute bits */
} JamMsgInfo;

/* Opens or creates the JAM area at basePath (a suffix ".JHR", ".JDT",
 * ".JDX" or ".JLR", in any letter case, is dropped). mode: JAM_OPEN,
 * JAM_OPEN_OR_CREATE or JAM_CREATE. Each file is basePath with its
 * suffix, found by the library's letter-case lookup (msgbase.h's
 * MbFindPath); a file that is created gets the suffix in capitals. flags:
 * JAM_READONLY (the files opened for reading only; nothing is ever
 * written, nothing mended), JAM_EXCLUSIVE (other openers may neither read
 * nor write), JAM_HOLD_LOCK (the handle holds one lock
 * level from the open to the close: one session, which a writable handle
 * begins by mending), JAM_NO_SYNC (nothing synced: faster, but a power loss
 * may damage the area or lose what was reported written); other bits are
 * stored and ignored.
 * The area is present when its header file exists; the text file and the
 * index must then exist too (ERR_MISSING_FILES), the lastread file need
 * not (it is never opened). A creation makes the header file first, holds
 * its lock while it makes the other three empty, and writes the area
 * header (dateCreated now, baseMsgNum 1, no password) last; a header file
 * shorter than 1024 bytes beside an empty text file and index is such a
 * creation stopped, which an open that may create finishes and a plain
 * open refuses (ERR_INVALID_DATA).
 * Returns the handle, or NULL with ERR_INVALID_PARAM (empty path, 256 or
 * more characters, mode), ERR_NO_MEMORY, ERR_NOT_FOUND,
 * ERR_ALREADY_EXISTS, ERR_MISSING_FILES, ERR_PACK_PENDING (JAM_HOLD_LOCK
 * beside a stopped pack's journal), ERR_INVALID_DATA (an area header
 * that is short, lacks its signature or has baseMsgNum 0), ERR_CANT_LOCK
 * (JAM_HOLD_LOCK, or a creation, while another holder keeps the lock; on
 * Windows, where a byte locked for writing cannot be read, also any open
 * while a writer elsewhere keeps it), or a file code. */
MB_API JamArea* MbJamOpenArea(const char* basePath, uint32_t mode, uint32_t flags);

/* Releases every lock level the handle holds (writing the area header of
 * a session that changed the area), closes the files and frees the
 * handle, whatever each step gave. Returns 1, or 0 with the code of the
 * first failure (the handle is dead either way), or 0 with
 * ERR_INVALID_PARAM for a dead handle, touching nothing. */
MB_API int32_t MbJamCloseArea(JamArea* area);

/* Takes one level of the area lock (see the top of this header); the
 * outermost take reads the area header afresh. Returns 1, or 0 with
 * ERR_INVALID_PARAM, ERR_CANT_LOCK, ERR_PACK_PENDING (a stopped pack's
 * journal lies beside the area: see MbJamPackArea), ERR_INVALID_DATA (an
 * area header that fails its check; the lock is not kept), or the code of
 * the mending of a
 * writable handle's first session (the lock is not kept) or of a read. */
MB_API int32_t MbJamLockArea(JamArea* area);

/* Releases one level. The outermost release of a session that changed the
 * area syncs the files it wrote, writes the area header (modCounter + 1,
 * activeMsgs) and syncs it, then lets the lock go. Returns 1, or 0 with
 * ERR_INVALID_PARAM, ERR_NOT_LOCKED (no level held), or the code of a
 * write, sync or unlock that failed: the level is released all the same,
 * and so is the lock (what was written stays written; only the area
 * header's counters may be behind, which the next writable session
 * mends). */
MB_API int32_t MbJamUnlockArea(JamArea* area);

/* The area header's fields and the index's length. Without the lock the
 * area header is read afresh; under it, it is the session's own image
 * (modCounter as the session began). Returns 1, or 0 with
 * ERR_INVALID_PARAM or a file code. */
MB_API int32_t MbJamAreaInfo(JamArea* area, JamAreaInfo* info);

/* The number of messages: index records that name a header not marked
 * deleted (read for the purpose: one pass over the index and a read of
 * each named header's fixed part). 0 for none and, with ERR_INVALID_PARAM
 * or a file code, for a failure. */
MB_API uint32_t MbJamCountMsgs(JamArea* area);

/* Returns non-zero to go on, 0 to stop the walk. info is valid during the
 * call only. */
typedef int32_t (*JamEnumCallback)(const JamMsgInfo* info, void* user);

/* Calls callback once for each message, in ascending number (flags
 * JAM_ENUM_REVERSE: descending), passing over records that hold none and
 * damaged ones. The callback may read and write the area through the same
 * handle (the walk reads the index afresh after every call that wrote);
 * a forward walk takes its bound afresh at every step, a backward one
 * keeps the bound it started with. Returns the last callback result when
 * the walk ran to its end (1 when there was nothing to call), 0 when the
 * callback stopped it, or 0 with ERR_INVALID_PARAM or the code of a read
 * of the index that failed (the code tells these apart, as for
 * msgbase.h's MbEnumMsgs). */
MB_API int32_t MbJamEnumMsgs(JamArea* area, JamEnumCallback callback, void* user, uint32_t flags);

/* Looks up message msgNo. info may be NULL. Returns 1, or 0 with
 * ERR_NOT_FOUND (a number outside the index, a record that holds no
 * message), ERR_INVALID_INDEX (a record naming a header outside the header
 * file), ERR_INVALID_DATA (a header without its signature),
 * ERR_INVALID_PARAM or a file code. */
MB_API int32_t MbJamFindMsg(JamArea* area, uint32_t msgNo, JamMsgInfo* info);

/* Reads message msgNo: header (NULL: not wanted) receives its fixed part;
 * subfields (NULL: not wanted) receives one new block, which the caller
 * gives back with MbRelease: *subfieldCount JamSubfield entries, in stored
 * order, each kept as it is whatever its id, followed by their data (each
 * value NUL-terminated); NULL and 0 for a header without subfields.
 * subfieldCount is needed with subfields. Lengths that run past the end
 * of the header file are refused before anything is allocated, and so is
 * a subfield whose ids, length or data overrun subfieldLen.
 * Returns 1, or 0 with the codes of MbJamFindMsg, ERR_INVALID_DATA
 * (subfields that overrun), ERR_NO_MEMORY or a file code. */
MB_API int32_t MbJamReadMsg(JamArea* area, uint32_t msgNo, JamMsgHeader* header,
                            JamSubfield** subfields, uint32_t* subfieldCount);

/* Reads message msgNo's text in pieces, as msgbase.h's MbReadMsg does:
 * *text NULL on input lets the library allocate the buffer (the caller
 * releases it with MbRelease; a NUL follows the bytes read), else the
 * caller's buffer is filled. *textLen: the most bytes to read, or JAM_READ_ALL
 * for all that remain; receives the number read. *textPos (NULL means 0):
 * where in the text to start; advanced by the bytes read.
 * Returns 1, or 0 with the codes of MbJamFindMsg, ERR_INVALID_PARAM (text
 * or textLen NULL, a position beyond the text's end), ERR_INVALID_DATA (a
 * text that runs past the end of the text file: refused before anything
 * is allocated), ERR_NO_MEMORY or a file code. */
MB_API int32_t MbJamReadText(JamArea* area, uint32_t msgNo, char** text, uint32_t* textLen,
                             uint32_t* textPos);

/* Writes a new message: its text at the end of the text file, its header
 * (the fixed part, then the subfields in the order given) at the end of
 * the header file, and its index record behind the last one; its number
 * is the one after the last index record's. Of header the call takes
 * timesRead, replyTo, reply1st, replyNext, the three dates, attribute,
 * attribute2, passwordCrc and cost; it sets revision 1, reservedWord 0,
 * subfieldLen, msgIdCrc and replyCrc (from the MSGID and REPLYID
 * subfields, trimmed of white space at both ends; 0xFFFFFFFF without
 * one), messageNumber, txtOffset and txtLen, and gives the stored values
 * back in *header. The index record's toCrc is the CRC of the first
 * RECEIVERNAME subfield (0xFFFFFFFF without one). subfields may be NULL
 * when count is 0; text may be NULL when textLen is 0. msgNo (may be
 * NULL) receives the number.
 * Returns 1, or 0 with ERR_INVALID_PARAM (a NULL argument that is needed,
 * JAM_ATTR_DELETED in the attribute, a subfield whose data is NULL with a
 * length), ERR_ACCESS_DENIED (a read-only handle),
 * ERR_DATA_SIZE_LIMIT (a file would pass 2^31 - 1 bytes, or no number is
 * left), ERR_NO_MEMORY, or a lock or file code. A failure before the index
 * record was written leaves no message (the bytes appended are left to
 * the next mending and to a pack). */
MB_API int32_t MbJamWriteMsg(JamArea* area, JamMsgHeader* header, const JamSubfield* subfields,
                             uint32_t count, const char* text, uint32_t textLen, uint32_t* msgNo);

/* Rewrites message msgNo's header. Of header the call takes the fields
 * that MbJamWriteMsg takes; the stored revision, reservedWord,
 * messageNumber, txtOffset and txtLen stay. subfields NULL (count then
 * ignored) keeps the stored subfields; else the given ones replace them,
 * and subfieldLen, msgIdCrc and replyCrc follow them. A header of the same
 * length is rewritten in place; one that is longer or shorter is appended
 * at the end of the header file (synced), the index record is pointed at
 * the new copy (with the addressee CRC of its RECEIVERNAME), and the old
 * copy is then marked deleted with txtLen 0. (A shorter header is not
 * written in place: it would leave a gap that no header fills between it
 * and the next, which a walk of the header file takes for damage.) A
 * crash at any point leaves either the old header or the new one as the
 * message's. A header of the same length is written over itself in one
 * write, which a kill or a power loss in its middle can leave part old and
 * part new (the format keeps no checksum that would tell): its lengths are
 * the same either way, so the area stays sound and the message reads. A
 * changed addressee gives the index record its new CRC after the header
 * (a stop in between leaves the old CRC, which the next writable session
 * mends). seenModCounter (may be NULL) is the modCounter that the
 * caller saw when it read what it writes back (MbJamAreaInfo): once the
 * lock is held the call fails with ERR_AREA_CHANGED, writing nothing,
 * when the area's differs. *header receives the stored values.
 * Returns 1, or 0 with the codes of MbJamFindMsg and MbJamWriteMsg,
 * ERR_INVALID_DATA (stored subfields that overrun), or ERR_AREA_CHANGED. */
MB_API int32_t MbJamRewriteHeader(JamArea* area, uint32_t msgNo, JamMsgHeader* header,
                                  const JamSubfield* subfields, uint32_t count,
                                  const uint32_t* seenModCounter);

/* Deletes message msgNo: its header gets JAM_ATTR_DELETED (its text and
 * subfields stay, for a pack to drop), then its index record becomes two
 * 0xFFFFFFFF words, and the session's activeMsgs goes down by one.
 * Returns 1, or 0 with the codes of MbJamFindMsg, ERR_ACCESS_DENIED (a
 * read-only handle), or a lock or file code. */
MB_API int32_t MbJamDeleteMsg(JamArea* area, uint32_t msgNo);

/* ------------------------------------------------------------------ */
/* Maintenance                                                         */

/* Flags of MbJamPackArea. */
enum {
  JAM_PACK_FINISH_ONLY = 0x1 /* only finish a stopped pack; pack nothing anew */
};

/* What MbJamPackArea did. Sizes in bytes. */
typedef struct JamPackStats {
  uint32_t messages;      /* messages of the packed area */
  uint32_t oldBaseMsgNum; /* baseMsgNum before ... */
  uint32_t newBaseMsgNum; /* ... and after */
  uint32_t oldHeaderSize; /* the header file's size before ... */
  uint32_t newHeaderSize; /* ... and after */
  uint32_t oldTextSize;   /* the text file's */
  uint32_t newTextSize;
  uint32_t oldIndexSize; /* the index's */
  uint32_t newIndexSize;
  int32_t finished;  /* 1: a stopped pack was finished from its journal */
  int32_t unchanged; /* 1: the area was packed already; nothing written */
} JamPackStats;

/* Rewrites the JAM area at basePath with the headers and texts of its
 * messages alone, back to back in number order: deleted headers, headers
 * that no index record names and text that no message's header names are
 * dropped. Every message keeps its number, its header byte for byte (but
 * for txtOffset) and its text; the index keeps its addressee CRCs, with
 * the new offsets. The records before the first message are dropped and
 * baseMsgNum raised by their number; the records behind it stay (two
 * 0xFFFFFFFF words where they held no message), so that no number is
 * given twice: the next new message takes the number it would have taken
 * before. The area header keeps dateCreated, passwordCrc and its reserved
 * bytes, and gets activeMsgs and modCounter + 1. The lastread file is not
 * touched. The area lock is held throughout; the files are overwritten in
 * place, never replaced.
 * Before it packs, the area is mended as by a writable handle's first
 * session (see the top of this header), and that stays whether or not the
 * pack goes on. Then every index record that names a header must name one
 * inside the header file with its signature, and every message's header
 * must carry its record's number, with its subfields and its text inside
 * their files: else the call fails with ERR_INVALID_DATA and packs nothing.
 * Crash safety: the packed images of the three files go to the journal,
 * basePath + ".JPK", with a record of the state they were made from, and
 * are synced (the journal's directory entry too) before any file of the
 * area is overwritten; the journal is removed last. A pack stopped at any
 * point leaves the old area, the packed one, or the area beside a
 * committed journal: while that is there every take of the lock (and so
 * every write, and every open with JAM_HOLD_LOCK) fails with
 * ERR_PACK_PENDING, until the next MbJamPackArea finishes the rewrite from
 * it. That happens only when the files are still in the recorded state or
 * on the way from it to the packed one; otherwise the call fails with
 * ERR_PACK_CONFLICT and changes nothing. A journal whose header was never
 * written whole is removed. Readers that take no lock may see a
 * half-packed area while the files are overwritten.
 * flags: JAM_PACK_FINISH_ONLY. stats (may be NULL) receives what was done.
 * Returns 1, or 0 with ERR_INVALID_PARAM, ERR_NOT_FOUND (no area),
 * ERR_MISSING_FILES, ERR_CANT_LOCK, ERR_INVALID_DATA (damage as above, or
 * a journal whose images fail their hash), ERR_PACK_CONFLICT,
 * ERR_DATA_SIZE_LIMIT, ERR_NO_MEMORY, or a file code (a failure after the
 * journal was committed leaves it pending: the next call finishes the
 * pack). */
MB_API int32_t MbJamPackArea(const char* basePath, uint32_t flags, JamPackStats* stats);

/* Flags of MbJamReindexArea. */
enum {
  JAM_REINDEX_DRY_RUN = 0x1 /* work out what the rebuild changes; write nothing */
};

/* What MbJamReindexArea did or, under JAM_REINDEX_DRY_RUN, would do. */
typedef struct JamReindexStats {
  uint32_t messages;       /* messages that the rebuilt index names */
  uint32_t oldRecords;     /* whole records the index held */
  uint32_t newRecords;     /* records of the rebuilt index */
  uint32_t changedRecords; /* new records that differ from the old one in their place */
  uint32_t deletedHeaders; /* headers marked deleted that the walk met */
  uint32_t staleCopies;    /* second copies of a message's header (the same text), marked deleted */
  uint32_t renumbered;     /* messages that claimed a number another keeps, given new ones */
  uint32_t firstNewNumber; /* the lowest of those numbers (0 for none) */
  uint32_t offWalk;        /* records naming a message the walk does not reach */
  uint32_t badNumbers;     /* messages numbered below baseMsgNum */
  int32_t unchanged;       /* 1: the index was as the rebuild leaves it; nothing written */
} JamReindexStats;

/* Rebuilds the index of the JAM area at basePath from the headers in its
 * header file, for an index that is short, stale, damaged or empty (the
 * file must exist: an empty one will do). The headers are walked from the
 * end of the area header by their lengths, as they are appended; each
 * header not marked deleted is a message of the number its messageNumber
 * says, and its record names it with the CRC of its first RECEIVERNAME.
 * A number without a message, a deleted header's among them, gets an
 * empty record (two 0xFFFFFFFF words). The index runs to the highest
 * number of a message or of the old index, or of a deleted header when it
 * lies no further beyond those than the header file has headers, and is
 * never shortened: the records behind the last message stay empty, so
 * that no number is given twice. Of headers that claim one
 * number, the one that the old index names there keeps it, else the last
 * in the file; another that names the same text is a stale copy of that
 * message (the old copy of a header that grew) and is marked deleted with
 * txtLen 0; any other is a message of its own and gets a new number after
 * every number the index or a header held (its messageNumber rewritten),
 * so that no message is dropped. activeMsgs becomes the number of
 * messages, and modCounter rises; baseMsgNum, the texts and the lastread
 * file stay. The area is not mended first (the mending trusts the index).
 * The area lock is held throughout; the files are written in place.
 * No message is dropped: a message numbered below baseMsgNum, or an old
 * record that names a message's header that the walk does not reach
 * (behind bytes that are no header), fails the call with ERR_INVALID_DATA,
 * counted in stats, and nothing is written.
 * Crash safety: the index is written first (records that differ, then its
 * length), synced; then the headers that are marked stale or renumbered,
 * synced; then the area header. A stop leaves the old area, the rebuilt
 * one, or records part old and part new, which the next MbJamReindexArea
 * rebuilds to the same files.
 * flags: JAM_REINDEX_DRY_RUN (the files are opened for reading only, under
 * a shared lock). stats (may be NULL) receives what was (or would be)
 * done, as far as the call got.
 * Returns 1, or 0 with ERR_INVALID_PARAM, ERR_NOT_FOUND (no area),
 * ERR_MISSING_FILES, ERR_CANT_LOCK, ERR_PACK_PENDING (a stopped pack is to
 * be finished first), ERR_INVALID_DATA (as above, or an area header that
 * fails its check), ERR_DATA_SIZE_LIMIT (no number left), ERR_NO_MEMORY,
 * or a file code. */
MB_API int32_t MbJamReindexArea(const char* basePath, uint32_t flags, JamReindexStats* stats);

/* The format's CRC of len bytes of data (A-Z taken as a-z; reflected
 * polynomial 0xEDB88320, start 0xFFFFFFFF, no final inversion):
 * 0xFFFFFFFF for none. Works whether or not the library is started. */
MB_API uint32_t MbJamCrc(const void* data, uint32_t len);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MSGBASE_JAM_MSGBASE_JAM_H_ */
