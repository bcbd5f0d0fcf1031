// The administration pages of the real index.cgi against the real front
// end under kelvund on a created database, through lighttpd on loopback:
// a candidate node listed, confirmed and accepted (its missing domain made,
// the candidate gone; without the form token nothing changes), the alert
// list of a domain with and without its red toggle, and the system setup
// frame, in headless Chromium with screenshots kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/query_requests.h"
#include "common/text_parse.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/support/served_stack.h"

namespace {

namespace fs = std::filesystem;
using cgitest::has;
using servedstack::text;

const char* const kPassword = "admin-pages";

class AdminServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        if (!servedstack::Lighttpd::available()) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        startServers(
            kPassword, {},
            {{"layout_conf", "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\""}});
        if (HasFatalFailure()) return;
        openSession(kPassword);
        root = session->rootId();
        europe = create(root, "Domain", {text("name", "Europe")});
        candidate = create(root, "CandidateNode",
                           {text("name", "agent7"), text("domainName", "Europe.Lab")});
        comquery::grantWrites(false);
        ASSERT_FALSE(HasFailure());
        server = serverAddress();
        web = std::make_unique<servedstack::Lighttpd>("admin-web", indextest::kIndex, server);
        web->start();
        if (HasFatalFailure()) return;
        adminId = servedstack::webLogIn(server, "admin", kPassword);
        ASSERT_FALSE(adminId.empty());
    }

    std::string page(const std::string& query, const std::string& post = "") {
        std::vector<std::string> args{"-H", "Cookie: KelvunSession" + server + "=" + adminId};
        if (!post.empty()) {
            args.push_back("--data");
            args.push_back(post);
        }
        args.push_back(web->url("index.cgi?" + query));
        return web->curl(args);
    }
    std::string token() const { return cgi::formTokenFor(adminId); }

    // The class and id of every object of the select's answer, one a line.
    std::string select(const std::string& rootId, const std::string& query) {
        servedstack::Held<tqlquery::Select> s(rootId, query, 0u);
        session->send(*s);
        session->await(*s);
        std::string out;
        for (const auto& [id, object] : s->results()) dump(*object, out);
        return out;
    }
    static void dump(const tqlquery::Object& object, std::string& out) {
        out += object.className() + " " + object.get_string_opt("name", "") + "\n";
        for (const auto& child : object.children()) dump(*child, out);
    }
    std::string candidateVersion() {
        servedstack::Held<tqlquery::Select> s(candidate, ".[name]", 0u);
        session->send(*s);
        session->await(*s);
        const tqlquery::Object* c = s->find_result_opt(candidate);
        return c == nullptr ? "" : c->version();
    }

    void screenshot(const std::string& query, const std::string& name) {
        if (::access(servedstack::kChromium, X_OK) != 0) return;
        const std::string shot = servedstack::screenshotPath(name);
        const auto picture = servedstack::chromium(
            web->dir, "--screenshot=" + shot,
            web->url("index.cgi?" + query + "&session_id=" + adminId + "&kvtoken=" + token()),
            "1024,768");
        EXPECT_EQ(picture.status, 0) << picture.err;
        EXPECT_TRUE(fs::exists(shot)) << shot;
        const auto dom = servedstack::chromium(
            web->dir, "--dump-dom",
            web->url("index.cgi?" + query + "&session_id=" + adminId + "&kvtoken=" + token()));
        EXPECT_EQ(servedstack::consoleErrors(dom.err), std::vector<std::string>{}) << query;
    }

    std::unique_ptr<servedstack::Lighttpd> web;
    std::string server, root, europe, candidate, adminId;
};

