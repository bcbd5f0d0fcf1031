// Creating, updating and deleting stored objects through their handlers,
// beside SQLite 3 doing INSERT, UPDATE and DELETE of the same rows in the
// same run and directory: a table t(id INTEGER PRIMARY KEY, parent,
// active_parent, inherits, master_id, type, name, comment, version) with
// secondary indexes on parent, active_parent, inherits and master_id, in
// WAL mode with exclusive locking (one process owns the file).
//
//   asynchronous  each operation commits on its own without waiting for
//                 the disk, beside SQLite with synchronous=NORMAL;
//   synchronous   each operation commits and waits for the disk, beside
//                 SQLite with synchronous=FULL (a second file).
//
// The counters give each side's time per operation, their ratio, and the
// fsync, fdatasync and synchronous msync calls per operation of each side, counted over a
// further round off the clock.
//
// Targets: asynchronous at least as fast as SQLite NORMAL (ratio at most
// 1); synchronous within 1.5 times of SQLite FULL.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/dbcache/turns.h"
#include "bench/mdb/bench_dir.h"
#include "bench/mdb/sqlite_check.h"
#include "common/class_names.h"
#include "common/logging.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/mdb/storage.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbcache/object_model_fixture.h"
#include "tests/server/database/mdb/test_db.h"

namespace {

uint64_t syncCalls = 0;

}  // namespace

// Every flush of either side (the journal is a mapping) passes here, so that it can be counted.
extern "C" int fsync(int fd) {
    using Fn = int (*)(int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    ++syncCalls;
    return real(fd);
}

extern "C" int msync(void* address, size_t length, int flags) {
    using Fn = int (*)(void*, size_t, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "msync"));
    if ((flags & MS_SYNC) != 0) ++syncCalls;
    return real(address, length, flags);
}

