// The real kelvun-nodeclass under the real kelvund, beside the real
// kelvun-dbms and kelvun-tsdb on a database that kelvun-createdb made: the
// database accepts its standing queries and the selects of its full run,
// the run ends "ready for work", and the program ends with the server's
// orderly stop, forgetting its standing queries first. A class with the
// configuration of a check, made with two nodes of the class by a database
// server of the test's own on the same files: the server's full run makes
// the check below both nodes, inheriting from the configuration, and the
// full run of the next start writes nothing.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "protocol/messages_data.h"
#include "protocol/messages_query.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/admin_client.h"
#include "tests/support/loopback_port.h"
#include "tql/property_helpers.h"
#include "tql/value_codec.h"

namespace {

using kelvund::daemontest::Daemon;
using kelvund::daemontest::readFile;

constexpr char kPassword[] = "node-class-test";

// The databases of a new installation; with an administrator when asked.
int createdb(const std::string& dir, bool administrator = false) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open("/dev/null", O_RDWR);
        ::dup2(out, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const std::string program = std::string(KELVUN_BIN_DIR) + "/kelvun-createdb";
        ::setenv("KELVUN_INITIAL_ADMIN_PASSWORD", kPassword, 1);
        ::execl(program.c_str(), program.c_str(), "-d", dir.c_str(), "-f",
                administrator ? nullptr : "-n", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(NodeClassInServer, RunsItsFullUpdateOnTheRealDatabaseAndStopsInOrder) {
    Daemon d(Daemon::allPrograms());
    for (const char* p : {"kelvun-dbms", "kelvun-tsdb", "kelvun-nodeclass"}) d.linkReal(p);
    ASSERT_EQ(createdb(d.dir()), 0);
    d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
    d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
    d.addSetting("dbms_event_tracefile = \"" + d.dir() + "/trace\"");

    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    ASSERT_TRUE(d.waitLog("[ncup]: Done updating all ")) << d.log() << d.errors();
    EXPECT_TRUE(d.logHas("[ncup]: NodeClass logic running")) << d.log();
    EXPECT_TRUE(d.logHas("[ncup]: Initializing...")) << d.log();
    EXPECT_TRUE(d.logHas(" NodeClasses and ")) << d.log();
    EXPECT_FALSE(d.logHas("[ncup]: Processing")) << "no pass failed: " << d.log();
    EXPECT_FALSE(d.logHas("[ncup]: Got unexpected event")) << d.log();

    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    EXPECT_TRUE(d.logHas("[ncup]: Initiating shutdown")) << d.log();
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
    EXPECT_EQ(d.errors().find("Caught:"), std::string::npos) << d.errors();
    // The domain select and the two simple subscriptions were opened and
    // all three forgotten at the database.
    const std::string trace = readFile(d.dir() + "/trace");
    auto count = [&](const std::string& word) {
        std::size_t n = 0;
        for (std::size_t at = trace.find(word); at != std::string::npos;
             at = trace.find(word, at + word.size()))
            if (trace.compare(at, word.size() + 1, word + "_") != 0 &&
                (at == 0 || trace[at - 1] != '_'))
                ++n;
        return n;
    };
    EXPECT_GE(count("TQL_SIMPLE_SUBSCRIBE"), 2u) << trace;
    EXPECT_GE(count("TQL_FORGET"), 3u) << trace;
}

// A class a client makes reaches the engine through its object
// subscription; the run that the quiet delay starts reads the class back
// from the database.
TEST(NodeClassInServer, AClassMadeByAClientIsReadBackByTheMarkedRun) {
    Daemon d(Daemon::allPrograms());
    testsupport::LoopbackPort port;
    for (const char* p : {"kelvun-dbms", "kelvun-tsdb", "kelvun-socketio", "kelvun-nodeclass"}) {
        d.linkReal(p);
    }
    ASSERT_EQ(createdb(d.dir(), true), 0);
    d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
    d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
    d.setSetting("socketio_bind_port", std::to_string(port.port()));
    d.addSetting("log_nodeclass_debug = true");
    d.start();
    ASSERT_TRUE(d.waitLog("[ncup]: Done updating all ")) << d.log() << d.errors();

    testclient::AdminClient admin;
    ASSERT_EQ(admin.open(port.port(), "admin", kPassword), "") << d.log();
    auto* create = new protocol::CreateReq;
    create->parentId = admin.rootId;
    create->className = "NodeClass";
    create->properties.emplace_back(testclient::textProperty("name", "Web servers"));
    auto parents = std::make_unique<protocol::Property>();
    tql::encode(*parents, "inheritsFrom", 8, std::list<std::string>{});
    create->properties.emplace_back(std::move(parents));
    std::unique_ptr<protocol::Response> answer = admin.ask(create);
    ASSERT_NE(answer, nullptr) << d.log();
    ASSERT_NE(dynamic_cast<const protocol::CreateResp*>(answer->resp.get()), nullptr)
        << testclient::errorText(*answer);

    ASSERT_TRUE(d.waitLog("[ncup]: Must reconsider NodeClass ")) << d.log();
    // Ten seconds without events, then the run.
    ASSERT_TRUE(d.waitLog("[ncup]: Done updating 1 NodeClasses and 0 Nodes")) << d.log();
    EXPECT_FALSE(d.logHas("[ncup]: Processing")) << d.log();

    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    EXPECT_EQ(d.errors().find("Caught:"), std::string::npos) << d.errors();
}

constexpr uint32_t kName = 51;
constexpr uint32_t kTreeLabel = 53;
constexpr uint32_t kLongLabel = 54;
constexpr uint32_t kInheritsFrom = 57;
constexpr uint32_t kInherits = 59;
constexpr uint32_t kDependsOn = 109;
constexpr uint32_t kAgentId = 520;
constexpr uint32_t kActive = 502;
constexpr uint32_t kAgentChecks = 1;
constexpr uint32_t kNodeClasses = 227;
constexpr uint32_t kTag = 1600;
constexpr uint32_t kForAll = 3554;
constexpr uint32_t kAutoPromote = 3552;

// A database server of the test's own on the server's files, with the
// test in the daemon's place.
struct OwnServer {
    dbmstest::FakeDaemon d;
    int32_t serial = 0;
    explicit OwnServer(const std::string& odb) {
        d.config.dbms_odb_file_path = odb;
        d.start();
    }
    tql::id_t create(const tql::id_t& parent, uint32_t class_, tql::property_vector v) {
        dbms::Tql_Create_Data c;
        c.parent_id = parent;
        c.class_ = class_;
        c.properties = std::move(v);
        auto r = d.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial, std::move(c));
        std::string why;
        for (const tql::message_t& m : r.details) why += m.msg + "; ";
        EXPECT_EQ(r.status, 0) << tql::className(class_) << ": " << why;
        return r.new_id;
    }
    // The values of the one Check template below the group.
    tql::property_vector templateValues(const tql::id_t& group) {
        dbms::Tql_Select_Data s;
        s.root_ids = {group};
        auto self = tql::select_node_t::create(classid::Dot, 0);
        self->addNext(tql::select_node_t::create(classid::Check, 10));
        s.pattern = deep_ptr<tql::select_node_t>(std::move(self));
        auto r = d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, std::move(s));
        tql::property_vector out;
        if (r.res.empty() || !r.res.front() || r.res.front()->children.empty()) return out;
        for (const auto& [id, value] : r.res.front()->children.front()->properties)
            if (!value->is_null) out.emplace_back(value->clone());
        return out;
    }
    // A create that leaves out the values the class does not know, by the
    // database's word.
    tql::id_t createKnown(const tql::id_t& parent, uint32_t class_, tql::property_vector v) {
        for (int tries = 0; tries < 200; ++tries) {
            dbms::Tql_Create_Data c;
            c.parent_id = parent;
            c.class_ = class_;
            for (const auto& p : v) c.properties.emplace_back(p->clone());
            auto r =
                d.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial, std::move(c));
            if (r.status == 0) return r.new_id;
            std::string why;
            for (const tql::message_t& m : r.details) why += m.msg;
            const std::string lead = "Attempted update of unknown property \"";
            const std::size_t at = why.find(lead);
            if (at == std::string::npos) {
                ADD_FAILURE() << tql::className(class_) << ": " << why;
                return {};
            }
            const std::string name =
                why.substr(at + lead.size(), why.find('"', at + lead.size()) - at - lead.size());
            const std::size_t size = v.size();
            std::erase_if(
                v, [&](const tql::property_ptr& p) { return tql::propertyName(p->name) == name; });
            if (v.size() == size) {
                ADD_FAILURE() << "no " << name << " to leave out";
                return {};
            }
        }
        return {};
    }
    // The checks in the check groups of the node's sub-objects.
    std::vector<tql::select_result_t> checksOf(const tql::id_t& node) {
        dbms::Tql_Select_Data s;
        s.root_ids = {node};
        auto self = tql::select_node_t::create(classid::Dot, 0);
        auto sub = tql::select_node_t::create(classid::Dot, 0);
        auto group = tql::select_node_t::create(classid::CheckGroup, 0);
        group->addNext(tql::select_node_t::create(classid::Check, 2));
        sub->addNext(std::move(group));
        self->addNext(std::move(sub));
        s.pattern = deep_ptr<tql::select_node_t>(std::move(self));
        auto r = d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, std::move(s));
        std::vector<tql::select_result_t> out;
        std::function<void(const tql::select_result_t&)> walk = [&](const tql::select_result_t& n) {
            if (n.class_ == classid::Check) out.push_back(n);
            for (const auto& c : n.children) walk(*c);
        };
        for (const auto& n : r.res)
            if (n) walk(*n);
        return out;
    }
};

