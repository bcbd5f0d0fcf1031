// The selection actions and the user pages of the real index.cgi against
// the real front end under kelvund on a created database, through lighttpd
// on loopback, in headless Chromium: two ticked nodes deleted through the
// tree's Delete button and the confirmation, and a user added to a
// subdomain under a name the root domain already has, which warns before
// the user is created, and a sum series of a MultiCheck stored through the
// series pages and graphed. Screenshots are kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/query_requests.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/support/served_stack.h"

namespace {

namespace fs = std::filesystem;
using cgitest::has;
using servedstack::text;

// The one administrator password of a run: the servers start with it, the fixture's own session
// opens with it and the web login of "admin" uses it.
const char* const kPassword = "user-pages";
constexpr uint32_t kServiceType = 0x10004;

// Holds two separate sessions: the inherited session talks to the server directly, to seed data
// and to check results, while adminId is a login through the web interface, which the pages get in
// their URL or a cookie. What a page did is therefore judged by what the server stores, not just
// by what the page shows.
class UsersServed : public servedstack::ServedTest {
  protected:
    // The order matters: the servers must run before the session opens, the session seeds the
    // data, and lighttpd needs the server's address before the administrator can log in through
    // it.
    void SetUp() override {
        if (!servedstack::Lighttpd::available()) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
        // The shipped layouts, with which the editor draws a user.
        startServers(
            kPassword, {},
            {{"layout_conf", "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\""}});
        // A fatal assertion leaves just the function it stands in, so a failed start has to be
        // asked for here; otherwise the lines below would use a session that has no server.
        if (HasFatalFailure()) return;
        openSession(kPassword);
        const std::string root = session->rootId();
        europe = create(root, "Domain", {text("name", "Europe")});
        // The tests address the nodes by position, so the order is part of the fixture: nodes[0]
        // is web01, nodes[1] is web02 and nodes[2] is web03.
        for (const char* name : {"web01", "web02", "web03"}) {
            nodes.push_back(create(europe, "Node", {text("name", name)}));
        }
        // The root domain's jsmith is the name that the user test enters again for Europe; without
        // this user there would be no warning to confirm.
        create(root, "User",
               {text("name", "jsmith"), text("realName", "John Smith"),
                text("password", "Smith-pass1")});
        // Ends the seeding. A test that creates more objects itself has to grant writes again
        // first, as the sum series test does.
        comquery::grantWrites(false);
        ASSERT_FALSE(HasFailure());
        server = serverAddress();
        web = std::make_unique<servedstack::Lighttpd>("users-web", indextest::kIndex, server);
        web->start();
        if (HasFatalFailure()) return;
        adminId = servedstack::webLogIn(server, "admin", kPassword);
        ASSERT_FALSE(adminId.empty());
    }

    // A page of the same origin that opens start in a frame and runs the
    // script's steps, one per page the frame loads; the steps write what
    // they saw into the element "state".
    std::string wrapper(const std::string& name, const std::string& start,
                        const std::string& steps) {
        // The page is a small CGI script that prints its header and then the HTML. The quoted
        // 'PAGE' keeps the shell from expanding anything in the steps, so their dollar signs and
        // backslashes reach the browser unchanged. Each load of the frame takes the next step;
        // loads after the last step find none and do nothing.
        const std::string file = web->docs + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the script is
        // complete on disk before its mode is set and its address is handed out.
        std::ofstream(file) << "#!/bin/sh\nprintf 'Content-Type: text/html\\r\\n\\r\\n'\n"
                            << "cat <<'PAGE'\n"
                            << "<html><body><div id=\"state\"></div>"
                            << "<iframe id=\"f\" width=\"1000\" height=\"700\" src=\"" << start
                            << "\"></iframe><script>var step = 0; var steps = [" << steps
                            << "];\nfunction note(t) { document.getElementById('state')"
                            << ".textContent += t + ';'; }\n"
                            << "document.getElementById('f').onload = function() {"
                            << " var d = this.contentDocument; var s = steps[step++];"
                            << " if (s) s(d); };</script></body></html>\nPAGE\n";
        // A newly written file has no execute permission, which the script needs to be run by its
        // first line.
        fs::permissions(file, fs::perms::owner_all);
        return web->url(name);
    }

    // Asks the server for the query relative to the parent and counts a match when the parent's
    // result has a child. A parent without a result gives false too, so a check for absence says
    // more beside one that finds something below the same parent.
    bool exists(const std::string& parent, const std::string& query) {
        servedstack::Held<tqlquery::Select> s(parent, query, 0u);
        session->send(*s);
        session->await(*s);
        const tqlquery::Object* found = s->find_result_opt(parent);
        return found != nullptr && !found->children().empty();
    }