TEST_F(AdminServed, ACandidateIsConfirmedAndAcceptedIntoTheDomainItAskedFor) {
    const std::string list = page("path=1.2.11&kvtoken=" + token());
    EXPECT_EQ(list.rfind("HTTP/1.1 200", 0), 0u) << list;
    EXPECT_TRUE(has(list, ">agent7")) << list;
    EXPECT_TRUE(has(list, "Europe.Lab"));
    EXPECT_TRUE(has(list, "Create domain"));
    screenshot("path=1.2.11", "admin_candidates.png");

    const std::string value = candidate + ":" + candidateVersion();
    const std::string confirm =
        page("path=1.2.11.1", "accept.x=3&accept.y=4&ids=" + value + "&kvtoken=" + token());
    EXPECT_TRUE(has(confirm, "Do you really want to accept 1 candidate node.")) << confirm;

    // Without the form token the acceptance changes nothing.
    const std::string forged = page("path=1.2.11.2", "accept=true&ids=%2C" + value);
    EXPECT_FALSE(has(forged, "successfully created")) << forged;
    EXPECT_FALSE(has(select(europe, ".*[name] > (Domain[name] | Node[name])"), "Node agent7"));
    EXPECT_FALSE(candidateVersion().empty());

    const std::string done =
        page("path=1.2.11.2", "accept=true&ids=%2C" + value + "&kvtoken=" + token());
    EXPECT_TRUE(has(done, "1 node was successfully created.")) << done;
    const std::string tree = select(europe, ".*[name] > (Domain[name] | Node[name])");
    EXPECT_TRUE(has(tree, "Domain Lab\nNode agent7")) << tree;
    EXPECT_TRUE(candidateVersion().empty());
    // With no candidates left the list sends the browser to the overview.
    const std::string empty = page("path=1.2.11&kvtoken=" + token());
    EXPECT_TRUE(has(servedstack::header(empty, "Location"), "path=1.1")) << empty;
}

TEST_F(AdminServed, TheAlertListOfADomainAndItsFilter) {
    comquery::grantWrites(true);
    create(europe, "Node", {text("name", "web01")});
    comquery::grantWrites(false);
    const std::string all = page("path=1.6&domain=" + europe);
    EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u) << all;
    EXPECT_TRUE(has(all, "Everything is fine")) << all;
    EXPECT_TRUE(has(all, "action=\"index.cgi?path=1.6.2")) << all;
    EXPECT_TRUE(has(all, "viewdisabletop=yes"));
    screenshot("path=1.6&domain=" + europe, "admin_alert_list.png");
    // Without a domain the list is the session's own domain's.
    const std::string own = page("path=1.6");
    EXPECT_TRUE(has(own, "Everything is fine")) << own;
    const std::string none = page("path=1.6&domain=" + europe + "&red=off&yellow=off&downtime=off");
    EXPECT_TRUE(has(none, "Nothing to show")) << none;
    screenshot("path=1.6&domain=" + europe + "&red=off", "admin_alert_list_no_red.png");
    // A domain outside the tree is the not-found page.
    const std::string outside = page("path=1.6&domain=1.999999");
    EXPECT_TRUE(has(outside, "not found or not allowed")) << outside;
    // The list reads, beside a sub-domain's states, how many of the nodes
    // and exports below it hold a warning and a downtime: Europe's one node
    // holds neither.
    servedstack::Held<tqlquery::Select> status(
        root,
        "Domain > Domain[name] { id = \"" + europe +
            "\" } > StatusInfo[warnHolders, downtimeHolders]",
        0u);
    session->send(*status);
    session->await(*status);
    const tqlquery::Object* top = status->find_result_opt(root);
    ASSERT_NE(top, nullptr);
    ASSERT_EQ(top->children().size(), 1u);
    ASSERT_EQ(top->children().front()->children().size(), 1u);
    const tqlquery::Object& info = *top->children().front()->children().front();
    for (const char* holders : {"warnHolders", "downtimeHolders"}) {
        ASSERT_TRUE(info.has(holders)) << holders;
        EXPECT_EQ(info.get_unsigned(holders), 0u) << holders;
    }
}

TEST_F(AdminServed, SystemSetupFrameAndThisStation) {
    const std::string frame = page("path=1.5");
    EXPECT_EQ(frame.rfind("HTTP/1.1 200", 0), 0u) << frame;
    EXPECT_TRUE(has(frame, "Kelvun system setup")) << frame;
    EXPECT_TRUE(has(frame, "Please select an option to the left."));
    // A station outside a grid may not read its grid configuration: the
    // menu has "This station" disabled and the page has nothing to edit.
    EXPECT_TRUE(has(frame, "this_station_disabled.png")) << frame;
    EXPECT_TRUE(has(frame, "custom_alerts.png"));
    screenshot("path=1.5", "admin_system_setup.png");
    const std::string station = page("path=1.5.2&kvtoken=" + token());
    EXPECT_TRUE(has(station, "not found or not allowed")) << station;
    EXPECT_FALSE(has(station, "Exception caught")) << station;
    EXPECT_FALSE(has(station, "signKeyPrivate_d"));
    const std::string links = page("path=1.5.3");
    EXPECT_TRUE(has(links, "Options")) << links;
    const std::string routing = page("path=1.5.5");
    EXPECT_TRUE(has(routing, "Routing"));
    const std::string wrong = page("path=1.5.7");
    EXPECT_TRUE(has(wrong, "Interface error")) << wrong;
}

}  // namespace
