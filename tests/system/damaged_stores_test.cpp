// The whole server started on a created database whose store files were
// damaged: a time-series file cut short (one grown by checks too) or
// replaced by a FIFO, an object database emptied, cut inside its data
// blocks or with a damaged block map, its journal with a head that is not
// its header. Each start is refused with one line that names the file, what
// is wrong and where, and the way out, in the server's log and where the
// daemon says why its start ended, and leaves every store file as it was,
// a time-series journal that holds values after the file's last commit
// too. A time-series file longer than its chains need (a growth cut short)
// starts as before; one that ends inside a block is named, and starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/system/agent_load.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/admin_client.h"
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

void setBytes(const std::string& path, uint64_t at, const std::string& bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(at));
    f.write(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_TRUE(f.good()) << path;
}

// 319488 as 319,488.
std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

// Every store file of the data directory (main.*) by its name: what it is.
std::map<std::string, std::string> storeFiles(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (const std::string name = entry.path().filename().string(); name.starts_with("main."))
            out[name] = stateOf(entry.path().string());
    return out;
}

// Where an object database's block map begins and ends, in blocks.
std::pair<uint32_t, uint32_t> mapBlocks(const std::string& file) {
    const std::string b = readFile(file);
    const uint32_t descriptor = get32(b, 12) == 1 ? 4 : get32(b, 16);
    const uint32_t indexes = get32(b, 20 + descriptor);
    return {get32(b, 28 + descriptor + 4 * indexes), get32(b, 32 + descriptor + 4 * indexes)};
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
        odbj = d.dir() + "/main.odbj";
        // The file ends with its last level, so that every cut takes
        // bytes the store holds (what lies behind it is free, and goes
        // unnoticed).
        end = levelsEnd(tsdb);
        ASSERT_GT(end, 0u);
        resize(tsdb, end);
        odbEnd = markedEnd(odb);
        ASSERT_GT(odbEnd, 0u);
        // The map's byte that marks the last block in use, and its block.
        const uint32_t block = get32(readFile(odb), 8);
        lastMarked = odbEnd / block - 1;
        lastMarkAt = uint64_t(mapBlocks(odb).first) * block + lastMarked;
        lastMarkBlock = lastMarkAt / block;
        blockSize = block;
        // The first index's root, and the map's byte that marks it.
        const std::string head = readFile(odb);
        const uint32_t descriptor = get32(head, 12) == 1 ? 4 : get32(head, 16);
        firstRootAt = 24 + descriptor;
        firstRoot = get32(head, firstRootAt);
        const auto [mapStart, dataStart] = mapBlocks(odb);
        mapCovers = uint64_t(dataStart - mapStart) * block;
        rootMarkAt = uint64_t(mapBlocks(odb).first) * block + firstRoot;
        // The newer of the journal's index records, and where it starts.
        const std::string journal = readFile(odbj).substr(0, 48);
        auto serial = [&](uint64_t at) {
            return uint64_t(get32(journal, at)) << 32 | get32(journal, at + 4);
        };
        const bool second =
            serial(16) < serial(32) || (serial(16) == serial(32) && get32(journal, 24) == 0);
        journalRecordAt = second ? 32 : 16;
        journalReplayAt = get32(journal, journalRecordAt + 8);
    }

    std::string refusedStart() { return refusedStartOf(d); }

    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort front;
    std::string tsdb, odb, odbj;
    uint64_t end = 0, odbEnd = 0;
    uint64_t lastMarked = 0, lastMarkAt = 0, lastMarkBlock = 0;
    uint32_t blockSize = 0, firstRoot = 0;
    uint64_t rootMarkAt = 0, journalRecordAt = 0, journalReplayAt = 0;
    uint64_t firstRootAt = 0, mapCovers = 0;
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
         {tsdb + " is 7,192 bytes shorter than its header needs (1,000 of 8,192 bytes)" + cut}},
        {"main.tsdb cut behind its first kibibyte",
         [&] { resize(tsdb, 5000); },
         {tsdb + " is 3,192 bytes shorter than its header needs (5,000 of 8,192 bytes)" + cut}},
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
          " of " + grouped(odbEnd) +
          " bytes): it was cut short, or its block map is damaged at byte " +
          grouped(lastMarkAt) + " (in block " + grouped(lastMarkBlock) + "), which marks block " +
          grouped(lastMarked) + " in use; restore it from a backup"}},
        {"main.odbj with a random head",
         [&] {
             std::string bytes = readFile(odbj);
             std::mt19937 random(0x0db1);
             for (size_t at = 0; at < 64; ++at) bytes[at] = char(random());
             if (bytes.compare(0, 4, "JHDR") == 0) bytes[0] = 'x';
             std::ofstream(odbj, std::ios::binary | std::ios::trunc) << bytes;
         },
         {"Journal does not start with a journal header: " + odbj +
          " is damaged at byte 0, where its journal header begins; restore it from a backup"}},
        {"main.odbj emptied",
         [&] { resize(odbj, 0); },
         {odbj + " is empty where its journal header needs 48 bytes: it was emptied; restore it "
                 "from a backup"}},
        {"main.odbj cut to 100 bytes",
         [&] { resize(odbj, 100); },
         {odbj + " is 100 bytes long, but its index record at byte " +
          std::to_string(journalRecordAt) + " starts the replay at byte " +
          grouped(journalReplayAt) + ": it was cut short; restore it from a backup"}},
        {"main.odbj of another version",
         [&] { setBytes(odbj, 4, std::string("\0\0\0\x09", 4)); },
         {"Journal version 9 is unsupported: " + odbj +
          " was written by another release or is damaged at byte 4; start the release that "
          "wrote it, or restore it from a backup"}},
        {"main.odb's header names an index root far past its map",
         [&] { setBytes(odb, firstRootAt, std::string("\x7f\xff\xff\xff", 4)); },
         {"The header of " + odb + " names block 2,147,483,647 as the root of index 0, past the " +
          grouped(mapCovers) + " blocks its block map covers: the header is damaged at byte " +
          std::to_string(firstRootAt) + " (in block 0); restore it from a backup"}},
        {"main.odb's header names no root for its first index",
         [&] { setBytes(odb, firstRootAt, std::string(4, '\0')); },
         {"The header of " + odb + " names no root for index 0, which every database has: the "
          "header is damaged at byte " + std::to_string(firstRootAt) +
          " (in block 0); restore it from a backup"}},
        {"main.odb's map marks an index root free",
         [&] { setBytes(odb, rootMarkAt, std::string(1, '\0')); },
         {"The root block " + std::to_string(firstRoot) + " of index 0 is marked free (0): the "
          "block map of " + odb + " is damaged at byte " + grouped(rootMarkAt) + " (in block " +
          grouped(rootMarkAt / blockSize) + "); restore it from a backup"}},
    };
    const std::string kept = d.dir() + "/kept";
    fs::create_directory(kept);
    for (const std::string& f : {tsdb, odb, odbj})
        fs::copy_file(f, kept + "/" + fs::path(f).filename().string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.damage();
        const auto before = storeFiles(d.dir());
        const std::string said = refusedStart();
        for (const std::string& part : c.said)
            EXPECT_NE(said.find(part), std::string::npos) << said;
        // In the log, as the reason the program's start ended.
        EXPECT_NE(d.log().find("Caught: " + c.said.front()), std::string::npos) << d.log();
        EXPECT_TRUE(storeFiles(d.dir()) == before);
        for (const std::string& f : {tsdb, odb, odbj}) {
            fs::remove(f);
            fs::copy_file(kept + "/" + fs::path(f).filename().string(), f);
        }
        if (HasFailure()) break;
    }
}

