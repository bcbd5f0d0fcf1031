/*
 * Checks a cache of object handlers that keeps them in three queues, a1in, a1out and am, and finds
 * them by id or by storage reference. Fake handlers carry a tag and report their destruction to a
 * journal, so queue contents read as lists of tags and evictions as sets of tags. Scripted tests
 * set small limits, enter handlers and look them up to pin down single rules. A random test then
 * drives the cache and a simple model through the same operations and compares them after every
 * step. Reference counts matter throughout: a handler still referenced must not be destroyed.
 */
#include "server/database/dbcache/object_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "tests/server/database/tqlengine/fake_handler.h"
#include "tests/support/scratch.h"

namespace {

using dbcache::CacheQueue;
using dbcache::ObjectCache;
using mdb::NodeId;
using mdb::ObjectRef;
using Handler = tqltest::Fake<dbcache::ObjectHandler>;

// Different tags give different ids and, through refOf, different references, so entering several
// tags cannot trip the double insertion assertions.
NodeId idOf(int tag) { return {1, uint32_t(tag)}; }
ObjectRef refOf(int tag) { return {uint32_t(100 + tag), uint32_t(8 * tag)}; }

// The tags of a queue, front first.
std::vector<int> tags(const ObjectCache& cache, CacheQueue q) {
    // Follows the forward links only; expectSame walks the backward ones. The cast holds because
    // the handlers put into these caches are the fakes.
    std::vector<int> out;
    for (const dbcache::ObjectHandler* h = cache.front(q); h != nullptr; h = h->queueNext())
        out.push_back(static_cast<const Handler*>(h)->tag());
    return out;
}

// A cache with small limits and handlers made by tag, each entered with
// id 1.tag at reference (100 + tag):(8 tag).
struct Cache : ::testing::Test {
    // Must stay declared before the cache. Members are destroyed in reverse order, and the
    // handlers that the cache destroys at the end still point at this journal.
    tqltest::Journal journal;
    ObjectCache cache;

