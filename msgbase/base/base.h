/* The base of msgbase, beneath every format of message base that the
 * library reads and writes: the MB_API mark of the library's calls, the
 * error codes and their texts, the allocator hooks, starting and stopping
 * the library, the calling thread's error code, serial numbers and the
 * creator tag. Programs include msgbase.h, which includes this header and
 * states the conventions that every call keeps. */
#ifndef MSGBASE_BASE_BASE_H_
#define MSGBASE_BASE_BASE_H_

#include <stdint.h>

/* MB_API marks the calls of the library: the only symbols that its shared
 * library exports (everything else is hidden). A program that links the
 * static archive on Windows defines MSGBASE_STATIC (the build and the
 * CMake package do so); the library's own build defines MSGBASE_BUILDING. */
#if defined(_WIN32) && !defined(MSGBASE_STATIC)
#if defined(MSGBASE_BUILDING)
#define MB_API __declspec(dllexport)
#else
#define MB_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define MB_API __attribute__((visibility("default")))
#else
#define MB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Error codes. The text in the comment is what MbErrorText returns.   */

/* ERR_INTERNAL, ERR_INVALID_ADDRESS, ERR_INVALID_KLUDGE and
 * ERR_INVALID_USERID are reserved: no call of the library sets them
 * (ERR_INTERNAL stands behind the translation of a system error for a file
 * operation it does not know, and there is none). A caller may store them
 * with MbSetError, and MbErrorText knows their texts. No code is 30: the
 * number is kept free so that the codes after it keep their numbers
 * (MbErrorText gives "unknown error" for it). */

typedef int32_t ErrorCode;

enum {
  ERR_NONE = 0,             /* "none" */
  ERR_INTERNAL = 1,         /* "internal error" */
  ERR_NOT_SUPPORTED = 2,    /* "not supported": library not started, or an
                               area closed from a walk of it (MbEnumMsgs) */
  ERR_INVALID_PARAM = 3,    /* "invalid param": bad handle, argument or path */
  ERR_INVALID_DATA = 4,     /* "invalid data": short or inconsistent record */
  ERR_INVALID_SIZE = 5,     /* "invalid size": lengths do not fit a frame */
  ERR_NO_MEMORY = 6,        /* "not enough memory" */
  ERR_NOT_FOUND = 7,        /* "not found" */
  ERR_ALREADY_EXISTS = 8,   /* "already exists" */
  ERR_STILL_OPEN = 9,       /* "still open" */
  ERR_CANT_CREATE = 10,     /* "can't create" */
  ERR_CANT_OPEN = 11,       /* "can't open" */
  ERR_CANT_SEEK = 12,       /* "can't seek" */
  ERR_CANT_READ = 13,       /* "can't read" */
  ERR_CANT_WRITE = 14,      /* "can't write" */
  ERR_CANT_DELETE = 15,     /* "can't delete" */
  ERR_CANT_LOCK = 16,       /* "can't lock" */
  ERR_CANT_UNLOCK = 17,     /* "can't unlock" */
  ERR_NO_DISK_SPACE = 18,   /* "no disk space" */
  ERR_NOT_LOCKED = 19,      /* "not locked" */
  ERR_NOT_EXCLUSIVE = 20,   /* "not exclusive" */
  ERR_NOT_CACHING = 21,     /* "not caching" */
  ERR_FRAME_IN_USE = 22,    /* "frame in_use" */
  ERR_INVALID_FRAME = 23,   /* "invalid frame" */
  ERR_INVALID_INDEX = 24,   /* "invalid index" */
  ERR_ACCESS_DENIED = 25,   /* "access denied" */
  ERR_MISSING_FILES = 26,   /* "missing files" */
  ERR_INVALID_ADDRESS = 27, /* "invalid address" */
  ERR_INVALID_KLUDGE = 28,  /* "invalid kludge" */
  ERR_INVALID_USERID = 29,  /* "invalid userid" */
  ERR_DATA_SIZE_LIMIT = 31, /* "data size limit": out of ids or file space */
  ERR_PACK_PENDING = 32,    /* "pack journal pending": the area is being
                               rewritten from its journal (see MbPackArea) */
  ERR_PACK_CONFLICT = 33,   /* "area changed since its pack journal" */
  ERR_UID_ORDER = 34,       /* "unique ids out of order": the messages' ids
                               repeat or do not grow (see MbReindexArea) */
  ERR_OFF_CHAIN = 35,       /* "messages off the chain": index entries name
                               messages that the message chain does not
                               reach (see MbReindexArea) */
  ERR_AREA_CHANGED = 36     /* "area changed since it was read": another
                               session changed a JAM area since the
                               caller read what it writes back
                               (MbJamRewriteHeader in msgbase_jam.h) */
};

