// A node's weekly plan, a log check's rules and a node's view page of the
// real index.cgi against the real front end under kelvund on a created
// database, through lighttpd on loopback: the forms are read and posted as
// a browser posts them (curl), what was saved is read back through the
// server, and headless Chromium draws each page (screenshots kept) with no
// script error, no failed load and no error box; curl reads the plain-text
// and minimal-HTML overviews with the login in their arguments. A JavaScript dialog would
// hold Chromium until its time runs out, so a page that opens one fails
// the run's status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/pagepath.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/support/served_stack.h"
#include "tql/value_codec.h"

namespace {

namespace fs = std::filesystem;
using cgitest::has;
using servedstack::PostedForm;
using servedstack::text;

const char* const kPassword = "node-editors";
const char* const kWatchPass = "Watch-pass1";
constexpr uint32_t kAgentCheckType = 0x10012;
constexpr uint32_t kAdvancedLogCheck = 9;

tqlquery::PropertyList logCheck(const std::string& name) {
    return {text("agentId", name), text("name", name), servedstack::flag("active", true),
            servedstack::enumeration("checkType", kAgentCheckType, kAdvancedLogCheck)};
}

// The field of the form whose value starts with the text; "" when none.
std::string fieldStartingWith(const PostedForm& form, const std::string& start) {
    for (const auto& [name, value] : form.fields) {
        if (value.rfind(start, 0) == 0) return name;
    }
    return "";
}

// The part of an HTTP answer after its header lines.
std::string bodyOf(const std::string& answer) {
    const std::size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? answer : answer.substr(at + 4);
}

class NodeEditorsServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        if (!servedstack::Lighttpd::available()) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        // The shipped layouts: the node's form carries the three plans, the
        // check's form its log rules.
        startServers(
            kPassword, {},
            {{"layout_conf", "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\""}});
        if (HasFatalFailure()) return;
        openSession(kPassword);
        node = create(session->rootId(), "Node", {text("name", "web1")});
        logGroup = create(node + ".1", "CheckGroup", {text("agentId", "log"), text("name", "log")});
        forwardGroup =
            create(logGroup, "CheckGroup", {text("agentId", "/forward"), text("name", "/forward")});
        popup = create(forwardGroup, "Check", logCheck("Popup"));
        syslog = create(logGroup, "Check", logCheck("syslog"));
        protocol::Property checks;
        tql::encode(checks, "checks", 8, std::list<std::string>{syslog});
        view = create(node, "NodeView", {text("name", "Logs"), checks});
        protocol::Property none;
        tql::encode(none, "checks", 8, std::list<std::string>{});
        other = create(node, "NodeView", {text("name", "Everything else"), none});
        comquery::grantWrites(false);
        ASSERT_FALSE(HasFailure());

