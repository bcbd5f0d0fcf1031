/*
 * Runs the database creation tool inside the test process and checks the three files it makes in a
 * directory: the object block file, its journal and the time-series file. Most tests go through
 * run(), which feeds scripted answers and captures both output streams, and then look at the exit
 * status, at raw bytes through readFile(), or at stored objects through StoredObjects, whose
 * engine is separate from the tool's. Some tests call the create functions directly with edited
 * settings instead. The tests share no files, but working directory, umask and user id belong to
 * the whole process, so the tests that change them restore them or do so in a forked child.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "server/database/createdb/create_files.h"
#include "server/database/createdb/createdb_main.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/format.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/storage.h"
#include "server/tsdb/store/series.h"
#include "server/tsdb/store/store.h"
#include "tests/server/database/mdb/test_db.h"
#include "tests/support/scratch.h"
#include "tql/md5.h"

namespace {

using mdb::format::get32;
using mdb::format::get64;

// An unusual text, so that finding it in a captured stream can only mean that the password was
// printed.
const char* const kPassword = "marker-Pw-7731";

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// stat() follows symbolic links, so a link whose target is missing counts as absent here. The test
// with planted links uses lstat() where it wants the link itself.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

struct Outcome {
    int status = 0;
    std::string out, err;
};

// The input stream ends right after the given text, so a script that is too short shows the tool
// an end of input rather than blocking. A password of std::nullopt means none was given, which is
// a different argument from an empty string.
Outcome run(std::vector<std::string> args, const std::string& input = "",
            std::optional<std::string> password = kPassword) {
    std::istringstream in(input);
    std::ostringstream out, err;
    Outcome r;
    r.status = createdb::runCreatedb(args, {in, out, err}, std::move(password));
    r.out = out.str();
    r.err = err.str();
    return r;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The first objects as stored, read back through an engine of the test's own.
struct StoredObjects {
    // The engine must have the file open before initIndexes() can read the indexes through it.
    explicit StoredObjects(const std::string& path) : blocks(e), indexes(e, blocks) {
        e.open(path);
        indexes.initIndexes();
    }
    // Returns a copy of the record's bytes, which stays valid after the local ObjectBuffer is
    // gone. Only error_nomatch becomes an empty result; another exception, such as one for a
    // damaged file, reaches the test and fails it.
    std::optional<std::vector<uint8_t>> record(mdb::NodeId id) {
        try {
            mdb::ObjectRef r = indexes.uniqueLookup(0, id);
            mdb::ObjectBuffer b = mdb::ObjectBuffer::load(r, e);
            return std::vector<uint8_t>(b.record(), b.record() + b.recordLength());
        } catch (const mdb::error_nomatch&) {
            return std::nullopt;
        }
    }
    // Declaration order matters: members are constructed in this order, and blocks and indexes are
    // both built from e.
    mdb::Engine e;
    mdb::AllocatorBlockSource blocks;
    mdb::IndexStore indexes;
};

// Reads one property out of the raw record bytes. P has to be named by the caller and must match
// the type the property was stored with; the default ObjectRef stands in because only the bytes
// are at hand.
template <class P>
P property(const std::vector<uint8_t>& record, uint32_t number) {
    P p(number);
    p.loadFrom(record.data(), mdb::ObjectRef{});
    return p;
}

TEST(CreateDb, DefaultDatabaseIsServedByTheStores) {
    mdbtest::TempDir dir;
    Outcome r = run({"-d", dir.path(), "-f"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Kelvun Database Creation Tool\n" + std::string(45, '-') + "\n"));
    EXPECT_TRUE(contains(r.out, "Is the above information correct?  (y/n): y\n"));
    EXPECT_TRUE(contains(r.err, "placement path: \"" + dir.path() + "\""));
    EXPECT_TRUE(contains(r.err, "Creating check chain #2...ok.\n"));
    const std::string digest = security::md5Hex(kPassword);
    // Neither the password nor its MD5 digest may show up in either stream, although the digest is
    // stored in the block file and compared further down.
    for (const std::string& text : {r.out, r.err}) {
        EXPECT_FALSE(contains(text, kPassword));
        EXPECT_FALSE(contains(text, digest));
    }

    const std::string odb = dir.file("main.odb"), odbj = dir.file("main.odbj"),
                      tsdbFile = dir.file("main.tsdb");
    for (const std::string& p : {odb, odbj, tsdbFile}) {
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
    std::vector<uint8_t> block = readFile(odb);
    // 385 blocks of 8192 bytes make 385 * 8192 = 3153920, the same 385 blocks the internal journal
    // test counts.
    ASSERT_GE(block.size(), 3153920u);  // the first objects may have grown it
    std::vector<uint8_t> journal = readFile(odbj);
    // 8388608 bytes are 8 MiB, the journal size used when no other is asked for.
    ASSERT_EQ(journal.size(), 8388608u);
    EXPECT_EQ(get32(journal.data()), mdb::format::kJournalMagic);
    // Header: the journal path, the index roots behind the 256 map blocks.
    const uint8_t* h = block.data();
    EXPECT_EQ(get32(h), mdb::format::kMagic);
    EXPECT_EQ(get32(h + 8), 8192u);
    EXPECT_EQ(get32(h + 12), 2u);
    // The length of the path field, padded to a multiple of 8. The fields behind it have no fixed
    // place and are found by adding d: a path of 21 characters gives d = 24, so the next field
    // lies at h + 44.
    uint32_t d = get32(h + 16);
    EXPECT_EQ(d, mdb::format::roundUp8(odbj.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 20)), odbj);
    EXPECT_EQ(get32(h + 20 + d), 2u);
    // With the header in block 0 and the map in blocks 1 to 256, the first block behind them is
    // 257.
    EXPECT_EQ(get32(h + 24 + d), 257u);
    EXPECT_EQ(get32(h + 28 + d), 258u);
    EXPECT_EQ(get32(h + 36 + d), 1u);
    EXPECT_EQ(get32(h + 40 + d), 257u);

    uint32_t series = 0;
    {
        StoredObjects db(odb);
        auto info = db.record({0, 4});
        // Asserted rather than expected, because the next line dereferences the optional.
        ASSERT_TRUE(info);
        // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
        // comma inside the template's argument list.
        EXPECT_EQ((property<mdb::PropertySomething32<unsigned int, 1>>(*info, 2901).value), 12u);
        auto root = db.record({0, 1});
        ASSERT_TRUE(root);
        EXPECT_EQ(property<mdb::PropertyString>(*root, 51).value, "Root domain");
        auto admin = db.record({0, 6});
        ASSERT_TRUE(admin);
        EXPECT_EQ(property<mdb::PropertyString>(*admin, 51).value, "admin");
        EXPECT_EQ(property<mdb::PropertyString>(*admin, 900).value, "Administrator account");
        EXPECT_EQ(property<mdb::PropertyString>(*admin, 901).value, digest);
        // Property 2 names the parent, so the administrator hangs directly below the root domain
        // {0, 1}.
        EXPECT_EQ((property<mdb::PropertyNodeId>(*admin, 2).value), (mdb::NodeId{0, 1}));
        // Thirteen flags, 902 to 914, and every one must be set for the administrator.
        for (uint32_t cap = 902; cap <= 914; ++cap)
            EXPECT_TRUE(property<mdb::PropertyBool>(*admin, cap).value) << cap;
        // Carried out of the block, since the store is asked for this very series below; that ties
        // the object in main.odb to the data in main.tsdb.
        series = property<mdb::PropertySomething32<unsigned int, 9>>(*admin, 2601).value;
    }
    // The series is known to the time-series store.
    tsdb::Store store;
    store.open(tsdbFile);
    tsdb::time_series_layout_t layout;
    tsdb::fetch_ts_description(store, series, layout);
    EXPECT_EQ(layout.data_type, 4u);
    ASSERT_EQ(layout.levels.size(), 1u);
    // A lower bound, not an exact figure, so the store may hold more entries than this.
    EXPECT_GE(layout.levels[0].entries, 102400u);
    EXPECT_EQ(layout.levels[0].level_data, 1u);
}

// With -n the objects {0, 4} and {0, 1} are stored but no administrator {0, 6}; with -c none of
// the three is. In both cases a run without a password must still succeed.
TEST(CreateDb, OmittedAdminAndEmptyDatabase) {
    struct Case {
        const char* option;
        bool info, admin;
    };
    for (const Case& c : {Case{"-n", true, false}, Case{"-c", false, false}}) {
        mdbtest::TempDir dir;
        // Neither needs a password.
        Outcome r = run({c.option, "-d", dir.path(), "-f"}, "", std::nullopt);
        ASSERT_EQ(r.status, 0) << c.option << r.err;
        StoredObjects db(dir.file("main.odb"));
        EXPECT_EQ(db.record({0, 4}).has_value(), c.info) << c.option;
        EXPECT_EQ(db.record({0, 1}).has_value(), c.info) << c.option;
        EXPECT_EQ(db.record({0, 6}).has_value(), c.admin) << c.option;
    }
}

// The table's cases share one directory, and each must leave it without a block file, or a later
// case would trip over existing files. The accepted run therefore comes last, as it is the one
// that creates them.
TEST(CreateDb, CommandLineErrorsAndDeclines) {
    mdbtest::TempDir dir;
    const std::string file = dir.file("plain");
    std::ofstream(file) << "x";
    // out and err are parts to be found in the streams, not whole texts. An empty string is found
    // in any text, so "" demands nothing of that stream.
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string input;
        bool password;
        int status;
        std::string out, err;
    };
    const std::string p = dir.path();
    // Arguments are taken from left to right: -h ends the run before a later -x is seen, while a
    // leading -x is refused before -h counts. A -d without a value prints the usage with status 0,
    // and a path glued to -d is not understood as the path. A declined question, including one met
    // by the end of input, is no error and gives status 0. Capital Y declines too.
    const std::vector<Case> cases = {
        {"none", {}, "", true, 0, "", "Usage:\n -h        : print this help screen\n"},
        {"help first",
         {"-h", "-x"},
         "",
         true,
         0,
         "",
         " -f        : force, do not ask questions\n\n"},
        {"bad before help",
         {"-x", "-h"},
         "",
         true,
         1,
         "",
         "Unknown or misplaced argument: \"-x\"\n"},
        {"d last", {"-d"}, "", true, 0, "", "Usage:\n"},
        {"missing path",
         {"-d", p + "/none"},
         "",
         true,
         1,
         "Cannot stat given path\n",
         "Cannot stat path \"" + p + "/none\"\n"},
        {"not a directory",
         {"-d", file},
         "",
         true,
         1,
         "Path not a directory or block device\n",
         "Cannot stat path \"" + file + "\"\n"},
        {"attached path", {"-d" + p}, "", true, 1, "Cannot stat given path\n", ""},
        {"declined n", {"-d", p}, "n\n", true, 0, "(y/n): ", "ok - exising.\n\n"},
        {"declined Y", {"-d", p}, "Y yes\n", true, 0, "(y/n): ", "ok - exising.\n\n"},
        {"declined at end of input", {"-d", p}, "", true, 0, "(y/n): ", "ok - exising.\n\n"},
        {"no password", {"-d", p, "-f"}, "", false, 1, "", "No initial admin password given\n"},
    };
    for (const Case& c : cases) {
        Outcome r =
            run(c.args, c.input, c.password ? std::optional<std::string>(kPassword) : std::nullopt);
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_TRUE(contains(r.out, c.out)) << c.label << "\n" << r.out;
        EXPECT_TRUE(contains(r.err, c.err)) << c.label << "\n" << r.err;
        EXPECT_FALSE(exists(dir.file("main.odb"))) << c.label;
    }
    // An empty password counts as none: no administrator with the digest of "".
    Outcome empty = run({"-d", p, "-f"}, "", std::string());
    // Unlike the declined cases this is a failure, so a script that forgot the password sees it in
    // the status.
    EXPECT_EQ(empty.status, 1);
    EXPECT_TRUE(contains(empty.err, "No initial admin password given\n")) << empty.err;
    EXPECT_FALSE(exists(dir.file("main.odb")));
    // "yes" is accepted, and only the first word of the line is read.
    Outcome yes = run({"-d", p}, "yes no\n");
    EXPECT_EQ(yes.status, 0) << yes.err;
    EXPECT_TRUE(exists(dir.file("main.tsdb")));
}

// A file (or a symlink) already at one of the paths is never written
// through, and the refusal names the reason; what the failed run made
// itself is removed again, so that the next run finds nothing in its way.
TEST(CreateDb, ExistingFilesAreNeverOverwrittenAndAFailedRunLeavesNothing) {
    const std::vector<std::string> names{"main.odb", "main.odbj", "main.tsdb"};
    for (const std::string& planted : names) {
        // The link is left dangling on purpose: creating a file through it would make "elsewhere",
        // which is checked below.
        for (bool link : {false, true}) {
            mdbtest::TempDir dir;
            const std::string path = dir.file(planted);
            const std::string target = dir.file("elsewhere");
            if (link) {
                ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
            } else {
                std::ofstream(path) << "keep";
            }
            Outcome r = run({"-d", dir.path(), "-f"});
            EXPECT_EQ(r.status, 1) << planted;
            EXPECT_TRUE(contains(r.err, "Unable to create file \"" + path + "\": File exists\n"))
                << r.err;
            // Whatever the run had made before it met the planted file has to be gone again,
            // whichever of the three names was planted.
            for (const std::string& name : names) {
                if (name == planted) continue;
                EXPECT_FALSE(exists(dir.file(name))) << planted << name;
            }
            if (link) {
                struct stat st;
                // lstat() shows that the link itself survived, while the missing target shows that
                // nothing was written through it.
                EXPECT_EQ(::lstat(path.c_str(), &st), 0);
                EXPECT_FALSE(exists(target));
            } else {
                std::vector<uint8_t> kept = readFile(path);
                EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
            }
            // Once the planted file is gone, a forced run succeeds.
            ASSERT_EQ(::unlink(path.c_str()), 0);
            // This would fail with "File exists" if the first run had left one of its own files
            // behind.
            EXPECT_EQ(run({"-d", dir.path(), "-f"}).status, 0) << planted;
            for (const std::string& name : names) EXPECT_TRUE(exists(dir.file(name))) << name;
        }
    }
}

TEST(CreateDb, TooLongJournalPathIsRefusedBeforeAnythingIsWritten) {
    mdbtest::TempDir dir;
    createdb::CreationSettings s = createdb::defaultSettings(dir.path());
    // The file name alone has 970 characters, and the directory makes the path longer still. The
    // path is kept inside the block file's header, so its length is limited, and the refusal has
    // to come before metaPath is created.
    s.journalPath = dir.path() + "/" + std::string(970, 'j');
    std::ostringstream err;
    EXPECT_THROW(createdb::createMetaDatabase(s, err), mdb::error_internal);
    EXPECT_FALSE(exists(s.metaPath));
}

// With an internal journal the journal's blocks lie in the block file itself, which is why the
// path is cleared and no second file is looked at.
TEST(CreateDb, InternalJournalDatabaseOpens) {
    mdbtest::TempDir dir;
    createdb::CreationSettings s = createdb::defaultSettings(dir.path());
    s.journalType = createdb::JournalType::Internal;
    s.journalPath.clear();
    s.journalSize = 4 * 1048576;
    std::ostringstream err;
    createdb::createMetaDatabase(s, err);
    // The journal of 4 MiB takes 4194304 / 8192 = 512 blocks on top of the 385 others. The size is
    // taken before the first objects are stored, since storing them may grow the file.
    EXPECT_EQ(readFile(s.metaPath).size(), (385u + 512u) * 8192u);
    // The time-series file has to exist before storeFirstObjects(), because the administrator
    // stored there refers to a series in it.
    createdb::createTimeSeriesDatabase(s, 0, err);
    s.initialAdminPassword = kPassword;
    createdb::storeFirstObjects(s);
    StoredObjects db(s.metaPath);
    EXPECT_TRUE(db.record({0, 6}));
}

// The time-series file as written: block count, slots with their CRC-32
// checked by zlib, and each chain's blocks and links.
struct TsCase {
    // blocks is the whole file's length in blocks and comes to 1 MiB per check in each row: 10
    // checks of 8192-byte blocks give 10 * 128 = 1280, 2 checks at 1024 give 2 * 1024 = 2048, and
    // 1 check at 16384 gives 64.
    const char* label;
    uint32_t checks, blockSize, chains;
    uint32_t blocks, perChain;
};

class TimeSeriesFile : public testing::TestWithParam<TsCase> {};

// Slots and blocks are ordered differently. The slots in the header are grouped by kind k and then
// by chain i, the blocks by chain and then by kind. With 3 chains, i = 1 and k = 2 use slot 2 * 3
// + 1 = 7, at byte 24 + 16 * 7 = 136, and start at block 1 + (4 * 1 + 2) * 1 = 7.
TEST_P(TimeSeriesFile, Layout) {
    const TsCase& c = GetParam();
    mdbtest::TempDir dir;
    createdb::CreationSettings s = createdb::defaultSettings(dir.path());
    s.estimatedChecks = c.checks;
    s.blockSize = c.blockSize;
    s.chainCount = c.chains;
    std::ostringstream err;
    createdb::createTimeSeriesDatabase(s, 1234567, err);
    std::vector<uint8_t> f = readFile(s.tsdbPath);
    ASSERT_EQ(f.size(), uint64_t(c.blocks) * c.blockSize);
    const uint8_t* h = f.data();
    EXPECT_EQ(get32(h), 0x54534442u);
    EXPECT_EQ(get32(h + 4), 1u);
    EXPECT_EQ(get32(h + 8), c.blockSize);
    EXPECT_EQ(get32(h + 12), 0u);
    EXPECT_EQ(get32(h + 16), 1234567u);
    EXPECT_EQ(get32(h + 20), c.chains);
    // One magic for each kind k, in the order of the slot groups.
    const uint32_t magics[] = {0x48454144, 0x5441494C, 0x4C42414C, 0x4348434B};
    for (uint32_t i = 0; i < c.chains; ++i) {
        for (uint32_t k = 0; k < 4; ++k) {
            const uint8_t* slot = h + 24 + 16 * (k * c.chains + i);
            EXPECT_EQ(get64(slot), 0u);
            uint32_t first = get32(slot + 8);
            // The 1 skips the header, which takes block 0.
            EXPECT_EQ(first, 1 + (4 * i + k) * c.perChain);
            // The checksum covers the 12 bytes before it in the slot: the 64-bit value and the
            // first block's number.
            EXPECT_EQ(get32(slot + 12), uint32_t(crc32(0, slot, 12))) << k << i;
            for (uint32_t j = 0; j < c.perChain; ++j) {
                const uint8_t* b = f.data() + uint64_t(first + j) * c.blockSize;
                EXPECT_EQ(get32(b), magics[k]);
                // Each block names its successor, and 0 ends the chain. That is unambiguous
                // because block 0 is the header. With perChain at 1 in the table, the first block
                // is also the last.
                EXPECT_EQ(get32(b + 4), j + 1 < c.perChain ? first + j + 1 : 0u);
                EXPECT_EQ(get32(b + 8), i);
                EXPECT_EQ(get32(b + 12), j);
            }
        }
    }
    EXPECT_EQ(get32(h + 24 + 16 * 4 * c.chains), 0u);  // nothing behind the slots
}

INSTANTIATE_TEST_SUITE_P(Sizes, TimeSeriesFile,
                         testing::Values(TsCase{"defaults", 10, 8192, 3, 1280, 1},
                                         TsCase{"smallBlocks", 2, 1024, 5, 2048, 1},
                                         TsCase{"oneCheck", 1, 16384, 2, 64, 1}),
                         [](const testing::TestParamInfo<TsCase>& i) { return i.param.label; });

TEST(CreateDb, InteractiveQuestions) {
    mdbtest::TempDir dir;
    const std::string p = dir.path();
    // A refused answer is asked for again, so each question here gets its bad answers first and
    // one good answer last. The order must match the order of the questions exactly: one line too
    // many or too few shifts all later answers.
    std::string input = p + "/none\n" + p + "\n" +  // a missing path, then the directory
                        "x\ne\n" + p + "\n" +       // journal type, path
                        "abc\n3\n129\n4\ny\n" +     // journal size, confirmed
                        "1\n6\n2\n" +               // chains
                        "3000\n32768\n1024\n" +     // block size
                        "0\n7\n" + p + "\n" +       // checks, TSDB path
                        "y\n";
    // The first confirmation is declined: the meta questions are asked twice.
    std::string meta = p + "\ni\n8\n";
    // Giving -d together with -i does not skip the placement question; the tool says so and asks
    // anyway.
    Outcome r = run({"-i", "-d", p}, meta + "n\n" + input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err,
                         "You gave a destination path, but also asked to be \nasked about "
                         "everything...  I will ask you about everything then.\n"));
    // "Journal type: Internal" can only come from the declined first round and "External" from the
    // second, so finding both shows that the questions really were repeated.
    for (const char* text :
         {"Cannot stat given path\nPlease specify either a directory or a block-special\n",
          "Please enter either 'i' for internal or 'e' for external\n",
          "Please enter a number between 4 and 128\n", "Please enter a number between 2 and 5\n",
          "Please enter a two-power\n", "Please enter a number between 1024 and 16384\n",
          "Journal type: Internal\n", "Journal type: External\n", "Journal size: 4 MiB\n",
          "Number of chains: 2\n", "Block size:       1024\n", "Initial checks:   7\n"})
        EXPECT_TRUE(contains(r.out, text)) << text;
    // The sizes come from the second round's answers, 4 MiB and 1024, not from the declined 8 MiB.
    EXPECT_EQ(readFile(dir.file("main.odbj")).size(), 4u * 1048576);
    EXPECT_EQ(get32(readFile(dir.file("main.tsdb")).data() + 8), 1024u);
}

// A relative placement, given as an option or as answers, is made absolute
// before the paths are built: the journal's path in the block file's header
// names the same file from every working directory.
TEST(CreateDb, RelativePlacementsGiveAbsolutePaths) {
    mdbtest::TempDir dir;
    // The spellings "rel", "rel/" and "./rel" must all lead to the same plain absolute paths, with
    // no doubled slash or dot left in them.
    const struct {
        const char* label;
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {"option", {"-d", "rel/", "-f"}, ""},
        {"answers", {"-i"}, "rel\ne\nrel/\n8\ny\n3\n8192\n10\n./rel\ny\n"},
    };
    const std::filesystem::path before = std::filesystem::current_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both cases use the same directory, so files of the first would make the second fail as
        // already existing.
        std::filesystem::remove_all(dir.file("rel"));
        std::filesystem::create_directory(dir.file("rel"));
        std::filesystem::current_path(dir.path());
        Outcome r = run(c.args, c.input);
        // Restored before the first assertion, since an ASSERT leaves the function at once and
        // would strand later tests in a directory that is about to be removed.
        std::filesystem::current_path(before);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string journal = dir.file("rel/main.odbj");
        EXPECT_TRUE(contains(r.out, "MDB path:     " + dir.file("rel/main.odb") + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "Journal path: " + journal + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "TSDB placed in:   " + dir.file("rel/main.tsdb") + "\n"))
            << r.out;
        const std::vector<uint8_t> block = readFile(dir.file("rel/main.odb"));
        // Checked first, so that reading the path from byte 20 stays inside the buffer.
        ASSERT_GT(block.size(), 20u + journal.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + 20)), journal);
        StoredObjects db(dir.file("rel/main.odb"));
        EXPECT_TRUE(db.record({0, 6}));
    }
}

// A file-creation mask that takes the owner's write bit away: the files are
// still written whole and made 0600, so that the servers can open them and a
// retry finds nothing left behind. Run as a user without root's override of
// file modes, where one is at hand.
TEST(CreateDb, AMaskWithoutTheOwnersWriteBitStillMakesTheFiles) {
    // Beside the test's scratch directories, which that user cannot enter.
    std::string pattern = testsupport::temporaryDirectory() + "/kelvun-createdb-mask-XXXXXX";
    // mkdtemp() replaces the X's in place, so the name is copied into dir only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string dir = pattern;
    const bool root = ::geteuid() == 0;
    if (root) {
        // mkdtemp() makes the directory for its owner alone, so the unprivileged user needs to own
        // it before it can create files there.
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The mask and the ids are changed in a child so that the test process keeps its own. The mask
    // turns a requested 0600 into 0600 & ~0277 = 0400, so the mode has to be set separately from
    // the creation.
    if (child == 0) {
        // The group goes first, because after setuid() the process no longer has the right to
        // change it. Status 90 tells this failure apart from the tool's own status 1.
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
        ::umask(0277);
        ::_exit(run({"-d", dir, "-f"}).status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Only the exit status comes back from the child, so the files are examined here in the
    // parent.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const char* name : {"main.odb", "main.odbj", "main.tsdb"}) {
        struct stat st;
        ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    {
        // The inner scope closes the engine before the directory is removed.
        StoredObjects db(dir + "/main.odb");
        EXPECT_TRUE(db.record({0, 6}));
    }
    std::filesystem::remove_all(dir);
}

// An estimate of checks whose file would not fit on the disk fails as a
// store error before the file grows, with the bytes needed and free.
TEST(CreateDb, AnEstimateBeyondTheFreeSpaceFailsBeforeWriting) {
    mdbtest::TempDir dir;
    const std::string p = dir.path();
    // 60 million checks of 16 KiB blocks: a file of about 57 TiB.
    Outcome r = run({"-i"}, p + "\ni\n8\ny\n3\n16384\n60000000\n" + p + "\ny\n");
    EXPECT_EQ(r.status, 1);
    // 60000000 checks times 64 blocks times 16384 bytes come to 62914560000000. The cast makes the
    // product 64 bits wide; in 32 bits it would overflow.
    const std::string needed = mdb::grouped(uint64_t(60000000) * 64 * 16384);
    EXPECT_TRUE(contains(r.err, "\nTSDB Error: Not enough free space for the time-series file: " +
                                    needed + " bytes needed, "))
        << r.err;
    EXPECT_TRUE(contains(r.err, " bytes free\n")) << r.err;
    // Refused before any file was made.
    EXPECT_FALSE(exists(dir.file("main.odb")));
    EXPECT_FALSE(exists(dir.file("main.tsdb")));
    // The tool must not even have announced the start of the creation.
    EXPECT_FALSE(contains(r.err, "Initializing")) << r.err;
    // A forced retry of a sound size then succeeds.
    EXPECT_EQ(run({"-d", p, "-f"}).status, 0);
}

// A size past the store's bound is refused before any file is made.
TEST(CreateDb, AnEstimatePastTheStoreBoundFailsBeforeWriting) {
    mdbtest::TempDir dir;
    const std::string p = dir.path();
    // 4294967295 is the largest unsigned 32-bit number. At 1 MiB per check and 1024-byte blocks it
    // asks for about 2^42 blocks, so the size must be computed in more than 32 bits for the
    // refusal to be reached.
    Outcome r = run({"-i"}, p + "\ni\n8\ny\n3\n1024\n4294967295\n" + p + "\ny\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "exceed internal limits for TSDB size")) << r.err;
    EXPECT_FALSE(exists(dir.file("main.odb")));
    EXPECT_FALSE(exists(dir.file("main.tsdb")));
}

// The second input ends just after a refused answer, when the question is being repeated; the
// repeating must stop there instead of looping for ever. Unlike the end of input at the final
// confirmation of a -d run, which counts as declining with status 0, this gives status 1.
TEST(CreateDb, EndOfInputDuringAQuestionEnds) {
    mdbtest::TempDir dir;
    for (const std::string& input : {std::string(), dir.path() + "\ni\nabc\n"}) {
        Outcome r = run({"-i"}, input);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists(dir.file("main.odb")));
    }
}

}  // namespace
