// An integrity check of an area that reads its files directly, with its own
// parser of the on-disk layout.
//
// The parser is its own on purpose: the check is the independent judge of
// what the library writes (the fault sweeps and the fuzz targets go by its
// verdict), and a codec shared with the library would carry a mistake of
// the library into the judge, which would then pass it. So the checker
// includes none of the library's headers, not even the public one, and
// works out the layout, the addressee hash and the repair of an interrupted
// trim's index anew. Keep it so. Which files to read is the one thing it
// takes from its caller (CheckArea's find): a check must read the files
// that the library opens, so the tool hands it the library's letter-case
// lookup rather than a second rule that could drift from it.
//
// The layout as the checker reads it (all integers little-endian):
//
//   data file ".SQD": a 256-byte base header, then frames.
//     base header: 0 length(u16) 2 reserved(u16) 4 msgCount 8 highMsg
//       12 skipMsgs 16 highWater 20 nextUid 24 baseName[80] 104 firstFrame
//       108 lastFrame 112 firstFreeFrame 116 lastFreeFrame 120 endFrame
//       124 maxMsgs 128 keepDays(u16) 130 frameHeaderSize(u16) 132 reserved
//     frame header (28 bytes at the frame's offset): 0 magic 0xAFAE4453
//       4 nextFrame 8 prevFrame 12 frameLength 16 msgLength 20 ctrlLength
//       24 frameType(u16: 0 message, 1 free, 3 in use) 26 reserved(u16);
//       the frame's data (message header, control information, text)
//       starts frameHeaderSize bytes after the offset.
//   index file ".SQI": 12-byte entries {frameOffset, uid, toHash}, one per
//     message in message order; spare slots {0, 0xFFFFFFFF, 0xFFFFFFFF}
//     may follow the last message.
//
// Both chains are walked forwards and backwards with a bound on the number
// of steps and a record of the frames seen, so that a cycle is reported
// instead of followed. A shared lock on byte 0 of the data file, the area
// lock's byte, keeps writers that honour the area lock out while the check
// reads; when someone else holds it, the check warns and reads anyway.
#ifndef TRESSEL_CHECKER_CHECKER_H_
#define TRESSEL_CHECKER_CHECKER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace areatool {

// One finding of the check, for the JSON form. kind: "base_header",
// "message_chain", "message_count" (the base header's count differs from a
// chain that is whole), "free_chain", "index", "data_file" (damage);
// "interrupted_write", "notice" and "pack_journal" (warnings). offset: the
// frame (or, for the index, the entry's frame) concerned, -1 for none;
// message: the message's number, 0 for none.
struct Problem {
  std::string kind;
  bool error = false;
  int64_t offset = -1;
  uint32_t message = 0;
  std::string text;
};

struct CheckReport {
  std::string dataPath, indexPath;
  uint32_t msgCount = 0;
  uint32_t messageFrames = 0;  // frames found on the message chain
  uint32_t freeFrames = 0;     // frames found on the free chain
  uint64_t freeBytes = 0;      // bytes they cover, frame headers included
  uint32_t indexEntries = 0;
  // Damage: the area is not sound. Only the first MAX_KEPT are kept;
  // errorCount counts them all.
  std::vector<std::string> errors;
  uint64_t errorCount = 0;
  std::vector<std::string> warnings;  // odd but harmless
  // Errors and warnings in the order found, with their kinds (the first
  // MAX_KEPT errors).
  std::vector<Problem> problems;
  // Whether every error concerns the free chain only (a frame of it, a
  // link of it, or a free frame overlapping another frame): a pack, which
  // drops the free chain, leaves no damage behind.
  bool OnlyFreeChainDamaged() const;
  // Errors of every kind but index, message_count and free_chain, and
  // errors of those two kinds, counted all (not only the kept ones).
  uint64_t chainErrorCount = 0;
  uint64_t indexErrorCount = 0;
  // Entries within the count that name a frame off the message chain that
  // holds a sound message: errors of the message chain, since a rebuild of
  // the index from the chain would lose those messages.
  uint64_t messagesOffChain = 0;
  // Whether the message chain, the base header and the data file are sound:
  // every error concerns the index, the message count or the free chain, so
  // that a rebuild of the index from the chain (areatool reindex) loses
  // nothing and leaves only the free chain's damage behind. An index entry
  // that names a message the chain does not reach is no such error.
  bool MessageChainSound() const;
  // The check gave up before reading anything: another program holds the
  // area lock, and this system keeps others from reading the locked byte
  // (Windows; see LOCKED_BYTES_KEEP_READERS_OUT). The one error says so.
  bool lockedOut = false;
  // A pack was stopped after its journal was committed: what is checked is
  // the packed image, and no program but a pack opens the area until
  // areatool pack has finished it.
  bool packPending = false;
  static constexpr size_t MAX_KEPT = 1000;
  // Whether the files (or the packed image) hold no damage.
  bool ok() const { return errorCount == 0; }
  // Whether the area is fit for use: no damage and no pack to finish.
  bool sound() const { return ok() && !packPending; }
};

