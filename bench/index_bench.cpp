// Cost per entry of the cached index: enumerating an area and adding
// messages to it must stay linear, so the per-entry figures of 10,000 and
// 1,000,000 entries should be within a small factor of each other.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/base/file.h"
#include "msgbase/base/runtime.h"
#include "msgbase/index.h"
#include "msgbase/msgbase.h"

namespace {

// A scratch index file and a handle on it alone, made by the library's own
// maker of handles: no data file, nothing of a base header read, the count
// set by hand.
class ScratchIndex {
 public:
  explicit ScratchIndex(uint32_t entries) {
    char pattern[] = "/tmp/index-bench-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
    path_ = dir_ + "/a.sqi";
    std::vector<uint8_t> bytes(static_cast<size_t>(entries) * msgbase::INDEX_ENTRY_SIZE);
    for (uint32_t i = 0; i < entries; ++i) {
      msgbase::EncodeIndexEntry({256 + 64 * i, i + 1, 0x100},
                                &bytes[static_cast<size_t>(i) * msgbase::INDEX_ENTRY_SIZE]);
    }
    if (FILE* f = std::fopen(path_.c_str(), "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    area_ = msgbase::NewAreaHandle((dir_ + "/a").c_str(), 0, nullptr);
    if (area_ == nullptr ||
        msgbase::FileOpen(path_.c_str(), msgbase::FO_READWRITE | msgbase::FO_SHARED,
                          &area_->indexFile) != 1) {
      std::fprintf(stderr, "index_bench: can't open %s\n", path_.c_str());
      std::exit(1);
    }
    area_->header.msgCount = entries;
    area_->header.highMsg = entries;
  }
  ~ScratchIndex() {
    // Every cache level is left (writing back what changed) before the
    // handle closes its file and goes.
    while (area_->indexCache.levels > 0 &&
           msgbase::IndexCacheEnd(area_->indexCache, area_->indexFile)) {
    }
    msgbase::FreeAreaHandle(area_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  AreaHandle* area() const { return area_; }

 private:
  std::string dir_;
  std::string path_;
  AreaHandle* area_ = nullptr;
};

void PerEntry(benchmark::State& state, int64_t entries) {
  state.SetItemsProcessed(state.iterations() * entries);
  state.counters["per_entry"] = benchmark::Counter(
      static_cast<double>(entries),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

int32_t Sum(MsgEnumInfo* info, void* user) {
  *static_cast<uint64_t*>(user) += info->uid;
  return 1;
}

// MbEnumMsgs over a cached index: by number, each step locates the next
// entry; by unique id, each step is a binary search over the whole index.
void Enumerate(benchmark::State& state, uint32_t flags) {
  uint32_t entries = static_cast<uint32_t>(state.range(0));
  ScratchIndex index(entries);
  if (msgbase::IndexCacheBegin(index.area()->indexCache, index.area()->indexFile) != 1) {
    state.SkipWithError("cannot cache the index");
    return;
  }
  for (auto _ : state) {
    uint64_t sum = 0;
    if (MbEnumMsgs(index.area(), Sum, &sum, flags) == 0) {
      state.SkipWithError("enumeration failed");
      break;
    }
    benchmark::DoNotOptimize(sum);
  }
  PerEntry(state, entries);
}

void BM_EnumerateCached(benchmark::State& state) { Enumerate(state, 0); }
void BM_EnumerateReverseCached(benchmark::State& state) { Enumerate(state, ENUM_REVERSE); }
void BM_EnumerateByUidCached(benchmark::State& state) { Enumerate(state, ENUM_BY_UID); }

// Fills an empty cached index with entries by fill(area, i) for i = 1 ..
// entries; only the fill is timed, not the emptying and the write-back.
template <typename Fill>
void FillCached(benchmark::State& state, Fill fill) {
  uint32_t entries = static_cast<uint32_t>(state.range(0));
  ScratchIndex index(0);
  for (auto _ : state) {
    state.PauseTiming();
    msgbase::FileSetSize(index.area()->indexFile, 0);
    msgbase::IndexCacheBegin(index.area()->indexCache, index.area()->indexFile);
    state.ResumeTiming();
    for (uint32_t i = 1; i <= entries; ++i) fill(index.area(), i);
    state.PauseTiming();
    msgbase::IndexCacheEnd(index.area()->indexCache, index.area()->indexFile);
    state.ResumeTiming();
  }
  PerEntry(state, entries);
}

// Appending entries one by one.
void BM_AppendCached(benchmark::State& state) {
  FillCached(state, [](AreaHandle* area, uint32_t i) {
    msgbase::AppendIndexEntry(area->indexCache, area->indexFile, {64 * i, i, 0x100}, nullptr);
  });
}

// Creating messages the way message creation does: AddIndexEntry of an
// entry without a frame (it searches for a free slot first), then the
// header write stores the frame with SetIndexEntry.
void BM_CreateCached(benchmark::State& state) {
  FillCached(state, [](AreaHandle* area, uint32_t i) {
    uint32_t n = 0;
    msgbase::AddIndexEntry(area->indexCache, area->indexFile, {0, i, 0xFFFFFFFF}, &n);
    msgbase::SetIndexEntry(area->indexCache, area->indexFile, n, {64 * i, i, 0x100});
  });
}

// Removing every entry from the front of a cached index, as a trim of the
// oldest messages does: each removal shifts one chunk and appends a spare
// slot; released chunks must not cost a pass over all chunks each.
void BM_RemoveFrontCached(benchmark::State& state) {
  uint32_t entries = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    ScratchIndex index(entries);
    msgbase::IndexCacheBegin(index.area()->indexCache, index.area()->indexFile);
    state.ResumeTiming();
    for (uint32_t i = 0; i < entries; ++i)
      msgbase::RemoveIndexEntry(index.area()->indexCache, index.area()->indexFile, 1, nullptr);
    state.PauseTiming();
    msgbase::IndexCacheEnd(index.area()->indexCache, index.area()->indexFile);
    state.ResumeTiming();
  }
  PerEntry(state, entries);
}

BENCHMARK(BM_EnumerateCached)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnumerateReverseCached)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnumerateByUidCached)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendCached)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateCached)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveFrontCached)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Each iteration builds the cache and drops it again. Without this the
  // allocator hands the freed pages back to the kernel every time, and the
  // larger sizes measure the page faults of taking them back, not the cache.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
  MbInit(nullptr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  MbDone();
  return 0;
}
