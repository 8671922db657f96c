/*
 * Runs the index routines on real files in a temporary directory, with the cache off and with it
 * held, and compares the bytes left behind with an expected list of entries. The fixture starts
 * the library with an allocator that can be told to fail, builds bare area handles around given
 * file contents and frees them before the library is shut down. Most cases change entries through
 * a handle's cache and descriptor, check the cache's bookkeeping, and read the file once the last
 * cache level is left. Separate cases cover the entry encoding, the name hash and the linked list.
 */
#include "msgbase/index.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/base/coding.h"
#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/base/test_util.h"
#include "msgbase/handle_test_util.h"
#include "msgbase/msgbase.h"
#include "msgbase/name_hash.h"

namespace {

using msgbase::AddIndexEntry;
using msgbase::AppendIndexEntry;
using msgbase::GetIndexEntry;
using msgbase::IndexCacheBegin;
using msgbase::IndexCacheEnd;
using msgbase::IndexCacheHints;
using msgbase::IndexCacheInvariantsHold;
using msgbase::IndexChunk;
using msgbase::IndexEntry;
using msgbase::IndexEntryCount;
using msgbase::ListNode;
using msgbase::RemoveIndexEntry;
using msgbase::SetIndexEntry;
using msgbase::SPARE_INDEX_ENTRY;

// Declared in this unnamed namespace, not beside IndexEntry, so EXPECT_EQ would not find it by
// argument-dependent lookup. The tests therefore write EXPECT_TRUE(a == b) for single entries and
// compare whole files as bytes.
bool operator==(const IndexEntry& a, const IndexEntry& b) {
  return a.frameOffset == b.frameOffset && a.uid == b.uid && a.toHash == b.toHash;
}

// Builds the expected file image with the same encoder the index routines use, so a mistake in the
// layout itself would not show here; EntryIsStoredLittleEndianFieldByField pins the layout on its
// own.
std::vector<uint8_t> EntryBytes(const std::vector<IndexEntry>& entries) {
  std::vector<uint8_t> bytes(entries.size() * msgbase::INDEX_ENTRY_SIZE);
  for (size_t i = 0; i < entries.size(); ++i) {
    msgbase::EncodeIndexEntry(entries[i], &bytes[i * msgbase::INDEX_ENTRY_SIZE]);
  }
  return bytes;
}

// Entries 1 .. count with frames at 256 * uid and uids 10, 20, ...
std::vector<IndexEntry> NumberedEntries(uint32_t count) {
  std::vector<IndexEntry> entries;
  // Entry 1 is {256, 10, 0x101}. No frameOffset is 0, so these lists hold no free slot, and an add
  // goes to the end until a test makes one.
  for (uint32_t i = 1; i <= count; ++i) entries.push_back({256 * i, 10 * i, 0x100 + i});
  return entries;
}

using Alloc = testutil::CountingAllocator;

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MbDone();  // the suites of msgtest::AreaFixture leave the library started
    Alloc::Reset();
    // The hooks route the library's allocations through the counter, which lets a test fail a
    // chosen one by setting Alloc::failAt.
    ASSERT_EQ(MbInit(&Alloc::HOOKS), 1);
  }

  void TearDown() override {
    // The handles are freed while the library they were made under is still running; MbDone comes
    // after them.
    for (AreaHandle* area : areas_) handletest::FreeHandle(area);
    MbDone();
  }

  // A hand-made handle on an index file holding the given bytes.
  AreaHandle* OpenIndex(const std::string& name, const std::vector<uint8_t>& bytes,
                        uint32_t access = msgbase::FO_READWRITE) {
    // The file must have its contents before the handle opens it. The handle joins areas_ before
    // the check on opened, so that TearDown frees it even when the open failed. EXPECT is used
    // because ASSERT needs a function that returns void.
    testutil::WriteBytes(dir_.File(name), bytes);
    handletest::HandleFiles files;
    files.index = dir_.File(name);
    files.indexAccess = access;
    bool opened = false;
    AreaHandle* area = handletest::NewHandle("", files, &opened);
    areas_.push_back(area);
    EXPECT_TRUE(opened);
    return area;
  }

  std::vector<uint8_t> FileBytes(const std::string& name) {
    return testutil::ReadBytes(dir_.File(name));
  }

  static std::vector<IndexChunk*> Chunks(AreaHandle* area) {
    std::vector<IndexChunk*> chunks;
    for (ListNode* node = area->indexCache.chunks; node != nullptr; node = node->next) {
      // The cast relies on link being the first member of IndexChunk, so that a node and its chunk
      // share one address. The pointers hold only while no chunk is released, which is why tests
      // collect them again after a removal.
      chunks.push_back(reinterpret_cast<IndexChunk*>(node));
    }
    return chunks;
  }

  testutil::TempDir dir_;
  std::vector<AreaHandle*> areas_;
};

TEST_F(IndexTest, EntryIsStoredLittleEndianFieldByField) {
  IndexEntry entry = {0x04030201, 0x08070605, 0x0C0B0A09};
  uint8_t bytes[msgbase::INDEX_ENTRY_SIZE];
  msgbase::EncodeIndexEntry(entry, bytes);
  // The fields were chosen so that stored byte i must be i + 1; a swapped field or a big-endian
  // write breaks the run 1..12.
  for (uint8_t i = 0; i < msgbase::INDEX_ENTRY_SIZE; ++i) EXPECT_EQ(bytes[i], i + 1);
  IndexEntry back = {};
  msgbase::DecodeIndexEntry(bytes, &back);
  EXPECT_TRUE(back == entry);
}

