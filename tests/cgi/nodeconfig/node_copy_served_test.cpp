// A node's pages through index.cgi itself against the real front end under
// kelvund on a created database, over loopback: the check list in both
// views (drawn by a headless Chromium under lighttpd), the copy of a node
// to a new node whose name needs quoting, the move of two nodes whose
// alert group the target domain cannot see, and the node-class forms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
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
using servedstack::screenshotPath;
using servedstack::text;

// One password serves three steps that must agree: starting the servers, opening the test's own
// session, and the index.cgi login in SetUp.
const char* const kPassword = "node-copy";
const std::string kIndexCgi = std::string(KELVUN_BIN_DIR) + "/index.cgi";
constexpr uint32_t kServiceType = 0x10004;

constexpr auto& contains = cgitest::has;

// Encodes an integer under a type word the caller gives. The type must be passed in because the
// value alone does not tell an enumeration such as remoteType from a plain integer.
protocol::Property enumeration(const std::string& name, uint32_t type, uint32_t value) {
    protocol::Property p;
    tql::encode(p, name, type, value);
    return p;
}

// Builds a property that points at another object by its id. Type 7 marks the string as a
// reference, where the same text under a text type would be plain data.
protocol::Property reference(const std::string& name, const std::string& id) {
    protocol::Property p;
    tql::encode(p, name, 7, id);
    return p;
}

// A node with two network checks, in the real
// database; index.cgi logged in on it.
class NodeCopyServed : public servedstack::ServedTest {
  protected:
    // The order matters: the servers must run before a session can open, the session supplies the
    // root id the node hangs under, and the checks need the node's id. The index.cgi login comes
    // last and yields the cookie and token that the page requests use.
    void SetUp() override {
        const std::string layouts = std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf";
        // A fatal assertion inside a helper only leaves that helper. This wrapper makes SetUp stop
        // too, so nothing below runs against servers that did not start.
        ASSERT_NO_FATAL_FAILURE(
            startServers(kPassword, {}, {{"layout_conf", "\"" + layouts + "\""}}));
        server = serverAddress();
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword));
        node = create(session->rootId(), "Node",
                      {text("name", "web1"), text("label", "the first web server")});
        // Both checks are created under the node's id with ".0" appended, not under the node
        // itself. The copy test later finds their counterparts one level down, in a CheckGroup of
        // the new node.
        ping = create(node + ".0", "Check",
                      {enumeration("remoteType", kServiceType, 2), text("remoteName", "127.0.0.1")});
        web = create(node + ".0", "Check",
                     {enumeration("remoteType", kServiceType, 1), text("remoteName", "localhost")});
        // Ends the test process's own writing once the fixture exists. Tests that need more
        // objects open it again around their creates and close it before they request a page.
        comquery::grantWrites(false);
        // create hands back an id, so a failure recorded on the way does not by itself stop SetUp.
        // This stops it before the login, rather than letting later checks fail on empty ids.
        ASSERT_FALSE(HasFailure());
        const indextest::Registry login("server_list = sz:" + server + "\n");
        // This run logs in with the name and password in the third argument. Later runs leave that
        // argument empty and are recognised only by the session cookie taken from this output.
        const auto run =
            indextest::runIndex(login, {}, {"admin", kPassword, "", "path=1.2"}, "", kIndexCgi);
        sessionId = cookieValue(run.out, "KelvunSession" + server);
        ASSERT_FALSE(sessionId.empty()) << run.out << run.err;
        // The token is computed from the session id, so it fits this login only. Requests that
        // write must carry it as kvtoken; the copy test also shows what happens when it is left
        // out.
        token = cgi::formTokenFor(sessionId);
    }

    // Runs the program once for one request, with a fresh registry that names the same server. The
    // session is carried over between calls only by the cookie in the environment, so each call
    // stands for a separate browser request.
    cgitest::RunResult page(const std::string& query, const std::string& body = "",
                            const std::string& program = kIndexCgi) {
        const indextest::Registry again("server_list = sz:" + server + "\n");
        std::vector<std::string> env = {"QUERY_STRING=" + query,
                                        "HTTP_COOKIE=KelvunSession" + server + "=" + sessionId};
        // An empty body means a plain query without a request method. A caller that needs a POST
        // must therefore pass some body, as the move test does with "x=1". CONTENT_LENGTH tells
        // the CGI program how many bytes to read from its input.
        if (!body.empty()) {
            env.push_back("REQUEST_METHOD=POST");
            env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
            env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
        }
        return indextest::runIndex(again, env, {}, body, program);
    }

    // Sends a new select on the test's own session, so it sees what index.cgi has written to the
    // database since the last read. Returns null when the answer lacks the object. The result
    // belongs to the select, which stays in held, so the pointer can be used until TearDown.
    tqlquery::Object* read(const std::string& id, const std::string& query = ".!") {
        auto* select = new tqlquery::Select(id, query, 0u);
        held.emplace_back(select);
        session->send(*select);
        session->await(*select);
        return select->find_result_opt(id);
    }
    // The selects go first, before the base class takes down what it set up. They are released
    // rather than deleted because they are reference counted, and results returned by read are not
    // to be used after this.
    void TearDown() override {
        for (auto* s : held) s->release();
        servedstack::ServedTest::TearDown();
    }

    std::string server;
    std::string sessionId;
    std::string token;
    std::string node, ping, web;
    std::vector<tqlquery::Select*> held;
};

