// The database server's test harness: the real kelvun-dbms of the build
// tree (or another server program of it, as the benchmarks'
// kelvun-dbms-fixture) started as sibling 2 of a message pool the test
// owns in the daemon's place, beside kelvun-fake-tsdb as sibling 20 and, when a test
// asks, kelvun-fake-alarm as sibling 5. The fake daemon is the
// queue tests' stand-in (which answers the configuration, keeps the log
// lines and the other events) with the server variables answered too and
// everything the server sends kept in one recorded sequence; the test talks
// to the server as any sibling would.
// Database files are made and read with engines of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "queues/messages.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/storage.h"
#include "server/database/mdb/system_record.h"
#include "tests/queues/mini_server.h"

namespace dbmstest {

inline constexpr queues::queue_t kDbms = 2;
inline constexpr queues::queue_t kTsdb = 20;
inline constexpr queues::queue_t kAlarm = 5;
inline constexpr queues::queue_t kAlert = 6;

// A new object database as the creation tool makes it: the header, an
// internal journal, the map and the two required indexes, no records.
void createEmptyDatabase(const std::string& path, uint32_t journalBlocks = 64,
                         uint32_t mapBlocks = 1);

// An engine of the test's own on a database file (never the process's
// engine, which a test process does not open), with its index set.
class OpenedDatabase {
  public:
    explicit OpenedDatabase(const std::string& path);
    ~OpenedDatabase();
    OpenedDatabase(const OpenedDatabase&) = delete;
    OpenedDatabase& operator=(const OpenedDatabase&) = delete;

    mdb::Engine& engine() { return engine_; }
    mdb::IndexStore& indexes() { return indexes_; }
    // The published root of index i in the header (0: none), and the count
    // of indexes.
    uint32_t publishedRoot(uint32_t i);
    uint32_t indexCount();
    // Record 0.4; none when the database has no such record.
    std::optional<mdb::SystemRecord> databaseInfo();
    void setDatabaseInfo(uint64_t ringSequence, uint32_t formatNumber);
    // A stored record with id, parentId and nodeType, a name (none when
    // empty) and active set (so that the active parent index holds it).
    mdb::ObjectRef storeObject(mdb::NodeId id, mdb::NodeId parent, int32_t nodeType,
                               const std::string& name);
    // The same with more stored values, and properties stored as explicitly
    // null.
    mdb::ObjectRef storeObject(mdb::NodeId id, mdb::NodeId parent, int32_t nodeType,
                               const std::string& name,
                               const std::vector<const mdb::Property*>& more,
                               const std::vector<const mdb::Property*>& nulls = {});
    // The keys of index i in key order.
    std::vector<mdb::NodeId> keys(uint32_t i);

  private:
    mdb::Engine engine_;
    mdb::AllocatorBlockSource blocks_;
    mdb::IndexStore indexes_;
};

struct Recorded {
    queues::queue_t from;
    // "log: <text>" for a log line, else the message type's name.
    std::string what;
};

class FakeDaemon : public skeleton::MiniServer {
  public:
    // A temporary directory with the configuration pointing into it; no
    // database file yet.
    FakeDaemon();

    std::string dbPath() const { return dir() + "/main.odb"; }
    std::string path(const std::string& name) const { return dir() + "/" + name; }

    // Starts kelvun-dbms (sibling 2) and, unless told otherwise, the fake
    // time-series server (sibling 20) first. A start after the server's
    // end forgets what the ended run logged and sent.
    void start(bool withTsdb = true);
    // The fake time-series server, once it has said INIT_OK.
    void startTsdb();
    // The alarm process (alarmProgram: the fake one unless a test names the
    // real one), once it has said INIT_OK: what the server sends the fake
    // comes back to the test from kAlarm.
    void startAlarm();
    // The fake stand-in on the alert process's queue: what it gets comes
    // back to the test from kAlert.
    void startAlert();
    // Waits for INIT_OK from the server.
    bool waitInitialized();
    // SYS_EXIT to the server, whose orderly end the pool's messenger then
    // completes. The exit code, -1 when it did not end.
    int stop();
    // Waits for the server's end; its exit code (-1 when it did not end).
    int exitCode(queues::queue_t id = kDbms);
    std::string stderrText(queues::queue_t id = kDbms) const;

    // A mode for the fake time-series server.
    void tsdbMode(const std::string& mode) { command(kTsdb, mode); }

    // Sends to the server from the test's queue (as the daemon).
    void send(const queues::event& e) { q->send(e); }
    // Sends a request of type Request with the serial to the server and
    // takes its reply (see reply).
    template <queues::event_t Reply, queues::event_t Request, class Payload>
    typename queues::event_of<Reply>::payload_type request(int32_t serial, Payload payload) {
        send(queues::event_of<Request>(kDbms, serial, std::move(payload)));
        return reply<Reply>(serial);
    }
    // Takes the server's next message of type Reply: its payload, or an
    // empty one (and a failure of the test) when none came or it answers
    // another serial.
    template <queues::event_t Reply>
    typename queues::event_of<Reply>::payload_type reply(int32_t serial) {
        auto e = take(kDbms, Reply);
        EXPECT_TRUE(e) << "no " << queues::eventTypeName(Reply);
        if (!e) return {};
        EXPECT_EQ(e->inresponse, serial);
        return std::move(static_cast<queues::event_of<Reply>&>(*e).payload);
    }
    // The lines logged by the server so far, and a wait for one of them.
    std::vector<std::string> lines() const { return textsFrom(kDbms); }
    bool hasLog(const std::string& text) const;
    bool waitLog(const std::string& text);
    // The recorded sequence from the server, without the storage engine's
    // own notices.
    std::vector<std::string> sequence() const;

    // Runs the server from a link to it (or a copy) in the test's directory:
    // a crash the test causes leaves its report there, next to the
    // executable that ran, not in the build tree.
    void runOwnCopy();

    // The program start() runs, in the build tree's bin directory (or this
    // path, when absolute).
    std::string program = "kelvun-dbms";
    std::string alarmProgram = "kelvun-fake-alarm";
    // The time-series server start() runs first (the real kelvun-tsdb for
    // tests that read stored series back).
    std::string tsdbProgram = "kelvun-fake-tsdb";
    // The server variables the fake daemon answers with.
    control::Server_Variable_Fields variables;
    std::vector<Recorded> recorded;

  protected:
    void handle(std::unique_ptr<queues::event> e) override;

  private:
    void startFake(queues::queue_t id, const std::string& file,
                   const std::vector<std::string>& arguments = {});
};

}  // namespace dbmstest