    Handler* make(int tag) { return new Handler(classid::Node, tag, &journal); }
    // Enters a new handler and gives its creation reference back, as a
    // load does once its caller is done with the object.
    Handler* enter(int tag, bool keepReference = false) {
        // A handler starts with one reference, which it still holds during the insertion. Once
        // that is given back, the returned pointer is good only until a later insertion or hit
        // evicts the handler; pass keepReference to hold on to it.
        Handler* h = make(tag);
        cache.insert(idOf(tag), refOf(tag), h);
        if (!keepReference) h->tqlRelease();
        return h;
    }
    std::vector<int> a1in() const { return tags(cache, CacheQueue::a1in); }
    std::vector<int> a1out() const { return tags(cache, CacheQueue::a1out); }
    std::vector<int> am() const { return tags(cache, CacheQueue::am); }
};

using V = std::vector<int>;

TEST(HomeBuckets, IdsByTheShiftedSecondWordReferencesByBlockAndOffset) {
    dbcache::NodeIdHome idHome;
    dbcache::ObjectRefHome refHome;
    // 27 shifted left by two is 108. The first word plays no part, so 1.27 and 7.27 start at the
    // same bucket, and only comparing the full key tells them apart.
    EXPECT_EQ(idHome({1, 27}), 27u << 2);
    EXPECT_EQ(idHome({7, 27}), idHome({1, 27}));
    // The top two bits fall off.
    EXPECT_EQ(idHome({1, 0x40000001}), 4u);
    EXPECT_EQ(idHome({1, 0xC0000000}), 0u);
    // The block fills the upper 32 bits and the offset the lower 32, so the largest offset must
    // not spill into the block's half.
    EXPECT_EQ(refHome({1, 2}), (uint64_t{1} << 32) | 2);
    EXPECT_EQ(refHome({0, 0xFFFFFFFF}), 0xFFFFFFFFu);
}

TEST_F(Cache, AnInsertionGoesToTheFrontOfA1in) {
    cache.setLimits(10, 10, 10);
    enter(1);
    enter(2);
    EXPECT_EQ(a1in(), (V{2, 1}));
    EXPECT_EQ(cache.length(CacheQueue::a1in), 2u);
    // A cached handler has an entry in both maps, so their live counts agree.
    EXPECT_EQ(cache.idMap().liveCount(), 2u);
    EXPECT_EQ(cache.refMap().liveCount(), 2u);
}

TEST_F(Cache, AHitInA1inMovesNothing) {
    cache.setLimits(10, 10, 10);
    enter(1);
    enter(2);
    // A second use shortly after loading is no reason for promotion: tag 1 stays behind tag 2, and
    // nothing enters am.
    EXPECT_EQ(static_cast<Handler*>(cache.findById(idOf(1)))->tag(), 1);
    EXPECT_EQ(a1in(), (V{2, 1}));
    EXPECT_EQ(cache.hits(), 1u);
}

TEST_F(Cache, AHitInA1outOrAmGoesToTheFrontOfAm) {
    cache.setLimits(1, 10, 10);
    // With room for one in a1in, each newcomer pushes its predecessor to the front of a1out. Tag 1
    // goes first, so it ends up at the back.
    for (int t = 1; t <= 4; ++t) enter(t);
    EXPECT_EQ(a1in(), (V{4}));
    EXPECT_EQ(a1out(), (V{3, 2, 1}));
    cache.findById(idOf(2));
    EXPECT_EQ(a1out(), (V{3, 1}));
    EXPECT_EQ(am(), (V{2}));
    cache.findByRef(refOf(1));
    EXPECT_EQ(am(), (V{1, 2}));
    // Tag 2 is already in am, so this hit only reorders that queue; its length stays 2.
    cache.findById(idOf(2));
    EXPECT_EQ(am(), (V{2, 1}));
    EXPECT_EQ(cache.length(CacheQueue::am), 2u);
    EXPECT_EQ(cache.hits(), 3u);
    EXPECT_EQ(cache.misses(), 0u);
}

TEST_F(Cache, AMissCountsAndChangesNothing) {
    cache.setLimits(10, 10, 10);
    enter(1);
    EXPECT_EQ(cache.findById(idOf(2)), nullptr);
    EXPECT_EQ(cache.findByRef(refOf(2)), nullptr);
    // Lookups by id and by reference share one pair of counters.
    EXPECT_EQ(cache.misses(), 2u);
    EXPECT_EQ(cache.hits(), 0u);
    EXPECT_EQ(a1in(), (V{1}));
}

TEST_F(Cache, AReclaimMovesFromA1inWithoutTrimmingAmInTheSameStep) {
    cache.setLimits(2, 10, 1);
    Handler* one = enter(1, true);
    Handler* two = enter(2, true);
    enter(3);
    enter(4);
    // Entering 3 and 4 pushed 1 and 2 into a1out, so these hits take both to am, one more than its
    // limit of 1.
    cache.findById(idOf(1));
    cache.findById(idOf(2));
    EXPECT_EQ(am(), (V{2, 1}));  // over its limit, but both are referenced
    one->tqlRelease();
    two->tqlRelease();
    enter(5);  // A1in over its limit: this step only moves
    EXPECT_EQ(a1in(), (V{5, 4}));
    EXPECT_EQ(a1out(), (V{3}));
    EXPECT_EQ(am(), (V{2, 1}));
    // The hit on tag 5 leaves a1in alone, but a hit also runs the reclaim step. a1in holds 2 of 2,
    // so am is looked at: one too many, and tag 1 at its back is no longer referenced.
    cache.findById(idOf(5));  // A1in at its limit: now Am is trimmed
    EXPECT_EQ(am(), (V{2}));
    EXPECT_EQ(journal.destroyed, (std::set<int>{1}));
}

TEST_F(Cache, ATrimSparesReferencedHandlersAndTheOneBeingInserted) {
    // A limit of 0 lets nothing rest in a1in, so every insertion reaches a1out at once and tests
    // the trim there.
    cache.setLimits(0, 1, 10);
    Handler* kept = enter(1, true);
    enter(2);
    enter(3);
    // Each insertion moved the newcomer straight to A1out and trimmed it,
    // sparing the newcomer and the referenced handler.
    EXPECT_EQ(a1in(), V{});
    EXPECT_EQ(a1out(), (V{3, 1}));
    EXPECT_EQ(journal.destroyed, (std::set<int>{2}));
    kept->tqlRelease();
    // a1out now holds 4, 3, 1 with room for one. The two excess entries are taken from the back,
    // first 1 and then 3.
    enter(4);
    EXPECT_EQ(a1out(), (V{4}));
    EXPECT_EQ(journal.destroyed, (std::set<int>{1, 2, 3}));
}

TEST_F(Cache, ATrimExaminesAtMostFiftyEntries) {
    cache.setLimits(0, 5, 10);
    std::vector<Handler*> held;
    for (int t = 1; t <= 60; ++t) held.push_back(enter(t, true));
    // Five unreferenced handlers in front of sixty referenced ones: every
    // trim examines fifty referenced entries at the back and evicts none.
    for (int t = 61; t <= 66; ++t) enter(t);
    EXPECT_EQ(cache.length(CacheQueue::a1out), 66u);
    EXPECT_TRUE(journal.destroyed.empty());
    // Giving back the last reference destroys nothing by itself; the handlers stay cached until a
    // later operation trims the queue.
    for (Handler* h : held) h->tqlRelease();
    // The queue now has 67 entries for a limit of 5, an excess of 62, but the walk ends after 50.
    // Tags 1 to 50 go and 17 entries remain until later steps.
    enter(67);
    // Now the fifty at the back go, and the walk stops there.
    EXPECT_EQ(cache.length(CacheQueue::a1out), 67u - 50u);
    std::set<int> first50;
    for (int t = 1; t <= 50; ++t) first50.insert(t);
    EXPECT_EQ(journal.destroyed, first50);
}

TEST_F(Cache, AReinsertionAfterAStoreStandsAtTheFrontOfA1in) {
    cache.setLimits(1, 10, 10);
    for (int t = 1; t <= 3; ++t) enter(t);
    cache.findById(idOf(1));
    EXPECT_EQ(am(), (V{1}));
    Handler* h = static_cast<Handler*>(cache.findById(idOf(1)));
    // Takes the handler out of its queue and both maps but keeps it alive. Without this the
    // insertion below would be refused, as the id would still be cached.
    cache.remove(refOf(1), false);
    EXPECT_EQ(h->cacheQueue(), CacheQueue::none);
    EXPECT_EQ(am(), V{});
    ObjectRef moved{7, 16};
    cache.insert(idOf(1), moved, h);
    // The handler had reached am, but a reinsertion starts over in a1in; the earlier promotion
    // does not carry over.
    EXPECT_EQ(a1in().front(), 1);
    // The insertion itself writes the new reference into the handler, so the caller need not set
    // it.
    EXPECT_EQ(h->storageRef(), moved);
    EXPECT_EQ(cache.findByRef(refOf(1)), nullptr);
    EXPECT_EQ(cache.findByRef(moved), h);
    EXPECT_TRUE(journal.destroyed.empty());
}

TEST_F(Cache, RemovingAnUncachedReferenceDoesNothing) {
    cache.setLimits(10, 10, 10);
    enter(1);
    cache.remove(refOf(2), true);
    // Same block as tag 1's reference 101:8, but another offset. Both parts have to match for a
    // removal.
    cache.remove({101, 0}, true);
    EXPECT_EQ(a1in(), (V{1}));
    EXPECT_TRUE(journal.destroyed.empty());
    cache.remove(refOf(1), true);
    EXPECT_EQ(a1in(), V{});
    EXPECT_EQ(journal.destroyed, (std::set<int>{1}));
    EXPECT_EQ(cache.idMap().liveCount(), 0u);
}

TEST_F(Cache, ReferencedHandlersLetTheQueueGrowPastItsLimit) {
    cache.setLimits(0, 2, 2);
    std::vector<Handler*> held;
    for (int t = 1; t <= 6; ++t) held.push_back(enter(t, true));
    EXPECT_EQ(cache.length(CacheQueue::a1out), 6u);
    EXPECT_TRUE(journal.destroyed.empty());
    for (Handler* h : held) h->tqlRelease();
    // Seven entries against a limit of 2 make an excess of 5, so tags 1 to 5 go from the back. Tag
    // 6 stays because the excess is used up by then.
    enter(7);
    // One trim brought it back down, sparing only the newcomer.
    EXPECT_EQ(a1out(), (V{7, 6}));
}

using CacheDeathTest = Cache;

TEST_F(CacheDeathTest, DoubleInsertionsAndDestroyingReferencedHandlersAreAssertions) {
    cache.setLimits(10, 10, 10);
    enter(1);
    // The insertions of this handler run only in the child processes of the death tests. In the
    // parent it remains uncached and owned by the test, which therefore deletes it below.
    Handler* h = make(2);
    EXPECT_DEATH(cache.insert(idOf(1), {9, 9}, h),
                 "Assertion failed: Double id insertion into object cache ex \\(101:8, 1.1\\) new "
                 "9:9");
    EXPECT_DEATH(cache.insert({1, 9}, refOf(1), h),
                 "Assertion failed: Double handle insertion into object cache, ex \\(101:8, "
                 "1.1\\) new 1.9");
    delete h;
    enter(3, true);
    EXPECT_DEATH(cache.remove(refOf(3), true),
                 "Assertion failed: Attempt to handle-delete referenced object");
    EXPECT_DEATH(cache.assertNotCached(refOf(1)),
                 "Assertion failed: Object at 101:8 in cache before destroy_object");
    // Gives back the reference kept for tag 3 so that the cache is torn down with an unreferenced
    // handler. Finding it also shows that the refused removal left the parent's cache untouched.
    static_cast<Handler*>(cache.findById(idOf(3)))->tqlRelease();
}

TEST_F(Cache, TheStorageHookPassesUncachedReferencesAsAMiss) {
    // The check is an ordinary lookup by reference, so it shows up in the statistics as a miss.
    cache.assertNotCached({5, 16});
    EXPECT_EQ(cache.misses(), 1u);
}

struct TempDir {
    std::string path;
    TempDir() {
        std::string name = testsupport::temporaryDirectory() + "/objcache-XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, not a
        // constant string.
        path = mkdtemp(name.data());
    }
    ~TempDir() {
        // rmdir removes only empty directories, so the trace file has to go first.
        std::remove((path + "/trace").c_str());
        rmdir(path.c_str());
    }
};

TEST_F(Cache, TracesLookupsByIdOnly) {
    TempDir dir;
    EXPECT_EQ(cache.openTrace(dir.path + "/trace"), std::nullopt);
    cache.setLimits(10, 10, 10);
    enter(27);
    cache.findById(idOf(27));
    // A lookup that misses is traced with the same ACC ending as a hit. The insertion before it
    // and the lookup by reference after it leave no line, which makes two in total.
    cache.findById({4, 5});
    cache.findByRef(refOf(27));
    // The cache is still alive and the trace has not been closed, so the lines must have reached
    // the file by the time the lookups return.
    std::ifstream in(dir.path + "/trace");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("[0-9]+ [0-9]{1,6} 1\\.27 ACC"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("[0-9]+ [0-9]{1,6} 4\\.5 ACC"))) << lines[1];
}

