// The property schemas beside SQLite 3, in the same run, over 256 objects
// of 40 properties (unsigned and signed numbers, texts, flags, reals,
// dates and enumerations) and a table of 256 rows of the same 40 columns:
//
//   encode     encodeInto of every property of one stored object into a
//              property map (its chain loaded per object, one owned client
//              value per property, as a select builds them), beside one
//              row read by a prepared SELECT (sqlite3_step and one
//              sqlite3_column_* per column, the pages cached);
//   serialize  serialize of the object's 40 loaded slots into the
//              serialization cache, beside an UPDATE of the row's 40
//              columns inside an open transaction; neither commits.
//
// Targets: encode within 2 times of SQLite's read, serialize within 1.5
// times of SQLite's write. The "Turns" benchmarks run both in turns within
// one loop and report their ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/dbcache/turns.h"
#include "bench/mdb/bench_dir.h"
#include "bench/mdb/sqlite_check.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/property_enum.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/storage.h"
#include "tests/server/database/dbcache/fixture.h"

namespace {

// Objects and rows are numbered from 0 to 255 and properties from 0 to 39, and the values are
// computed from those two numbers by numberOf and textOf. Store fills both sides once, and the
// benchmarks then walk the objects in a ring, one side per loop or both in turns. The serialize
// runs need loadSlots first, and SQLite's timed updates run inside a transaction that is rolled
// back at the end.
constexpr uint32_t kObjects = 256;
constexpr uint32_t kProperties = 40;
// Property i carries the number 4000 + i both in its schema and in its stored form; the two must
// agree for a schema to find the value written for it.
constexpr uint32_t kFirstNumber = 4000;
// Operations per turn of the side-by-side runs, so that the clock is read
// rarely.
constexpr uint32_t kTurn = 64;

// schemaOf and storedOf need a case for each enumerator and throw without one, while bindRow and
// readRow treat whatever is neither text nor real as an integer.
enum class Column { unsignedNumber, signedNumber, text, flag, real, date, enumeration };

// The kinds of the 40 properties, in order.
Column columnOf(uint32_t i) {
    static const Column kinds[] = {Column::unsignedNumber, Column::text, Column::unsignedNumber,
                                   Column::flag,           Column::text, Column::unsignedNumber,
                                   Column::real,           Column::date, Column::signedNumber,
                                   Column::unsignedNumber};
    // These two positions would otherwise be unsigned numbers, as 19 % 10 and 39 % 10 both give
    // the last entry of the table. The 40 properties are thus 14 unsigned numbers, 8 texts, 4 each
    // of flags, reals, dates and signed numbers, and 2 enumerations.
    if (i == 19 || i == 39) return Column::enumeration;
    return kinds[i % 10];
}

// The kind made here has to fit the stored form that storedOf makes for the same i, since
// loadValue and encodeInto read what storedOf wrote.
std::unique_ptr<dbcache::PropertySchema> schemaOf(uint32_t i) {
    uint32_t number = kFirstNumber + i;
    switch (columnOf(i)) {
        case Column::unsignedNumber:
            return std::make_unique<dbcache::UnsignedKind>(number, 0);
        case Column::signedNumber:
            return std::make_unique<dbcache::SignedKind>(number, 0);
        case Column::text:
            return std::make_unique<dbcache::StringKind>(number, 0);
        case Column::flag:
            return std::make_unique<dbcache::BoolKind>(number, 0);
        case Column::real:
            return std::make_unique<dbcache::RealKind>(number, 0);
        case Column::date:
            return std::make_unique<dbcache::DateKind>(number, 0);
        case Column::enumeration:
            return std::make_unique<dbcache::PropertyEnumSchema<alarms::alert_strategy_t>>(number,
                                                                                           0);
    }
    throw std::logic_error("no such column");
}

// The largest value is 255 * 131 + 39 * 7 = 33678, so the narrowing casts in storedOf lose
// nothing.
int64_t numberOf(uint32_t object, uint32_t i) { return int64_t(object) * 131 + i * 7; }
std::string textOf(uint32_t object, uint32_t i) {
    return "value " + std::to_string(object) + "/" + std::to_string(i);
}

// Each kind bends the same n to its type. For object 1, property 6 is a real with n = 131 + 42 =
// 173, stored as 173 / 8 = 21.625; eighths are exact in a double. Flags and enumerations take the
// parity of n.
std::unique_ptr<mdb::Property> storedOf(uint32_t object, uint32_t i) {
    uint32_t number = kFirstNumber + i;
    int64_t n = numberOf(object, i);
    switch (columnOf(i)) {
        case Column::unsignedNumber:
            return std::make_unique<dbcache::StoredUnsigned>(number, uint32_t(n));
        case Column::signedNumber:
            return std::make_unique<dbcache::StoredSigned>(number, int(-n));
        case Column::text:
            return std::make_unique<mdb::PropertyString>(number, textOf(object, i));
        case Column::flag:
            return std::make_unique<mdb::PropertyBool>(number, n % 2 == 0);
        case Column::real:
            return std::make_unique<mdb::PropertyDouble>(number, double(n) / 8);
        case Column::date:
            return std::make_unique<dbcache::StoredDate>(number, 1700000000 + n);
        case Column::enumeration:
            return std::make_unique<mdb::PropertyEnum<alarms::alert_strategy_t>>(
                number, alarms::alert_strategy_t(n % 2));
    }
    throw std::logic_error("no such column");
}

using mdbbench::check;

// The objects in the object database and the rows in SQLite, with the
// statements of both sides prepared.
struct Store {
    // The fixture database must be open before the engine's serialization cache is used. Index o
    // then means the same object everywhere: ids[o], refs[o] and the SQLite row with id o.
    Store() : dir("kelvun-property-bench") {
        dbtest::openFixtureDatabase();
        for (uint32_t i = 0; i < kProperties; ++i) schemas.push_back(schemaOf(i));
        mdb::SerializationCache& cache = mdb::engine().serializationCache;
        for (uint32_t o = 0; o < kObjects; ++o) {
            mdb::NodeId id = dbtest::freshId();
            ids.push_back(id);
            // One cache serves all objects, so each begins with writeFixed, whose reset drops the
            // previous object's bytes; storeSerialized must run before the next reset.
            writeFixed(cache, id);
            for (uint32_t i = 0; i < kProperties; ++i) storedOf(o, i)->serialize(cache);
            refs.push_back(mdb::storeSerialized(mdb::ObjectRef{}));
        }
        openSqlite();
    }
    // The statements go before the connection, because sqlite3_close refuses to close while a
    // prepared statement is left.
    ~Store() {
        sqlite3_finalize(select);
        sqlite3_finalize(update);
        sqlite3_close(db);
    }