// Gives the name under which to open a file of the area, given its name as
// asked (the base path with ".SQD", ".SQI", ".SQL" or, for a pack journal,
// ".SQJ").
using FindFile = std::function<std::string(const std::string& asked)>;

// Checks the area at basePath (an extension of a dot, S, Q and one more
// character is dropped), opening each file under the name that find gives.
// The report names the files opened, and a file that cannot be opened as
// asked.
CheckReport CheckArea(const std::string& basePath, const FindFile& find);

// The same check of an area whose data and index files are the given bytes
// (a lastread file is not asked for). The report names the files
// "(data file in memory)" and "(index file in memory)". journal, when not
// null, is the pack journal beside the area (see below).
CheckReport CheckAreaBytes(std::string_view data, std::string_view index,
                           const std::string_view* journal = nullptr);

// A pack journal (".SQJ" beside the area) as the checker reads it: a
// 64-byte header (0 magic "SQJ1", 4 headerSize 64, 8 oldDataSize,
// 12 oldIndexSize, 16 oldHeaderHash u64, 24 oldIndexHash u64, 32
// newDataSize, 36 newIndexSize, 40 imageHash u64, 48 messages, 52 reserved,
// 56 headerHash u64 of bytes 0-55; hashes 64-bit FNV-1a), then the image:
// the packed data file, then the packed index file. Committed: the header
// is whole and fits its hash. While a committed journal is there the area
// is being rewritten from it, and the check judges the image instead of the
// files (a warning says so; an image that fails its hash is damage); a
// journal never committed is named in a warning and the area checked as it
// is.
enum class JournalState { NONE, NOT_COMMITTED, COMMITTED, DAMAGED };
JournalState ReadJournal(std::string_view journal, std::string_view* data, std::string_view* index);

// When the index is in the state that a trim from the front leaves when it
// is stopped before its index was written back (which check reports as a
// warning), the index as the next writable open puts it right; else empty.
std::vector<uint8_t> IndexAfterInterruptedTrim(std::string_view data, std::string_view index);

// A message as the area stores it, read through its index entry.
struct StoredMessage {
  uint32_t number = 0;  // from 1, its place in the index
  uint32_t frame = 0;   // the offset of the frame that its entry names
  std::string header;   // the 238-byte message header
  std::string ctrl, text;
};

// The messages that the base header counts, in index order, each read from
// the frame that its entry names: the second reader of the stored messages
// beside the library, for judging what it left. An index left by an
// interrupted trim is read as the next writable open puts it right, and
// while a committed pack journal lies beside the area (journal not null),
// its image is read. An entry whose frame cannot be read (no entry, a frame
// outside the file or without its magic, lengths that do not fit the
// frame) gives no message; unreadable (when not null) counts those.
std::vector<StoredMessage> ReadStoredMessages(std::string_view data, std::string_view index,
                                              const std::string_view* journal = nullptr,
                                              uint32_t* unreadable = nullptr);

// The messages on the message chain in chain order, walked from the base
// header's firstFrame by nextFrame up to lastFrame (or a nextFrame of 0),
// each read from its frame as ReadStoredMessages reads one (number: its
// place on the chain, from 1): for judging an area whose index is lost or
// stale. False when the walk breaks: a frame that cannot be read, or more
// steps than the file has frames (a cycle).
bool ReadChainMessages(std::string_view data, std::vector<StoredMessage>* out);

// The report as the tool prints it, ending with "OK" or "DAMAGED: N
// problems"; at most maxErrors errors are listed one by one. When the
// damage is to the index (or the count) and the message chain is sound, a
// line before the end says that areatool reindex rebuilds the index; when
// index entries name messages that the chain does not reach, a line says
// that a rebuild would lose them, and no repair is advised.
std::string FormatCheckReport(const CheckReport& report, size_t maxErrors = 50);

// The index's 31-bit addressee hash of a NUL-terminated name.
uint32_t IndexNameHash(const char* name, size_t maxLength);

}  // namespace areatool

#endif  // TRESSEL_CHECKER_CHECKER_H_
