// Writes the seed corpora of area_fuzz, write_fuzz, maintenance_fuzz and
// jam_fuzz: `fuzz_seeds DIR` fills DIR/area_fuzz, DIR/write_fuzz,
// DIR/maintenance_fuzz and DIR/jam_fuzz (existing files of the same names are replaced). The areas
// are made through the library in the in-memory tree, so the seeds are exactly what the library
// writes; the damaged variants each break one thing the reader must survive. The seeds of args_fuzz
// are plain text files kept as they are.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_area.h"
#include "fuzz/mem_files.h"
#include "msgbase/base/coding.h"
#include "msgbase/base_header.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/jam/msgbase_jam.h"
#include "msgbase/msgbase.h"

namespace {

// Main sets this once, before the first call of Save, which puts every corpus in a directory below
// it. This path is on the real file system, while the sample areas live in the in-memory tree.
std::string outDir;

void Save(const std::string& target, const std::string& name, const std::string& bytes) {
  // A target names the subdirectory, so equal seed names of two targets, such as "empty", do not
  // collide. The temporary stream truncates an existing file and closes at the end of its
  // statement.
  const std::filesystem::path dir = std::filesystem::path(outDir) / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// The stored u32 at byte at of an area file's bytes, by the library's own
// codecs and at the offsets that its headers name.
uint32_t Get32(const std::string& s, size_t at) {
  // Nothing checks the range here: the four bytes from at on must lie within s.
  return msgbase::DecodeFixed32(reinterpret_cast<const uint8_t*>(s.data() + at));
}

// Overwrites four bytes in place and never lengthens s, so the string must already reach to at +
// 4.
void Put32(std::string& s, size_t at, uint32_t v) {
  msgbase::EncodeFixed32(reinterpret_cast<uint8_t*>(s.data() + at), v);
}

void AreaSeeds() {
  using fuzzarea::AreaFiles;
  using fuzzarea::JoinAreaInput;
  // Each call empties the tree and hands back the files as strings, so the three samples stay
  // independent of each other and of later changes to the tree.
  const AreaFiles empty = fuzzarea::MakeSampleArea(0, 1);
  const AreaFiles small = fuzzarea::MakeSampleArea(4, 2);
  const AreaFiles threads = fuzzarea::MakeSampleArea(14, 7);
  Save("area_fuzz", "empty", JoinAreaInput(0, empty.data, empty.index));
  Save("area_fuzz", "small", JoinAreaInput(0, small.data, small.index));
  Save("area_fuzz", "threads-fix-all", JoinAreaInput(0x02 | 0x08, threads.data, threads.index));
  Save("area_fuzz", "threads-reset-lower-case",
       JoinAreaInput(0x01 | 0x04 | 0x20, threads.data, threads.index));

  // A replaced message that outgrew its frame leaves a free frame behind.
  {
    // The tree holds the threads sample at this point, the last one made, so the small one has to
    // be put back first.
    fuzzarea::PutArea(small, false);
    AreaHandle* area = MbOpenArea(fuzzarea::BASE_PATH, AREA_OPEN, 0, nullptr);
    MsgHandle* msg = MbOpenMsg(area, MSG_CREATE, 2, 0);
    MessageHeader header{};
    std::strcpy(header.fromName, "Anna Berg");
    std::strcpy(header.toName, "All");
    const std::string ctrl = "\x01MSGID: 2:5020/1 0000abcd";
    // 900 bytes of text are meant to be more than the old frame of message 2 can take, which
    // forces the message into another frame.
    const std::string text(900, 'x');
    MbWriteMsg(msg, &header, ctrl.data(), static_cast<uint32_t>(ctrl.size()), text.data(),
               static_cast<uint32_t>(text.size()), nullptr, static_cast<uint32_t>(text.size()));
    MbCloseMsg(msg);
    MbCloseArea(area);
    const AreaFiles freed = fuzzarea::TakeArea();
    Save("area_fuzz", "free-frame", JoinAreaInput(0, freed.data, freed.index));
  }

  const uint32_t first = Get32(threads.data, msgbase::BH_FIRST_FRAME);
  // Every variant starts from a fresh copy of the threads sample, so each seed carries only the
  // damage of its own change.
  auto damaged = [&](const char* name, auto change) {
    AreaFiles f = threads;
    change(f);
    Save("area_fuzz", name, JoinAreaInput(0x02, f.data, f.index));
  };
  damaged("truncated-data", [](AreaFiles& f) { f.data.resize(f.data.size() * 2 / 3); });
  damaged("truncated-index", [](AreaFiles& f) { f.index.resize(f.index.size() - 17); });
  damaged("no-index", [](AreaFiles& f) { f.index.clear(); });
  damaged("count-huge", [](AreaFiles& f) { Put32(f.data, msgbase::BH_MSG_COUNT, 0xFFFFFFF0); });
  // The first frame names itself as its successor, so a walk that just follows the next links
  // would not end.
  damaged("chain-cycle",
          [&](AreaFiles& f) { Put32(f.data, first + msgbase::FH_NEXT_FRAME, first); });
  // This is 15 below the largest signed 32-bit value: a frame offset of 16 or more added to it no
  // longer fits in an int32_t.
  damaged("frame-length-huge",
          [&](AreaFiles& f) { Put32(f.data, first + msgbase::FH_FRAME_LENGTH, 0x7FFFFFF0); });
  // The control part claims 100 bytes more than the whole message holds, so a text length got by
  // subtraction would fall below zero.
  damaged("ctrl-past-message", [&](AreaFiles& f) {
    Put32(f.data, first + msgbase::FH_CTRL_LENGTH,
          Get32(f.data, first + msgbase::FH_MSG_LENGTH) + 100);
  });
  // Skipping one entry size lands on the second entry. Its frame offset becomes 16777200, far
  // outside the sample, while the entries around it stay intact.
  damaged("index-offset-wild", [](AreaFiles& f) {
    Put32(f.index, msgbase::INDEX_ENTRY_SIZE + msgbase::IE_FRAME_OFFSET, 0x00FFFFF0);
  });
  damaged("index-duplicate-uid", [](AreaFiles& f) {
    Put32(f.index, msgbase::INDEX_ENTRY_SIZE + msgbase::IE_UID, Get32(f.index, msgbase::IE_UID));
  });

  // maintenance_fuzz: the flags byte chooses the read cache (bits 0-1),
  // a handle without the cache for the new message (bit 3) and where the
  // stopped pack's disk breaks (bits 4-7).
  const auto flags = [](uint32_t cache, bool uncached, uint32_t stop) {
    // For example, flags(2, true, 9) is 0x02 | 0x08 | 0x90 = 0x9A. A stop above 15 would lose its
    // high bits in the cast, and a stop of 0 is read back as 16. Bit 2, the lower-case names, is
    // left clear.
    return static_cast<uint8_t>(cache | (uncached ? 0x08 : 0) | (stop << 4));
  };
  Save("maintenance_fuzz", "empty", JoinAreaInput(flags(0, false, 1), empty.data, empty.index));
  Save("maintenance_fuzz", "small-4k", JoinAreaInput(flags(1, false, 3), small.data, small.index));
  Save("maintenance_fuzz", "threads-off-uncached",
       JoinAreaInput(flags(2, true, 9), threads.data, threads.index));
  Save("maintenance_fuzz", "threads-1m",
       JoinAreaInput(flags(3, false, 5), threads.data, threads.index));
  AreaFiles limited = threads;
  Put32(limited.data, msgbase::BH_MAX_MSGS, 10);  // maxMsgs: the new message trims
  Save("maintenance_fuzz", "limited",
       JoinAreaInput(flags(0, true, 7), limited.data, limited.index));
  AreaFiles appended = threads;
  // The last frame's next link now leads to endFrame, the place for a new frame, while the header
  // still names the old last frame: the state of an append that linked its frame but got no
  // further.
  Put32(appended.data, Get32(threads.data, msgbase::BH_LAST_FRAME) + msgbase::FH_NEXT_FRAME,
        Get32(threads.data, msgbase::BH_END_FRAME));
  Save("maintenance_fuzz", "append-stopped",
       JoinAreaInput(flags(1, false, 2), appended.data, appended.index));
}

// The choices of write_fuzz's script, encoded as FuzzedDataProvider reads
// them back: integers from the end of the input, most significant byte
// first, as few bytes as the range needs; strings from the front.
class ScriptBytes {
 public:
  // The value must lie within min and max. Int(2000, 0, 8192) needs two bytes, as 8192 >> 8 is 32
  // and 8192 >> 16 is 0; 2000 is 0x07D0, so 0x07 is pushed, then 0xD0. A range of zero writes
  // nothing, just as the reader then consumes nothing.
  void Int(uint64_t value, uint64_t min, uint64_t max) {
    const uint64_t range = max - min, x = value - min;
    int bytes = 0;
    while (bytes < 8 && (range >> (8 * bytes)) > 0) ++bytes;
    for (int i = bytes - 1; i >= 0; --i) tail_.push_back(static_cast<char>((x >> (8 * i)) & 0xFF));
  }
  // The provider takes a whole byte for a bool and looks at its lowest bit, hence the range of 0
  // to 255.
  void Bool(bool b) { Int(b ? 1 : 0, 0, 255); }
  void U32(uint32_t v) { Int(v, 0, 0xFFFFFFFF); }
  void Front(const std::string& bytes) { front_ += bytes; }
  // The tail is kept in the order of the choices and reversed only here, so that the first choice
  // becomes the last byte, the one the reader takes first.
  std::string Done() const { return front_ + std::string(tail_.rbegin(), tail_.rend()); }

  // Script operations, mirroring write_fuzz.cpp.
  void OpenArea(int flagChoice) { Int(flagChoice, 0, 6); }
  // The first Int picks the operation, 0 of 0 to 7. A msgNo of 0 goes out as choice 0 with no
  // number after it, and count then has no effect; any other goes out as choice 2 and a number
  // whose range depends on count.
  void OpenMsg(int modeChoice, int32_t msgNo, uint32_t count) {
    Int(0, 0, 7);
    Int(modeChoice, 0, 5);
    if (msgNo == 0) {
      Int(0, 0, 3);
    } else {
      Int(2, 0, 3);
      Int(static_cast<uint64_t>(msgNo), 1, count + 2);
    }
    Bool(false);
  }
  // One handle open: picking it reads nothing.
  void Write(bool header, uint32_t ctrl, uint32_t text, uint32_t pos, int totalCase,
             uint32_t totalValue, uint32_t ctrlChoice = 1, uint32_t textChoice = 1) {
    // The order and the ranges of these calls are the format: one choice left out or given a range
    // of another width shifts everything the reader takes after it.
    Int(2, 0, 7);
    Bool(header);
    if (header) {
      Bool(false);   // a sensible header
      Bool(true);    // to "All"
      Bool(true);    // attr 0
      Int(0, 0, 9);  // replyTo
      U32(0);        // msgUid
      Int(0, 0, 9);  // replies[0]
    }
    Piece(ctrl != 0, ctrl, ctrlChoice);
    Piece(text != 0, text, textChoice);
    // A pos of 0 is written as true and false with no number between them; any other as false, the
    // number in two bytes, and true.
    Bool(pos == 0);
    if (pos != 0) Int(pos, 0, 8192);
    Bool(pos != 0);
    // Only cases 1 and 2 carry a value, and case 1 takes at most 600. For 0 and 3 totalValue is
    // ignored.
    Int(totalCase, 0, 3);
    if (totalCase == 1) Int(totalValue, 0, 600);
    if (totalCase == 2) U32(totalValue);
  }
  void CloseMsg() { Int(5, 0, 7); }
  void Cache(bool on) {
    Int(6, 0, 7);
    Bool(on);
  }
  void Reopen(int flagChoice) {
    Int(7, 0, 7);
    OpenArea(flagChoice);
  }

 private:
  void Piece(bool with, uint32_t length, uint32_t lengthChoice) {
    Bool(with);
    if (!with) return;
    Int(lengthChoice, 0, 3);
    // The length must fit the limit of its choice: 16, 300 or 8192. A piece of 2000 bytes
    // therefore needs choice 2, since the default choice 1 ends at 300.
    Int(length, 0, lengthChoice == 0 ? 16 : lengthChoice == 1 ? 300 : 8192);
    // The width of this choice follows the length itself: one byte for 40, two for 300, none for
    // 0.
    Int(0, 0, length);  // no bytes from the input: the kludge pattern
  }

  std::string front_, tail_;
};

void WriteSeeds() {
  // These two choices come before any operation, so every script has to begin with them.
  auto start = [](bool limited) {
    ScriptBytes s;
    s.Bool(limited);
    s.Bool(false);  // upper-case extensions
    return s;
  };
  {
    ScriptBytes s = start(false);
    s.OpenArea(0);
    s.OpenMsg(0, 0, 6);
    s.Write(true, 40, 200, 0, 0, 0);
    s.CloseMsg();
    Save("write_fuzz", "create", s.Done());
  }
  {
    ScriptBytes s = start(false);
    s.OpenArea(1);
    s.OpenMsg(0, 2, 6);
    // The total of 600 is announced with the first piece, and the three pieces fill it without a
    // gap: 0 to 100, 100 to 300 and 300 to 600.
    s.Write(true, 40, 100, 0, 1, 600);
    s.Write(false, 0, 200, 100, 0, 0);
    s.Write(false, 0, 300, 300, 0, 0);
    s.CloseMsg();
    Save("write_fuzz", "replace-in-pieces", s.Done());
  }
  {
    ScriptBytes s = start(false);
    s.OpenArea(0);
    s.Cache(true);
    s.OpenMsg(2, 1, 6);
    // With both lengths 0 only the header is written, and no control or text bytes go with it.
    s.Write(true, 0, 0, 0, 0, 0);
    s.CloseMsg();
    s.Cache(false);
    Save("write_fuzz", "rewrite-header-cached", s.Done());
  }
  {
    ScriptBytes s = start(true);
    s.OpenArea(3);
    for (int i = 0; i < 3; ++i) {
      s.OpenMsg(0, 0, 6);
      s.Write(true, 30, 2000, 0, 0, 0, 1, 2);
      s.CloseMsg();
    }
    s.Reopen(0);
    s.OpenMsg(0, 0, 4);
    // The script ends here with its message handle still open, unlike the loop above, which closes
    // each message.
    s.Write(true, 10, 10, 0, 0, 0);
    Save("write_fuzz", "limited-deferred-trim", s.Done());
  }
  {
    ScriptBytes s = start(false);
    s.OpenArea(2);
    s.OpenMsg(0, 0, 6);
    // The announced total is 4294967280 bytes for a text of 10. The write after it uses the same
    // handle, with an ordinary total choice.
    s.Write(true, 10, 10, 0, 2, 0xFFFFFFF0);
    s.Write(true, 10, 10, 0, 0, 0);
    Save("write_fuzz", "total-too-large", s.Done());
  }
}

}  // namespace

// A jam_fuzz input (see jam_fuzz.cpp): flags, the two lengths, the files.
std::string JamInput(uint8_t flags, const std::string& headers, const std::string& texts,
                     const std::string& index) {
  // One flags byte and two 4-byte lengths make 9. The string has its full size from the start
  // because Put32 only overwrites. The index needs no length, being the rest of the input.
  std::string in(9, '\0');
  in[0] = static_cast<char>(flags);
  Put32(in, 1, static_cast<uint32_t>(headers.size()));
  Put32(in, 5, static_cast<uint32_t>(texts.size()));
  return in + headers + texts + index;
}

struct JamFiles {
  std::string headers, texts, index;
};

// A JAM area made through the library in the emptied tree: messages with
// subfields, one whose header grew, one deleted.
JamFiles MakeJamArea(uint32_t count) {
  memfiles::Reset();
  memfiles::MakeDirectories(fuzzarea::AREA_DIR);
  JamArea* area = MbJamOpenArea(fuzzarea::BASE_PATH, JAM_CREATE, JAM_HOLD_LOCK);
  if (area == nullptr) fuzzarea::Fail("MbJamOpenArea refused to create the sample");
  for (uint32_t i = 0; i < count; ++i) {
    const std::string from = "Sender " + std::to_string(i);
    const std::string msgId = "2:5020/1 " + std::to_string(10000 + i);
    // Both reply links name the same message: for i = 5 the id ends in 10002, that of i = 2, and
    // replyTo is 5 / 2 + 1 = 3, the number of that message when numbering starts at 1.
    const std::string reply = "2:5020/1 " + std::to_string(10000 + i / 2);
    const std::string text = "Line one\rLine two of message " + std::to_string(i) + "\r";
    const JamSubfield fields[] = {
        {JAM_SF_OADDRESS, 0, 8, "2:5020/1"},
        {JAM_SF_SENDERNAME, 0, static_cast<uint32_t>(from.size()), from.c_str()},
        {JAM_SF_RECEIVERNAME, 0, 3, "All"},
        {JAM_SF_SUBJECT, 0, 5, "Hello"},
        {JAM_SF_MSGID, 0, static_cast<uint32_t>(msgId.size()), msgId.c_str()},
        {JAM_SF_REPLYID, 0, static_cast<uint32_t>(reply.size()), reply.c_str()},
        {JAM_SF_FTSKLUDGE, 0, 11, "TZUTC: 0100"},
        {JAM_SF_SEENBY2D, 0, 8, "5020/1 2"},
        {JAM_SF_PATH2D, 0, 6, "5020/1"}};
    JamMsgHeader header{};
    header.attribute = JAM_ATTR_LOCAL | JAM_ATTR_ECHOMAIL;
    header.replyTo = i > 0 ? i / 2 + 1 : 0;
    // The first message is written without subfields; the others pass 9, which must match the
    // number of entries in the array.
    MbJamWriteMsg(area, &header, fields, i == 0 ? 0 : 9, text.data(),
                  static_cast<uint32_t>(text.size()), nullptr);
  }
  // With at least three messages, the rewritten one, number 2, is never the deleted last one.
  if (count > 2) {
    JamMsgHeader header{};
    // The stored fixed part is read first so that the rewrite passes it back, not a zeroed header.
    MbJamReadMsg(area, 2, &header, nullptr, nullptr);
    const JamSubfield longer[] = {{JAM_SF_RECEIVERNAME, 0, 20, "Somebody else at all"}};
    MbJamRewriteHeader(area, 2, &header, longer, 1, nullptr);
    MbJamDeleteMsg(area, count);
  }
  MbJamCloseArea(area);
  const std::string base = fuzzarea::BASE_PATH;
  // The names use the upper-case extensions, and all three files must exist, as the pointers are
  // followed unchecked. The result holds copies, which the Reset of the next call does not touch.
  return {*memfiles::FindFile(base + ".JHR"), *memfiles::FindFile(base + ".JDT"),
          *memfiles::FindFile(base + ".JDX")};
}

void JamSeeds() {
  const JamFiles empty = MakeJamArea(0);
  const JamFiles small = MakeJamArea(8);
  Save("jam_fuzz", "empty", JamInput(0, empty.headers, empty.texts, empty.index));
  Save("jam_fuzz", "small", JamInput(0, small.headers, small.texts, small.index));
  Save("jam_fuzz", "small-cached-grow-lower",
       JamInput(0x01 | 0x02 | 0x04, small.headers, small.texts, small.index));
  Save("jam_fuzz", "small-reverse-delete",
       JamInput(0x08 | 0x10, small.headers, small.texts, small.index));
  Save("jam_fuzz", "small-grow-delete-pack-reindex",
       JamInput(0x04 | 0x10 | 0x20 | 0x40, small.headers, small.texts, small.index));
  // An index record is 8 bytes, a CRC and then the header's offset, so 8 + 4 is the offset in the
  // second record: where message 2 has its header.
  const uint32_t second = Get32(small.index, 8 + 4);
  auto damaged = [&](const char* name, auto change) {
    JamFiles f = small;
    change(f);
    Save("jam_fuzz", name, JamInput(0x04, f.headers, f.texts, f.index));
  };
  // The area header takes 1024 bytes, so 600 cut it short and leave no message header at all.
  damaged("short-area-header", [](JamFiles& f) { f.headers.resize(600); });
  damaged("cut-headers", [](JamFiles& f) { f.headers.resize(f.headers.size() - 30); });
  damaged("partial-record", [](JamFiles& f) { f.index += "abc"; });
  damaged("record-past-end", [](JamFiles& f) { Put32(f.index, 4, 0x7FFFFFF0); });
  damaged("subfields-huge", [&](JamFiles& f) { Put32(f.headers, second + 8, 0x7FFFFFF0); });
  // Three bytes less than the subfields really take, so the last of them runs past the declared
  // end.
  damaged("subfields-overrun",
          [&](JamFiles& f) { Put32(f.headers, second + 8, Get32(f.headers, second + 8) - 3); });
  // Byte 64 of a message header is its text length; 16777215 reaches far beyond the small text
  // file.
  damaged("text-past-end", [&](JamFiles& f) { Put32(f.headers, second + 64, 0x00FFFFFF); });
  damaged("active-huge", [](JamFiles& f) { Put32(f.headers, 12, 0xFFFFFFF0); });
  // The last two index records go while the header file stays as it is, so it holds a header that
  // no record names.
  damaged("unnamed-header", [](JamFiles& f) { f.index.resize(f.index.size() - 16); });
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  outDir = argv[1];
  // This has to come before the seeds are made: it points the library at the in-memory tree, where
  // the areas are built. The usage message above is printed earlier and on standard error, so
  // silencing standard output does not affect it.
  fuzzarea::Start();
  AreaSeeds();
  WriteSeeds();
  JamSeeds();
  return 0;
}