    // Starts a new object in the cache with the properties every object here has in front of its
    // 40. The constructor and serializeObject share it, so the timed work writes the same leading
    // part as the stored objects have.
    static void writeFixed(mdb::SerializationCache& cache, mdb::NodeId id) {
        cache.reset();
        cache.add(mdb::PropertyNodeId(0, id));
        cache.add(mdb::PropertyNodeId(2, {1, 1}));
        cache.add(mdb::PropertyEnum<dbcache::node_type_t>(3, dbtest::kCheckType));
    }

    void openSqlite() {
        std::string path = (dir.path / "rows.sqlite").string();
        check(sqlite3_open(path.c_str(), &db), db, "open");
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr,
                     nullptr);
        // The loop below grows three texts in step: the column list, one placeholder per column
        // after the one for the id, and the assignments "c0 = ?, c1 = ?" and so on up to c39.
        std::string create = "CREATE TABLE t(id INTEGER PRIMARY KEY";
        std::string insert = "INSERT INTO t VALUES(?";
        std::string set;
        for (uint32_t i = 0; i < kProperties; ++i) {
            const char* type = columnOf(i) == Column::text   ? "TEXT"
                               : columnOf(i) == Column::real ? "REAL"
                                                             : "INTEGER";
            create += ", c" + std::to_string(i) + " " + type;
            insert += ", ?";
            set += std::string(i == 0 ? "" : ", ") + "c" + std::to_string(i) + " = ?";
        }
        check(sqlite3_exec(db, (create + ")").c_str(), nullptr, nullptr, nullptr), db, "create");
        // Filled before the first bindRow and not changed afterwards, since SQLite is given
        // pointers into these strings. Having them ready also keeps the building of texts out of
        // the timed updates.
        texts.resize(kObjects * kProperties);
        for (uint32_t o = 0; o < kObjects; ++o)
            for (uint32_t i = 0; i < kProperties; ++i) texts[o * kProperties + i] = textOf(o, i);
        sqlite3_stmt* ins;
        check(sqlite3_prepare_v2(db, (insert + ")").c_str(), -1, &ins, nullptr), db, "prepare");
        // One transaction around all 256 rows; without it each INSERT would commit by itself.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (uint32_t o = 0; o < kObjects; ++o) {
            sqlite3_bind_int64(ins, 1, o);
            bindRow(ins, o, 2);
            check(sqlite3_step(ins), db, "insert");
            sqlite3_reset(ins);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_finalize(ins);
        check(sqlite3_prepare_v2(db, "SELECT * FROM t WHERE id = ?", -1, &select, nullptr), db,
              "prepare");
        check(sqlite3_prepare_v2(db, ("UPDATE t SET " + set + " WHERE id = ?").c_str(), -1, &update,
                                 nullptr),
              db, "prepare");
    }

