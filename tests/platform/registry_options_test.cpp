/*
 * Tests read_registry_options and write_registry_key against real .ini files below a temporary
 * directory that KELVUN_REGISTRY_DIR names, with one subdirectory for each root. A test writes a
 * file as text, reads a key into an option map, then checks the map, the message of the exception
 * or the text left in the file. Together the expectations fix three rules: values are taken from
 * the last to the first, a value already in the map wins over a later one, and a read that fails
 * leaves in the map what it had taken.
 */
#include "platform/registry_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "common/syserror.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;

constexpr const char* kWeb = "SOFTWARE\\Kelvun\\KVWeb";

// A registry of its own for each test, below a temporary directory.
class RegistryOptions : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testsupport::temporaryDirectory() + "/kelvun-regopt-XXXXXX";
        // mkdtemp replaces the six X in the string itself, so it needs a writable buffer, and dir_
        // may be set only after the call, when the pattern holds the real name.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "user");
        fs::create_directories(dir_ / "machine");
        ::setenv("KELVUN_REGISTRY_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KELVUN_REGISTRY_DIR");
        fs::remove_all(dir_);
    }
    void write(const std::string& hive, const std::string& file, const std::string& text) {
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the code under test finds the whole text. Writing the same file again replaces its
        // contents.
        std::ofstream(dir_ / hive / file) << text;
    }
    std::string read(const std::string& hive, const std::string& file) {
        std::ifstream in(dir_ / hive / file);
        // Stream buffer iterators skip no white space, so the result is the file byte for byte; a
        // file that cannot be opened gives an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Turns the outcome of a read into text that a test can compare: the message of a syserror, or
    // "no error". The map is the caller's own, so values stored before the throw can still be
    // checked afterwards. An exception of another type passes through and fails the test.
    std::string readError(RegistryRoot root, const std::string& path, option_map_t& map,
                          bool create) {
        try {
            read_registry_options(root, path, map, create);
        } catch (const error::syserror& e) {
            return e.message();
        }
        return "no error";
    }
    fs::path dir_;
};

TEST_F(RegistryOptions, EmptyValuesAreMissingAndValuesAreVerbatim) {
    write("user", "KVWeb.ini",
          "[SOFTWARE\\Kelvun\\KVWeb]\nserver_port = sz:3241\nserver_name = sz:\n"
          "title = sz:\"quoted\"\n");
    option_map_t map;
    read_registry_options(RegistryRoot::CurrentUser, kWeb, map, false);
    // Three lines give two entries: "server_name = sz:" has empty data and is left out, which is
    // why the lookup below falls back to "dflt". The quotes around the title are part of its data
    // and are not stripped.
    ASSERT_EQ(map.size(), 2u);
    EXPECT_TRUE(map["server_port"].verbatim);
    EXPECT_EQ(get_string_opt(map, "server_name", "dflt"), "dflt");
    EXPECT_EQ(get_string(map, "title"), "\"quoted\"");
    EXPECT_EQ(get_integer_opt(map, "server_port", 1025, 65535, 3241), 3241);
}

TEST_F(RegistryOptions, LineIsEnumerationIndexMinusOne) {
    write("user", "KVWeb.ini", "[SOFTWARE\\Kelvun\\KVWeb]\nfirst = sz:99999\nsecond = sz:x\n");
    option_map_t map;
    read_registry_options(RegistryRoot::CurrentUser, kWeb, map, false);
    EXPECT_EQ(map["first"].line, -1);
    EXPECT_EQ(map["second"].line, 0);
    try {
        get_integer_opt(map, "first", 1, 10, 5);
        FAIL();
    } catch (const error::EParseError& e) {
        EXPECT_EQ(e.message(),
                  "Integer value too high in line -1, maximum is 10 while looking for first");
    }
}

TEST_F(RegistryOptions, NumbersReadAsTheirBytesUpToTheFirstNul) {
    write("user", "KVWeb.ini",
          "[SOFTWARE\\Kelvun\\KVWeb]\nseven = dword:7\nzero = dword:0\nbig = dword:0x4142\n"
          "multi = multi_sz:61006200\n");
    option_map_t map;
    read_registry_options(RegistryRoot::CurrentUser, kWeb, map, false);
    // A dword is held as four bytes, lowest first, and the option value ends at the first zero
    // byte. 7 is 07 00 00 00 and gives one byte; 0 starts with a zero byte, so it is empty and
    // counts as missing; 0x4142 is 42 41 00 00 and gives "BA". The multi_sz bytes 61 00 62 00 stop
    // after "a" in the same way.
    EXPECT_EQ(map["seven"].value, "\x07");
    EXPECT_EQ(map.count("zero"), 0u);
    EXPECT_EQ(map["big"].value, "BA");
    EXPECT_EQ(map["multi"].value, "a");
}

