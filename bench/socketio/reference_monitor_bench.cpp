// A client session's access rules beside SQLite 3, in the same run, over the
// same rows: 100 000 result references of mixed access kinds (the grid kinds
// left out, since one of them asks the database), spread over a domain tree
// of five levels (root, then four children per domain down to 340 domains,
// with a user in every domain), judged for reading and for changing by a
// session of a first-level domain.
//
//   monitor   mayRead and mayChange of every reference, through the
//             monitor over the hierarchy table of the same tree;
//   sqlite    one query computing both answers for every row of an
//             in-memory table refs(kind, domain, owner), with the rule of
//             each kind as CASE expressions, a table of the kinds'
//             capability masks, and the tree as a closure table
//             closure(ancestor, descendant) WITHOUT ROWID (every domain
//             and user with each of its ancestors and itself).
//
// Items are references. Target: the monitor at least twice SQLite's rate.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/select_tree.h"
#include "server/socketio/reference_monitor.h"

namespace {

constexpr int kFanOut = 4;
constexpr int kLevels = 4;  // below the root
constexpr int kReferences = 100000;
// Access kinds of the mix: every kind but the grid's (27 to 31).
constexpr int kMixKinds[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 32, 33, 34, 35, 36, 37};

// One domain (or user) of the tree with its numeric id and its ancestors.
struct Tree {
    std::vector<int> parent;  // index to parent index; -1 for the root
    std::vector<bool> isUser;
    tql::select_result_t root;

    int add(int parentIndex, bool user) {
        parent.push_back(parentIndex);
        isUser.push_back(user);
        return static_cast<int>(parent.size()) - 1;
    }
};

tql::id_t idOf(int index, bool user) {
    return tql::id_t{user ? classid::User : classid::Domain, static_cast<uint32_t>(index + 1)};
}

void grow(Tree& tree, tql::select_result_t& node, int index, int level) {
    tql::select_result_t user;
    user.class_ = classid::User;
    const int u = tree.add(index, true);
    user.id = idOf(u, true);
    node.children.emplace_back(std::make_unique<tql::select_result_t>(std::move(user)));
    if (level == kLevels) return;
    for (int i = 0; i < kFanOut; ++i) {
        auto child = std::make_unique<tql::select_result_t>();
        child->class_ = classid::Domain;
        const int c = tree.add(index, false);
        child->id = idOf(c, false);
        grow(tree, *child, c, level + 1);
        node.children.emplace_back(std::move(child));
    }
}

struct Reference {
    int kind;
    int domain;  // tree index
    int owner;   // tree index of a user, or -1
};

struct World {
    Tree tree;
    std::vector<int> domains;
    std::vector<int> users;
    std::vector<Reference> refs;
    int sessionDomain = 0;  // the first first-level domain
    int sessionUser = 0;

    World() {
        const int root = tree.add(-1, false);
        tree.root.class_ = classid::Domain;
        tree.root.id = idOf(root, false);
        grow(tree, tree.root, root, 0);
        for (int i = 0; i < static_cast<int>(tree.parent.size()); ++i)
            (tree.isUser[i] ? users : domains).push_back(i);
        for (int d : domains)
            if (tree.parent[d] == root) {
                sessionDomain = d;
                break;
            }
        for (int u : users)
            if (tree.parent[u] == sessionDomain) sessionUser = u;
        std::mt19937 random(7);
        const int kinds = sizeof kMixKinds / sizeof kMixKinds[0];
        refs.reserve(kReferences);
        for (int i = 0; i < kReferences; ++i) {
            Reference r;
            r.kind = kMixKinds[random() % kinds];
            r.domain = domains[random() % domains.size()];
            // Two in three owned, one of those four by the session's user.
            const unsigned o = random() % 12;
            r.owner = o < 4 ? -1 : o < 6 ? sessionUser : users[random() % users.size()];
            refs.push_back(r);
        }
    }
};

const World& world() {
    static const World w;
    return w;
}

const std::vector<uint32_t> kCaps = {socketio::cap::Read,   socketio::cap::Nodes,
                                     socketio::cap::Checks, socketio::cap::Users,
                                     socketio::cap::Self,   socketio::cap::Reports};

void BM_Monitor(benchmark::State& state) {
    const World& w = world();
    tql::HierarchyManager hierarchy;
    hierarchy.rebuild(w.tree.root);
    socketio::DomainExportTable exports;
    socketio::ClientSession session;
    session.id = security::BigNum(1u);
    session.domainId = idOf(w.sessionDomain, false);
    session.userId = idOf(w.sessionUser, true);
    session.capabilities.insert(kCaps.begin(), kCaps.end());
    std::vector<tql::object_ref_t> refs;
    refs.reserve(w.refs.size());
    for (const Reference& r : w.refs)
        refs.push_back(tql::object_ref_t{
            tql::id_t{1, 1},
            tql::origin_t{idOf(r.domain, false), r.owner < 0 ? tql::id_t() : idOf(r.owner, true),
                          r.kind}});
    int64_t readable = 0, changeable = 0;
    for (auto _ : state) {
        socketio::ReferenceMonitor monitor(session, &hierarchy, nullptr, &exports);
        readable = changeable = 0;
        for (const tql::object_ref_t& r : refs) {
            readable += monitor.mayRead(r);
            changeable += monitor.mayChange(r);
        }
        benchmark::DoNotOptimize(readable);
        benchmark::DoNotOptimize(changeable);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(refs.size()));
    state.counters["readable"] = static_cast<double>(readable);
    state.counters["changeable"] = static_cast<double>(changeable);
}
BENCHMARK(BM_Monitor)->Unit(benchmark::kMillisecond);

void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string text = error != nullptr ? error : "sqlite error";
        sqlite3_free(error);
        throw std::runtime_error(text);
    }
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    return s;
}

