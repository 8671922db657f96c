#include "checker/checker_jam.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "checker/checker_file.h"

namespace areatool {
namespace {

constexpr uint32_t AREA_HEADER_SIZE = 1024;
constexpr uint32_t FIXED_HEADER_SIZE = 76;
constexpr uint32_t SUBFIELD_HEADER_SIZE = 8;
constexpr uint32_t INDEX_RECORD_SIZE = 8;
constexpr uint32_t LASTREAD_RECORD_SIZE = 16;
constexpr uint32_t ATTR_DELETED = 0x80000000u;
// An index record's two words when it holds no message; also the CRC of
// nothing, which a header stores for a MSGID or REPLY it does not have.
constexpr uint32_t NONE = 0xFFFFFFFFu;
constexpr uint16_t REVISION = 1;
constexpr uint16_t SUBFIELD_RECEIVERNAME = 3;
constexpr uint16_t SUBFIELD_MSGID = 4;
constexpr uint16_t SUBFIELD_REPLYID = 5;
constexpr size_t NO_RECORD = SIZE_MAX;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
bool HasSignature(const uint8_t* p) { return std::memcmp(p, "JAM", 4) == 0; }

std::string Num(uint64_t v) { return std::to_string(v); }
std::string Hex(uint32_t v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", v);
  return buffer;
}

// A length in memory for one that a file gives (see checker.cpp).
size_t InMemory(uint64_t n) {
  if constexpr (sizeof(size_t) < sizeof(uint64_t)) {
    if (n > SIZE_MAX) return SIZE_MAX;
  }
  return static_cast<size_t>(n);
}

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> CRC_TABLE = MakeCrcTable();

std::string_view Trimmed(std::string_view v) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return v;
}

// The fixed part of a message header, the fields that the check reads.
struct Fixed {
  bool signature;
  uint16_t revision;
  uint32_t subfieldLen, msgIdCrc, replyCrc, replyTo, reply1st, replyNext, number, attribute,
      txtOffset, txtLen;
};

Fixed ParseFixed(const uint8_t* b) {
  Fixed f;
  f.signature = HasSignature(b);
  f.revision = Get16(b + 4);
  f.subfieldLen = Get32(b + 8);
  f.msgIdCrc = Get32(b + 16);
  f.replyCrc = Get32(b + 20);
  f.replyTo = Get32(b + 24);
  f.reply1st = Get32(b + 28);
  f.replyNext = Get32(b + 32);
  f.number = Get32(b + 48);
  f.attribute = Get32(b + 52);
  f.txtOffset = Get32(b + 60);
  f.txtLen = Get32(b + 64);
  return f;
}

// What a header's subfields give: the CRCs that the header and its index
// record should store (of the first subfield of each kind), or the first
// way in which the subfields do not fit their length.
struct Subfields {
  std::string overrun;  // empty when they fit
  uint32_t toCrc = NONE, msgIdCrc = NONE, replyCrc = NONE;
};

Subfields ParseSubfields(const uint8_t* p, uint32_t length) {
  Subfields s;
  bool to = false, msgid = false, reply = false;
  uint32_t at = 0;
  while (at < length) {
    if (length - at < SUBFIELD_HEADER_SIZE) {
      s.overrun = "a subfield header at byte " + Num(at) + " of the subfields is cut off by " +
                  "subfieldLen " + Num(length);
      return s;
    }
    const uint16_t id = Get16(p + at);
    const uint32_t datLen = Get32(p + at + 4);
    if (datLen > length - at - SUBFIELD_HEADER_SIZE) {
      s.overrun = "subfield " + Num(id) + " at byte " + Num(at) + " of the subfields: datLen " +
                  Num(datLen) + " overruns subfieldLen " + Num(length);
      return s;
    }
    const std::string_view value(reinterpret_cast<const char*>(p + at + SUBFIELD_HEADER_SIZE),
                                 datLen);
    if (id == SUBFIELD_RECEIVERNAME && !to) {
      s.toCrc = JamCrc(value);
      to = true;
    } else if (id == SUBFIELD_MSGID && !msgid) {
      s.msgIdCrc = JamCrc(Trimmed(value));
      msgid = true;
    } else if (id == SUBFIELD_REPLYID && !reply) {
      s.replyCrc = JamCrc(Trimmed(value));
      reply = true;
    }
    at += SUBFIELD_HEADER_SIZE + datLen;
  }
  return s;
}

// A text that a header names in .JDT.
struct TextRange {
  uint64_t start, end;
  uint32_t number;  // the message's, for a live header
  uint32_t header;  // its offset in .JHR
  bool deleted;
};

// A live message's thread fields.
struct Links {
  uint32_t number, header, replyTo, reply1st, replyNext;
};

class JamChecker {
 public:
  explicit JamChecker(JamCheckReport* report) : r_(report) {}