/* ------------------------------------------------------------------ */
/* Runtime                                                             */

/* Memory functions through which every library allocation goes.
 * allocate(size, zeroFill): a block of at least size bytes, all zero when
 *   zeroFill is non-zero, or NULL.
 * reallocate(block, newSize): the block resized (contents kept up to the
 *   smaller size) or NULL, leaving the block unchanged. The library itself
 *   never calls it.
 * release(block): frees a block. */
typedef struct AllocatorHooks {
  void* (*allocate)(uint32_t size, int32_t zeroFill);
  void* (*reallocate)(void* block, uint32_t newSize);
  void (*release)(void* block);
} AllocatorHooks;

/* Starts the library. hooks may be NULL: the hooks then stay as they are
 * (the process-heap defaults at process start, or whatever an earlier
 * MbInit installed); a table's NULL entries get the defaults. Sets the
 * calling thread's code to ERR_NONE.
 * Returns 1, or 0 with ERR_ALREADY_EXISTS when already started. */
MB_API int32_t MbInit(const AllocatorHooks* hooks);

/* Stops the library. Returns 1 (also when it was never started), or 0 with
 * ERR_STILL_OPEN while an area handle is open; the library then stays
 * started. */
MB_API int32_t MbDone(void);

/* Stores code as the calling thread's error code and returns it, so that a
 * failing path can set the code and return in one step. MbSetError,
 * MbGetError and MbErrorText work whether or not the library is started. */
MB_API ErrorCode MbSetError(ErrorCode code);

/* The calling thread's current error code; ERR_NONE for a thread that never
 * stored one. */
MB_API ErrorCode MbGetError(void);

/* The fixed text of an error code ("unknown error" for any value that is not
 * an error code, negative values included). The text is static. */
MB_API const char* MbErrorText(ErrorCode code);

/* The system's reason for the last file operation of the calling thread
 * that failed in the system, in the manner of errno: on Linux the errno
 * value (ENOENT, EISDIR, EACCES, EROFS, ENOSPC, ...; strerror names it), on
 * Windows the GetLastError value (ERROR_FILE_NOT_FOUND, ...); 0 for a
 * thread on which none failed since MbInit. An error code names the kind
 * of failure and no more: ERR_CANT_OPEN stands for a missing file, a
 * directory and a read-only file system alike, and this tells them apart.
 * Read it right after a call that failed with a file code (ERR_CANT_CREATE
 * to ERR_NO_DISK_SPACE, ERR_ACCESS_DENIED, ERR_CANT_LOCK: for a lock that
 * another holder keeps, the refusal of the last attempt): it is the reason
 * of the failure that the code reports, which a failure met while the call
 * cleaned up does not replace. Like errno it is only set, never cleared:
 * after a call that succeeds, or that fails for a reason of the library's
 * own (ERR_INVALID_DATA, ERR_NOT_FOUND for an absent area, ERR_CANT_READ
 * through a handle opened for writing, ...), it still tells of an earlier
 * failure. Neither MbSetError nor any call changes an error code for it.
 * On Linux a directory opened as a file gives EISDIR, which the system
 * reports only for writing. Works whether or not the library is started. */
MB_API int32_t MbSystemError(void);

/* A serial number strictly greater than every value returned before in this
 * process: the seconds since the epoch shifted left by 7, with hundredths of
 * a second in the low 7 bits. Serialised across threads; works whether or
 * not the library is started.
 * It waits: a call within the hundredth of a second of the last value
 * waits for the next one, so a loop gives about 100 serials a second (4,000
 * new messages with fresh MSGIDs take some 40 s), whatever the number of
 * threads. A clock that went back makes each call wait until it has run 5
 * seconds from the call's start, and give the last value + 1. */
MB_API uint32_t MbNewSerial(void);

/* Gives a buffer that the library handed to the caller (an id list, a copy
 * of control information, a text buffer) back through the release hook.
 * NULL is ignored. Works after MbDone too, through the hooks of the last
 * MbInit, so a buffer may outlive the library's run. */
MB_API void MbRelease(void* block);

/* The creator tag stored in every area handle opened from now on, for the
 * whole process (0 until a program sets another). The library never
 * interprets it. Works whether or not the library is started. */
MB_API void MbSetCreatorTag(uint32_t tag);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MSGBASE_BASE_BASE_H_ */