TEST_F(IndexTest, NameHashValues) {
  struct Case {
    const char* bytes;
    uint32_t length;
    uint32_t hash;
  };
  // A length of 0xFFFFFFFF means up to the NUL. The short rows can be followed by hand as hash *
  // 16 + byte after folding to lower case: for "abc", 0x61 * 16 + 0x62 = 0x672, then 0x672 * 16 +
  // 0x63 = 0x6783. "@Z[" folds only its middle byte to 0x7A, which gives 0x47A and then 0x47FB.
  const Case cases[] = {
      {"abc", 0xFFFFFFFF, 0x6783},
      {"ABC", 0xFFFFFFFF, 0x6783},
      {"All", 0xFFFFFFFF, 0x682C},
      {"\xE9", 0xFFFFFFFF, 0x7FFFFFF9},  // bytes above 0x7F subtract
      {"abcdefghij", 0xFFFFFFFF, 0x1ABEFEFA},
      {"", 0xFFFFFFFF, 0},
      {nullptr, 0xFFFFFFFF, 0},
      {"abc", 0, 0},
      {"abcdef", 3, 0x6783},        // an explicit length stops early
      {"a\0b", 2, 0x610},           // and takes NUL bytes as bytes
      {"@Z[", 0xFFFFFFFF, 0x47FB},  // only A..Z are folded
  };
  for (const Case& c : cases) {
    EXPECT_EQ(msgbase::NameHash(c.bytes, c.length), c.hash)
        << (c.bytes ? c.bytes : "(null)") << " / " << c.length;
  }
  // A full-width addressee without NUL is hashed over the given width only.
  char full[37];
  std::string name(36, 'x');
  std::copy(name.begin(), name.end(), full);
  // Stands where a NUL would be, so a hash that ran beyond the width of 36 would take in this
  // byte.
  full[36] = 'y';
  EXPECT_EQ(msgbase::NameHash(full, 36), msgbase::NameHash(name.c_str(), 0xFFFFFFFF));
}

TEST_F(IndexTest, ListInsertAndRemoveFollowPositions) {
  ListNode nodes[6] = {};
  ListNode* head = nullptr;
  // Walks the list from the head and gives the nodes as indexes into the array, checking at each
  // step that the back link names the node just left. A wrong prev thus fails even when the
  // forward order is right.
  auto order = [&] {
    std::vector<int> seen;
    ListNode* prev = nullptr;
    for (ListNode* n = head; n != nullptr; prev = n, n = n->next) {
      EXPECT_EQ(n->prev, prev);
      seen.push_back(static_cast<int>(n - nodes));
    }
    return seen;
  };
  // The result is the position the node ended up at, not the one asked for: 3 in an empty list
  // gives 0. The list grows as 0; 0 1; 0 1 2; 3 0 1 2; 3 4 0 1 2.
  EXPECT_EQ(msgbase::ListInsert(&head, &nodes[0], 3), 0u);  // empty list: becomes head
  EXPECT_EQ(msgbase::ListInsert(&head, &nodes[1], -1), 1u);
  EXPECT_EQ(msgbase::ListInsert(&head, &nodes[2], 5), 2u);  // past the end: appended
  EXPECT_EQ(msgbase::ListInsert(&head, &nodes[3], 0), 0u);
  EXPECT_EQ(msgbase::ListInsert(&head, &nodes[4], 1), 1u);  // after the first node
  EXPECT_EQ(order(), (std::vector<int>{3, 4, 0, 1, 2}));

  // Five nodes have positions 0 to 4, so 5 finds nothing, unlike an insert, which would append.
  // Position -1 takes the tail. After nodes 2 and 3 are gone the list is 4 0 1, so position 1 is
  // node 0.
  EXPECT_EQ(msgbase::ListRemove(&head, 5), nullptr);
  EXPECT_EQ(msgbase::ListRemove(&head, -1), &nodes[2]);
  EXPECT_EQ(msgbase::ListRemove(&head, 0), &nodes[3]);
  EXPECT_EQ(msgbase::ListRemove(&head, 1), &nodes[0]);
  EXPECT_EQ(order(), (std::vector<int>{4, 1}));
  // A removed node comes back with both links cleared; node 0 is put in again further down.
  EXPECT_EQ(nodes[0].prev, nullptr);
  EXPECT_EQ(nodes[0].next, nullptr);
  EXPECT_EQ(nodes[3].next, nullptr);
  EXPECT_EQ(msgbase::ListRemove(&head, 2), nullptr);  // list of 2
  EXPECT_EQ(msgbase::ListInsert(&head, &nodes[0], 5), 2u);
  EXPECT_EQ(order(), (std::vector<int>{4, 1, 0}));
  ListNode* empty = nullptr;
  EXPECT_EQ(msgbase::ListRemove(&empty, -1), nullptr);
  EXPECT_EQ(msgbase::ListRemove(&empty, 0), nullptr);
}

