// Fuzz target: an area made of arbitrary bytes, read through the library,
// linked by Tressel's pass and then checked.
//
// The input is an area input (fuzz_area.h) whose flags byte chooses:
//   bit 0  lower-case file name extensions (the letter-case lookup)
//   bit 1  /A: readdress replies to "All"
//   bit 2  /X: take stored links as zero
//   bit 3  /V: the verbose lines of the pass
//   bit 4  read the area opened with AF_READONLY
//   bit 5  enumerate in reverse
//
// Nothing may crash, leak or trip a sanitizer, and no descriptor may stay
// open. Beyond that, an area that the checker finds sound must still be
// sound after the pass, and a second pass over it must find nothing left to
// change: the pass reads what it wrote. (Under /X every pass rewrites the
// headers that have links, so the second pass is left out there.)
#include <cstdint>
#include <cstring>
#include <string>

#include "app/area_list.h"
#include "app/driver.h"
#include "app/options.h"
#include "checker/checker.h"
#include "fuzz/fuzz_area.h"
#include "fuzz/mem_files.h"
#include "msgbase/msgbase.h"

namespace {

// Reads one message in every way a reader may ask for it. Failures are
// answers, not faults: the bytes are arbitrary.
int32_t ReadEverything(MsgEnumInfo* info, void*) {
  MsgHandle* msg = MbOpenMsg(info->area, MSG_READ, static_cast<int32_t>(info->msgNo), 0);
  if (msg == nullptr) return 1;
  MessageHeader header;
  char* lent = nullptr;
  uint32_t lentLen = 0xFFFFFFFF;
  if (MbReadMsg(msg, &header, &lent, &lentLen, nullptr, nullptr, nullptr) && lent != nullptr &&
      std::strlen(lent) > lentLen) {
    // The lent buffer holds lentLen bytes and a NUL, and no NUL-free run
    // may reach past it.
    fuzzarea::Fail("lent control information runs past its length");
  }
  char* copy = nullptr;
  uint32_t copyLen = 0;
  if (MbReadMsg(msg, nullptr, &copy, &copyLen, nullptr, nullptr, nullptr)) MbRelease(copy);

  // The whole text in a buffer of the library's, then again in pieces into
  // a buffer of ours; both must give the same bytes.
  char* whole = nullptr;
  uint32_t wholeLen = 0xFFFFFFFF;
  std::string all;
  if (MbReadMsg(msg, nullptr, nullptr, nullptr, &whole, &wholeLen, nullptr) && whole != nullptr) {
    all.assign(whole, wholeLen);
    MbRelease(whole);
    std::string pieces;
    char buffer[97];
    uint32_t pos = 0;
    for (int step = 0; step < 4096; ++step) {
      char* into = buffer;
      uint32_t len = sizeof buffer;
      if (!MbReadMsg(msg, nullptr, nullptr, nullptr, &into, &len, &pos) || len == 0) break;
      pieces.append(buffer, len);
    }
    if (pieces.size() == all.size() && pieces != all) {
      fuzzarea::Fail("the text read in pieces differs from the text read whole");
    }
  }
  MbCloseMsg(msg);
  return 1;
}

void ReadArea(uint8_t flags) {
  const uint32_t openFlags = (flags & 0x10) != 0 ? AF_READONLY : 0;
  AreaHandle* area = MbOpenArea(fuzzarea::BASE_PATH, AREA_OPEN, openFlags, nullptr);
  if (area == nullptr) return;
  MbCountMsgs(area);
  MbEnumMsgs(area, ReadEverything, nullptr, (flags & 0x20) != 0 ? ENUM_REVERSE : 0);
  uint32_t* uids = nullptr;
  uint32_t count = 0;
  if (MbListUids(area, &uids, &count)) {
    // Each lookup walks the index: a few ids show it, more only cost time.
    for (uint32_t i = 0; i < count && i < 8; ++i) {
      MbUidToMsgNo(area, uids[i], UID_EXACT);
      MbUidToMsgNo(area, uids[i] + 1, UID_NEXT);
      MbUidToMsgNo(area, uids[i] - 1, UID_PREV);
    }
    MbRelease(uids);
  }
  MbCloseArea(area);
}

int32_t LinkOnce() {
  totalAreas = totalMsgs = totalUpdated = 0;
  AreaEntry entry;
  entry.path = fuzzarea::BASE_PATH;
  LinkArea(entry, 8);
  return entry.updatedCount;
}

void ExpectNoOpenFiles(const char* when) {
  if (memfiles::OpenDescriptors() != 0) {
    fuzzarea::Fail(std::string("descriptors left open ") + when);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzarea::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const fuzzarea::AreaInput in = fuzzarea::SplitAreaInput(bytes, size);
  const bool soundBefore = areatool::CheckAreaBytes(in.data, in.index).ok();
  fuzzarea::PutArea({std::string(in.data), std::string(in.index)}, (in.flags & 0x01) != 0);

  ReadArea(in.flags);
  ExpectNoOpenFiles("after reading");

  optFixAll = (in.flags & 0x02) != 0;
  optResetLinks = (in.flags & 0x04) != 0;
  optVerbose = (in.flags & 0x08) != 0;
  LinkOnce();
  ExpectNoOpenFiles("after the linking pass");

  // Reopening reads back the base header and index that closing wrote.
  if (AreaHandle* area = MbOpenArea(fuzzarea::BASE_PATH, AREA_OPEN, AF_READONLY, nullptr)) {
    MbCountMsgs(area);
    MbCloseArea(area);
  }
  // The checker has had the input's bytes already; what the pass made of a
  // damaged area is judged by nothing, so only a sound one is checked again
  // (the check costs as much as all the rest of a run).
  if (soundBefore) {
    const fuzzarea::AreaFiles after = fuzzarea::TakeArea();
    const areatool::CheckReport report = areatool::CheckAreaBytes(after.data, after.index);
    if (!report.ok()) {
      fuzzarea::Fail("the linking pass damaged a sound area", areatool::FormatCheckReport(report));
    }
    if (!optResetLinks && LinkOnce() != 0) {
      fuzzarea::Fail("a second pass over a linked area changed headers again");
    }
  }
  ExpectNoOpenFiles("at the end");
  optFixAll = optResetLinks = optVerbose = false;
  return 0;
}
