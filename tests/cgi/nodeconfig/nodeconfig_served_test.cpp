// The node configuration pages against the real front end under kelvund on
// a created database, over loopback: the pages' test program (run directly
// as a CGI, and under lighttpd for a headless Chromium) creates, edits and
// deletes a node through the generic editor's forms, rescans a node's SNMP
// checks, refuses writes without the run's form token, deletes a selection
// at the versions the user saw, and draws a node's conflicts page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/editor/requests.h"
#include "cgi/index/road.h"
#include "cgi/pagepath.h"
#include "cgi/query_requests.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/served_stack.h"
#include "tql/value_codec.h"

namespace {

namespace fs = std::filesystem;
using servedstack::chromium;
using servedstack::consoleErrors;
using servedstack::cookieValue;
using servedstack::fieldOf;
using servedstack::Held;
using servedstack::PostedForm;
using servedstack::readForm;
using servedstack::screenshotPath;
using servedstack::text;

const char* const kPassword = "node-pages";
// Both ways of running the pages start this one binary: runIndex executes it directly as a CGI,
// and Lighttpd serves it to the browser.
const std::string kPagesCgi = std::string(KELVUN_BIN_DIR) + "/nodeconfig-pages-test.cgi";

constexpr auto& contains = cgitest::has;

// Gives each test a running server with one node, "web1", a logged-in CGI session and that
// session's form token. The tests drive the pages through page() and submit(), and check the
// effect through read(), which asks the server over the test's own session instead of believing
// the page.
class NodePagesServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        const std::string layouts = std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf";
        // A fatal assertion inside a helper returns from that helper alone, so this wrapper is
        // what ends SetUp when the servers do not start.
        ASSERT_NO_FATAL_FAILURE(
            startServers(kPassword, {}, {{"layout_conf", "\"" + layouts + "\""}}));
        server = serverAddress();
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword));
        node = create(session->rootId(), "Node", {text("name", "web1")});
        // From here the test's own session is not meant to write. A test that creates or updates
        // something itself switches the grant on and off again around those calls.
        comquery::grantWrites(false);
        ASSERT_FALSE(HasFailure());
        const indextest::Registry login("server_list = sz:" + server + "\n");
        // This is the one run that sends the password. Its output carries the session cookie, and
        // every later run presents that cookie instead.
        const auto run =
            indextest::runIndex(login, {}, {"admin", kPassword, "", "path=1.2"}, "", kPagesCgi);
        sessionId = cookieValue(run.out, "KelvunSession" + server);
        ASSERT_FALSE(sessionId.empty()) << run.out << run.err;
        // Derived from the session id, so a test can put a valid kvtoken into a URL it builds by
        // hand without first reading a form.
        token = cgi::formTokenFor(sessionId);
    }

    // One run of the test program on the logged-in session; with a body, a
    // URL-encoded post.
    cgitest::RunResult page(const std::string& query, const std::string& body = "",
                            bool post = false) {
        const indextest::Registry again("server_list = sz:" + server + "\n");
        std::vector<std::string> env = {"QUERY_STRING=" + query,
                                        "HTTP_COOKIE=KelvunSession" + server + "=" + sessionId};
        // The flag makes an empty body possible in a post: a query whose missing token is to be
        // refused must still arrive as POST with CONTENT_LENGTH=0.
        if (post || !body.empty()) {
            env.push_back("REQUEST_METHOD=POST");
            env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
            env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
        }
        return indextest::runIndex(again, env, {}, body, kPagesCgi);
    }
    // Sends a form back as a browser would: the fields become the URL-encoded body, and the query
    // part of the form's action becomes QUERY_STRING. Hidden fields and the path thus come from
    // the page itself, not from the test.
    cgitest::RunResult submit(const PostedForm& form) {
        std::string body;
        for (const auto& [n, v] : form.fields) {
            body += (body.empty() ? "" : "&") + cgi::urlEncode(n) + "=" + cgi::urlEncode(v);
        }
        const std::size_t query = form.action.find('?');
        return page(query == std::string::npos ? "" : form.action.substr(query + 1), body, true);
    }

    // The node's object as the test's own session reads it, null when gone.
    tqlquery::Object* read(const std::string& id, const std::string& query = ".!") {
        // Each call sends a new query, so the answer shows the server's state at that moment. The
        // Select goes into held and is not released here, because the returned object belongs to
        // its result and tests go on using it after further reads.
        auto* select = new tqlquery::Select(id, query, 0u);
        held.emplace_back(select);
        session->send(*select);
        session->await(*select);
        // Null also means that the object exists but nothing matched the rest of the query:
        // reading ". > SnmpScan" on a node without a scan gives null.
        return select->find_result_opt(id);
    }
    void TearDown() override {
        // The queries are released before the base class takes down what they were sent through.
        // Objects returned by read() must not be used after this point.
        for (auto* s : held) s->release();
        servedstack::ServedTest::TearDown();
    }

    std::string server;
    std::string sessionId;
    std::string token;
    std::string node;
    // The queries made by read(), kept until TearDown because they own the objects handed to the
    // tests.
    std::vector<tqlquery::Select*> held;
};

