// The object cache beside the standard library, in the same run.
//
// Lookups and insertions: cacheFindById and cacheInsert at 10^4 and 10^6
// cached handlers, beside std::unordered_map on the same keys; the second
// argument picks the keys: 0 node ids as the server hands them out (one
// word fixed, the other counting down from a random start), 1 random ids.
// The counter "jumps" is the identifier map's slow-find jumps per lookup.
// A cache hit reads the handler (its queue, for the 2Q move), so beside the
// bare maps (IdMapFind, UnorderedMapFind) stand the lookups that also read
// the handler found (CacheFindById, UnorderedMapFindTouch).
// Target: lookups within 1.5 times std::unordered_map's time.
//
// Replacement: the 2Q cache beside a plain LRU of the same capacity (the
// sum of the three queue limits) on one synthetic trace: a hot set is
// warmed up among one-off loads of cold objects, then a full scan of cold
// objects runs (alone, or with one hot access per four scan accesses), then
// the hot set is read again. A variant warms the hot set up alone: the hot
// objects last entered then never leave A1in, where a hit earns nothing,
// and the scan pushes them out. Counters:
// "hot_kept" the share of the hot set still cached after the scan,
// "hit_ratio" over the whole trace, "after_hits" over the last phase,
// "evictions". Target: 2Q keeps at least 90 % of the hot set through the
// scan where LRU loses it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "server/database/dbcache/object_cache.h"
#include "tests/server/database/tqlengine/fake_handler.h"

namespace {

using dbcache::ObjectCache;
using mdb::NodeId;
using mdb::ObjectRef;

// A stored object's handler that carries nothing but what the cache keeps.
struct BenchHandler : tqltest::Fake<dbcache::ObjectHandler> {
    BenchHandler() : Fake(4, 0) {}
};

uint64_t key(NodeId id) { return (uint64_t(id.first) << 32) | id.second; }

std::vector<NodeId> makeIds(size_t n, int pattern) {
    std::mt19937 rng(42);
    std::vector<NodeId> ids;
    ids.reserve(n);
    if (pattern == 0) {
        uint32_t counter = rng();
        for (size_t i = 0; i < n; ++i) ids.push_back({1, counter--});
    } else {
        std::set<uint32_t> seen;
        while (ids.size() < n) {
            uint32_t s = rng();
            if (seen.insert(s).second) ids.push_back({1, s});
        }
    }
    return ids;
}

ObjectRef refOf(size_t i) { return {uint32_t(i / 16 + 1), uint32_t(i % 16) * 512}; }

// Random positions into the key list, the same for every contender.
std::vector<uint32_t> probes(size_t n) {
    std::mt19937 rng(7);
    std::vector<uint32_t> out(1 << 20);
    for (uint32_t& p : out) p = rng() % n;
    return out;
}

// A cache that holds all n without evicting: every handler stays in A1in.
struct FilledCache {
    std::unique_ptr<ObjectCache> cache = std::make_unique<ObjectCache>();
    std::vector<NodeId> ids;
    FilledCache(size_t n, int pattern) : ids(makeIds(n, pattern)) {
        cache->setLimits(uint32_t(n), uint32_t(n), uint32_t(n));
        // The handlers first, as for the other contenders.
        std::vector<BenchHandler*> handlers;
        for (size_t i = 0; i < n; ++i) handlers.push_back(new BenchHandler);
        for (size_t i = 0; i < n; ++i) {
            cache->insert(ids[i], refOf(i), handlers[i]);
            handlers[i]->tqlRelease();
        }
    }
};

void BM_CacheFindById(benchmark::State& state) {
    const size_t n = state.range(0);
    FilledCache filled(n, int(state.range(1)));
    const std::vector<uint32_t> at = probes(n);
    uint64_t jumps = filled.cache->idMap().slowJumps();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(filled.cache->findById(filled.ids[at[i]]));
        i = (i + 1) & (at.size() - 1);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["jumps"] =
        double(filled.cache->idMap().slowJumps() - jumps) / double(state.iterations());
}

void BM_IdMapFind(benchmark::State& state) {
    const size_t n = state.range(0);
    const std::vector<NodeId> ids = makeIds(n, int(state.range(1)));
    std::vector<std::unique_ptr<BenchHandler>> handlers;
    dbcache::IdMap map;
    for (size_t i = 0; i < n; ++i) {
        handlers.push_back(std::make_unique<BenchHandler>());
        map.insert(ids[i], key(ids[i]), handlers.back().get());
    }
    const std::vector<uint32_t> at = probes(n);
    uint64_t jumps = map.slowJumps();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.at(map.find(ids[at[i]])).handler);
        i = (i + 1) & (at.size() - 1);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["jumps"] = double(map.slowJumps() - jumps) / double(state.iterations());
}

