// The real kelvun-mibparser against the real front end and object database
// (under the real daemon, on a database made by the creation tool), over
// loopback: the fixture modules import to the expected objects, -n skips,
// -e lists, -r removes the unused modules and keeps the referred object;
// and the program's exit status for a bad command line or no server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cgi/query_parser.h"
#include "common/units.h"
#include "kvtools/mibparser/session_store.h"
#include "protocol/messages_query.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/admin_client.h"
#include "tests/support/loopback_port.h"
#include "tql/value_codec.h"

namespace {

using kelvund::daemontest::Daemon;
using kelvund::daemontest::readFile;
namespace fs = std::filesystem;

const char* const kPassword = "mib-served-pw";

struct ToolRun {
    int status;
    std::string out;
    std::string errors;
};

// Runs the program in dir with the words; standard input is empty.
ToolRun runTool(const std::string& dir, const std::vector<std::string>& words) {
    const std::string out = dir + "/tool.out", err = dir + "/tool.err";
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::dup2(in, 0);
        ::setsid();  // no terminal to ask for a password
        std::vector<std::string> all{std::string(KELVUN_BIN_DIR) + "/kelvun-mibparser"};
        all.insert(all.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, readFile(out), readFile(err)};
}

int createDatabases(const std::string& dir, std::string& output) {
    const std::string out = dir + "/createdb.out";
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::setenv("KELVUN_INITIAL_ADMIN_PASSWORD", kPassword, 1);
        std::string tool = std::string(KELVUN_BIN_DIR) + "/kelvun-createdb";
        std::string d = dir;
        char dashD[] = "-d", dashF[] = "-f";
        char* argv[] = {tool.data(), dashD, d.data(), dashF, nullptr};
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    output = readFile(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The command line alone: no server is reached.
TEST(MibParserProgram, ExitStatusOfBadCommandLines) {
    char templ[] = "/tmp/mibprog-XXXXXX";
    const std::string dir = ::mkdtemp(templ);
    testsupport::LoopbackPort closed;
    const std::string port = std::to_string(closed.port());
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string first;
    };
    for (const Case& c : std::vector<Case>{
             {{"-h"}, 0, "Kelvun MIB importing utility\n"},
             {{"-q"}, 1, "Error: -q is not a valid option.\n\n"},
             {{"-Psecret"}, 1, "Error: Missing login parameter!\n"},
             {{"-ladmin", "-Pbad", "-p", "12a"}, 1, "Exception: Error parsing: \"12a\"\n"},
             {{"-ladmin", "-Ppw", "-s", "127.0.0.1", "-p", port},
              1,
              "Failed connecting to server 127.0.0.1\n"},
             // No password on the command line and no terminal to ask on.
             {{"-ladmin", "-s", "127.0.0.1", "-p", port}, 1, "Error getting password\n"},
         }) {
        const ToolRun r = runTool(dir, c.words);
        EXPECT_EQ(r.status, c.status) << c.words[0] << r.errors;
        EXPECT_TRUE(r.errors.starts_with(c.first)) << r.errors;
        EXPECT_EQ(r.out, "");
    }
    fs::remove_all(dir);
}

// The password given with -P is gone from the program's argument memory by
// the time it connects; a server that never answers keeps it waiting.
TEST(MibParserProgram, PasswordLeavesTheArgumentMemory) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    const std::string marker = "argv-marker-7731";
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::string tool = std::string(KELVUN_BIN_DIR) + "/kelvun-mibparser";
        std::string portText = std::to_string(ntohs(addr.sin_port));
        std::string password = "-P" + marker;
        char s[] = "-s", host[] = "127.0.0.1", p[] = "-p", l[] = "-ladmin";
        char* argv[] = {tool.data(), s, host, p, portText.data(), l, password.data(), nullptr};
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60000), 1);
    const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_NE(cmdline.find("-ladmin"), std::string::npos);
    EXPECT_EQ(cmdline.find(marker), std::string::npos);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "waits for the server's answer";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(listener);
}

class MibParserServed : public ::testing::Test {
  protected:
    void SetUp() override {
        d.linkReal("kelvun-dbms");
        d.linkReal("kelvun-tsdb");
        d.linkReal("kelvun-socketio");
        std::string output;
        ASSERT_EQ(createDatabases(d.dir(), output), 0) << output;
        d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
        d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
        d.setSetting("socketio_bind_port", std::to_string(port.port()));
        d.start();
        ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
        work = d.dir() + "/mibs";
        fs::create_directories(work);
        for (const auto& entry : fs::directory_iterator(MIB_FIXTURES))
            fs::copy_file(entry.path(), fs::path(work) / entry.path().filename());
        ASSERT_EQ(admin.open(port.port(), "admin", kPassword), "") << d.log();
    }

    ToolRun tool(std::vector<std::string> words) {
        words.insert(words.begin(), {"-s", "127.0.0.1", "-p", std::to_string(port.port()),
                                     "-ladmin", std::string("-P") + kPassword});
        return runTool(work, words);
    }

