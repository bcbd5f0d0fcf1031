// The real kelvun-mibparser against the real front end and object database
// (under the real daemon, on a database made by the creation tool), over
// loopback: the fixture modules import to the expected objects, -n skips,
// -e lists, -r removes the unused modules and keeps the referred object;
// and the program's exit status for a bad command line or no server.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cgi/query_parser.h"
#include "common/units.h"
#include "kvtools/mibparser/session_store.h"
#include "protocol/messages_query.h"
#include "tests/support/admin_client.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"
#include "tests/support/served_stack.h"
#include "tql/value_codec.h"

namespace {

using servedstack::readFile;
namespace fs = std::filesystem;

const char* const kPassword = "mib-served-pw";

using ToolRun = servedstack::ProgramRun;

// Runs the program in dir with the words; standard input is empty.
ToolRun runTool(const std::string& dir, const std::vector<std::string>& words) {
    return servedstack::runProgram(dir, "kelvun-mibparser", words);
}

// The command line alone: no server is reached.
TEST(MibParserProgram, ExitStatusOfBadCommandLines) {
    std::string templ = testsupport::temporaryDirectory() + "/mibprog-XXXXXX";
    const std::string dir = ::mkdtemp(templ.data());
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
    const servedstack::SilentListener listener;
    ASSERT_NE(listener.port(), 0);
    const std::string marker = "argv-marker-7731";
    const pid_t pid = servedstack::startProgram(
        "/", "kelvun-mibparser",
        {"-s", "127.0.0.1", "-p", std::to_string(listener.port()), "-ladmin", "-P" + marker},
        "/dev/null", "/dev/null");
    ASSERT_TRUE(listener.connected());
    const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_NE(cmdline.find("-ladmin"), std::string::npos);
    EXPECT_EQ(cmdline.find(marker), std::string::npos);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "waits for the server's answer";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

class MibParserServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startServers(kPassword));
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

// A module whose OID assignments go `depth` levels of the arc 123456789
// below its base, and two objects after them: a scalar with an enumeration
// directly below the base and a leaf, again of that arc, below the deepest
// level. At a depth of 100 the deepest level's dotted identifier has 1,017
// characters and the leaf's 1,027, past the 1,024 a stored text may hold.
std::string deepModule(int depth) {
    std::string text =
        "DEEP-MIB DEFINITIONS ::= BEGIN\n\nIMPORTS\n    OBJECT-TYPE, Integer32, enterprises "
        "FROM SNMPv2-SMI;\n\ndeepBase OBJECT IDENTIFIER ::= { enterprises 99990 }\n"
        "deep1 OBJECT IDENTIFIER ::= { deepBase 123456789 }\n";
    for (int i = 2; i <= depth; ++i)
        text += "deep" + std::to_string(i) + " OBJECT IDENTIFIER ::= { deep" +
                std::to_string(i - 1) + " 123456789 }\n";
    text +=
        "\ndeepState OBJECT-TYPE\n    SYNTAX INTEGER { up(1), down(2) }\n    MAX-ACCESS "
        "read-only\n    STATUS current\n    DESCRIPTION \"A state.\"\n    ::= { deepBase 2 }\n"
        "\ndeepLeaf OBJECT-TYPE\n    SYNTAX Integer32\n    MAX-ACCESS read-only\n    STATUS "
        "current\n    DESCRIPTION \"The deepest.\"\n    ::= { deep" +
        std::to_string(depth) + " 123456789 }\n\nEND\n";
    return text;
}

// A module refused part-way (an identifier text too long to be stored)
// leaves nothing of itself: no module, none of its objects, no listing,
// so that a later -n run of the mended module imports it. The file is
// named by its absolute path.
// A file named on the command line that could not be opened or parsed
// was not imported: the run ends with 1, so that a script does not take
// it for imported, and a good file beside it is imported all the same.
TEST_F(MibParserServed, ANamedFileNotReadOrParsedFailsTheRun) {
    std::ofstream(work + "/BROKEN.mib") << "BROKEN DEFINITIONS ::= BEGIN x ::= END\n";
    ::mkdir((work + "/DIR.mib").c_str(), 0700);
    for (const std::vector<std::string>& files : std::vector<std::vector<std::string>>{
             {"MISSING.mib"}, {"BROKEN.mib"}, {"DIR.mib"}, {"SNMPv2-SMI.mib", "MISSING.mib"}}) {
        const ToolRun r = tool(files);
        EXPECT_EQ(r.status, 1) << files.back() << r.errors;
        EXPECT_NE(r.errors.find("of which contained errors"), std::string::npos) << r.errors;
    }
    const std::vector<protocol::Object*> modules = select(". > MibModule$[name]");
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(texts(*modules.front())["name"], "SNMPv2-SMI");
}

TEST_F(MibParserServed, ARefusedModuleIsStoredNotAtAll) {
    const std::string file = work + "/DEEP-MIB.mib";
    std::ofstream(file) << deepModule(100);
    const ToolRun refused = tool({file});
    EXPECT_EQ(refused.status, 1) << refused.errors;
    EXPECT_NE(refused.errors.find("Processing module DEEP-MIB\n"), std::string::npos)
        << refused.errors;
    EXPECT_NE(refused.errors.find("Module DEEP-MIB not stored\nException: "), std::string::npos)
        << refused.errors;
    EXPECT_EQ(refused.errors.find("Error: "), std::string::npos) << refused.errors;

    // The texts of what the path finds below the root, over a connection of
    // its own: a tool run may outlast the front end's idle limit of the
    // fixture's connection. A select that is not answered fails the test.
    const auto found = [&](const std::string& path) {
        std::vector<std::map<std::string, std::string>> out;
        testclient::AdminClient client;
        EXPECT_EQ(client.open(port.port(), "admin", kPassword), "");
        auto* request = new protocol::SelectReq;
        request->rootIds.push_back(client.rootId);
        request->pattern.reset(tqlquery::parseQuery(path).release());
        const std::unique_ptr<protocol::Response> response = client.ask(request);
        auto* result =
            response ? dynamic_cast<protocol::SelectResp*>(response->resp.get()) : nullptr;
        EXPECT_NE(result, nullptr) << path;
        if (result && !result->objects.empty() && result->objects.front())
            for (auto& child : result->objects.front()->children) out.push_back(texts(*child));
        return out;
    };
    const auto deepObjects = [&] {
        std::size_t n = 0;
        for (auto& o : found(". > MibObject[snmpId]"))
            if (o["snmpId"].starts_with("1.3.6.1.4.1.99990")) ++n;
        return n;
    };
    EXPECT_EQ(found(". > MibModule{name=\"DEEP-MIB\"}").size(), 0u);
    EXPECT_EQ(deepObjects(), 0u);
    const ToolRun listed = tool({"-e"});
    EXPECT_EQ(listed.out, "Currently imported MIB modules: \n\nSNMPv2-SMI\n\n") << listed.errors;

    std::ofstream(file) << deepModule(99);
    const ToolRun mended = tool({"-n", file});
    EXPECT_EQ(mended.status, 0) << mended.errors;
    EXPECT_TRUE(mended.errors.ends_with("Processed 1 modules succesfully.\n")) << mended.errors;
    EXPECT_EQ(mended.errors.find("Skipping existing module"), std::string::npos) << mended.errors;
    // The base, 99 levels, the scalar and the leaf.
    EXPECT_EQ(deepObjects(), 102u);
    std::string leaf = "1.3.6.1.4.1.99990";
    for (int i = 0; i < 100; ++i) leaf += ".123456789";
    auto leafObject = found(". > MibObject[name]{snmpId=\"" + leaf + "\"S}");
    ASSERT_EQ(leafObject.size(), 1u);
    EXPECT_EQ(leafObject[0]["name"], "deepLeaf");
    EXPECT_EQ(tool({"-e"}).out, "Currently imported MIB modules: \n\nDEEP-MIB\nSNMPv2-SMI\n\n");
}

// A definition left unresolved refuses its module as a refused store
// does: the definitions resolved before it are taken out again, the module
// is neither stored nor listed, and the run ends with status 1, so that a
// later -n run of the mended module imports it.
TEST_F(MibParserServed, AnUnresolvedSymbolRefusesTheWholeModule) {
    const auto module = [](const std::string& parent) {
        return "UNRES-MIB DEFINITIONS ::= BEGIN\nIMPORTS enterprises FROM SNMPv2-SMI;\n"
               "unresBase OBJECT IDENTIFIER ::= { enterprises 99991 }\n"
               "unresOne OBJECT IDENTIFIER ::= { unresBase 1 }\n"
               "unresTwo OBJECT IDENTIFIER ::= { " +
               parent + " 2 }\nEND\n";
    };
    const std::string file = work + "/UNRES-MIB.mib";
    std::ofstream(file) << module("noSuchParent");
    const ToolRun refused = tool({file});
    EXPECT_EQ(refused.status, 1) << refused.errors;
    EXPECT_NE(refused.errors.find("Unresolved symbols BEGIN\n"
                                  "Identifier noSuchParent not found in module SNMPv2-SMI\n"
                                  "Error creating UNRES-MIB: Unresolved symbols\n"
                                  "Module UNRES-MIB not stored\n"),
              std::string::npos)
        << refused.errors;
    EXPECT_TRUE(refused.errors.ends_with("Modules not stored: UNRES-MIB, \n")) << refused.errors;
    EXPECT_EQ(refused.errors.find("Processed "), std::string::npos) << refused.errors;

    const auto found = [&](const std::string& path) {
        std::vector<std::map<std::string, std::string>> out;
        testclient::AdminClient client;
        EXPECT_EQ(client.open(port.port(), "admin", kPassword), "");
        auto* request = new protocol::SelectReq;
        request->rootIds.push_back(client.rootId);
        request->pattern.reset(tqlquery::parseQuery(path).release());
        const std::unique_ptr<protocol::Response> response = client.ask(request);
        auto* result =
            response ? dynamic_cast<protocol::SelectResp*>(response->resp.get()) : nullptr;
        EXPECT_NE(result, nullptr) << path;
        if (result && !result->objects.empty() && result->objects.front())
            for (auto& child : result->objects.front()->children) out.push_back(texts(*child));
        return out;
    };
    const auto unresObjects = [&] {
        std::set<std::string> ids;
        for (auto& o : found(". > MibObject[snmpId]"))
            if (o["snmpId"].starts_with("1.3.6.1.4.1.99991")) ids.insert(o["snmpId"]);
        return ids;
    };
    EXPECT_EQ(found(". > MibModule{name=\"UNRES-MIB\"}").size(), 0u);
    EXPECT_TRUE(unresObjects().empty());
    EXPECT_EQ(tool({"-e"}).out, "Currently imported MIB modules: \n\nSNMPv2-SMI\n\n");

    std::ofstream(file) << module("unresBase");
    const ToolRun mended = tool({"-n", file});
    EXPECT_EQ(mended.status, 0) << mended.errors;
    EXPECT_TRUE(mended.errors.ends_with("Processed 1 modules succesfully.\n")) << mended.errors;
    EXPECT_EQ(unresObjects(), (std::set<std::string>{"1.3.6.1.4.1.99991", "1.3.6.1.4.1.99991.1",
                                                     "1.3.6.1.4.1.99991.2"}));
    EXPECT_EQ(tool({"-e"}).out, "Currently imported MIB modules: \n\nSNMPv2-SMI\nUNRES-MIB\n\n");
}

}  // namespace