// The steps build on each other: the node made by the first form is renamed, given a plan and
// deleted by the later ones, so each step needs the id found in madeId.
TEST_F(NodePagesServed, CreateEditAndDeleteANode) {
    // "Add node": the domain's template, never its node classes.
    const auto add = page("path=1.2.2.1");
    ASSERT_EQ(add.status, 0) << add.out << add.err;
    PostedForm form = readForm(add.out, "generic_form");
    ASSERT_FALSE(form.fields.empty()) << add.out;
    // fieldOf gives the posted name of the field for a property, and an empty string when the form
    // has no such field, which is what is expected here.
    EXPECT_EQ(fieldOf(form, "nodeClasses"), "") << add.out;
    const std::string name = fieldOf(form, "name");
    ASSERT_FALSE(name.empty()) << add.out;
    form.value(name) = "made-by-form";
    const auto made = submit(form);
    EXPECT_TRUE(contains(made.out, "Status: 303")) << made.out;
    EXPECT_TRUE(contains(made.out, "path=1.2")) << made.out;
    const tqlquery::Object* root =
        read(session->rootId(), ". > Node[name]{name = \"made-by-form\"}");
    ASSERT_NE(root, nullptr);
    // The query returns the root with just the matching nodes below it, so one child means that
    // the form made exactly one node of this name.
    ASSERT_EQ(root->children().size(), 1u);
    const std::string madeId = root->children().front()->id();

    // "Edit node" saves to the node's check list, keeping the node.
    const auto edit = page("path=1.2.2.2&node=" + madeId);
    PostedForm editForm = readForm(edit.out, "generic_form");
    const std::string editName = fieldOf(editForm, "name");
    ASSERT_FALSE(editName.empty()) << edit.out;
    editForm.value(editName) = "renamed";
    const auto saved = submit(editForm);
    EXPECT_TRUE(contains(saved.out, "Status: 303")) << saved.out;
    EXPECT_TRUE(contains(saved.out, "path=1.2.2.4&node=" + madeId)) << saved.out;
    EXPECT_EQ(read(madeId)->get_text("name"), "renamed");

    // The weekly plan editor on the same form: a Monday interval from 08:30
    // to 17:00 becomes the Plan, its planners and one Event.
    const auto again = page("path=1.2.2.2&node=" + madeId);
    PostedForm planForm = readForm(again.out, "generic_form");
    // The field names carry a prefix chosen by the page, so the Monday fields are found by their
    // ending and not by a fixed name.
    std::string order;
    for (const auto& [field, value] : planForm.fields) {
        if (field.ends_with(":monday:order")) order = field;
    }
    ASSERT_FALSE(order.empty()) << again.out;
    // Cuts the six characters of ":order", so "x:monday:order" becomes "x:monday", and the
    // interval's fields are then named "x:monday0:start", "x:monday0:end" and so on.
    const std::string monday = order.substr(0, order.size() - 6);
    planForm.value(order) = " t";
    planForm.value(monday + "0:start") = "08:30";
    planForm.value(monday + "0:end") = "17:00";
    planForm.value(monday + "0:ovr") = "on";
    planForm.value(monday + "0:act") = "on";
    const auto planned = submit(planForm);
    EXPECT_TRUE(contains(planned.out, "Status: 303")) << planned.out;
    // This local hides the fixture's node member for the rest of the test: it is the object made
    // by the form, not "web1" from SetUp.
    const tqlquery::Object* node =
        read(madeId, ".$ > Plan{name=\"weekly\"} > WeekPlanner > DayPlanner{name=\"monday\"} > "
                     "Event[startTime, duration]");
    ASSERT_NE(node, nullptr);
    const tqlquery::Object* at = node;
    // Four steps lead down from the node: Plan, WeekPlanner, DayPlanner, Event. Demanding a single
    // child at each level also shows that saving made no second plan or interval.
    for (int depth = 0; depth < 4; ++depth) {
        ASSERT_EQ(at->children().size(), 1u) << depth;
        at = at->children().front().get();
    }
    // Times are in seconds: 08:30 is 8 * 3600 + 30 * 60 = 30600. The end at 17:00 is 61200, so the
    // duration is 61200 - 30600 = 30600 as well; that both values are equal is a coincidence of
    // the chosen times.
    EXPECT_EQ(at->get_time("startTime"), 30600);
    EXPECT_EQ(at->get_time("duration"), 30600);
    // Shown again as it was saved.
    const auto shown = page("path=1.2.2.2&node=" + madeId);
    // The Event was read back as a start and a duration, so showing the end again means adding
    // them: 30600 + 30600 = 61200, which is 17:00.
    EXPECT_TRUE(contains(shown.out, "value=\"17:00\"")) << shown.out;

    // "Delete node" confirms, deletes, and returns to 1.2.
    const auto remove = page("path=1.2.2.3&node=" + madeId);
    PostedForm confirm = readForm(remove.out, "msgbox");
    // The confirmation form names the node to delete in its own field, and submit() posts that
    // field back unchanged.
    EXPECT_EQ(confirm.value("delobjects"), madeId) << remove.out;
    const auto gone = submit(confirm);
    EXPECT_TRUE(contains(gone.out, "Status: 303")) << gone.out;
    EXPECT_EQ(read(madeId), nullptr);
}

