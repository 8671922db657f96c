#include "msgbase/check_test_util.h"

#include <cstddef>

#include "msgbase/area_handle.h"
#include "msgbase/frame.h"
#include "msgbase/index.h"
#include "msgbase/test_util.h"
#include "tools/areatool/checker.h"

namespace checktest {

namespace {

// Little-endian values of width bytes at offset, coded here rather than by
// the library's codecs, so that a fault of theirs cannot hide from the
// checker.
void Put(std::string* bytes, size_t offset, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}
uint32_t Get32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i)
    value |= uint32_t{static_cast<uint8_t>(bytes[offset + i])} << (8 * i);
  return value;
}

constexpr size_t BASE_HEADER_SIZE = 256;

// The fields of the base header that the checker reads, at their stored
// offsets.
void PutHeaderImage(const msgbase::BaseHeader& h, std::string* data) {
  if (data->size() < BASE_HEADER_SIZE) data->resize(BASE_HEADER_SIZE, '\0');
  Put(data, 0, h.length, 2);
  Put(data, 4, h.msgCount, 4);
  Put(data, 8, h.highMsg, 4);
  Put(data, 12, h.skipMsgs, 4);
  Put(data, 16, h.highWater, 4);
  Put(data, 20, h.nextUid, 4);
  Put(data, 104, static_cast<uint32_t>(h.firstFrame), 4);
  Put(data, 108, static_cast<uint32_t>(h.lastFrame), 4);
  Put(data, 112, static_cast<uint32_t>(h.firstFreeFrame), 4);
  Put(data, 116, static_cast<uint32_t>(h.lastFreeFrame), 4);
  Put(data, 120, static_cast<uint32_t>(h.endFrame), 4);
  Put(data, 124, h.maxMsgs, 4);
  Put(data, 128, h.keepDays, 2);
  Put(data, 130, h.frameHeaderSize, 2);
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
  if (area->indexCacheCount == 0) return Text(testutil::ReadBytes(base + ".SQI"));
  const uint32_t count = msgbase::IndexEntryCount(area);
  std::string bytes(size_t{count} * msgbase::INDEX_ENTRY_SIZE, '\0');
  for (uint32_t n = 1; n <= count; ++n) {
    msgbase::IndexEntry e{};
    if (!msgbase::GetIndexEntry(area, n, &e)) {
      *problems += "cached index entry " + std::to_string(n) + " unreadable; ";
      continue;
    }
    const size_t at = size_t{n - 1} * msgbase::INDEX_ENTRY_SIZE;
    Put(&bytes, at, e.frameOffset, 4);
    Put(&bytes, at + 4, e.uid, 4);
    Put(&bytes, at + 8, e.toHash, 4);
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
      uids->push_back(Get32(index, n * size + 4));
    }
  }
  return problems;
}

}  // namespace checktest
