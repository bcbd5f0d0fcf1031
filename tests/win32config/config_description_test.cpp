// Description files: both forms, groups and entries in the tree, the type
// lines, service names, the parse and type errors, lookups by title.
#include "win32config/config_description.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/errors.h"
#include "tests/win32config/scripted_ui.h"

namespace kvconfig {
namespace {

using testing::Hive;
using testing::ScriptedUi;

// Feeds small description files to ConfigDescription and checks the tree, the entries and the
// messages that come out. Parsing happens in the constructor, which reads the registry key named
// on the file's first line, so that key has to be in the hive beforehand unless its absence is the
// point. Errors take three ways: some throw error::Exception, an unknown type shows a box and
// parsing goes on, and a file that cannot be read leaves the description empty. Later tests look
// entries up by title and collect the connection test's parameters.
constexpr const char* kAgentKey =
    "[SOFTWARE\\Kelvun\\KVAgent]\n"
    "Port = sz:4000\n"
    "Name = sz:alpha\n"
    "Servers = sz:a,b\n"
    "Flag = sz:TRUE\n";

// The tree as lines, two blanks of indentation a level.
std::string treeText(const Tree& tree) {
    std::string out;
    for (const Tree::Item& item : tree.items()) {
        int depth = 0;
        for (int p = item.parent; p >= 0; p = tree.items()[static_cast<std::size_t>(p)].parent)
            ++depth;
        out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + item.text + "\n";
    }
    return out;
}

// One description file with the tree and service name it must give. The name becomes the end of
// the test's name, so gtest wants it unique and free of blanks and punctuation. An empty service
// means that the file names none.
struct ParseCase {
    const char* name;
    const char* file;
    const char* tree;
    const char* service;
};

// The new form has a title after the key path, then perhaps a service line, then groups. The old
// form goes straight to its entries, takes the title given to the constructor, here "Registered",
// and may leave out type lines. Some cases test a second thing on the side: NewFormGroup begins
// its path with two backslashes, which keyPath() must not return, and ServiceLine ends its lines
// in CRLF, of which nothing may stay in the texts.
const ParseCase kParseCases[] = {
    {"NewFormGroup",
     "\\\\SOFTWARE\\Kelvun\\KVAgent\nAgent\n!Network\n$Server port\nPort\nThe port.\nInteger\n"
     "$Agent name\nName\nThe name.\nString\n",
     "Agent\n  Network\n    Server port\n    Agent name\n", ""},
    {"UntitledGroupUnderRoot", "SOFTWARE\\Kelvun\\KVAgent\nAgent\n!\n$Port\nPort\nhelp\nInteger\n",
     "Agent\n  Port\n", ""},
    {"OldFormEntriesFirst",
     "SOFTWARE\\Kelvun\\KVAgent\n$Port\nPort\nhelp\n$Name\nName\nhelp\nString\n!Later\n$Flag\nFlag\n"
     "help\n",
     "Registered\n  Port\n  Name\n  Later\n    Flag\n", ""},
    {"ServiceLine",
     "SOFTWARE\\Kelvun\\KVAgent\r\nAgent\r\nkvagent.service\r\n!G\r\n$Port\r\nPort\r\nhelp\r\n"
     "Integer\r\n",
     "Agent\n  G\n    Port\n", "kvagent.service"},
    // An empty line ends a group: the entry line after it names the service.
    {"EmptyLineEndsGroup",
     "SOFTWARE\\Kelvun\\KVAgent\nAgent\n!G\n$Port\nPort\nhelp\nInteger\n\n$svc\n",
     "Agent\n  G\n    Port\n", "$svc"},
    {"ConnectionTestAddsNoItem",
     "SOFTWARE\\Kelvun\\KVAgent\nAgent\n!G\n$Test\nx\nhelp\nConnectionTest\nName\nDomain\nServers\n"
     "Port\n$Port\nPort\nhelp\nInteger\n",
     "Agent\n  G\n    Port\n", ""},
    {"OptionsToNextEntry",
     "SOFTWARE\\Kelvun\\KVAgent\nAgent\n!G\n$Mode\nMode\nhelp\nOptions\n$Port\nPort\nhelp\nInteger\n",
     "Agent\n  G\n    Mode\n    Port\n", ""},
};

class Parse : public ::testing::TestWithParam<ParseCase> {};

// The values that some files name, such as Mode, are missing from the key; that must not raise a
// box, since a setting may simply not have been set yet.
TEST_P(Parse, BuildsTheTree) {
    Hive hive;
    hive.write("KVAgent", kAgentKey);
    ScriptedUi ui;
    ConfigDescription desc(ui, "Registered", hive.description("d.cfg", GetParam().file));
    Tree tree;
    desc.fillTree(tree);
    EXPECT_EQ(treeText(tree), GetParam().tree);
    EXPECT_EQ(desc.serviceName(), GetParam().service);
    EXPECT_EQ(desc.keyPath(), "SOFTWARE\\Kelvun\\KVAgent");
    EXPECT_TRUE(ui.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Files, Parse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// In the old form a line beginning with "$" where the type is due starts the next entry, so Port
// falls back to Integer. Options take the lines up to the next entry as they stand.
TEST(ParseDetails, OldFormTypeLeftOutIsIntegerAndOptionsKeepFileOrder) {
    Hive hive;
    hive.write("KVAgent", kAgentKey);
    ScriptedUi ui;
    ConfigDescription desc(ui, "R",
                    hive.description("d.cfg",
                                     "SOFTWARE\\Kelvun\\KVAgent\n$Port\nPort\nhelp\n$Mode\nMode\n"
                                     "help\nOptions\nzeta\n\nalpha\n$Last\nPort\nhelp"));
    // Old-form entries that come before any "!" line are still held in a group.
    ASSERT_EQ(desc.groups().size(), 1u);
    const auto& entries = desc.groups()[0].entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_NE(dynamic_cast<IntegerEntry*>(entries[0].get()), nullptr);
    const auto* options = dynamic_cast<OptionEntry*>(entries[1].get());
    ASSERT_NE(options, nullptr);
    // The empty line is kept as an option of its own: inside an option list it does not end the
    // group as it does between entries.
    EXPECT_EQ(options->options(), (std::vector<std::string>{"zeta", "", "alpha"}));
    // The help text is the last line of the file: the type is Integer.
    EXPECT_NE(dynamic_cast<IntegerEntry*>(entries[2].get()), nullptr);
}

// In the new form the line after the help text is the type, even when it
// begins with "$".
TEST(ParseDetails, NewFormAlwaysReadsTheTypeLine) {
    Hive hive;
    hive.write("KVAgent", kAgentKey);
    ScriptedUi ui;
    ConfigDescription desc(ui, "R",
                    hive.description("d.cfg",
                                     "SOFTWARE\\Kelvun\\KVAgent\nAgent\n!G\n$Port\nPort\nhelp\n"
                                     "$Name\n"));
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, "Unknown type: \"$Name\", for subspec Port");
    // The line was used up as a type, so it does not start an entry called Name either, and the
    // group stays empty.
    EXPECT_TRUE(desc.groups()[0].entries.empty());
}

// The nine entries come out in file order, so e[0] is $a and e[8] is $i. The type "string" in
// small letters is accepted like "String" elsewhere.
TEST(ParseDetails, EveryTypeBuildsItsEntry) {
    Hive hive;
    hive.write("KVAgent", kAgentKey);
    ScriptedUi ui;
    ConfigDescription desc(ui, "R",
                    hive.description("d.cfg",
                                     "SOFTWARE\\Kelvun\\KVAgent\nT\n!G\n"
                                     "$a\nName\nh\nstring\n$b\nFlag\nh\nBoolean\n"
                                     "$c\nDir\nh\nDirectory\n$d\nFile\nh\nFile\nconf\n"
                                     "$e\nFile\nh\nFile\n$f\nServers\nh\nServerList\n"
                                     "$g\nSub\nh\nRemoveKey\n$h\nkv-reload\nh\nSignalEvent\n"
                                     "$i\nCom\nh\nCOM\n"));
    const auto& e = desc.groups()[0].entries;
    ASSERT_EQ(e.size(), 9u);
    EXPECT_NE(dynamic_cast<StringEntry*>(e[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<BooleanEntry*>(e[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<DirectorySelector*>(e[2].get()), nullptr);
    // The line after the type File is the extension. For $e the next line already begins an entry,
    // so its extension stays empty.
    EXPECT_EQ(dynamic_cast<FileSelector*>(e[3].get())->extension(), "conf");
    EXPECT_EQ(dynamic_cast<FileSelector*>(e[4].get())->extension(), "");
    EXPECT_NE(dynamic_cast<ServerListEntry*>(e[5].get()), nullptr);
    // The key has no subkey Sub. The entry is built all the same and reports that there is nothing
    // to delete.
    EXPECT_FALSE(dynamic_cast<DeleteKey*>(e[6].get())->exists());
    // For this type the line that otherwise holds a value name holds the name of the event.
    EXPECT_EQ(dynamic_cast<SignalEvent*>(e[7].get())->eventName(), "kv-reload");
    EXPECT_NE(dynamic_cast<OptionEntry*>(e[8].get()), nullptr);
}

// Only one line may stand between the title and the first group. "svc" is taken as the service, so
// "xyz" has to begin with "!", and the constructor throws because it does not.
TEST(ParseErrors, SecondServiceLineIsNoGroupStart) {
    Hive hive;
    hive.write("KVAgent", kAgentKey);
    ScriptedUi ui;
    const std::string path = hive.description("d.cfg", "SOFTWARE\\Kelvun\\KVAgent\nT\nsvc\nxyz\n");
    try {
        ConfigDescription desc(ui, "R", path);
        FAIL() << "parsed";
    } catch (const error::Exception& e) {
        EXPECT_EQ(e.text(), "Parse error: line \"xyz\" not group start");
    }
}

// Unlike a line out of place, an unknown type does not end the parse: its entry is dropped after a
// message, and the Port entry behind it is still read.
TEST(ParseErrors, UnknownTypeIsShownAndSkipped) {
    Hive hive;
    hive.write("KVAgent", kAgentKey);
    ScriptedUi ui;
    ConfigDescription desc(ui, "R",
                    hive.description("d.cfg",
                                     "SOFTWARE\\Kelvun\\KVAgent\nT\n!G\n$Odd\nPort\nh\nFloat\n"
                                     "$Port\nPort\nh\nInteger\n"));
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, "Unknown type: \"Float\", for subspec Odd");
    EXPECT_EQ(ui.boxes[0].title, "Error");
    EXPECT_EQ(desc.groups()[0].entries.size(), 1u);
}

// A missing file does not throw, and the tree stays without even a root item.
TEST(ParseErrors, UnopenableFileIsAnEmptyDescription) {
    Hive hive;
    ScriptedUi ui;
    ConfigDescription desc(ui, "R", hive.root + "/missing.cfg");
    Tree tree;
    desc.fillTree(tree);
    EXPECT_TRUE(tree.items().empty());
    EXPECT_TRUE(desc.groups().empty());
}

// The hive is left without any key, so the path on the first line leads nowhere. The constructor
// throws instead of showing an empty form.
TEST(ParseErrors, MissingKeyEndsWithCannotOpenPath) {
    Hive hive;
    ScriptedUi ui;
    const std::string path =
        hive.description("d.cfg", "SOFTWARE\\Kelvun\\Nothing\nT\n!G\n$Port\nPort\nh\nInteger\n");
    try {
        ConfigDescription desc(ui, "R", path);
        FAIL() << "parsed";
    } catch (const error::Exception& e) {
        EXPECT_EQ(e.text(), "Cannot open path \"SOFTWARE\\Kelvun\\Nothing\" for reading");
    }
}

// A directory or a FIFO planted where the description should be reads as an
// unopenable file: the start never waits for a writer.
TEST(ParseErrors, DirectoryOrFifoInPlaceOfTheFileGivesAnEmptyDescription) {
    Hive hive;
    ScriptedUi ui;
    const std::string dir = hive.root + "/dir.cfg";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string fifo = hive.root + "/fifo.cfg";
    // Opening a FIFO for reading normally blocks until a writer comes. None ever does here, so a
    // plain blocking open would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {dir, fifo}) {
        ConfigDescription desc(ui, "R", path);
        EXPECT_TRUE(desc.groups().empty()) << path;
        // The title is empty and not "R": the name given to the constructor does not stand in when
        // no file was read.
        EXPECT_TRUE(desc.title().empty()) << path;
    }
}

// Run as root, a description that another user owns or that its group or
// others may write is not read, whatever it holds, and is named; one of
// root's that only root may write is. A link is judged by the file it
// reaches.
TEST(ParseErrors, RootReadsOnlyADescriptionOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
    Hive hive;
    hive.write("KVAgent", kAgentKey);
    const std::string text =
        "SOFTWARE\\Kelvun\\KVAgent\nPlanted\nssh.service\n!G\n$Port\nPort\nh\nInteger\n";
    // Ownership and mode are tried apart. The second case has mode 0600, so only its owner can be
    // the reason for refusal, while the two writable ones belong to root and differ in the bit
    // that is set: 0020 for the group, 0002 for others.
    const struct {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool link;
        const char* why;  // empty: read
    } cases[] = {
        {"another user's", 65534, 0644, false, ": not owned by root"},
        {"another user's, behind a link of root's", 65534, 0600, true, ": not owned by root"},
        {"root's, writable by its group", 0, 0664, false, ": writable by group or others"},
        {"root's, writable by others", 0, 0646, false, ": writable by group or others"},
        {"root's, behind a link", 0, 0644, true, ""},
        {"root's", 0, 0600, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = hive.description("planted.cfg", text);
        // The same file name serves all rounds, so owner and mode are set anew each time and
        // nothing carries over from the case before.
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        std::string path = file;
        if (c.link) {
            path = hive.root + "/link.cfg";
            ::unlink(path.c_str());
            // The test runs as root, so the link itself is root's. A check of the link instead of
            // its target would let the second case pass.
            ASSERT_EQ(::symlink(file.c_str(), path.c_str()), 0);
        }
        ScriptedUi ui;
        ConfigDescription desc(ui, "R", path);
        if (c.why[0] == '\0') {
            EXPECT_EQ(desc.title(), "Planted");
            EXPECT_EQ(desc.serviceName(), "ssh.service");
            EXPECT_TRUE(ui.errors.empty());
            continue;
        }
        EXPECT_TRUE(desc.title().empty());
        // The refused text names a service, and apply() stops and starts the service a description
        // names, so that line in particular must not be taken over.
        EXPECT_TRUE(desc.serviceName().empty());
        EXPECT_TRUE(desc.groups().empty());
        // The message gives the path that was asked for, which is the link's and not its target's.
        const std::string said = "Unsafe file " + path + c.why + " (description not read)";
        EXPECT_EQ(ui.errors, std::vector<std::string>{said});
        // On the screen, which the refusal leaves empty, as well.
        ASSERT_EQ(ui.boxes.size(), 1u);
        EXPECT_EQ(ui.boxes[0].text, said);
        EXPECT_EQ(ui.boxes[0].title, "Error");
    }
}

// A description for lookups by title. "Name" occurs twice, in G for the value Name and in H for
// the empty value Domain, so a lookup shows which one it took. The four lines after ConnectionTest
// name the entries that supply agent name, domain, server list and port. Port holds 70000 and Bad
// holds 80x to provoke errors.
class Lookups : public ::testing::Test {
  protected:
    void SetUp() override {
        hive.write("KVAgent",
                   "[SOFTWARE\\Kelvun\\KVAgent]\nPort = sz:70000\nName = sz:alpha\n"
                   "Servers = sz:a,b\nDomain = sz:\nBad = sz:80x\n");
        desc = std::make_unique<ConfigDescription>(
            ui, "R",
            hive.description("d.cfg",
                             "SOFTWARE\\Kelvun\\KVAgent\nT\n!G\n"
                             "$Test\nx\nh\nConnectionTest\nName\nDomain\nServers\nPort\n"
                             "$Name\nName\nh\nString\n$Domain\nDomain\nh\nString\n"
                             "$Servers\nServers\nh\nServerList\n$Port\nPort\nh\nString\n"
                             "$Bad\nBad\nh\nString\n$Del\nSub\nh\nRemoveKey\n!H\n"
                             "$Name\nDomain\nh\nString\n"));
    }
    Hive hive;
    ScriptedUi ui;
    std::unique_ptr<ConfigDescription> desc;
};

TEST_F(Lookups, FirstMatchAndErrors) {
    EXPECT_EQ(desc->valueByTitle("Name"), "alpha");
    // A lookup as a number sets no limit of 65535; that belongs to the connection test alone.
    EXPECT_EQ(desc->intByTitle("Port"), 70000);
    // Three ways to fail: no such title, an entry that has a title but no value to read, since Del
    // removes a key, and a value that is not wholly a number. "80x" is refused, not read as 80.
    const std::pair<const char*, const char*> errors[] = {
        {"Nope", "Did not find anything with the title \"Nope\""},
        {"Del", "Found title, but it is not a CommonRegKey"},
        {"Bad", "Error reading value: Error parsing: \"80x\""},
    };
    for (const auto& [title, text] : errors) {
        try {
            desc->intByTitle(title);
            ADD_FAILURE() << title;
        } catch (const error::Exception& e) {
            EXPECT_EQ(e.text(), text) << title;
        }
    }
}

// 70000 cut to its low 16 bits would test port 4464.
TEST_F(Lookups, ConnectionTestParametersRefuseAPortPastSixteenBits) {
    try {
        desc->connectionTestParameters();
        ADD_FAILURE() << "70000 was taken as a port";
    } catch (const error::Exception& e) {
        EXPECT_EQ(e.text(), "Error reading value: Port 70000 is not a port (1 to 65535)");
    }
    // A refused parameter does not take the test away: the description still has one, and the user
    // can correct the port.
    EXPECT_TRUE(desc->hasConnectionTest());
}

// What is typed on the shown panel counts before it is applied. The registry keeps 70000
// throughout, so the calls below would throw if they read the stored value.
TEST_F(Lookups, ShownEntryIsTakenBeforeTheLookup) {
    Tree tree;
    desc->fillTree(tree);
    // The index is searched by text because ConnectionTest adds no item to the tree, which makes
    // positions easy to miscount.
    int port = -1;
    for (std::size_t i = 0; i < tree.items().size(); ++i)
        if (tree.items()[i].text == "Port") port = static_cast<int>(i);
    ASSERT_TRUE(desc->selectItem(ui, port));
    desc->shownEntry()->panel()->controls[0].text = "";
    const ConnectionTestParameters p = desc->connectionTestParameters();
    EXPECT_EQ(p.agentName, "alpha");
    EXPECT_EQ(p.agentDomain, "");
    EXPECT_EQ(p.serverList, "a,b");
    // An emptied port is no error and gives 0, although a typed number has to lie between 1 and
    // 65535.
    EXPECT_EQ(p.port, 0);
    // The highest port that is accepted; the panel is read afresh by each call, so no new
    // selection is needed.
    desc->shownEntry()->panel()->controls[0].text = "65535";
    EXPECT_EQ(desc->connectionTestParameters().port, 65535);
}

// The description that is installed for the agent reads without a message
// and names every setting the agent reads.
TEST(InstalledDescription, AgentSettingsParse) {
    Hive hive;
    // The key exists but holds no values, as before anything has been configured.
    hive.write("KVAgent", "[SOFTWARE\\Kelvun\\KVAgent]\n");
    ScriptedUi ui;
    ConfigDescription desc(ui, "KVAgent", std::string(KELVUN_SOURCE_DIR) + "/win32config/kvagent.cfg");
    EXPECT_TRUE(ui.boxes.empty());
    EXPECT_EQ(desc.title(), "Kelvun Agent");
    EXPECT_EQ(desc.serviceName(), "kvagent.service");
    EXPECT_TRUE(desc.hasConnectionTest());
    std::size_t entries = 0;
    for (const SpecGroup& group : desc.groups()) entries += group.entries.size();
    // Goes with kvagent.cfg: whoever adds or removes an entry there has to change this number too.
    EXPECT_EQ(entries, 20u);
    // A value that is not set reads as empty instead of throwing, and so the port below becomes 0.
    EXPECT_EQ(desc.valueByTitle("Port"), "");
    EXPECT_EQ(desc.connectionTestParameters().port, 0);
}

// Builds a directory laid out like the kernel's list of terminals. A port is listed when its name
// is of a serial kind and it has a "device" entry: ttyS3 lacks the entry, and tty1 has it but is
// left out for its name. Bytewise order puts ttyS10 before ttyS2, since "1" sorts before "2".
TEST(SerialPorts, DevicePortsSortedBytewise) {
    const std::string dir = testsupport::scratchDirectory("tty");
    for (const char* name : {"ttyS10", "ttyS2", "ttyUSB0", "ttyACM1", "tty1", "ttyS3"}) {
        const std::string entry = dir + "/" + name;
        ::mkdir(entry.c_str(), 0700);
        if (std::string(name) != "ttyS3") ::mkdir((entry + "/device").c_str(), 0700);
    }
    EXPECT_EQ(serialPorts(dir), (std::vector<std::string>{"/dev/ttyACM1", "/dev/ttyS10",
                                                          "/dev/ttyS2", "/dev/ttyUSB0"}));
    // A directory that does not exist gives an empty list and no error.
    EXPECT_TRUE(serialPorts(dir + "/missing").empty());
}

}  // namespace
}  // namespace kvconfig
