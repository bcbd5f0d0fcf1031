// Node classes and the objects that inherit from them:
//
//   EncodeInheriting/d   the whole encoding of a check below a node that
//                        inherits through d levels: the node's check from
//                        a check configuration of node class d, whose
//                        configuration inherits from the same one of class
//                        d-1, down to class 1; its dependencies were
//                        translated to the node's counterparts when they
//                        were inherited
//   TranslateInherited/d the translation itself: the template's dependency
//                        set mapped onto the check's node, from the check's
//                        own inheritance chain
//   TreeBesideSqlite     a derived node class's configuration tree of 10^3
//                        entries (a group of the agent checks, 27 groups of
//                        36 check configurations each), every configuration
//                        inheriting from its counterpart in the base class,
//                        selected whole through the query engine with eight
//                        properties each (the names, the inheritance link,
//                        its own label and three inherited values); in
//                        turns with SQLite 3 selecting the same tree from a
//                        table of both classes' entries by a recursive CTE
//                        over the parent index and a join to the inherited
//                        entry for the values the derived entry leaves
//                        null, in the same run and directory: ours_us and
//                        sqlite_us per whole select and their ratio
//                        (target: ours within 2 times SQLite's time)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/dbcache/turns.h"
#include "bench/mdb/bench_dir.h"
#include "bench/mdb/sqlite_check.h"
#include "common/class_names.h"
#include "common/logging.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/tqlengine/result_node.h"
#include "server/database/tqlengine/select.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace {

using mdb::NodeId;
using mdbbench::check;
using namespace schematest;

constexpr uint32_t kInheritsFrom = 57;
constexpr uint32_t kDependsOn = 109;
constexpr uint32_t kFrequency = 501;
constexpr uint32_t kActive = 502;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kCheckType = 513;
constexpr uint32_t kAgentId = 520;
constexpr uint32_t kLabel = 2100;
constexpr uint32_t kNodeClasses = 227;
constexpr uint32_t kTag = 1600;
constexpr uint32_t kForAll = 3554;
constexpr uint32_t kAgentType = 0x10012;
constexpr uint32_t kBooleanCheck = 3;
constexpr int32_t kAgentChecks = 1;
constexpr uint32_t kJournalBlocks = 2048;
constexpr int kMaxDepth = 8;
constexpr int kGroups = 27;
constexpr int kConfigsPerGroup = 36;
constexpr uint32_t kTreeEntries = 1 + kGroups + kGroups * kConfigsPerGroup;
constexpr uint32_t kTurn = 4;

int64_t key(NodeId id) { return int64_t((uint64_t(id.first) << 32) | id.second); }

tql::property_ptr real(uint32_t id, double v) { return tql::property_real_t::create(id, v); }

NodeId groupConfig(NodeId parent, const std::string& tag) {
    return create(parent, classid::NodeClassCheckGroupConfig,
                  values({text(kTag, tag), flag(kForAll, false)}));
}

// A node class (derived from parent, when one is given) with its node
// configuration.
struct NodeClass {
    NodeId nodeClass;
    NodeId nodeConfig;
};

NodeClass nodeClass(NodeId domain, std::optional<NodeId> parent) {
    NodeClass c;
    tql::property_vector given = values({text(kName, freshName("class"))});
    given.push_back(parent ? objects(kInheritsFrom, {*parent}) : objects(kInheritsFrom, {}));
    c.nodeClass = create(domain, classid::NodeClass, std::move(given));
    c.nodeConfig = create(c.nodeClass, classid::NodeClassNodeConfig, values({}));
    return c;
}

// The values of a base class's check configuration: a few settings of its
// own (the rest left open, which the checks inheriting from it or from a
// derived class read as their defaults) and a dependency on the
// configuration before it in the group.
tql::property_vector baseConfig(const std::string& tag, std::optional<NodeId> before) {
    tql::property_vector given =
        values({text(kTag, tag), flag(kForAll, false), text(kTreeLabel, tag), text(kLongLabel, tag),
                number(kFrequency, 60), real(kWarnIfAbove, 80), text(kLabel, "base " + tag)});
    given.push_back(before ? objects(kDependsOn, {*before}) : objects(kDependsOn, {}));
    return given;
}

// A derived class's configuration: its identity and label, the rest
// inherited from its counterpart.
tql::property_vector derivedConfig(const std::string& tag, NodeId from) {
    return values({text(kTag, tag), flag(kForAll, false), text(kTreeLabel, tag),
                   text(kLongLabel, tag), text(kLabel, "derived " + tag), object(kInherits, from)});
}