TEST_F(Cache, ATraceFileThatCannotBeOpenedLeavesTracingOff) {
    EXPECT_EQ(cache.openTrace("/nonexistent-objcache-dir/trace"),
              std::optional<std::string>("Failed to open trace file "
                                         "\"/nonexistent-objcache-dir/trace\": "
                                         "No such file or directory"));
    // The failure is only reported as text. The cache must go on working without a trace file.
    EXPECT_EQ(cache.findById(idOf(1)), nullptr);
}

TEST(ProcessCache, TheFreeFunctionsWorkOnOneCache) {
    dbcache::setCacheLimits(10, 10, 10);
    tqltest::Journal journal;
    auto* h = new Handler(classid::Node, 1, &journal);
    dbcache::cacheInsert({1, 42}, {3, 8}, h);
    EXPECT_EQ(dbcache::cacheFindById({1, 42}), h);
    EXPECT_EQ(dbcache::cacheFindByRef({3, 8}), h);
    EXPECT_EQ(&dbcache::objectCache(), &dbcache::objectCache());
    // Leaves the cache without being destroyed. It still has its creation reference, and it can
    // then be entered under the same id at a new reference.
    h->dropFromCache(false);
    dbcache::assertNotCached({3, 8}, false);
    dbcache::cacheInsert({1, 42}, {3, 16}, h);
    // The reference has to go first, since destroying a referenced handler is an assertion. The
    // handler must also be gone before the test returns: the process-wide cache outlives the local
    // journal it points to.
    h->tqlRelease();
    h->dropFromCache(true);
    EXPECT_EQ(journal.destroyed, std::set<int>{1});
    EXPECT_EQ(dbcache::cacheFindById({1, 42}), nullptr);
}

