// The whole server killed (every process at once, SIGKILL) while a client
// creates checks one after another: the database's spare series and the
// series of the creates the kill cut short stay allocated in the
// time-series file. The next start gives them back, so that the file's
// allocated series are exactly those the objects hold.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "common/units.h"
#include "server/database/mdb/object.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/admin_client.h"
#include "tests/support/loopback_port.h"
#include "tests/system/created_database.h"
#include "tests/system/played_agents.h"
#include "tests/system/store_file.h"

namespace {

using kelvund::daemontest::countOf;
using kelvund::daemontest::Daemon;
using kelvund::daemontest::readFile;
using kelvund::daemontest::waitFor;

const char* const kPassword = "given-back-admin";
constexpr uint32_t kNoSeries = 0xFFFFFFFF;

using systemtest::get32;

// The series a time-series file holds: the entries of its Check chain
// with a datatype (8-byte entries behind each pointer block's 16-byte head,
// numbered across the chain). The file may be read while kelvun-tsdb
// writes it: a pointer outside the file or a chain longer than the file's
// blocks reads as no series at all.
std::vector<uint32_t> allocatedSeries(const std::string& file) {
    const std::string b = readFile(file);
    if (b.size() < 24) return {};
    const uint32_t block = get32(b, 8);
    if (block < 24 || b.size() < 24 + 64 * uint64_t(get32(b, 20))) return {};
    const uint64_t blocks = b.size() / block;
    const uint32_t first = systemtest::chainStart(b, systemtest::Chain::Check);
    std::vector<uint32_t> out;
    uint32_t index = 0;
    uint64_t seen = 0;
    for (uint32_t p = first; p != 0; p = get32(b, uint64_t(p) * block + 4)) {
        if (p >= blocks || ++seen > blocks) return {};
        for (uint64_t e = uint64_t(p) * block + 16; e + 8 <= uint64_t(p + 1) * block;
             e += 8, ++index)
            if (get32(b, e) != 0) out.push_back(index);
    }
    return out;
}

// The series the objects of a database name in their series properties.
std::vector<uint32_t> heldSeries(const std::string& file) {
    dbmstest::OpenedDatabase db(file);
    std::vector<uint32_t> out;
    for (mdb::FullIndexIterator it = db.indexes().beginFullIndex(0); !it.atEnd(); ++it) {
        const mdb::ObjectBuffer record = mdb::ObjectBuffer::load(it.value(), db.engine());
        mdb::forEachEntry(record.record(), it.value(), [&](const uint8_t* entry, uint32_t length) {
            const uint32_t number = mdb::format::get32(entry);
            const bool null = (mdb::format::get32(entry + 8) & mdb::entry::kNullBit) != 0;
            if (number >= 2600 && number <= 2602 && !null && length >= 16 &&
                mdb::format::get32(entry + 12) != kNoSeries)
                out.push_back(mdb::format::get32(entry + 12));
            return true;
        });
    }
    std::sort(out.begin(), out.end());
    return out;
}

protocol::CreateReq* createOf(const std::string& parent, const char* className,
                              const std::string& name) {
    auto* c = new protocol::CreateReq;
    c->parentId = parent;
    c->className = className;
    c->properties.emplace_back(testclient::textProperty("name", name));
    return c;
}

// An active integer agent check, which has a series from its create on.
protocol::CreateReq* checkOf(const std::string& group, const std::string& id) {
    constexpr uint32_t kCheckTypeWord = 0x10012;
    constexpr uint32_t kIntegerCheck = 0;
    auto* check = createOf(group, "Check", id);
    check->properties.emplace_back(testclient::textProperty("agentId", id));
    check->properties.emplace_back(
        testclient::unsignedProperty("checkType", kCheckTypeWord, kIntegerCheck));
    check->properties.emplace_back(testclient::blobProperty("unit", units::Unit("ms").toBlob()));
    check->properties.emplace_back(testclient::flagProperty("active", true));
    return check;
}


TEST(SeriesGivenBack, AStartAfterAKillDuringCreatesLeavesOnlyTheSeriesTheObjectsHold) {
    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort front;
    ASSERT_NE(front.port(), 0);
    ASSERT_NO_FATAL_FAILURE(systemtest::setUpOnCreatedDatabase(d, kPassword, front.port()));
    d.setSetting("layout_conf", "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\"");
    ASSERT_NO_FATAL_FAILURE(systemtest::startServer(d));
    {
        testclient::AdminClient c;
        ASSERT_EQ(c.open(front.port(), "admin", kPassword), "") << d.log();
        const std::string node = systemtest::createdId(c, createOf(c.rootId, "Node", "busy"));
        ASSERT_FALSE(node.empty());
        auto* g = createOf(node + ".1", "CheckGroup", "load");
        g->properties.emplace_back(testclient::textProperty("agentId", "load"));
        const std::string group = systemtest::createdId(c, g);
        ASSERT_FALSE(group.empty());
        // Creates close together: the database makes series ahead for them.
        // They go on until the file holds a series more than the checks
        // made, a spare kelvun-tsdb has committed; every create keeps the
        // spares from being given back as idle meanwhile.
        const std::string tsdbFile = d.dir() + "/main.tsdb";
        int made = 0;
        while (made < 8 || (allocatedSeries(tsdbFile).size() <= size_t(made) && made < 40)) {
            ASSERT_FALSE(
                systemtest::createdId(c, checkOf(group, "c" + std::to_string(made))).empty())
                << d.log();
            ++made;
        }
        ASSERT_TRUE(waitFor([&] { return allocatedSeries(tsdbFile).size() > size_t(made); }, 4))
            << "no spare series in the file after " << made << " creates\n"
            << d.log();
        // More sent without waiting to a database that takes none of them
        // in before the kill: their creates are cut short, and the spares
        // stay unused.
        const pid_t dbms = d.spawnedPid("kelvun-dbms");
        ASSERT_GT(dbms, 0);
        ASSERT_EQ(::kill(dbms, SIGSTOP), 0);
        for (int k = made; k < made + 32; ++k) c.send(checkOf(group, "c" + std::to_string(k)));
        std::vector<pid_t> pids{d.pid()};
        for (const std::string& p : Daemon::allPrograms())
            if (pid_t pid = d.spawnedPid(p); pid > 0) pids.push_back(pid);
        for (pid_t p : pids) ::kill(p, SIGKILL);
    }
    EXPECT_NE(d.waitExit(), -1) << d.log();

    // The log goes on from the killed run's.
    const std::string up = "All children up and running";
    ASSERT_EQ(countOf(d.log(), up), 1) << d.log();
    d.restart();
    ASSERT_TRUE(waitFor([&] { return countOf(d.log(), up) == 2; }, 60)) << d.log() << d.errors();
    std::smatch m;
    const std::string log = d.log();
    EXPECT_TRUE(std::regex_search(
        log, m,
        std::regex("Gave back [1-9][0-9]* time series that no object holds \\(left by an earlier "
                   "run that ended unexpectedly\\)")))
        << log;
    d.signal(SIGTERM);
    ASSERT_EQ(d.waitExit(), 0) << d.log() << d.errors();

    const std::vector<uint32_t> held = heldSeries(d.dir() + "/main.odb");
    EXPECT_FALSE(held.empty());
    EXPECT_EQ(allocatedSeries(d.dir() + "/main.tsdb"), held);
}

}  // namespace
