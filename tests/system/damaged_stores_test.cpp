// The whole server started on a created database whose store files were
// damaged: a time-series file cut short (one grown by checks too) or
// replaced by a FIFO, an object database emptied or cut inside its data
// blocks. Each start is refused with one line that names the file, what is
// wrong and the way out, in the server's log and where the daemon says why
// its start ended, and leaves the files as they were. A time-series file
// longer than its chains need (a growth cut short) starts as before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/server/main/daemon_fixture.h"
#include "tests/support/loopback_port.h"
#include "tests/system/created_database.h"
#include "tests/system/played_agents.h"
#include "tests/system/store_file.h"

namespace {

namespace fs = std::filesystem;
using kelvund::daemontest::Daemon;
using kelvund::daemontest::readFile;

const char* const kPassword = "damaged-admin";

using systemtest::get32;

// Where the last level of a time-series file ends, in bytes: the 16-byte
// level entries behind each pointer block's 16-byte head of its LBlock
// chain.
uint64_t levelsEnd(const std::string& file) {
    const std::string b = readFile(file);
    const uint32_t block = get32(b, 8);
    const uint32_t first = systemtest::chainStart(b, systemtest::Chain::LBlock);
    uint64_t end = 0;
    for (uint32_t p = first; p != 0; p = get32(b, uint64_t(p) * block + 4))
        for (uint64_t e = uint64_t(p) * block + 16; e + 16 <= uint64_t(p + 1) * block; e += 16)
            if (get32(b, e) != 0 && get32(b, e + 4) != 0)
                end = std::max(end, (uint64_t(get32(b, e)) + get32(b, e + 4)) * block);
    return end;
}

// Where the last block an object database's map marks in use ends, in
// bytes: read here on its own from the file's layout (block size at 8,
// journal type at 12, then its descriptor, the index count and roots, the
// map start and the data start; the map one byte per block).
uint64_t markedEnd(const std::string& file) {
    const std::string b = readFile(file);
    const uint32_t block = get32(b, 8);
    const uint32_t descriptor = get32(b, 12) == 1 ? 4 : get32(b, 16);
    const uint32_t indexes = get32(b, 20 + descriptor);
    const uint64_t map = uint64_t(get32(b, 28 + descriptor + 4 * indexes)) * block;
    const uint64_t data = uint64_t(get32(b, 32 + descriptor + 4 * indexes)) * block;
    for (uint64_t at = data; at-- > map;)
        if (b[at] != 0) return (at - map + 1) * block;
    return 0;
}

// What a file is: its type and, for a regular file, its bytes.
std::string stateOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    if (!S_ISREG(st.st_mode)) return "type " + std::to_string(st.st_mode & S_IFMT);
    return readFile(path);
}

void resize(const std::string& path, uint64_t size) { fs::resize_file(path, size); }

// 319488 as 319,488.
std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

// Starts the server and waits for its end; what the daemon said and
// logged. The log keeps the starts before it: so many came up.
std::string refusedStartOf(Daemon& d, int upBefore = 0) {
    d.restart();
    EXPECT_NE(d.waitExit(), 0) << d.log() << d.errors();
    EXPECT_EQ(kelvund::daemontest::countOf(d.log(), "All children up and running"), upBefore)
        << d.log();
    return d.log() + "\n" + d.output() + "\n" + d.errors();
}

class DamagedStores : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(front.port(), 0);
        ASSERT_NO_FATAL_FAILURE(systemtest::setUpOnCreatedDatabase(d, kPassword, front.port()));
        tsdb = d.dir() + "/main.tsdb";
        odb = d.dir() + "/main.odb";
        // The file ends with its last level, so that every cut takes
        // bytes the store holds (what lies behind it is free, and goes
        // unnoticed).
        end = levelsEnd(tsdb);
        ASSERT_GT(end, 0u);
        resize(tsdb, end);
        odbEnd = markedEnd(odb);
        ASSERT_GT(odbEnd, 0u);
    }

    std::string refusedStart() { return refusedStartOf(d); }

    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort front;
    std::string tsdb, odb;
    uint64_t end = 0, odbEnd = 0;
};