tql::property_vector texts(std::initializer_list<std::pair<uint32_t, std::string>> given) {
    tql::property_vector v;
    for (const auto& [id, text] : given) appendStringProperty(v, id, text);
    return v;
}

// A class "Web servers" with the configuration of a process check "httpd"
// in the agent's process group, and nodes with that group, each in the
// class or not as given. The check's configuration holds what a check made
// from the group's template would, as one made in the editor does.
void webServers(OwnServer& own, const std::vector<std::pair<std::string, bool>>& names,
                tql::id_t& httpdConfig, std::vector<tql::id_t>& nodes,
                tql::id_t* madeClass = nullptr) {
    const tql::id_t root{0, 1};
    tql::property_vector c = texts({{kName, "Web servers"}});
    c.emplace_back(tql::property_object_set_t::create(kInheritsFrom, tql::object_set_t{}));
    const tql::id_t nodeClass = own.create(root, classid::NodeClass, std::move(c));
    if (madeClass != nullptr) *madeClass = nodeClass;
    const tql::id_t nodeConfig = own.create(nodeClass, classid::NodeClassNodeConfig, {});
    auto group = [&](const tql::id_t& parent, const std::string& tag) {
        tql::property_vector g = texts({{kTag, tag}});
        addBooleanProperty(g, kForAll, false);
        return own.create(parent, classid::NodeClassCheckGroupConfig, std::move(g));
    };
    const tql::id_t proc = group(group(nodeConfig, "agentchecks"), "proc");
    tql::object_ref_t ref;
    ref.id = nodeClass;
    tql::id_t procGroup;
    for (const auto& [name, inClass] : names) {
        tql::property_vector n = texts({{kName, name}});
        n.emplace_back(tql::property_object_set_t::create(
            kNodeClasses, inClass ? tql::object_set_t{ref} : tql::object_set_t{}));
        const tql::id_t node = own.create(root, classid::Node, std::move(n));
        nodes.push_back(node);
        // The agent's process group that the configuration names, in the
        // node's agent checks: it offers the template of a process check.
        tql::id_t agentChecks = node;
        agentChecks.push_back(kAgentChecks);
        procGroup = own.create(agentChecks, classid::CheckGroup,
                               texts({{kAgentId, "proc"}, {kName, "Processes"}}));
    }
    tql::property_vector httpd = own.templateValues(procGroup);
    ASSERT_FALSE(httpd.empty());
    for (const auto& [id, text] : std::initializer_list<std::pair<uint32_t, std::string>>{
             {kTag, "httpd"}, {kTreeLabel, "httpd"}, {kLongLabel, "httpd"}})
        appendStringProperty(httpd, id, text);
    addBooleanProperty(httpd, kForAll, false);
    httpd.emplace_back(tql::property_object_set_t::create(kDependsOn, tql::object_set_t{}));
    addBooleanProperty(httpd, kActive, true);
    httpdConfig = own.createKnown(proc, classid::NodeClassCheckConfig, std::move(httpd));
}