    // Binds the 40 values of row o to consecutive parameters from first on. Parameters count from
    // 1: the INSERT has the id in front and passes 2, the UPDATE has it at the end and passes 1.
    void bindRow(sqlite3_stmt* s, uint32_t o, int first) {
        for (uint32_t i = 0; i < kProperties; ++i) {
            int at = first + int(i);
            int64_t n = numberOf(o, i);
            switch (columnOf(i)) {
                case Column::text: {
                    const std::string& t = texts[o * kProperties + i];
                    // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so the text
                    // must outlive the statement's use of it; an element of texts does, a
                    // temporary from textOf would not.
                    sqlite3_bind_text(s, at, t.c_str(), int(t.size()), SQLITE_STATIC);
                    break;
                }
                case Column::real:
                    sqlite3_bind_double(s, at, double(n) / 8);
                    break;
                default:
                    sqlite3_bind_int64(s, at, n);
                    break;
            }
        }
    }

    // --- the object database's side ---

    size_t encodeObject(uint32_t o) {
        // The chain and the map are made anew on each call, so loading the object and building its
        // values are both part of the measured time.
        dbcache::InheritanceChain chain(refs[o]);
        tql::property_map map;
        for (const auto& s : schemas) s->encodeInto(chain, map, 0);
        benchmark::DoNotOptimize(map);
        return map.size();
    }

    // Loads every object's values into slots, so that the serialize runs do not time the loading.
    // The chains used for loading are dropped, and serializeObject gets a new one per object.
    void loadSlots() {
        slots.resize(kObjects);
        for (uint32_t o = 0; o < kObjects; ++o) {
            dbcache::InheritanceChain chain(refs[o]);
            slots[o].resize(kProperties);
            for (uint32_t i = 0; i < kProperties; ++i) schemas[i]->loadValue(chain, slots[o][i]);
        }
        // The function is called by two benchmarks, and the library may run each of them several
        // times; without the clear, the chains of the earlier calls would stay in front and the
        // vector would grow by 256 each time.
        chains.clear();
        for (uint32_t o = 0; o < kObjects; ++o)
            chains.push_back(std::make_unique<dbcache::InheritanceChain>(refs[o]));
    }

    // The object stays in the cache and is not stored; the next call's reset discards it.
    uint32_t serializeObject(uint32_t o) {
        mdb::SerializationCache& cache = mdb::engine().serializationCache;
        writeFixed(cache, ids[o]);
        for (uint32_t i = 0; i < kProperties; ++i)
            schemas[i]->serialize(cache, *chains[o], slots[o][i]);
        benchmark::DoNotOptimize(cache.data());
        return cache.length();
    }

    // --- SQLite's side ---