TEST_F(NodeCopyServed, CheckListInBothViews) {
    const auto list = page("path=1.2.2.4&tree=no&node=" + node);
    ASSERT_EQ(list.status, 0) << list.out << list.err;
    EXPECT_TRUE(contains(list.out, "Node: the first web server (web1)")) << list.out;
    EXPECT_TRUE(contains(list.out, "path=1.2.2.4.10")) << list.out;
    EXPECT_TRUE(contains(list.out, "name=\"to_class\"")) << list.out;
    // The match depends on the order of the attributes: value has to stand directly before name
    // for the ping check's box to be found.
    EXPECT_TRUE(contains(list.out, "value=\"" + ping + "\" name=\"sel\"")) << list.out;
    EXPECT_FALSE(contains(list.out, "Exception caught")) << list.out;
    const auto tree = page("path=1.2.2.4&tree=yes&node=" + node);
    ASSERT_EQ(tree.status, 0) << tree.out << tree.err;
    EXPECT_TRUE(contains(tree.out, "New Check")) << tree.out;
    // Without "tree" a group with active checks opens as the list.
    const auto chosen = page("path=1.2.2.4&node=" + node);
    EXPECT_TRUE(contains(chosen.out, "tree=no")) << chosen.out;

    // Only the browser part depends on installed tools. The checks above have already run, and a
    // failure among them still counts although the test is then skipped here.
    if (!servedstack::Lighttpd::available() || ::access(servedstack::kChromium, X_OK) != 0) {
        GTEST_SKIP() << "lighttpd or chromium missing (scripts/install-deps installs them)";
    }
    servedstack::Lighttpd served("node-copy-web", kIndexCgi, server);
    ASSERT_NO_FATAL_FAILURE(served.start());
    // The browser starts without the login's cookie, so the session id travels in the address.
    // Each entry's query begins with "&" because it is appended to this base.
    const std::string base = served.url("index.cgi?session_id=" + sessionId + "&node=" + node);
    const struct {
        std::string query;
        std::string shot;
        std::string expected;
    } pages[] = {
        {"&path=1.2.2.4&tree=no", "node_check_list.png", "Show active"},
        {"&path=1.2.2.4&tree=yes", "node_check_tree.png", "New Check"},
    };
    for (const auto& p : pages) {
        // Each page is loaded twice, once for the picture and once for the document as the browser
        // holds it after loading. Text and console messages are checked on the second load only.
        const auto shot = chromium(served.dir, "--screenshot=" + screenshotPath(p.shot),
                                   base + p.query, "1024,900");
        EXPECT_EQ(shot.status, 0) << shot.err;
        EXPECT_TRUE(fs::exists(screenshotPath(p.shot))) << p.shot;
        const auto dom = chromium(served.dir, "--dump-dom", base + p.query, "1024,900");
        EXPECT_TRUE(contains(dom.out, p.expected)) << p.shot << "\n" << dom.out << dom.err;
        // Comparing with an empty list, instead of testing for emptiness, makes a failure print
        // the messages themselves.
        EXPECT_EQ(consoleErrors(dom.err), std::vector<std::string>{}) << p.shot;
    }
}

