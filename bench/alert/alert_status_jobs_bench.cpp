// 1 000 status changes of checks whose group holds 5 alert paths, made into
// status jobs by kelvun-alert's decisions against the real kelvun-dbms,
// beside the same sequence of selects, deletes and creates sent raw by a
// client in the same run (the queries each change costs at least: the
// object's pending jobs, each path's usages, each path's new job). Target:
// the decisions take at most 1.2 times the raw sequence.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "server/alert/alert_config.h"
#include "server/alert/job_store.h"
#include "server/alert/node_checks.h"
#include "server/alert/status_jobs.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace {

constexpr uint32_t kName = 51;
constexpr uint32_t kMembers = 1300;
constexpr uint32_t kStatus = 800;
constexpr int kChecks = 100;
// Ten rounds over the 100 objects; change() swaps the two statuses after each round.
constexpr int kChanges = 1000;
constexpr int kPaths = 5;

// Both benchmarks work on one World and so share its database, its link and its serial. The link's
// functions capture this, so a World has to stay at the address where it was built. conf is
// declared before nodes, which is built from *conf, and is therefore destroyed after it.
struct World {
    dbmstest::FakeDaemon d;
    int32_t serial = 0;
    tqlutil::dbms_link link;
    tql::id_t node;
    std::vector<tql::id_t> checks;
    std::vector<tql::id_t> paths;
    std::unique_ptr<alert::JobsSubscriber> jobs;
    std::unique_ptr<alert::AlertConfSubscriber> conf;
    std::unique_ptr<alert::NodeCheckSubscriber> nodes;

    // Hands back the id the database gave the new object. An empty id is not caught here; the
    // constructor tests the last one it got for a node.
    tql::id_t create(const tql::id_t& parent, uint32_t class_, tql::property_vector v) {
        dbms::Tql_Create_Data c;
        c.parent_id = parent;
        c.class_ = class_;
        c.properties = std::move(v);
        auto r = tqlutil::create(parent, class_, c.properties, 0, link);
        return r.new_id;
    }
    // A plain select of the pattern, handed to the copy as its first result.
    void fill(tql::IncrementalSubscriber& sub, std::unique_ptr<tql::select_node_t> pattern) {
        dbms::Tql_Select_Data s;
        s.root_ids = {tql::rootDomainId()};
        s.pattern = deep_ptr<tql::select_node_t>(std::move(pattern));
        // The subscriber has to expect the same number the event carries, so the number is read
        // from the event itself and set before handleEvent(). The payload is the answer to a real
        // select from the root domain.
        queues::event_of<queues::RETURN_TQL_SELECT> ev(0, 90 + serial);
        ev.payload = link.select(s);
        sub.setInResponse(ev.inresponse);
        sub.handleEvent(ev);
    }

