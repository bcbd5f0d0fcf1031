/*
 * Publishes the server's internal counters as a tree of named metrics, each with a callback that
 * fetches the current value when it is asked for. The groups, tables and metrics are
 * namespace-scope objects, and each child is given its parent's address. Objects in one
 * translation unit are constructed in the order of their definitions, so a parent has to stay
 * above its children. The lambdas capture nothing and reach the object cache, the event timing and
 * the storage engine through accessor functions. In the tables, the instance stack passed to the
 * callback tells which row is meant.
 */
#include "server/database/dbms/metrics.h"

#include <string>
#include <vector>

#include "common/meter.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbms/event_timing.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/storage.h"
#include "tql/metrics.h"

namespace dbms {

namespace {

using meter::IntegerCounterCallback;
using meter::IntegerGaugeCallback;
using meter::TimingCallback;

// Shared by the three queue gauges below, which differ only in the queue they pass.
uint64_t queueLength(dbcache::CacheQueue q) { return dbcache::objectCache().length(q); }

// The queues with event statistics, by name, in number order.
std::vector<std::string> queueNames() {
    // Built afresh on each call from the queues that the event timing lists at that moment.
    std::vector<std::string> out;
    for (queues::queue_t q : eventTiming().queues()) out.push_back(queues::queueName(q));
    return out;
}

// Serves both "proc" and "subscr", so the outer and the inner table list the same queues in the
// same order.
class QueueTable : public meter::Table {
  public:
    using Table::Table;
    std::vector<std::string> rowNames() const override { return queueNames(); }
};

// One row for each event type number, whether or not such an event has been processed.
class TypeTable : public meter::Table {
  public:
    using Table::Table;
    std::vector<std::string> rowNames() const override {
        std::vector<std::string> out;
        // Both ends are included, and row 0 is EVENT_TYPE_FIRST. If the range ran from 10 to 12
        // there would be three rows, with type 12 in row 2. Skipping a type here would shift the
        // rows after it.
        for (queues::event_t t = queues::EVENT_TYPE_FIRST; t <= queues::EVENT_TYPE_LAST; ++t)
            out.push_back(queues::eventTypeName(t));
        return out;
    }
};

// The engine's counters are read through the process's engine, which the
// start-up opens before the first request can arrive.
mdb::Engine& eng() { return mdb::engine(); }

// A null parent puts the group at the top of the tree.
meter::Group objcache(nullptr, "objcache");
// Queue lengths rise and fall, so they are gauges; the totals since startup that follow are
// counters.
IntegerGaugeCallback a1in(&objcache, "a1in", "", "The current length of the a1in queue",
                          [] { return queueLength(dbcache::CacheQueue::a1in); });
IntegerGaugeCallback a1out(&objcache, "a1out", "", "The current length of the a1out queue",
                           [] { return queueLength(dbcache::CacheQueue::a1out); });
IntegerGaugeCallback am(&objcache, "am", "", "The current length of the am queue",
                        [] { return queueLength(dbcache::CacheQueue::am); });
// The conversion fixes the lambda's return type to uint64_t, whatever type the cache counts in.
IntegerCounterCallback hits(&objcache, "hits", "", "The number of cache hits since startup",
                            [] { return uint64_t(dbcache::objectCache().hits()); });
IntegerCounterCallback misses(&objcache, "misses", "", "The number of cache misses since startup",
                              [] { return uint64_t(dbcache::objectCache().misses()); });
// This and the rehashes come from the id map inside the object cache, not from the cache's own
// counts.
IntegerCounterCallback slowjumps(&objcache, "slowjumps", "",
                                 "The number hash map slowfind jumps since startup",
                                 [] { return dbcache::objectCache().idMap().slowJumps(); });
IntegerCounterCallback rehashes(&objcache, "rehashes", "",
                                "The number hash map rehashes since startup",
                                [] { return dbcache::objectCache().idMap().rehashes(); });

meter::Group event(nullptr, "event");
// The figure covers all events together, so the instance stack, which is part of the callback's
// signature, goes unnamed and unused.
TimingCallback eventTime(&event, "time", "us", "The time spent processing events",
                         [](const meter::InstanceStack&) { return eventTiming().overall(); });
QueueTable proc(&event, "proc");
// This and the next two metrics call the same procTime and differ only in the last argument: 0 for
// handled events, 1 for triggered subscriptions, 2 for passive ones. A wrong number would still
// compile and would publish another metric's times under this name.
TimingCallback procHandled(&proc, "time", "us",
                           "The time spent processing events originating from this process",
                           [](const meter::InstanceStack& s) {
                               return procTime(eventTiming(), s, 0);
                           });
// Counts subscription work against the process whose update set it off, while pasv_time below
// counts it against the process that the subscription belongs to.
TimingCallback procTriggered(
    &proc, "trig_time", "us",
    "The time spent processing subscriptions triggered by updates from this process",
    [](const meter::InstanceStack& s) { return procTime(eventTiming(), s, 1); });
TimingCallback procPassive(&proc, "pasv_time", "us",
                           "The time spent processing subscriptions by this process",
                           [](const meter::InstanceStack& s) {
                               return procTime(eventTiming(), s, 2);
                           });
// Nested in "proc", so each outer row has a full set of inner rows and the stack has to identify
// two queues. With 3 queues that makes 9 pairs, the outer being the updating process and the inner
// the subscribing one.
QueueTable subscr(&proc, "subscr");
TimingCallback subscrTiming(&subscr, "time", "us",
                            "The time spent processing subscriptions by the inner process, "
                            "because of updates by the outer process",
                            [](const meter::InstanceStack& s) {
                                return subscrTime(eventTiming(), s);
                            });
// Hangs directly under "event", so one row, the event type, is enough to identify an instance.
TypeTable type(&event, "type");
TimingCallback typeTiming(&type, "time", "us", "The time spent processing this type of event",
                          [](const meter::InstanceStack& s) { return typeTime(eventTiming(), s); });

// The counts below come from the journal's own metrics, but the sync timing comes from the block
// file object.
meter::Group journal(nullptr, "journal");
IntegerCounterCallback journalBytes(&journal, "bytes", "B", "Number of bytes written to journal",
                                    [] { return eng().journal.metrics().bytes; });
IntegerCounterCallback journalCommits(&journal, "commits", "", "Number of transactions commit'ed",
                                      [] { return eng().journal.metrics().commits; });
IntegerCounterCallback journalAborts(&journal, "aborts", "", "Number of transactions abort'ed",
                                     [] { return eng().journal.metrics().aborts; });
IntegerCounterCallback journalFlips(&journal, "flips", "", "Number of transactions flips",
                                    [] { return eng().journal.metrics().flips; });
// The storage engine keeps its timing in a type of its own, so the fields are copied one by one
// into the meter's record on each reading.
TimingCallback journalSync(&journal, "sync", "us", "Time spent sync'ing journal",
                           [](const meter::InstanceStack&) {
                               const mdb::SyncTiming& s = eng().file.syncTiming();
                               meter::TimingRecord r;
                               r.count = s.count;
                               r.minimum = s.minimum;
                               r.maximum = s.maximum;
                               r.total = s.total;
                               // Together with count and total, the sum of squares allows a
                               // variance to be worked out without keeping samples. For times 2
                               // and 4, count is 2, total 6 and the sum 20, which gives a mean of
                               // 3 and a variance of 20/2 - 9 = 1.
                               r.sum_squares = uint64_t(s.sumOfSquares);
                               return r;
                           });

// Read from the index store, not through eng() as the neighbouring groups are.
meter::Group indexGroup(nullptr, "index");
IntegerCounterCallback uniqDirect(&indexGroup, "uniq_direct_search", "",
                                  "Unique index direct searches",
                                  [] { return mdb::indexStore().uniqDirectSearches(); });
IntegerCounterCallback uniqGeneric(&indexGroup, "uniq_generic_search", "",
                                   "Unique index generic searches",
                                   [] { return mdb::indexStore().uniqGenericSearches(); });

// Hits and misses are published raw, and a reader works out the rate: 90 hits and 10 misses make
// 90 percent.
meter::Group buffercache(nullptr, "buffercache");
IntegerCounterCallback bufferHits(&buffercache, "hits", "", "Number of buffer cache hits",
                                  [] { return eng().cache.hits(); });
IntegerCounterCallback bufferMisses(&buffercache, "misses", "", "Number of buffer cache misses",
                                    [] { return eng().cache.misses(); });
// A gauge, as it reports a current size. The cache already gives the figure in kB, matching the
// unit stated here, so nothing is converted.
IntegerGaugeCallback bufferSize(&buffercache, "size", "kB", "Current size of buffer cache",
                                [] { return eng().cache.sizeKb(); });

// Requests are counted apart by whether the caller gave a hint, so hintfail is to be read against
// hint_calls: 20 failures in 100 hinted calls mean that a fifth of the hints did not help.
meter::Group alloc(nullptr, "alloc");
IntegerCounterCallback nohintCalls(&alloc, "nohint_calls", "",
                                   "Non-hinted MDB space allocation requests",
                                   [] { return eng().allocator.metrics().nohintCalls; });
IntegerCounterCallback hintCalls(&alloc, "hint_calls", "", "Hinted MDB space allocation requests",
                                 [] { return eng().allocator.metrics().hintCalls; });
IntegerCounterCallback hintfail(&alloc, "hintfail", "",
                                "Number of times the hint passed to the allocator failed to "
                                "provide a quick allocation",
                                [] { return eng().allocator.metrics().hintfail; });
IntegerCounterCallback lastfail(&alloc, "lastfail", "",
                                "Number of times the last-good block remembered by the allocator "
                                "failed to provide a quick allocation",
                                [] { return eng().allocator.metrics().lastfail; });
IntegerCounterCallback bloads(&alloc, "bloads", "",
                              "Number of full MDB blocks loaded from backing store for "
                              "placeholder search",
                              [] { return eng().allocator.metrics().bloads; });

}  // namespace

// The body is empty because the call itself is what matters. A linker takes an object file from a
// static library only when something refers to it; without such a reference the static objects
// above could be left out, and their metrics would be missing without any error.
void linkMetrics() {}

}  // namespace dbms