TEST_F(IndexTest, FileLengthGivesTheCountAndBoundsTheReads) {
  std::vector<uint8_t> bytes = EntryBytes(NumberedEntries(1));
  bytes.push_back(0x55);  // a trailing partial record is ignored
  AreaHandle* area = OpenIndex("a.sqi", bytes);
  // The same checks run first on the file and then on the cache, since both must give the same
  // results and codes. The cache begun in the second pass is left after the loop.
  for (int cached = 0; cached < 2; ++cached) {
    SCOPED_TRACE(cached);
    if (cached) {
      ASSERT_EQ(IndexCacheBegin(area->indexCache, area->indexFile), 1);
    }
    bool ok = false;
    EXPECT_EQ(IndexEntryCount(area->indexCache, area->indexFile, &ok), 1u);
    EXPECT_TRUE(ok);
    IndexEntry entry = {};
    ASSERT_EQ(GetIndexEntry(area->indexCache, area->indexFile, 1, &entry), 1);
    EXPECT_TRUE(entry == (IndexEntry{256, 10, 0x101}));
    // A code set beforehand shows that calls with number 0 leave it alone: it must still be there
    // after all three.
    MbSetError(ERR_CANT_LOCK);
    EXPECT_EQ(GetIndexEntry(area->indexCache, area->indexFile, 0, &entry),
              0);  // number 0: no code of its own
    EXPECT_EQ(SetIndexEntry(area->indexCache, area->indexFile, 0, entry), 0);
    EXPECT_EQ(RemoveIndexEntry(area->indexCache, area->indexFile, 0, nullptr), 0);
    EXPECT_EQ(MbGetError(), ERR_CANT_LOCK);
    // One number just beyond the single entry, and the largest there is, which would show a bound
    // check that wraps.
    for (uint32_t n : {2u, 0xFFFFFFFFu}) {
      MbSetError(ERR_NONE);
      EXPECT_EQ(GetIndexEntry(area->indexCache, area->indexFile, n, &entry), 0);
      EXPECT_EQ(MbGetError(), ERR_NOT_FOUND);
      MbSetError(ERR_NONE);
      EXPECT_EQ(SetIndexEntry(area->indexCache, area->indexFile, n, entry), 0);
      EXPECT_EQ(MbGetError(), ERR_NOT_FOUND);
      MbSetError(ERR_NONE);
      EXPECT_EQ(RemoveIndexEntry(area->indexCache, area->indexFile, n, nullptr), 0);
      EXPECT_EQ(MbGetError(), ERR_NOT_FOUND);
    }
    EXPECT_TRUE(IndexCacheInvariantsHold(area->indexCache));
  }
  ASSERT_EQ(IndexCacheEnd(area->indexCache, area->indexFile), 1);
  EXPECT_TRUE(IndexCacheInvariantsHold(area->indexCache));
  EXPECT_EQ(FileBytes("a.sqi"), bytes);  // nothing changed, nothing written
}

TEST_F(IndexTest, UncachedRemovalShiftsAcrossBlocksAndLeavesASpareSlot) {
  // 100 entries span three scan blocks; removing 5 moves 6..100.
  std::vector<IndexEntry> entries = NumberedEntries(100);
  AreaHandle* area = OpenIndex("a.sqi", EntryBytes(entries));
  IndexEntry removed = {};
  ASSERT_EQ(RemoveIndexEntry(area->indexCache, area->indexFile, 5, &removed), 1);
  EXPECT_TRUE(removed == entries[4]);
  entries.erase(entries.begin() + 4);
  entries.push_back(SPARE_INDEX_ENTRY);
  EXPECT_EQ(FileBytes("a.sqi"), EntryBytes(entries));

  uint32_t n = 0;
  // The spare left at slot 100 is the only entry with frameOffset 0, so this add takes it. Its own
  // frameOffset is 7, which makes the index full again for the next add.
  ASSERT_EQ(AddIndexEntry(area->indexCache, area->indexFile, {7, 1001, 3}, &n), 1);
  EXPECT_EQ(n, 100u);  // the spare slot is reused
  ASSERT_EQ(AddIndexEntry(area->indexCache, area->indexFile, {8, 1002, 4}, &n), 1);
  EXPECT_EQ(n, 101u);  // no free slot left: appended
  ASSERT_EQ(AppendIndexEntry(area->indexCache, area->indexFile, {9, 1003, 5}, &n), 1);
  EXPECT_EQ(n, 102u);
  entries.back() = {7, 1001, 3};
  entries.push_back({8, 1002, 4});
  entries.push_back({9, 1003, 5});
  EXPECT_EQ(FileBytes("a.sqi"), EntryBytes(entries));

  // Nothing lies behind entry 102, so the removal moves nothing and just writes the spare over it.
  // The file keeps its 102 entries: a removal does not shorten it.
  ASSERT_EQ(RemoveIndexEntry(area->indexCache, area->indexFile, 102, nullptr),
            1);  // the last entry
  entries.back() = SPARE_INDEX_ENTRY;
  EXPECT_EQ(FileBytes("a.sqi"), EntryBytes(entries));
}