TEST(NodeClassInServer, AClassesCheckAppearsBelowItsNodesOnceAndASecondRunWritesNothing) {
    Daemon d(Daemon::allPrograms());
    for (const char* p : {"kelvun-dbms", "kelvun-tsdb", "kelvun-nodeclass"}) d.linkReal(p);
    ASSERT_EQ(createdb(d.dir()), 0);
    const std::string odb = d.dir() + "/main.odb";
    d.setSetting("dbms_odb", "\"" + odb + "\"");
    d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
    d.addSetting("dbms_event_tracefile = \"" + d.dir() + "/trace\"");
    d.addSetting("log_nodeclass_debug = true");

    tql::id_t httpdConfig, first, second;
    {
        OwnServer own(odb);
        ASSERT_TRUE(own.d.waitInitialized()) << own.d.stderrText();
        std::vector<tql::id_t> nodes;
        ASSERT_NO_FATAL_FAILURE(
            webServers(own, {{"www1", true}, {"www2", true}}, httpdConfig, nodes));
        first = nodes[0];
        second = nodes[1];
        ASSERT_EQ(own.d.stop(), 0) << own.d.stderrText();
    }

    d.start();
    ASSERT_TRUE(d.waitLog("[ncup]: Done updating all ")) << d.log() << d.errors();
    EXPECT_FALSE(d.logHas("[ncup]: Processing")) << d.log();
    d.signal(SIGINT);
    ASSERT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    const std::string firstLog = d.log();
    {
        OwnServer own(odb);
        ASSERT_TRUE(own.d.waitInitialized()) << own.d.stderrText();
        for (const tql::id_t& node : {first, second}) {
            std::vector<tql::select_result_t> checks = own.checksOf(node);
            ASSERT_EQ(checks.size(), 1u) << tql::id_t::toString(node) << firstLog;
            tql::object_ref_t from;
            const tql::property_t* inherits = checks.front().findProperty(kInherits);
            ASSERT_NE(inherits, nullptr);
            inherits->getObject(from);
            EXPECT_EQ(from.id, httpdConfig) << tql::id_t::toString(node);
        }
        ASSERT_EQ(own.d.stop(), 0) << own.d.stderrText();
    }

    // The next start's full run finds every node in step: no create,
    // update, delete or incident-log line reaches the database.
    // The first run's creates are in its trace, as the second run's would be.
    EXPECT_NE(readFile(d.dir() + "/trace").find(" TQL_CREATE\n"), std::string::npos);
    std::filesystem::remove(d.dir() + "/trace");
    auto runs = [&] {
        const std::string log = d.log();
        std::size_t n = 0;
        for (std::size_t at = log.find("[ncup]: Done updating all "); at != std::string::npos;
             at = log.find("[ncup]: Done updating all ", at + 1))
            ++n;
        return n;
    };
    const std::size_t before = runs();
    d.restart();
    ASSERT_TRUE(kelvund::daemontest::waitFor([&] { return runs() > before || d.checkExit(); }) &&
                runs() > before)
        << d.log() << d.errors();
    d.signal(SIGINT);
    ASSERT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    const std::string trace = readFile(d.dir() + "/trace");
    for (const char* write : {"TQL_CREATE", "TQL_UPDATE", "TQL_DELETE", "PUT_INCIDENTLOG"})
        EXPECT_EQ(trace.find(std::string(" ") + write + "\n"), std::string::npos) << write << "\n"
                                                                                  << trace;
}

