// Fuzz target: a JAM area made of arbitrary bytes, read, mended, written
// to and read again through the library's JAM calls, judged by the JAM
// checker.
//
// The input is one flags byte, the lengths of the header file and of the
// text file as 32-bit little-endian numbers, the two files' bytes and then
// the index's (the rest of the input); a length beyond the input takes all
// that is left. The flags byte chooses:
//   bit 0  lower-case file name extensions (the letter-case lookup)
//   bit 1  the writable handle holds the lock from open to close (JAM_HOLD_LOCK)
//   bit 2  the rewrite gives new subfields (its header changes length)
//   bit 3  walk backwards
//   bit 4  delete the last message found
//   bit 5  pack the area after the sessions
//   bit 6  rebuild its index after the sessions (after the pack, with both)
//
// Nothing may crash, leak or trip a sanitizer, and no descriptor may stay
// open. An area that the checker finds sound must still be sound after the
// writable session, with every message it had still there (but the one
// deleted), and a second writable session must find nothing to mend; a
// pack and an index rebuild of it must succeed, leave it sound, and keep
// every message as it reads, under its number.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "checker/checker_jam.h"
#include "fuzz/fuzz_area.h"
#include "fuzz/mem_files.h"
#include "msgbase/jam/msgbase_jam.h"
#include "msgbase/msgbase.h"

