// A full update run over 200 nodes of 20 class-derived checks each, against
// a database stand-in in the process (BM_FullRun), beside the stand-in
// answering the same requests, recorded from such a run, with no engine
// logic (BM_RequestsOnly): the same selects, updates and message count.
// Every check has a value the configuration has changed, so each run sends
// 4,000 updates besides its selects. Reported: runs per second; the engine's
// own time is the difference. Target: the full run takes at most 1.5 times
// the requests alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "server/nodeclass/driver.h"

namespace {

using tql::id_t;

constexpr uint32_t kNodes = 200;
constexpr uint32_t kChecks = 20;
// The property on which the two sides differ: the configuration holds 9 and each node's check
// holds 5.
constexpr uint32_t kLimit = 510;
const id_t kRoot{0, 1};
const id_t kClass{49, 1};

std::unique_ptr<tql::select_result_t> object(uint32_t cls, const id_t& id) {
    auto o = std::make_unique<tql::select_result_t>();
    o->class_ = cls;
    o->id = id;
    o->version = tql::version_t{1, 1};
    return o;
}

// The name is read before p is moved from. In a single assignment the right side would be
// evaluated first, and p->name would then go through a null pointer.
void put(tql::select_result_t& o, std::unique_ptr<tql::property_t> p) {
    const uint32_t name = p->name;
    o.properties[name] = tql::property_ptr(std::move(p));
}

std::unique_ptr<tql::property_t> reference(uint32_t name, const id_t& id, uint32_t flags) {
    return tql::property_object_t::create(name, tql::object_ref_t{id, {}},
                                          static_cast<int32_t>(flags));
}

// The database's side: answers built once, handed out as copies.
class StandIn {
  public:
    // Builds three sets of answers: the class with its configuration tree, the flat list of nodes,
    // and one full tree per node. The group name "net" and the check names "check0" to "check19"
    // are the same in the configuration and in the node trees, and each check refers to its
    // configuration by id, so a change on one side needs the same change on the other.
    StandIn() {
        auto config = object(classid::NodeClassNodeConfig, id_t{68, 1});
        auto group = object(classid::NodeClassCheckGroupConfig, id_t{69, 1});
        put(*group, tql::property_string_t::create(1600, "net"));
        put(*group, tql::property_boolean_t::create(3554, false));
        for (uint32_t c = 0; c < kChecks; ++c) {
            auto check = object(classid::NodeClassCheckConfig, id_t{70, c});
            put(*check, tql::property_string_t::create(1600, "check" + std::to_string(c)));
            put(*check, tql::property_boolean_t::create(3554, false));
            put(*check, tql::property_boolean_t::create(3555, true));
            put(*check, tql::property_uint_t::create(kLimit, 9));
            group->children.emplace_back(std::move(check));
        }
        config->children.emplace_back(std::move(group));
        auto cls = object(classid::NodeClass, kClass);
        put(*cls, tql::property_string_t::create(54, "Servers"));
        put(*cls, tql::property_boolean_t::create(3552, false));
        put(*cls, tql::property_object_set_t::create(57, {}));
        cls->children.emplace_back(std::move(config));
        classes_ = object(classid::Domain, kRoot);
        classes_->children.emplace_back(std::move(cls));

        // This list carries only each node's name and its reference to the class. The checks are
        // in trees_, under the same node id, and are handed out when a single node is selected.
        nodes_ = object(classid::Domain, kRoot);
        for (uint32_t n = 0; n < kNodes; ++n) {
            auto node = object(classid::Node, id_t{4, n});
            put(*node, tql::property_string_t::create(54, "node" + std::to_string(n)));
            tql::object_set_t set{tql::object_ref_t{kClass, {}}};
            put(*node, tql::property_object_set_t::create(227, set));
            nodes_->children.emplace_back(std::move(node));

            auto tree = object(classid::Node, id_t{4, n});
            auto group = object(classid::CheckGroup, id_t{22, n});
            put(*group, tql::property_string_t::create(52, "net"));
            for (uint32_t c = 0; c < kChecks; ++c) {
                // Numbering by n * kChecks + c keeps check ids unique across nodes: check 4 of
                // node 3 is 64, and the last one is 199 * 20 + 19 = 3999.
                auto check = object(classid::Check, id_t{1, n * kChecks + c});
                put(*check,
                    tql::property_string_t::create(52, "check" + std::to_string(c), 0x80000));
                put(*check, tql::property_string_t::create(54, "Check", 0x80000));
                put(*check, tql::property_boolean_t::create(502, true));
                put(*check, reference(59, id_t{70, c}, 0x240000));
                put(*check, tql::property_boolean_t::create(60, true, 0x80000));
                // The value 5 against the configured 9 is what gives every check an update to
                // send.
                put(*check,
                    tql::property_uint_t::create(kLimit, 5, static_cast<int32_t>(0x80000000u)));
                group->children.emplace_back(std::move(check));
            }
            tree->children.emplace_back(std::move(group));
            // Trees are appended in node order, so the index equals the second part of the node
            // id; select() relies on this.
            trees_.push_back(std::move(tree));
        }
    }