// A client's reading of the node class estate over the front end.
struct ClientView {
    testclient::AdminClient& admin;

    static std::unique_ptr<protocol::PathPattern> step(const char* className, uint32_t flags,
                                                       std::set<std::string> wanted = {}) {
        auto p = std::make_unique<protocol::PathPattern>();
        p->className = className;
        p->flags = flags;
        for (const std::string& w : wanted) p->wantedProperties.push_back(w);
        return p;
    }
    std::unique_ptr<protocol::Response> select(const std::string& root,
                                               std::unique_ptr<protocol::PathPattern> pattern) {
        auto* request = new protocol::SelectReq;
        request->rootIds.push_back(root);
        request->pattern.reset(pattern.release());
        return admin.ask(request);
    }
    static const protocol::Object* only(const std::unique_ptr<protocol::Response>& answer) {
        const auto* found =
            answer ? dynamic_cast<const protocol::SelectResp*>(answer->resp.get()) : nullptr;
        if (found == nullptr || found->objects.size() != 1) return nullptr;
        return found->objects.front().get();
    }
    // The configurations that the node's checks inherit from, "" for a
    // check of its own.
    std::vector<std::string> checksOf(const std::string& node) {
        auto pattern = step("Node", 0);
        auto groups = step("CheckGroup", 1);
        groups->next.emplace_back(step("Check", 0, {"inherits"}));
        pattern->next.emplace_back(std::move(groups));
        const auto answer = select(node, std::move(pattern));
        std::vector<std::string> out;
        const std::function<void(const protocol::Object&)> walk = [&](const protocol::Object& o) {
            if (o.className == "Check") {
                std::string from;
                for (const auto& p : o.properties)
                    if (p && p->name == "inherits" && !tql::holdsNull(*p)) tql::decode(*p, 7, from);
                out.push_back(from);
            }
            for (const auto& child : o.children) walk(*child);
        };
        if (const protocol::Object* n = only(answer)) walk(*n);
        return out;
    }
    // Sets the node's classes as a user's form does: at the version read.
    std::string setClasses(const std::string& node, const std::list<std::string>& classes) {
        const auto read = select(node, step("Node", 0, {"nodeClasses"}));
        const protocol::Object* n = only(read);
        if (n == nullptr) return "no node " + node;
        auto* update = new protocol::UpdateReq;
        update->id = node;
        update->version = n->version;
        auto set = std::make_unique<protocol::Property>();
        tql::encode(*set, "nodeClasses", 8, classes);
        update->properties.emplace_back(std::move(set));
        const auto answer = admin.ask(update);
        if (answer == nullptr) return "no answer";
        return testclient::errorText(*answer);
    }
};

