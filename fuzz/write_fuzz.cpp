// Fuzz target: message writes, driven by the input, on a small sound area.
//
// Every run starts from the same sample area of six messages (with no
// message limit, or with a limit of four in its base header) and plays the input as a script of
// operations: open a message (create, replace, write, read, or an invalid mode), write through it
// (header, control information and text of fuzzed lengths, in pieces, with fuzzed positions and
// total sizes), read through it, close it, take or release a cache level, or close and reopen the
// area with other flags. A write may fail; the area may never be damaged by it. When the script
// ends the area is closed and must pass the checker, and every message of
// it must read back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checker/checker.h"
#include "fuzz/fuzz_area.h"
#include "fuzz/mem_files.h"
#include "msgbase/msgbase.h"

namespace {

// The largest control information or text piece the script writes: far
// beyond the sample's frames, small enough for thousands of runs a second.
constexpr uint32_t MAX_PIECE = 8192;
constexpr size_t MAX_HANDLES = 3;
constexpr int MAX_STEPS = 64;

// Byte 124 of the base header: the message limit, 0 for none.
constexpr size_t MAX_MSGS_OFFSET = 124;

struct Samples {
  fuzzarea::AreaFiles plain, limited;
};

const Samples& TheSamples() {
  static const Samples* samples = [] {
    auto* s = new Samples;
    s->plain = fuzzarea::MakeSampleArea(6, 11);
    s->limited = s->plain;
    s->limited.data[MAX_MSGS_OFFSET] = 4;
    return s;
  }();
  return *samples;
}

const char FILL[] = "\x01MSGID: 2:5020/1 0000abcd\x01REPLY: 2:5020/2 0000abce\x01PID: x";

// Bytes of the given length: from the input while it lasts, else a pattern
// of kludge-like text.
std::string Bytes(FuzzedDataProvider& in, uint32_t length) {
  std::string out = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<uint32_t>(0, length));
  while (out.size() < length) out += FILL[out.size() % (sizeof FILL - 1)];
  return out;
}

uint32_t Length(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeIntegralInRange<uint32_t>(0, 16);
    case 1:
      return in.ConsumeIntegralInRange<uint32_t>(0, 300);
    case 2:
      return in.ConsumeIntegralInRange<uint32_t>(0, MAX_PIECE);
    default:
      return 0;
  }
}

// A total text size for a create-mode write: mostly near what is written,
// now and then anything at all (up to 0xFFFFFFFF).
uint32_t Total(FuzzedDataProvider& in, uint32_t written) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return written;
    case 1:
      return written + in.ConsumeIntegralInRange<uint32_t>(0, 600);
    case 2:
      return in.ConsumeIntegral<uint32_t>();
    default:
      return in.ConsumeIntegralInRange<uint32_t>(0, written);
  }
}

void FuzzHeader(FuzzedDataProvider& in, MessageHeader* h) {
  std::memset(h, 0, sizeof *h);
  if (in.ConsumeBool()) {
    // Raw bytes: any attributes, unterminated names, any unique ids.
    const std::string raw = in.ConsumeBytesAsString(sizeof *h);
    std::memcpy(h, raw.data(), raw.size());
    return;
  }
  std::strcpy(h->fromName, "Anna Berg");
  std::strcpy(h->toName, in.ConsumeBool() ? "All" : "Boris Ivanov");
  std::strcpy(h->subject, "Re: Old modems");
  h->attr = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
  h->replyTo = in.ConsumeIntegralInRange<uint32_t>(0, 9);
  h->msgUid = in.ConsumeIntegral<uint32_t>();
  h->replies[0] = in.ConsumeIntegralInRange<uint32_t>(0, 9);
}

// With FUZZ_TRACE set, every operation and its result go to standard
// error: the script of a failing input, readable.
bool Tracing() {
  static const bool tracing = std::getenv("FUZZ_TRACE") != nullptr;
  return tracing;
}

template <typename... Args>
void Trace(const char* format, Args... args) {
  if (!Tracing()) return;
  std::fprintf(stderr, format, args...);
  std::fprintf(stderr, " -> error %d\n", static_cast<int>(MbGetError()));
  MbSetError(ERR_NONE);
}

struct Open {
  MsgHandle* msg;
  uint32_t mode;
};