// A plain model of the 2Q rules over tags, against which random sequences of
// operations run.
class Model {
  public:
    // The model's view of one handler. The queue is 0 for none, 1 for a1in, 2 for a1out and 3 for
    // am, the same numbers as CacheQueue, which expectSame compares directly. The count starts at
    // 1 for the creation reference.
    struct Entry {
        NodeId id;
        ObjectRef ref;
        int queue = 0;
        uint32_t count = 1;
        bool cached = false;
    };
    std::map<int, Entry> live;  // every handler not destroyed
    std::list<int> queues[4];
    uint32_t limits[4] = {0, 0, 0, 0};
    std::set<int> destroyed;
    uint32_t hits = 0;
    uint32_t misses = 0;

    void insert(int t, NodeId id, ObjectRef ref) {
        // Creates the entry on the first insertion and reuses it on a later one, so the reference
        // count survives a store.
        Entry& e = live[t];
        e.id = id;
        e.ref = ref;
        e.cached = true;
        pushFront(1, t);
        reclaim(t);
    }
    int findById(NodeId id) {
        // A plain scan is enough for a model. The function returns right after the hit, because
        // the reclaim inside it may erase other entries of the map being walked. 0 means not
        // found, which is free because tags start at 1.
        for (auto& [t, e] : live)
            if (e.cached && e.id == id) return hit(t);
        ++misses;
        return 0;
    }
    int findByRef(ObjectRef ref) {
        for (auto& [t, e] : live)
            if (e.cached && e.ref == ref) return hit(t);
        ++misses;
        return 0;
    }
    void remove(int t, bool destroy) {
        // Unlinking comes first because it reads the entry; after the erase, live[t] would create
        // a new one.
        unlink(t);
        if (destroy) {
            ASSERT_EQ(live[t].count, 0u);
            live.erase(t);
            destroyed.insert(t);
        } else {
            live[t].cached = false;
        }
    }

