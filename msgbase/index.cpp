// Placeholder until the component lands; every routine fails.
#include "msgbase/area.h"
#include "msgbase/message.h"
#include "msgbase/index.h"

namespace msgbase {
uint32_t ListInsert(ListNode** /*head*/, ListNode* /*node*/, int32_t /*position*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
ListNode* ListRemove(ListNode** /*head*/, int32_t /*position*/) { return MbSetError(ERR_NOT_SUPPORTED), nullptr; }
uint32_t IndexEntryCount(AreaHandle* /*area*/, bool* /*ok*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t GetIndexEntry(AreaHandle* /*area*/, uint32_t /*n*/, IndexEntry* /*entry*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t SetIndexEntry(AreaHandle* /*area*/, uint32_t /*n*/, const IndexEntry& /*entry*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t AddIndexEntry(AreaHandle* /*area*/, const IndexEntry& /*entry*/, uint32_t* /*n*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t AppendIndexEntry(AreaHandle* /*area*/, const IndexEntry& /*entry*/, uint32_t* /*n*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t RemoveIndexEntry(AreaHandle* /*area*/, uint32_t /*n*/, IndexEntry* /*removed*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t IndexCacheBegin(AreaHandle* /*area*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
int32_t IndexCacheEnd(AreaHandle* /*area*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
uint32_t NameHash(const void* /*bytes*/, uint32_t /*length*/) { return MbSetError(ERR_NOT_SUPPORTED), 0; }
void EncodeIndexEntry(const IndexEntry& /*entry*/, uint8_t /*out*/ *) {}
void DecodeIndexEntry(const uint8_t /*in*/ *, IndexEntry* /*entry*/) {}
}  // namespace msgbase