    int64_t readRow(uint32_t o) {
        sqlite3_bind_int64(select, 1, o);
        if (sqlite3_step(select) != SQLITE_ROW) throw std::runtime_error("no row");
        // The sum and the DoNotOptimize on the text make use of every column, so that the compiler
        // cannot drop a read.
        int64_t sum = 0;
        for (uint32_t i = 0; i < kProperties; ++i) {
            // Result columns count from 0 and the id is column 0, so c0 is column 1 and c39 is
            // column 40.
            int at = int(i) + 1;
            switch (columnOf(i)) {
                case Column::text:
                    sum += sqlite3_column_bytes(select, at);
                    benchmark::DoNotOptimize(sqlite3_column_text(select, at));
                    break;
                case Column::real:
                    sum += int64_t(sqlite3_column_double(select, at));
                    break;
                default:
                    sum += sqlite3_column_int64(select, at);
                    break;
            }
        }
        // A statement that has been stepped must be reset before the next call can bind a new id
        // to it.
        sqlite3_reset(select);
        return sum;
    }

    void writeRow(uint32_t o) {
        bindRow(update, o, 1);
        // The id is the last placeholder, number 41, behind the 40 assignments.
        sqlite3_bind_int64(update, int(kProperties) + 1, o);
        check(sqlite3_step(update), db, "update");
        sqlite3_reset(update);
    }

    // Declared first, so it exists before openSqlite uses its path and is destroyed after the
    // destructor has closed the database.
    mdbbench::BenchDir dir;
    std::vector<std::unique_ptr<dbcache::PropertySchema>> schemas;
    std::vector<mdb::NodeId> ids;
    std::vector<mdb::ObjectRef> refs;
    std::vector<dbcache::ValueVector> slots;
    std::vector<std::unique_ptr<dbcache::InheritanceChain>> chains;
    std::vector<std::string> texts;
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* update = nullptr;
};

// Built on the first call by whichever benchmark runs first. Each benchmark calls it ahead of its
// loop, which keeps the filling off the clock.
Store& store() {
    static Store s;
    return s;
}

void BM_EncodeInto(benchmark::State& state) {
    Store& s = store();
    uint32_t o = 0;
    // The remainder keeps the index within the 256 objects, and since 2^32 is a multiple of 256
    // the ring stays unbroken even when o wraps.
    for (auto _ : state) benchmark::DoNotOptimize(s.encodeObject(o++ % kObjects));
}

void BM_SqliteRead(benchmark::State& state) {
    Store& s = store();
    uint32_t o = 0;
    for (auto _ : state) benchmark::DoNotOptimize(s.readRow(o++ % kObjects));
}

void BM_Serialize(benchmark::State& state) {
    Store& s = store();
    s.loadSlots();
    uint32_t o = 0;
    for (auto _ : state) benchmark::DoNotOptimize(s.serializeObject(o++ % kObjects));
}

void BM_SqliteUpdate(benchmark::State& state) {
    Store& s = store();
    // Without an open transaction each UPDATE would commit on its own, and the loop would time
    // commits instead of row writes.
    sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr);
    uint32_t o = 0;
    for (auto _ : state) s.writeRow(o++ % kObjects);
    sqlite3_exec(s.db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void BM_TurnsEncode(benchmark::State& state) {
    Store& s = store();
    dbcachebench::turns(
        state, kTurn, [&](uint32_t k) { benchmark::DoNotOptimize(s.encodeObject(k % kObjects)); },
        [&](uint32_t k) { benchmark::DoNotOptimize(s.readRow(k % kObjects)); });
}

void BM_TurnsSerialize(benchmark::State& state) {
    Store& s = store();
    // Must precede the turns: serializeObject indexes slots and chains, which are empty until
    // loadSlots has run.
    s.loadSlots();
    sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr);
    dbcachebench::turns(
        state, kTurn,
        [&](uint32_t k) { benchmark::DoNotOptimize(s.serializeObject(k % kObjects)); },
        [&](uint32_t k) { s.writeRow(k % kObjects); });
    // Puts the rows back and ends the transaction, so that a later BEGIN on the same connection
    // does not fail.
    sqlite3_exec(s.db, "ROLLBACK", nullptr, nullptr, nullptr);
}

BENCHMARK(BM_EncodeInto)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Serialize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteUpdate)->Unit(benchmark::kMicrosecond);
// Both sides share the measured second here, so the run is given a minimum time of its own.
BENCHMARK(BM_TurnsEncode)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_TurnsSerialize)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