// A node put into a class by a client, as the node's form or the class
// basket does, gets the class's check linked to its configuration, and a
// node taken out of it keeps the check as its own: the engine learns of the nodes' own
// changes from its subscription on nodes alone, since nothing below the
// nodes changes. Back and forth, so that each way is seen more than once.
TEST(NodeClassInServer, ANodeAClientPutsIntoAClassOrTakesOutIsReconsidered) {
    Daemon d(Daemon::allPrograms());
    testsupport::LoopbackPort port;
    for (const char* p : {"kelvun-dbms", "kelvun-tsdb", "kelvun-socketio", "kelvun-nodeclass"}) {
        d.linkReal(p);
    }
    ASSERT_EQ(createdb(d.dir(), true), 0);
    const std::string odb = d.dir() + "/main.odb";
    d.setSetting("dbms_odb", "\"" + odb + "\"");
    d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
    d.setSetting("socketio_bind_port", std::to_string(port.port()));
    d.addSetting("log_nodeclass_debug = true");

    tql::id_t config, made;
    std::vector<tql::id_t> ids;
    {
        OwnServer own(odb);
        ASSERT_TRUE(own.d.waitInitialized()) << own.d.stderrText();
        ASSERT_NO_FATAL_FAILURE(
            webServers(own, {{"www1", false}, {"www2", true}}, config, ids, &made));
        ASSERT_EQ(own.d.stop(), 0) << own.d.stderrText();
    }
    const std::string httpd = tql::id_t::toString(config);
    const std::string nodeClass = tql::id_t::toString(made);
    const std::string www1 = tql::id_t::toString(ids[0]), www2 = tql::id_t::toString(ids[1]);

    d.start();
    ASSERT_TRUE(d.waitLog("[ncup]: Done updating all ")) << d.log() << d.errors();
    testclient::AdminClient admin;
    ASSERT_EQ(admin.open(port.port(), "admin", kPassword), "") << d.log();
    ClientView view{admin};
    using Checks = std::vector<std::string>;
    ASSERT_EQ(view.checksOf(www1), Checks{}) << d.log();
    ASSERT_EQ(view.checksOf(www2), Checks{httpd}) << d.log();

    std::string in = www1, out = www2;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(view.setClasses(in, {nodeClass}), "") << round;
        ASSERT_EQ(view.setClasses(out, {}), "") << round;
        // The quiet delay, then the run.
        ASSERT_TRUE(kelvund::daemontest::waitFor(
            [&] {
                const Checks left = view.checksOf(out);
                return (view.checksOf(in) == Checks{httpd} &&
                        std::count(left.begin(), left.end(), httpd) == 0) ||
                       d.checkExit();
            },
            60))
            << "round " << round << ": " << ::testing::PrintToString(view.checksOf(in)) << " "
            << ::testing::PrintToString(view.checksOf(out)) << "\n"
            << d.log();
        std::swap(in, out);
    }
    EXPECT_FALSE(d.logHas("[ncup]: Processing")) << d.log();
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
}

