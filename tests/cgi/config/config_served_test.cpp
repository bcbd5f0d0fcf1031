// The configuration section of the real index.cgi against the real front
// end under kelvund on a created database, through lighttpd on loopback:
// page 1.2 of a domain as the administrator and as a user without the
// right to manage nodes (in headless Chromium, where ticking a node's box
// enables "Move", screenshot kept), the node-class list, and the creation
// page of a check template of a class with two nodes, which first makes
// the class's missing configuration objects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/query_requests.h"
#include "cgi/index/road.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/support/served_stack.h"

namespace {

namespace fs = std::filesystem;
using servedstack::text;

const char* const kPassword = "config-pages";
constexpr uint32_t kServiceType = 0x10004;

using cgitest::has;

class ConfigServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        if (!servedstack::Lighttpd::available()) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        // The shipped layouts, with which the editor draws a check template.
        startServers(kPassword, {},
                     {{"layout_conf", "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\""}});
        if (HasFatalFailure()) return;
        openSession(kPassword);
        const std::string root = session->rootId();
        europe = create(root, "Domain", {text("name", "Europe")});
        servers = create(europe, "NodeClass",
                         {text("name", "Servers"),
                          servedstack::prop("inheritsFrom", 8, std::list<std::string>{})});
        for (const char* name : {"web01", "web02"}) {
            const std::string node = create(
                europe, "Node",
                {text("name", name), servedstack::prop("nodeClasses", 8, std::list<std::string>{servers})});
            nodes.push_back(node);
            create(node + ".0", "Check",
                   {servedstack::enumeration("remoteType", kServiceType, 2),
                    text("remoteName", "127.0.0.1")});
        }
        create(root, "User",
               {text("name", "operator"), text("realName", "Olga Operator"),
                text("password", "Operator-pass1"), servedstack::flag("capDomains", true)});
        comquery::grantWrites(false);
        ASSERT_FALSE(HasFailure());

        server = serverAddress();
        web = std::make_unique<servedstack::Lighttpd>("config-web", indextest::kIndex, server);
        web->start();
        if (HasFatalFailure()) return;
        adminId = logInAs("admin", kPassword);
        operatorId = logInAs("operator", "Operator-pass1");
    }

    std::string logInAs(const std::string& user, const std::string& password) {
        return servedstack::webLogIn(server, user, password);
    }

    std::string page(const std::string& id, const std::string& query) {
        return web->curl(
            {"-H", "Cookie: KelvunSession" + server + "=" + id, web->url("index.cgi?" + query)});
    }

    // The tree of a select from the administrator's session.
    std::string select(const std::string& root, const std::string& query) {
        servedstack::Held<tqlquery::Select> s(root, query, 0u);
        session->send(*s);
        session->await(*s);
        std::string out;
        for (const auto& [id, object] : s->results()) dump(*object, out);
        return out;
    }
    static void dump(const tqlquery::Object& object, std::string& out) {
        out += object.className() + " " + object.id() + "\n";
        for (const auto& child : object.children()) dump(*child, out);
    }

    std::unique_ptr<servedstack::Lighttpd> web;
    std::string server, europe, servers, adminId, operatorId;
    std::vector<std::string> nodes;
};

