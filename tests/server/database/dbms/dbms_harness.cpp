/*
 * Builds and reads object databases through engines opened inside the test process, and plays the
 * daemon to real server processes. A test normally creates the database, fills it through an
 * OpenedDatabase that goes out of scope, and only then starts the server, so that two engines do
 * not hold the file at once. Each message that reaches the fake daemon is noted in one list before
 * it is answered or passed to the base class. The waits for start-up and log lines poll that list,
 * the stored log lines and the table of child processes.
 */
#include "tests/server/database/dbms/dbms_harness.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "server/database/mdb/object.h"
#include "tests/server/database/mdb/test_db.h"

namespace dbmstest {

void createEmptyDatabase(const std::string& path, uint32_t journalBlocks, uint32_t mapBlocks) {
    mdbtest::DbShape shape;
    shape.journalBlocks = journalBlocks;
    shape.mapBlocks = mapBlocks;
    mdbtest::createDatabaseFiles(path, shape);
    mdb::Engine e;
    e.open(path);
    const uint32_t first = e.file.dataStart();
    e.transactions.beginTransaction();
    for (uint32_t i = 0; i < 2; ++i) e.file.ensureBlock(first + i);
    e.file.setIndexCount(2);
    const uint32_t d = e.file.descriptorLength();
    // Index i gets block first + i as its root: index 0 starts at the first data block and index 1
    // at the one after it. The blocks must have been ensured before the header points to them.
    for (uint32_t i = 0; i < 2; ++i)
        mdb::format::put32(e.file.header() + mdb::format::indexRootAt(d, i), first + i);
    e.journalHeader();
    e.transactions.endTransaction(false);
    mdb::AllocatorBlockSource blocks(e);
    mdb::IndexStore indexes(e, blocks);
    indexes.initIndexes();
    // Closed cleanly, as kelvun-createdb closes a new database.
    e.journal.closingCheckpoint();
}

OpenedDatabase::OpenedDatabase(const std::string& path)
    : blocks_(engine_), indexes_(engine_, blocks_) {
    engine_.open(path);
    indexes_.initIndexes();
    // The first two roots come from initIndexes; any further ones are taken from the header before
    // the set is attached. With a count of 2, as in a new database, the loop does nothing.
    for (uint32_t i = 2; i < indexCount(); ++i) indexes_.setRoot(i, publishedRoot(i));
    indexes_.attach();
}

// Writes the closing checkpoint, so the object has to be destroyed before a server opens the same
// file. A storage error is swallowed here because an exception leaving a destructor would end the
// test process.
OpenedDatabase::~OpenedDatabase() {
    try {
        engine_.journal.closingCheckpoint();
    } catch (const error::Exception&) {
    }
}

uint32_t OpenedDatabase::publishedRoot(uint32_t i) {
    if (i >= indexCount()) return 0;
    return mdb::format::get32(engine_.file.header() +
                              mdb::format::indexRootAt(engine_.file.descriptorLength(), i));
}

uint32_t OpenedDatabase::indexCount() { return engine_.file.indexCount(); }

std::optional<mdb::SystemRecord> OpenedDatabase::databaseInfo() {
    mdb::SystemRecord r;
    r.id = {0, 4};
    try {
        mdb::loadSystemRecord(indexes_, r);
    } catch (const mdb::error_nomatch&) {
        // Only a missing record becomes an empty result; other storage errors reach the caller.
        return std::nullopt;
    }
    return r;
}

void OpenedDatabase::setDatabaseInfo(uint64_t ringSequence, uint32_t formatNumber) {
    mdb::SystemRecord r;
    r.id = {0, 4};
    r.lastInstalledSeq = ringSequence;
    r.formatLevel = formatNumber;
    mdb::saveSystemRecord(indexes_, r);
}

mdb::ObjectRef OpenedDatabase::storeObject(mdb::NodeId id, mdb::NodeId parent, int32_t nodeType,
                                           const std::string& name) {
    return storeObject(id, parent, nodeType, name, {});
}

mdb::ObjectRef OpenedDatabase::storeObject(mdb::NodeId id, mdb::NodeId parent, int32_t nodeType,
                                           const std::string& name,
                                           const std::vector<const mdb::Property*>& more,
                                           const std::vector<const mdb::Property*>& nulls) {
    mdb::SerializationCache& c = engine_.serializationCache;
    // The cache belongs to the engine and is shared by successive stores, so values left from the
    // previous record would otherwise end up in this one.
    c.reset();
    mdb::PropertyNodeId(0, id).serialize(c);
    mdb::PropertyNodeId(2, parent).serialize(c);
    mdb::PropertyEnum<int32_t>(3, nodeType).serialize(c);
    if (!name.empty()) mdb::PropertyString(51, name).serialize(c);
    mdb::PropertyBool(502, true).serialize(c);
    for (const mdb::Property* p : more) p->serialize(c);
    for (const mdb::Property* p : nulls) c.addNull(*p);
    if (indexCount() == mdb::kIndexCount) return mdb::storeSerialized(mdb::ObjectRef{}, engine_);
    // Only the two required indexes exist yet: the others are built from
    // the records later.
    mdb::IndexUpdater kept = std::move(engine_.indexUpdater);
    // The updater is off while the record is stored, and the two existing indexes are filled by
    // hand below: index 0 takes one entry per object id, index 1 one per child under its parent's
    // id. Storing object 1.11 under 1.17 thus adds key 1.11 to index 0 and key 1.17 to index 1.
    engine_.indexUpdater = nullptr;
    const mdb::ObjectRef at = mdb::storeSerialized(mdb::ObjectRef{}, engine_);
    engine_.indexUpdater = std::move(kept);
    engine_.transactions.beginTransaction();
    indexes_.uniquePut(0, id, at, false);
    indexes_.nonUniqueInsert(1, parent, at);
    engine_.transactions.endTransaction(true);
    return at;
}

std::vector<mdb::NodeId> OpenedDatabase::keys(uint32_t i) {
    std::vector<mdb::NodeId> out;
    // A root of 0 means the index does not exist yet, which reads as no keys.
    if (indexes_.root(i) == 0) return out;
    for (mdb::FullIndexIterator it = indexes_.beginFullIndex(i); !it.atEnd(); ++it)
        out.push_back(it.key());
    return out;
}

FakeDaemon::FakeDaemon() {
    config = control::Server_Configuration_Fields{};
    config.host_name = "fake-host";
    config.dbms_odb_file_path = dbPath();
    config.dbms_tsdb_file_path = path("tsdb");
    config.layout_conf_path = path("layout.conf");
    config.dbms_cache_size = 1000;
    config.dbms_cache_kin = 250;
    config.dbms_cache_kout = 500;
    config.dbms_buffer_blocks = 256;
    // An empty layout description: no class layouts.
    std::FILE* layout = std::fopen(config.layout_conf_path.c_str(), "w");
    if (layout != nullptr) std::fclose(layout);
}

void FakeDaemon::startFake(queues::queue_t id, const std::string& file,
                           const std::vector<std::string>& arguments) {
    spawn(id, std::string(KELVUN_BIN_DIR) + "/" + file, arguments, false);
    // Messages to it go out only once it is there to take them.
    EXPECT_TRUE(runUntil([&] {
        for (const Recorded& r : recorded)
            if (r.from == id && r.what == "INIT_OK") return true;
        return children[id].ended;
    }));
}

void FakeDaemon::startTsdb() { startFake(kTsdb, tsdbProgram); }

void FakeDaemon::startAlarm() { startFake(kAlarm, alarmProgram); }

void FakeDaemon::startAlert() { startFake(kAlert, "kelvun-fake-alarm", {"6"}); }

// Returns once the server is spawned, without waiting for it; waitInitialized does that.
void FakeDaemon::start(bool withTsdb) {
    if (withTsdb && children.count(kTsdb) == 0) startTsdb();
    // A restart: the ended run's record and what it sent go first.
    if (children.count(kDbms) != 0 && children[kDbms].ended) {
        children.erase(kDbms);
        // Without this, waitInitialized would find the INIT_OK of the ended run and return before
        // the new server is ready. What the other siblings sent is kept.
        std::erase_if(recorded, [](const Recorded& r) { return r.from == kDbms; });
        std::erase_if(logs, [](const skeleton::LogLine& l) { return l.from == kDbms; });
        std::erase_if(received, [](const auto& e) { return e->dest == kDbms; });
    }
    const std::string file =
        program.rfind('/', 0) == 0 ? program : std::string(KELVUN_BIN_DIR) + "/" + program;
    spawn(kDbms, file, {}, false);
}

// Expects program to be a bare file name and replaces it with the new path, so call it once,
// before start(). A copy is made where a hard link is refused, as between two file systems.
void FakeDaemon::runOwnCopy() {
    const std::string own = path(program);
    std::error_code ec;
    std::filesystem::create_hard_link(std::string(KELVUN_BIN_DIR) + "/" + program, own, ec);
    if (ec) std::filesystem::copy_file(std::string(KELVUN_BIN_DIR) + "/" + program, own);
    program = own;
}

// True only if INIT_OK came and the server still runs: one that reports and then exits counts as
// failed.
bool FakeDaemon::waitInitialized() {
    return runUntil([&] {
               for (const Recorded& r : recorded)
                   if (r.from == kDbms && r.what == "INIT_OK") return true;
               return children[kDbms].ended;
           }) &&
           !children[kDbms].ended;
}

int FakeDaemon::stop() {
    send(queues::event_of<queues::SYS_EXIT>(kDbms, 0));
    return exitCode(kDbms);
}

int FakeDaemon::exitCode(queues::queue_t id) {
    if (!ended(id)) return -1;
    return children[id].exit_code;
}

std::string FakeDaemon::stderrText(queues::queue_t id) const {
    auto it = children.find(id);
    return it == children.end() ? "" : skeleton::readFile(it->second.stderrPath);
}

bool FakeDaemon::hasLog(const std::string& text) const {
    for (const skeleton::LogLine& l : logs)
        if (l.from == kDbms && l.text == text) return true;
    return false;
}

bool FakeDaemon::waitLog(const std::string& text) {
    // The text is looked for again after the wait, which may have ended because the server did.
    return runUntil([&] { return hasLog(text) || children[kDbms].ended; }) && hasLog(text);
}

std::vector<std::string> FakeDaemon::sequence() const {
    std::vector<std::string> out;
    // Drops lines such as "log: MDB: x" but keeps "log: x" and plain message names, in order of
    // arrival.
    for (const Recorded& r : recorded)
        if (r.from == kDbms && r.what.rfind("log: MDB: ", 0) != 0) out.push_back(r.what);
    return out;
}

// On a received message dest holds the sender, so it serves both as the recorded origin and as the
// address of the reply. Recording comes first because the event is moved away at the end.
void FakeDaemon::handle(std::unique_ptr<queues::event> e) {
    if (e->type == queues::SYSTEM_LOG_REQUEST) {
        const auto& log = static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e);
        recorded.push_back({e->dest, "log: " + log.payload.msg});
    } else {
        recorded.push_back({e->dest, queues::eventTypeName(e->type)});
    }
    if (e->type == queues::REQUEST_SERVER_VARIABLE_FIELDS) {
        q->send(queues::event_of<queues::RETURN_SERVER_VARIABLE_FIELDS>(e->dest, e->inresponse,
                                                                        variables));
        // A request for the variables ends here and never shows up among the received events.
        return;
    }
    MiniServer::handle(std::move(e));
}

}  // namespace dbmstest
