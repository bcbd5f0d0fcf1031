// A time-series file on a disk that fills: the real daemon with the real
// database, time-series and front-end programs, the time-series file alone
// on a small file system of the test's own. A create the disk cannot take,
// the room kept for the next commits left aside, is refused with the texts
// the web form's box lists, naming the file, the bytes it needs more and
// the room kept; kelvun-tool's switch-on and kelvun-importer's create say
// the same; the store's own reason is in the server's log; the checks made
// before stay whole, and a switched-off check's room serves the next create
// at once. Needs root for the mount.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <regex>
#include <string>
#include <vector>

#include "cgi/data_queries.h"
#include "tests/kvtools/served_tools.h"
#include "tests/support/small_file_system.h"

namespace {

namespace fs = std::filesystem;
using servedstack::ProgramRun;
using servedstack::runProgram;
using servedtools::agentCheck;
using servedtools::kPassword;
using servedtools::text;
using testsupport::SmallFileSystem;

// What a check's series takes with the default layouts: 115 blocks of
// 8 KiB.
constexpr uint64_t kSeriesBytes = 942080;
// What the chains a create writes may grow by beside the series: a block of
// the store's 8 KiB for each of five.
constexpr uint64_t kChainBytes = 5 * 8192;
constexpr size_t kDiskBytes = 16 << 20;
constexpr size_t kVarLibBytes = 30 << 20;

// A create that keeps the server's failure texts, as the web form's create
// does for its box.
class FormCreate : public tqlquery::Create {
  public:
    using Create::Create;
    void onError(int32_t, const std::list<std::string>& texts) override { errors = texts; }
    std::list<std::string> errors;
};

class FullDisk : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        small_ = d.dir() + "/small";
        fs::create_directory(small_);
        disk_ = std::make_unique<SmallFileSystem>(small_, wholeVarLib_ ? kVarLibBytes : kDiskBytes);
        if (!disk_->mounted()) GTEST_SKIP() << "no file system of the test's own can be made";
        d.linkReal("kelvun-dbms");
        d.linkReal("kelvun-tsdb");
        d.linkReal("kelvun-socketio");
        // The time-series file alone on the small disk, or every file of
        // the databases.
        tsdb_ = createDatabasesWithTsdbIn(small_, kPassword);
        ASSERT_FALSE(tsdb_.empty());
        if (wholeVarLib_) {
            for (const char* name : {"main.odb", "main.odbj"}) {
                fs::copy_file(d.dir() + "/" + name, small_ + "/" + name);
                fs::remove(d.dir() + "/" + name);
            }
            d.setSetting("dbms_odb", "\"" + small_ + "/main.odb\"");
            d.setSetting("dbms_odbj", "\"" + small_ + "/main.odbj\"");
        }
        d.start();
        ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword, "test"));
        node_ = create(session->domainId(), "Node", {text("name", "n1")});
        group_ = create(node_ + ".1", "CheckGroup", {text("agentId", "grp"), text("name", "grp")});
    }

    // Leaves the bytes free on the small disk (a whole number of pages),
    // the rest taken by one file.
    void leaveFree(uint64_t bytes) {
        ASSERT_TRUE(SmallFileSystem::leaveFree(small_ + "/filler", bytes));
    }
    void freeAll() { fs::remove(small_ + "/filler"); }

    // The id of the made check, "" when refused, its texts then in errors.
    std::string tryCreate(const std::string& name, bool active, std::list<std::string>& errors) {
        tqlquery::PropertyList properties = agentCheck(name, 0);
        properties[3] = servedstack::flag("active", active);
        servedstack::Held<FormCreate> c(group_, "Check", properties);
        session->send(*c);
        const int32_t status = session->await(*c);
        errors = c->errors;
        return status == 0 ? c->newId() : "";
    }

    // Stores three rows in the check's series and reads them back.
    void storesAndReadsBack(const std::string& id) {
        dataquery::PutData::Intervals list;
        for (int i = 0; i < 3; ++i) {
            auto* interval = new protocol::DataInterval;
            dataquery::setContinuous(*interval, 1782900000 + i * 300, 1782900300 + i * 300, 3 + i,
                                     2, 1, 1, 0);
            list.emplace_back(interval);
        }
        auto* put = new dataquery::PutData(id, "tsdbIndex", 5, std::move(list));
        session->send(*put);
        ASSERT_EQ(session->await(*put), 0) << id << "\n" << d.log();
        put->release();
        ASSERT_TRUE(kelvund::daemontest::waitFor([&] {
            servedstack::Held<dataquery::GetData> get(id, "tsdbIndex", 0, 2147483647, 0, 0, true);
            session->send(*get);
            session->await(*get);
            return get->intervals().size() == 3;
        })) << "the rows of "
            << id << " were not read back";
    }

    // Creates active checks named prefix0, prefix1 ... until one is
    // refused: the ones made, the refusal's one text.
    void createUntilRefused(const std::string& prefix, std::vector<std::string>& made,
                            std::string& refused) {
        std::list<std::string> errors;
        for (int i = 0; i < 60 && errors.empty(); ++i) {
            const std::string id = tryCreate(prefix + std::to_string(i), true, errors);
            if (!id.empty()) made.push_back(id);
        }
        ASSERT_EQ(errors.size(), 1u) << "no create was refused\n" << d.log();
        ASSERT_FALSE(made.empty()) << "no create was taken: " << errors.front() << "\n" << d.log();
        refused = errors.front();
    }

    // Creates active checks prefix0, prefix1 ... each with the bytes left
    // free on the disk, until one is refused (the free blocks inside the
    // file shrink with every check made): the ones made, the refused
    // one's name and text, and the file's size just before it.
    void createWithFreeUntilRefused(const std::string& prefix, uint64_t bytes,
                                    std::vector<std::string>& made, std::string& name,
                                    std::string& refused, uintmax_t& size) {
        std::list<std::string> errors;
        for (int i = 0; i < 20 && errors.empty(); ++i) {
            ASSERT_NO_FATAL_FAILURE(leaveFree(bytes));
            ASSERT_EQ(fs::space(small_).available, bytes);
            size = fs::file_size(tsdb_);
            name = prefix + std::to_string(i);
            const std::string id = tryCreate(name, true, errors);
            if (!id.empty()) made.push_back(id);
        }
        ASSERT_EQ(errors.size(), 1u) << "no create was refused\n" << d.log();
        refused = errors.front();
    }

    ProgramRun switchOn(const std::string& id, bool on = true) {
        std::vector<std::string> words = {
            "-s",     "127.0.0.1", "-p", std::to_string(port.port()),
            "-l",     "admin",     "-P", kPassword,
            "update", "-i",        id,   on ? "active=true" : "active=false"};
        return runProgram(d.dir(), "kelvun-tool", words);
    }

    // The check's active flag as stored: "true", "false" or "(none)".
    std::string active(const std::string& id) {
        const std::unique_ptr<tqlquery::Object> o = find(id, ".[active]");
        if (!o) return "(none)";
        return o->get_bool_opt("active", false) ? "true" : "false";
    }

    // The refusal's text for the store's file: the bytes it needs more, the
    // free bytes and the room kept for the commits its groups.
    std::string refusalPattern() const {
        return "Not enough disk for the new series: " +
               std::regex_replace(tsdb_, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
               R"( needs ([0-9,]+) bytes more for it \(([0-9,]+) bytes free on its file system, )"
               R"(which keeps ([0-9,]+) bytes for the commits of the journals and the object )"
               R"(database\))";
    }
    std::regex refusal() const { return std::regex(refusalPattern()); }

    // A refusal's figures.
    struct Refused {
        uint64_t more = 0, free = 0, kept = 0;
    };
    static Refused figuresOf(const std::smatch& m) {
        // The figures are grouped by thousands: 1,048,576.
        auto figure = [](std::string text) {
            std::erase(text, ',');
            return std::stoull(text);
        };
        return {figure(m[1]), figure(m[2]), figure(m[3])};
    }
    // Creates on a disk that leaves `room` free until one is refused: the
    // refusal, its figures, and what the disk has free after it.
    void fillUntilRefused(uint64_t room, std::vector<std::string>& made, std::string& refused,
                          Refused& r, uint64_t& left) {
        ASSERT_NO_FATAL_FAILURE(leaveFree(room));
        ASSERT_NO_FATAL_FAILURE(createUntilRefused("c", made, refused));
        left = fs::space(small_).available;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(refused, m, refusal())) << refused << "\n" << left << " left";
        r = figuresOf(m);
    }
    // What a refused create needed: the series, its chains' growth and the
    // room kept, less what was free, and no more free than that.
    static void expectShortOfTheSeriesAndTheRoomKept(const Refused& r) {
        EXPECT_GT(r.kept, 0u);
        EXPECT_LT(r.free, kSeriesBytes + kChainBytes + r.kept);
        EXPECT_EQ(r.more, kSeriesBytes + kChainBytes + r.kept - r.free);
    }

    std::string small_, tsdb_, node_, group_;
    std::unique_ptr<SmallFileSystem> disk_;
    // The object database and its journal on the small disk too.
    bool wholeVarLib_ = false;
};