TEST_F(ConfigServed, TheTreeOfADomainAsAdministratorAndAsOperator) {
    const std::string admin = page(adminId, "path=1.2&domain=" + europe);
    EXPECT_EQ(admin.rfind("HTTP/1.1 200", 0), 0u) << admin;
    for (const std::string& part :
         {std::string(">web01"), std::string(">web02"), std::string("name=\"move_sel\""),
          std::string("NodeClasses"), std::string("auto-discovery.png"),
          std::string("Add new"), "value=\"" + nodes[0] + ":",
          std::string("action=\"index.cgi?path=1.2.8")}) {
        EXPECT_TRUE(has(admin, part)) << part << "\n" << admin;
    }
    // The operator may read the nodes but not change them: they are left
    // out, and so are the buttons that act on them.
    const std::string limited = page(operatorId, "path=1.2&domain=" + europe);
    EXPECT_EQ(limited.rfind("HTTP/1.1 200", 0), 0u) << limited;
    EXPECT_TRUE(has(limited, "Europe")) << limited;
    EXPECT_TRUE(has(limited, "name=\"seldomains\""));
    EXPECT_FALSE(has(limited, ">web01"));
    EXPECT_FALSE(has(limited, "move_sel"));
    EXPECT_FALSE(has(limited, "auto-discovery.png"));
    EXPECT_FALSE(has(limited, "path=1.2.2.1"));
    // A domain outside the tree and a forged one end with the error page.
    const std::string forged = page(adminId, "path=1.2&domain=1%22%7D%7CDomain*");
    EXPECT_TRUE(has(forged, "not found or not allowed")) << forged;
    EXPECT_FALSE(has(forged, "move_sel"));
}

TEST_F(ConfigServed, TheNodeClassListAndItsCreationPage) {
    const std::string list = page(adminId, "path=1.2.6&domain=" + europe);
    EXPECT_TRUE(has(list, ">Servers<")) << list;
    EXPECT_TRUE(has(list, "nodeclass=" + servers));

    // The check both nodes have in their network checks group.
    const std::string group = nodes[0] + ".0";
    servedstack::Held<tqlquery::Select> names(group, ".[siblingName] > Check[siblingName]", 0u);
    session->send(*names);
    session->await(*names);
    const tqlquery::Object& netchecks = names->find_result(group);
    ASSERT_EQ(netchecks.children().size(), 1u);
    const std::string groupCode = "G1" + netchecks.get_text("siblingName");
    const std::string checkCode = "C1" + netchecks.children().front()->get_text("siblingName");
    // The links to the page carry the form token, so the writes it makes
    // pass the road's guard.
    const std::string query = "path=1.2.6.9.1&nodeclass=" + servers + "&ssel=." + groupCode +
                              "&csib=" + checkCode + "&kvtoken=" + cgi::formTokenFor(adminId);
    const std::string create = page(adminId, query);
    EXPECT_EQ(create.rfind("HTTP/1.1 200", 0), 0u) << create;
    EXPECT_TRUE(has(create, "generic_form")) << create;
    EXPECT_TRUE(has(create, "NodeClass: Servers"));
    const std::string made = select(servers, ".* ");
    EXPECT_TRUE(has(made, "NodeClassNodeConfig")) << made;
    EXPECT_TRUE(has(made, "NodeClassCheckGroupConfig")) << made;
    // A second visit finds them and makes no second group.
    page(adminId, query);
    const std::string again = select(servers, ".* ");
    EXPECT_EQ(again, made);
}

TEST_F(ConfigServed, ChromiumTicksANodeAndMoveIsEnabled) {
    if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    // A page of the same origin holds the tree in a frame, ticks the first
    // node's box as a user would and writes the Move button's state.
    const std::string tree = "index.cgi?path=1.2&domain=" + europe + "&session_id=" + adminId;
    // lighttpd runs it as a CGI program: the page needs an HTML type.
    const std::string wrapper = web->docs + "/tick.cgi";
    std::ofstream(wrapper)
        << "#!/bin/sh\nprintf 'Content-Type: text/html\\r\\n\\r\\n'\ncat <<'PAGE'\n"
        << "<html><body><div id=\"state\">waiting</div>"
        << "<iframe id=\"tree\" width=\"1000\" height=\"700\" src=\"" << tree << "\"></iframe>"
        << "<script>document.getElementById('tree').onload = function() {"
        << " var d = this.contentDocument;"
        << " var box = d.querySelector('input[name=selection][value^=\"" << nodes[0] << ":\"]');"
        << " var move = d.querySelector('input[name=move_sel]');"
        << " var before = move ? move.className : 'none';"
        << " if (box) box.click();"
        << " document.getElementById('state').textContent = 'before=' + before +"
        << "  ' after=' + (move ? move.className : 'none') + ' ticked=' + (box ? box.checked : 'none');"
        << "};</script></body></html>\nPAGE\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    const std::string url = web->url("tick.cgi");
    const std::string shot = servedstack::screenshotPath("config_tree_ticked.png");
    const auto picture = servedstack::chromium(web->dir, "--screenshot=" + shot, url, "1024,800");
    EXPECT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(fs::exists(shot));
    const auto dom = servedstack::chromium(web->dir, "--dump-dom", url);
    EXPECT_TRUE(has(dom.out, "before=gbd after=gb ticked=true")) << dom.out << dom.err;
    EXPECT_EQ(servedstack::consoleErrors(dom.err), std::vector<std::string>{});
    // The operator's tree has no buttons to enable.
    const auto limited = servedstack::chromium(
        web->dir, "--screenshot=" + servedstack::screenshotPath("config_tree_operator.png"),
        web->url("index.cgi?path=1.2&domain=" + europe + "&session_id=" + operatorId));
    EXPECT_EQ(limited.status, 0) << limited.err;
}