TEST_F(IndexTest, EmptyIndexCachesWithoutChunksAndFirstAppendAddsAFullSizeChunk) {
  AreaHandle* area = OpenIndex("a.sqi", {});
  ASSERT_EQ(IndexCacheBegin(area->indexCache, area->indexFile), 1);
  EXPECT_EQ(area->indexCache.chunks, nullptr);
  EXPECT_EQ(IndexEntryCount(area->indexCache, area->indexFile), 0u);
  EXPECT_TRUE(IndexCacheInvariantsHold(area->indexCache));
  uint32_t n = 0;
  ASSERT_EQ(AppendIndexEntry(area->indexCache, area->indexFile, {256, 1, 2}, &n), 1);
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(IndexCacheInvariantsHold(area->indexCache));
  std::vector<IndexChunk*> chunks = Chunks(area);
  ASSERT_EQ(chunks.size(), 1u);
  // The chunk gets room for 85 entries although it holds one, so that the following appends need
  // no allocation. Chunks made by a load are only as large as what they hold.
  EXPECT_EQ(chunks[0]->capacity, msgbase::INDEX_CHUNK_ENTRIES);
  EXPECT_EQ(chunks[0]->count, 1u);
  EXPECT_EQ(FileBytes("a.sqi").size(), 0u);
  ASSERT_EQ(IndexCacheEnd(area->indexCache, area->indexFile), 1);
  EXPECT_EQ(FileBytes("a.sqi"), EntryBytes({{256, 1, 2}}));
  EXPECT_EQ(area->indexCache.chunks, nullptr);
  EXPECT_TRUE(IndexCacheInvariantsHold(area->indexCache));
  MbSetError(ERR_NONE);
  // The cache is already off, so one more end is refused with a code of its own instead of taking
  // levels below 0.
  EXPECT_EQ(IndexCacheEnd(area->indexCache, area->indexFile), 0);
  EXPECT_EQ(MbGetError(), ERR_NOT_CACHING);
}

TEST_F(IndexTest, NestedCacheWritesBackOnlyAtTheOutermostEnd) {
  AreaHandle* area = OpenIndex("a.sqi", EntryBytes(NumberedEntries(3)));
  ASSERT_EQ(IndexCacheBegin(area->indexCache, area->indexFile), 1);
  ASSERT_EQ(IndexCacheBegin(area->indexCache, area->indexFile), 1);
  // Changed at level 2. The first end only brings levels down to 1, so the file must still hold
  // the old entry 2 while a read through the cache gives the new one.
  ASSERT_EQ(SetIndexEntry(area->indexCache, area->indexFile, 2, {1, 2, 3}), 1);
  ASSERT_EQ(IndexCacheEnd(area->indexCache, area->indexFile), 1);
  EXPECT_EQ(area->indexCache.levels, 1);
  EXPECT_TRUE(IndexCacheInvariantsHold(area->indexCache));
  EXPECT_EQ(FileBytes("a.sqi"), EntryBytes(NumberedEntries(3)));
  IndexEntry entry = {};
  ASSERT_EQ(GetIndexEntry(area->indexCache, area->indexFile, 2, &entry), 1);
  EXPECT_TRUE(entry == (IndexEntry{1, 2, 3}));
  ASSERT_EQ(IndexCacheEnd(area->indexCache, area->indexFile), 1);
  std::vector<IndexEntry> expected = NumberedEntries(3);
  expected[1] = {1, 2, 3};
  EXPECT_EQ(FileBytes("a.sqi"), EntryBytes(expected));
}

TEST_F(IndexTest, RemovingTheOnlyEntryOfAChunkReleasesItAndRenumbersTheRest) {
  // Load: chunks of 85 and 1; the append adds a third chunk.
  std::vector<IndexEntry> entries = NumberedEntries(86);
  AreaHandle* area = OpenIndex("a.sqi", EntryBytes(entries));
  ASSERT_EQ(IndexCacheBegin(area->indexCache, area->indexFile), 1);
  // Both loaded chunks are full (85 of 85 and 1 of 1), so entry 87 goes into a new third chunk.
  ASSERT_EQ(AppendIndexEntry(area->indexCache, area->indexFile, {9999, 9999, 9999}, nullptr), 1);
  ASSERT_EQ(Chunks(area).size(), 3u);
  EXPECT_EQ(Chunks(area)[1]->capacity, 1u);
  EXPECT_TRUE(IndexCacheInvariantsHold(area->indexCache));

  IndexEntry removed = {};
  // Entry 86 is alone in the second chunk, so that chunk leaves the list. The appended entry moves
  // from number 87 to 86 without being copied to another chunk, and the spare goes in behind it as
  // the new 87.
  ASSERT_EQ(RemoveIndexEntry(area->indexCache, area->indexFile, 86, &removed), 1);
  EXPECT_TRUE(removed == entries[85]);
  EXPECT_TRUE(IndexCacheInvariantsHold(area->indexCache));
  std::vector<IndexChunk*> chunks = Chunks(area);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1]->count, 2u);  // the appended entry and the spare
  EXPECT_EQ(IndexEntryCount(area->indexCache, area->indexFile), 87u);
  IndexEntry entry = {};
  ASSERT_EQ(GetIndexEntry(area->indexCache, area->indexFile, 86, &entry), 1);
  EXPECT_TRUE(entry == (IndexEntry{9999, 9999, 9999}));
  ASSERT_EQ(GetIndexEntry(area->indexCache, area->indexFile, 87, &entry), 1);
  EXPECT_TRUE(entry == SPARE_INDEX_ENTRY);
  // Goes back to the last entry of the first chunk after a lookup in the second, so a chunk start
  // left over from before the release would show here.
  ASSERT_EQ(GetIndexEntry(area->indexCache, area->indexFile, 85, &entry), 1);
  EXPECT_TRUE(entry == entries[84]);
  EXPECT_TRUE(IndexCacheInvariantsHold(area->indexCache));

  // Entries beyond the old file end are written too.
  ASSERT_EQ(IndexCacheEnd(area->indexCache, area->indexFile), 1);
  entries[85] = {9999, 9999, 9999};
  entries.push_back(SPARE_INDEX_ENTRY);
  EXPECT_EQ(FileBytes("a.sqi"), EntryBytes(entries));
}

