// The web runtime's client session and query requests against the real
// kelvun-socketio under the real kelvund, beside the real database servers
// on a database made by the creation tool, over loopback: the probe, a
// login and a wrong password, taking the session up again, pipelined
// selects awaited in reverse order, a domain created, changed and deleted,
// and a node's incident series read.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/data_queries.h"
#include "cgi/osal_socket.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_data.h"
#include "tests/support/served_stack.h"
#include "tql/value_codec.h"

namespace {

using servedstack::readFile;

// One constant serves startServers, logIn and the KVQUERY_PASSWORD of the kvquery child, so all
// three agree.
const char* const kPassword = "served-session";

const comquery::StreamFactory kFactory = servedstack::streamFactory();
using servedstack::Held;
using servedstack::text;

// GetLastData that records whether its error hook ran, so that a test can tell an error answer
// that reached onError from one visible only in the awaited status.
struct LastWithTexts : dataquery::GetLastData {
    using GetLastData::GetLastData;
    void onError(int32_t, const std::list<std::string>& messages) override {
        (void)messages;
        hooked = true;
    }
    bool hooked = false;
};

// GoogleTest builds a new fixture for each test, so each one starts its own servers and nothing
// stored by one test is there for the next. The tests that declare a local session hide the
// inherited member of that name.
class ServedSession : public servedstack::ServedTest {
  protected:
    void SetUp() override { startServers(kPassword); }