TEST_F(NodePagesServed, SnmpRescanCreatesTheScanOnce) {
    EXPECT_EQ(read(node, ". > SnmpScan"), nullptr);
    // The second round repeats the request while the scan of the first is still there; it must
    // succeed in the same way without adding another scan.
    for (int i = 0; i < 2; ++i) {
        const auto rescan =
            page("path=1.2.2.4.5&node=" + node + "&chkgrp=" + node + ".0&kvtoken=" + token);
        EXPECT_TRUE(contains(rescan.out, "Status: 303")) << rescan.out << rescan.err;
        EXPECT_TRUE(contains(rescan.out, "path=1.2.2.4&node=" + node)) << rescan.out;
        // The redirect leads to the check list of the node and drops the check group that the
        // rescan was called with.
        EXPECT_FALSE(contains(rescan.out, "chkgrp")) << rescan.out;
    }
    const tqlquery::Object* scans = read(node, ". > SnmpScan[done]");
    ASSERT_NE(scans, nullptr);
    // One child after two requests is the point of the test: the second rescan reused the existing
    // scan.
    ASSERT_EQ(scans->children().size(), 1u);
    EXPECT_FALSE(scans->children().front()->get_bool("done"));
    // An agent rescan of a node whose agent never checked in sends nothing.
    const auto agent = page("path=1.2.2.4.4&node=" + node + "&kvtoken=" + token);
    EXPECT_TRUE(
        contains(agent.out, "Cannot rescan before agent has checked in for the first time."))
        << agent.out;
}