        server = serverAddress();
        web =
            std::make_unique<servedstack::Lighttpd>("node-editors-web", indextest::kIndex, server);
        web->start();
        if (HasFatalFailure()) return;
        sessionId = servedstack::webLogIn(server, "admin", kPassword, "", indextest::kIndex);
        ASSERT_FALSE(sessionId.empty());
    }

    std::vector<std::string> cookie() const {
        return {"-H", "Cookie: KelvunSession" + server + "=" + sessionId};
    }
    std::string page(const std::string& query) { return web->page(sessionId, query); }
    // Posts the form as a browser does, to its action without the fragment.
    std::string submit(const PostedForm& form) {
        std::vector<std::string> args = cookie();
        for (const auto& [name, value] : form.fields) {
            args.push_back("--data-urlencode");
            args.push_back(name + "=" + value);
        }
        std::string action = form.action.substr(0, form.action.find('#'));
        if (!action.empty() && action.front() == '/') action.erase(0, 1);
        args.push_back(web->url(action));
        return web->curl(args);
    }

    // The object with the children the query selects, as the test's
    // session reads it now.
    std::unique_ptr<tqlquery::Object> read(const std::string& id, const std::string& query) {
        servedstack::Held<tqlquery::Select> s(id, query, 0u);
        session->send(*s);
        session->await(*s);
        const tqlquery::Object* found = s->find_result_opt(id);
        return found == nullptr ? nullptr : found->deepCopy();
    }

    // Chromium draws the URL into the screenshot and reads its DOM; fails
    // on a script error, a failed run or an error box.
    std::string draw(const std::string& url, const std::string& shot) {
        const std::string file = servedstack::screenshotPath(shot);
        const auto picture =
            servedstack::chromium(web->dir, "--screenshot=" + file, url, "1200,1100");
        EXPECT_EQ(picture.status, 0) << picture.err;
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
        EXPECT_EQ(servedstack::consoleErrors(picture.err), std::vector<std::string>{}) << shot;
        const auto dom = servedstack::chromium(web->dir, "--dump-dom", url, "1200,1100");
        EXPECT_EQ(dom.status, 0) << dom.err;
        EXPECT_EQ(servedstack::consoleErrors(dom.err), std::vector<std::string>{}) << shot;
        for (const char* failure : {"Interface error", "Exception caught", "A fatal error"}) {
            EXPECT_FALSE(has(dom.out, failure)) << shot << dom.out;
        }
        return dom.out;
    }
    std::string drawPage(const std::string& query, const std::string& shot) {
        return draw(web->url("index.cgi?" + query + "&session_id=" + sessionId), shot);
    }
    // An answer to a post, kept as a file beside the client files so that
    // its style sheets and images load as they do for the answer itself.
    std::string drawAnswer(const std::string& answer, const std::string& name,
                           const std::string& shot) {
        std::ofstream(web->docs + "/" + name) << bodyOf(answer);
        return draw(web->url(name), shot);
    }
    void expectNoFailedLoads() {
        EXPECT_EQ(web->stopForFailedRequests(), std::vector<std::string>{});
    }

    std::string editQuery() const {
        return "path=1.2.2.4.2&node=" + node + "&chkgrp=" + logGroup + "&check=" + syslog;
    }
    // The log check's rules as stored: "regex destination" per rule, in
    // order.
    std::vector<std::string> storedRules() {
        const auto check = read(syslog, ". > LogCheckRule[order, logCheckRegex, destination]");
        std::vector<std::pair<uint32_t, std::string>> rules;
        // The server leaves out a parent that has none of the children.
        if (check == nullptr) return {};
        for (const auto& rule : check->children()) {
            std::string line = rule->get_string_opt("logCheckRegex", "(none)");
            if (rule->has("destination") && !rule->is_null("destination"))
                line += " " + rule->get_object("destination");
            rules.emplace_back(static_cast<uint32_t>(rule->get_unsigned("order")), line);
        }
        std::sort(rules.begin(), rules.end());
        std::vector<std::string> out;
        for (auto& [order, line] : rules) out.push_back(std::move(line));
        return out;
    }
    // The rules editor's form with the text in its rules field.
    PostedForm rulesForm(const std::string& rules) {
        const std::string edit = page(editQuery());
        PostedForm form = servedstack::readForm(edit, "generic_form");
        const std::string field = fieldStartingWith(form, "# This is an example");
        EXPECT_FALSE(field.empty()) << edit;
        form.value(field) = rules;
        rulesField = field;
        return form;
    }

    bool chromium() const { return ::access(servedstack::kChromium, X_OK) == 0; }

    std::unique_ptr<servedstack::Lighttpd> web;
    std::string server, sessionId, node, logGroup, forwardGroup, popup, syslog, view, other;
    std::string rulesField;
};

TEST_F(NodeEditorsServed, TheWeeklyPlanIsSavedAndDrawn) {
    const std::string edit = page("path=1.2.2.2&node=" + node);
    PostedForm form = servedstack::readForm(edit, "generic_form");
    std::string order;
    for (const auto& [field, value] : form.fields) {
        if (field.ends_with(":monday:order")) order = field;
    }
    ASSERT_FALSE(order.empty()) << edit;
    const std::string monday = order.substr(0, order.size() - 6);
    form.value(order) = " t";
    form.value(monday + "0:ovr") = "on";
    form.value(monday + "0:act") = "on";

    // A time without minutes: the form again with the message, nothing
    // stored.
    form.value(monday + "0:start") = "8";
    form.value(monday + "0:end") = "17:00";
    const std::string refused = submit(form);
    EXPECT_TRUE(has(refused, "Invalid time format: Invalid time format (8)")) << refused;
    EXPECT_EQ(read(node, ".$ > Plan{name=\"weekly\"}")->children().size(), 0u);

    form.value(monday + "0:start") = "08:30";
    const std::string saved = submit(form);
    EXPECT_TRUE(has(servedstack::header(saved, "Location"), "path=")) << saved;
    const auto stored =
        read(node,
             ".$ > Plan{name=\"weekly\"} > WeekPlanner > DayPlanner{name=\"monday\"} > "
             "Event[startTime, duration]");
    const tqlquery::Object* at = stored.get();
    for (int depth = 0; depth < 4 && at != nullptr; ++depth) {
        ASSERT_EQ(at->children().size(), 1u) << depth;
        at = at->children().front().get();
    }
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->get_time("startTime"), 30600);
    EXPECT_EQ(at->get_time("duration"), 30600);

    if (!chromium()) GTEST_SKIP() << "chromium missing";
    const std::string dom = drawPage("path=1.2.2.2&node=" + node, "weekly_plan.png");
    EXPECT_TRUE(has(dom, "value=\"08:30\"")) << dom;
    EXPECT_TRUE(has(dom, "value=\"17:00\"")) << dom;
    expectNoFailedLoads();
}