class Script {
 public:
  explicit Script(FuzzedDataProvider& in) : in_(in) {}

  void Run() {
    OpenArea();
    for (int step = 0; step < MAX_STEPS && in_.remaining_bytes() > 0; ++step) {
      switch (in_.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
        case 1:
          OpenMsg();
          break;
        case 2:
        case 3:
          Write();
          break;
        case 4:
          Read();
          break;
        case 5:
          CloseMsg();
          break;
        case 6:
          if (area_ != nullptr) {
            const bool on = in_.ConsumeBool();
            Trace("MbCacheArea(%d): %d", on, MbCacheArea(area_, on));
          }
          break;
        default:
          CloseArea();
          OpenArea();
          break;
      }
    }
    CloseArea();
  }

 private:
  void OpenArea() {
    static constexpr uint32_t FLAG_CHOICES[] = {
        0,          AF_CACHE,    AF_APPEND_ONLY, AF_DEFER_TRIM, AF_CACHE | AF_DEFER_TRIM,
        AF_RAW_UID, AF_EXCLUSIVE};
    const uint32_t flags = in_.PickValueInArray(FLAG_CHOICES);
    area_ = MbOpenArea(fuzzarea::BASE_PATH, AREA_OPEN, flags, nullptr);
    Trace("MbOpenArea(flags 0x%x): %s", flags, area_ != nullptr ? "open" : "NULL");
    if (area_ == nullptr) fuzzarea::Fail("can't reopen the area", MbErrorText(MbGetError()));
  }

  void CloseArea() {
    // Closing closes the message handles still open.
    if (area_ != nullptr) Trace("MbCloseArea: %d", MbCloseArea(area_));
    area_ = nullptr;
    open_.clear();
  }

  void OpenMsg() {
    if (area_ == nullptr || open_.size() >= MAX_HANDLES) return;
    static constexpr uint32_t MODES[] = {MSG_CREATE,     MSG_CREATE, MSG_WRITE,
                                         MSG_READ_WRITE, MSG_READ,   7};
    const uint32_t mode = in_.PickValueInArray(MODES);
    const uint32_t count = MbCountMsgs(area_);
    int32_t msgNo;
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        msgNo = 0;
        break;
      case 1:
        msgNo = in_.ConsumeIntegralInRange<int32_t>(-5, -1);
        break;
      default:
        msgNo = in_.ConsumeIntegralInRange<int32_t>(1, static_cast<int32_t>(count) + 2);
        break;
    }
    MsgHandle* msg = MbOpenMsg(area_, mode, msgNo, in_.ConsumeBool() ? MSG_RAW_UID : 0);
    Trace("MbOpenMsg(mode %u, msgNo %d) of %u messages: handle %zu", mode, msgNo, count,
          msg != nullptr ? open_.size() : size_t{99});
    if (msg != nullptr) open_.push_back({msg, mode});
  }

  Open* Pick() {
    if (open_.empty()) return nullptr;
    return &open_[in_.ConsumeIntegralInRange<size_t>(0, open_.size() - 1)];
  }

  void Write() {
    Open* open = Pick();
    if (open == nullptr) return;
    MessageHeader header;
    const bool withHeader = in_.ConsumeBool();
    if (withHeader) FuzzHeader(in_, &header);
    const bool withCtrl = in_.ConsumeBool();
    const std::string ctrl = withCtrl ? Bytes(in_, Length(in_)) : std::string();
    const bool withText = in_.ConsumeBool();
    const std::string text = withText ? Bytes(in_, Length(in_)) : std::string();
    uint32_t pos = in_.ConsumeBool() ? 0 : in_.ConsumeIntegralInRange<uint32_t>(0, MAX_PIECE);
    const bool withPos = in_.ConsumeBool();
    const uint32_t total = Total(in_, static_cast<uint32_t>(text.size()));
    const MessageHeader before = header;
    const uint32_t posBefore = pos;
    const int32_t written =
        MbWriteMsg(open->msg, withHeader ? &header : nullptr, withCtrl ? ctrl.data() : nullptr,
                   static_cast<uint32_t>(ctrl.size()), withText ? text.data() : nullptr,
                   static_cast<uint32_t>(text.size()), withPos ? &pos : nullptr, total);
    Trace("MbWriteMsg(handle %zu, header %d, ctrl %d:%zu, text %d:%zu at %s%u, total %u): %d",
          static_cast<size_t>(open - open_.data()), withHeader, withCtrl, ctrl.size(), withText,
          text.size(), withPos ? "" : "(null) ", posBefore, total, written);
    // The library may change the caller's ATTR_UID bit and msgUid (it
    // clears them, or fills them in for a raw handle); nothing else.
    if (withHeader) {
      MessageHeader a = before, b = header;
      a.attr &= ~uint32_t{ATTR_UID};
      b.attr &= ~uint32_t{ATTR_UID};
      a.msgUid = b.msgUid = 0;
      if (std::memcmp(&a, &b, sizeof a) != 0) {
        fuzzarea::Fail("MbWriteMsg changed the caller's header beyond its unique id");
      }
    }
  }

  void Read() {
    Open* open = Pick();
    if (open == nullptr) return;
    MessageHeader header;
    char* ctrl = nullptr;
    const bool lend = in_.ConsumeBool();
    uint32_t ctrlLen = lend ? 0xFFFFFFFF : 0;
    char* text = nullptr;
    uint32_t textLen =
        in_.ConsumeBool() ? 0xFFFFFFFF : in_.ConsumeIntegralInRange<uint32_t>(0, 500);
    uint32_t pos = in_.ConsumeIntegralInRange<uint32_t>(0, 600);
    const int32_t read = MbReadMsg(open->msg, &header, &ctrl, &ctrlLen, &text, &textLen, &pos);
    Trace("MbReadMsg(handle %zu, lend %d): %d", static_cast<size_t>(open - open_.data()), lend,
          read);
    if (read) {
      if (!lend) MbRelease(ctrl);
      MbRelease(text);
    } else if (!lend && ctrl != nullptr) {
      fuzzarea::Fail("a failing MbReadMsg handed out a copy of the control information");
    }
  }

  void CloseMsg() {
    if (open_.empty()) return;
    const size_t i = in_.ConsumeIntegralInRange<size_t>(0, open_.size() - 1);
    Trace("MbCloseMsg(handle %zu): %d", i, MbCloseMsg(open_[i].msg));
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  FuzzedDataProvider& in_;
  AreaHandle* area_ = nullptr;
  std::vector<Open> open_;
};