// Every writing path refuses a run without the form token, and a forged id
// ends on the error page before anything is sent.
TEST_F(NodePagesServed, ForgedRequestsChangeNothing) {
    struct Case {
        std::string query;
        std::string body;
    };
    const std::string sel = "sel=" + node + ".0";
    // None of these carries a kvtoken; apart from that they name the existing node. They cover the
    // SNMP rescan, three actions of the check selection page and the deletion of selected nodes.
    const std::vector<Case> writes = {
        {"path=1.2.2.4.5&node=" + node, ""},
        {"path=1.2.2.4.10.1&node=" + node, sel},
        {"path=1.2.2.4.10.2&node=" + node, sel + "&class=" + node},
        {"path=1.2.2.4.10&node=" + node, "delobjects=" + node + "&versions=1.1"},
        {"path=1.2.8.2&selection=" + node + ":1.1", "delobjects=" + node + "&versions=1.1"},
    };
    for (const Case& c : writes) {
        const auto run = page(c.query, c.body, true);
        // A redirect is how the tests above recognise a write that went through, so its absence is
        // taken as the refusal; the reads after the loop confirm it on the server.
        EXPECT_FALSE(contains(run.out, "Status: 303")) << c.query << "\n" << run.out;
    }
    EXPECT_EQ(read(node, ". > SnmpScan"), nullptr);
    EXPECT_NE(read(node), nullptr);
    // Percent-encoded, these are a double quote, a vertical bar and a closing brace. Quote and
    // brace are part of the query syntax that read() uses, so an id holding one must be turned
    // down before it gets into a query.
    for (const char* bad : {"%22", "%7C", "%7D"}) {
        const std::string forged = node + bad;
        // The rescan entry has a valid token, so that its refusal comes from the id and not from a
        // missing token.
        for (const std::string& query :
             {"path=1.2.2.2&node=" + forged, "path=1.2.2.9&node=" + forged,
              "path=1.2.2.4.5&kvtoken=" + token + "&node=" + forged,
              "path=1.2.8.2&selection=" + forged + ":1.1", "path=1.2.2.1&domain=" + forged}) {
            const auto run = page(query);
            EXPECT_TRUE(contains(run.out, "not found or not allowed")) << query << "\n" << run.out;
        }
        // Here the node in the path is real and the token valid; the altered id is in the posted
        // selection alone, so this checks that the sel values are examined too.
        const auto posted =
            page("path=1.2.2.4.10&node=" + node, "dis_ovr=1&kvtoken=" + token + "&sel=" + forged);
        EXPECT_TRUE(contains(posted.out, "not found or not allowed")) << posted.out;
    }
    EXPECT_EQ(read(node, ". > SnmpScan"), nullptr);
}