TEST_F(NodeEditorsServed, TheLogRulesShowTheirErrorAtItsLineAndSaveTheirDestinations) {
    // The second line has no valid action: the failure box names that
    // line alone, nothing is stored.
    const std::string broken =
        submit(rulesForm("'^Error': alert log;\n'x': fine;\n'^Warn': warn;\n"));
    EXPECT_TRUE(has(broken, "Parse error in &quot;&#39;x&#39;: fine;&quot;: Action must be"))
        << broken;
    EXPECT_FALSE(has(broken, "Parse error in &quot;&#39;^")) << broken;
    EXPECT_EQ(storedRules(), std::vector<std::string>{});

    const std::string saved =
        submit(rulesForm("# kept\n'^Error': alert log;\n'^Popup': moveto 'Popup';\n"));
    EXPECT_TRUE(has(servedstack::header(saved, "Location"), "path=")) << saved;
    EXPECT_EQ(storedRules(), (std::vector<std::string>{"'^Error'", "'^Popup' " + popup}));

    if (!chromium()) GTEST_SKIP() << "chromium missing";
    drawAnswer(broken, "log_rules_error.html", "log_rules_error.png");
    const std::string dom = drawPage(editQuery(), "log_rules.png");
    EXPECT_TRUE(has(dom, "moveto &#39;Popup&#39;;") || has(dom, "moveto 'Popup';")) << dom;
    EXPECT_FALSE(has(dom, "# This is an example")) << dom;  // the check has a comment now
    expectNoFailedLoads();
}

// A destination the node has no forward check for: the editor shows the
// handler's question in place of its form, the posted form carried along,
// and saves once it is answered.
TEST_F(NodeEditorsServed, AnUnknownDestinationIsAskedForWithThePostCarriedAlong) {
    const std::string rules = "'^Audit': copyto 'Audit';\n'^Popup': moveto 'Popup';\n";
    const std::string asked = submit(rulesForm(rules));
    EXPECT_EQ(asked.rfind("HTTP/1.1 200", 0), 0u) << asked;
    EXPECT_FALSE(has(asked, "id=\"generic_form\"")) << asked;
    EXPECT_TRUE(has(asked, "Unknown forward LogChecks")) << asked;
    EXPECT_TRUE(has(asked, "LogCheck named &quot;Audit&quot;")) << asked;
    EXPECT_FALSE(has(asked, "LogCheck named &quot;Popup&quot;")) << asked;
    EXPECT_TRUE(has(asked, "Use existing check &#39;Popup&#39; instead")) << asked;
    PostedForm answer = servedstack::formAround(asked, "Unknown forward LogChecks");
    EXPECT_TRUE(has(answer.action, "path=1.2.2.4.2")) << answer.action;
    EXPECT_TRUE(has(answer.action, "check=" + syslog)) << answer.action;
    EXPECT_EQ(answer.value(rulesField), rules);
    EXPECT_EQ(answer.value("submitted"), "log_creation");
    EXPECT_EQ(answer.value("logcheck_Audit"), "create");
    EXPECT_EQ(storedRules(), std::vector<std::string>{});
    const std::size_t forwardChecks = read(forwardGroup, ". > Check")->children().size();

    // An answer naming a check that is not one of the node's forward
    // checks: the failure box, nothing created or stored.
    PostedForm forged = answer;
    forged.value("logcheck_Audit") = syslog;
    const std::string refused = submit(forged);
    EXPECT_TRUE(has(refused, "No forward LogCheck named &quot;Audit&quot;")) << refused;
    EXPECT_TRUE(has(refused, "Failed to edit")) << refused;
    EXPECT_EQ(storedRules(), std::vector<std::string>{});
    EXPECT_EQ(read(forwardGroup, ". > Check")->children().size(), forwardChecks);

    const std::string saved = submit(answer);
    EXPECT_TRUE(has(servedstack::header(saved, "Location"), "path=")) << saved;
    const auto forward = read(forwardGroup, ". > Check[agentId]{agentId=\"Audit\"}");
    ASSERT_EQ(forward->children().size(), 1u);
    const std::string audit = forward->children().front()->id();
    EXPECT_EQ(storedRules(), (std::vector<std::string>{"'^Audit' " + audit, "'^Popup' " + popup}));

    if (!chromium()) GTEST_SKIP() << "chromium missing";
    const std::string dom = drawAnswer(asked, "forward_creation.html", "log_forward_creation.png");
    EXPECT_TRUE(has(dom, "Unknown forward LogChecks")) << dom;
    expectNoFailedLoads();
}