TEST_F(RegistryOptions, MissingKeyNamesPathAndCode) {
    option_map_t map;
    EXPECT_EQ(readError(RegistryRoot::CurrentUser, kWeb, map, false),
              "Cannot open path \"SOFTWARE\\Kelvun\\KVWeb\" returncode 2: No such file or "
              "directory");
    write("user", "KVWeb.ini", "[SOFTWARE\\Kelvun\\KVWeb\\Other]\n");
    // The key exists while a key below it does; it has no values.
    read_registry_options(RegistryRoot::CurrentUser, kWeb, map, false);
    EXPECT_TRUE(map.empty());
    // The file exists by now but has no section for this path or for one below it, and the code is
    // the same 2 as for a missing file.
    EXPECT_NE(readError(RegistryRoot::CurrentUser, "SOFTWARE\\Kelvun\\KVWeb\\Nope", map, false)
                  .find("returncode 2"),
              std::string::npos);
}

TEST_F(RegistryOptions, MalformedFileFailsAsAnUnopenableKey) {
    write("user", "KVWeb.ini", "[SOFTWARE\\Kelvun\\KVWeb]\nno equals sign\n");
    option_map_t map;
    const std::string message = readError(RegistryRoot::CurrentUser, kWeb, map, false);
    EXPECT_EQ(message.rfind("Cannot open path \"SOFTWARE\\Kelvun\\KVWeb\" returncode 22: ", 0), 0u)
        << message;
    EXPECT_NE(message.find("KVWeb.ini line 2"), std::string::npos) << message;
}

TEST_F(RegistryOptions, SecondKeyKeepsTheFirstKeysValues) {
    write("user", "KVWeb.ini", "[SOFTWARE\\Kelvun\\KVWeb]\na = sz:user\n");
    write("machine", "KVWeb.ini", "[SOFTWARE\\Kelvun\\KVWeb]\na = sz:machine\nb = sz:m\n");
    option_map_t map;
    read_registry_options(RegistryRoot::CurrentUser, kWeb, map, false);
    read_registry_options(RegistryRoot::LocalMachine, kWeb, map, false);
    // The second read adds "b" but does not replace "a", so the order of the two calls decides
    // which root wins.
    EXPECT_EQ(map["a"].value, "user");
    EXPECT_EQ(map["b"].value, "m");
}

TEST_F(RegistryOptions, OversizedValueCannotBeRead) {
    write("user", "KVWeb.ini",
          "[SOFTWARE\\Kelvun\\KVWeb]\nok = sz:1\nhuge = sz:" + std::string(10241, 'x') + "\n");
    option_map_t map;
    // 10241 bytes is one more than a value may have. "huge" stands last and is therefore read
    // first, so the failure comes before "ok" is reached and the map is still empty.
    EXPECT_EQ(readError(RegistryRoot::CurrentUser, kWeb, map, false),
              "Cannot read key huge: Value too large for defined data type");
    // Values enumerated before the failure stay.
    EXPECT_EQ(map.size(), 0u);
    write("user", "KVWeb.ini",
          "[SOFTWARE\\Kelvun\\KVWeb]\nhuge = sz:" + std::string(10240, 'x') + "\nok = sz:1\n");
    option_map_t second;
    read_registry_options(RegistryRoot::CurrentUser, kWeb, second, false);
    // Exactly 10240 bytes is still accepted, and nothing is cut off.
    EXPECT_EQ(second["huge"].value.size(), 10240u);
}

TEST_F(RegistryOptions, PartialReadKeepsValuesTakenBeforeTheFailure) {
    write("user", "KVWeb.ini",
          "[SOFTWARE\\Kelvun\\KVWeb]\nhuge = sz:" + std::string(10241, 'x') + "\nlate = sz:1\n");
    option_map_t map;
    EXPECT_NE(readError(RegistryRoot::CurrentUser, kWeb, map, false), "no error");
    // Here "late" stands after the oversized value, so it is taken first and is in the map when
    // "huge" fails.
    EXPECT_EQ(map.count("late"), 1u);
}