// The node-class baskets of a node and of a selection of nodes offer the
// automatic assignment by a port scan of exactly those nodes.
TEST_F(NodePagesServed, NodeClassBasketsOfferTheAutomaticAssignment) {
    const auto tab = page("path=1.2.2.8&node=" + node);
    ASSERT_EQ(tab.status, 0) << tab.out << tab.err;
    EXPECT_TRUE(contains(tab.out, "widthconstraint4t6")) << tab.out;
    // The link stands in HTML, where the ampersand is written as &amp;. The redirect checks in the
    // other tests look at a header and expect a plain one.
    EXPECT_TRUE(contains(tab.out, "path=1.2.7.3&amp;node=" + node)) << tab.out;
    EXPECT_TRUE(contains(tab.out, "Note: Auto assignment will involve port-scanning the Node."));

    comquery::grantWrites(true);
    const std::string second = create(session->rootId(), "Node", {text("name", "web2")});
    const std::string third = create(session->rootId(), "Node", {text("name", "web3")});
    comquery::grantWrites(false);
    const std::string version = read(node)->version();
    // A plus sign in a query string decodes to a space, and the space is what selectionOf splits
    // at. The parameter arrives as "id:version id:version id:version" and gives three entries.
    const auto selected = page("path=1.2.8.3&selection=" + node + ":" + version + "+" + second +
                               ":" + version + "+" + third + ":" + version);
    ASSERT_EQ(selected.status, 0) << selected.out << selected.err;
    // The link lists the ids alone, without their versions, in the order of the selection.
    EXPECT_TRUE(
        contains(selected.out, "path=1.2.7.4&amp;nodes=" + node + "+" + second + "+" + third))
        << selected.out;
    EXPECT_TRUE(
        contains(selected.out,
                 "Note: Auto assignment will involve port-scanning all of the selected Nodes."));
}

TEST_F(NodePagesServed, AStaleSelectionIsNotDeleted) {
    comquery::grantWrites(true);
    const std::string other = create(session->rootId(), "Node", {text("name", "web2")});
    // Taken before the rename below, this is the version a user would have had on screen when
    // selecting the node.
    const std::string seen = read(other)->version();
    Held<tqlquery::Update> update(other, seen,
                                  tqlquery::PropertyList{text("name", "web2-renamed")});
    // The rename gives the node a newer version, which makes the one in seen out of date.
    ASSERT_EQ(session->execute(*update, false), 0);
    comquery::grantWrites(false);

    const auto box = page("path=1.2.8.2&selection=" + other + ":" + seen);
    PostedForm confirm = readForm(box.out, "msgbox");
    // The box must pass on the version it was given. If it looked up the current one, the deletion
    // would go through although the node had changed since it was selected.
    EXPECT_EQ(confirm.value("versions"), seen) << box.out;
    const auto refused = submit(confirm);
    EXPECT_TRUE(contains(refused.out, "Delete failed!")) << refused.out;
    EXPECT_NE(read(other), nullptr);

    // At the version it has now, the deletion goes through to 1.2.
    const auto fresh = page("path=1.2.8.2&selection=" + other + ":" + read(other)->version());
    const auto done = submit(readForm(fresh.out, "msgbox"));
    EXPECT_TRUE(contains(done.out, "Status: 303")) << done.out;
    EXPECT_EQ(read(other), nullptr);
}

// The node class engine beside the front end: two unrelated classes that
// configure the same process check, one node in the first class and one in
// both. The engine gives the first node its check from the class and
// records a conflict for the second.
class NodeClassPagesServed : public NodePagesServed {
  protected:
    // Replaces the base SetUp and does not call it, since the servers must be started together
    // with the engine. The inherited node therefore stays empty; tests of this fixture use single
    // and both.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpWithEngine()); }

