// The alert server's copies fed one large select result each: 20 000
// notification jobs into the job store, and 2 000 nodes with 10 checks
// each into the node and check copy (every check inheriting its node's
// group), beside the plain incremental subscriber with empty hooks on the
// same results in the same run. Target: the alert copies take at most 1.5
// times the plain subscriber's time.
#include <benchmark/benchmark.h>

#include <memory>

#include "common/class_names.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "server/alert/alert_config.h"
#include "server/alert/job_store.h"
#include "server/alert/node_checks.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace {

using Tree = std::unique_ptr<tql::select_result_t>;

// A bare result node without properties or children; the callers add both. All objects share one
// version.
Tree object(uint32_t class_, tql::id_t id) {
    auto n = std::make_unique<tql::select_result_t>();
    n->class_ = class_;
    n->id = std::move(id);
    n->version = tql::version_t{1, 0};
    return n;
}

void setGroup(tql::select_result_t& o, const tql::id_t& g) {
    tql::object_ref_t ref;
    ref.id = g;
    o.properties[alert::prop::alertGroup] = tql::property_object_t::create(alert::prop::alertGroup, ref);
}

// Named by the nodes in nodesResult() and defined with its members in BM_NodeChecks, so both have
// to use this id.
const tql::id_t kGroup{5, 1};

// Built once, at the first call, and then only read: feed() copies it for each iteration.
const tql::select_result_t& jobsResult() {
    static const Tree root = [] {
        Tree r = object(classid::Domain, tql::rootDomainId());
        for (uint32_t i = 0; i < 20000; ++i) {
            Tree j = object(classid::NotificationJob, {1, i + 1});
            // The methods run through 0 to 5 in turn. The due times repeat every 977 jobs, so the
            // jobs do not come sorted by time, and each time is shared by 20 or 21 of them.
            j->properties[alert::prop::method] = std::make_unique<tql::property_enum_t>(
                alert::prop::method, i % 6, alert::kPathTypeEnum);
            j->properties[alert::prop::transmissionDue] =
                tql::property_date_t::create(alert::prop::transmissionDue, 1'700'000'000 + i % 977);
            // Every tenth job, 2 000 in all, has worker node 1; the others have 0.
            j->properties[alert::prop::workerNode] =
                tql::property_uint_t::create(alert::prop::workerNode, i % 10 == 0 ? 1 : 0);
            r->children.emplace_back(std::move(j));
        }
        return r;
    }();
    return *root;
}

// Below the root there are 42 000 objects: 2 000 nodes, a check group in each, and 20 000 checks.
const tql::select_result_t& nodesResult() {
    static const Tree root = [] {
        Tree r = object(classid::Domain, tql::rootDomainId());
        setGroup(*r, {});
        for (uint32_t n = 0; n < 2000; ++n) {
            Tree node = object(classid::Node, {4, n + 1});
            setGroup(*node, kGroup);
            Tree group = object(classid::CheckGroup, {22, n + 1});
            for (uint32_t c = 0; c < 10; ++c) {
                // Numbered through across the nodes so that no id occurs twice: n = 1, c = 0 gives
                // 11, and the last check gets 20 000. The check holds the inherit marker, and the
                // check group above it has no alertGroup of its own; the real group stands at the
                // node.
                Tree check = object(classid::Check, {1, n * 10 + c + 1});
                setGroup(*check, alert::inheritFromNode());
                group->children.emplace_back(std::move(check));
            }
            node->children.emplace_back(std::move(group));
            r->children.emplace_back(std::move(node));
        }
        return r;
    }();
    return *root;
}

// The event owns its payload, so it gets a copy of the tree, made while the clock is stopped. The
// clock runs again for handleEvent() and for the freeing of whatever the event still holds on
// return. Callers must have set 77 as the expected number beforehand.
void feed(tql::IncrementalSubscriber& sub, const tql::select_result_t& result,
          benchmark::State& state) {
    state.PauseTiming();
    queues::event_of<queues::RETURN_TQL_SELECT> ev(0, 77);
    ev.payload.res.emplace_back(std::make_unique<tql::select_result_t>(result));
    state.ResumeTiming();
    sub.handleEvent(ev);
}

void BM_JobStore(benchmark::State& state) {
    setLogMask(0);
    for (auto _ : state) {
        // A new store in each iteration, so that the result always meets an empty one. Its
        // construction, its destruction and the nextJob() call are within the measured time.
        alert::JobsSubscriber store([](alert::Channel) { return true; });
        store.setInResponse(77);
        feed(store, jobsResult(), state);
        benchmark::DoNotOptimize(store.nextJob());
    }
}

void BM_JobsPlainSubscriber(benchmark::State& state) {
    for (auto _ : state) {
        tql::IncrementalSubscriber sub;
        sub.setInResponse(77);
        feed(sub, jobsResult(), state);
    }
}

void BM_NodeChecks(benchmark::State& state) {
    setLogMask(0);
    alert::AlertConfSubscriber conf;
    conf.setInResponse(78);
    {
        // The group with its three paths is fed to conf once, ahead of the timed loop, so it does
        // not count. conf expects 78 here, while the node copies expect the 77 that feed() uses.
        Tree root = object(classid::Domain, tql::rootDomainId());
        Tree g = object(classid::AlertGroup, kGroup);
        tql::object_set_t members;
        for (uint32_t p = 1; p <= 3; ++p) {
            tql::object_ref_t ref;
            ref.id = {6, p};
            members.insert(ref);
        }
        g->properties[1300] = tql::property_object_set_t::create(1300, members);
        root->children.emplace_back(std::move(g));
        queues::event_of<queues::RETURN_TQL_SELECT> ev(0, 78);
        ev.payload.res.emplace_back(std::move(root));
        conf.handleEvent(ev);
    }
    for (auto _ : state) {
        alert::NodeCheckSubscriber nodes(conf, [](const tql::id_t&, const std::set<tql::id_t>&) {});
        nodes.setInResponse(77);
        feed(nodes, nodesResult(), state);
        // Check {1, 5} is the fifth check of the first node, {4, 1}, and inherits kGroup from it.
        benchmark::DoNotOptimize(nodes.effectiveGroup({1, 5}));
    }
}

void BM_NodesPlainSubscriber(benchmark::State& state) {
    for (auto _ : state) {
        tql::IncrementalSubscriber sub;
        sub.setInResponse(77);
        feed(sub, nodesResult(), state);
    }
}

// No iteration count is set, so the library chooses one. The work is all in this process, with no
// daemon to wait for.
BENCHMARK(BM_JobStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobsPlainSubscriber)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeChecks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodesPlainSubscriber)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