// Every file of the databases on a disk of 30 MiB.
class FullVarLib : public FullDisk {
  protected:
    FullVarLib() { wholeVarLib_ = true; }
};

// Creates fill the disk left with room for two series and a little: the
// one it cannot take is refused with the file and the room a series needs,
// no such check exists, and the checks made before store and read back
// once the disk has room again.
TEST_F(FullDisk, TheCreateTheDiskCannotTakeIsRefusedNamingTheFileAndTheRoom) {
    ASSERT_NO_FATAL_FAILURE(leaveFree(2 * kSeriesBytes + 40960));
    std::vector<std::string> made;
    std::string refused;
    ASSERT_NO_FATAL_FAILURE(createUntilRefused("c", made, refused));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(refused, m, refusal())) << refused;
    expectShortOfTheSeriesAndTheRoomKept(figuresOf(m));
    EXPECT_TRUE(std::regex_search(
        d.log(), std::regex("\\[tsdb\\]: A new series did not fit in the time-series file: "
                            "Unable to (allocate [0-9]+ blocks in db file|grow TSDB to [0-9]+ "
                            "blocks)\r?\n")))
        << d.log();
    EXPECT_EQ(firstBelow(group_, ". > Check{name=\"c" + std::to_string(made.size()) + "\"}"), "");
    // A put merges into a new copy of the series: it needs room of its own.
    freeAll();
    for (const std::string& id : made) ASSERT_NO_FATAL_FAILURE(storesAndReadsBack(id));
}