  // The area at path, in real files found by find.
  void Run(const std::string& path, const FindFile& find);
  // The area in these files, whose names the report already holds. A text
  // or index file that is not open is damage; lastread null: missing.
  void Check(const AreaFile& headers, const AreaFile& texts, const AreaFile& index,
             const AreaFile* lastread);

 private:
  void Error(const char* kind, const std::string& what) {
    if (r_->errors.size() < JamCheckReport::MAX_KEPT) {
      r_->errors.push_back(what);
      r_->problems.push_back({kind, true, at_, msg_, what});
    }
    ++r_->errorCount;
  }
  void Warning(const char* kind, const std::string& what) {
    if (r_->warnings.size() >= JamCheckReport::MAX_KEPT) {
      ++warningsLeftOut_;
      return;
    }
    r_->warnings.push_back(what);
    r_->problems.push_back({kind, false, at_, msg_, what});
  }
  void Concern(int64_t header, uint32_t message) {
    at_ = header;
    msg_ = message;
  }

  bool CheckAreaHeader();
  // Reads the index records and notes the headers that they name.
  bool ReadIndex(const AreaFile& index);
  // Walks the headers from the end of the area header by their lengths,
  // judging each, as far as they follow one another.
  void WalkHeaders();
  // Judges the header at offset, whose fixed part is f and whose subfields
  // lie within .JHR; record: the index record that names it, or NO_RECORD.
  void JudgeHeader(uint32_t offset, const Fixed& f, size_t record);
  // The named headers that the walk did not reach.
  void JudgeHeadersOffTheWalk();
  void CheckTexts();
  void CheckLinks();
  uint32_t NumberOf(size_t record) const { return static_cast<uint32_t>(r_->baseMsgNum + record); }
  bool IsLive(uint32_t number) const {
    if (number < r_->baseMsgNum) return false;
    const uint64_t k = uint64_t{number} - r_->baseMsgNum;
    return k < live_.size() && live_[static_cast<size_t>(k)];
  }

  JamCheckReport* r_;
  int64_t at_ = -1;
  uint32_t msg_ = 0;
  uint64_t warningsLeftOut_ = 0;