    // Chooses the answer from the first root id and the shape of the pattern. A pattern with
    // children at kRoot is decided by the class of its first child, NodeClass or Node; a Node
    // pattern rooted at a known node id gets that node's tree. Any other request gets an empty
    // reply, and a request with no root id throws from at(0).
    dbms::Return_Tql_Select_Data select(const dbms::Tql_Select_Data& r) {
        dbms::Return_Tql_Select_Data reply;
        const id_t& root = r.root_ids.at(0);
        const tql::select_node_t& p = *r.pattern;
        if (root == kRoot && !p.next.empty()) {
            const uint32_t below = p.next[0]->class_;
            if (below == classid::NodeClass)
                reply.res.emplace_back(std::make_unique<tql::select_result_t>(*classes_));
            // Each reply is a deep enough copy to be owned by the caller, so the stored answers
            // stay as built from one run to the next.
            if (below == classid::Node)
                reply.res.emplace_back(std::make_unique<tql::select_result_t>(*nodes_));
        } else if (p.class_ == classid::Node && root.size() == 2 && root[1] < kNodes) {
            // The size and range tests come before the index is used, so an id of another length
            // or a node number of 200 or more gives an empty reply instead of a read past trees_.
            reply.res.emplace_back(std::make_unique<tql::select_result_t>(*trees_[root[1]]));
        }
        return reply;
    }

    // The select callback holds a pointer to this object, so the StandIn must outlive every copy
    // of the link.
    tqlutil::dbms_link link() {
        tqlutil::dbms_link l;
        l.select = [this](const dbms::Tql_Select_Data& r) { return select(r); };
        l.create = [](const dbms::Tql_Create_Data&) { return dbms::Return_Tql_Create_Data{}; };
        // An update is acknowledged with a fixed new version but not stored. The checks therefore
        // still read 5 on the next run, and each iteration has the same work as the first.
        l.update = [](const dbms::Tql_Update_Data&) {
            dbms::Return_Tql_Update_Data reply;
            reply.new_version = tql::version_t{2, 2};
            return reply;
        };
        l.deleteObject = [](const dbms::Tql_Delete_Data&) {
            return dbms::Return_Tql_Delete_Data{};
        };
        return l;
    }

  private:
    std::unique_ptr<tql::select_result_t> classes_;
    std::unique_ptr<tql::select_result_t> nodes_;
    std::vector<std::unique_ptr<tql::select_result_t>> trees_;
};

// Every request of one run, to be replayed.
struct Recorded {
    std::vector<dbms::Tql_Select_Data> selects;
    std::vector<dbms::Tql_Update_Data> updates;
};

// A frame link whose callbacks do nothing and whose serial is always 1. It is enough here because
// the benchmarks call the driver directly and feed the frame no events.
nodeclass::Frame::Link noLink() {
    return nodeclass::Frame::Link{[](const queues::event&) {}, [] { return 1; }, [](int32_t) {},
                                  [] {}};
}

void BM_FullRun(benchmark::State& state) {
    StandIn db;
    nodeclass::db_link link;
    link.tql = db.link();
    nodeclass::Engine engine(link);
    int64_t updates = 0;
    // The original callback is copied out before the member is replaced; calling through the
    // member inside the wrapper would recurse without end.
    auto count = engine.link.tql.update;
    engine.link.tql.update = [&](const dbms::Tql_Update_Data& r) {
        ++updates;
        return count(r);
    };
    nodeclass::Driver driver(engine, [](const queues::event&) {});
    nodeclass::Frame frame(engine, noLink(), driver.runs());
    for (auto _ : state) driver.update_all_nodeclasses(frame);
    // Checked after the timed loop: three iterations, for example, must have sent 3 * 200 * 20 =
    // 12,000 updates. A smaller number would mean the engine skipped work and the time could not
    // be compared.
    if (updates != static_cast<int64_t>(state.iterations() * kNodes * kChecks)) {
        state.SkipWithError("not every check was updated");
    }
}
BENCHMARK(BM_FullRun)->Unit(benchmark::kMillisecond);

void BM_RequestsOnly(benchmark::State& state) {
    StandIn db;
    Recorded recorded;
    {
        // One full run is made ahead of the timed loop to collect the requests. The wrappers refer
        // to locals of this block, so the engine, driver and frame that use them are confined to
        // it too.
        nodeclass::db_link link;
        link.tql = db.link();
        auto select = link.tql.select;
        auto update = link.tql.update;
        link.tql.select = [&](const dbms::Tql_Select_Data& r) {
            recorded.selects.push_back(r);
            return select(r);
        };
        link.tql.update = [&](const dbms::Tql_Update_Data& r) {
            recorded.updates.push_back(r);
            return update(r);
        };
        nodeclass::Engine engine(link);
        nodeclass::Driver driver(engine, [](const queues::event&) {});
        nodeclass::Frame frame(engine, noLink(), driver.runs());
        driver.update_all_nodeclasses(frame);
    }
    // The replay takes a new link without the recording wrappers, which would otherwise append to
    // the very vectors being iterated.
    tqlutil::dbms_link link = db.link();
    for (auto _ : state) {
        for (const auto& r : recorded.selects) benchmark::DoNotOptimize(link.select(r));
        for (const auto& r : recorded.updates) benchmark::DoNotOptimize(link.update(r));
    }
    state.counters["requests"] =
        static_cast<double>(recorded.selects.size() + recorded.updates.size());
}
BENCHMARK(BM_RequestsOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setLogMask(0);
    // Log lines of the run (category 0) would go to standard error.
    struct Quiet : logging::ParentLog {
        void logToParent(const std::string&, int32_t) override {}
    } quiet;
    // The log keeps a pointer to this local object, so it is cleared again before main returns.
    logging::setParentLog(&quiet);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    logging::setParentLog(nullptr);
    return 0;
}