  private:
    int hit(int t) {
        ++hits;
        int q = live[t].queue;
        // A hit in a1in keeps its place, but the reclaim below runs for it all the same, so a mere
        // lookup can evict other handlers. A miss doesn't come here and reclaims nothing.
        if (q == 2 || q == 3) {
            unlink(t);
            pushFront(3, t);
        }
        reclaim(t);
        return t;
    }
    void pushFront(int q, int t) {
        queues[q].push_front(t);
        live[t].queue = q;
    }
    void unlink(int t) {
        int q = live[t].queue;
        if (q != 0) queues[q].remove(t);
        live[t].queue = 0;
    }
    // One step does one of two things: move a single entry from the back of a1in and trim a1out,
    // or, with a1in within its limit, trim am. So am can stay over its limit while a1in keeps
    // overflowing.
    void reclaim(int current) {
        if (queues[1].size() > limits[1]) {
            int t = queues[1].back();
            unlink(t);
            pushFront(2, t);
            trim(2, current);
        } else {
            trim(3, current);
        }
    }
    void trim(int q, int current) {
        if (queues[q].size() <= limits[q]) return;
        size_t excess = queues[q].size() - limits[q];
        // Walks a copy, back to front, because remove changes the queue. Entries that are spared
        // count towards the fifty as well, so a referenced block at the back can stop all
        // eviction.
        std::vector<int> order(queues[q].rbegin(), queues[q].rend());
        for (size_t i = 0; i < order.size() && i < 50 && excess > 0; ++i) {
            int t = order[i];
            // The current tag needs its own test: a handler that comes back by reinsertion may
            // have no references and would otherwise be destroyed by its own insertion.
            if (live[t].count == 0 && t != current) {
                remove(t, true);
                --excess;
            }
        }
    }
};