class Sqlite {
  public:
    explicit Sqlite(const std::string& path) {
        check(sqlite3_open(path.c_str(), &db_), db_, "open");
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        exec("PRAGMA locking_mode=EXCLUSIVE");
        exec(
            "CREATE TABLE entries(id INTEGER PRIMARY KEY, parent INTEGER, class INTEGER, tag TEXT, "
            "forAll INTEGER, inherits INTEGER, frequency INTEGER, warnIfAbove REAL, label TEXT, "
            "dependsOn BLOB)");
        exec("CREATE INDEX entries_parent ON entries(parent)");
        check(sqlite3_prepare_v2(db_, "INSERT INTO entries VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                 -1, &insert_, nullptr),
              db_, "prepare insert");
        check(sqlite3_prepare_v2(db_,
                                 "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT e.id FROM "
                                 "entries e JOIN tree t ON e.parent = t.id) "
                                 "SELECT e.id, e.class, CASE WHEN e.forAll THEN '*' ELSE '1' || "
                                 "e.tag END, e.tag, e.forAll, e.inherits, e.label, "
                                 "COALESCE(e.frequency, p.frequency), "
                                 "COALESCE(e.warnIfAbove, p.warnIfAbove), "
                                 "COALESCE(e.dependsOn, p.dependsOn) "
                                 "FROM tree JOIN entries e ON e.id = tree.id "
                                 "LEFT JOIN entries p ON p.id = e.inherits",
                                 -1, &select_, nullptr),
              db_, "prepare select");
        exec("BEGIN");
    }
    ~Sqlite() {
        sqlite3_finalize(insert_);
        sqlite3_finalize(select_);
        sqlite3_close(db_);
    }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    struct Row {
        NodeId id, parent;
        uint32_t tqlClass = 0;
        std::string tag;
        bool forAll = false;
        std::optional<NodeId> inherits;
        std::optional<uint32_t> frequency;
        std::optional<double> warnIfAbove;
        std::optional<std::string> label;
        std::optional<std::vector<NodeId>> dependsOn;
    };
    // An entry with its identity only.
    static Row entry(NodeId id, NodeId parent, uint32_t tqlClass, std::string tag) {
        Row r;
        r.id = id;
        r.parent = parent;
        r.tqlClass = tqlClass;
        r.tag = std::move(tag);
        return r;
    }

    void insert(const Row& r) {
        sqlite3_bind_int64(insert_, 1, key(r.id));
        sqlite3_bind_int64(insert_, 2, key(r.parent));
        sqlite3_bind_int64(insert_, 3, r.tqlClass);
        sqlite3_bind_text(insert_, 4, r.tag.c_str(), int(r.tag.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert_, 5, r.forAll);
        bindOptional(6, r.inherits, [&](NodeId v) { sqlite3_bind_int64(insert_, 6, key(v)); });
        bindOptional(7, r.frequency, [&](uint32_t v) { sqlite3_bind_int64(insert_, 7, v); });
        bindOptional(8, r.warnIfAbove, [&](double v) { sqlite3_bind_double(insert_, 8, v); });
        bindOptional(9, r.label, [&](const std::string& v) {
            sqlite3_bind_text(insert_, 9, v.c_str(), int(v.size()), SQLITE_TRANSIENT);
        });
        bindOptional(10, r.dependsOn, [&](const std::vector<NodeId>& v) {
            std::vector<int64_t> keys;
            for (NodeId id : v) keys.push_back(key(id));
            sqlite3_bind_blob(insert_, 10, keys.data(), int(keys.size() * sizeof(int64_t)),
                              SQLITE_TRANSIENT);
        });
        check(sqlite3_step(insert_), db_, "insert");
        sqlite3_reset(insert_);
    }
    void commit() { exec("COMMIT"); }

    // The whole tree below root with the values the rows inherit; the
    // number of entries.
    uint32_t selectTree(NodeId root) {
        sqlite3_bind_int64(select_, 1, key(root));
        uint32_t rows = 0;
        int rc;
        while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
            ++rows;
            for (int c = 0; c < 10; ++c) {
                switch (sqlite3_column_type(select_, c)) {
                    case SQLITE_INTEGER:
                        benchmark::DoNotOptimize(sqlite3_column_int64(select_, c));
                        break;
                    case SQLITE_FLOAT:
                        benchmark::DoNotOptimize(sqlite3_column_double(select_, c));
                        break;
                    case SQLITE_TEXT:
                        benchmark::DoNotOptimize(sqlite3_column_text(select_, c));
                        break;
                    case SQLITE_BLOB:
                        benchmark::DoNotOptimize(sqlite3_column_blob(select_, c));
                        break;
                    default:
                        break;
                }
            }
        }
        check(rc, db_, "select");
        sqlite3_reset(select_);
        return rows;
    }

  private:
    template <class T, class Bind>
    void bindOptional(int column, const std::optional<T>& v, Bind bind) {
        if (v)
            bind(*v);
        else
            sqlite3_bind_null(insert_, column);
    }
    void exec(const char* sql) {
        check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_, sql);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
};

NodeId agentCheck(NodeId group, const std::string& agentId, NodeId from) {
    return create(group, classid::Check,
                  values({text(kAgentId, agentId), text(kName, agentId),
                          enumeration(kCheckType, kBooleanCheck, kAgentType), flag(kActive, false),
                          object(kInherits, from)}));
}

struct World {
    World() : dir("kelvun-node-class-bench"), sqlite((dir.path / "tree.sqlite").string()) {
        setLogMask(0);
        dbtest::openFixtureDatabase(kJournalBlocks);
        domain = openSchemaWorld();
        dbcache::setCacheLimits(1u << 20, 1u << 20, 1u << 20);
        buildChains();
        buildTrees();
    }