    // The root's children of a select, by their first wanted property.
    std::vector<protocol::Object*> select(const std::string& path, std::string root = "") {
        auto* request = new protocol::SelectReq;
        request->rootIds.push_back(root.empty() ? admin.rootId : root);
        request->pattern.reset(tqlquery::parseQuery(path).release());
        answer = admin.ask(request);
        std::vector<protocol::Object*> out;
        auto* result = answer ? dynamic_cast<protocol::SelectResp*>(answer->resp.get()) : nullptr;
        if (!result || result->objects.empty() || !result->objects.front()) return out;
        for (auto& child : result->objects.front()->children) out.push_back(child.get());
        return out;
    }

    static std::map<std::string, std::string> texts(const protocol::Object& o) {
        std::map<std::string, std::string> m;
        for (const auto& p : o.properties) {
            if (!p) continue;
            if (auto* s = dynamic_cast<protocol::StringProp*>(p->data.get()))
                m[p->name] = s->value;
            else if (auto* b = dynamic_cast<protocol::BlobProp*>(p->data.get()))
                m[p->name] = b->value;
            else if (auto* u = dynamic_cast<protocol::UnsignedIntProp*>(p->data.get()))
                m[p->name] = std::to_string(u->value);
            else if (auto* i = dynamic_cast<protocol::SignedIntProp*>(p->data.get()))
                m[p->name] = std::to_string(i->value);
        }
        return m;
    }

    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort port;
    testclient::AdminClient admin;
    std::unique_ptr<protocol::Response> answer;
    std::string work;
};

struct Row {
    const char* snmpId;
    const char* name;
    const char* snmpType;
    const char* displayHint;
    const char* unit;
    const char* containingTable;
    std::vector<std::pair<std::string, std::string>> enumeration;
};

const Row kRows[] = {
    {"1.3.6.1.4.1.99999", "testBase", "13", "", "", "", {}},
    {"1.3.6.1.4.1.99999.1.1",
     "testState",
     "12",
     "d",
     "",
     "",
     {{"-3", "unknown"}, {"1", "up"}, {"2", "down"}}},
    {"1.3.6.1.4.1.99999.1.2", "testUptime", "2", "", "s", "", {}},
    {"1.3.6.1.4.1.99999.1.3", "testTable", "8", "", "", "", {}},
    {"1.3.6.1.4.1.99999.1.3.1", "testEntry", "9", "", "", "1.3.6.1.4.1.99999.1.3", {}},
    {"1.3.6.1.4.1.99999.1.3.1.3", "testPortInOctets", "0", "", "B", "1.3.6.1.4.1.99999.1.3", {}},
    {"1.3.6.1.4.1.99999.1.3.1.4",
     "testPortAdmin",
     "12",
     "",
     "",
     "1.3.6.1.4.1.99999.1.3",
     {{"1", "enabled"}, {"2", "disabled"}}},
    {"1.3.6.1.4.1.99999.1.10.3", "testUserAddress", "5", "1x:", "", "", {}},
    {"1.3.6.1.4.1.99998.1", "testAliasHcByteCountIn", "0", "", "B", "", {}},
};