    World() {
        setLogMask(0);
        // The empty database and the log mask have to be in place before start(), and requests go
        // out only once waitInitialized() has returned true.
        dbmstest::createEmptyDatabase(d.dbPath(), 4096, 4);
        d.config.log_mask = 0;
        d.start();
        if (!d.waitInitialized()) throw std::runtime_error("kelvun-dbms did not start");
        // Each of the four functions sends one request and returns its answer. They count up the
        // same serial, so no two requests of a World carry the same number.
        link.select = [this](const dbms::Tql_Select_Data& s) {
            return d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, s);
        };
        link.create = [this](const dbms::Tql_Create_Data& c) {
            return d.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial, c);
        };
        link.update = [this](const dbms::Tql_Update_Data& u) {
            return d.request<queues::RETURN_TQL_UPDATE, queues::TQL_UPDATE>(++serial, u);
        };
        link.deleteObject = [this](const dbms::Tql_Delete_Data& x) {
            return d.request<queues::RETURN_TQL_DELETE, queues::TQL_DELETE>(++serial, x);
        };

        // The objects are made in the order of their references: the paths are children of the
        // user, the group's member set holds the ids of the paths, and each node refers to the
        // group.
        tql::property_vector u;
        appendStringProperty(u, kName, "anna");
        appendStringProperty(u, 900, "Anna");
        appendStringProperty(u, 901, "secret");
        const tql::id_t user = create(tql::rootDomainId(), classid::User, std::move(u));
        tql::object_set_t members;
        for (int p = 0; p < kPaths; ++p) {
            tql::property_vector v;
            addEnumProperty(v, alert::prop::method, 4, alert::kPathTypeEnum);
            appendStringProperty(v, 1201, "anna@example.invalid");
            appendStringProperty(v, 2100, "mail " + std::to_string(p));
            paths.push_back(create(user, classid::AlertPath, std::move(v)));
            tql::object_ref_t ref;
            ref.id = paths.back();
            members.insert(ref);
        }
        tql::property_vector g;
        appendStringProperty(g, kName, "ops");
        g.emplace_back(tql::property_object_set_t::create(kMembers, members));
        const tql::id_t group = create(tql::rootDomainId(), classid::AlertGroup, std::move(g));
        // The changing objects: nodes of the group, each its own node.
        for (int c = 0; c < kChecks; ++c) {
            // The nodes differ in name only. All refer to the one group, so each change concerns
            // all five paths, and 1 000 changes write 5 000 jobs in a raw run.
            tql::property_vector n;
            appendStringProperty(n, kName, "node " + std::to_string(c));
            tql::object_ref_t ref;
            ref.id = group;
            addObjectProperty(n, alert::prop::alertGroup, ref);
            checks.push_back(create(tql::rootDomainId(), classid::Node, std::move(n)));
        }
        if (checks.back().empty()) throw std::runtime_error("objects not made");

        // The callback says true for every channel. conf and nodes get their select result once,
        // here, and are fed no event afterwards, so the groups and paths must not change during
        // the runs. jobs is given no result at all.
        jobs = std::make_unique<alert::JobsSubscriber>([](alert::Channel) { return true; });
        conf = std::make_unique<alert::AlertConfSubscriber>();
        nodes = std::make_unique<alert::NodeCheckSubscriber>(*conf, nullptr);
        fill(*conf, alert::alertConfPattern());
        fill(*nodes, alert::nodeCheckPattern());
    }
};

// Built at the first call. Both benchmarks call it ahead of their timed loop, so starting the
// daemon and making the objects is not measured. Later runs get the same World, including the jobs
// that earlier runs left in the database. If the constructor throws, the next call tries again.
World& world() {
    static World w;
    return w;
}

// The k-th change: warning and alert in turn.
alert::Object_Status_Change_Data change(World& w, int k) {
    // k % kChecks picks the object and k / kChecks the round. For k = 250 that is object 50 in
    // round 2, an even one, so 12 becomes 13; for k = 350 it is the same object going back from 13
    // to 12. The tenth round ends at 12, which is where the next run starts, so the old status
    // fits across runs too.
    alert::Object_Status_Change_Data c;
    c.object = w.checks[static_cast<size_t>(k % kChecks)];
    c.node = c.object;
    c.old_status = (k / kChecks) % 2 == 0 ? 12 : 13;
    c.new_status = (k / kChecks) % 2 == 0 ? 13 : 12;
    return c;
}

void BM_StatusChangesByTheDecisions(benchmark::State& state) {
    World& w = world();
    // The decisions query through the same link as the raw benchmark, so both sides pay for their
    // round trips in the same way.
    alert::Decisions d(w.link, *w.jobs, *w.conf, *w.nodes);
    d.loopStart = 0;
    for (auto _ : state)
        for (int k = 0; k < kChanges; ++k) alert::handleObjectStatusChange(d, change(w, k));
    // Every object is left with one pending job per path.
    auto domain = tql::select_node_t::create(classid::Domain, 0);
    // Counted after the timed loop: the jobs directly below the root domain. 100 objects with 5
    // paths make 500. A run that added jobs without deleting the earlier ones would leave more,
    // and a select without a result counts as 0; either way the benchmark throws.
    domain->addNext(tql::select_node_t::create(classid::NotificationJob, 0));
    auto all = tqlutil::selectOne(tql::rootDomainId(), std::move(domain), 0, w.link);
    const size_t pending = all ? all->children.size() : 0;
    if (pending != size_t(kChecks * kPaths)) throw std::runtime_error("the jobs were not made");
    state.counters["pending_jobs"] = double(pending);
}