// The capability masks: bit n for capability 902 + n.
constexpr int bit(uint32_t c) { return 1 << (c - socketio::cap::First); }

// The rule of every access kind as the monitor's tables have it: the kind,
// its reading rule (0 never, 1 always, 2 related, 3 covered, 4 owner or
// users, 5 owner or users and reports, 6 covered and reports), its change
// rule (0 never, 1 covered with the mask, 2 covered users or own with
// self, 3 covered owner with users or own with self, 4 the report owner
// rule) and the mask.
struct KindRow {
    int kind, read, change, mask;
};
const KindRow kKindRows[] = {
    {0, 2, 1, bit(socketio::cap::Domains)},
    {1, 3, 1, bit(socketio::cap::Nodes)},
    {2, 2, 1, bit(socketio::cap::Nodes)},
    {3, 3, 1, bit(socketio::cap::Checks)},
    {4, 3, 1, bit(socketio::cap::Nodes) | bit(socketio::cap::Checks) | bit(socketio::cap::Ack)},
    {5, 3, 2, 0},
    {6, 3, 2, 0},
    {7, 3, 1, bit(socketio::cap::Nodes)},
    {8, 3, 1, bit(socketio::cap::Checks)},
    {9, 3, 3, 0},
    {10, 4, 3, 0},
    {11, 3, 1, bit(socketio::cap::Users)},
    {12, 3, 1, bit(socketio::cap::Self)},
    {13, 3, 3, 0},
    {14, 4, 3, 0},
    {15, 3, 1, bit(socketio::cap::Users)},
    {16, 3, 1, bit(socketio::cap::Self)},
    {17, 3, 1, bit(socketio::cap::Checks)},
    {18, 3, 1, bit(socketio::cap::Groups)},
    {19, 5, 4, 0},
    {20, 3, 4, 0},
    {21, 6, 4, 0},
    {22, 3, 1, bit(socketio::cap::Reports)},
    {23, 6, 1, bit(socketio::cap::Reports)},
    {24, 2, 1, bit(socketio::cap::Domains)},
    {25, 3, 1, bit(socketio::cap::Domains)},
    {26, 2, 1, bit(socketio::cap::Domains)},
    {32, 1, 0, 0},
    {33, 1, 0, 0},
    {34, 1, 1, bit(socketio::cap::ClusterConf)},
    {35, 1, 0, 0},
    {36, 0, 0, 0},
    {37, 0, 0, 0},
};