    std::unique_ptr<servedstack::Lighttpd> web;
    std::string server, europe, adminId;
    std::vector<std::string> nodes;
};

TEST_F(UsersServed, TwoTickedNodesAreDeletedThroughTheConfirmation) {
    // The boxes are found by the id with its colon, so that an id such as 1.5 does not also tick
    // 1.50. A box or field that is missing is passed over rather than stopping the script; the
    // checks on the server then show what was not done.
    const std::string url =
        wrapper("delete.cgi", "index.cgi?path=1.2&domain=" + europe + "&session_id=" + adminId,
                // The tree: tick web01 and web03, press Delete.
                "function(d) {"
                " ['" +
                    nodes[0] + "', '" + nodes[2] +
                    "'].forEach(function(id) {"
                    "  var box = d.querySelector('input[name=selection][value^=\"' + id + ':\"]');"
                    "  if (box) box.click(); });"
                    " note('tree'); d.querySelector('input[name=del_sel]').click(); },"
                    // The confirmation names both; OK posts it.
                    "function(d) {"
                    " var objects = d.querySelector('input[name=delobjects]');"
                    " note('confirm ' + d.location.search.indexOf('path=1.2.8.2') + ' ' +"
                    "  (objects ? objects.value : 'none'));"
                    " if (objects) objects.form.submit(); },"
                    "function(d) { note('back ' + (d.body.innerHTML.indexOf('>web02') >= 0)); }");
    const std::string shot = servedstack::screenshotPath("selection_deleted.png");
    const auto picture = servedstack::chromium(web->dir, "--screenshot=" + shot, url, "1024,800");
    EXPECT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(fs::exists(shot));
    EXPECT_FALSE(exists(europe, ". > Node{name=\"web01\"}"));
    EXPECT_FALSE(exists(europe, ". > Node{name=\"web03\"}"));
    // The unticked node must survive, which also shows that Europe still answers and that the two
    // absences above are real.
    EXPECT_TRUE(exists(europe, ". > Node{name=\"web02\"}"));
    EXPECT_EQ(servedstack::consoleErrors(picture.err), std::vector<std::string>{});
}

TEST_F(UsersServed, AUserNamedLikeOneOfTheRootDomainWarnsBeforeItIsCreated) {
    // Finds an input by its property instead of its generated name. A hidden input whose name ends
    // in "attr" carries a value starting with the property and a colon; its name without that
    // ending is the field's. So a hidden "xattr" with the value "name:..." leads to the field "x",
    // and "realName:..." does not match "name" because the match must be at the start.
    const std::string fill =
        "function field(d, property) {"
        " var attr = Array.prototype.slice.call(d.querySelectorAll('input[type=hidden]'))"
        "  .filter(function(x) { return /attr$/.test(x.name) &&"
        "   x.value.indexOf(property + ':') == 0; })[0];"
        " return attr ? d.getElementsByName(attr.name.replace(/attr$/, ''))[0] : null; }";
    // Three page loads, three steps: fill in and submit the form, confirm the warning, record the
    // page that follows. The double negation turns a found element into "true" or "false" for the
    // note.
    const std::string url =
        wrapper("user.cgi", "index.cgi?path=1.2.3.1&domain=" + europe + "&session_id=" + adminId,
                "function(d) {" + fill +
                    " var name = field(d, 'name'), password = field(d, 'password');"
                    " note('form ' + !!name);"
                    " if (name) name.value = 'jsmith';"
                    " note('password ' + !!password);"
                    " if (password) password.value = 'Other-pass1';"
                    " var again = password && d.getElementsByName(password.name + 'again')[0];"
                    " if (again) again.value = 'Other-pass1';"
                    " var real = field(d, 'realName'); if (real) real.value = 'Jane Smith';"
                    " d.getElementById('generic_form').submit(); },"
                    "function(d) {"
                    " note('warned ' + (d.body.textContent.indexOf("
                    "  'A user named \"jsmith\" does already exist in the outer domain') >= 0));"
                    " var confirmed = d.querySelector('input[name=submitted][value=confirmed]');"
                    " note('confirm ' + !!confirmed);"
                    " if (confirmed) confirmed.form.submit(); },"
                    "function(d) { note('done ' + d.location.search + ' ' +"
                    "  d.body.textContent.replace(/\\s+/g, ' ').slice(0, 600)); }");
    const auto dom = servedstack::chromium(web->dir, "--dump-dom", url);
    // The notes join with semicolons in the order of the steps, so this one string proves that
    // both fields were found and that the warning came before the creation. It stops after "done "
    // because the address and text that follow vary.
    EXPECT_TRUE(has(dom.out, "form true;password true;warned true;confirm true;done "))
        << dom.out << dom.err;
    // The confirmed form creates the user, with the password typed into
    // the shipped layout's field.
    EXPECT_TRUE(exists(europe, ". > User{name=\"jsmith\"}")) << dom.out;
    EXPECT_FALSE(has(dom.out, "Failed to create")) << dom.out;
    const auto picture = servedstack::chromium(
        web->dir, "--screenshot=" + servedstack::screenshotPath("user_paths.png"),
        web->url("index.cgi?path=1.2&domain=" + europe + "&session_id=" + adminId), "1024,800");
    EXPECT_EQ(picture.status, 0) << picture.err;
}

TEST_F(UsersServed, ASumSeriesOfTwoChecksIsStoredListedAndGraphed) {
    // Two service checks of web02's network group and a MultiCheck over
    // them with one series, as the series form leaves them.
    comquery::grantWrites(true);
    // The network group's id is the node's id with ".0" appended.
    const std::string group = nodes[1] + ".0";
    std::vector<std::string> checks;
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
        checks.push_back(create(group, "Check",
                                {servedstack::enumeration("remoteType", kServiceType, 2),
                                 text("remoteName", address)}));
    }
    const std::string multi = create(group, "MultiCheck", {text("name", "traffic")});
    const std::string series = create(multi, "Series", {text("name", "both")});
    comquery::grantWrites(false);
    ASSERT_FALSE(HasFailure());
    // The cookie's name contains the server's address. The curl requests log in by this cookie,
    // the browser by session_id in the URL.
    const std::string cookie = "Cookie: KelvunSession" + server + "=" + adminId;
    // The node pages hand the MultiCheck pages their paths.
    const std::string nodePage =
        web->curl({"-H", cookie, web->url("index.cgi?path=1.2.2.2&node=" + nodes[1])});
    if (has(nodePage, "This page is not part of this build.")) {
        GTEST_SKIP() << "the node pages are not part of this build";
    }
    // Both storing requests share this address and the same series parameters, so the token is the
    // one difference between them.
    const std::string base =
        "index.cgi?path=1.2.2.4.12.2.2&node=" + nodes[1] + "&chkgrp=" + group + "&check=" + multi;
    // Without the form token nothing is stored.
    web->curl({"-H", cookie,
               web->url(base + "&mctype=sum&chk=" + checks[0] + "," + checks[1] +
                        "&series_id=" + series)});
    // Has to be asked before the next request, which stores the very expression that must be
    // absent here.
    EXPECT_FALSE(exists(series, ". > SumExpression"));
    // The token is derived from the web session's id, so it has to be made from adminId. The
    // option -i puts the headers into the output, where the redirect's status and target are
    // looked for.
    const std::string stored =
        web->curl({"-i", "-H", cookie,
                   web->url(base + "&mctype=sum&chk=" + checks[0] + "," + checks[1] +
                            "&series_id=" + series + "&kvtoken=" + cgi::formTokenFor(adminId))});
    EXPECT_TRUE(has(stored, "303")) << stored;
    EXPECT_TRUE(has(stored, "path=1.2.2.4.12.2")) << stored;
    EXPECT_TRUE(exists(series, ". > SumExpression"));
    EXPECT_TRUE(exists(series, ". > MultiCheckExpression"));