    // Node classes 1 to kMaxDepth, each derived from the one before, each
    // with the agent checks' group web holding cpu and load (load depending
    // on cpu); node d uses class d.
    void buildChains() {
        std::optional<NodeId> parentClass;
        std::optional<NodeId> cpu, load;
        for (int d = 1; d <= kMaxDepth; ++d) {
            NodeClass c = nodeClass(domain, parentClass);
            NodeId web = groupConfig(groupConfig(c.nodeConfig, "agentchecks"), "web");
            NodeId newCpu =
                cpu ? create(web, classid::NodeClassCheckConfig, derivedConfig("cpu", *cpu))
                    : create(web, classid::NodeClassCheckConfig, baseConfig("cpu", {}));
            NodeId newLoad =
                load ? create(web, classid::NodeClassCheckConfig, derivedConfig("load", *load))
                     : create(web, classid::NodeClassCheckConfig, baseConfig("load", newCpu));
            cpu = newCpu;
            load = newLoad;
            parentClass = c.nodeClass;

            NodeId node = create(
                domain, classid::Node,
                values({text(kName, freshName("node")), objects(kNodeClasses, {c.nodeClass})}));
            NodeId group = dbtest::freshId();
            handlerOf(node)
                ->subHandler(kAgentChecks, 0)
                ->tqlCreate(mdb::toId(group), classid::CheckGroup, {11, 900000 + uint32_t(d)},
                            values({text(kAgentId, "web"), text(kName, "Web")}), 0);
            agentCheck(group, "cpu", *cpu);
            inheriting.push_back(agentCheck(group, "load", *load));
        }
    }