TEST_F(MibParserServed, ImportListSkipAndRemove) {
    const ToolRun imported = tool({"TEST-USER-MIB.mib", "TEST-ALIAS-MIB.mib", "TEST-BASE-MIB.mib",
                                   "SNMPv2-TC.mib", "SNMPv2-SMI.mib"});
    EXPECT_EQ(imported.status, 0) << imported.errors;
    EXPECT_TRUE(imported.errors.ends_with("Processed 5 modules succesfully.\n"))
        << imported.errors << d.log();
    EXPECT_EQ(imported.errors.find("Error"), std::string::npos) << imported.errors;

    std::map<std::string, protocol::Object*> bySnmpId;
    std::vector<protocol::Object*> objects = select(
        ". > MibObject$[snmpId, name, snmpType, displayHint, unit, containingTable] > "
        "MibTypeEnum[value, text]");
    // The ids outlive the answer, which the next select replaces.
    std::map<std::string, std::string> idOf;
    for (protocol::Object* o : objects) {
        bySnmpId[texts(*o)["snmpId"]] = o;
        idOf[texts(*o)["snmpId"]] = o->id;
    }
    EXPECT_EQ(objects.size(), 23u);
    for (const Row& row : kRows) {
        ASSERT_TRUE(bySnmpId.count(row.snmpId)) << row.snmpId;
        const protocol::Object& o = *bySnmpId[row.snmpId];
        auto t = texts(o);
        EXPECT_EQ(t["name"], row.name) << row.snmpId;
        EXPECT_EQ(t["snmpType"], row.snmpType) << row.snmpId;
        EXPECT_EQ(t["displayHint"], row.displayHint) << row.snmpId;
        EXPECT_EQ(units::Unit::fromBlob(t["unit"]).label(true), row.unit) << row.snmpId;
        EXPECT_EQ(t["containingTable"], row.containingTable) << row.snmpId;
        std::vector<std::pair<std::string, std::string>> values;
        for (const auto& e : o.children) {
            auto et = texts(*e);
            values.emplace_back(et["value"], et["text"]);
        }
        std::sort(values.begin(), values.end());
        auto want = row.enumeration;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(values, want) << row.snmpId;
    }

    const ToolRun listed = tool({"-e"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out,
              "Currently imported MIB modules: \n\nSNMPv2-SMI\nSNMPv2-TC\nTEST-ALIAS-MIB\n"
              "TEST-BASE-MIB\nTEST-USER-MIB\n\n");

    const ToolRun skipped = tool({"-n", "TEST-BASE-MIB.mib"});
    EXPECT_EQ(skipped.status, 0);
    EXPECT_NE(skipped.errors.find("Skipping existing module TEST-BASE-MIB\n"), std::string::npos)
        << skipped.errors;
    // A repeated import updates in place.
    const ToolRun again = tool({"TEST-BASE-MIB.mib"});
    EXPECT_TRUE(again.errors.ends_with("Processed 1 modules succesfully.\n")) << again.errors;
    EXPECT_EQ(select(". > MibObject[snmpId]").size(), 23u);

    // A check group of a node refers to a column of the table.
    const std::string column = idOf["1.3.6.1.4.1.99999.1.3.1.3"];
    auto create = [&](const std::string& parent, const std::string& className,
                      std::vector<std::unique_ptr<protocol::Property>> properties) {
        auto* request = new protocol::CreateReq;
        request->parentId = parent;
        request->className = className;
        for (auto& p : properties) request->properties.push_back(std::move(p));
        auto response = admin.ask(request);
        auto* made = response ? dynamic_cast<protocol::CreateResp*>(response->resp.get()) : nullptr;
        EXPECT_NE(made, nullptr) << className << ": "
                                 << (response ? testclient::errorText(*response) : "");
        return made ? made->newId : std::string();
    };
    std::vector<std::unique_ptr<protocol::Property>> nodeProps;
    nodeProps.push_back(testclient::textProperty("name", "router-1"));
    const std::string node = create(admin.rootId, "Node", std::move(nodeProps));
    // The node's own group of SNMP checks holds a group with a check.
    std::vector<protocol::Object*> groups =
        select(". > CheckGroup[siblingName]{siblingName=\"snmpchecks\"}", node);
    ASSERT_EQ(groups.size(), 1u) << d.log();
    std::vector<std::unique_ptr<protocol::Property>> subProps;
    auto rowRef = std::make_unique<protocol::Property>();
    tql::encode(*rowRef, "mibObject", 7, idOf["1.3.6.1.4.1.99999.1.3.1"]);
    subProps.push_back(std::move(rowRef));
    auto instance = [](const std::string& oid) {
        auto p = std::make_unique<protocol::Property>();
        tql::encode(*p, "snmpInstanceId", 15, oid);
        return p;
    };
    subProps.push_back(instance("1"));
    subProps.push_back(testclient::textProperty("tag", "port-1"));
    const std::string sub = create(groups[0]->id, "CheckGroup", std::move(subProps));
    std::vector<std::unique_ptr<protocol::Property>> checkProps;
    auto ref = std::make_unique<protocol::Property>();
    tql::encode(*ref, "mibObject", 7, column);
    checkProps.push_back(std::move(ref));
    create(sub, "Check", std::move(checkProps));

    const ToolRun removed = tool({"-r"});
    EXPECT_EQ(removed.status, 0) << removed.errors;
    EXPECT_NE(removed.out.find("SNMPv2-SMI: in use by "), std::string::npos) << removed.out;
    EXPECT_NE(
        removed.out.find("SNMPv2-TC: unused\nTEST-ALIAS-MIB: unused\nTEST-BASE-MIB: in use by "),
        std::string::npos)
        << removed.out;
    EXPECT_NE(removed.out.find("TEST-USER-MIB: unused\nRemoved a total of 3 MIB modules.\n"),
              std::string::npos)
        << removed.out;
    EXPECT_EQ(removed.out.find("Error: "), std::string::npos) << removed.out;
    const ToolRun after = tool({"-e"});
    EXPECT_EQ(after.out, "Currently imported MIB modules: \n\nSNMPv2-SMI\nTEST-BASE-MIB\n\n");
    std::set<std::string> left;
    for (protocol::Object* o : select(". > MibObject[snmpId]")) left.insert(texts(*o)["snmpId"]);
    EXPECT_TRUE(left.count("1.3.6.1.4.1.99999.1.3.1.3"));
    EXPECT_FALSE(left.count("1.3.6.1.4.1.99999.1.10.3"));
    EXPECT_FALSE(left.count("1.3.6.1.4.1.99998.1"));
}

}  // namespace