int32_t ReadBack(MsgEnumInfo* info, void*) {
  MsgHandle* msg = MbOpenMsg(info->area, MSG_READ, static_cast<int32_t>(info->msgNo), 0);
  if (msg == nullptr) {
    fuzzarea::Fail("can't open message " + std::to_string(info->msgNo) + " of a sound area",
                   MbErrorText(MbGetError()));
  }
  MessageHeader header;
  char* ctrl = nullptr;
  uint32_t ctrlLen = 0;
  char* text = nullptr;
  uint32_t textLen = 0xFFFFFFFF;
  if (!MbReadMsg(msg, &header, &ctrl, &ctrlLen, &text, &textLen, nullptr)) {
    fuzzarea::Fail("can't read message " + std::to_string(info->msgNo) + " of a sound area",
                   MbErrorText(MbGetError()));
  }
  MbRelease(ctrl);
  MbRelease(text);
  MbCloseMsg(msg);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzarea::Start();
  TheSamples();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  const bool limited = in.ConsumeBool();
  Trace("sample area%s", limited ? " with a limit of 4 messages" : "");
  fuzzarea::PutArea(!limited ? TheSamples().plain : TheSamples().limited, in.ConsumeBool());
  Script(in).Run();
  if (memfiles::OpenDescriptors() != 0) fuzzarea::Fail("descriptors left open after close");

  const fuzzarea::AreaFiles after = fuzzarea::TakeArea();
  const areatool::CheckReport report = areatool::CheckAreaBytes(after.data, after.index);
  if (!report.ok())
    fuzzarea::Fail("writes left a damaged area", areatool::FormatCheckReport(report));

  AreaHandle* area = MbOpenArea(fuzzarea::BASE_PATH, AREA_OPEN, 0, nullptr);
  if (area == nullptr) fuzzarea::Fail("can't open a sound area", MbErrorText(MbGetError()));
  MbEnumMsgs(area, ReadBack, nullptr, 0);
  if (!MbCloseArea(area)) fuzzarea::Fail("can't close a sound area", MbErrorText(MbGetError()));
  return 0;
}