// A new server's time-series file cut from 10,485,760 bytes to 5,000,000,
// which is not a whole number of its blocks (all it holds lies in the
// first of them): the open names it in one line, and the start goes on.
TEST(DamagedStore, ATimeSeriesFileEndingInsideABlockIsNamedAndTheStartGoesOn) {
    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort front;
    ASSERT_NE(front.port(), 0);
    ASSERT_NO_FATAL_FAILURE(systemtest::setUpOnCreatedDatabase(d, kPassword, front.port()));
    const std::string tsdb = d.dir() + "/main.tsdb";
    ASSERT_EQ(fs::file_size(tsdb), 10485760u);
    ASSERT_LE(levelsEnd(tsdb), 5000000u);
    const uint32_t block = get32(readFile(tsdb), 8);
    ASSERT_NE(5000000 % block, 0u);
    resize(tsdb, 5000000);
    ASSERT_NO_FATAL_FAILURE(systemtest::startServer(d));
    const std::string line = tsdb + " is 5,000,000 bytes, not a whole number of its " +
                             grouped(block) + "-byte blocks: its last block, " +
                             grouped(5000000 / block) + ", holds " + grouped(5000000 % block) +
                             " bytes; the file was cut or its growth ended part-way, and the store "
                             "goes on with it";
    EXPECT_EQ(kelvund::daemontest::countOf(d.log(), line), 1) << d.log();
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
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

// A server killed as a whole under its agents' check-ins: the time-series
// journal holds what the buffers held, values the file's last commit does
// not carry. Then eight bytes of the object database's block map are set to
// 0xFF.
class DamagedMapBesideJournaledValues : public systemtest::PlayedAgentsInServer {
  protected:
    DamagedMapBesideJournaledValues() : PlayedAgentsInServer(kPassword) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(prepare("journaled-agents"));
        ASSERT_NO_FATAL_FAILURE(systemtest::startServer(d));
        {
            testclient::AdminClient c;
            ASSERT_EQ(logIn(c), "");
            ASSERT_NO_FATAL_FAILURE(addDomain(c));
            ASSERT_NO_FATAL_FAILURE(addNode(c, "journaled", 2));
        }
        ASSERT_NO_FATAL_FAILURE(enroll(*agents.back(), 2, all));
        sysload::runLoad(all, 1, 3, 1);
        acknowledged = all.front()->acknowledgedValues;
        ASSERT_GT(acknowledged, 0u);
        std::vector<pid_t> pids{d.pid()};
        for (const std::string& p : Daemon::allPrograms())
            if (const pid_t pid = d.spawnedPid(p); pid > 0) pids.push_back(pid);
        for (const pid_t p : pids) ::kill(p, SIGKILL);
        EXPECT_NE(d.waitExit(), 0);
        // Not closed cleanly, and holding frames behind its header.
        const std::string journal = readFile(d.dir() + "/main.tsdb.journal");
        ASSERT_GT(journal.size(), 32u);
        ASSERT_EQ(get32(journal, 16) & 1, 0u);

        odb = d.dir() + "/main.odb";
        const auto [mapStart, dataStart] = mapBlocks(odb);
        ASSERT_LE(mapStart, 40u);
        ASSERT_GT(dataStart, 40u);
        block = get32(readFile(odb), 8);
        damagedAt = 40 * uint64_t(block) + 100;
        damagedBlock = (40 - mapStart) * uint64_t(block) + 100;
        original = readFile(odb).substr(damagedAt, 8);
        setMapBytes(std::string(8, '\xFF'));
    }

    void setMapBytes(const std::string& bytes) {
        std::fstream f(odb, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(std::streamoff(damagedAt));
        f.write(bytes.data(), std::streamsize(bytes.size()));
    }

    std::string odb, original;
    uint32_t block = 0;
    uint64_t damagedAt = 0, damagedBlock = 0, acknowledged = 0;
};

TEST_F(DamagedMapBesideJournaledValues,
       TheRefusedStartNamesTheBlockAndLeavesEveryStoreFileAsItWas) {
    const auto before = storeFiles(d.dir());
    ASSERT_EQ(before.count("main.tsdb.journal"), 1u);
    const std::string line = "Unknown alloc. bitmap (255) for block " +
                             std::to_string(damagedBlock) + ": the block map of " + odb +
                             " is damaged at byte " + grouped(damagedAt) +
                             " (in block 40); restore it from a backup";
    const std::string said = refusedStartOf(d, 1);
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_NE(d.log().find("Caught: " + line), std::string::npos) << d.log();
    const auto after = storeFiles(d.dir());
    EXPECT_TRUE(after == before);
    for (const auto& [name, bytes] : before)
        EXPECT_TRUE(after.count(name) == 1 && after.at(name) == bytes) << name;

    // Put back, the next start replays what the journal held, and every
    // value the agent was told was received is stored.
    setMapBytes(original);
    d.restart();
    ASSERT_TRUE(kelvund::daemontest::waitFor(
        [&] {
            return kelvund::daemontest::countOf(d.log(), "All children up and running") >= 2 ||
                   d.checkExit();
        },
        60))
        << d.log() << d.errors();
    EXPECT_TRUE(d.logHas(" journaled records replayed")) << d.log();
    const std::vector<uint64_t> got = stored(all);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GE(got.front(), acknowledged) << d.log();
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
}

}  // namespace
