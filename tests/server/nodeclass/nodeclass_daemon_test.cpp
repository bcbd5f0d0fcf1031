// The real kelvun-nodeclass under the real kelvund, beside the real
// kelvun-dbms and kelvun-tsdb on a database that kelvun-createdb made: the
// database accepts its standing queries and the selects of its full run,
// the run ends "ready for work", and the program ends with the server's
// orderly stop, forgetting its standing queries first.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <string>

#include "protocol/messages_data.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/admin_client.h"
#include "tests/support/loopback_port.h"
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

}  // namespace