namespace {

struct JamInput {
  uint8_t flags = 0;
  std::string_view headers, texts, index;
};

JamInput Split(const uint8_t* bytes, size_t size) {
  JamInput in;
  if (size == 0) return in;
  in.flags = bytes[0];
  const auto* chars = reinterpret_cast<const char*>(bytes);
  size_t at = 1;
  std::string_view* parts[2] = {&in.headers, &in.texts};
  uint32_t lengths[2] = {0, 0};
  for (uint32_t& length : lengths) {
    for (int i = 0; i < 4 && at < size; ++i, ++at) length |= uint32_t{bytes[at]} << (8 * i);
  }
  for (int p = 0; p < 2; ++p) {
    const size_t take = lengths[p] < size - at ? lengths[p] : size - at;
    *parts[p] = std::string_view(chars + at, take);
    at += take;
  }
  in.index = std::string_view(chars + at, size - at);
  return in;
}

std::string Path(const char* suffix, bool lower) {
  std::string path = std::string(fuzzarea::BASE_PATH) + suffix;
  if (lower) {
    for (size_t i = path.size() - 3; i < path.size(); ++i)
      path[i] = static_cast<char>(path[i] + 32);
  }
  return path;
}

struct Files {
  std::string headers, texts, index;
};

Files Take(bool lower) {
  Files f;
  const std::string* parts[3] = {memfiles::FindFile(Path(".JHR", lower)),
                                 memfiles::FindFile(Path(".JDT", lower)),
                                 memfiles::FindFile(Path(".JDX", lower))};
  if (parts[0] != nullptr) f.headers = *parts[0];
  if (parts[1] != nullptr) f.texts = *parts[1];
  if (parts[2] != nullptr) f.index = *parts[2];
  return f;
}

areatool::JamCheckReport Check(const Files& f) {
  const std::string_view lastread;
  return areatool::CheckJamAreaBytes(f.headers, f.texts, f.index, &lastread);
}

// A message as the library reads it: fixed part, subfields and text.
struct Read {
  bool ok = false;
  JamMsgHeader header{};
  std::vector<std::pair<uint32_t, std::string>> subfields;
  std::string text;
  bool operator==(const Read& o) const {
    return ok == o.ok && std::memcmp(&header, &o.header, sizeof header) == 0 &&
           subfields == o.subfields && text == o.text;
  }
};

Read ReadOne(JamArea* area, uint32_t msgNo) {
  Read r;
  JamSubfield* fields = nullptr;
  uint32_t count = 0;
  if (!MbJamReadMsg(area, msgNo, &r.header, &fields, &count)) return r;
  for (uint32_t i = 0; i < count; ++i) {
    if (std::strlen(fields[i].data) > fields[i].datLen) {
      fuzzarea::Fail("a subfield's value runs past its length");
    }
    r.subfields.emplace_back(fields[i].loId, std::string(fields[i].data, fields[i].datLen));
  }
  MbRelease(fields);
  char* whole = nullptr;
  uint32_t length = JAM_READ_ALL;
  if (!MbJamReadText(area, msgNo, &whole, &length, nullptr)) return r;
  r.text.assign(whole, length);
  MbRelease(whole);
  // Again in pieces into a buffer of ours: the same bytes.
  std::string pieces;
  char buffer[61];
  uint32_t pos = 0;
  for (int step = 0; step < 4096; ++step) {
    char* into = buffer;
    uint32_t len = sizeof buffer;
    if (!MbJamReadText(area, msgNo, &into, &len, &pos) || len == 0) break;
    pieces.append(buffer, len);
  }
  if (pieces != r.text) fuzzarea::Fail("the text read in pieces differs from the text read whole");
  r.ok = true;
  return r;
}

struct Walk {
  JamArea* area;
  std::vector<uint32_t> numbers;
  std::vector<Read> reads;
};

int32_t Visit(const JamMsgInfo* info, void* user) {
  auto* walk = static_cast<Walk*>(user);
  walk->numbers.push_back(info->msgNo);
  walk->reads.push_back(ReadOne(walk->area, info->msgNo));
  return walk->numbers.size() < 2000 ? 1 : 0;
}

Walk WalkArea(JamArea* area, uint8_t flags) {
  Walk walk{area, {}, {}};
  MbJamEnumMsgs(area, Visit, &walk, (flags & 0x08) != 0 ? JAM_ENUM_REVERSE : 0);
  return walk;
}

// The writable session: a rewrite of the first message, a new message and
// perhaps a deletion. Failures are answers: the bytes are arbitrary.
uint32_t Change(JamArea* area, const Walk& before, uint8_t flags) {
  uint32_t deleted = 0;
  if (!before.numbers.empty() && before.reads.front().ok) {
    JamMsgHeader header = before.reads.front().header;
    header.attribute = (header.attribute | JAM_ATTR_READ) & ~JAM_ATTR_DELETED;
    ++header.timesRead;
    const JamSubfield fields[] = {{JAM_SF_RECEIVERNAME, 0, 9, "Somebody "},
                                  {JAM_SF_REPLYID, 0, 14, " 2:5020/1 abcd"}};
    MbJamRewriteHeader(area, before.numbers.front(), &header,
                       (flags & 0x04) != 0 ? fields : nullptr, 2, nullptr);
  }
  JamMsgHeader fresh{};
  fresh.attribute = JAM_ATTR_LOCAL;
  const JamSubfield fields[] = {{JAM_SF_SENDERNAME, 0, 4, "Anna"},
                                {JAM_SF_RECEIVERNAME, 0, 3, "All"}};
  MbJamWriteMsg(area, &fresh, fields, 2, "Hello\r", 6, nullptr);
  if ((flags & 0x10) != 0 && !before.numbers.empty() &&
      MbJamDeleteMsg(area, before.numbers.back())) {
    deleted = before.numbers.back();
  }
  return deleted;
}

// The messages as a reader walks them, with the text offsets left out
// (which a pack changes).
Walk Messages() {
  Walk walk{};
  if (JamArea* reader = MbJamOpenArea(fuzzarea::BASE_PATH, JAM_OPEN, JAM_READONLY)) {
    walk = WalkArea(reader, 0);
    MbJamCloseArea(reader);
  }
  for (Read& r : walk.reads) r.header.txtOffset = 0;
  return walk;
}

// The pack and the rebuild of a sound area.
void Maintain(bool lower, uint8_t flags) {
  const Walk before = Messages();
  if ((flags & 0x20) != 0 && !MbJamPackArea(fuzzarea::BASE_PATH, 0, nullptr)) {
    fuzzarea::Fail("the pack of a sound area fails: " + std::to_string(MbGetError()));
  }
  if ((flags & 0x40) != 0 && !MbJamReindexArea(fuzzarea::BASE_PATH, 0, nullptr)) {
    fuzzarea::Fail("the index rebuild of a sound area fails: " + std::to_string(MbGetError()));
  }
  if (memfiles::OpenDescriptors() != 0) fuzzarea::Fail("a descriptor stayed open");
  if (memfiles::FindFile(std::string(fuzzarea::BASE_PATH) + ".JPK") != nullptr) {
    fuzzarea::Fail("a pack left its journal");
  }
  const areatool::JamCheckReport report = Check(Take(lower));
  if (!report.ok()) fuzzarea::Fail("a sound area is damaged after its pack or rebuild");
  const Walk after = Messages();
  if (after.numbers != before.numbers) fuzzarea::Fail("a pack or a rebuild changed the numbers");
  // (A message that failed to read before may read after: an empty text
  // whose offset lay past the text file's end gets one inside it.)
  for (size_t i = 0; i < before.reads.size(); ++i) {
    if (before.reads[i].ok && !(after.reads[i] == before.reads[i])) {
      fuzzarea::Fail("a pack or a rebuild changed message " + std::to_string(before.numbers[i]));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  fuzzarea::Start();
  const JamInput in = Split(bytes, size);
  const bool lower = (in.flags & 0x01) != 0;
  memfiles::Reset();
  memfiles::MakeDirectories(fuzzarea::AREA_DIR);
  memfiles::PutFile(Path(".JHR", lower), std::string(in.headers));
  memfiles::PutFile(Path(".JDT", lower), std::string(in.texts));
  memfiles::PutFile(Path(".JDX", lower), std::string(in.index));
  memfiles::PutFile(Path(".JLR", lower), "");
  const bool soundBefore = Check(Take(lower)).ok();

  Walk before;
  if (JamArea* reader = MbJamOpenArea(fuzzarea::BASE_PATH, JAM_OPEN, JAM_READONLY)) {
    MbJamCountMsgs(reader);
    JamAreaInfo info;
    MbJamAreaInfo(reader, &info);
    before = WalkArea(reader, in.flags);
    MbJamCloseArea(reader);
  }
  const uint32_t cache = (in.flags & 0x02) != 0 ? JAM_HOLD_LOCK : 0;
  uint32_t deleted = 0;
  if (JamArea* area = MbJamOpenArea(fuzzarea::BASE_PATH, JAM_OPEN, cache)) {
    deleted = Change(area, before, in.flags);
    MbJamCloseArea(area);
  }
  if (memfiles::OpenDescriptors() != 0) fuzzarea::Fail("a descriptor stayed open");
  if (!soundBefore) return 0;

  const Files after = Take(lower);
  const areatool::JamCheckReport report = Check(after);
  if (!report.ok()) {
    std::string errors;
    for (const std::string& e : report.errors) errors += e + "\n";
    fuzzarea::Fail("a sound area is damaged after a writable session", errors);
  }
  // Every message that was there is there still, but the one deleted.
  if (JamArea* reader = MbJamOpenArea(fuzzarea::BASE_PATH, JAM_OPEN, JAM_READONLY)) {
    for (uint32_t msgNo : before.numbers) {
      if (msgNo != deleted && !MbJamFindMsg(reader, msgNo, nullptr)) {
        fuzzarea::Fail("message " + std::to_string(msgNo) + " is lost");
      }
    }
    MbJamCloseArea(reader);
  }
  // The session mended what there was to mend: a second one writes nothing.
  if (JamArea* area = MbJamOpenArea(fuzzarea::BASE_PATH, JAM_OPEN, JAM_HOLD_LOCK)) {
    MbJamCloseArea(area);
    const Files again = Take(lower);
    if (again.headers != after.headers || again.index != after.index) {
      fuzzarea::Fail("a second writable session mended something again");
    }
  }
  // (A header file shorter than the area header is a creation that was
  // stopped, sound but no area yet, which only an open that may create
  // finishes.)
  if ((in.flags & 0x60) != 0 && after.headers.size() >= 1024) Maintain(lower, in.flags);
  return 0;
}