// The column of the tree's selection boxes bends into one rounded box of
// the action buttons, as the shipped style sheet draws it: the box's top
// edge meets its body with no gap and no step, its outer corner pictures sit
// on nothing filled, so that their transparent parts round it, and where the
// column meets it the box is whole.
TEST_F(ConfigServed, ChromiumDrawsTheSelectionColumnBendingIntoOneRoundedBox) {
    if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    const std::string tree = "index.cgi?path=1.2&domain=" + europe + "&session_id=" + adminId;
    const std::string wrapper = web->docs + "/box.cgi";
    std::ofstream(wrapper)
        << "#!/bin/sh\nprintf 'Content-Type: text/html\\r\\n\\r\\n'\ncat <<'PAGE'\n"
        << "<html><body><div id=\"state\">waiting</div>"
        << "<iframe id=\"tree\" width=\"1000\" height=\"700\" src=\"" << tree << "\"></iframe>"
        << "<script>document.getElementById('tree').onload = function() {"
        << " var d = this.contentDocument, w = this.contentWindow;"
        << " var top = d.querySelector('td.optiontreemultiselecttop table.roundedbox');"
        << " var body = Array.prototype.filter.call(d.querySelectorAll('table.roundedbox'),"
        << "  function(t) { return !t.closest('td.optiontreemultiselecttop'); })[0];"
        << " if (!top || !body) { document.getElementById('state').textContent = 'no box'; return; }"
        << " var corner = top.querySelector('img').parentNode;"
        << " var joint = top.querySelector('img[src$=\"_bottom.png\"]').parentNode;"
        << " var a = top.getBoundingClientRect(), b = body.getBoundingClientRect();"
        << " document.getElementById('state').textContent = 'gap=' + (b.top - a.bottom) +"
        << "  ' step=' + (b.left - a.left) + ' under=' + w.getComputedStyle(top).backgroundColor +"
        << "  '/' + w.getComputedStyle(corner).backgroundColor +"
        << "  ' joint=' + w.getComputedStyle(joint).backgroundColor;"
        << "};</script></body></html>\nPAGE\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    const std::string url = web->url("box.cgi");
    const std::string shot = servedstack::screenshotPath("config_tree_selection_box.png");
    const auto picture = servedstack::chromium(web->dir, "--screenshot=" + shot, url, "1024,800");
    EXPECT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(fs::exists(shot));
    const auto dom = servedstack::chromium(web->dir, "--dump-dom", url);
    EXPECT_TRUE(has(dom.out, "gap=0 step=0 under=rgba(0, 0, 0, 0)/rgba(0, 0, 0, 0) "
                             "joint=rgb(216, 224, 236)"))
        << dom.out << dom.err;
    EXPECT_EQ(servedstack::consoleErrors(dom.err), std::vector<std::string>{});
}

}  // namespace