    void setUpWithEngine() {
        const std::string layouts = std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf";
        ASSERT_NO_FATAL_FAILURE(startServers(
            kPassword, {"kelvun-nodeclass"},
            {{"layout_conf", "\"" + layouts + "\""}, {"log_nodeclass_debug", "true"}}));
        server = serverAddress();
        // The engine's first run has to be over before anything is created. Otherwise that run
        // could be the one counted by awaitEngineRun, without having seen all the objects.
        ASSERT_TRUE(d.waitLog("[ncup]: Done updating all ")) << d.log();
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword));
        const std::string root = session->rootId();
        web = makeClass("Web");
        const std::string other = makeClass("Other");
        single = makeNode("www1", {web});
        both = makeNode("www2", {web, other});
        // Needs the node made above, whose process group supplies the template values. The second
        // call uses the same node, so both classes get the same "httpd" check.
        const std::string httpd = configureCheck(web, single);
        (void)configureCheck(other, single);
        // create and configureCheck can record a failure and still return, so the setup stops here
        // before waiting for an engine that has nothing proper to work on.
        ASSERT_FALSE(HasFailure());
        comquery::grantWrites(false);
        ASSERT_NO_FATAL_FAILURE(awaitEngineRun());
        const tqlquery::Object* checks =
            read(single, ". > CheckGroup > CheckGroup > Check[inherits]");
        ASSERT_NE(checks, nullptr) << d.log();
        check = findCheck(*checks);
        ASSERT_FALSE(check.empty()) << d.log();
        // The check must point to the configuration in the class "Web", which shows that the
        // engine made it from there.
        EXPECT_EQ(read(check, ".[inherits]")->get_object("inherits"), httpd);

        const indextest::Registry login("server_list = sz:" + server + "\n");
        const auto run =
            indextest::runIndex(login, {}, {"admin", kPassword, "", "path=1.2"}, "", kPagesCgi);
        sessionId = cookieValue(run.out, "KelvunSession" + server);
        ASSERT_FALSE(sessionId.empty()) << run.out << run.err;
        token = cgi::formTokenFor(sessionId);
    }

    // The engine's next run after changes: it waits ten quiet seconds.
    void awaitEngineRun() {
        // Counts the finished runs in the whole log so far; each search starts one character
        // behind the last hit, so no line is counted twice.
        const auto runs = [this] {
            const std::string log = d.log();
            int n = 0;
            for (std::size_t at = log.find("[ncup]: Done updating"); at != std::string::npos;
                 at = log.find("[ncup]: Done updating", at + 1)) {
                ++n;
            }
            return n;
        };
        // Taken after the caller's changes, so runs already in the log do not end the wait; one
        // more finished run does.
        const int before = runs();
        ASSERT_TRUE(kelvund::daemontest::waitFor([&] { return runs() > before; }, 90)) << d.log();
    }

    // Searches depth first and returns the id of the first Check, at whatever depth the groups put
    // it, or an empty string when there is none.
    static std::string findCheck(const tqlquery::Object& object) {
        if (object.className() == "Check") return object.id();
        for (const auto& child : object.children()) {
            std::string found = findCheck(*child);
            if (!found.empty()) return found;
        }
        return "";
    }

    // Makes a class with an empty parent list, so two classes made here are unrelated. Below it
    // come a node configuration and the nested group configurations "agentchecks" and "proc"; the
    // id of the last is kept in procConfig, where configureCheck puts its check.
    std::string makeClass(const std::string& name) {
        protocol::Property parents;
        tql::encode(parents, "inheritsFrom", 8, std::list<std::string>{});
        const std::string klass =
            create(session->rootId(), "NodeClass", {text("name", name), parents});
        const std::string config = create(klass, "NodeClassNodeConfig", {});
        const std::string agent =
            create(config, "NodeClassCheckGroupConfig",
                   {text("tag", "agentchecks"), servedstack::flag("forAll", false)});
        procConfig[klass] = create(agent, "NodeClassCheckGroupConfig",
                                   {text("tag", "proc"), servedstack::flag("forAll", false)});
        return klass;
    }

    // Makes a node that belongs to the given classes, with a "proc" check group beneath its
    // subobject ".1". The group's id is kept in procGroup, so configureCheck can read the template
    // from it later.
    std::string makeNode(const std::string& name, const std::list<std::string>& classes) {
        protocol::Property members;
        tql::encode(members, "nodeClasses", 8, classes);
        const std::string made = create(session->rootId(), "Node", {text("name", name), members});
        procGroup[made] =
            create(made + ".1", "CheckGroup", {text("agentId", "proc"), text("name", "Processes")});
        return made;
    }

    // The class's configuration of an "httpd" process check, made from the
    // values of the node's process check template as the editor would;
    // values the configuration class does not know are left out.
    std::string configureCheck(const std::string& klass, const std::string& templateNode) {
        const tqlquery::Object* group = read(procGroup[templateNode], ". > Check#!");
        if (group == nullptr || group->children().empty()) {
            ADD_FAILURE() << "no process check template";
            return "";
        }
        tqlquery::PropertyList values;
        for (const auto& [name, property] : group->children().front()->properties()) {
            if ((property.type & (0x80000 | 0x200000)) != 0 || tql::holdsNull(property)) continue;
            // The two labels are set to "httpd" further down, so the template's values for them
            // are not copied.
            if (name == "siblingName" || name == "treeLabel" || name == "longLabel") continue;
            values.push_back(property);
            // Changes the copy in the list; the template's own property stays as it was read.
            values.back().type &= ~0x80000000u;
        }
        for (const char* name : {"tag", "treeLabel", "longLabel"})
            values.push_back(text(name, "httpd"));
        values.push_back(servedstack::flag("forAll", false));
        values.push_back(servedstack::flag("active", true));
        protocol::Property depends;
        tql::encode(depends, "dependsOn", 8, std::list<std::string>{});
        // A dependsOn copied from the template is removed first, so that the empty list added next
        // is the only one sent.
        std::erase_if(values, [](const protocol::Property& p) { return p.name == "dependsOn"; });
        values.push_back(depends);
        // The server names one unknown property per refusal. That property is dropped and the
        // creation tried again, until it is accepted or fails for another reason; the bound keeps
        // the loop from running on.
        for (int tries = 0; tries < 200; ++tries) {
            MessageList messages;
            auto* made = new CgiCreate(procConfig[klass], "NodeClassCheckConfig",
                                       PostedProperties(values.begin(), values.end()), &messages);
            const int32_t status = session->execute(*made, false);
            // The id is read before release(), after which the request must not be touched.
            const std::string id = made->newId();
            made->release();
            if (status == 0) return id;
            std::string why;
            for (const std::string& m : messages) why += m;
            const std::string lead = "Attempted update of unknown property \"";
            const std::size_t at = why.find(lead);
            if (at == std::string::npos) {
                ADD_FAILURE() << why;
                return "";
            }
            // Takes the text between the end of the lead and the next quote: a message ending in
            // unknown property "foo" gives foo.
            const std::string name =
                why.substr(at + lead.size(), why.find('"', at + lead.size()) - at - lead.size());
            std::erase_if(values, [&](const protocol::Property& p) { return p.name == name; });
        }
        return "";
    }

    // Id of the "proc" group configuration, by the id of its class.
    std::map<std::string, std::string> procConfig;
    // Id of the "proc" check group, by the id of its node.
    std::map<std::string, std::string> procGroup;
    std::string web;
    std::string single;
    std::string both;
    std::string check;
};