// A promoting class whose only parent was deleted is left without parents
// and so promotes itself to every node of its domain, naming no node that
// would be reconsidered when it changes: a check promoted into it, as the
// promotion page makes it, is linked below the node it applies to, and when
// the class stops promoting the node keeps the check as its own. The
// class's configuration holds the agent's process group, as the node's
// checks give it, and the check a client adds there holds the values of the
// group's template.
TEST(NodeClassInServer, AChangeToAClassThatPromotesItselfReconsidersTheNodesItAppliesTo) {
    Daemon d(Daemon::allPrograms());
    testsupport::LoopbackPort port;
    for (const char* p : {"kelvun-dbms", "kelvun-tsdb", "kelvun-socketio", "kelvun-nodeclass"}) {
        d.linkReal(p);
    }
    ASSERT_EQ(createdb(d.dir(), true), 0);
    const std::string odb = d.dir() + "/main.odb";
    d.setSetting("dbms_odb", "\"" + odb + "\"");
    d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
    d.setSetting("socketio_bind_port", std::to_string(port.port()));
    d.addSetting("log_nodeclass_debug = true");

    tql::id_t parent, everyNode, procConfig, node, procGroup;
    {
        OwnServer own(odb);
        ASSERT_TRUE(own.d.waitInitialized()) << own.d.stderrText();
        const tql::id_t root{0, 1};
        tql::property_vector p = texts({{kName, "Parent"}});
        p.emplace_back(tql::property_object_set_t::create(kInheritsFrom, tql::object_set_t{}));
        parent = own.create(root, classid::NodeClass, std::move(p));
        tql::object_ref_t ref;
        ref.id = parent;
        tql::property_vector c = texts({{kName, "Every node"}});
        c.emplace_back(tql::property_object_set_t::create(kInheritsFrom, tql::object_set_t{ref}));
        addBooleanProperty(c, kAutoPromote, true);
        everyNode = own.create(root, classid::NodeClass, std::move(c));
        const tql::id_t nodeConfig = own.create(everyNode, classid::NodeClassNodeConfig, {});
        auto group = [&](const tql::id_t& parent, const std::string& tag) {
            tql::property_vector g = texts({{kTag, tag}});
            addBooleanProperty(g, kForAll, false);
            return own.create(parent, classid::NodeClassCheckGroupConfig, std::move(g));
        };
        procConfig = group(group(nodeConfig, "agentchecks"), "proc");
        tql::property_vector n = texts({{kName, "www1"}});
        n.emplace_back(tql::property_object_set_t::create(kNodeClasses, tql::object_set_t{}));
        node = own.create(root, classid::Node, std::move(n));
        tql::id_t agentChecks = node;
        agentChecks.push_back(kAgentChecks);
        procGroup = own.create(agentChecks, classid::CheckGroup,
                               texts({{kAgentId, "proc"}, {kName, "Processes"}}));
        ASSERT_EQ(own.d.stop(), 0) << own.d.stderrText();
    }
    const std::string www1 = tql::id_t::toString(node);

    d.start();
    ASSERT_TRUE(d.waitLog("[ncup]: Done updating all ")) << d.log() << d.errors();
    testclient::AdminClient admin;
    ASSERT_EQ(admin.open(port.port(), "admin", kPassword), "") << d.log();
    ClientView view{admin};
    using Checks = std::vector<std::string>;
    ASSERT_EQ(view.checksOf(www1), Checks{}) << d.log();

    {
        const auto read =
            view.select(tql::id_t::toString(parent), ClientView::step("NodeClass", 0));
        const protocol::Object* cls = ClientView::only(read);
        ASSERT_NE(cls, nullptr);
        auto* erase = new protocol::EraseReq;
        erase->id = tql::id_t::toString(parent);
        erase->version = cls->version;
        const auto answer = admin.ask(erase);
        ASSERT_NE(answer, nullptr);
        ASSERT_EQ(testclient::errorText(*answer), "");
    }
    // The deleted parent leaves the class without parents, promoting.
    const auto left =
        view.select(tql::id_t::toString(everyNode),
                    ClientView::step("NodeClass", 0, {"inheritsFrom", "autoPromote"}));
    const protocol::Object* cls = ClientView::only(left);
    ASSERT_NE(cls, nullptr) << d.log();
    std::list<std::string> parents;
    bool read = false, promotes = false;
    for (const auto& p : cls->properties) {
        if (p->name == "inheritsFrom") {
            tql::decode(*p, 8, parents);
            read = true;
        }
        if (p->name == "autoPromote") tql::decode(*p, 1, promotes);
    }
    ASSERT_TRUE(read && parents.empty() && promotes) << ::testing::PrintToString(parents);

    // The template's values as the promotion copies a check's: set on the
    // copy, without the values that are not copied.
    auto templateSelect = ClientView::step(".", 0);
    templateSelect->next.emplace_back(ClientView::step("Check", 10));
    const auto found = view.select(tql::id_t::toString(procGroup), std::move(templateSelect));
    const protocol::Object* group = ClientView::only(found);
    ASSERT_TRUE(group != nullptr && !group->children.empty()) << d.log();
    const std::set<std::string> given = {"tag",    "treeLabel", "longLabel",
                                         "forAll", "active",    "dependsOn"};
    std::vector<std::unique_ptr<protocol::Property>> values;
    for (const auto& p : group->children.front()->properties) {
        const uint32_t code = p ? (p->type & 0x1ffffu) : 9;
        if (code == 9 || (p->type & 0x280000u) != 0 || tql::holdsNull(*p) || given.count(p->name))
            continue;
        values.emplace_back(static_cast<protocol::Property*>(p->clone().release()));
        values.back()->type &= ~0x80000000u;
    }
    ASSERT_FALSE(values.empty());
    for (const char* name : {"tag", "treeLabel", "longLabel"})
        values.emplace_back(testclient::textProperty(name, "httpd"));
    values.emplace_back(testclient::flagProperty("forAll", false));
    values.emplace_back(testclient::flagProperty("active", true));
    values.emplace_back(std::make_unique<protocol::Property>());
    tql::encode(*values.back(), "dependsOn", 8, std::list<std::string>{});

    // Created where the promotion creates it, leaving out what the
    // configuration does not know, by the database's word.
    std::string httpd;
    for (int tries = 0; tries < 200 && httpd.empty(); ++tries) {
        auto* create = new protocol::CreateReq;
        create->parentId = tql::id_t::toString(procConfig);
        create->className = "NodeClassCheckConfig";
        for (const auto& v : values)
            create->properties.emplace_back(static_cast<protocol::Property*>(v->clone().release()));
        const std::unique_ptr<protocol::Response> answer = admin.ask(create);
        ASSERT_NE(answer, nullptr) << d.log();
        if (const auto* made = dynamic_cast<const protocol::CreateResp*>(answer->resp.get())) {
            httpd = made->newId;
            break;
        }
        const std::string why = testclient::errorText(*answer);
        const std::string lead = "Attempted update of unknown property \"";
        const std::size_t at = why.find(lead);
        ASSERT_NE(at, std::string::npos) << why;
        const std::string name =
            why.substr(at + lead.size(), why.find('"', at + lead.size()) - at - lead.size());
        const std::size_t size = values.size();
        std::erase_if(values, [&](const auto& p) { return p->name == name; });
        ASSERT_LT(values.size(), size) << "no " << name << " to leave out";
    }
    ASSERT_FALSE(httpd.empty());

    auto promoting = [&](bool on) {
        const auto read =
            view.select(tql::id_t::toString(everyNode), ClientView::step("NodeClass", 0));
        const protocol::Object* cls = ClientView::only(read);
        if (cls == nullptr) return std::string("no class");
        auto* update = new protocol::UpdateReq;
        update->id = tql::id_t::toString(everyNode);
        update->version = cls->version;
        update->properties.emplace_back(testclient::flagProperty("autoPromote", on));
        const auto answer = admin.ask(update);
        return answer == nullptr ? std::string("no answer") : testclient::errorText(*answer);
    };
    // The quiet delay, then the run; each step's checks as it leaves them.
    const std::vector<std::pair<const char*, Checks>> steps = {{"promoted", Checks{httpd}},
                                                               {"stopped", Checks{""}}};
    for (const auto& [step, want] : steps) {
        if (std::string(step) != "promoted") {
            ASSERT_EQ(promoting(false), "") << step;
        }
        ASSERT_TRUE(kelvund::daemontest::waitFor(
            [&, &want = want] { return view.checksOf(www1) == want || d.checkExit(); }, 60))
            << step << ": " << ::testing::PrintToString(view.checksOf(www1)) << "\n"
            << d.log();
    }
    EXPECT_FALSE(d.logHas("[ncup]: Processing")) << d.log();
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
}

}  // namespace