// Creates on a disk that fills leave free the room kept for the next
// commits of the journal and the object database, which the refusal names:
// the file's growth never takes the volume's last bytes (the commits that
// followed the last create write into that room, a few bytes each).
TEST_F(FullDisk, CreatesLeaveTheRoomKeptForTheCommitsFree) {
    std::vector<std::string> made;
    std::string refused;
    Refused r;
    uint64_t left = 0;
    ASSERT_NO_FATAL_FAILURE(fillUntilRefused(2 * kSeriesBytes + 40960, made, refused, r, left));
    EXPECT_GE(left + 4096, r.kept) << refused;
    EXPECT_LE(left, r.free);
}

// A check switched off on a full disk gives its series' room to the next
// create at once: the create makes the commit that frees it first, rather
// than being refused until the next commit comes.
TEST_F(FullDisk, RoomASwitchedOffCheckGaveBackServesTheNextCreateAtOnce) {
    ASSERT_NO_FATAL_FAILURE(leaveFree(40960));
    std::vector<std::string> made;
    std::string refused;
    ASSERT_NO_FATAL_FAILURE(createUntilRefused("c", made, refused));
    const ProgramRun off = switchOn(made.back(), false);
    ASSERT_EQ(off.status, 0) << off.out << off.errors;
    EXPECT_EQ(active(made.back()), "false");
    std::list<std::string> errors;
    const std::string again = tryCreate("again", true, errors);
    ASSERT_FALSE(again.empty()) << errors.front() << "\n" << d.log();
    freeAll();
    ASSERT_NO_FATAL_FAILURE(storesAndReadsBack(again));
}