// An override on the node's check is discarded: the check takes the
// class's value again.
TEST_F(NodeClassPagesServed, DiscardRestoresTheClassValue) {
    const tqlquery::Object* before = read(check);
    ASSERT_NE(before, nullptr);
    std::string overridden;
    // Takes the first suitable property instead of a fixed name: it must be inherited and not
    // null, so that there is a class value to override and to find again afterwards.
    for (const auto& [name, property] : before->properties()) {
        if ((property.type & 0x1FFFF) == 6 && (property.type & 0x2A0000) == 0 &&
            before->is_inherited(name) && !tql::holdsNull(property) && name != "siblingName") {
            overridden = name;
            break;
        }
    }
    ASSERT_FALSE(overridden.empty()) << "no inherited text property on the check";
    const std::string classValue = before->get_text(overridden);
    comquery::grantWrites(true);
    Held<tqlquery::Update> update(check, before->version(),
                                  tqlquery::PropertyList{text(overridden, "set on the node")});
    ASSERT_EQ(session->execute(*update, false), 0);
    comquery::grantWrites(false);
    // Confirms that the override took effect; without this, the final check would pass even if
    // nothing had been there to discard.
    ASSERT_FALSE(read(check)->is_inherited(overridden));

    // This post has no token because it merely asks for the confirmation box. The form in that
    // box, sent by submit(), does the discarding.
    const auto confirm = page("path=1.2.2.4.10&node=" + single, "dis_ovr=1&sel=" + check);
    EXPECT_TRUE(contains(confirm.out, "the one selected check")) << confirm.out;
    const auto done = submit(readForm(confirm.out, "msgbox"));
    EXPECT_TRUE(contains(done.out, "Discarding successful")) << done.out;
    EXPECT_TRUE(contains(done.out, "Successfully discarded overridden settings for 1 check"))
        << done.out;
    const tqlquery::Object* after = read(check);
    EXPECT_TRUE(after->is_inherited(overridden));
    // Being inherited again is not enough: the text must equal the one noted before the override.
    EXPECT_EQ(after->get_text(overridden), classValue);
}