void expectSame(const ObjectCache& cache, const Model& model, const tqltest::Journal& journal,
                int step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const CacheQueue qs[] = {CacheQueue::a1in, CacheQueue::a1out, CacheQueue::am};
    for (int q = 1; q <= 3; ++q) {
        std::vector<int> expected(model.queues[q].begin(), model.queues[q].end());
        ASSERT_EQ(tags(cache, qs[q - 1]), expected) << "queue " << q;
        ASSERT_EQ(cache.length(qs[q - 1]), expected.size());
        // The forward walk in tags() would not notice a wrong backward link, so the queue is read
        // from its other end as well.
        std::vector<int> backwards;
        for (const dbcache::ObjectHandler* h = cache.back(qs[q - 1]); h != nullptr;
             h = h->queuePrev())
            backwards.push_back(static_cast<const Handler*>(h)->tag());
        ASSERT_EQ(backwards, std::vector<int>(expected.rbegin(), expected.rend()));
    }
    ASSERT_EQ(journal.destroyed, model.destroyed);
    ASSERT_EQ(cache.hits(), model.hits);
    ASSERT_EQ(cache.misses(), model.misses);
    size_t cached = 0;
    for (const auto& [t, e] : model.live) cached += e.cached ? 1 : 0;
    ASSERT_EQ(cache.idMap().liveCount(), cached);
    ASSERT_EQ(cache.refMap().liveCount(), cached);
    // Occupied buckets may outnumber live ones, so only the lower bound is checked.
    ASSERT_GE(cache.idMap().occupiedCount(), cached);
    ASSERT_GE(cache.refMap().occupiedCount(), cached);
    cache.idMap().forEachLive([&](const dbcache::IdMap::Bucket& b) {
        const auto* h = static_cast<const Handler*>(b.handler);
        // Throws if the cache holds a handler that the model has already destroyed.
        const Model::Entry& e = model.live.at(h->tag());
        EXPECT_TRUE(e.cached);
        EXPECT_EQ(b.key, e.id);
        // Each map stores the other key packed into 64 bits: here the block above the offset, and
        // in the reference map the first id word above the second. Reference 101:8 becomes 101
        // times 2^32 plus 8.
        EXPECT_EQ(b.value, (uint64_t(e.ref.block) << 32) | e.ref.offset);
        EXPECT_EQ(h->nodeId(), e.id);
        EXPECT_EQ(h->storageRef(), e.ref);
        EXPECT_EQ(h->refCount(), e.count);
        EXPECT_EQ(int(h->cacheQueue()), e.queue);
    });
    cache.refMap().forEachLive([&](const dbcache::RefMap::Bucket& b) {
        const auto* h = static_cast<const Handler*>(b.handler);
        const Model::Entry& e = model.live.at(h->tag());
        EXPECT_EQ(b.key, e.ref);
        EXPECT_EQ(b.value, (uint64_t(e.id.first) << 32) | e.id.second);
    });
}