// With the object database beside the time-series file, the room kept
// holds its next growth too: creates until one is refused leave it free,
// and the journal of the time-series file is written all along.
TEST_F(FullVarLib, CreatesLeaveTheObjectDatabasesGrowthAndTheJournalsRoomFree) {
    std::vector<std::string> made;
    std::string refused;
    Refused r;
    uint64_t left = 0;
    ASSERT_NO_FATAL_FAILURE(fillUntilRefused(2 * kSeriesBytes + 40960, made, refused, r, left));
    EXPECT_GE(r.kept, fs::file_size(small_ + "/main.odb") / 5);
    EXPECT_GE(left + 4096, r.kept) << refused;
    // A commit after the creates, and values journaled.
    ASSERT_NO_FATAL_FAILURE(storesAndReadsBack(made.front()));
    EXPECT_FALSE(d.logHas("it is tried again after the next commit")) << d.log();
}

// A switched-off check has no series: kelvun-tool's switch-on makes it, and
// on a full disk is refused with the same text; the check stays off, and
// is switched on once the disk has room.
TEST_F(FullDisk, TheToolsSwitchOnTheDiskCannotTakeIsRefusedNamingTheFileAndTheRoom) {
    std::list<std::string> errors;
    const std::string off = tryCreate("off", false, errors);
    ASSERT_FALSE(off.empty()) << errors.front();
    ASSERT_NO_FATAL_FAILURE(leaveFree(40960));
    std::vector<std::string> made;
    std::string refused;
    ASSERT_NO_FATAL_FAILURE(createUntilRefused("c", made, refused));
    const ProgramRun r = switchOn(off);
    EXPECT_EQ(r.status, 1) << r.out << r.errors;
    ASSERT_EQ(r.out.rfind("Error updating " + off + ":\n", 0), 0u) << r.out;
    const std::string told = r.out.substr(r.out.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(told, std::regex(refusalPattern() + "\n"))) << told;
    EXPECT_EQ(active(off), "false");
    freeAll();
    const ProgramRun again = switchOn(off);
    EXPECT_EQ(again.status, 0) << again.out << again.errors;
    EXPECT_EQ(active(off), "true");
    ASSERT_NO_FATAL_FAILURE(storesAndReadsBack(off));
}

// Once the disk is full, less room than a series, then exactly one
// series: the first is refused, the second
// either takes the check whole or refuses it as the first; once the disk
// has room the next create is taken and every check stores and reads
// back.
TEST_F(FullDisk, ADiskWithRoomForPartOfASeriesOrExactlyOneKeepsTheFileWhole) {
    ASSERT_NO_FATAL_FAILURE(leaveFree(40960));
    std::vector<std::string> made;
    std::string refused;
    ASSERT_NO_FATAL_FAILURE(createUntilRefused("c", made, refused));
    std::list<std::string> errors;
    std::string half;
    uintmax_t size = 0;
    ASSERT_NO_FATAL_FAILURE(createWithFreeUntilRefused("half", kSeriesBytes / 2 / 4096 * 4096, made,
                                                       half, refused, size));
    EXPECT_TRUE(std::regex_match(refused, refusal())) << refused;
    EXPECT_EQ(fs::file_size(tsdb_), size);
    EXPECT_EQ(firstBelow(group_, ". > Check{name=\"" + half + "\"}"), "");
    ASSERT_NO_FATAL_FAILURE(leaveFree(kSeriesBytes));
    const std::string one = tryCreate("one", true, errors);
    if (one.empty()) {
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(std::regex_match(errors.front(), refusal())) << errors.front();
        EXPECT_EQ(firstBelow(group_, ". > Check{name=\"one\"}"), "");
    } else {
        made.push_back(one);
    }
    freeAll();
    const std::string after = tryCreate("after", true, errors);
    ASSERT_FALSE(after.empty()) << errors.front();
    made.push_back(after);
    for (const std::string& id : made) ASSERT_NO_FATAL_FAILURE(storesAndReadsBack(id));
}

