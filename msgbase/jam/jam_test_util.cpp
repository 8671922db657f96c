/*
 * Lets the JAM tests judge an area with the separate checker and move messages in and out through
 * the library's public calls. Sample makes a message, Write stores it and Read brings it back in
 * the same form, so that a test can compare the two directly. The checker reads the files itself
 * and needs no handle.
 */
#include "msgbase/jam/jam_test_util.h"

#include <string>
#include <vector>

#include "checker/checker_jam.h"
#include "msgbase/msgbase.h"

namespace jamtest {

namespace {

// MbFindPath fills a buffer with room for the terminating null, which the resize drops again. When
// nothing is found the asked name goes back unchanged, leaving the missing file to the checker.
std::string Found(const std::string& asked) {
  std::string found(asked.size() + 1, '\0');
  if (!MbFindPath(asked.c_str(), found.data(), static_cast<uint32_t>(found.size()))) return asked;
  found.resize(asked.size());
  return found;
}

// An empty list gives "", which is what callers compare with.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

int32_t Collect(const JamMsgInfo* info, void* user) {
  static_cast<std::vector<uint32_t>*>(user)->push_back(info->msgNo);
  return 1;
}

}  // namespace

std::string CheckJam(const std::string& base) {
  const areatool::JamCheckReport report = areatool::CheckJamArea(base, Found);
  return Lines(report.errors) + Lines(report.warnings);
}

std::string JamDamage(const std::string& base) {
  return Lines(areatool::CheckJamArea(base, Found).errors);
}

Msg Sample(const std::string& from, const std::string& to, uint32_t textLength) {
  Msg m;
  // The order matters to callers: the sweep test changes the addressee as subfields[2].
  m.subfields = {{JAM_SF_OADDRESS, "2:5020/1"},
                 {JAM_SF_SENDERNAME, from},
                 {JAM_SF_RECEIVERNAME, to},
                 {JAM_SF_SUBJECT, "about " + to},
                 {JAM_SF_MSGID, "2:5020/1 " + from + to}};
  // Runs through the alphabet again and again: the default 40 characters are a to z, then a to n.
  for (uint32_t i = 0; i < textLength; ++i) m.text += static_cast<char>('a' + i % 26);
  return m;
}

uint32_t Write(JamArea* area, const Msg& m, JamMsgHeader* stored) {
  std::vector<JamSubfield> fields;
  for (const auto& [id, value] : m.subfields) {
    // Points into m's strings without copying them, so m must stay unchanged until the write
    // returns.
    fields.push_back({id, 0, static_cast<uint32_t>(value.size()), value.data()});
  }
  JamMsgHeader header{};
  header.attribute = m.attribute;
  header.dateWritten = 1700000000;
  header.passwordCrc = 0xFFFFFFFF;
  uint32_t msgNo = 0;
  if (!MbJamWriteMsg(area, &header, fields.data(), static_cast<uint32_t>(fields.size()),
                     m.text.data(), static_cast<uint32_t>(m.text.size()), &msgNo)) {
    return 0;
  }
  // On success the library has filled in the number, offsets, lengths and CRCs, so this is the
  // header as stored.
  if (stored != nullptr) *stored = header;
  return msgNo;
}

bool Read(JamArea* area, uint32_t msgNo, Msg* m, JamMsgHeader* header) {
  JamMsgHeader h;
  JamSubfield* fields = nullptr;
  uint32_t count = 0;
  if (!MbJamReadMsg(area, msgNo, &h, &fields, &count)) return false;
  m->subfields.clear();
  for (uint32_t i = 0; i < count; ++i) {
    m->subfields.emplace_back(fields[i].loId, std::string(fields[i].data, fields[i].datLen));
  }
  // Released before the text is read, so that a failure there leaks nothing; m then already holds
  // the new subfields.
  MbRelease(fields);
  m->attribute = h.attribute;
  char* text = nullptr;
  uint32_t length = JAM_READ_ALL;
  // length goes in as JAM_READ_ALL and comes back as the number of bytes read.
  if (!MbJamReadText(area, msgNo, &text, &length, nullptr)) return false;
  m->text.assign(text, length);
  MbRelease(text);
  if (header != nullptr) *header = h;
  return true;
}

std::vector<uint32_t> Numbers(JamArea* area, uint32_t flags) {
  std::vector<uint32_t> numbers;
  // The call's result is not looked at, so a failed enumeration shows only as missing numbers.
  MbJamEnumMsgs(area, Collect, &numbers, flags);
  return numbers;
}

}  // namespace jamtest
