/*
 * Tests the Registry class on files: where each hive lies, how keys and values map to sections and
 * lines, and what is refused. The fixture gives each of its tests a temporary hive through
 * KELVUN_REGISTRY_DIR, and a test usually plants a file, opens a key and then works through that
 * key. Refusals are checked by errno code, often by exact text, and several tests also check that
 * the refused call left the file as it was. Cases that give files to another user need root and
 * are skipped otherwise.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;
using platform::Registry;
using platform::RegistryRoot;
using platform::RegistryType;

// Holds the temporary hive and the helpers of the file tests. SetUp makes only the "user"
// directory, so a test that needs "machine" has to make it or have it made by the code under test.
// write and read are bound to user/KVWeb.ini.
class RegistryFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testsupport::temporaryDirectory() + "/kelvun-registry-XXXXXX";
        // The call fills in the X characters of the pattern in place, so dir_ can be set only
        // after it.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "user");
        ::setenv("KELVUN_REGISTRY_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KELVUN_REGISTRY_DIR");
        fs::remove_all(dir_);
    }
    void write(const std::string& text) { std::ofstream(dir_ / "user" / "KVWeb.ini") << text; }
    std::string read() {
        std::ifstream in(dir_ / "user" / "KVWeb.ini");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Lists the names of a key's values by index, in enumeration order and in their stored
    // spelling, so that comparing two lists checks the order as well as the names.
    std::vector<std::string> names(const Registry::Key& key) {
        uint32_t count = 0;
        EXPECT_TRUE(Registry::valueCount(key, count).ok());
        std::vector<std::string> out;
        for (uint32_t i = 0; i < count; ++i) {
            std::string name;
            EXPECT_TRUE(Registry::valueName(key, i, 10240, name).ok());
            out.push_back(name);
        }
        return out;
    }
    fs::path dir_;
};

TEST(RegistryHives, DirectoriesFromTheEnvironment) {
    ::unsetenv("KELVUN_REGISTRY_DIR");
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    // An absolute XDG_CONFIG_HOME is used as the base of the user's hive.
    EXPECT_EQ(Registry::hiveDirectory(RegistryRoot::CurrentUser), "/cfg/kelvun/registry");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    ::setenv("HOME", "/home/u", 1);
    // A relative XDG_CONFIG_HOME is ignored, and the hive falls back to .config below HOME.
    EXPECT_EQ(Registry::hiveDirectory(RegistryRoot::CurrentUser),
              "/home/u/.config/kelvun/registry");
    EXPECT_EQ(Registry::hiveDirectory(RegistryRoot::LocalMachine), "/var/lib/kelvun/registry");
    // The keys that programs running as root read lie in root's hive; the
    // service's keys stay in its own.
    const struct {
        const char* key;
        const char* machine;
    } keys[] = {
        {"KVAgent", "/etc/kelvun/registry"},       {"kvconfig", "/etc/kelvun/registry"},
        {"KVAGENT", "/etc/kelvun/registry"},       {"KVServer", "/var/lib/kelvun/registry"},
        {"KVWeb", "/var/lib/kelvun/registry"},     {"KVAgentX", "/var/lib/kelvun/registry"},
        {"webserver", "/var/lib/kelvun/registry"},
    };
    // The key name is matched whole and without regard to case: KVAGENT goes to /etc like KVAgent,
    // while KVAgentX goes to /var/lib. For the user's root the key makes no difference.
    for (const auto& k : keys) {
        EXPECT_EQ(Registry::hiveDirectory(RegistryRoot::LocalMachine, k.key), k.machine) << k.key;
        EXPECT_EQ(Registry::hiveDirectory(RegistryRoot::CurrentUser, k.key),
                  "/home/u/.config/kelvun/registry")
            << k.key;
    }
    ::setenv("KELVUN_REGISTRY_DIR", "/r", 1);
    // KELVUN_REGISTRY_DIR takes precedence over XDG_CONFIG_HOME and HOME, which are both still set
    // here, and over the fixed machine directory.
    EXPECT_EQ(Registry::hiveDirectory(RegistryRoot::CurrentUser), "/r/user");
    EXPECT_EQ(Registry::hiveDirectory(RegistryRoot::LocalMachine), "/r/machine");
    ::unsetenv("KELVUN_REGISTRY_DIR");
}

TEST_F(RegistryFiles, PathsAndNamesMatchWithoutRegardToCase) {
    write("[software\\kelvun\\kvweb]\nPort = sz:1\n");
    Registry::Key key;
    ASSERT_TRUE(Registry::open(RegistryRoot::CurrentUser, "SOFTWARE\\Kelvun\\KVWeb", key).ok());
    std::string data;
    ASSERT_TRUE(Registry::query(key, "PORT", 10240, data).ok());
    EXPECT_EQ(data, "1");
    // The query for "PORT" matched, but the name is reported as the file spells it.
    EXPECT_EQ(names(key), std::vector<std::string>{"Port"});
    // The keys above the files exist while a file does.
    EXPECT_TRUE(Registry::open(RegistryRoot::CurrentUser, "SOFTWARE\\Kelvun", key).ok());
    // The keys above the files are fixed: only SOFTWARE\Kelvun is such a key, and another name at
    // that level is ENOENT although the hive holds a file.
    EXPECT_EQ(Registry::open(RegistryRoot::CurrentUser, "SOFTWARE\\Other", key).code, ENOENT);
}

TEST_F(RegistryFiles, ValuesRoundTripThroughTheFile) {
    write("[SOFTWARE\\Kelvun\\KVWeb]\n");
    Registry::Key key;
    ASSERT_TRUE(Registry::open(RegistryRoot::CurrentUser, "SOFTWARE\\Kelvun\\KVWeb", key).ok());
    // Names and data are std::string because some contain zero bytes; those are built with an
    // explicit length, as a plain literal would end at the first one. The name with \x9f is split
    // into two literals because a hex escape takes in each hex digit that follows, and "e" is one.
    const struct {
        std::string name;
        RegistryType type;
        std::string data;
    } values[] = {
        {"plain", RegistryType::sz, "a = b:c "},
        {" padded ", RegistryType::sz, "x"},
        {"[bracket", RegistryType::sz, "y"},
        {"#hash", RegistryType::sz, "z"},
        {"q\"uo\\te", RegistryType::sz, "w"},
        {"", RegistryType::sz, "empty name"},
        {"lines", RegistryType::sz, "one\r\ntwo"},
        {"cr\rin name", RegistryType::sz, "v1"},
        {"lf\nin name\n", RegistryType::sz, "v2"},
        {std::string("nul\0in name", 11), RegistryType::sz, "v3"},
        {"\"quoted\" = \\r", RegistryType::sz, "v4"},
        {"\r\n[x]\r\n#y = sz:z", RegistryType::sz, "v5"},
        // What a reader takes for syntax at the start of a line, alone and
        // leading, and the same characters inside a name.
        {";semicolon", RegistryType::sz, "c1"},
        {";", RegistryType::sz, "c2"},
        {"#", RegistryType::sz, "c3"},
        {"[", RegistryType::sz, "c4"},
        {"\"", RegistryType::sz, "c5"},
        {"=", RegistryType::sz, "c6"},
        {" ", RegistryType::sz, "c7"},
        {"\tx", RegistryType::sz, "c8"},
        {"x\t", RegistryType::sz, "c9"},
        {"in;side#[x]\"", RegistryType::sz, "c10"},
        {"\\", RegistryType::sz, "c11"},
        {"\\\"", RegistryType::sz, "c12"},
        {"type:sz", RegistryType::sz, "c13"},
        {"\v;", RegistryType::sz, "c14"},
        {"gr\xc3\xbc\xc3\x9f"
         "e",
         RegistryType::sz, "c15"},
        {"bytes", RegistryType::binary, std::string("\x00\xff", 2)},
        {"count", RegistryType::dword, std::string("\x07\x00\x00\x00", 4)},
    };
    for (const auto& v : values)
        ASSERT_TRUE(Registry::set(key, v.name, v.type, v.data).ok()) << v.name;
    // A string with a line break cannot stand on one line as text, so it is stored as hex: "one"
    // is 6f6e65, the break 0d0a and "two" 74776f.
    EXPECT_NE(read().find("lines = binary:6f6e650d0a74776f"), std::string::npos) << read();
    EXPECT_NE(read().find("count = dword:7"), std::string::npos) << read();
    // One line a value: no name breaks its line.
    const std::string text = read();
    // The 1 is the section line. std::ssize gives a signed count to match the signed result of
    // std::count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + std::ssize(values)) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(text.find('\0'), std::string::npos) << text;
    // The zero byte in the name is written as a backslash and the digit 0 within quotes, so the
    // file itself contains none.
    EXPECT_NE(text.find("\"nul\\0in name\" = sz:v3\n"), std::string::npos) << text;
    Registry::Key again;
    // A second key is opened from the path, so the checks below depend on what was written to the
    // file and not on the first key.
    ASSERT_TRUE(Registry::open(RegistryRoot::CurrentUser, "SOFTWARE\\Kelvun\\KVWeb", again).ok());
    std::vector<std::string> expectedNames;
    for (const auto& v : values) {
        std::string data;
        RegistryType type;
        ASSERT_TRUE(Registry::query(again, v.name, 10240, data, &type).ok()) << v.name;
        // Only the data is compared, not the type: "lines" was set as sz but lies in the file as
        // binary.
        EXPECT_EQ(data, v.data) << v.name;
        expectedNames.push_back(v.name);
    }
    // The values were set one after another, so their order in the file is the order of the table.
    EXPECT_EQ(names(again), expectedNames);
    // Setting an existing value keeps its place.
    ASSERT_TRUE(Registry::set(again, "PLAIN", RegistryType::sz, "new").ok());
    // The list still begins with "plain": a set under "PLAIN" finds the existing value and keeps
    // its spelling as well as its place.
    EXPECT_EQ(names(again), expectedNames);
}

// What lies at "<file>.lock" is never followed or written through: a
// symbolic link's target stays absent, and the refusal names the lock file.
TEST_F(RegistryFiles, ALockThatIsNoPlainFileOfOursIsRefused) {
    struct Case {
        std::string label;
        // Puts the obstacle at the lock's path. It returns void because the ASSERT macros inside
        // it return from the lambda; they do not end the test itself.
        std::function<void(const fs::path& lock)> plant;
        int code;
        std::string reason;
        bool needsRoot;
    };
    const fs::path target = dir_ / "target";
    const std::vector<Case> cases = {
        {"symbolic link", [&](const fs::path& l) { fs::create_symlink(target, l); }, ELOOP,
         "Too many levels of symbolic links", false},
        {"FIFO", [](const fs::path& l) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); }, EINVAL,
         "not a regular file", false},
        {"directory", [](const fs::path& l) { fs::create_directory(l); }, EISDIR, "Is a directory",
         false},
        {"another user's file",
         [](const fs::path& l) {
             // The call to flush makes this an expression that creates an empty file. Without it,
             // the line would be parsed as the declaration of a stream named l.
             std::ofstream(l).flush();
             ASSERT_EQ(::chown(l.c_str(), 12345, 12345), 0);
         },
         EPERM, "owned by another user", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Giving a file to another user takes root, so this case is passed over for other users
        // while the rest still run.
        if (c.needsRoot && ::geteuid() != 0) continue;
        const std::string before = "[SOFTWARE\\Kelvun\\KVWeb]\na = sz:1\n";
        write(before);
        const fs::path lock = dir_ / "user" / "KVWeb.ini.lock";
        // remove_all also clears a directory, and it removes a symbolic link itself, not its
        // target.
        fs::remove_all(lock);
        c.plant(lock);
        Registry::Key key;
        // Opening a key works although the lock is unusable; only the calls below that change the
        // file are refused.
        ASSERT_TRUE(Registry::open(RegistryRoot::CurrentUser, "SOFTWARE\\Kelvun\\KVWeb", key).ok());
        const Registry::Status status = Registry::set(key, "b", RegistryType::sz, "2");
        EXPECT_EQ(status.code, c.code);
        // The text begins with the path of the lock, not that of the hive file, so that whoever
        // reads it knows which file to look at.
        EXPECT_EQ(status.text, lock.string() + ": " + c.reason);
        EXPECT_EQ(read(), before);
        // Creating the lock through the planted link would have made this file.
        EXPECT_FALSE(fs::exists(target));
        Registry::Key child;
        // Creating a key fails with the same code as setting a value, and again the file is
        // unchanged.
        EXPECT_EQ(Registry::create(key, "Sub", child).code, c.code);
        EXPECT_EQ(read(), before);
        fs::remove_all(lock);
    }
}

// A hive file that is no regular file is refused at once, never read.
TEST_F(RegistryFiles, AHiveThatIsNoPlainFileIsRefused) {
    const fs::path hive = dir_ / "user" / "KVWeb.ini";
    // Both would hang a plain read: opening a FIFO for reading waits for a writer, and /dev/zero
    // never ends. The link shows that the file type is judged after following it.
    const std::vector<std::pair<std::string, std::function<void()>>> plants = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(hive.c_str(), 0600), 0); }},
        {"link to a device", [&] { fs::create_symlink("/dev/zero", hive); }},
    };
    for (const auto& [label, plant] : plants) {
        SCOPED_TRACE(label);
        fs::remove_all(hive);
        plant();
        Registry::Key key;
        const Registry::Status status =
            Registry::open(RegistryRoot::CurrentUser, "SOFTWARE\\Kelvun\\KVWeb", key);
        EXPECT_EQ(status.code, EINVAL);
        // For the link, too, the refusal names the path in the hive and not the device behind it.
        EXPECT_EQ(status.text, hive.string() + ": not a regular file");
    }
    // A link to a regular file is how an administrator may place a hive.
    fs::remove_all(hive);
    std::ofstream(dir_ / "elsewhere.ini") << "[SOFTWARE\\Kelvun\\KVWeb]\na = sz:1\n";
    fs::create_symlink(dir_ / "elsewhere.ini", hive);
    Registry::Key key;
    EXPECT_TRUE(Registry::open(RegistryRoot::CurrentUser, "SOFTWARE\\Kelvun\\KVWeb", key).ok());
}

// As root, a hive or key file that another user owns or may write is not
// read, written or created in: its refusal names it. Each case spoils one
// thing of a good hive: the directory above "user", the hive itself, the
// key file.
TEST_F(RegistryFiles, RootRefusesAHiveAnotherUserMayChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
    const fs::path hive = dir_ / "user";
    const fs::path file = hive / "KVWeb.ini";
    // Each case has a function that spoils one thing, the path that the refusal must name and the
    // reason it must give. The sticky case shows that mode 01777 is refused like other modes that
    // let others write, although the sticky bit limits who may delete files.
    const struct {
        const char* what;
        std::function<void()> spoil;
        fs::path named;
        const char* why;
    } cases[] = {
        {"a hive of another user's", [&] { ASSERT_EQ(::chown(hive.c_str(), 65534, 65534), 0); },
         hive, "is owned by uid 65534, not by root"},
        {"a hive its group may write", [&] { ASSERT_EQ(::chmod(hive.c_str(), 0770), 0); }, hive,
         "may be written by its group or by others"},
        {"a hive others may write, sticky", [&] { ASSERT_EQ(::chmod(hive.c_str(), 01777), 0); },
         hive, "may be written by its group or by others"},
        {"a directory above writable by others", [&] { ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0); },
         dir_, "may be written by its group or by others"},
        {"a directory above of another user's",
         [&] { ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0); }, dir_,
         "is owned by uid 65534, not by root"},
        {"a key file of another user's", [&] { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); },
         file, "is owned by uid 65534, not by root"},
        {"a key file others may write", [&] { ASSERT_EQ(::chmod(file.c_str(), 0646), 0); }, file,
         "may be written by its group or by others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier cases leave their damage behind, so owner and mode of both directories are set
        // back first, and the key file is removed and written anew to be root's again. The chmod
        // of the file makes its mode independent of the umask.
        ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
        ASSERT_EQ(::chown(hive.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(hive.c_str(), 0700), 0);
        fs::remove(file);
        write("[SOFTWARE\\Kelvun\\KVWeb]\nport = sz:1\n");
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        Registry::Key key;
        // Shows that the hive is accepted before it is spoiled, so that the refusal below can come
        // only from the one change. The key opened here is used for the write further down.
        ASSERT_TRUE(Registry::open(RegistryRoot::CurrentUser, "SOFTWARE\\Kelvun\\KVWeb", key).ok());
        c.spoil();
        // The path is opened again after the change; the earlier success must not carry over.
        Registry::Status s =
            Registry::open(RegistryRoot::CurrentUser, "SOFTWARE\\Kelvun\\KVWeb", key);
        EXPECT_EQ(s.code, EACCES);
        EXPECT_EQ(s.text, c.named.string() + " " + c.why +
                              ": refused, since a program running as root reads no registry "
                              "that another user may change");
        // Neither written nor created in.
        s = Registry::set(key, "port", RegistryType::sz, "2");
        // The write goes through the key opened while the hive was still good, so owner and mode
        // must be checked again at the time of the write.
        EXPECT_EQ(s.code, EACCES) << s.text;
        EXPECT_NE(read().find("port = sz:1"), std::string::npos) << read();
        // With only the key file spoiled, the directories are still good, so the refusals below do
        // not apply to it.
        if (c.named == file) continue;
        EXPECT_EQ(
            Registry::createFile(RegistryRoot::CurrentUser, "SOFTWARE\\Kelvun\\KVServer").code,
            EACCES);
        EXPECT_FALSE(fs::exists(hive / "KVServer.ini"));
        // Nor does a key above the files exist through it.
        EXPECT_EQ(Registry::open(RegistryRoot::CurrentUser, "SOFTWARE\\Kelvun", key).code, EACCES);
    }
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
}

// A key whose file a hive holds under more than one spelling is read from
// none of them, whichever the directory lists first, in the service's and
// the user's hives as in root's: the refusal names every file. Files that are
// no key's spelling (a lock, a write's temporary name) and other keys' files
// do not count, and the keys above the files still exist.
TEST_F(RegistryFiles, AKeyWithTwoSpellingsIsRefused) {
    const struct {
        const char* what;
        RegistryRoot root;
        const char* hive;
        const char* key;
        // Upper case sorts before lower case in ASCII, so KVCONFIG.ini comes before KVConfig.ini,
        // and kvconfig.ini is last. The expected message is built from this order, and the last
        // entry is the file that is left at the end of the test.
        std::vector<const char*> files;  // as they are named: byte-wise ascending
    } cases[] = {
        {"the user's hive", RegistryRoot::CurrentUser, "user", "KVWeb", {"KVWeb.ini", "kvweb.ini"}},
        {"root's hive",
         RegistryRoot::LocalMachine,
         "machine",
         "KVAgent",
         {"KVAgent.ini", "kvagent.ini"}},
        {"three spellings",
         RegistryRoot::LocalMachine,
         "machine",
         "KVConfig",
         {"KVCONFIG.ini", "KVConfig.ini", "kvconfig.ini"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path hive = dir_ / c.hive;
        // Two cases use the "machine" directory, so it is emptied first; files left by the case
        // before would be found by this one.
        fs::remove_all(hive);
        fs::create_directories(hive);
        const std::string path = std::string("SOFTWARE\\Kelvun\\") + c.key;
        // Made in the reverse order of their names, so that the directory's
        // order is not the names' order.
        for (auto f = c.files.rbegin(); f != c.files.rend(); ++f)
            std::ofstream(hive / *f) << "[" << path << "]\nname = sz:" << *f << "\n";
        // A good file of another key in the same hive, used below to show that the refusal is
        // limited to the key with several files.
        std::ofstream(hive / "KVServer.ini") << "[SOFTWARE\\Kelvun\\KVServer]\n";
        std::ofstream(hive / (std::string(c.key) + ".ini.lock")).flush();
        std::ofstream(hive / (std::string(c.key) + ".ini.new")).flush();
        const std::string d = hive.string() + "/";
        // Joins the paths as the message does: two files give "a and b", three give "a, b and c".
        // The lock and the .ini.new file made above must not appear here or in the count.
        const std::string files =
            c.files.size() == 2 ? d + c.files[0] + " and " + d + c.files[1]
                                : d + c.files[0] + ", " + d + c.files[1] + " and " + d + c.files[2];
        const std::string text = "The key " + path + " has " + std::to_string(c.files.size()) +
                                 " files, " + files +
                                 ": none is read; remove all but the key's own";
        Registry::Key key;
        // A key below the doubled one lies in the same file and is refused with the same text,
        // which names the path of the file's key and not the "Sub" path.
        for (const std::string& p : {path, path + "\\Sub"}) {
            const Registry::Status s = Registry::open(c.root, p, key);
            EXPECT_EQ(s.code, EINVAL) << p;
            EXPECT_EQ(s.text, text) << p;
        }
        // The code is EINVAL and not the EEXIST that a key with a single file gives, so the
        // doubled files are noticed before any file is created.
        EXPECT_EQ(Registry::createFile(c.root, path + "\\Variables").code, EINVAL);
        EXPECT_TRUE(Registry::open(c.root, "SOFTWARE\\Kelvun\\KVServer", key).ok());
        EXPECT_TRUE(Registry::open(c.root, "SOFTWARE\\Kelvun", key).ok());
        // One spelling left: that file is the key's.
        for (size_t i = 0; i + 1 < c.files.size(); ++i) fs::remove(hive / c.files[i]);
        ASSERT_TRUE(Registry::open(c.root, path, key).ok());
        // The file that remains is all lower case, unlike the key name in the path, and is still
        // found. file() gives the name as it stands in the directory.
        EXPECT_EQ(key.file(), d + c.files.back());
    }
}

TEST_F(RegistryFiles, MalformedFilesNameTheLine) {
    // In order: a value before any section, two names that differ only in case, data with no type,
    // an unknown type, a dword that is no number, and a section that appears twice.
    const char* bad[] = {
        "value = sz:outside\n",
        "[SOFTWARE\\Kelvun\\KVWeb]\na = sz:1\nA = sz:2\n",
        "[SOFTWARE\\Kelvun\\KVWeb]\na = text\n",
        "[SOFTWARE\\Kelvun\\KVWeb]\na = word:1\n",
        "[SOFTWARE\\Kelvun\\KVWeb]\na = dword:x\n",
        "[SOFTWARE\\Kelvun\\KVWeb]\n[SOFTWARE\\Kelvun\\KVWeb]\n",
    };
    for (const char* text : bad) {
        write(text);
        Registry::Key key;
        const auto status =
            Registry::open(RegistryRoot::CurrentUser, "SOFTWARE\\Kelvun\\KVWeb", key);
        EXPECT_EQ(status.code, EINVAL) << text;
        // The opening itself reports the fault, so a malformed file is refused as a whole before
        // any value is queried.
        EXPECT_NE(status.text.find("KVWeb.ini line "), std::string::npos) << status.text;
    }
}

TEST_F(RegistryFiles, CreateAddsOnlyTheLeafSection) {
    write("[SOFTWARE\\Kelvun\\KVWeb]\na = sz:1\n");
    Registry::Key parent, child;
    ASSERT_TRUE(Registry::open(RegistryRoot::CurrentUser, "SOFTWARE\\Kelvun\\KVWeb", parent).ok());
    ASSERT_TRUE(Registry::create(parent, "Sub", child).ok());
    // The new section goes to the end after an empty line, and the text before it stays byte for
    // byte.
    EXPECT_EQ(read(), "[SOFTWARE\\Kelvun\\KVWeb]\na = sz:1\n\n[SOFTWARE\\Kelvun\\KVWeb\\Sub]\n");
    // Creating it again changes nothing.
    ASSERT_TRUE(Registry::create(parent, "sub", child).ok());
    // "sub" matches the existing "Sub", so the call succeeds without adding a second section.
    EXPECT_EQ(read(), "[SOFTWARE\\Kelvun\\KVWeb]\na = sz:1\n\n[SOFTWARE\\Kelvun\\KVWeb\\Sub]\n");
    Registry::Key top, missing;
    // This key lies above the files and has no section of its own, so a child of it would need a
    // file, which create does not make; createFile does that.
    ASSERT_TRUE(Registry::open(RegistryRoot::CurrentUser, "SOFTWARE\\Kelvun", top).ok());
    // A key of a file that does not exist is never created.
    EXPECT_EQ(Registry::create(top, "KVOther", missing).code, ENOENT);
    // A key name that would break its section's line is refused, not lost.
    for (const std::string& bad :
         {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)})
        EXPECT_EQ(Registry::create(parent, bad, child).code, EINVAL);
    // The refused names, with a line feed, a carriage return and a zero byte, have left nothing in
    // the file.
    EXPECT_EQ(read(), "[SOFTWARE\\Kelvun\\KVWeb]\na = sz:1\n\n[SOFTWARE\\Kelvun\\KVWeb\\Sub]\n");
}

}  // namespace

namespace {

// A key whose hive has no file for it yet is created with the file and the
// hive's directory; a hive that has the file is left alone.
TEST_F(RegistryFiles, CreateFileMakesTheKeysFileOnce) {
    // The third component names the file, KVServer.ini, and the whole path becomes its only
    // section. No section is written for the parent key.
    const std::string path = "SOFTWARE\\Kelvun\\KVServer\\Variables";
    // SetUp makes no "machine" directory, so this call has to create it along with the file.
    ASSERT_TRUE(Registry::createFile(RegistryRoot::LocalMachine, path).ok());
    const fs::path file = dir_ / "machine" / "KVServer.ini";
    std::ifstream in(file);
    // The file is read directly here because the fixture's read() is bound to the user's
    // KVWeb.ini.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[" + path + "]\n");
    // The new file must be 0600 and the new directory 0700, open to their owner alone.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir_ / "machine").permissions() & fs::perms::all, fs::perms::owner_all);
    Registry::Key key;
    EXPECT_TRUE(Registry::open(RegistryRoot::LocalMachine, path, key).ok());

    // The path is the same as before, and the existing file is reported as EEXIST and not taken as
    // success.
    EXPECT_EQ(Registry::createFile(RegistryRoot::LocalMachine, path).code, EEXIST);
    // The paths are refused for their form: no component that names a file, a second component
    // other than Kelvun, an empty file component, and a line break that would split the section's
    // line.
    for (const char* bad : {"SOFTWARE\\Kelvun", "SOFTWARE\\Other\\KVServer", "SOFTWARE\\Kelvun\\",
                            "SOFTWARE\\Kelvun\\KVNew\\a\nb"})
        EXPECT_EQ(Registry::createFile(RegistryRoot::CurrentUser, bad).code, EINVAL) << bad;
}

}  // namespace