TEST_F(NodeCopyServed, CopyToANewNodeWhoseNameNeedsQuoting) {
    const auto form = page("path=1.2.2.5&node=" + node);
    ASSERT_EQ(form.status, 0) << form.out << form.err;
    EXPECT_TRUE(contains(form.out, "Copy node: the first web server (web1)")) << form.out;
    EXPECT_TRUE(contains(form.out, "Root domain")) << form.out;

    // The name is the five characters a"b\c. It holds both characters that need escaping in a
    // query literal, and in the form body it has to be URL-encoded.
    const std::string name = "a\"b\\c";
    const auto done = page("path=1.2.2.5.1&node=" + node + "&kvtoken=" + token,
                           "mode=copy&new_dests=" + cgi::urlEncode(name));
    EXPECT_TRUE(contains(done.out, "Copy successful")) << done.out;
    EXPECT_TRUE(contains(done.out, "Created 1 copy of the first web server (web1)")) << done.out;

    // After the C++ escapes are resolved the filter reads name = "a\"b\\c", which the query
    // language reads back as a"b\c. The filter leaves out web1, so the root should have exactly
    // one child.
    const tqlquery::Object* root =
        read(session->rootId(), ". > Node[name, label]{name = \"a\\\"b\\\\c\"} > CheckGroup > "
                                "Check[remoteName, active]");
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->children().size(), 1u);
    const tqlquery::Object& copy = *root->children().front();
    EXPECT_EQ(copy.get_text("name"), name);
    // The source has the label "the first web server", so an empty result shows that the label was
    // not taken over with the other values.
    EXPECT_EQ(copy.get_string_opt("label", ""), "");
    std::vector<std::string> hosts;
    for (const auto& group : copy.children()) {
        for (const auto& check : group->children()) hosts.push_back(check->get_text("remoteName"));
    }
    // The order in which groups and checks come back is not part of what is tested, so the names
    // are sorted before the comparison.
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.1", "localhost"}));

    // The same name again in the copy-only mode exists now.
    const auto again = page("path=1.2.2.5.1&node=" + node + "&kvtoken=" + token,
                            "mode=copy&new_dests=" + cgi::urlEncode(name));
    EXPECT_TRUE(contains(again.out, "Copy failed")) << again.out;
    EXPECT_TRUE(contains(again.out, "already exists")) << again.out;

    // Without the run's token nothing is written.
    const auto forged = page("path=1.2.2.5.1&node=" + node, "mode=copy&new_dests=forged");
    EXPECT_FALSE(contains(forged.out, "Copy successful")) << forged.out;
    const tqlquery::Object* none =
        read(session->rootId(), ". > Node[name]{name = \"forged\"}");
    // A node that does not exist may show up as no root in the answer or as a root without
    // children. Both count as nothing written.
    EXPECT_TRUE(none == nullptr || none->children().empty());
}