extern "C" int fdatasync(int fd) {
    using Fn = int (*)(int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
    ++syncCalls;
    return real(fd);
}

namespace {

using mdb::NodeId;
using tqlengine::TqlObjectHandlerRef;

constexpr uint32_t kTurn = 32;
// Rounds off the clock for the flush counts.
constexpr uint32_t kCountRound = 64;
// A journal of 16 MiB, as the storage engine's own benchmarks use.
constexpr uint32_t kJournalBlocks = 2048;

using mdbbench::check;

int64_t key(NodeId id) { return int64_t((uint64_t(id.first) << 32) | id.second); }

// One SQLite database of the comparison with its statements.
class Sqlite {
  public:
    Sqlite(const std::string& path, const char* synchronous) {
        check(sqlite3_open(path.c_str(), &db_), db_, "open");
        exec("PRAGMA journal_mode=WAL");
        exec((std::string("PRAGMA synchronous=") + synchronous).c_str());
        exec("PRAGMA locking_mode=EXCLUSIVE");
        exec(
            "CREATE TABLE t(id INTEGER PRIMARY KEY, parent INTEGER, active_parent INTEGER, "
            "inherits INTEGER, master_id INTEGER, type INTEGER, name TEXT, comment TEXT, "
            "version INTEGER)");
        exec("CREATE INDEX t_parent ON t(parent)");
        exec("CREATE INDEX t_active_parent ON t(active_parent)");
        exec("CREATE INDEX t_inherits ON t(inherits)");
        exec("CREATE INDEX t_master_id ON t(master_id)");
        prepare(insert_, "INSERT INTO t VALUES(?, ?, NULL, NULL, NULL, 7, ?, NULL, ?)");
        prepare(update_, "UPDATE t SET comment = ?, version = ? WHERE id = ?");
        prepare(delete_, "DELETE FROM t WHERE id = ?");
    }
    ~Sqlite() {
        for (sqlite3_stmt* s : {insert_, update_, delete_}) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    void insert(NodeId id, NodeId parent, const std::string& name, int64_t version) {
        sqlite3_bind_int64(insert_, 1, key(id));
        sqlite3_bind_int64(insert_, 2, key(parent));
        sqlite3_bind_text(insert_, 3, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert_, 4, version);
        run(insert_);
    }
    void update(NodeId id, const std::string& comment, int64_t version) {
        sqlite3_bind_text(update_, 1, comment.c_str(), int(comment.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(update_, 2, version);
        sqlite3_bind_int64(update_, 3, key(id));
        run(update_);
    }
    void remove(NodeId id) {
        sqlite3_bind_int64(delete_, 1, key(id));
        run(delete_);
    }

  private:
    void exec(const char* sql) {
        check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_, sql);
    }
    void prepare(sqlite3_stmt*& s, const char* sql) {
        check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr), db_, sql);
    }
    void run(sqlite3_stmt* s) {
        check(sqlite3_step(s), db_, "step");
        sqlite3_reset(s);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* update_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
};

struct World {
    World()
        : dir("kelvun-object-model-bench"),
          normal((dir.path / "normal.sqlite").string(), "NORMAL"),
          full((dir.path / "full.sqlite").string(), "FULL") {
        setLogMask(1);
        mdbtest::DbShape shape;
        shape.journalBlocks = kJournalBlocks;
        const std::string database = (dir.path / "main.odb").string();
        mdbtest::createDatabaseFiles(database, shape);
        dbtest::openDatabaseFile(database, true);
        domain = objtest::openObjectWorld();
        dbcache::setCacheLimits(1u << 20, 1u << 20, 1u << 20);
        dbcache::idResolver().resumeCascadingDelete();
        parent = domain;
    }

    mdbbench::BenchDir dir;
    Sqlite normal;
    Sqlite full;
    NodeId domain;
    // Where new objects go: a fresh domain for every kTurn of them, so
    // that the primary-key check among siblings stays as small as a
    // server's usual parent makes it.
    NodeId parent;
    int64_t version = 0;
    // Names stay unique among the domain's children across runs.
    uint64_t serial = 0;
};

World& world() {
    static World w;
    return w;
}

tql::version_t nextVersion(World& w) { return {11, ++w.version}; }

// One operation of ours, optionally inside a transaction of its own that
// ends waiting for the disk.
template <class Op>
void ours(bool synchronous, Op op) {
    if (!synchronous) {
        op();
        return;
    }
    mdb::beginTransaction();
    op();
    mdb::endTransaction(false);
}

NodeId createOurs(World& w, bool synchronous, const std::string& name, uint32_t tqlClass,
                  NodeId below) {
    NodeId id = dbtest::freshId();
    ours(synchronous, [&] {
        TqlObjectHandlerRef parent = dbcache::idResolver().getHandler(below);
        tql::property_vector values;
        tql::appendStringProperty(values, objtest::kName, name);
        parent->tqlCreate(mdb::toId(id), tqlClass, nextVersion(w), values, 0);
    });
    return id;
}

NodeId createOurs(World& w, bool synchronous, const std::string& name) {
    return createOurs(w, synchronous, name, classid::Node, w.parent);
}

// The next kTurn objects of either side go below a new domain.
void newParent(World& w) {
    w.parent = createOurs(w, false, "d" + std::to_string(++w.serial), classid::Domain, w.domain);
}

void updateOurs(World& w, bool synchronous, NodeId id, const std::string& comment) {
    ours(synchronous, [&] {
        TqlObjectHandlerRef h = dbcache::idResolver().getHandler(id);
        tql::property_vector values;
        tql::appendStringProperty(values, objtest::kComment, comment);
        h->setWatched(true);
        h->tqlUpdate(h->tqlVersion(), nextVersion(w), values, 0);
        h->setWatched(false);
    });
}

void deleteOurs(World& w, bool synchronous, NodeId id) {
    ours(synchronous, [&] {
        TqlObjectHandlerRef h = dbcache::idResolver().getHandler(id);
        h->tqlDelete(h->tqlVersion(), nextVersion(w), 0);
        dbcache::idResolver().erase(h.release(), {});
    });
    // The tombstone goes in the background, off the operation.
    while (dbcache::idResolver().hasWork()) dbcache::idResolver().doWork();
}

// Objects made off the clock for the updates and deletes.
struct Pool {
    std::vector<NodeId> ours;
    std::vector<NodeId> theirs;
};

Pool fill(World& w, Sqlite& sqlite, uint32_t count) {
    Pool p;
    for (uint32_t i = 0; i < count; ++i) {
        if (i % kTurn == 0) newParent(w);
        std::string name = "pool " + std::to_string(++w.serial);
        p.ours.push_back(createOurs(w, false, name));
        NodeId id = dbtest::freshId();
        sqlite.insert(id, w.parent, name, w.version);
        p.theirs.push_back(id);
    }
    return p;
}

// The flush calls per operation of each side, over a round off the clock.
template <class Ours, class Theirs>
void countFlushes(benchmark::State& state, Ours ours, Theirs theirs) {
    uint64_t before = syncCalls;
    for (uint32_t i = 0; i < kCountRound; ++i) ours(i);
    uint64_t mid = syncCalls;
    for (uint32_t i = 0; i < kCountRound; ++i) theirs(i);
    state.counters["ours_fsyncs"] = double(mid - before) / kCountRound;
    state.counters["sqlite_fsyncs"] = double(syncCalls - mid) / kCountRound;
}

void BM_Create(benchmark::State& state) {
    World& w = world();
    const bool synchronous = state.range(0) != 0;
    Sqlite& sqlite = synchronous ? w.full : w.normal;
    auto o = [&](uint32_t) { createOurs(w, synchronous, "c" + std::to_string(++w.serial)); };
    auto t = [&](uint32_t) {
        sqlite.insert(dbtest::freshId(), w.parent, "c" + std::to_string(++w.serial), ++w.version);
    };
    newParent(w);
    dbcachebench::turns(state, kTurn, o, t, [&](uint32_t, uint32_t) { newParent(w); });
    newParent(w);
    countFlushes(state, o, t);
}

void BM_Update(benchmark::State& state) {
    World& w = world();
    const bool synchronous = state.range(0) != 0;
    Sqlite& sqlite = synchronous ? w.full : w.normal;
    Pool p = fill(w, sqlite, 256);
    auto o = [&](uint32_t k) {
        updateOurs(w, synchronous, p.ours[k % p.ours.size()], "u" + std::to_string(++w.serial));
    };
    auto t = [&](uint32_t k) {
        sqlite.update(p.theirs[k % p.theirs.size()], "u" + std::to_string(++w.serial), ++w.version);
    };
    dbcachebench::turns(state, kTurn, o, t);
    countFlushes(state, o, t);
}

void BM_Delete(benchmark::State& state) {
    World& w = world();
    const bool synchronous = state.range(0) != 0;
    Sqlite& sqlite = synchronous ? w.full : w.normal;
    Pool p;
    // Each turn deletes objects made off the clock before it.
    auto refill = [&](uint32_t, uint32_t) {
        Pool more = fill(w, sqlite, kTurn);
        p.ours.insert(p.ours.end(), more.ours.begin(), more.ours.end());
        p.theirs.insert(p.theirs.end(), more.theirs.begin(), more.theirs.end());
    };
    refill(0, 0);
    size_t nextOurs = 0, nextTheirs = 0;
    auto o = [&](uint32_t) { deleteOurs(w, synchronous, p.ours[nextOurs++]); };
    auto t = [&](uint32_t) { sqlite.remove(p.theirs[nextTheirs++]); };
    dbcachebench::turns(state, kTurn, o, t, refill);
    refill(0, 0);
    refill(0, 0);
    countFlushes(state, o, t);
}

BENCHMARK(BM_Create)->Arg(0)->Arg(1)->ArgName("synchronous")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Update)->Arg(0)->Arg(1)->ArgName("synchronous")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Delete)->Arg(0)->Arg(1)->ArgName("synchronous")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
