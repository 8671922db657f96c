// Reading every message's header and its MSGID and REPLY through the
// library, from a JAM area (the fixed header and the subfields) and from a
// Squish area holding the same messages (the header and the control
// information), side by side in one run: the JAM read should be no slower.
//
//   jam_read_bench [MESSAGES] [FOLDER]
//
// Makes both areas in FOLDER (default: a new folder under /tmp) with
// MESSAGES messages (default 200,000), then reads each area five times,
// holding the lock and reading only, and prints the best time of each and
// their ratio. A plain program that prints its figures.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "msgbase/jam/msgbase_jam.h"
#include "msgbase/msgbase.h"

namespace {

double Seconds() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "jam_read_bench: %s: %s\n", what, MbErrorText(MbGetError()));
  std::exit(1);
}

struct Sample {
  std::string from, to, subject, msgId, reply, text;
};

Sample MakeSample(uint32_t i) {
  Sample s;
  s.from = "Sender " + std::to_string(i % 97);
  s.to = i % 5 == 0 ? "All" : "Reader " + std::to_string(i % 89);
  s.subject = "Subject of thread " + std::to_string(i / 7);
  s.msgId = "2:5020/" + std::to_string(i % 1000) + " " + std::to_string(0x10000000u + i);
  s.reply = "2:5020/" + std::to_string((i / 2) % 1000) + " " + std::to_string(0x10000000u + i / 2);
  s.text = std::string(200 + i % 400, 't');
  return s;
}

void MakeSquish(const std::string& base, uint32_t messages) {
  AreaHandle* area = MbOpenArea(base.c_str(), AREA_REPLACE, AF_CACHE | AF_NO_SYNC, nullptr);
  if (area == nullptr) Fail("MbOpenArea");
  for (uint32_t i = 0; i < messages; ++i) {
    const Sample s = MakeSample(i);
    MessageHeader header{};
    std::strncpy(header.fromName, s.from.c_str(), sizeof header.fromName - 1);
    std::strncpy(header.toName, s.to.c_str(), sizeof header.toName - 1);
    std::strncpy(header.subject, s.subject.c_str(), sizeof header.subject - 1);
    const std::string ctrl = "\x01MSGID: " + s.msgId + "\x01REPLY: " + s.reply + "\x01PID: bench";
    MsgHandle* msg = MbOpenMsg(area, MSG_CREATE, 0, 0);
    if (msg == nullptr ||
        !MbWriteMsg(msg, &header, ctrl.data(), static_cast<uint32_t>(ctrl.size()), s.text.data(),
                    static_cast<uint32_t>(s.text.size()), nullptr,
                    static_cast<uint32_t>(s.text.size())) ||
        !MbCloseMsg(msg)) {
      Fail("writing a Squish message");
    }
  }
  if (!MbCloseArea(area)) Fail("MbCloseArea");
}

void MakeJam(const std::string& base, uint32_t messages) {
  for (const char* suffix : {".JHR", ".JDT", ".JDX", ".JLR"})
    std::filesystem::remove(base + suffix);
  JamArea* area = MbJamOpenArea(base.c_str(), JAM_CREATE, JAM_HOLD_LOCK | JAM_NO_SYNC);
  if (area == nullptr) Fail("MbJamOpenArea");
  for (uint32_t i = 0; i < messages; ++i) {
    const Sample s = MakeSample(i);
    const auto field = [](uint16_t id, const std::string& v) {
      return JamSubfield{id, 0, static_cast<uint32_t>(v.size()), v.data()};
    };
    const JamSubfield fields[] = {
        field(JAM_SF_SENDERNAME, s.from), field(JAM_SF_RECEIVERNAME, s.to),
        field(JAM_SF_SUBJECT, s.subject), field(JAM_SF_MSGID, s.msgId),
        field(JAM_SF_REPLYID, s.reply),   {JAM_SF_PID, 0, 5, "bench"}};
    JamMsgHeader header{};
    header.attribute = JAM_ATTR_LOCAL | JAM_ATTR_ECHOMAIL;
    if (!MbJamWriteMsg(area, &header, fields, 6, s.text.data(),
                       static_cast<uint32_t>(s.text.size()), nullptr)) {
      Fail("MbJamWriteMsg");
    }
  }
  if (!MbJamCloseArea(area)) Fail("MbJamCloseArea");
}

