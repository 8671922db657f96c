// What a power loss can leave of an operation: its changes to the files
// traced through the file layer's call table, and the states of the files
// rebuilt from that trace as a disk can leave them when the power goes.
//
// The trace. While a body runs in a child (RunTraced, on top of RunInChild),
// every call through FileCalls() that changes the folder is recorded in
// the order made: a file created by an open, a write (file, offset, the
// bytes), a size change, a sync of a file, a sync of a directory, a
// removal; and, as a marker, the release of the area lock (byte 0 of a
// data file, or of a JAM area's header file): there the operation has
// told its caller that its work is done. Files are named by their last
// path component, relative to the area's folder (the folder of the body's
// working directory, which holds every file of the sweeps). Linux only:
// the Windows call table differs, and TracingAvailable() says so.
//
// The crash states (CrashStates, Replay). Only what a sync made durable is
// sure to be on the disk; a write not yet synced may be lost, or reach the
// disk after a later one, or only in part, a 512-byte sector at a time. A
// state is:
//   - a prefix of the trace, applied exactly;
//   - a prefix with one or two of its writes dropped (a size change counts
//     as a write), each one that no sync of its file later in the prefix
//     covers: they were still in the cache when the power went, while
//     later writes had reached the disk. Only the write's sectors that no
//     later write (not dropped) shares are lost: the page cache writes a
//     sector's content back, so a sector that reached the disk holds every
//     write to it made before; a write all of whose sectors later writes
//     share is never dropped;
//   - a prefix that ends in a write spanning a sector boundary, with that
//     write torn at one boundary: only its sectors before the boundary
//     landed, or only those after it.
// Creations, removals and directory entries are applied in order, never
// dropped or reordered; a write that grows a file grows it as far as its
// sectors that landed reach, with zeros under those before them that did
// not.
#ifndef MSGBASE_POWER_LOSS_TEST_UTIL_H_
#define MSGBASE_POWER_LOSS_TEST_UTIL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/base/fault_test_util.h"
#include "msgbase/base/test_util.h"

namespace powerloss {

using Bytes = std::vector<uint8_t>;
using faulttest::Files;

enum class TraceKind : uint8_t {
  CREATE,          // an open made the file
  WRITE,           // bytes at offset
  SET_SIZE,        // the file cut or grown to size
  SYNC,            // the file's contents made durable
  SYNC_DIRECTORY,  // the folder's entries made durable
  REMOVE,          // the file removed
  UNLOCK,          // the area lock released (byte 0 of a data file)
};
const char* TraceKindName(TraceKind kind);

struct TraceOp {
  TraceKind kind = TraceKind::WRITE;
  std::string file;
  uint64_t offset = 0;  // WRITE
  uint64_t size = 0;    // SET_SIZE
  Bytes bytes;          // WRITE
  // "write area.SQD 256+28", "sync area.SQI", ...
  std::string Describe() const;
};
using Trace = std::vector<TraceOp>;

// Whether this system's call table can be traced.
bool TracingAvailable();

struct TracedRun {
  faulttest::ChildResult child;
  Trace trace;
  bool traceRead = false;  // the child's trace came back whole
};

// Runs body in a child in folder cwd, as RunInChild does, and returns what
// it changed there, in order.
TracedRun RunTraced(const testutil::ChildBody& body, const std::string& cwd);

inline constexpr uint64_t SECTOR_SIZE = 512;

struct CrashState {
  uint32_t prefix = 0;            // operations 0 .. prefix - 1 were made
  std::vector<uint32_t> dropped;  // writes among them that never landed
  bool torn = false;              // the last operation, a write, landed in part:
  uint64_t tornAt = 0;            // its sectors before this file offset,
  bool tornKeepsFront = true;     // or (false) only those from it on
  std::string Describe(const Trace& trace) const;
};

// Counts the crash states of trace by category, and calls each (when not
// null) with the state and its ordinal, from 0: first the prefixes, each
// followed by its torn states, then every prefix with one write dropped,
// then with two.
struct StateCounts {
  uint64_t exact = 0, torn = 0, dropOne = 0, dropTwo = 0;
  uint64_t total() const { return exact + torn + dropOne + dropTwo; }
};
StateCounts CrashStates(const Trace& trace,
                        const std::function<void(const CrashState&, uint64_t)>& each);

// The files after state s of trace, from start.
Files Replay(const Files& start, const Trace& trace, const CrashState& s);

// The index of the last UNLOCK among the first prefix operations, or -1.
int64_t LastRelease(const Trace& trace, uint32_t prefix);

}  // namespace powerloss

#endif  // MSGBASE_POWER_LOSS_TEST_UTIL_H_