TEST_F(DamagedStores, EachStartIsRefusedNamingTheFileTheFaultAndTheWayOut) {
    const std::string cut = ": it was cut short; restore it from a backup";
    const std::string notRegular =
        " is a FIFO, not a regular file: the time-series store cannot be opened on it; put the "
        "file back in its place or restore it from a backup";
    struct Case {
        const char* label;
        std::function<void()> damage;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"main.tsdb cut by 4 KB",
         [&] { resize(tsdb, end - 4096); },
         {tsdb + " is 4,096 bytes shorter than its pointer chains need (" + grouped(end - 4096) +
          " of " + grouped(end) + " bytes)" + cut}},
        {"main.tsdb cut to half",
         [&] { resize(tsdb, end / 2); },
         {tsdb + " is ", " shorter than its pointer chains need", cut}},
        {"main.tsdb cut into its first block",
         [&] { resize(tsdb, 1000); },
         {tsdb + " is 24 bytes shorter than its header needs (1,000 of 1,024 bytes)" + cut}},
        {"main.tsdb replaced by a FIFO",
         [&] {
             fs::remove(tsdb);
             ASSERT_EQ(::mkfifo(tsdb.c_str(), 0600), 0);
         },
         {tsdb + notRegular}},
        {"main.odb emptied",
         [&] { resize(odb, 0); },
         {odb + " is empty where its header needs 1,024 bytes: it was emptied; restore it from "
                "a backup"}},
        {"main.odb cut inside its data blocks",
         [&] { resize(odb, odbEnd - 4096); },
         {odb + " is 4,096 bytes shorter than its block map needs (" + grouped(odbEnd - 4096) +
          " of " + grouped(odbEnd) + " bytes)" + cut}},
    };
    const std::string keptTsdb = d.dir() + "/kept.tsdb", keptOdb = d.dir() + "/kept.odb";
    fs::copy_file(tsdb, keptTsdb);
    fs::copy_file(odb, keptOdb);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.damage();
        const std::string tsdbBefore = stateOf(tsdb), odbBefore = stateOf(odb);
        const std::string said = refusedStart();
        for (const std::string& part : c.said)
            EXPECT_NE(said.find(part), std::string::npos) << said;
        // In the log, as the reason the program's start ended.
        EXPECT_NE(d.log().find("Caught: " + c.said.front()), std::string::npos) << d.log();
        EXPECT_EQ(stateOf(tsdb), tsdbBefore);
        EXPECT_EQ(stateOf(odb), odbBefore);
        fs::remove(tsdb);
        fs::remove(odb);
        fs::copy_file(keptTsdb, tsdb);
        fs::copy_file(keptOdb, odb);
        if (HasFailure()) break;
    }
}

TEST_F(DamagedStores, ATimeSeriesFileLongerThanItsChainsNeedStartsAsBefore) {
    {
        std::ofstream out(tsdb, std::ios::binary | std::ios::app);
        out << std::string(5000, '\xAB');
    }
    ASSERT_NO_FATAL_FAILURE(systemtest::startServer(d));
    EXPECT_FALSE(d.logHas("shorter than")) << d.log();
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    EXPECT_GE(fs::file_size(tsdb), end + 5000);
}

// A time-series file whose levels run past 2 MiB, grown by checks made
// through the server (each integer check's levels take about 0.9 MiB): a
// cut of 1 MiB takes whole levels, not only the last one's end.
class DamagedGrownStore : public systemtest::PlayedAgentsInServer {
  protected:
    DamagedGrownStore() : PlayedAgentsInServer(kPassword) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(prepare("damaged-agents"));
        ASSERT_NO_FATAL_FAILURE(systemtest::startServer(d));
        {
            testclient::AdminClient c;
            ASSERT_EQ(logIn(c), "");
            ASSERT_NO_FATAL_FAILURE(addDomain(c));
            ASSERT_NO_FATAL_FAILURE(addNode(c, "grown", 3));
        }
        d.signal(SIGTERM);
        ASSERT_EQ(d.waitExit(), 0) << d.log() << d.errors();
        tsdb = d.dir() + "/main.tsdb";
        end = levelsEnd(tsdb);
        ASSERT_GT(end, uint64_t(2) << 20);
        resize(tsdb, end);
    }

    std::string tsdb;
    uint64_t end = 0;
};

TEST_F(DamagedGrownStore, ATimeSeriesFileCutByAMebibyteIsRefusedNamingIt) {
    resize(tsdb, end - 1048576);
    const std::string odb = d.dir() + "/main.odb";
    const std::string tsdbBefore = stateOf(tsdb), odbBefore = stateOf(odb);
    const std::string line = tsdb + " is 1,048,576 bytes shorter than its pointer chains need (" +
                             grouped(end - 1048576) + " of " + grouped(end) +
                             " bytes): it was cut short; restore it from a backup";
    const std::string said = refusedStartOf(d, 1);
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_NE(d.log().find("Caught: " + line), std::string::npos) << d.log();
    EXPECT_EQ(stateOf(tsdb), tsdbBefore);
    EXPECT_EQ(stateOf(odb), odbBefore);
}

}  // namespace
