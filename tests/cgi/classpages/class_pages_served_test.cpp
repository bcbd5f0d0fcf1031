// The pages of one node class against the real front end under kelvund on
// a created database, over loopback: three classes are created, the class
// pages' test program draws the inheritance basket, the rule list and the
// edit page (run directly as a CGI), forged ids give the error page, and
// under lighttpd a headless Chromium ticks two classes in the basket, adds
// them and presses OK, after which the edited class inherits from both; the
// basket, the edit page and a node's incident log are screenshotted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/query_requests.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/support/scratch.h"
#include "tests/support/served_stack.h"
#include "tql/value_codec.h"

namespace {

namespace fs = std::filesystem;
using servedstack::chromium;
using servedstack::consoleErrors;
using servedstack::cookieValue;
using servedstack::Held;
using servedstack::prop;
using servedstack::readFile;
using servedstack::screenshotPath;
using servedstack::text;

const char* const kPassword = "class-pages";
const std::string kClassCgi = std::string(KELVUN_BIN_DIR) + "/class-pages-test.cgi";

constexpr auto& contains = cgitest::has;

protocol::Property noParents() { return prop("inheritsFrom", 8, std::list<std::string>{}); }

// Three classes in the user's domain, and a node; the class pages' test
// program logged in on it.
class ClassPagesServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        // The class layouts the generic editor builds its forms from: the
        // file that make run gives the server, and the node classes' own.
        const std::string layouts = testsupport::scratchDirectory("class-pages-layouts") + "/layout.conf";
        std::ofstream(layouts) << readFile(std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf")
                               << "class NodeClass \"NodeClass\" {\n    group \"General\" {\n"
                                  "        \"name\" \"Name\";\n"
                                  "        \"description\" \"Description\" multiline;\n"
                                  "    }\n}\n"
                                  "class NodeClassRegexRule \"Detection rule\" {\n"
                                  "    group \"General\" {\n"
                                  "        \"ruleType\" \"Rule type\";\n"
                                  "        \"regex\" \"Regular expression\";\n    }\n}\n";
        ASSERT_NO_FATAL_FAILURE(
            startServers(kPassword, {}, {{"layout_conf", "\"" + layouts + "\""}}));
        server = serverAddress();
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword));
        serversClass = create(session->domainId(), "NodeClass", {text("name", "Servers"), noParents()});
        linuxClass = create(session->domainId(), "NodeClass", {text("name", "Linux"), noParents()});
        edited = create(session->domainId(), "NodeClass", {text("name", "Web servers"), noParents()});
        node = create(session->rootId(), "Node", {text("name", "web1")});
        comquery::grantWrites(false);
        ASSERT_FALSE(HasFailure());

        const indextest::Registry login("server_list = sz:" + server + "\n");
        const auto run = indextest::runIndex(
            login, {}, {"admin", kPassword, "", "path=1.2.6.7&nodeclass=" + edited}, "", kClassCgi);
        sessionId = cookieValue(run.out, "KelvunSession" + server);
        ASSERT_FALSE(sessionId.empty()) << run.out << run.err;
    }

    // The parents of the edited class as the server holds them, sorted.
    std::list<std::string> parentsOfEdited() {
        Held<tqlquery::Select> select(edited, ".[inheritsFrom]", 0u);
        session->send(*select);
        EXPECT_EQ(session->await(*select), 0);
        std::list<std::string> parents;
        const tqlquery::Object* found = select->find_result_opt(edited);
        if (found != nullptr && !found->is_null("inheritsFrom")) {
            found->get_objectset("inheritsFrom", parents);
        }
        parents.sort();
        return parents;
    }

    // One run of the test program on the logged-in session.
    cgitest::RunResult page(const std::string& query) {
        const indextest::Registry again("server_list = sz:" + server + "\n");
        return indextest::runIndex(
            again,
            {"QUERY_STRING=" + query, "HTTP_COOKIE=KelvunSession" + server + "=" + sessionId}, {},
            "", kClassCgi);
    }

    std::string server;
    std::string sessionId;
    std::string serversClass;
    std::string linuxClass;
    std::string edited;
    std::string node;
};

TEST_F(ClassPagesServed, TheInheritanceBasketOffersTheOtherClasses) {
    const auto basket = page("path=1.2.6.8&nodeclass=" + edited);
    ASSERT_EQ(basket.status, 0) << basket.out << basket.err;
    for (const std::string& part :
         {std::string("id=\"gb_form\""), std::string("All NodeClasses"), std::string("Servers"),
          std::string("Linux"), std::string("The basket contains the NodeClasses from which Web "
                                            "servers inherits."),
          "value=\"" + serversClass + "\" name=\"gb_add_ids\"", std::string("gb_baskets"),
          std::string("Detection Rules")}) {
        EXPECT_TRUE(contains(basket.out, part)) << part << "\n" << basket.out;
    }
    // The class itself is no candidate.
    EXPECT_FALSE(contains(basket.out, "value=\"" + edited + "\" name=\"gb_add_ids\""));
}