// Tests whether an object property refers to id; used for the node and object of a job and for the
// path of a usage.
tql::condition_t objectIs(uint32_t property, const tql::id_t& id) {
    tql::object_ref_t ref;
    ref.id = id;
    return tql::condition_t{tql::property_object_t::create(property, ref), tql::REL_EQ};
}

// A change whose object has five pending jobs costs 16 calls: one select, five deletes, then a
// select and a create for each of the five paths. Without pending jobs, as in the first round on
// the new database, it is 11.
void BM_StatusChangesRaw(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        for (int k = 0; k < kChanges; ++k) {
            const alert::Object_Status_Change_Data c = change(w, k);
            // The three tests match what is written into each new job further down: node, object
            // and job type 0. They have to be changed together, or the next round would find
            // nothing to delete and the jobs would pile up.
            tql::condition_list where;
            where.push_back(objectIs(alert::prop::alertNotifyNode, c.node));
            where.push_back(objectIs(alert::prop::alertNotifyObject, c.object));
            where.push_back(tql::condition_t{
                std::make_unique<tql::property_enum_t>(alert::prop::alertNotifyJobType, 0,
                                                       alert::kJobTypeEnum),
                tql::REL_EQ});
            auto any = tql::select_node_t::create(classid::Dot, 0);
            any->addNext(tql::select_node_t::createWithWhere(classid::NotificationJob, where, 2));
            auto pending = tqlutil::selectOne(tql::rootDomainId(), std::move(any), 0, w.link);
            // No result means no pending job. The version passed with each delete is the one this
            // select has just read.
            if (pending)
                for (const auto& j : pending->children)
                    tqlutil::deleteObject(j->id, j->version, w.link);
            for (const tql::id_t& p : w.paths) {
                tql::condition_list byPath;
                byPath.push_back(objectIs(alert::prop::path, p));
                auto usages = tql::select_node_t::create(classid::Dot, 0);
                usages->addNext(
                    tql::select_node_t::createWithWhere(classid::AlertPathUsage, byPath, 2));
                // Nothing below depends on the usages found; the query is made for its cost alone.
                benchmark::DoNotOptimize(
                    tqlutil::select({c.node, c.object}, std::move(usages), 0, w.link));
                tql::property_vector v;
                tql::object_ref_t ref;
                ref.id = p;
                addObjectProperty(v, alert::prop::path, ref);
                addEnumProperty(v, alert::prop::method, 4, alert::kPathTypeEnum);
                ref.id = c.node;
                addObjectProperty(v, alert::prop::alertNotifyNode, ref);
                ref.id = c.object;
                addObjectProperty(v, alert::prop::alertNotifyObject, ref);
                addEnumProperty(v, alert::prop::alertNotifyJobType, 0, alert::kJobTypeEnum);
                // The one property that differs between rounds for the same object and path: round
                // 0 writes 13, round 1 writes 12.
                addEnumProperty(v, kStatus, static_cast<uint32_t>(c.new_status), alert::kStatusEnum);
                addDateProperty(v, alert::prop::transmissionDue, 1'700'000'000);
                tqlutil::create(tql::rootDomainId(), classid::NotificationJob, v, 0, w.link);
            }
        }
    }
}

// Raw first and decisions last, twice, so that both meet the database with
// the same pending jobs.
BENCHMARK(BM_StatusChangesRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// Real time is reported because much of the work is done in the kelvun-dbms process, which the CPU
// time of this one would leave out. One iteration is already 1 000 changes.
BENCHMARK(BM_StatusChangesByTheDecisions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// This second raw run starts with the 500 jobs of the run before it, whereas the first one started
// with none and had nothing to delete in its first round.
BENCHMARK(BM_StatusChangesRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StatusChangesByTheDecisions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