// Each row breaks one piece of the cache's bookkeeping behind the index
// routines' back; the check must see it, and see the cache sound again once
// the row puts it back. The cache: 300 entries in chunks of 85, 85, 85 and
// 45, with the lookup directory.
TEST_F(IndexTest, CacheCheckSpotsEachBrokenInvariant) {
  using Undo = std::function<void()>;
  // breakIt does the damage and returns the function that repairs it, so a row can keep the values
  // it has to restore in the captures of that function.
  struct Case {
    const char* name;
    std::function<Undo(AreaHandle*, const std::vector<IndexChunk*>&)> breakIt;
  };
  const Case cases[] = {
      {"entryCount is not the sum of the counts",
       [](AreaHandle* a, const std::vector<IndexChunk*>&) -> Undo {
         ++a->indexCache.hints.entryCount;
         return [a] { --a->indexCache.hints.entryCount; };
       }},
      {"a chunk holds more than its capacity",
       [](AreaHandle* a, const std::vector<IndexChunk*>& c) -> Undo {
         // The load gave the tail exactly 45 slots, so a count of 46 is one too many. entryCount
         // goes up with it to keep the sum right, which leaves the capacity as the only rule
         // broken.
         ++c[3]->count;  // the tail, whose count the tree leaves out
         ++a->indexCache.hints.entryCount;
         return [a, c] {
           --c[3]->count;
           --a->indexCache.hints.entryCount;
         };
       }},
      {"lastChunk is not the tail",
       [](AreaHandle* a, const std::vector<IndexChunk*>& c) -> Undo {
         a->indexCache.hints.lastChunk = c[2];
         return [a, c] { a->indexCache.hints.lastChunk = c[3]; };
       }},
      {"a back link that skips a chunk",
       [](AreaHandle*, const std::vector<IndexChunk*>& c) -> Undo {
         c[2]->link.prev = &c[0]->link;
         return [c] { c[2]->link.prev = &c[1]->link; };
       }},
      {"the hint's chunk starts at another number",
       [](AreaHandle* a, const std::vector<IndexChunk*>& c) -> Undo {
         const IndexCacheHints saved = a->indexCache.hints;
         a->indexCache.hints.hintChunk = c[1];
         // The first chunk holds entries 1..85, so the second starts at 86 and 85 is one too low.
         a->indexCache.hints.hintFirst = 85;
         return [a, saved] { a->indexCache.hints = saved; };
       }},
      {"the hint names a chunk outside the list",
       [](AreaHandle* a, const std::vector<IndexChunk*>&) -> Undo {
         // Static, because the hint still points at it after this function has returned and the
         // check runs.
         static IndexChunk stray = {};
         const IndexCacheHints saved = a->indexCache.hints;
         a->indexCache.hints.hintChunk = &stray;
         a->indexCache.hints.hintFirst = 1;
         return [a, saved] { a->indexCache.hints = saved; };
       }},
      {"a slot without a frame below firstMaybeFree",
       [](AreaHandle* a, const std::vector<IndexChunk*>& c) -> Undo {
         const uint32_t saved = a->indexCache.hints.firstMaybeFree;
         const uint32_t frame = c[1]->entries[4].frameOffset;
         c[1]->entries[4].frameOffset = 0;  // entry 90
         // The mark claims that slots 1..90 all have frames, which entry 90 now contradicts; a
         // mark of 90 would still be allowed.
         a->indexCache.hints.firstMaybeFree = 91;
         return [a, c, saved, frame] {
           c[1]->entries[4].frameOffset = frame;
           a->indexCache.hints.firstMaybeFree = saved;
         };
       }},
      {"one dirty mark without the other",
       [](AreaHandle* a, const std::vector<IndexChunk*>&) -> Undo {
         a->indexCache.dirtyFirst = 5;
         return [a] { a->indexCache.dirtyFirst = 0; };
       }},
      {"dirty marks in the wrong order",
       [](AreaHandle* a, const std::vector<IndexChunk*>&) -> Undo {
         a->indexCache.dirtyFirst = 9;
         a->indexCache.dirtyLast = 5;
         return [a] { a->indexCache.dirtyFirst = a->indexCache.dirtyLast = 0; };
       }},
      {"the directory out of list order",
       [](AreaHandle* a, const std::vector<IndexChunk*>&) -> Undo {
         IndexChunk** d = a->indexCache.hints.directory;
         // Both chunks hold 85 entries, so the tree's sums stay right and only the order of the
         // directory is wrong.
         std::swap(d[1], d[2]);
         return [d] { std::swap(d[1], d[2]); };
       }},
      {"a tree node that is not the sum of its counts",
       [](AreaHandle* a, const std::vector<IndexChunk*>&) -> Undo {
         // Node 2 of a Fenwick tree covers the first two counts, 85 + 85 = 170; here it becomes
         // 171.
         ++a->indexCache.hints.tree[2];
         return [a] { --a->indexCache.hints.tree[2]; };
       }},
      {"chunkCount is not the list's length",
       [](AreaHandle* a, const std::vector<IndexChunk*>&) -> Undo {
         ++a->indexCache.hints.chunkCount;
         return [a] { --a->indexCache.hints.chunkCount; };
       }},
  };
  AreaHandle* area = OpenIndex("a.sqi", EntryBytes(NumberedEntries(300)));
  ASSERT_EQ(IndexCacheBegin(area->indexCache, area->indexFile), 1);
  // Collected once for all rows: they change fields and links but neither add nor release a chunk,
  // so the pointers stay good.
  const std::vector<IndexChunk*> chunks = Chunks(area);
  ASSERT_EQ(chunks.size(), 4u);
  ASSERT_NE(area->indexCache.hints.directory, nullptr);
  ASSERT_TRUE(IndexCacheInvariantsHold(area->indexCache));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Undo undo = c.breakIt(area, chunks);
    EXPECT_FALSE(IndexCacheInvariantsHold(area->indexCache));
    undo();
    // Stops the test at a failed repair, since the next row would otherwise start from a broken
    // cache and prove nothing.
    ASSERT_TRUE(IndexCacheInvariantsHold(area->indexCache));
  }
  // A handle without the cache holds none of its bookkeeping.
  AreaHandle* plain = OpenIndex("b.sqi", EntryBytes(NumberedEntries(3)));
  EXPECT_TRUE(IndexCacheInvariantsHold(plain->indexCache));
  plain->indexCache.hints.entryCount = 3;
  EXPECT_FALSE(IndexCacheInvariantsHold(plain->indexCache));
  // Put back to zero, the state of a handle that is not cached, before TearDown frees it.
  plain->indexCache.hints.entryCount = 0;
}

