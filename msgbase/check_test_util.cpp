#include "msgbase/check_test_util.h"

#include <cstddef>

#include "checker/checker.h"
#include "msgbase/area_handle.h"
#include "msgbase/base/coding.h"
#include "msgbase/base/test_util.h"
#include "msgbase/base_header.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"

namespace checktest {

namespace {

// The stored bytes of s from at, for the library's codecs.
uint8_t* At(std::string* s, size_t at) { return reinterpret_cast<uint8_t*>(s->data() + at); }

// The handle's image of the base header as the library writes it: a fault
// of the library's layout or codecs shows in the checker, which reads the
// bytes by its own parser.
void PutHeaderImage(const msgbase::BaseHeader& h, std::string* data) {
  if (data->size() < msgbase::BASE_HEADER_SIZE) data->resize(msgbase::BASE_HEADER_SIZE, '\0');
  msgbase::EncodeBaseHeader(h, At(data, 0));
}

// The message headers that the handle keeps under its cache level, where
// the release will write them.
void PutKeptHeaders(const AreaHandle* area, std::string* data) {
  const msgbase::KeptHeaders& kept = area->keptHeaders;
  for (uint32_t r = 0; r < kept.count; ++r) {
    const size_t at = static_cast<size_t>(kept.records[r].offset) + area->header.frameHeaderSize;
    if (at + MSG_HEADER_SIZE > data->size()) continue;
    data->replace(at, MSG_HEADER_SIZE, reinterpret_cast<const char*>(kept.records[r].bytes),
                  MSG_HEADER_SIZE);
  }
}

std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The index as the handle holds it: the cached entries, or the file.
std::string IndexBytes(AreaHandle* area, std::string* problems) {
  const std::string base = area->basePath;
  if (area->indexCache.levels == 0) return Text(testutil::ReadBytes(base + ".SQI"));
  const uint32_t count = msgbase::IndexEntryCount(area->indexCache, area->indexFile);
  std::string bytes(size_t{count} * msgbase::INDEX_ENTRY_SIZE, '\0');
  for (uint32_t n = 1; n <= count; ++n) {
    msgbase::IndexEntry e{};
    if (!msgbase::GetIndexEntry(area->indexCache, area->indexFile, n, &e)) {
      *problems += "cached index entry " + std::to_string(n) + " unreadable; ";
      continue;
    }
    msgbase::EncodeIndexEntry(e, At(&bytes, size_t{n - 1} * msgbase::INDEX_ENTRY_SIZE));
  }
  return bytes;
}

}  // namespace

std::string CheckArea(AreaHandle* area, std::vector<uint32_t>* uids) {
  std::string problems;
  const std::string base = area->basePath;
  std::string data = Text(testutil::ReadBytes(base + ".SQD"));
  PutHeaderImage(area->header, &data);
  PutKeptHeaders(area, &data);
  const std::string index = IndexBytes(area, &problems);
  const areatool::CheckReport report = areatool::CheckAreaBytes(data, index);
  for (const std::string& e : report.errors) problems += "error: " + e + "; ";
  for (const std::string& w : report.warnings) problems += "warning: " + w + "; ";
  if (uids != nullptr) {
    uids->clear();
    const size_t size = msgbase::INDEX_ENTRY_SIZE;
    for (size_t n = 0; n < area->header.msgCount && (n + 1) * size <= index.size(); ++n) {
      const auto* entry = reinterpret_cast<const uint8_t*>(index.data() + n * size);
      uids->push_back(msgbase::DecodeFixed32(entry + msgbase::IE_UID));
    }
  }
  return problems;
}

}  // namespace checktest