  const AreaFile* headers_ = nullptr;
  const AreaFile* texts_ = nullptr;
  std::vector<uint8_t> index_;  // the whole records
  // (header offset, the record that names it: the first, when several do),
  // by offset; the walk of the headers meets them in that order.
  std::vector<std::pair<uint32_t, size_t>> named_;
  std::vector<uint32_t> offsetOf_;  // per record: the header named, NONE for none
  std::vector<bool> judged_;        // per record: its header was judged
  // Records that name no sound header: damaged messages, which still count
  // in activeMsgs (they are there, they only cannot be read).
  uint32_t damaged_ = 0;
  std::vector<bool> live_;  // per record: it holds a message
  uint64_t walkEnd_ = AREA_HEADER_SIZE;
  std::vector<uint32_t> starts_;  // of the headers walked, in file order
  std::vector<TextRange> ranges_;
  std::vector<Links> links_;
};

bool JamChecker::CheckAreaHeader() {
  uint8_t b[AREA_HEADER_SIZE];
  if (!headers_->ReadAt(0, b, sizeof b)) {
    Error("header_file", "header file: can't read " + r_->headerPath);
    return false;
  }
  r_->activeMsgs = Get32(b + 12);
  r_->baseMsgNum = Get32(b + 20);
  if (!HasSignature(b))
    Error("area_header", "area header: signature " + Hex(Get32(b)) + ", not \"JAM\" and 0");
  if (r_->baseMsgNum == 0) Error("area_header", "area header: baseMsgNum 0 (numbers start at 1)");
  for (size_t i = 24; i < AREA_HEADER_SIZE; ++i) {
    if (b[i] != 0) {
      Warning("notice", "area header: reserved byte " + Num(i) + " is " + Num(b[i]) + ", not 0");
      break;
    }
  }
  return true;
}

bool JamChecker::ReadIndex(const AreaFile& index) {
  if (!index.open()) {
    Error("index", "index: can't open " + r_->indexPath);
    return false;
  }
  if (index.size() % INDEX_RECORD_SIZE != 0)
    Warning("notice", "index: " + Num(index.size() % INDEX_RECORD_SIZE) +
                          " bytes of a partial record at its end are ignored");
  const uint64_t count = index.size() / INDEX_RECORD_SIZE;
  index_.resize(InMemory(count * INDEX_RECORD_SIZE));
  if (count != 0 && !index.ReadAt(0, index_.data(), index_.size())) {
    Error("index", "index: can't read " + r_->indexPath);
    return false;
  }
  r_->indexRecords = static_cast<uint32_t>(count);
  if (count != 0 && uint64_t{r_->baseMsgNum} + count - 1 > 0xFFFFFFFFu)
    Error("index", "index: " + Num(count) + " records from message " + Num(r_->baseMsgNum) +
                       " give numbers beyond 4294967295");
  const size_t n = index_.size() / INDEX_RECORD_SIZE;
  offsetOf_.assign(n, NONE);
  judged_.assign(n, false);
  live_.assign(n, false);
  const uint64_t size = headers_->size();
  // The records that name a header inside the file, by offset: a sort
  // that headers appended in the order of their records leave with nothing
  // to do. The records behind the first that names an offset name it too.
  for (size_t k = 0; k < n; ++k) {
    const uint32_t offset = Get32(&index_[k * INDEX_RECORD_SIZE + 4]);
    if (offset >= AREA_HEADER_SIZE && uint64_t{offset} + FIXED_HEADER_SIZE <= size &&
        !(offset == NONE && Get32(&index_[k * INDEX_RECORD_SIZE]) == NONE))
      named_.emplace_back(offset, k);
  }
  if (!std::is_sorted(named_.begin(), named_.end())) std::sort(named_.begin(), named_.end());
  std::unordered_map<size_t, size_t> firstNaming;  // of the records behind the first
  size_t kept = 0;
  for (size_t i = 0; i < named_.size(); ++i) {
    if (kept != 0 && named_[kept - 1].first == named_[i].first)
      firstNaming.emplace(named_[i].second, named_[kept - 1].second);
    else
      named_[kept++] = named_[i];
  }
  named_.resize(kept);
  for (size_t k = 0; k < n; ++k) {
    const uint8_t* e = &index_[k * INDEX_RECORD_SIZE];
    const uint32_t offset = Get32(e + 4);
    if (Get32(e) == NONE && offset == NONE) continue;
    const std::string where = "index: the record of message " + Num(NumberOf(k));
    Concern(offset, NumberOf(k));
    if (offset < AREA_HEADER_SIZE) {
      ++damaged_;
      Error("index", where + " names offset " + Num(offset) + ", inside the area header");
    } else if (uint64_t{offset} + FIXED_HEADER_SIZE > size) {
      ++damaged_;
      Error("index", where + " names a header at " + Num(offset) + ", outside the header file (" +
                         Num(size) + " bytes)");
    } else if (const auto it = firstNaming.find(k); it != firstNaming.end()) {
      ++damaged_;
      Error("index", where + " names the header at " + Num(offset) +
                         ", which the record of message " + Num(NumberOf(it->second)) +
                         " names too");
    } else {
      offsetOf_[k] = offset;
    }
  }
  Concern(-1, 0);
  return true;
}

void JamChecker::WalkHeaders() {
  const uint64_t size = headers_->size();
  uint64_t at = AREA_HEADER_SIZE;
  size_t next = 0;  // into named_: the first whose offset the walk has not passed
  std::string stopped;
  while (at < size) {
    uint8_t b[FIXED_HEADER_SIZE];
    if (size - at < FIXED_HEADER_SIZE) {
      stopped = "only " + Num(size - at) + " bytes are left, fewer than a header's 76";
      break;
    }
    if (!headers_->ReadAt(at, b, sizeof b)) {
      stopped = "it can't be read";
      break;
    }
    const Fixed f = ParseFixed(b);
    if (!f.signature) {
      stopped = "no header signature there";
      break;
    }
    if (at + FIXED_HEADER_SIZE + f.subfieldLen > size) {
      stopped = "its subfields (" + Num(f.subfieldLen) + " bytes) run past the end of the file";
      break;
    }
    starts_.push_back(static_cast<uint32_t>(at));
    while (next < named_.size() && named_[next].first < at) ++next;
    const bool isNamed = next < named_.size() && named_[next].first == at;
    JudgeHeader(static_cast<uint32_t>(at), f, isNamed ? named_[next].second : NO_RECORD);
    at += FIXED_HEADER_SIZE + f.subfieldLen;
  }
  walkEnd_ = at;
  if (at >= size) return;
  // What lies behind the last whole header is harmless unless a record
  // names a header there: an append of a header that was stopped leaves
  // it, and nothing reads it.
  const bool namedBehind = !named_.empty() && named_.back().first >= at;
  Concern(static_cast<int64_t>(at), 0);
  if (namedBehind)
    Error("header_file", "header file: the headers do not follow one another from offset " +
                             Num(at) + " on (" + stopped +
                             "), and index records name headers there");
  else
    Warning("interrupted_write",
            "header file: the " + Num(size - at) + " bytes from offset " + Num(at) +
                " on hold no whole header (" + stopped +
                "; an append of a header was stopped, and no record names it)");
  Concern(-1, 0);
}

void JamChecker::JudgeHeader(uint32_t offset, const Fixed& f, size_t record) {
  if (record != NO_RECORD) judged_[record] = true;
  const bool deleted = (f.attribute & ATTR_DELETED) != 0;
  if (deleted) {
    ++r_->deletedHeaders;
    // A deleted header is no message; its text matters only where it
    // covers a live one's (see CheckTexts).
    if (f.txtLen != 0)
      ranges_.push_back(
          {f.txtOffset, uint64_t{f.txtOffset} + f.txtLen, f.number, offset, /*deleted=*/true});
    return;
  }
  if (record == NO_RECORD) {
    Concern(offset, 0);
    Warning("interrupted_write",
            "header file: the header at " + Num(offset) + " (number " + Num(f.number) +
                ") is not marked deleted, but no index record names it (a write was stopped "
                "before its record named it, or before the old copy of a header that grew was "
                "marked deleted)");
    Concern(-1, 0);
    return;
  }
  const uint32_t number = NumberOf(record);
  const std::string where = "message " + Num(number) + " (header at " + Num(offset) + ")";
  Concern(offset, number);
  live_[record] = true;
  ++r_->messages;
  if (f.revision != REVISION)
    Error("message_header", where + ": revision " + Num(f.revision) + ", not 1");
  if (f.number != number)
    Error("message_header", where + ": the header says it is message " + Num(f.number));
  std::vector<uint8_t> subfields(InMemory(f.subfieldLen));
  Subfields s;
  if (!subfields.empty() &&
      !headers_->ReadAt(uint64_t{offset} + FIXED_HEADER_SIZE, subfields.data(), subfields.size())) {
    s.overrun = "its subfields can't be read";
  } else {
    s = ParseSubfields(subfields.data(), f.subfieldLen);
  }
  if (!s.overrun.empty()) {
    Error("message_header", where + ": " + s.overrun);
  } else {
    // The stored CRCs serve searches (of replies, of mail to a name) and
    // nothing else; a program that rewrote a subfield without them leaves
    // them stale, which a linker or the next rewrite of the header mends.
    if (f.msgIdCrc != s.msgIdCrc)
      Warning("stale_crc",
              where + ": msgIdCrc " + Hex(f.msgIdCrc) + ", but its MSGID gives " + Hex(s.msgIdCrc));
    if (f.replyCrc != s.replyCrc)
      Warning("stale_crc", where + ": replyCrc " + Hex(f.replyCrc) + ", but its REPLYID gives " +
                               Hex(s.replyCrc));
    const uint32_t toCrc = Get32(&index_[record * INDEX_RECORD_SIZE]);
    if (toCrc != s.toCrc)
      Warning("stale_crc", "index: the record of message " + Num(number) + ": toCrc " + Hex(toCrc) +
                               ", but the header's RECEIVERNAME gives " + Hex(s.toCrc));
  }
  if (f.txtLen != 0) {
    const uint64_t end = uint64_t{f.txtOffset} + f.txtLen;
    if (texts_->open() && end > texts_->size())
      Error("message_text", where + ": its text (" + Num(f.txtLen) + " bytes at " +
                                Num(f.txtOffset) + ") runs past the end of the text file (" +
                                Num(texts_->size()) + " bytes)");
    ranges_.push_back({f.txtOffset, end, number, offset, /*deleted=*/false});
  }
  links_.push_back({number, offset, f.replyTo, f.reply1st, f.replyNext});
  Concern(-1, 0);
}

void JamChecker::JudgeHeadersOffTheWalk() {
  for (size_t k = 0; k < offsetOf_.size(); ++k) {
    const uint32_t offset = offsetOf_[k];
    if (offset == NONE || judged_[k]) continue;
    const std::string where = "message " + Num(NumberOf(k)) + " (header at " + Num(offset) + ")";
    Concern(offset, NumberOf(k));
    uint8_t b[FIXED_HEADER_SIZE];
    ++damaged_;  // unless judged below
    if (offset < walkEnd_) {
      // The walk went past it: it lies inside a header walked (the first
      // starts at 1024, at or before it).
      const auto next = std::upper_bound(starts_.begin(), starts_.end(), offset);
      const uint64_t end = next == starts_.end() ? walkEnd_ : *next;
      Error("index", "index: the record of message " + Num(NumberOf(k)) + " names offset " +
                         Num(offset) + ", inside the header at " + Num(*(next - 1)) +
                         ", which runs to " + Num(end));
    } else if (!headers_->ReadAt(offset, b, sizeof b)) {
      Error("header_file", where + ": can't read it");
    } else if (const Fixed f = ParseFixed(b); !f.signature) {
      Error("message_header", where + ": no header signature there");
    } else if (uint64_t{offset} + FIXED_HEADER_SIZE + f.subfieldLen > headers_->size()) {
      Error("message_header", where + ": its subfields (" + Num(f.subfieldLen) +
                                  " bytes) run past the end of the header file");
    } else {
      --damaged_;
      JudgeHeader(offset, f, k);
    }
  }
  Concern(-1, 0);
}

void JamChecker::CheckTexts() {
  // Every live text against the text that reaches furthest so far, which
  // may cover several that follow it. Deleted texts may overlap one
  // another, but never a live one: a program that frees the texts of
  // deleted headers would free it (which is why the old copy of a header
  // that grew keeps txtLen 0).
  std::sort(ranges_.begin(), ranges_.end(), [](const TextRange& a, const TextRange& b) {
    return std::tie(a.start, a.end, a.header) < std::tie(b.start, b.end, b.header);
  });
  size_t reach = 0;
  for (size_t i = 1; i < ranges_.size(); ++i) {
    const TextRange& t = ranges_[i];
    const TextRange& far = ranges_[reach];
    if (t.start < far.end && !(t.deleted && far.deleted)) {
      const TextRange& live = t.deleted ? far : t;
      const TextRange& other = t.deleted ? t : far;
      Concern(live.header, live.number);
      const std::string span = " (" + Num(t.start) + " to " + Num(std::min(t.end, far.end)) + ")";
      if (other.deleted)
        Error("message_text", "message " + Num(live.number) + " (header at " + Num(live.header) +
                                  "): its text is also named by the deleted header at " +
                                  Num(other.header) + ", whose txtLen is not 0" + span);
      else
        Error("message_text", "message " + Num(live.number) + " (header at " + Num(live.header) +
                                  "): its text overlaps that of message " + Num(other.number) +
                                  span);
    }
    if (t.end > far.end) reach = i;
  }
  Concern(-1, 0);
}

void JamChecker::CheckLinks() {
  // A thread field that names no live message is what deleting or packing
  // away a message leaves in the others: a reader that follows it finds no
  // message and stops, and a linker sets it anew. So it is noted, not
  // counted as damage.
  for (const Links& m : links_) {
    const std::pair<const char*, uint32_t> fields[] = {
        {"replyTo", m.replyTo}, {"reply1st", m.reply1st}, {"replyNext", m.replyNext}};
    for (const auto& [name, value] : fields) {
      if (value == 0 || IsLive(value)) continue;
      Concern(m.header, m.number);
      Warning("thread_link", "message " + Num(m.number) + ": " + name + " names " + Num(value) +
                                 ", which is no message of the area");
    }
  }
  Concern(-1, 0);
}

void JamChecker::Check(const AreaFile& headers, const AreaFile& texts, const AreaFile& index,
                       const AreaFile* lastread) {
  headers_ = &headers;
  texts_ = &texts;
  if (headers.size() < AREA_HEADER_SIZE) {
    // Nothing but a stopped creation leaves a short header file beside an
    // empty index and text file; it holds no message.
    if ((!index.open() || index.size() == 0) && (!texts.open() || texts.size() == 0)) {
      Warning("interrupted_write",
              "the area's creation was stopped before its area header was written (it holds no "
              "message)");
      return;
    }
    Error("area_header",
          "area header: the header file holds only " + Num(headers.size()) + " of its 1024 bytes");
    return;
  }
  if (!CheckAreaHeader()) return;
  if (lastread == nullptr)
    Warning("notice", "the lastread file is missing");
  else if (lastread->size() % LASTREAD_RECORD_SIZE != 0)
    Warning("notice", "lastread: its " + Num(lastread->size()) +
                          " bytes are no whole number of 16-byte records");
  if (!texts.open()) Error("text_file", "text file: can't open " + r_->textPath);
  if (!ReadIndex(index)) return;
  WalkHeaders();
  JudgeHeadersOffTheWalk();
  CheckTexts();
  CheckLinks();
  if (r_->activeMsgs != r_->messages + damaged_) {
    // A writer updates the area header last, under the lock: a write
    // stopped before it leaves the count behind, which a writable open
    // sets anew. Nothing reads the messages by it.
    Warning("interrupted_write", "area header: activeMsgs " + Num(r_->activeMsgs) +
                                     ", but the index names " + Num(r_->messages + damaged_) +
                                     " messages (a write was stopped before the area header "
                                     "counted them)");
  }
  if (warningsLeftOut_ != 0) {
    r_->warnings.push_back("... and " + Num(warningsLeftOut_) +
                           (warningsLeftOut_ == 1 ? " more warning" : " more warnings"));
    r_->problems.push_back({"notice", false, -1, 0, r_->warnings.back()});
  }
}

void JamChecker::Run(const std::string& path, const FindFile& find) {
  const std::string base = AreaBasePath(path);
  // A file's name stays as asked until it is open under the name found.
  r_->headerPath = base + ".JHR";
  r_->textPath = base + ".JDT";
  r_->indexPath = base + ".JDX";
  const std::string headersFound = find(r_->headerPath);
  DiskFile headers(headersFound);
  if (!headers.open()) {
    Error("header_file", "header file: can't open " + r_->headerPath);
    return;
  }
  r_->headerPath = headersFound;
  if (!headers.LockShared()) {
    if (LOCKED_BYTES_KEEP_READERS_OUT) {
      Error("header_file", "header file: can't lock " + r_->headerPath +
                               ": another program holds the area lock, and this system keeps "
                               "others from reading the locked byte (check it again later)");
      r_->lockedOut = true;
      return;
    }
    Warning("notice",
            "another program holds the area lock: the files may change while they are read");
  }
  const std::string textsFound = find(r_->textPath);
  DiskFile texts(textsFound);
  if (texts.open()) r_->textPath = textsFound;
  const std::string indexFound = find(r_->indexPath);
  DiskFile index(indexFound);
  if (index.open()) r_->indexPath = indexFound;
  DiskFile lastread(find(base + ".JLR"));
  Check(headers, texts, index, lastread.open() ? &lastread : nullptr);
}

}  // namespace