class TwoQueueDifferential : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TwoQueueDifferential, FollowsTheModel) {
    // The output of mt19937 is fixed by the standard, and the test uses plain remainders instead
    // of library distributions, so a failing seed replays the same steps.
    std::mt19937 rng(GetParam());
    tqltest::Journal journal;
    std::map<int, Handler*> handlers;  // alive ones
    Model model;
    int nextTag = 1;
    uint32_t nextBlock = 1;
    {
        ObjectCache cache;
        // Small limits make the queues overflow all the time, and 0 is among them, which sends
        // newcomers straight through a queue.
        uint32_t in = rng() % 6, out = rng() % 6, am = rng() % 10;
        cache.setLimits(in, out, am);
        model.limits[1] = in;
        model.limits[2] = out;
        model.limits[3] = am;
        // Gives a random tag among those the model accepts, or 0 when there is none, so callers
        // must test for 0.
        auto pick = [&](auto&& ok) -> int {
            std::vector<int> c;
            for (auto& [t, e] : model.live)
                if (ok(e)) c.push_back(t);
            return c.empty() ? 0 : c[rng() % c.size()];
        };
        for (int step = 0; step < 1500; ++step) {
            switch (rng() % 9) {
                case 0:
                case 1: {  // load a new object, the loader usually letting go
                    int t = nextTag++;
                    NodeId id{1, uint32_t(rng())};
                    bool taken = false;
                    // An id already cached would trip the double insertion assertion. References
                    // need no such check, since nextBlock gives every insertion a new block.
                    for (auto& [u, e] : model.live) taken |= e.cached && e.id == id;
                    if (taken) break;
                    ObjectRef ref{nextBlock++, uint32_t(rng() % 8192)};
                    Handler* h = new Handler(classid::Node, t, &journal);
                    handlers[t] = h;
                    cache.insert(id, ref, h);
                    model.insert(t, id, ref);
                    if (rng() % 4 != 0 && model.live.count(t) != 0) {
                        h->tqlRelease();
                        model.live[t].count = 0;
                    }
                    break;
                }
                case 2: {  // find by id, sometimes an unknown one
                    int t = pick([](const Model::Entry& e) { return e.cached; });
                    // Ids starting with 2 are not given to any handler here, only 1 and 3, so this
                    // one is a sure miss.
                    NodeId id =
                        t != 0 && rng() % 5 != 0 ? model.live[t].id : NodeId{2, uint32_t(rng())};
                    dbcache::ObjectHandler* h = cache.findById(id);
                    int expected = model.findById(id);
                    ASSERT_EQ(h == nullptr ? 0 : static_cast<Handler*>(h)->tag(), expected);
                    break;
                }
                case 3: {
                    int t = pick([](const Model::Entry& e) { return e.cached; });
                    // Blocks are handed out from 1 upwards, so block 0 is a sure miss.
                    ObjectRef ref = t != 0 && rng() % 5 != 0 ? model.live[t].ref
                                                             : ObjectRef{0, uint32_t(rng())};
                    dbcache::ObjectHandler* h = cache.findByRef(ref);
                    int expected = model.findByRef(ref);
                    ASSERT_EQ(h == nullptr ? 0 : static_cast<Handler*>(h)->tag(), expected);
                    break;
                }
                case 4: {  // a holder takes a reference
                    // Handlers outside the cache qualify too, since holders keep references
                    // regardless of caching.
                    int t = pick([](const Model::Entry&) { return true; });
                    if (t == 0) break;
                    handlers[t]->takeReference();
                    ++model.live[t].count;
                    break;
                }
                case 5: {
                    int t = pick([](const Model::Entry& e) { return e.count > 0; });
                    if (t == 0) break;
                    handlers[t]->tqlRelease();
                    --model.live[t].count;
                    break;
                }
                case 6: {  // a store: out by the old reference, in at a new one
                    int t = pick([](const Model::Entry& e) { return e.cached; });
                    if (t == 0) break;
                    NodeId id = model.live[t].id;
                    cache.remove(model.live[t].ref, false);
                    model.remove(t, false);
                    // The handler stays alive outside the cache, even with no references, until
                    // case 7 brings it back or the test deletes it.
                    if (rng() % 3 == 0) break;  // stays out for a while
                    ObjectRef ref{nextBlock++, 0};
                    cache.insert(id, ref, handlers[t]);
                    model.insert(t, id, ref);
                    break;
                }
                case 7: {  // a handler out of the cache comes back
                    int t = pick([](const Model::Entry& e) { return !e.cached; });
                    if (t == 0) break;
                    // A fresh id, because a newly loaded object may have taken the old one
                    // meanwhile. The tag makes it unique.
                    NodeId id{3, uint32_t(t)};
                    ObjectRef ref{nextBlock++, 0};
                    cache.insert(id, ref, handlers[t]);
                    model.insert(t, id, ref);
                    break;
                }
                case 8: {  // a delete of an unreferenced object, or of nothing
                    // Only unreferenced handlers qualify, as destroying a referenced one is an
                    // assertion.
                    int t = pick([](const Model::Entry& e) { return e.cached && e.count == 0; });
                    if (t == 0 || rng() % 4 == 0) {
                        cache.remove({0, uint32_t(rng())}, true);
                        break;
                    }
                    cache.remove(model.live[t].ref, true);
                    model.remove(t, true);
                    break;
                }
            }
            // Handlers evicted during this step are gone, so their pointers are dropped before a
            // later step can use them.
            for (auto it = handlers.begin(); it != handlers.end();)
                it = model.live.count(it->first) == 0 ? handlers.erase(it) : std::next(it);
            expectSame(cache, model, journal, step);
            // A fatal assertion inside expectSame returns only from that function. Stopping here
            // keeps the first difference from being buried under the ones that follow from it.
            if (HasFatalFailure() || HasNonfatalFailure()) return;
        }
        // Guards against a run that agrees only because nothing happened: there must have been
        // evictions or deletions, and hits.
        EXPECT_FALSE(model.destroyed.empty());
        EXPECT_GT(model.hits, 0u);
        // The cache destroys what it holds; the rest belongs to the test.
        for (auto& [t, e] : model.live)
            if (!e.cached) delete handlers[t];
    }
}

// The end of the range is excluded, so the seeds are 1 to 8.
INSTANTIATE_TEST_SUITE_P(Seeds, TwoQueueDifferential, ::testing::Range<uint32_t>(1, 9),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "seed" + std::to_string(info.param);
                         });

}  // namespace