// Room freed on a full disk, enough for a few series: the next creates,
// coming close together as a form's or a tool's do, are made in it until
// the file truly cannot hold another series, and the series made ahead
// for such a stream never leave one refused while they hold its room.
TEST_F(FullDisk, CreatesRightAfterRoomIsFreedAreMadeInIt) {
    ASSERT_NO_FATAL_FAILURE(leaveFree(40960));
    std::vector<std::string> made;
    std::string refused;
    ASSERT_NO_FATAL_FAILURE(createUntilRefused("c", made, refused));
    ASSERT_NO_FATAL_FAILURE(leaveFree((4 * kSeriesBytes + kSeriesBytes * 4 / 5) / 4096 * 4096));
    std::list<std::string> errors;
    const std::string again = tryCreate("again", true, errors);
    ASSERT_FALSE(again.empty()) << errors.front() << "\n" << d.log();
    std::vector<std::string> after;
    ASSERT_NO_FATAL_FAILURE(createUntilRefused("d", after, refused));
    // Four series fit in the freed room beside the one made first.
    EXPECT_GE(after.size(), 3u) << d.log();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(refused, m, refusal())) << refused;
    expectShortOfTheSeriesAndTheRoomKept(figuresOf(m));
    freeAll();
    ASSERT_NO_FATAL_FAILURE(storesAndReadsBack(again));
    for (const std::string& id : after) ASSERT_NO_FATAL_FAILURE(storesAndReadsBack(id));
}

// Less room than one series on a full disk: the create is refused and
// takes nothing, the file and the disk's free space as they were (the
// object database and the journals need that room), and the refusal
// gives the free space there was.
TEST_F(FullDisk, ACreateRefusedForLessThanASeriesTakesNoneOfTheRoomLeft) {
    ASSERT_NO_FATAL_FAILURE(leaveFree(40960));
    std::vector<std::string> made;
    std::string refused;
    ASSERT_NO_FATAL_FAILURE(createUntilRefused("c", made, refused));
    // Ninety blocks: more than some levels of a series, fewer than all.
    const uint64_t free = 737280;
    std::string name;
    uintmax_t size = 0;
    ASSERT_NO_FATAL_FAILURE(createWithFreeUntilRefused("short", free, made, name, refused, size));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(refused, m, refusal())) << refused;
    EXPECT_EQ(figuresOf(m).free, free);
    expectShortOfTheSeriesAndTheRoomKept(figuresOf(m));
    EXPECT_EQ(fs::file_size(tsdb_), size);
    EXPECT_EQ(fs::space(small_).available, free);
    EXPECT_EQ(firstBelow(group_, ". > Check{name=\"" + name + "\"}"), "");
}

// kelvun-importer makes the checks of a document: one the disk cannot take
// is refused with the same text, no such check exists, and the check the
// document was exported with stays whole.
TEST_F(FullDisk, TheImportersCreateTheDiskCannotTakeIsRefusedNamingTheFileAndTheRoom) {
    std::list<std::string> errors;
    ASSERT_FALSE(tryCreate("x", true, errors).empty());
    const std::vector<std::string> login = {"-s", "127.0.0.1", "-p", std::to_string(port.port()),
                                            "-l", "admin",     "-P", kPassword};
    std::vector<std::string> words = login;
    words.insert(words.end(), {"-f", "tree.xml"});
    const ProgramRun exported = runProgram(d.dir(), "kelvun-exporter", words);
    ASSERT_EQ(exported.status, 0) << exported.errors;
    // The document's check renamed: the importer makes it anew.
    const std::string tree = servedstack::readFile(d.dir() + "/tree.xml");
    std::ofstream(d.dir() + "/renamed.xml")
        << std::regex_replace(tree, std::regex("value=\"x\""), "value=\"y\"");
    ASSERT_NO_FATAL_FAILURE(leaveFree(40960));
    std::vector<std::string> made;
    std::string refused;
    ASSERT_NO_FATAL_FAILURE(createUntilRefused("c", made, refused));
    words = login;
    words.insert(words.end(), {"-f", "renamed.xml"});
    const ProgramRun imported = runProgram(d.dir(), "kelvun-importer", words);
    EXPECT_EQ(imported.status, 1) << imported.errors;
    EXPECT_TRUE(std::regex_search(
        imported.errors,
        std::regex("\nError creating Check \\[14\\]Error creating Check child of " + group_ + ": " +
                   refusalPattern() + ", \n")))
        << imported.errors;
    EXPECT_EQ(firstBelow(group_, ". > Check{name=\"y\"}"), "");
    freeAll();
    ASSERT_NO_FATAL_FAILURE(storesAndReadsBack(firstBelow(group_, ". > Check{name=\"x\"}")));
}

}  // namespace