uint32_t JamCrc(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char ch : bytes) {
    uint8_t c = static_cast<uint8_t>(ch);
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + ('a' - 'A'));
    crc = CRC_TABLE[(crc ^ c) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

std::string AreaBasePath(const std::string& path) {
  const size_t n = path.size();
  if (n <= 4 || path[n - 4] != '.') return path;
  std::string ext = path.substr(n - 3);
  for (char& c : ext)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  if ((ext[0] == 'S' && ext[1] == 'Q') || ext == "JHR" || ext == "JDT" || ext == "JDX" ||
      ext == "JLR")
    return path.substr(0, n - 4);
  return path;
}

bool IsJamArea(const std::string& path, const FindFile& find) {
  const std::string base = AreaBasePath(path);
  return !FileExists(find(base + ".SQD")) && FileExists(find(base + ".JHR"));
}

JamCheckReport CheckJamArea(const std::string& path, const FindFile& find) {
  JamCheckReport report;
  JamChecker(&report).Run(path, find);
  return report;
}

JamCheckReport CheckJamAreaBytes(std::string_view headers, std::string_view texts,
                                 std::string_view index, const std::string_view* lastread) {
  JamCheckReport report;
  report.headerPath = "(header file in memory)";
  report.textPath = "(text file in memory)";
  report.indexPath = "(index file in memory)";
  const MemoryFile h(headers), t(texts), i(index);
  std::unique_ptr<MemoryFile> l;
  if (lastread != nullptr) l = std::make_unique<MemoryFile>(*lastread);
  JamChecker(&report).Check(h, t, i, l.get());
  return report;
}

std::string FormatJamCheckReport(const JamCheckReport& r, size_t maxErrors) {
  std::string out = "header file:   " + r.headerPath + "\ntext file:     " + r.textPath +
                    "\nindex file:    " + r.indexPath + "\n";
  out += "messages:      " + Num(r.messages) + " (activeMsgs " + Num(r.activeMsgs) + ", index " +
         Num(r.indexRecords) + " records from message " + Num(r.baseMsgNum) + ")\n";
  out += "deleted:       " + Num(r.deletedHeaders) +
         (r.deletedHeaders == 1 ? " header\n" : " headers\n");
  for (const std::string& w : r.warnings) out += "warning: " + w + "\n";
  const size_t shown = std::min(r.errors.size(), maxErrors);
  for (size_t i = 0; i < shown; ++i) out += "error: " + r.errors[i] + "\n";
  if (r.errorCount > shown) out += "... and " + Num(r.errorCount - shown) + " more\n";
  if (r.ok()) {
    out += "OK\n";
  } else {
    out += "no areatool command mends a JAM area (keep a copy of the area's files)\n";
    out += "DAMAGED: " + Num(r.errorCount) + (r.errorCount == 1 ? " problem\n" : " problems\n");
  }
  return out;
}

}  // namespace areatool