TEST_F(ClassPagesServed, RulesEditAndForgedIds) {
    const auto rules = page("path=1.2.6.7&nodeclass=" + edited);
    ASSERT_EQ(rules.status, 0) << rules.out << rules.err;
    EXPECT_TRUE(contains(rules.out, "Rule type")) << rules.out;
    EXPECT_TRUE(contains(rules.out, "add_rule.png")) << rules.out;
    const auto edit = page("path=1.2.6.2&nodeclass=" + edited);
    ASSERT_EQ(edit.status, 0) << edit.out << edit.err;
    EXPECT_TRUE(contains(edit.out, "generic_form")) << edit.out;
    EXPECT_TRUE(contains(edit.out, "Web servers")) << edit.out;
    // The delete confirmation leads back to the list with the class's
    // label; the creation form in the user's own domain has no note.
    const auto remove = page("path=1.2.6.3&nodeclass=" + edited);
    EXPECT_EQ(remove.status, 0) << remove.out << remove.err;
    EXPECT_TRUE(contains(remove.out, "name=\"delobjects\"")) << remove.out;
    EXPECT_TRUE(contains(remove.out, "domain_name=Web")) << remove.out;
    const auto made = page("path=1.2.6.1");
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_TRUE(contains(made.out, "generic_form")) << made.out;
    EXPECT_FALSE(contains(made.out, "in a subdomain")) << made.out;
    const auto create = page("path=1.2.6.6&nodeclass=" + edited);
    EXPECT_EQ(create.status, 0) << create.out << create.err;
    EXPECT_TRUE(contains(create.out, "generic_form")) << create.out;
    for (const std::string& forged :
         {std::string("path=1.2.6.8&nodeclass=1%22%7D%7CNode"), std::string("path=1.2.6.2&nodeclass=x"),
          "path=1.2.6.8&nodeclass=" + edited + "&gb_sel=%201%22"}) {
        const auto refused = page(forged);
        EXPECT_NE(refused.status, 0) << forged;
        EXPECT_FALSE(contains(refused.out, "gb_form")) << forged << refused.out;
    }
    EXPECT_EQ(parentsOfEdited(), std::list<std::string>{});
}

// lighttpd serves the test program and the static files; Chromium sets the
// edited class's parents by ticking and pressing the basket's buttons,
// then draws the basket, the edit page, the rule list and a node's
// incident log.
TEST_F(ClassPagesServed, ChromiumSetsTheParentsByClicks) {
    if (!servedstack::Lighttpd::available() || ::access(servedstack::kChromium, X_OK) != 0) {
        GTEST_SKIP() << "lighttpd or chromium missing (scripts/install-deps installs them)";
    }
    servedstack::Lighttpd web("class-pages-web", kClassCgi, server);
    // The clicks: a page of the same origin (a CGI script, so that it is
    // served as HTML) that frames the basket, ticks every offered class,
    // presses Add, then OK, and notes each step.
    const std::string clicks = web.docs + "/clicks.cgi";
    std::ofstream(clicks)
        << "#!/bin/sh\nprintf 'Content-Type: text/html\\r\\n\\r\\n'\ncat <<'PAGE'\n"
        << "<html><body><div id=\"log\">steps:</div>\n"
        << "<iframe id=\"f\" width=\"1000\" height=\"800\" src=\"index.cgi?session_id="
        << sessionId << "&path=1.2.6.8&nodeclass=" << edited << "\"></iframe>\n"
        << "<script>\nvar step = 0;\n"
           "document.getElementById('f').onload = function() {\n"
           "  var d = this.contentDocument;\n"
           "  var log = document.getElementById('log');\n"
           "  if (step == 0) {\n"
           "    var boxes = d.getElementsByName('gb_add_ids');\n"
           "    for (var i = 0; i < boxes.length; i++) boxes[i].checked = true;\n"
           "    log.innerHTML += ' ticked ' + boxes.length;\n"
           "    step = 1; d.getElementById('gb_add').click();\n"
           "  } else if (step == 1) {\n"
           "    log.innerHTML += ' basket ' + d.getElementsByName('gb_remove_ids').length;\n"
           "    step = 2; d.getElementById('gb_next').click();\n"
           "  } else if (step == 2) {\n"
           "    log.innerHTML += ' landed ' + d.location.search.replace(/&/g, ' ');\n"
           "    step = 3;\n"
           "  }\n"
           "};\n</script></body></html>\nPAGE\n";
    ::chmod(clicks.c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(web.start());
    const std::string dir = web.dir;

    const auto run = chromium(dir, "--dump-dom", web.url("clicks.cgi"), "1024,900");
    EXPECT_TRUE(contains(run.out, "ticked 2 basket 2 landed")) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "path=1.2.6.2")) << run.out;
    std::list<std::string> both = {linuxClass, serversClass};
    both.sort();
    EXPECT_EQ(parentsOfEdited(), both);
    const auto frame = chromium(dir, "--screenshot=" + screenshotPath("class_basket_clicks.png"),
                                web.url("clicks.cgi"), "1024,900");
    EXPECT_EQ(frame.status, 0) << frame.err;

    // The classes are in the basket now; the edit page, the rules and the
    // node's log.
    const std::string base = web.url("index.cgi?session_id=" + sessionId);
    const struct {
        std::string query;
        std::string shot;
        std::string expected;
    } pages[] = {
        {"&path=1.2.6.8&nodeclass=" + edited, "class_inheritance.png",
         "value=\"" + serversClass + "\" name=\"gb_remove_ids\""},
        {"&path=1.2.6.2&nodeclass=" + edited, "class_edit.png", "Web servers"},
        {"&path=1.2.6.7&nodeclass=" + edited, "class_rules.png", "Rule type"},
        {"&path=1.2.2.5&node=" + node, "node_log_table.png", "No log entries."},
    };
    for (const auto& p : pages) {
        const auto shot =
            chromium(dir, "--screenshot=" + screenshotPath(p.shot), base + p.query, "1024,900");
        EXPECT_EQ(shot.status, 0) << shot.err;
        EXPECT_TRUE(fs::exists(screenshotPath(p.shot))) << p.shot;
        const auto dom = chromium(dir, "--dump-dom", base + p.query, "1024,900");
        EXPECT_TRUE(contains(dom.out, p.expected)) << p.shot << "\n" << dom.out << dom.err;
        EXPECT_EQ(consoleErrors(dom.err), std::vector<std::string>{}) << p.shot;
    }
}

}  // namespace