    const std::string list = web->curl(
        {"-H", cookie, web->url("index.cgi?path=1.2.2.4.12&node=" + nodes[1] + "&check=" + multi)});
    EXPECT_TRUE(has(list, "MultiCheck: traffic")) << list;
    // Matches the name as the whole text of an element, so that "both" inside an attribute or a
    // longer sentence does not count.
    EXPECT_TRUE(std::regex_search(list, std::regex(">\\s*both\\s*<"))) << list;
    // Both checks, by the labels the server gives them.
    servedstack::Held<tqlquery::Select> labels(checks, ".[longLabel]", 0u);
    // One request selects the label of both checks, and the loop then picks each check's result by
    // its id.
    session->send(*labels);
    session->await(*labels);
    for (const std::string& check : checks) {
        const std::string label = labels->find_result(check).get_text("longLabel");
        EXPECT_TRUE(has(list, label)) << label << "\n" << list;
    }

    const std::string shot = servedstack::screenshotPath("multicheck_graph.png");
    const auto picture =
        servedstack::chromium(web->dir, "--screenshot=" + shot,
                              web->url("index.cgi?path=1.1.2.1&node=" + nodes[1] +
                                       "&check=" + multi + "&session_id=" + adminId),
                              "1024,800");
    EXPECT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(fs::exists(shot));
}

}  // namespace