// The engine's conflict for the node in both classes, listed and drawn.
TEST_F(NodeClassPagesServed, ConflictsPageInChromium) {
    // The engine made the check of the node in both classes from one of
    // them; its next run finds the existing check claimed by two unrelated
    // classes and records the conflict.
    comquery::grantWrites(true);
    const tqlquery::Object* klass = read(web, ".[name]");
    ASSERT_NE(klass, nullptr);
    // The new name is of no interest in itself; changing the class gives the engine a reason for
    // the further run that finds the conflict.
    Held<tqlquery::Update> touch(web, klass->version(),
                                 tqlquery::PropertyList{text("name", "Web servers")});
    ASSERT_EQ(session->execute(*touch, false), 0);
    comquery::grantWrites(false);
    ASSERT_NO_FATAL_FAILURE(awaitEngineRun());
    ASSERT_NE(read(session->domainId(), ". > NodeClassConflict"), nullptr) << d.log();

    const auto list = page("path=1.2.2.9&node=" + both);
    ASSERT_EQ(list.status, 0) << list.out << list.err << d.log();
    EXPECT_TRUE(contains(list.out, "Node: www2")) << list.out;
    EXPECT_TRUE(contains(list.out, "Conflict type")) << list.out;
    EXPECT_TRUE(contains(list.out, "Solutions:") || contains(list.out, "Out of category"))
        << list.out;
    EXPECT_TRUE(contains(list.out, "conflicts_down.png")) << list.out;

    // The skip comes after the checks on the CGI output, so those have run even on a machine
    // without the browser or web server.
    if (!servedstack::Lighttpd::available() || ::access(servedstack::kChromium, X_OK) != 0) {
        GTEST_SKIP() << "lighttpd or chromium missing (scripts/install-deps installs them)";
    }
    // From here on web is the web server and hides the fixture's member of that name, the id of
    // the class used above.
    servedstack::Lighttpd web("node-pages-web", kPagesCgi, server);
    ASSERT_NO_FATAL_FAILURE(web.start());
    // The browser starts without the cookie that page() sets in the environment, so the session id
    // travels in the URL.
    const std::string url =
        web.url("index.cgi?session_id=" + sessionId + "&path=1.2.2.9&node=" + both);
    const std::string shotFile = screenshotPath("node_conflicts.png");
    const auto shot = chromium(web.dir, "--screenshot=" + shotFile, url, "1024,900");
    EXPECT_EQ(shot.status, 0) << shot.err;
    EXPECT_TRUE(fs::exists(shotFile));
    // A second browser run loads the page anew, this time to get the document as text; its error
    // output is also what the console check below reads.
    const auto dom = chromium(web.dir, "--dump-dom", url, "1024,900");
    EXPECT_TRUE(contains(dom.out, "Conflict type")) << dom.out << dom.err;
    EXPECT_EQ(consoleErrors(dom.err), std::vector<std::string>{});
}

}  // namespace