// The callers' fallback: the user's key first, the machine's only when that
// raises; what the failed first read took still wins over the machine's.
TEST_F(RegistryOptions, MachineKeyAfterAFailedUserReadKeepsWhatTheUserReadTook) {
    // The order of the lines matters: server_port stands last and is read before "huge" raises, so
    // the user's 4000 is in the map when the machine's key is read.
    write("user", "KVWeb.ini",
          "[SOFTWARE\\Kelvun\\KVWeb]\nhuge = sz:" + std::string(10241, 'x') +
              "\nserver_port = sz:4000\n");
    write("machine", "KVWeb.ini",
          "[SOFTWARE\\Kelvun\\KVWeb]\nserver_port = sz:3241\nserver_name = sz:m\n");
    option_map_t map;
    try {
        read_registry_options(RegistryRoot::CurrentUser, kWeb, map, false);
        FAIL();
    } catch (const error::syserror&) {
        read_registry_options(RegistryRoot::LocalMachine, kWeb, map, false);
    }
    // 4000 can only come from the user's file, since the machine's value and the default are both
    // 3241.
    EXPECT_EQ(get_integer_opt(map, "server_port", 1025, 65535, 3241), 4000);
    EXPECT_EQ(get_string(map, "server_name"), "m");
    EXPECT_EQ(map.count("huge"), 0u);
}

TEST_F(RegistryOptions, CreateModeMakesTheMissingLeaf) {
    write("machine", "KVServer.ini", "[SOFTWARE\\Kelvun\\KVServer]\nlogdir = sz:/x\n");
    option_map_t map;
    read_registry_options(RegistryRoot::LocalMachine, "SOFTWARE\\Kelvun\\KVServer\\Variables", map,
                          true);
    EXPECT_TRUE(map.empty());
    EXPECT_NE(read("machine", "KVServer.ini").find("[SOFTWARE\\Kelvun\\KVServer\\Variables]"),
              std::string::npos);
    // Only the last component is created. Its parent has to exist, and the message names that
    // parent, not the path that was asked for.
    EXPECT_EQ(
        readError(RegistryRoot::LocalMachine, "SOFTWARE\\Kelvun\\Missing\\Variables", map, true),
        "Cannot hardopen path \"SOFTWARE\\Kelvun\\Missing\" returncode 2: No such file or "
        "directory");
}

TEST_F(RegistryOptions, WriterSetsStringsAndKeepsOtherValues) {
    write("machine", "KVServer.ini",
          "# kept\n[SOFTWARE\\Kelvun\\KVServer]\nlogdir = sz:/x\n\n"
          "[SOFTWARE\\Kelvun\\KVServer\\Variables]\nold = sz:1\nEntropy = sz:aa\n");
    // Sets a known mode whatever the umask, so that the check at the end can tell that the writer
    // keeps 0600.
    fs::permissions(dir_ / "machine" / "KVServer.ini",
                    fs::perms::owner_read | fs::perms::owner_write);
    // The three pairs cover a name that exists in other case, a value with a line break and a name
    // that contains the separator " = ".
    write_registry_key(RegistryRoot::LocalMachine, "SOFTWARE\\Kelvun\\KVServer\\Variables",
                       {{"entropy", "bb"}, {"new", "line1\nline2"}, {"odd = name", "v"}});
    option_map_t map;
    read_registry_options(RegistryRoot::LocalMachine, "SOFTWARE\\Kelvun\\KVServer\\Variables", map,
                          false);
    EXPECT_EQ(map["old"].value, "1");
    // Names match without regard to case and keep their stored case.
    EXPECT_EQ(map["Entropy"].value, "bb");
    EXPECT_EQ(map["new"].value, "line1\nline2");
    EXPECT_EQ(map["odd = name"].value, "v");
    const std::string text = read("machine", "KVServer.ini");
    // The comment line and the section of the parent key must survive the rewrite too, not just
    // the values of the key written to.
    EXPECT_EQ(text.rfind("# kept\n", 0), 0u);
    EXPECT_NE(text.find("logdir = sz:/x"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat((dir_ / "machine" / "KVServer.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryOptions, WriterNeedsTheParentKey) {
    try {
        write_registry_key(RegistryRoot::LocalMachine, "SOFTWARE\\Kelvun\\KVServer\\Variables",
                           {{"a", "b"}});
        FAIL();
    } catch (const error::syserror& e) {
        // The writer makes no parent: with no KVServer.ini there is no such key, and the error
        // names the parent path.
        EXPECT_EQ(e.message(),
                  "Cannot open path \"SOFTWARE\\Kelvun\\KVServer\" returncode 2: No such file or "
                  "directory");
    }
}

}  // namespace