TEST_F(NodeCopyServed, MoveNodesWhoseAlertGroupTheTargetCannotSee) {
    comquery::grantWrites(true);
    const std::string from = create(session->rootId(), "Domain", {text("name", "From")});
    const std::string to = create(session->rootId(), "Domain", {text("name", "To")});
    // A list property needs its own type word, 8, even when it is empty; the group is created
    // without members.
    protocol::Property members;
    tql::encode(members, "members", 8, std::list<std::string>{});
    const std::string group = create(from, "AlertGroup", {text("name", "local"), members});
    const std::string first =
        create(from, "Node", {text("name", "m1"), reference("alertGroup", group)});
    const std::string second =
        create(from, "Node", {text("name", "m2"), reference("alertGroup", group)});
    comquery::grantWrites(false);
    ASSERT_FALSE(HasFailure());

    // The selection is a list of id:version pairs separated by spaces. The versions are read from
    // the database just before, so that they match the stored objects when the move is asked for.
    const std::string selection = first + ":" + read(first)->version() + " " + second + ":" +
                                  read(second)->version();
    const std::string move = "path=1.2.8.1.1&domain=" + to + "&kvtoken=" + token +
                             "&selection=" + cgi::urlEncode(selection);
    // The body has no meaning of its own. It only makes page send a POST, as an empty one would
    // not.
    const auto warned = page(move, "x=1");
    EXPECT_TRUE(contains(warned.out, "Move warnings")) << warned.out;
    EXPECT_TRUE(contains(warned.out, "references to AlertGroups")) << warned.out;
    EXPECT_TRUE(contains(warned.out, "The node itself")) << warned.out;
    // The first request may only warn. The node must still lie in its old domain until the second
    // post confirms the move.
    EXPECT_EQ(read(first)->get_object("parentId"), from);

    // Proceeding posts the hidden lists to the new selection.
    const std::regex action("id=\"msgbox\"[^>]*action=\"index.cgi\\?([^\"]*)\"");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(warned.out, m, action)) << warned.out;
    std::string query = m[1];
    // The address comes out of an HTML attribute, where "&" is written "&amp;". Each replacement
    // shortens the text by four characters, so the loop ends.
    for (std::size_t at; (at = query.find("&amp;")) != std::string::npos;) query.replace(at, 5, "&");
    std::string body;
    // The value part is optional, so a field without a value still matches and gives an empty
    // string. The regex is a named object because the iterator keeps a pointer to it and must not
    // outlive it.
    static const std::regex hidden("<input type=\"hidden\"( value=\"([^\"]*)\")? name=\"(clear_[a-z_]+)\"");
    for (auto it = std::sregex_iterator(warned.out.begin(), warned.out.end(), hidden);
         it != std::sregex_iterator(); ++it) {
        body += (body.empty() ? "" : "&") + (*it)[3].str() + "=" + cgi::urlEncode((*it)[2].str());
    }
    // Without this field the second post would not carry the choice to clear the nodes'
    // references, and the move below would test something else.
    ASSERT_TRUE(contains(body, "clear_nodes=")) << warned.out;
    const auto moved = page(query + "&kvtoken=" + token, body);
    EXPECT_TRUE(contains(moved.out, "Move successful")) << moved.out;
    EXPECT_TRUE(contains(moved.out, "Successfully moved 2 nodes")) << moved.out;
    // Both nodes are checked, since the message counts two. Each must have the new parent and have
    // lost its reference to the group left behind in the old domain.
    for (const std::string& id : {first, second}) {
        const tqlquery::Object* object = read(id);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->get_object("parentId"), to);
        EXPECT_TRUE(object->is_null("alertGroup")) << id;
    }
}

}  // namespace

namespace {

// The node-class pages build their forms from the same layout file: a
// class and one of its rules open for editing.
TEST_F(NodeCopyServed, NodeClassFormsHaveTheirLayouts) {
    comquery::grantWrites(true);
    // The class inherits from no other; this is given as an empty list, with the same type word 8
    // as the group's members above.
    protocol::Property parents;
    tql::encode(parents, "inheritsFrom", 8, std::list<std::string>{});
    const std::string nodeClass =
        create(session->rootId(), "NodeClass", {text("name", "Web"), parents});
    const std::string rule = create(nodeClass, "NodeClassRegexRule", {text("regex", "^www")});
    comquery::grantWrites(false);
    ASSERT_FALSE(HasFailure());
    const auto edit = page("path=1.2.6.2&nodeclass=" + nodeClass);
    // A missing error text would also pass on an empty page. Each form is therefore checked a
    // second time for a text that must be there.
    EXPECT_FALSE(contains(edit.out, "Could not retreive layout")) << edit.out;
    EXPECT_TRUE(contains(edit.out, "Assign automatically")) << edit.out;
    EXPECT_TRUE(contains(edit.out, "value=\"Web\"")) << edit.out;
    const auto ruleEdit = page("path=1.2.6.4&nodeclass=" + nodeClass + "&nodeclassrule=" + rule);
    EXPECT_FALSE(contains(ruleEdit.out, "Could not retreive layout")) << ruleEdit.out;
    EXPECT_TRUE(contains(ruleEdit.out, "Regular expression")) << ruleEdit.out;
    // Adding a rule needs only the class, since there is no rule id yet; the form asks for the
    // rule's type instead.
    const auto ruleAdd = page("path=1.2.6.6&nodeclass=" + nodeClass);
    EXPECT_FALSE(contains(ruleAdd.out, "Could not retreive layout")) << ruleAdd.out;
    EXPECT_TRUE(contains(ruleAdd.out, "Rule type")) << ruleAdd.out;
}

}  // namespace