TEST_F(NodeEditorsServed, TheNodeViewPageShowsTheChosenViewsChecks) {
    const std::string chosen = page("path=1.1.5&node=" + node + "&nodeview=" + view);
    EXPECT_EQ(chosen.rfind("HTTP/1.1 200", 0), 0u) << chosen;
    // The chosen view grey and no link, the other one leading to its page.
    EXPECT_TRUE(cgitest::inOrder(chosen, {"NodeViews", "nodeview=" + other, "Everything else",
                                          "<span class=\"grey\">Logs</span>", "syslog"}))
        << chosen;
    // Without a view: the box alone.
    const std::string box = page("path=1.1.5&node=" + node);
    EXPECT_TRUE(has(box, "Everything else")) << box;
    EXPECT_FALSE(has(box, "Select all:")) << box;
    const std::string forged = page("path=1.1.5&node=" + node + "&nodeview=1%22%7D%7CNode");
    EXPECT_TRUE(has(forged, "not found or not allowed")) << forged;

    if (!chromium()) GTEST_SKIP() << "chromium missing";
    const std::string dom =
        drawPage("path=1.1.5&node=" + node + "&nodeview=" + view, "node_view.png");
    EXPECT_TRUE(has(dom, "syslog")) << dom;
    EXPECT_TRUE(has(dom, "Logs")) << dom;
    expectNoFailedLoads();
}

// The plain-text and the minimal-HTML overviews, read by curl through the
// web server with the login in their arguments, as a script would.
TEST_F(NodeEditorsServed, TheTextModesReadTheTreeThroughTheWebServer) {
    // The login names the domain of the user by its path.
    comquery::grantWrites(true);
    const std::string europe = create(session->rootId(), "Domain", {text("name", "Europe")});
    const std::string edge = create(europe, "Node", {text("name", "edge1")});
    create(europe, "User",
           {text("name", "watch"), text("realName", "Wanda Watch"), text("password", kWatchPass)});
    comquery::grantWrites(false);
    const std::string tld = "Europe";
    const std::string login = "&server=" + cgi::urlEncode(server) +
                              "&username=watch&passwd=" + kWatchPass +
                              "&tld=" + cgi::urlEncode(tld);
    const std::string plain = web->curl({web->url("index.cgi?path=2" + login)});
    EXPECT_EQ(servedstack::header(plain, "Content-Type"), "text/plain; charset=UTF-8") << plain;
    EXPECT_TRUE(
        cgitest::inOrder(bodyOf(plain), {"Kelvun text overview page\n", "*** Nodes ***", "edge1"}))
        << plain;
    EXPECT_FALSE(has(plain, "web1")) << plain;
    const std::string html = web->curl({web->url("index.cgi?path=3" + login)});
    EXPECT_EQ(servedstack::header(html, "Content-Type"), "text/html; charset=UTF-8") << html;
    EXPECT_TRUE(has(html, "<Node id='" + edge + "' treeLabel='edge1'")) << html;
    // A wrong password: the one fatal line, nothing of the tree.
    const std::string refused =
        web->curl({web->url("index.cgi?path=2&server=" + cgi::urlEncode(server) +
                            "&username=watch&passwd=wrong&tld=" + cgi::urlEncode(tld))});
    EXPECT_TRUE(has(refused, "A fatal error was encountered. The error message was: ")) << refused;
    EXPECT_FALSE(has(refused, "edge1")) << refused;
}

}  // namespace