template <bool touch>
void unorderedMapFind(benchmark::State& state) {
    const size_t n = state.range(0);
    const std::vector<NodeId> ids = makeIds(n, int(state.range(1)));
    std::vector<std::unique_ptr<BenchHandler>> handlers;
    // The handlers first, as the cache's stand: every contender reads the
    // same handler layout, not one interleaved with its own nodes.
    for (size_t i = 0; i < n; ++i) handlers.push_back(std::make_unique<BenchHandler>());
    std::unordered_map<uint64_t, BenchHandler*> map;
    for (size_t i = 0; i < n; ++i) map.emplace(key(ids[i]), handlers[i].get());
    const std::vector<uint32_t> at = probes(n);
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(key(ids[at[i]]));
        if constexpr (touch) {
            benchmark::DoNotOptimize(it->second->cacheQueue());
        } else {
            benchmark::DoNotOptimize(it->second);
        }
        i = (i + 1) & (at.size() - 1);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UnorderedMapFind(benchmark::State& state) { unorderedMapFind<false>(state); }
void BM_UnorderedMapFindTouch(benchmark::State& state) { unorderedMapFind<true>(state); }

// One iteration enters n handlers into a fresh cache; making the handlers
// and emptying the cache are not timed.
void BM_CacheInsert(benchmark::State& state) {
    const size_t n = state.range(0);
    const std::vector<NodeId> ids = makeIds(n, int(state.range(1)));
    std::vector<std::unique_ptr<BenchHandler>> handlers;
    for (size_t i = 0; i < n; ++i) {
        handlers.push_back(std::make_unique<BenchHandler>());
        handlers.back()->tqlRelease();
    }
    for (auto _ : state) {
        auto cache = std::make_unique<ObjectCache>();
        cache->setLimits(uint32_t(n), uint32_t(n), uint32_t(n));
        for (size_t i = 0; i < n; ++i) cache->insert(ids[i], refOf(i), handlers[i].get());
        state.PauseTiming();
        for (size_t i = 0; i < n; ++i) cache->remove(refOf(i), false);
        cache.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_UnorderedMapInsert(benchmark::State& state) {
    const size_t n = state.range(0);
    const std::vector<NodeId> ids = makeIds(n, int(state.range(1)));
    std::vector<std::unique_ptr<BenchHandler>> handlers;
    for (size_t i = 0; i < n; ++i) handlers.push_back(std::make_unique<BenchHandler>());
    for (auto _ : state) {
        auto map = std::make_unique<std::unordered_map<uint64_t, BenchHandler*>>();
        for (size_t i = 0; i < n; ++i) map->emplace(key(ids[i]), handlers[i].get());
        state.PauseTiming();
        map.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : {10000, 1000000})
        for (int64_t pattern : {0, 1}) b->Args({n, pattern});
}

BENCHMARK(BM_CacheFindById)->Apply(sizes);
BENCHMARK(BM_UnorderedMapFindTouch)->Apply(sizes);
BENCHMARK(BM_IdMapFind)->Apply(sizes);
BENCHMARK(BM_UnorderedMapFind)->Apply(sizes);
BENCHMARK(BM_CacheInsert)->Apply(sizes);
BENCHMARK(BM_UnorderedMapInsert)->Apply(sizes);

// The synthetic trace: ids 0 to hot-1 are the hot set, the others cold.
constexpr uint32_t kCacheSize = 2000;  // dbms_cache_size
constexpr uint32_t kIn = kCacheSize / 4;
constexpr uint32_t kOut = kCacheSize / 2;
constexpr uint32_t kAm = kCacheSize - kIn;
constexpr uint32_t kCapacity = kIn + kOut + kAm;
constexpr uint32_t kHot = 1000;
constexpr uint32_t kScan = 20 * kCapacity;

struct Trace {
    std::vector<uint32_t> warm, scan, after;
};

// Cold objects of the warm-up are numbered from kColdStart on, those of
// the scan from kScanStart.
constexpr uint32_t kColdStart = 1u << 20;
constexpr uint32_t kScanStart = 1u << 24;

Trace makeTrace(bool mixedScan, bool coldWarmUp) {
    std::mt19937 rng(3);
    Trace t;
    for (uint32_t i = 0; i < 20 * kHot; ++i) {
        t.warm.push_back(rng() % kHot);
        if (coldWarmUp && i % 4 == 3) t.warm.push_back(kColdStart + i);
    }
    for (uint32_t i = 0; i < kScan; ++i) {
        t.scan.push_back(kScanStart + i);
        if (mixedScan && i % 4 == 3) t.scan.push_back(rng() % kHot);
    }
    for (uint32_t i = 0; i < 5 * kHot; ++i) t.after.push_back(rng() % kHot);
    return t;
}

struct Outcome {
    uint64_t accesses = 0, hits = 0, afterAccesses = 0, afterHits = 0, evictions = 0;
    double hotKept = 0;
};

// A load on every miss: the handler is made, entered and released.
class TwoQueue {
  public:
    TwoQueue() { cache_.setLimits(kIn, kOut, kAm); }
    bool access(uint32_t object) {
        NodeId id{1, object};
        if (cache_.findById(id) != nullptr) return true;
        auto* h = new BenchHandler;
        cache_.insert(id, {object + 1, 0}, h);
        h->tqlRelease();
        ++loads_;
        return false;
    }
    // Handlers leave this cache only by eviction.
    uint64_t evictions() const { return loads_ - cache_.idMap().liveCount(); }
    // How many of the hot set are cached.
    uint32_t hotCached() const {
        uint32_t n = 0;
        cache_.idMap().forEachLive(
            [&](const dbcache::IdMap::Bucket& b) { n += b.key.second < kHot ? 1 : 0; });
        return n;
    }

  private:
    ObjectCache cache_;
    uint64_t loads_ = 0;
};

class Lru {
  public:
    bool access(uint32_t object) {
        auto it = where_.find(object);
        if (it != where_.end()) {
            order_.splice(order_.begin(), order_, it->second);
            return true;
        }
        order_.push_front(object);
        where_[object] = order_.begin();
        if (order_.size() > kCapacity) {
            where_.erase(order_.back());
            order_.pop_back();
            ++evictions;
        }
        return false;
    }
    uint32_t hotCached() const {
        uint32_t n = 0;
        for (uint32_t x = 0; x < kHot; ++x) n += where_.count(x) != 0 ? 1 : 0;
        return n;
    }
    uint64_t evictions = 0;

  private:
    std::list<uint32_t> order_;
    std::unordered_map<uint32_t, std::list<uint32_t>::iterator> where_;
};

template <class Policy>
Outcome run(Policy& p, const Trace& t) {
    Outcome o;
    for (uint32_t x : t.warm) o.hits += p.access(x);
    for (uint32_t x : t.scan) o.hits += p.access(x);
    o.hotKept = double(p.hotCached()) / kHot;
    for (uint32_t x : t.after) {
        bool hit = p.access(x);
        o.hits += hit;
        o.afterHits += hit;
    }
    o.accesses = t.warm.size() + t.scan.size() + t.after.size();
    o.afterAccesses = t.after.size();
    return o;
}

void report(benchmark::State& state, const Outcome& o) {
    state.counters["hot_kept"] = o.hotKept;
    state.counters["hit_ratio"] = double(o.hits) / double(o.accesses);
    state.counters["after_hits"] = double(o.afterHits) / double(o.afterAccesses);
    state.counters["evictions"] = double(o.evictions);
    state.SetItemsProcessed(int64_t(o.accesses) * state.iterations());
}

void BM_TwoQueueScan(benchmark::State& state) {
    const Trace t = makeTrace(state.range(0) != 0, state.range(1) != 0);
    Outcome o;
    for (auto _ : state) {
        auto q = std::make_unique<TwoQueue>();
        o = run(*q, t);
        o.evictions = q->evictions();
        state.PauseTiming();
        q.reset();
        state.ResumeTiming();
    }
    report(state, o);
}

void BM_LruScan(benchmark::State& state) {
    const Trace t = makeTrace(state.range(0) != 0, state.range(1) != 0);
    Outcome o;
    for (auto _ : state) {
        Lru lru;
        o = run(lru, t);
        o.evictions = lru.evictions;
    }
    report(state, o);
}

// Arguments: the scan alone (0) or with hot accesses mixed in (1); the
// warm-up alone (0) or among cold loads (1).
void traces(benchmark::internal::Benchmark* b) {
    for (int64_t warm : {1, 0})
        for (int64_t scan : {0, 1}) b->Args({scan, warm});
    b->Iterations(1)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_TwoQueueScan)->Apply(traces);
BENCHMARK(BM_LruScan)->Apply(traces);

}  // namespace

BENCHMARK_MAIN();