// The same random operations on a file, once through the file and once
// through the cache (left and re-entered now and then), against a model.
TEST_F(IndexTest, CachedAndUncachedSequencesGiveTheSameFile) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    // Up to 106 chunks after the load: the lookup directory grows.
    const uint32_t sizes[] = {60, 300, 3000, 9000};
    std::vector<IndexEntry> start = NumberedEntries(sizes[seed - 1]);
    std::string names[2] = {"plain" + std::to_string(seed), "cached" + std::to_string(seed)};
    AreaHandle* areas[2] = {OpenIndex(names[0], EntryBytes(start)),
                            OpenIndex(names[1], EntryBytes(start))};
    ASSERT_EQ(IndexCacheBegin(areas[1]->indexCache, areas[1]->indexFile), 1);
    std::vector<IndexEntry> model = start;
    // The standard fixes this generator's output, so a failing seed gives the same run everywhere.
    // The plain remainder in roll keeps that; the results of the library's distributions may
    // differ between implementations.
    std::mt19937 random(seed);  // 32-bit results
    auto roll = [&](uint32_t range) { return static_cast<uint32_t>(random() % range); };
    uint32_t nextUid = 100000;
    for (int step = 0; step < 3000; ++step) {
      // Per mille: 30% adds, 10% appends, 30% removals, 30% sets, and now
      // and then the cache is left and loaded again (full chunks).
      uint32_t op = roll(1000);
      // A removal puts a spare at the end, so the model does not shrink and count stays at 60 or
      // more. roll(count) therefore never divides by zero.
      uint32_t count = static_cast<uint32_t>(model.size());
      // Anywhere, or the first entry of the second chunk after the load:
      // removals there empty whole chunks in the middle of the list.
      uint32_t n = roll(2) == 0 && count >= 86 ? 86 : 1 + roll(count);
      // Made once per step, so both handles get the same entry. About a quarter have frameOffset
      // 0, which leaves free slots in the middle for later adds to find; the rising uid tells
      // entries apart.
      IndexEntry entry = {roll(4) == 0 ? 0 : 1 + roll(100000), ++nextUid, roll(0xFFFFFFFF)};
      for (int mode = 0; mode < 2; ++mode) {
        AreaHandle* area = areas[mode];
        uint32_t got = 0;
        if (op < 300) {
          ASSERT_EQ(AddIndexEntry(area->indexCache, area->indexFile, entry, &got), 1);
        } else if (op < 400) {
          ASSERT_EQ(AppendIndexEntry(area->indexCache, area->indexFile, entry, &got), 1);
        } else if (op < 700) {
          ASSERT_EQ(RemoveIndexEntry(area->indexCache, area->indexFile, n, nullptr),
                    count > 0 ? 1 : 0);
        } else if (op < 999) {
          ASSERT_EQ(SetIndexEntry(area->indexCache, area->indexFile, n, entry), count > 0 ? 1 : 0);
        } else if (mode == 1) {
          ASSERT_EQ(IndexCacheEnd(area->indexCache, area->indexFile), 1);
          ASSERT_EQ(IndexCacheBegin(area->indexCache, area->indexFile), 1);
        }
        ASSERT_TRUE(IndexCacheInvariantsHold(area->indexCache))
            << "mode " << mode << " step " << step;
        // The model is brought up to date only after both handles have run, so it still shows the
        // state before the operation: want stops at the first free slot for an add and at the end
        // for an append. Entries are numbered from 1, hence want + 1.
        if (op < 400 && mode == 1) {
          uint32_t want = 0;
          for (; want < model.size() && (op < 300 ? model[want].frameOffset != 0 : true); ++want) {
          }
          EXPECT_EQ(got, want + 1);
        }
      }
      if (op < 300) {
        size_t slot = 0;
        while (slot < model.size() && model[slot].frameOffset != 0) ++slot;
        if (slot == model.size())
          model.push_back(entry);
        else
          model[slot] = entry;
      } else if (op < 400) {
        model.push_back(entry);
      } else if (op < 700) {
        if (count > 0) {
          model.erase(model.begin() + (n - 1));
          model.push_back(SPARE_INDEX_ENTRY);
        }
      } else if (op < 999) {
        if (count > 0) model[n - 1] = entry;
      }
      if (step % 50 == 0) {
        for (int mode = 0; mode < 2; ++mode) {
          ASSERT_EQ(IndexEntryCount(areas[mode]->indexCache, areas[mode]->indexFile), model.size());
          // Steps of 1 to 7 read forward through neighbouring chunks, while the probes after this
          // loop jump about; the two ask different things of the cached lookup.
          for (uint32_t k = 1; k <= model.size(); k += 1 + roll(7)) {
            IndexEntry seen = {};
            ASSERT_EQ(GetIndexEntry(areas[mode]->indexCache, areas[mode]->indexFile, k, &seen), 1);
            ASSERT_TRUE(seen == model[k - 1]) << "mode " << mode << " entry " << k;
          }
          for (int probe = 0; probe < 50; ++probe) {  // far jumps
            uint32_t k = 1 + roll(static_cast<uint32_t>(model.size()));
            IndexEntry seen = {};
            ASSERT_EQ(GetIndexEntry(areas[mode]->indexCache, areas[mode]->indexFile, k, &seen), 1);
            ASSERT_TRUE(seen == model[k - 1]) << "mode " << mode << " entry " << k;
          }
          ASSERT_TRUE(IndexCacheInvariantsHold(areas[mode]->indexCache))
              << "mode " << mode << " step " << step;
        }
      }
    }
    // Only now does the cached handle's file have to match, as its changes since the last reload
    // were in memory alone.
    ASSERT_EQ(IndexCacheEnd(areas[1]->indexCache, areas[1]->indexFile), 1);
    EXPECT_EQ(FileBytes(names[0]), EntryBytes(model));
    EXPECT_EQ(FileBytes(names[1]), FileBytes(names[0]));
  }
}