void BM_SQLite(benchmark::State& state) {
    const World& w = world();
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    exec(db,
         "CREATE TABLE refs(kind INTEGER, domain INTEGER, owner INTEGER);"
         "CREATE TABLE kinds(kind INTEGER PRIMARY KEY, read INTEGER, change INTEGER, "
         "mask INTEGER);"
         "CREATE TABLE closure(ancestor INTEGER, descendant INTEGER, "
         "PRIMARY KEY(ancestor, descendant)) WITHOUT ROWID;");
    exec(db, "BEGIN");
    sqlite3_stmt* insert = prepare(db, "INSERT INTO refs VALUES(?, ?, ?)");
    for (const Reference& r : w.refs) {
        sqlite3_bind_int(insert, 1, r.kind);
        sqlite3_bind_int(insert, 2, r.domain);
        if (r.owner < 0)
            sqlite3_bind_null(insert, 3);
        else
            sqlite3_bind_int(insert, 3, r.owner);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    insert = prepare(db, "INSERT INTO kinds VALUES(?, ?, ?, ?)");
    for (const KindRow& k : kKindRows) {
        sqlite3_bind_int(insert, 1, k.kind);
        sqlite3_bind_int(insert, 2, k.read);
        sqlite3_bind_int(insert, 3, k.change);
        sqlite3_bind_int(insert, 4, k.mask);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    insert = prepare(db, "INSERT INTO closure VALUES(?, ?)");
    for (int i = 0; i < static_cast<int>(w.tree.parent.size()); ++i)
        for (int a = i; a >= 0; a = w.tree.parent[a]) {
            sqlite3_bind_int(insert, 1, a);
            sqlite3_bind_int(insert, 2, i);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
    sqlite3_finalize(insert);
    exec(db, "COMMIT");

    int caps = 0;
    for (uint32_t c : kCaps) caps |= bit(c);
    const std::string covers = "EXISTS(SELECT 1 FROM closure WHERE ancestor = :d AND descendant = ";
    const std::string coveredBy =
        "EXISTS(SELECT 1 FROM closure WHERE descendant = :d AND ancestor = ";
    auto has = [&](uint32_t c) { return "(:caps & " + std::to_string(bit(c)) + " != 0)"; };
    const std::string own = "(r.owner IS NOT NULL AND r.owner = :u)";
    const std::string sql =
        "SELECT SUM(readable), SUM(changeable) FROM (SELECT " + has(socketio::cap::Read) +
        " AND CASE k.read WHEN 0 THEN 0 WHEN 1 THEN 1"
        " WHEN 2 THEN " +
        covers + "r.domain) OR " + coveredBy +
        "r.domain)"
        " WHEN 3 THEN " +
        covers +
        "r.domain)"
        " WHEN 4 THEN " +
        own + " OR (" + has(socketio::cap::Users) + " AND " + covers +
        "r.owner))"
        " WHEN 5 THEN " +
        own + " OR (" + has(socketio::cap::Users) + " AND " + has(socketio::cap::Reports) +
        " AND " + covers +
        "r.owner))"
        " WHEN 6 THEN " +
        has(socketio::cap::Reports) + " AND " + covers +
        "r.domain)"
        " END AS readable,"
        " CASE k.change WHEN 0 THEN 0"
        " WHEN 1 THEN (:caps & k.mask) != 0 AND " +
        covers +
        "r.domain)"
        " WHEN 2 THEN (" +
        has(socketio::cap::Users) + " AND " + covers + "r.domain)) OR (" +
        has(socketio::cap::Self) + " AND " + own +
        ")"
        " WHEN 3 THEN (" +
        has(socketio::cap::Users) + " AND " + covers + "r.owner)) OR (" + has(socketio::cap::Self) +
        " AND " + own +
        ")"
        " WHEN 4 THEN " +
        has(socketio::cap::Reports) + " AND (" + own + " OR CASE WHEN r.owner IS NULL THEN " +
        covers + "r.domain) ELSE " + covers +
        "r.owner) END)"
        " END AS changeable"
        " FROM refs r LEFT JOIN kinds k ON k.kind = r.kind)";
    sqlite3_stmt* query = prepare(db, sql);
    sqlite3_bind_int(query, sqlite3_bind_parameter_index(query, ":d"), w.sessionDomain);
    sqlite3_bind_int(query, sqlite3_bind_parameter_index(query, ":u"), w.sessionUser);
    sqlite3_bind_int(query, sqlite3_bind_parameter_index(query, ":caps"), caps);
    int64_t readable = 0, changeable = 0;
    for (auto _ : state) {
        if (sqlite3_step(query) != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
        readable = sqlite3_column_int64(query, 0);
        changeable = sqlite3_column_int64(query, 1);
        sqlite3_reset(query);
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w.refs.size()));
    state.counters["readable"] = static_cast<double>(readable);
    state.counters["changeable"] = static_cast<double>(changeable);
}
BENCHMARK(BM_SQLite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
