// The merge of an agent's configuration: 2000 reported checks against 2000
// stored ones in 20 groups, 10 % of them changed (100 renamed, 50 new, 50
// gone), turned into the list of operations the dialogue sends
// (findCreateDelete and the two walks), beside SQLite computing the same
// three sets (creates, deletes of inactive checks, updates) by joins over
// two pre-loaded in-memory tables. The trees are copied afresh for every
// merge, outside the timing, since the merge takes their records.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench/mdb/sqlite_check.h"
#include "server/socketio/agent_conf_merge.h"

namespace {

// 20 groups of 100 checks give the numbers 0 to 1999. rows() picks its changes by that number
// modulo 20 and 40, and 2000 is a multiple of both, so the shares come out exact: 50 new, 50 gone
// and 100 renamed.
constexpr int kGroups = 20;
constexpr int kChecksPerGroup = 100;

// One check as both benchmarks are fed it. Group and key together identify it, since check5 exists
// in every group. rows() sets active on stored rows alone; reported rows keep false.
struct Row {
    std::string group;
    std::string key;
    std::string name;
    int32_t type;
    std::string unit;
    bool active;
};

// The reported and the stored rows: check c of group g; every 20th check
// renamed on the reported side, every 40th only reported, every 40th
// (offset 20) only stored; a quarter of the stored checks active.
void rows(std::vector<Row>& reported, std::vector<Row>& stored) {
    for (int g = 0; g < kGroups; ++g)
        for (int c = 0; c < kChecksPerGroup; ++c) {
            // The check's number across all groups. Check 10 of group 3 is 310, and 310 % 20 is
            // 10, so it is reported as "Check 10 renamed" and stored as "Check 10".
            const int n = g * kChecksPerGroup + c;
            Row row{"group" + std::to_string(g),  "check" + std::to_string(c),
                    "Check " + std::to_string(c), c % 4 == 0 ? 7 : 0,
                    c % 2 ? "%" : "B/s",          false};
            // Both flags need a multiple of 20 while a rename needs the remainder 10, so no check
            // is changed in two ways.
            const bool onlyReported = n % 40 == 0;
            const bool onlyStored = n % 40 == 20;
            if (!onlyStored) {
                // The new name goes into a copy, because row itself is stored below under the old
                // name.
                Row r = row;
                if (n % 20 == 10) r.name += " renamed";
                reported.push_back(r);
            }
            if (!onlyReported) {
                // The checks that are only stored have the numbers 20, 60, 100 and so on, all
                // multiples of 4. None of them is active, so the delete query's filter on active =
                // 0 keeps all 50.
                row.active = n % 4 == 1;
                stored.push_back(row);
            }
        }
}

// Builds a root with one level of groups and the checks below them. With stored set, groups and
// checks draw their ids from one counter: the first group gets 22.100 and its first check 1.101.
// Without it only the root is given an id.
socketio::ConfGroup tree(const std::vector<Row>& given, bool stored) {
    socketio::ConfGroup root;
    root.id = {22, 1};
    uint32_t id = 100;
    for (const Row& row : given) {
        // A reference to the slot in the map, which is null when the group is first met. The group
        // is made then and found again by later rows, so a group's rows need not be adjacent.
        auto& group = root.subgroups[row.group];
        if (group == nullptr) {
            group = std::make_unique<socketio::ConfGroup>();
            group->key = row.group;
            group->name = row.group;
            if (stored) group->id = {22, id++};
        }
        auto check = std::make_unique<socketio::ConfCheck>();
        check->key = row.key;
        check->name = row.name;
        check->checkType = row.type;
        check->unit = units::Unit(row.unit);
        check->descriptionGood = "good";
        check->descriptionWarn = "warn";
        check->descriptionAlert = "alert";
        check->active = row.active;
        if (stored) check->id = {1, id++};
        // emplace keeps the record already there, so a key repeated within one group would drop
        // the later row. rows() gives each check of a group its own key.
        group->checks.emplace(row.key, std::move(check));
    }
    return root;
}

// A deep copy of a tree of records.
void copyTree(const socketio::ConfGroup& from, socketio::ConfGroup& to) {
    // Of a group only these three fields, its subgroups and its checks are carried over, so a
    // further field that matters to the merge has to be added here. A check is copied whole by its
    // copy constructor. The target should be empty, since emplace does not replace an entry.
    to.id = from.id;
    to.key = from.key;
    to.name = from.name;
    for (const auto& [key, sub] : from.subgroups) {
        auto copy = std::make_unique<socketio::ConfGroup>();
        copyTree(*sub, *copy);
        to.subgroups.emplace(key, std::move(copy));
    }
    for (const auto& [key, check] : from.checks)
        to.checks.emplace(key, std::make_unique<socketio::ConfCheck>(*check));
}

// One entry of the list both benchmarks produce. The key is a string of its own, so the entry does
// not depend on the tree or the result row it was read from.
struct Operation {
    socketio::ConfOperation operation;
    std::string key;
};

void BM_MergeToOperations(benchmark::State& state) {
    std::vector<Row> reportedRows, storedRows;
    rows(reportedRows, storedRows);
    // Both trees are built once and stay const; each pass works on copies of them.
    const socketio::ConfGroup reportedTree = tree(reportedRows, false);
    const socketio::ConfGroup storedTree = tree(storedRows, true);
    std::size_t count = 0;
    for (auto _ : state) {
        state.PauseTiming();
        socketio::ConfGroup reported, stored, out;
        copyTree(reportedTree, reported);
        copyTree(storedTree, stored);
        // The result begins as an empty tree under the stored root's id. The two walks below start
        // from it and see only what findCreateDelete put there.
        out.id = stored.id;
        std::vector<Operation> operations;
        // Room for the 200 changed checks (50 + 50 + 100) and some more, so that growing the
        // vector does not add to the time.
        operations.reserve(256);
        state.ResumeTiming();

        socketio::findCreateDelete(reported, stored, out);
        std::vector<socketio::ConfGroup*> stack;
        socketio::ConfGroup* from = &out;
        // Each call goes on from the group returned by the last one, with the stack carrying the
        // position between calls. Both must be passed on unchanged, and a false result ends the
        // walk.
        while (auto next = socketio::nextGroupOperation(from, stack)) {
            operations.push_back({next->first->operation, next->first->key});
            from = next->first;
        }
        // The walk over the checks starts again at the root, so what the group walk left on the
        // stack is replaced.
        stack = {&out};
        // This walk reports its end by throwing no_more_checks, so each timed pass includes one
        // throw and catch.
        for (;;) {
            try {
                auto [check, parent] = socketio::nextCheckOperation(stack);
                operations.push_back({check->operation, check->key});
            } catch (const socketio::no_more_checks&) {
                break;
            }
        }
        count = operations.size();
        benchmark::DoNotOptimize(operations.data());

        state.PauseTiming();
        // The left-overs go outside the timing too.
        reported = socketio::ConfGroup();
        stored = socketio::ConfGroup();
        state.ResumeTiming();
    }
    state.counters["operations"] = static_cast<double>(count);
}
BENCHMARK(BM_MergeToOperations)->Unit(benchmark::kMicrosecond);

using mdbbench::check;

// Tables, rows and prepared statements are set up before the loop, so the time covers running the
// three queries and copying their keys into the list.
void BM_SqliteJoinsToOperations(benchmark::State& state) {
    std::vector<Row> reportedRows, storedRows;
    rows(reportedRows, storedRows);
    sqlite3* db = nullptr;
    check(sqlite3_open(":memory:", &db), db);
    // The primary key on group and key, without a rowid, makes each table a tree ordered by the
    // very columns the joins compare and the results are sorted by.
    const char* schema =
        "CREATE TABLE reported(grp TEXT, key TEXT, name TEXT, type INTEGER, unit TEXT, rmin REAL,"
        " rmax REAL, good TEXT, warn TEXT, alert TEXT, PRIMARY KEY(grp, key)) WITHOUT ROWID;"
        "CREATE TABLE stored(grp TEXT, key TEXT, name TEXT, type INTEGER, unit TEXT, rmin REAL,"
        " rmax REAL, good TEXT, warn TEXT, alert TEXT, active INTEGER, PRIMARY KEY(grp, key))"
        " WITHOUT ROWID;";
    check(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), db);
    for (const auto& [table, given] :
         {std::pair{"reported", &reportedRows}, std::pair{"stored", &storedRows}}) {
        sqlite3_stmt* insert = nullptr;
        // Five values are bound, the two limits are NULL and the three descriptions fixed. Only
        // the stored table has the column active, hence its sixth parameter, which is bound under
        // the same condition below.
        const std::string sql = std::string("INSERT INTO ") + table +
                                " VALUES(?,?,?,?,?,NULL,NULL,'good','warn','alert'" +
                                (std::string(table) == "stored" ? ",?)" : ")");
        check(sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr), db);
        for (const Row& r : *given) {
            sqlite3_bind_text(insert, 1, r.group.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, r.key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, r.name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 4, r.type);
            sqlite3_bind_text(insert, 5, r.unit.c_str(), -1, SQLITE_TRANSIENT);
            if (std::string(table) == "stored") sqlite3_bind_int(insert, 6, r.active);
            check(sqlite3_step(insert), db);
            // A statement that has been stepped must be reset before new values can be bound to
            // it.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
    }
    // The order matters, as the loop below turns a query's position into its operation. IS NOT
    // also compares NULLs: two missing limits count as equal, and a limit present on one side
    // alone counts as a change, which <> would miss.
    const char* queries[] = {
        // Creates.
        "SELECT r.grp, r.key FROM reported r LEFT JOIN stored s ON s.grp = r.grp AND"
        " s.key = r.key WHERE s.key IS NULL ORDER BY r.grp, r.key",
        // Deletes of inactive checks.
        "SELECT s.grp, s.key FROM stored s LEFT JOIN reported r ON r.grp = s.grp AND"
        " r.key = s.key WHERE r.key IS NULL AND s.active = 0 ORDER BY s.grp, s.key",
        // Updates.
        "SELECT r.grp, r.key FROM reported r JOIN stored s ON s.grp = r.grp AND s.key = r.key"
        " WHERE r.name IS NOT s.name OR r.type IS NOT s.type OR r.unit IS NOT s.unit OR"
        " r.rmin IS NOT s.rmin OR r.rmax IS NOT s.rmax OR r.good IS NOT s.good OR"
        " r.warn IS NOT s.warn OR r.alert IS NOT s.alert ORDER BY r.grp, r.key"};
    std::vector<sqlite3_stmt*> statements;
    for (const char* q : queries) {
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v2(db, q, -1, &s, nullptr), db);
        statements.push_back(s);
    }
    std::size_t count = 0;
    for (auto _ : state) {
        std::vector<Operation> operations;
        operations.reserve(256);
        for (std::size_t i = 0; i < statements.size(); ++i) {
            // Position plus one becomes the operation: 1 for creates, 2 for deletes, 3 for
            // updates. Column 1 is the key, and its text is copied at once because SQLite may
            // discard it at the next step.
            sqlite3_stmt* s = statements[i];
            while (sqlite3_step(s) == SQLITE_ROW)
                operations.push_back({static_cast<socketio::ConfOperation>(i + 1),
                                      reinterpret_cast<const char*>(sqlite3_column_text(s, 1))});
            // Makes the statement ready to run again in the next pass without preparing it anew.
            sqlite3_reset(s);
        }
        count = operations.size();
        benchmark::DoNotOptimize(operations.data());
    }
    state.counters["operations"] = static_cast<double>(count);
    // The statements go first, since sqlite3_close refuses to close a connection that still has
    // some.
    for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteJoinsToOperations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