// Reads every header and control information; returns a checksum of the
// lengths read, so that nothing can be left out.
uint64_t ReadSquish(const std::string& base) {
  AreaHandle* area = MbOpenArea(base.c_str(), AREA_OPEN, AF_CACHE | AF_READONLY, nullptr);
  if (area == nullptr) Fail("MbOpenArea");
  uint64_t sum = 0;
  const uint32_t count = MbCountMsgs(area);
  for (uint32_t n = 1; n <= count; ++n) {
    MsgHandle* msg = MbOpenMsg(area, MSG_READ, static_cast<int32_t>(n), 0);
    if (msg == nullptr) Fail("MbOpenMsg");
    MessageHeader header;
    char* ctrl = nullptr;
    uint32_t ctrlLen = READ_ALL;
    if (!MbReadMsg(msg, &header, &ctrl, &ctrlLen, nullptr, nullptr, nullptr)) Fail("MbReadMsg");
    sum += ctrlLen + static_cast<uint8_t>(header.toName[0]);
    MbCloseMsg(msg);
  }
  MbCloseArea(area);
  return sum;
}

// Reads every header and its subfields, finding the MSGID and REPLY.
uint64_t ReadJam(const std::string& base) {
  JamArea* area = MbJamOpenArea(base.c_str(), JAM_OPEN, JAM_HOLD_LOCK | JAM_READONLY);
  if (area == nullptr) Fail("MbJamOpenArea");
  JamAreaInfo info;
  if (!MbJamAreaInfo(area, &info)) Fail("MbJamAreaInfo");
  uint64_t sum = 0;
  for (uint32_t k = 0; k < info.indexRecords; ++k) {
    JamMsgHeader header;
    JamSubfield* fields = nullptr;
    uint32_t count = 0;
    if (!MbJamReadMsg(area, info.baseMsgNum + k, &header, &fields, &count)) Fail("MbJamReadMsg");
    for (uint32_t i = 0; i < count; ++i) {
      if (fields[i].loId == JAM_SF_MSGID || fields[i].loId == JAM_SF_REPLYID) {
        sum += fields[i].datLen;
      }
    }
    sum += header.subfieldLen & 1;
    MbRelease(fields);
  }
  MbJamCloseArea(area);
  return sum;
}

template <typename F>
double Best(F read, uint64_t* sum) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const double start = Seconds();
    *sum = read();
    const double took = Seconds() - start;
    if (took < best) best = took;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t messages =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 200000;
  std::string folder;
  if (argc > 2) {
    folder = argv[2];
  } else {
    folder = (std::filesystem::temp_directory_path() / "jam_read_bench").string();
  }
  std::filesystem::create_directories(folder);
  if (!MbInit(nullptr)) Fail("MbInit");
  const std::string squish = folder + "/squish";
  const std::string jam = folder + "/jam";
  MakeSquish(squish, messages);
  MakeJam(jam, messages);
  uint64_t squishSum = 0;
  uint64_t jamSum = 0;
  const double squishTime = Best([&] { return ReadSquish(squish); }, &squishSum);
  const double jamTime = Best([&] { return ReadJam(jam); }, &jamSum);
  std::printf(
      "%u messages: Squish header + control information %.3f s (%.0f ns a message), "
      "JAM header + subfields %.3f s (%.0f ns a message); JAM / Squish %.2f "
      "(checksums %llu, %llu)\n",
      messages, squishTime, squishTime * 1e9 / messages, jamTime, jamTime * 1e9 / messages,
      jamTime / squishTime, static_cast<unsigned long long>(squishSum),
      static_cast<unsigned long long>(jamSum));
  MbDone();
  if (argc <= 2) std::filesystem::remove_all(folder);
  return 0;
}