// Fails the first, second, ... allocation of a load (chunks and the
// lookup directory, which grows past 64 chunks) until one load meets no
// failure. A load either fails whole, or gives a cache that reads and
// writes back right.
TEST_F(IndexTest, FailedAllocationsDuringLoadLeaveTheCacheOffOrWhole) {
  // 6000 entries make 71 chunks (70 of 85 and one of 50), enough for the directory to grow during
  // the load.
  const std::vector<IndexEntry> entries = NumberedEntries(6000);
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    AreaHandle* area = OpenIndex("a" + std::to_string(n) + ".sqi", EntryBytes(entries));
    // Reset after the handle was made, so that n counts the allocations of the load alone.
    Alloc::calls = 0;
    Alloc::failAt = n;
    MbSetError(ERR_NONE);
    int32_t began = IndexCacheBegin(area->indexCache, area->indexFile);
    // Taken before the calls below allocate more. If the load made fewer than n allocations, the
    // failure was not reached and this is the last round.
    bool metFailure = Alloc::calls >= n;
    Alloc::failAt = 0;
    EXPECT_TRUE(IndexCacheInvariantsHold(area->indexCache));
    if (!began) {
      EXPECT_EQ(MbGetError(), ERR_NO_MEMORY);
      EXPECT_EQ(area->indexCache.levels, 0);
      EXPECT_EQ(area->indexCache.chunks, nullptr);
      IndexEntry entry = {};
      ASSERT_EQ(GetIndexEntry(area->indexCache, area->indexFile, 6000, &entry),
                1);  // works on the file again
      continue;
    }
    // A load can succeed although an allocation failed, since the directory is optional and
    // lookups can walk the list. No code may be left behind in that case.
    EXPECT_EQ(MbGetError(), ERR_NONE);
    ASSERT_EQ(IndexEntryCount(area->indexCache, area->indexFile), 6000u);
    for (uint32_t k : {1u, 5999u, 3000u, 86u, 85u, 6000u, 4321u}) {
      IndexEntry entry = {};
      ASSERT_EQ(GetIndexEntry(area->indexCache, area->indexFile, k, &entry), 1);
      ASSERT_TRUE(entry == entries[k - 1]) << k;
    }
    std::vector<IndexEntry> model = entries;
    for (uint32_t k : {4000u, 17u, 5990u}) {
      ASSERT_EQ(RemoveIndexEntry(area->indexCache, area->indexFile, k, nullptr), 1);
      model.erase(model.begin() + (k - 1));
      model.push_back(SPARE_INDEX_ENTRY);
    }
    ASSERT_EQ(AppendIndexEntry(area->indexCache, area->indexFile, {1, 2, 3}, nullptr), 1);
    model.push_back({1, 2, 3});
    EXPECT_TRUE(IndexCacheInvariantsHold(area->indexCache));
    ASSERT_EQ(IndexCacheEnd(area->indexCache, area->indexFile), 1);
    EXPECT_EQ(FileBytes("a" + std::to_string(n) + ".sqi"), EntryBytes(model));
    if (!metFailure) break;
  }
}