    // The caller owns the session. A refused login arrives as errors::connect_error, not as a null
    // pointer, and the first test relies on that.
    std::unique_ptr<comquery::Session> logIn(const std::string& password = kPassword) {
        return comquery::login(kFactory, "127.0.0.1", port.port(), "127.0.0.1", "admin", password,
                               "");
    }
};

TEST_F(ServedSession, ProbeLoginWrongPasswordAndReopen) {
    EXPECT_TRUE(comquery::probeServer(kFactory, "127.0.0.1", port.port())) << d.log();

    // ADD_FAILURE is reached only if the login returns. An exception of another type leaves the
    // test body and fails the test as well.
    try {
        (void)logIn("not the password");
        ADD_FAILURE() << "logged in with a wrong password";
    } catch (const errors::connect_error& e) {
        EXPECT_EQ(e.message(), "Wrong username / password");
    }

    std::unique_ptr<comquery::Session> session = logIn();
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(session->sessionId().isZero());
    EXPECT_FALSE(session->rootId().empty());
    EXPECT_FALSE(session->userId().empty());
    // Both clocks are this machine's.
    EXPECT_LE(std::abs(session->clockOffset()), 2);
    // The identifier and the root are copied out first, because the reset below destroys the
    // object they are read from.
    const security::BigNum id = session->sessionId();
    const std::string root = session->rootId();
    session.reset();  // without ending the server's session

    std::unique_ptr<comquery::Session> again =
        comquery::reopenSession(kFactory, "127.0.0.1", port.port(), id);
    // Exactly 0 is expected of a session taken up again, whereas the fresh login above may differ
    // by up to 2 either way.
    EXPECT_EQ(again->clockOffset(), 0);
    EXPECT_EQ(again->rootId(), root);
    // A query answered through the reopened session shows that it works, beyond merely carrying
    // the right identifier.
    Held<tqlquery::Select> select(again->rootId(), "Domain[name]", 0u);
    again->send(*select);
    EXPECT_EQ(again->await(*select), 0);
    EXPECT_EQ(select->find_only_result().id(), root);

    // Ended on close: the identifier no longer opens a session.
    again->endOnClose = true;
    // The flag has to be set before this reset, since it is the closing that ends the server's
    // session. The earlier reset left the flag alone, which is why the identifier could still be
    // opened then.
    again.reset();
    try {
        (void)comquery::reopenSession(kFactory, "127.0.0.1", port.port(), id);
        ADD_FAILURE() << "an ended session was taken up";
    } catch (const errors::connect_error& e) {
        EXPECT_EQ(e.message(), "Session expired");
    }
}

TEST_F(ServedSession, PipelinedSelectsAnsweredInAnyAwaitOrder) {
    std::unique_ptr<comquery::Session> session = logIn();
    const std::string root = session->rootId();
    Held<tqlquery::Select> domain(root, "Domain[name]", 0u);
    Held<tqlquery::Select> users(root, "Domain > User[name]", 0u);
    Held<tqlquery::Select> user(session->userId(), "User[name]", 0u);
    session->send(*domain);
    session->send(*users);
    session->send(*user);
    // The request sent last is awaited first, so the session must keep each answer with its own
    // request and hold the others until they are asked for.
    EXPECT_EQ(session->await(*user), 0);
    EXPECT_EQ(session->await(*users), 0);
    EXPECT_EQ(session->await(*domain), 0);
    EXPECT_EQ(user->find_only_result().get_text("name"), "admin");
    EXPECT_EQ(domain->find_only_result().id(), root);
    // The query yields one domain as its only result, with the users as its children; hence the
    // search among the children for admin.
    const tqlquery::Object& top = users->find_only_result();
    ASSERT_FALSE(top.children().empty());
    bool adminFound = false;
    for (const auto& child : top.children())
        adminFound = adminFound || child->get_text("name") == "admin";
    EXPECT_TRUE(adminFound);
}

TEST_F(ServedSession, ADomainIsCreatedChangedAndDeleted) {
    try {
        std::unique_ptr<comquery::Session> session = logIn();
        const std::string root = session->rootId();
        {
            // This must stay ahead of grantWrites(true): without the grant, send itself throws and
            // there is nothing to await.
            Held<tqlquery::Create> refused(root, "Domain",
                                           tqlquery::PropertyList{text("name", "x")});
            EXPECT_THROW(session->send(*refused), error::EFatal);
        }
        comquery::grantWrites(true);
        Held<tqlquery::Create> create(root, "Domain", tqlquery::PropertyList{text("name", "lab")});
        session->send(*create);
        ASSERT_EQ(session->await(*create), 0) << d.log();
        ASSERT_FALSE(create->newId().empty());

        Held<tqlquery::Update> update(create->newId(), create->newVersion(),
                                      tqlquery::PropertyList{text("name", "lab \"two\"")});
        session->send(*update);
        ASSERT_EQ(session->await(*update), 0);
        // The update has to yield a new version, as the two deletes below tell the stale version
        // from the current one by it.
        EXPECT_NE(update->newVersion(), create->newVersion());

        // A quoted name matches only itself.
        Held<tqlquery::Select> found(
            root, "Domain > Domain[name]{name = " + tql_quote_literal("lab \"two\"") + "}", 0u);
        session->send(*found);
        ASSERT_EQ(session->await(*found), 0);
        const tqlquery::Object& top = found->find_only_result();
        ASSERT_EQ(top.children().size(), 1u);
        EXPECT_EQ(top.children().front()->id(), create->newId());

        // A stale version is refused with the server's code.
        Held<tqlquery::Delete> stale(create->newId(), create->newVersion());
        session->send(*stale);
        EXPECT_NE(session->await(*stale), 0);

        // The refused delete left the domain in place at the version the update gave it, so that
        // version is the one to name here.
        Held<tqlquery::Delete> erase(create->newId(), update->newVersion());
        session->send(*erase);
        EXPECT_EQ(session->await(*erase), 0);
        Held<tqlquery::Select> gone(root, "Domain > Domain[name]", 0u);
        session->send(*gone);
        // A select that matches nothing still ends with status 0; the emptiness shows as a null
        // result below.
        ASSERT_EQ(session->await(*gone), 0);
        // With no child domain left the root matches no more.
        if (const tqlquery::Object* top = gone->find_only_result_opt()) {
            for (const auto& child : top->children()) EXPECT_NE(child->id(), create->newId());
        }
        // The four are the create, the update, the stale delete and the final delete. A write the
        // server refuses counts, while the create that send refused and the selects do not.
        EXPECT_EQ(session->writesSent(), 4u);
    } catch (const error::Exception& e) {
        ADD_FAILURE() << e.toString() << d.log();
    }
}

// A date travels in 32 bits. A Report's time beyond them was cut to its low
// bits and stored as another time (99999999999 as 1215752191) without a
// word: now the client refuses to send it and the stored time stays;
// 2147483647, the last time that fits, is stored as it is.
TEST_F(ServedSession, AReportTimeBeyondThirtyTwoBitsIsRefusedAndTheStoredOneKept) {
    ASSERT_NO_FATAL_FAILURE(openSession(kPassword));
    const std::string domain = create(session->rootId(), "Domain", {text("name", "Reports")});
    const std::string report =
        create(domain, "Report",
               {text("name", "weekly"), servedstack::enumeration("type", 0x1001E, 1),
                servedstack::prop("date", 0x10011, uint32_t{0}),
                servedstack::prop("time", 5, int64_t{7200})});
    // One update of the report's time, and the value a read must give afterwards: the time itself
    // if it fits, else what was stored before.
    struct Case {
        int64_t time;
        int64_t stored;  // after the update
    };
    // The cases share one report, so their order matters: 7200 outlasts three refusals, then
    // 2147483647 and 0 are stored in turn, and 0 outlasts the last refusal. The low 32 bits of
    // 4294967297 are 1, so a cut value would show as 1 and not pass for the kept 0.
    for (const Case& c : std::vector<Case>{{99999999999, 7200},
                                           {2147483648, 7200},
                                           {-2147483649, 7200},
                                           {2147483647, 2147483647},
                                           {0, 0},
                                           {4294967297, 0}}) {
        // Read anew for each case, because an update must name the current version and each
        // accepted one may have changed it.
        const std::unique_ptr<tqlquery::Object> before = read(report, ".[time]");
        tqlquery::PropertyList change;
        bool encoded = true;
        try {
            // The range check happens while the property is encoded, so on a throw the list stays
            // empty and no update is sent.
            change.push_back(servedstack::prop("time", 5, c.time));
        } catch (const error::ERange& e) {
            encoded = false;
            EXPECT_NE(e.message().find(std::to_string(c.time)), std::string::npos) << e.message();
        }
        // Equality of the two fields doubles as the mark of an accepted case, so no refused time
        // may equal the value kept before it.
        EXPECT_EQ(encoded, c.time == c.stored) << c.time;
        if (encoded) {
            Held<tqlquery::Update> update(report, before->version(), std::move(change));
            session->send(*update);
            EXPECT_EQ(session->await(*update), 0) << c.time << d.log();
        }
        EXPECT_EQ(read(report, ".[time]")->get_time("time"), c.stored) << c.time;
    }
}

// A new node's incident log is empty: the read answers the series' type and
// no records, the newest record the server's error code.
TEST_F(ServedSession, ANodesIncidentSeriesIsRead) {
    std::unique_ptr<comquery::Session> session = logIn();
    comquery::grantWrites(true);
    Held<tqlquery::Create> node(session->rootId(), "Node",
                                tqlquery::PropertyList{text("name", "n1")});
    session->send(*node);
    ASSERT_EQ(session->await(*node), 0) << d.log();

    // The range runs from 0 to 2147483647, the largest signed 32-bit value, so the empty result is
    // not due to a narrow window.
    Held<dataquery::GetData> data(node->newId(), "tsdbIncident", 0, 2147483647, 0, 0, true);
    Held<LastWithTexts> last(node->newId(), "tsdbIncident");
    session->send(*data);
    session->send(*last);
    // Awaited ahead of the read sent before it; the error belongs to this request alone, and the
    // other still ends with 0 below.
    EXPECT_EQ(session->await(*last), 2) << d.log();
    EXPECT_STREQ(tql::errorText(last->status()), "Pattern matched nothing");
    EXPECT_TRUE(last->hooked);
    EXPECT_EQ(last->interval(), nullptr);
    EXPECT_EQ(session->await(*data), 0) << d.log();
    EXPECT_EQ(data->dataType(), 4);
    EXPECT_TRUE(data->intervals().empty());
    // The session goes on after an error answer.
    Held<tqlquery::Select> after(node->newId(), "Node[name]", 0u);
    session->send(*after);
    ASSERT_EQ(session->await(*after), 0);
    EXPECT_EQ(after->find_only_result().get_text("name"), "n1");
}

// Runs kvquery with the password in its environment; its exit status and
// what it wrote to standard output and standard error.
int kvquery(const std::vector<std::string>& args, const std::string& dir, std::string& output) {
    // Every call with the same directory truncates and reuses this file, so the output holds the
    // latest run only. Both streams go into it, and a test cannot tell them apart.
    const std::string out = dir + "/kvquery.out";
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::setenv("KVQUERY_PASSWORD", kPassword, 1);
        std::vector<std::string> all{std::string(KELVUN_BIN_DIR) + "/kvquery"};
        all.insert(all.end(), args.begin(), args.end());
        // The pointers lead into the strings of all, which therefore must not change or go away
        // before execv. The closing null ends the list as execv requires.
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read only after waitpid, when the child has ended and its output is complete.
    output = readFile(out);
    // A child that could not execute the program gives 127, one that did not exit normally, such
    // as one killed by a signal, 128. The tests' expected 0 and 1 thus come from kvquery itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(ServedSession, TheCommandLineClientProbesSelectsAndChanges) {
    const std::string p = std::to_string(port.port());
    std::string out;
    EXPECT_EQ(kvquery({"-p", p, "probe"}, d.dir(), out), 0) << out;
    // The exact match also rules out any message on standard error, which lands in the same file.
    EXPECT_EQ(out, "accepted\n");

    // This session only supplies the root's and the user's identifiers for the command lines;
    // kvquery connects on its own.
    std::unique_ptr<comquery::Session> session = logIn();
    const std::string root = session->rootId();
    // No shell is involved: execv passes the property as one argument, blanks included, so it
    // needs no quoting.
    ASSERT_EQ(kvquery({"-p", p, "create", root, "Domain", "name=from the shell"}, d.dir(), out), 0)
        << out;
    EXPECT_NE(out.find("created "), std::string::npos) << out;
    // The arguments after select come in pairs of an object and its query, so a single run answers
    // both.
    ASSERT_EQ(
        kvquery({"-p", p, "select", root, "Domain > Domain[name]", session->userId(), "User[name]"},
                d.dir(), out),
        0)
        << out;
    EXPECT_NE(out.find("name=\"from the shell\""), std::string::npos) << out;
    EXPECT_NE(out.find("name=\"admin\""), std::string::npos) << out;
    EXPECT_EQ(kvquery({"-p", p, "select", root, "Domain{"}, d.dir(), out), 1);
    EXPECT_NE(out.find("Expected property name got: \"\" after parsing '{': parsing Domain{"),
              std::string::npos)
        << out;
    // An unknown user gets the same text as a wrong password does in the first test.
    EXPECT_EQ(kvquery({"-p", p, "-u", "nobody", "select", root, "Domain"}, d.dir(), out), 1);
    EXPECT_NE(out.find("Wrong username / password"), std::string::npos) << out;
}

}  // namespace