    // The base class's tree and the derived class's, on both sides.
    void buildTrees() {
        NodeClass base = nodeClass(domain, {});
        NodeClass derived = nodeClass(domain, base.nodeClass);
        treeRoot = derived.nodeConfig;
        for (const NodeClass* c : {&base, &derived})
            sqlite.insert(
                Sqlite::entry(c->nodeConfig, c->nodeClass, classid::NodeClassNodeConfig, ""));
        NodeId baseAgent = groupConfig(base.nodeConfig, "agentchecks");
        NodeId derivedAgent = groupConfig(derived.nodeConfig, "agentchecks");
        sqlite.insert(Sqlite::entry(baseAgent, base.nodeConfig, classid::NodeClassCheckGroupConfig,
                                    "agentchecks"));
        sqlite.insert(Sqlite::entry(derivedAgent, derived.nodeConfig,
                                    classid::NodeClassCheckGroupConfig, "agentchecks"));
        for (int g = 0; g < kGroups; ++g) {
            const std::string groupTag = "group" + std::to_string(g);
            NodeId baseGroup = groupConfig(baseAgent, groupTag);
            NodeId derivedGroup = groupConfig(derivedAgent, groupTag);
            sqlite.insert(
                Sqlite::entry(baseGroup, baseAgent, classid::NodeClassCheckGroupConfig, groupTag));
            sqlite.insert(Sqlite::entry(derivedGroup, derivedAgent,
                                        classid::NodeClassCheckGroupConfig, groupTag));
            std::optional<NodeId> before;
            for (int k = 0; k < kConfigsPerGroup; ++k) {
                const std::string tag = "check" + std::to_string(k);
                NodeId b =
                    create(baseGroup, classid::NodeClassCheckConfig, baseConfig(tag, before));
                NodeId d =
                    create(derivedGroup, classid::NodeClassCheckConfig, derivedConfig(tag, b));
                Sqlite::Row row = Sqlite::entry(b, baseGroup, classid::NodeClassCheckConfig, tag);
                row.frequency = 60;
                row.warnIfAbove = 80;
                row.label = "base " + tag;
                row.dependsOn = before ? std::vector<NodeId>{*before} : std::vector<NodeId>{};
                sqlite.insert(row);
                Sqlite::Row derivedRow =
                    Sqlite::entry(d, derivedGroup, classid::NodeClassCheckConfig, tag);
                derivedRow.inherits = b;
                derivedRow.label = "derived " + tag;
                sqlite.insert(derivedRow);
                before = b;
            }
        }
        sqlite.commit();
    }

    mdbbench::BenchDir dir;
    Sqlite sqlite;
    NodeId domain;
    // The inheriting check of each depth, depth 1 first.
    std::vector<NodeId> inheriting;
    NodeId treeRoot;
};

World& world() {
    try {
        // Destroyed at exit, which removes the SQLite side's directory.
        static World w;
        return w;
    } catch (const error::Exception& e) {
        // The set-up's refusal says what the tree lacks.
        throw std::runtime_error("set-up: " + e.text());
    }
}

void EncodeInheriting(benchmark::State& state) {
    World& w = world();
    const NodeId id = w.inheriting.at(size_t(state.range(0) - 1));
    tqlengine::TqlObjectHandlerRef handler = handlerOf(id);
    tql::select_node_t all;
    all.flags = 2;
    for (auto _ : state) {
        tql::property_map map;
        handler->tqlEncode(all, map);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EncodeInheriting)->DenseRange(1, kMaxDepth)->Unit(benchmark::kMicrosecond);

void TranslateInherited(benchmark::State& state) {
    World& w = world();
    const NodeId id = w.inheriting.at(size_t(state.range(0) - 1));
    tqlengine::TqlObjectHandlerRef handler = handlerOf(id);
    dbcache::ObjectHandler& object = objectOf(handler);
    for (auto _ : state) {
        dbcache::InheritanceChain chain(object.storageRef());
        mdb::PropertyList<mdb::PropertyNodeId> dependsOn(kDependsOn);
        dependsOn.load(chain.level(1));
        chain.translateNodeIdSetProperty(dependsOn, object);
        if (dependsOn.elements.size() != 1) throw std::runtime_error("not translated");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TranslateInherited)->DenseRange(1, kMaxDepth)->Unit(benchmark::kMicrosecond);

// The objects of a result tree.
uint32_t count(const tqlengine::ResultNode& node) {
    uint32_t n = 1;
    for (const auto& [internal, child] : node.children)
        if (child) n += count(*child);
    return n;
}

void TreeBesideSqlite(benchmark::State& state) {
    World& w = world();
    tql::select_node_t everything;
    everything.class_ = tqlengine::kAnyClass;
    everything.flags = tqlengine::kStepRecursive;
    everything.wanted_properties = {kSiblingName, kTag,       kForAll,      kInherits,
                                    kLabel,       kFrequency, kWarnIfAbove, kDependsOn};
    const std::set<tql::id_t> roots = {mdb::toId(w.treeRoot)};
    auto ours = [&](uint32_t) {
        tqlengine::ResultList results;
        tqlengine::selectRoots(results, roots, &everything, 0, false);
        if (results.size() != 1 || count(*results.front()) != kTreeEntries + 1)
            throw std::runtime_error("our select missed entries");
    };
    auto theirs = [&](uint32_t) {
        if (w.sqlite.selectTree(w.treeRoot) != kTreeEntries + 1)
            throw std::runtime_error("the CTE missed entries");
    };
    dbcachebench::turns(state, kTurn, ours, theirs);
    state.counters["entries"] = kTreeEntries;
}
BENCHMARK(TreeBesideSqlite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