TEST_F(IndexTest, CachedRemovalWithoutRoomForTheSpareCutsTheFile) {
  // Chunks of 85 and 1, both full: the spare needs a new chunk.
  std::vector<IndexEntry> entries = NumberedEntries(86);
  AreaHandle* area = OpenIndex("a.sqi", EntryBytes(entries));
  ASSERT_EQ(IndexCacheBegin(area->indexCache, area->indexFile), 1);
  Alloc::calls = 0;
  Alloc::failAt = 1;
  MbSetError(ERR_NONE);
  // The removal succeeds although memory for the spare's chunk is refused; ERR_NO_MEMORY only
  // reports that the index is now one entry shorter.
  ASSERT_EQ(RemoveIndexEntry(area->indexCache, area->indexFile, 1, nullptr), 1);
  EXPECT_EQ(MbGetError(), ERR_NO_MEMORY);
  EXPECT_EQ(IndexEntryCount(area->indexCache, area->indexFile), 85u);
  EXPECT_TRUE(IndexCacheInvariantsHold(area->indexCache));  // dirtyLast, 86, lies beyond the count
  // The file is shortened during the removal, before the moved entries are written. Otherwise it
  // would keep an 86th slot that the cache no longer counts.
  EXPECT_EQ(FileBytes("a.sqi").size(), 85u * msgbase::INDEX_ENTRY_SIZE);
  Alloc::failAt = 0;
  ASSERT_EQ(IndexCacheEnd(area->indexCache, area->indexFile), 1);
  entries.erase(entries.begin());
  EXPECT_EQ(FileBytes("a.sqi"), EntryBytes(entries));
}

TEST_F(IndexTest, FailedFlushKeepsTheCacheForAnotherTry) {
  std::vector<IndexEntry> entries = NumberedEntries(3);
  AreaHandle* area = OpenIndex("a.sqi", EntryBytes(entries), msgbase::FO_READ);
  ASSERT_EQ(IndexCacheBegin(area->indexCache, area->indexFile), 1);
  // The handle's file is open for reading only. The change succeeds because it touches memory
  // alone, and the end that has to write it fails.
  ASSERT_EQ(SetIndexEntry(area->indexCache, area->indexFile, 3, {1, 2, 3}), 1);
  EXPECT_EQ(IndexCacheEnd(area->indexCache, area->indexFile), 0);
  EXPECT_NE(MbGetError(), ERR_NONE);
  // The level and both dirty marks survive the failed write, so the changed entry is not lost and
  // the same call can be made again.
  EXPECT_EQ(area->indexCache.levels, 1);
  EXPECT_EQ(area->indexCache.dirtyFirst, 3u);
  EXPECT_EQ(area->indexCache.dirtyLast, 3u);
  EXPECT_EQ(IndexEntryCount(area->indexCache, area->indexFile), 3u);
  EXPECT_TRUE(IndexCacheInvariantsHold(area->indexCache));

  // Gives the handle a writable descriptor for the same file. The cache is kept across this, and
  // the next end writes entry 3 through the new descriptor.
  msgbase::FileClose(&area->indexFile);
  ASSERT_EQ(msgbase::FileOpen(dir_.File("a.sqi").c_str(),
                              msgbase::FO_READWRITE | msgbase::FO_SHARED, &area->indexFile),
            1);
  ASSERT_EQ(IndexCacheEnd(area->indexCache, area->indexFile), 1);
  entries[2] = {1, 2, 3};
  EXPECT_EQ(FileBytes("a.sqi"), EntryBytes(entries));
}

TEST_F(IndexTest, FlushWritesOnlyTheDirtyRange) {
  // Bytes outside the dirty range are changed behind the cache's back; the
  // flush must leave them as they are now.
  std::vector<IndexEntry> entries = NumberedEntries(200);
  AreaHandle* area = OpenIndex("a.sqi", EntryBytes(entries));
  ASSERT_EQ(IndexCacheBegin(area->indexCache, area->indexFile), 1);
  ASSERT_EQ(SetIndexEntry(area->indexCache, area->indexFile, 90, {1, 1, 1}), 1);
  ASSERT_EQ(SetIndexEntry(area->indexCache, area->indexFile, 100, {2, 2, 2}), 1);
  EXPECT_TRUE(IndexCacheInvariantsHold(area->indexCache));
  std::vector<IndexEntry> outside = entries;
  for (IndexEntry& e : outside) e.toHash = 0xABCDEF;
  // The file now differs from the cache in each toHash, so what the flush writes can be told from
  // what it leaves alone.
  testutil::WriteBytes(dir_.File("a.sqi"), EntryBytes(outside));
  ASSERT_EQ(IndexCacheEnd(area->indexCache, area->indexFile), 1);
  // The two changes are kept as one range from the lowest to the highest number, so 91..99 are
  // written too, with the cache's unchanged values. Entries 1..89 and 101..200 must keep 0xABCDEF.
  for (uint32_t n = 90; n <= 100; ++n) outside[n - 1] = entries[n - 1];
  outside[89] = {1, 1, 1};
  outside[99] = {2, 2, 2};
  EXPECT_EQ(FileBytes("a.sqi"), EntryBytes(outside));
}

}  // namespace
