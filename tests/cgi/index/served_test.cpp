// index.cgi against the real kelvun-socketio under kelvund on a created
// database, over loopback: run directly as a CGI (retries, the form token
// and writes), under lighttpd, asked by curl with a cookie jar and by a
// headless Chromium that screenshots the login page, and under the suite's
// own webserver, whose login page Chromium loads and screenshots as well.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/osal_socket.h"
#include "cgi/pagepath.h"
#include "cgi/query_requests.h"
#include "cgi/status/node_pages.h"
#include "cgi/style.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/table.h"
#include "tests/cgi/index/road_support.h"
#include "tests/support/served_stack.h"
#include "tests/websrv/webserver_harness.h"
#include "tql/md5.h"
#include "tql/value_codec.h"

namespace {

namespace fs = std::filesystem;
using indextest::count;
using indextest::Registry;
using indextest::runIndex;
using servedstack::chromium;
using servedstack::consoleErrors;
using servedstack::cookieValue;
using servedstack::header;
using servedstack::readFile;
using servedstack::screenshotPath;
using servedstack::text;
using servedstack::unescape;

// SetUp hands this to startServers for the admin account, and the admin logins below use the same
// constant, so the account and its logins cannot drift apart.
const char* const kPassword = "index-road";
using servedstack::kChromium;
// The client files, found relative to the directory of the built programs; IndexWebserver copies
// them into its site.
const std::string kWebDir = std::string(KELVUN_BIN_DIR) + "/../web";

// The login form as the browser built it.
void expectLoginForm(const std::string& dom) {
    // The pieces are looked for in a document dumped after its scripts ran. focusId("username")
    // holds only for an address that gives no user name; with one the focus call names PASSWD
    // instead. EXPECT lets one run report each piece that is missing.
    for (const char* piece : {"name=\"USERNAME\"", "name=\"PASSWD\"", "name=\"TLD\"",
                              "focusId(\"username\")", "The default username is"}) {
        EXPECT_NE(dom.find(piece), std::string::npos) << piece << "\n" << dom;
    }
}

// Base of the fixtures in this file. It starts the real servers and works out the address and
// cookie name that later requests need, so a derived SetUp has to run this one first and check the
// result before using either member.
class IndexServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        // A fatal failure inside startServers returns from that function alone. The wrapper makes
        // SetUp return too, so no address is taken from servers that did not start.
        ASSERT_NO_FATAL_FAILURE(startServers(kPassword));
        server = serverAddress();
        // The cookie's name contains the server's address, so sessions on different servers do not
        // overwrite each other in one browser. A test that asks with a cookie has to build the
        // name the same way or the program will not find its session.
        cookie = "KelvunSession" + server;
    }

    // Logs in through test mode; the session id its cookie carries.
    std::string logIn(const Registry& registry) {
        // Test mode takes its input from the arguments: user, password, an empty third one and the
        // query text. No cookie is passed, so the run has to log in and offer a new one. The
        // registry must name a single server; with two, the query needs a server entry as well.
        const auto run = runIndex(registry, {}, {"admin", kPassword, "", "path=1.1.1"}, "",
                                  indextest::kRoadTest);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("test page after 1"), std::string::npos) << run.out;
        const std::string id = cookieValue(run.out, cookie);
        // ASSERT macros work only in functions returning void, so a failed login is noted here and
        // an empty id still goes back to the caller.
        EXPECT_FALSE(id.empty()) << run.out;
        return id;
    }

    // One run of the road's test program on the session of the cookie.
    cgitest::RunResult section(const Registry& registry, const std::string& id,
                               const std::string& query) {
        // The query goes into QUERY_STRING as it stands, so callers must percent-encode it
        // themselves. The session travels in the cookie alone, which keeps session_id out of the
        // request.
        return runIndex(registry, {"QUERY_STRING=" + query, "HTTP_COOKIE=" + cookie + "=" + id}, {},
                        "", indextest::kRoadTest);
    }

    // Host and port in the form server_list and the server entry of a query take.
    std::string server;
    // The name alone, without the equals sign; callers append "=" and a session id.
    std::string cookie;
};

TEST_F(IndexServed, RetriesFormTokenAndWrites) {
    const Registry registry("server_list = sz:" + server + "\n");
    const std::string id = logIn(registry);
    // The token is the MD5 of a fixed prefix and the session id, so the test can work it out
    // without reading a page. It has to match the program's own derivation to the character, and a
    // new session means a new token.
    const std::string token = security::md5Hex("kelvun-form-token:" + id);

    // A page that keeps failing is run 11 times, then "Exception caught".
    const auto failing = section(registry, id, "path=1.1.1&test=fail");
    EXPECT_EQ(failing.status, 1);
    // The passes of the request loop are counted by the "round" lines on standard error, which
    // stay even when a pass's page is dropped. The numbers in this test are 11 for a lasting
    // failure, 2 for one that fails once and 1 where a repeat is ruled out.
    EXPECT_EQ(count(failing.err, "round\n"), 11) << failing.err;
    EXPECT_NE(failing.out.find("Exception caught"), std::string::npos);
    // The quotes around the message arrive as &quot;, so the error text went through HTML escaping
    // on its way into the page.
    EXPECT_NE(failing.out.find("The error message was: &quot;the test section failed&quot;"),
              std::string::npos)
        << failing.out;
    // One that fails once is answered by its second round.
    const auto once = section(registry, id, "path=1.1.1&test=failonce");
    EXPECT_EQ(once.status, 0);
    EXPECT_EQ(count(once.err, "round\n"), 2);
    // The page text carries the number of the round that made it: 2 here, against "after 1" in
    // logIn.
    EXPECT_NE(once.out.find("test page after 2"), std::string::npos);
    // The cookie matches: none is set again.
    EXPECT_EQ(once.out.find("Set-Cookie"), std::string::npos) << once.out;

    // Without the form token the Create is refused before it is sent, at
    // once, in the box of an out-of-date link.
    for (const std::string& query : {std::string("path=1.1.1&test=create&name=forged"),
                                     "path=1.1.1&test=create&name=forged&kvtoken=0" + token}) {
        // The second query puts a 0 before the right token, giving 33 characters instead of 32. A
        // check that looked only for the token somewhere in the value would let it pass, so this
        // pins the comparison to the whole value.
        const auto forged = section(registry, id, query);
        EXPECT_EQ(forged.status, 1) << query;
        EXPECT_NE(forged.out.find("Link out of date"), std::string::npos) << forged.out;
        EXPECT_NE(forged.out.find("so nothing was done"), std::string::npos) << forged.out;
        EXPECT_EQ(forged.out.find("Exception caught"), std::string::npos) << forged.out;
        EXPECT_EQ(count(forged.err, "round\n"), 1) << forged.err;
    }
    // With it the domain is made; a failure after a write is not retried.
    const auto made = section(registry, id, "path=1.1.1&test=create&name=lab&kvtoken=" + token);
    EXPECT_EQ(made.status, 0) << made.out;
    EXPECT_NE(made.out.find("created 0"), std::string::npos) << made.out;
    // The run ends with status 1 although its Create went through, so lab2 is expected in the
    // database below. A second round would send the Create again, which is why a single round is
    // demanded here while plain failures get eleven.
    const auto after =
        section(registry, id, "path=1.1.1&test=create&name=lab2&then=fail&kvtoken=" + token);
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(count(after.err, "round\n"), 1) << after.err;
    EXPECT_NE(after.out.find("failed after the write"), std::string::npos);

    // The token of a posted form counts as well.
    const std::string body = "kvtoken=" + token;
    const auto posted = runIndex(
        registry,
        {"QUERY_STRING=path=1.1.1&test=create&name=posted", "HTTP_COOKIE=" + cookie + "=" + id,
         "REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
         "CONTENT_LENGTH=" + std::to_string(body.size())},
        {}, body, indextest::kRoadTest);
    EXPECT_EQ(posted.status, 0) << posted.out;
    EXPECT_NE(posted.out.find("created 0"), std::string::npos) << posted.out;

    // What reached the database: lab and lab2, nothing forged.
    auto s = servedstack::logIn(port.port(), "admin", kPassword);
    auto* select = new tqlquery::Select(s->rootId(), "Domain > Domain[name]", 0u);
    s->send(*select);
    ASSERT_EQ(s->await(*select), 0);
    std::vector<std::string> names;
    for (const auto& child : select->find_only_result().children()) {
        // The names are copied into strings because the objects are reached through the select,
        // which is released right after the loop.
        names.push_back(child->get_text("name"));
    }
    select->release();
    // The list is searched and not compared as a whole, so other domains below the root do not
    // disturb the test.
    EXPECT_NE(std::find(names.begin(), names.end(), "lab"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "lab2"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "posted"), names.end());
    // Both refused requests asked for this same name, so one search covers the two of them.
    EXPECT_EQ(std::find(names.begin(), names.end(), "forged"), names.end());
}

TEST_F(IndexServed, RedirectsOfTheRequestLoop) {
    const Registry registry("server_list = sz:" + server + "\n");
    const std::string id = logIn(registry);
    const std::string token = security::md5Hex("kelvun-form-token:" + id);
    struct Case {
        std::vector<std::string> env;
        std::string location;
    };
    const std::string handheld = "HTTP_USER_AGENT=Mozilla/4.0 (compatible; Windows CE; 176x220)";
    // What the cases show: no query leads to path=1.1, and path=1 is completed to 1.1 while the
    // unknown foo is dropped. A handheld's user agent adds PDA=true directly after the path,
    // though the query did not ask for it. A goto value is decoded first, so
    // path%3D1.2.3%26user%3D5 becomes path=1.2.3 and user=5 of the new address.
    const Case cases[] = {
        {{}, "index.cgi?path=1.1&kvtoken=" + token},
        {{"QUERY_STRING=path=1&PDA=true&foo=x"}, "index.cgi?path=1.1&PDA=true&kvtoken=" + token},
        {{"QUERY_STRING=path=1.1.1&node=3", handheld},
         "index.cgi?path=1.1.1&PDA=true&node=3&kvtoken=" + token},
        {{"QUERY_STRING=goto=path%3D1.2.3%26user%3D5", handheld},
         "index.cgi?path=1.2.3&PDA=true&user=5&kvtoken=" + token},
        {{"QUERY_STRING=goto=path%3D1.2.3"}, "index.cgi?path=1.2.3&kvtoken=" + token},
    };
    for (const Case& c : cases) {
        std::vector<std::string> env = c.env;
        // Even the first case needs the session: without it the answer would be the login page and
        // not a redirect.
        env.push_back("HTTP_COOKIE=" + cookie + "=" + id);
        const auto run = runIndex(registry, env);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(header(run.out, "Status"), "303 Redirecting") << run.out;
        // The whole address is compared, so the order of the entries and the token at the end are
        // part of what is checked.
        EXPECT_EQ(header(run.out, "Location"), c.location) << run.out;
    }
    // An unknown page of the site map is the interface error.
    const auto unknown =
        runIndex(registry, {"QUERY_STRING=path=1.8", "HTTP_COOKIE=" + cookie + "=" + id});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.out.find("Interface error"), std::string::npos) << unknown.out;
}

TEST_F(IndexServed, SessionsFromTheUrlAndTheCookie) {
    testsupport::LoopbackPort stopped;
    // An address that refuses connections. It makes server_list two entries long, so the program
    // can no longer take the one server for granted, and it must be missing from the server row at
    // the end.
    const std::string down = "127.0.0.1:" + std::to_string(stopped.port());
    const Registry registry("server_list = sz:" + server + "," + down + "\n");
    // Two servers: test mode names its server in the URL.
    const auto first =
        runIndex(registry, {}, {"admin", kPassword, "", "path=1.1.1&server=" + server}, "",
                 indextest::kRoadTest);
    const std::string id = cookieValue(first.out, cookie);
    // The requests below are built from this id. With an empty one they would test a missing
    // session instead of a valid one, so the test stops here.
    ASSERT_FALSE(id.empty()) << first.out;
    // session_id without the cookie: links carry the server, the session
    // and the token, and the cookie is offered.
    const auto url =
        runIndex(registry, {"QUERY_STRING=path=1.1&server=" + server + "&session_id=" + id}, {}, "",
                 indextest::kIndex);
    EXPECT_EQ(url.status, 0) << url.out;
    // The cookie offered carries the session from the URL, which shows that it was taken up and
    // not replaced by a new login.
    EXPECT_EQ(cookieValue(url.out, cookie), id);
    EXPECT_NE(url.out.find("&amp;server=" + server + "&amp;session_id=" + id + "&amp;kvtoken="),
              std::string::npos)
        << url.out;
    // An expired session in the URL falls through to the cookie.
    const auto fallback =
        runIndex(registry,
                 {"QUERY_STRING=path=1.1&server=" + server + "&session_id=abcdef01",
                  "HTTP_COOKIE=" + cookie + "=" + id},
                 {}, "", indextest::kIndex);
    EXPECT_EQ(fallback.status, 0);
    // abcdef01 is well-formed hexadecimal, so it passes as a session id and fails only because no
    // such session exists. That is the path on which the cookie gets its turn. The xyz further
    // down fails by its form already.
    EXPECT_NE(fallback.out.find("Logged in as"), std::string::npos) << fallback.out << fallback.err;
    // Once the cookie has supplied the session, the links no longer need to carry it, and the dead
    // id of the URL must not be passed on either.
    EXPECT_EQ(fallback.out.find("session_id="), std::string::npos);
    // A session id that is not hexadecimal is no session: the login page.
    const auto bad =
        runIndex(registry, {"QUERY_STRING=path=1.1.1&server=" + server + "&session_id=xyz"}, {}, "",
                 indextest::kIndex);
    // A login page is a regular answer with status 0, unlike the error pages, which end with 1.
    EXPECT_EQ(bad.status, 0) << bad.out;
    EXPECT_NE(bad.out.find("name=\"USERNAME\""), std::string::npos) << bad.out;
    EXPECT_EQ(bad.out.find("Logged in as"), std::string::npos) << bad.out;
    // An expired cookie alone gives the login page, whose server row lists
    // the server that answered and not the stopped one.
    const auto expired = runIndex(
        registry,
        {"QUERY_STRING=path=1.1.1&server=" + server, "HTTP_COOKIE=" + cookie + "=abcdef01"}, {}, "",
        indextest::kIndex);
    EXPECT_EQ(expired.status, 0);
    EXPECT_NE(expired.out.find("name=\"SERVER\""), std::string::npos) << expired.out;
    // The angle brackets limit the match to the text of an element. The bare address also occurs
    // in the request's own query, which the page may repeat in its links.
    EXPECT_NE(expired.out.find(">" + server + "<"), std::string::npos);
    EXPECT_EQ(expired.out.find(">" + down + "<"), std::string::npos);
}

// lighttpd serving index.cgi and the static files on loopback.
class IndexWeb : public IndexServed {
  protected:
    // The programs are looked for before the servers start, so a machine without them skips at
    // little cost. GTEST_SKIP returns from this function only; derived fixtures therefore have to
    // ask IsSkipped() as well before they use web_.
    void SetUp() override {
        if (!servedstack::Lighttpd::available()) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        IndexServed::SetUp();
        // An ASSERT that failed in the base SetUp ended only that call. Without this line lighttpd
        // would be set up for a server address that was never filled in.
        if (HasFatalFailure()) return;
        web_ = std::make_unique<servedstack::Lighttpd>("index-web", indextest::kIndex, server);
        ASSERT_NO_FATAL_FAILURE(web_->start());
        dir_ = web_->dir;
        docs_ = web_->docs;
    }

    std::string url(const std::string& rest) const { return web_->url(rest); }
    // The calls of one test share a cookie jar: after a login through this method, later calls are
    // on that session without a Cookie header. The answer starts with the status line and headers,
    // which the tests read with header() and cookieValue().
    std::string curl(std::vector<std::string> args) { return web_->curl(std::move(args)); }

    std::unique_ptr<servedstack::Lighttpd> web_;
    std::string dir_;
    std::string docs_;
};

TEST_F(IndexWeb, LoginRedirectsToTheDeepPageAndLogoutEndsTheSession) {
    // A deep page without a session: the login form, which remembers it.
    const std::string form = curl({url("index.cgi?path=1.2.2.7&node=7")});
    EXPECT_NE(form.find("<title>Kelvun 3.8.0-5153 - Login</title>"), std::string::npos) << form;
    const size_t action = form.find("action=\"");
    ASSERT_NE(action, std::string::npos) << form;
    // action=" is 8 characters long, so the value starts at action + 8 and runs to the next quote.
    // It stands in the page as HTML, so &amp; has to become & again before curl can use it as an
    // address.
    const std::string target =
        unescape(form.substr(action + 8, form.find('"', action + 8) - action - 8));
    // The page asked for is kept as one encoded value. Left plain, its & and = would split it into
    // entries of the login page's own query, and node would be lost from the goto.
    EXPECT_NE(target.find("goto=path%3D1.2.2.7%26node%3D7"), std::string::npos) << target;
    EXPECT_EQ(form.find("name=\"SERVER\""), std::string::npos);  // one server: no server row
    EXPECT_NE(form.find("The default username is &quot;admin&quot;."), std::string::npos) << form;

    // A wrong password: the failure mark, the user name kept, the password not.
    const std::string refused =
        curl({"--data", "USERNAME=admin&PASSWD=Wr0ngPa55&TLD=&ok=OK", url(target)});
    EXPECT_NE(refused.find("Login failed - try again"), std::string::npos) << refused;
    EXPECT_NE(refused.find("value=\"admin\""), std::string::npos);
    EXPECT_EQ(refused.find("Wr0ngPa55"), std::string::npos);
    // The refused form still holds the page first asked for, so a later successful attempt can
    // lead there.
    EXPECT_NE(refused.find("goto=path%3D1.2.2.7%26node%3D7"), std::string::npos);

    // The right one: 303 to the page asked for, with the session cookie.
    const std::string login = curl(
        {"--data", std::string("USERNAME=admin&PASSWD=") + kPassword + "&TLD=&ok=OK", url(target)});
    // rfind with position 0 can match only at the very start, so this is a test for a prefix: the
    // status line must open the answer.
    EXPECT_EQ(login.rfind("HTTP/1.1 303", 0), 0u) << login;
    const std::string set = header(login, "Set-Cookie");
    EXPECT_EQ(set.rfind(cookie + "=", 0), 0u) << login;
    EXPECT_NE(set.find("HttpOnly"), std::string::npos);
    const std::string location = header(login, "Location");
    // The login request came without the cookie: the redirect carries the
    // session as well.
    const std::string id = cookieValue(login, cookie);
    // The comparison ends at "kvtoken=", so the token's value is left open here, while the path,
    // the node and the session must come in this order.
    EXPECT_EQ(location.rfind("index.cgi?path=1.2.2.7&node=7&session_id=" + id + "&kvtoken=", 0), 0u)
        << login;

    // The page with the cookie, past the login (node 7 is no node of this
    // server: the page says so), no session id in its links.
    const std::string page = curl({url(location)});
    EXPECT_NE(page.find("not found or not allowed for this login"), std::string::npos) << page;
    EXPECT_EQ(page.find("session_id="), std::string::npos);

    // Logout: 303 to the root with unsetcookie; the login page then deletes
    // the cookie, and the ended session is not taken up again.
    const std::string out = curl({url("index.cgi?path=1.4")});
    EXPECT_EQ(out.rfind("HTTP/1.1 303", 0), 0u) << out;
    EXPECT_NE(header(out, "Location").find("unsetcookie=true"), std::string::npos) << out;
    const std::string jar = readFile(dir_ + "/jar");
    // The old cookie is sent by hand from the login's answer, as a browser would that had not
    // dropped it yet. The login page must come up all the same and send a Set-Cookie for that
    // name.
    const std::string loginAgain =
        curl({"-H", "Cookie: " + cookie + "=" + cookieValue(login, cookie),
              url(header(out, "Location"))});
    EXPECT_NE(loginAgain.find("<title>Kelvun 3.8.0-5153 - Login</title>"), std::string::npos)
        << loginAgain;
    EXPECT_NE(loginAgain.find("Set-Cookie: " + cookie + "="), std::string::npos) << loginAgain;
    // This address has no unsetcookie, so nothing tells the program to ignore the cookie. The
    // login page can then come only from the session having ended on the server itself.
    const std::string stale = curl({"-H", "Cookie: " + cookie + "=" + cookieValue(login, cookie),
                                    url("index.cgi?path=1.1.1")});
    EXPECT_NE(stale.find(" - Login</title>"), std::string::npos) << stale;
    (void)jar;
}

TEST_F(IndexWeb, LoginPageInChromium) {
    // A missing browser skips the test instead of failing it; the tests that need curl alone still
    // run on such a machine.
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    const std::string shot = screenshotPath("index_login.png");
    const auto picture = chromium(dir_, "--screenshot=" + shot, url("index.cgi?path=1.1"));
    EXPECT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(fs::is_regular_file(shot));
    // A second run on the same address, since one call takes the picture and the other prints the
    // document as it stands after the scripts ran.
    const auto dom = chromium(dir_, "--dump-dom", url("index.cgi?path=1.1"));
    ASSERT_EQ(dom.status, 0) << dom.err;
    expectLoginForm(dom.out);
}

// The suite's own webserver program serving index.cgi and the client files
// on a loopback port, the CGI reaching the real front end.
class IndexWebserver : public IndexServed {
  protected:
    void SetUp() override {
        IndexServed::SetUp();
        if (HasFatalFailure()) return;
        for (const auto& entry : fs::directory_iterator(kWebDir)) {
            if (entry.is_regular_file()) {
                // Only regular files directly in the directory are copied. The file name is
                // appended without a separator, so site_.html, like site_.cgi below, has to end in
                // a slash.
                fs::copy_file(entry.path(), site_.html + entry.path().filename().string());
            }
        }
        fs::copy_file(indextest::kIndex, site_.cgi + "index.cgi");
        // The registry is written before the webserver starts, because the server's environment
        // names its directory and the CGI runs read server_list from there. It is a member so that
        // it lasts as long as the server does.
        registry_ = std::make_unique<Registry>("server_list = sz:" + server + "\n");
        // The webserver hands its KELVUN_* variables on to the CGI programs.
        web_ = std::make_unique<webtest::Server>(
            site_, std::vector<std::string>{"time_out = 60"},
            std::vector<std::string>{"KELVUN_REGISTRY_DIR=" + registry_->dir});
    }

    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp gave up early, and web_ is still null then.
        // Otherwise the server must end with 0, and its log is printed if it does not.
        if (web_) {
            EXPECT_EQ(web_->stop(), 0) << web_->log();
        }
    }

    std::string url(const std::string& rest) const {
        return "http://127.0.0.1:" + std::to_string(web_->port()) + "/" + rest;
    }

    // The requests of the webserver's log that were not answered with 200
    // (or 304 for a file the browser holds), but a missing site icon.
    std::vector<std::string> failedRequests() const {
        std::vector<std::string> failed;
        std::istringstream lines(web_->log());
        for (std::string line; std::getline(lines, line);) {
            const size_t from = line.find("INFORMATION: \"");
            if (from == std::string::npos) continue;
            const std::string entry = line.substr(from + 14);
            if (entry.rfind("GET ", 0) != 0 && entry.rfind("POST ", 0) != 0) continue;
            if (entry.find(" 200 OK\"") != std::string::npos ||
                entry.find(" 304 ") != std::string::npos) {
                continue;
            }
            // Both conditions have to hold: a site icon request that failed in some other way than
            // 404 still counts as a failure.
            if (entry.rfind("GET /favicon.ico ", 0) == 0 &&
                entry.find(" 404 Not Found\"") != std::string::npos) {
                continue;
            }
            // The whole log line is kept, so the comparison with an empty list prints the request
            // as it was logged.
            failed.push_back(line);
        }
        return failed;
    }

    webtest::Site site_;
    std::unique_ptr<Registry> registry_;
    // Members are destroyed in reverse order, so the server goes first, then the registry and the
    // site it works on.
    std::unique_ptr<webtest::Server> web_;
};

TEST_F(IndexWebserver, LoginPageInChromium) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    const std::string page = url("index.cgi?path=1.1");
    const std::string shot = screenshotPath("webserver_index_login.png");
    const auto picture = chromium(site_.root, "--screenshot=" + shot, page);
    EXPECT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(fs::is_regular_file(shot));
    // Comparing with an empty list, instead of asking for its size, makes a failure print the
    // console messages themselves.
    EXPECT_EQ(consoleErrors(picture.err), std::vector<std::string>{}) << picture.err;

    const auto dom = chromium(site_.root, "--dump-dom", page);
    ASSERT_EQ(dom.status, 0) << dom.err;
    expectLoginForm(dom.out);
    EXPECT_NE(dom.out.find("<title>Kelvun 3.8.0-5153 - Login</title>"), std::string::npos)
        << dom.out;
    EXPECT_EQ(consoleErrors(dom.err), std::vector<std::string>{}) << dom.err;
    // With a user name given the start-up script puts the focus on the
    // password field instead.
    const auto named = chromium(site_.root, "--dump-dom", page + "&username=admin");
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_NE(named.out.find("focusId(\"PASSWD\")"), std::string::npos) << named.out;
    EXPECT_NE(named.out.find("value=\"admin\""), std::string::npos) << named.out;
    EXPECT_EQ(consoleErrors(named.err), std::vector<std::string>{}) << named.err;

    // The page and the style sheet, scripts and pictures it names all came
    // through the webserver.
    const std::string log = web_->log();
    // The log shows the full query of the request, so this entry belongs to the page without a
    // user name; the later one continues with &username=admin before the client address.
    EXPECT_NE(log.find("GET /index.cgi?path=1.1 127.0.0.1 200 OK"), std::string::npos) << log;
    EXPECT_NE(log.find(".css 127.0.0.1 200 OK"), std::string::npos) << log;
    EXPECT_EQ(failedRequests(), std::vector<std::string>{}) << log;
}

// The page frame on a fixture tree under lighttpd: Main (the root domain)
// > Europe > Paris with the node web01, quick links on Main and Europe, and
// a second user without setup rights.
class IndexFrame : public IndexWeb {
  protected:
    // A node name made of the characters HTML gives a meaning to: angle brackets, both kinds of
    // quotes and the ampersand. StatusOverviewInChromium expects it back as &lt;img src=x
    // onerror=alert(1)&gt;&quot;&#39;&amp;, so a page that misses one of the five fails there.
    static constexpr const char* kHostile = "<img src=x onerror=alert(1)>\"'&";

    void SetUp() override {
        IndexWeb::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        auto s = servedstack::logIn(port.port(), "admin", kPassword);
        ASSERT_TRUE(s);
        // The grant encloses the creates and is taken back once the fixture stands, so the rest of
        // the test process runs without it.
        comquery::grantWrites(true);
        const std::string root = s->rootId();
        // The tree is built from the top down, because create returns the new object's id and the
        // next level needs it as its parent.
        europe = create(*s, root, "Domain", {text("name", "Europe")});
        paris = create(*s, europe, "Domain", {text("name", "Paris")});
        node = create(*s, paris, "Node", {text("name", "web01")});
        create(*s, paris, "Node", {text("name", kHostile)});
        create(*s, europe, "QuickLink", {text("name", "placeholder"), text("url", "")});
        create(*s, root, "QuickLink",
               {text("name", "Kelvun handbook"), text("url", "http://127.0.0.1/handbook")});
        create(*s, root, "QuickLink",
               {text("name", "Main only"), text("url", "http://127.0.0.1/main"),
                boolean("visibleInSubdomains", false)});
        create(*s, europe, "QuickLink",
               {text("name", "Europe wiki with a long name"), text("url", "http://127.0.0.1/eu"),
                boolean("openInNewWindow", false)});
        create(*s, root, "User",
               {text("name", "viewer"), text("realName", "Vera Viewer"),
                text("password", "Viewer-pass1")});
        comquery::grantWrites(false);
        // create returns a value, so a failure noted on the way does not end SetUp by itself. This
        // line turns it into a fatal one before tests run on half a tree.
        ASSERT_FALSE(HasFailure());
        // The pages run on sessions that index.cgi's test program opened, not on s, which closes
        // its work with the fixture. The viewer's login has to follow the creation of that user
        // above.
        adminId = logInAs("admin", kPassword);
        viewerId = logInAs("viewer", "Viewer-pass1");
    }

    static protocol::Property boolean(const std::string& name, bool value) {
        return servedstack::flag(name, value);
    }

    static std::string create(comquery::Session& s, const std::string& parent,
                              const std::string& cls, tqlquery::PropertyList properties) {
        return servedstack::create(s, parent, cls, std::move(properties));
    }

    // Like logIn, but for a chosen user; the name is printed on failure because SetUp calls this
    // for two accounts.
    std::string logInAs(const std::string& user, const std::string& password) {
        const Registry registry("server_list = sz:" + server + "\n");
        const auto run =
            runIndex(registry, {}, {user, password, "", "path=1.1.1"}, "", indextest::kRoadTest);
        const std::string id = cookieValue(run.out, cookie);
        EXPECT_FALSE(id.empty()) << user << run.out;
        return id;
    }

    // A page through lighttpd on the session.
    std::string page(const std::string& id, const std::string& query) {
        // The session is named in a header for each request, so one test can switch between the
        // admin and the viewer without a login in between. The query has to be percent-encoded by
        // the caller, and the answer includes the response headers.
        return curl({"-H", "Cookie: " + cookie + "=" + id, url("index.cgi?" + query)});
    }

    // europe, paris and node are object ids for queries; adminId and viewerId are session ids for
    // page().
    std::string europe, paris, node, adminId, viewerId;
};

TEST_F(IndexFrame, TabsBreadcrumbsAndQuickLinks) {
    const std::string overview = page(adminId, "path=1.1");
    EXPECT_EQ(overview.rfind("HTTP/1.1 200", 0), 0u) << overview;
    for (const char* piece :
         {">Overview<", ">Domain tree<", ">Alert list<", ">Configure<", ">System Setup<", ">Views<",
          ">Logout<", "name=\"search\"", "Logged in as", ">admin<", "Quick links",
          ">Kelvun handbook<", ">Main only<", "Overview for "}) {
        EXPECT_NE(overview.find(piece), std::string::npos) << piece << "\n" << overview;
    }
    // Europe sees its own link and the shared one of Main, not Main's own.
    const std::string inEurope = page(adminId, "path=1.1&domain=" + europe);
    EXPECT_NE(inEurope.find(">Kelvun handbook<"), std::string::npos) << inEurope;
    EXPECT_EQ(inEurope.find(">Main only<"), std::string::npos);
    // Long link names are shortened: the first 15 characters, "Europe wiki wit", stay and three
    // dots follow, 18 in all.
    EXPECT_NE(inEurope.find(">Europe wiki wit...<"), std::string::npos) << inEurope;
    // The bracket closes right after the address, so no attribute follows it. This is the link
    // created with openInNewWindow set to false.
    EXPECT_NE(inEurope.find("href=\"http://127.0.0.1/eu\" >"), std::string::npos);
    // The trail names every domain down to Paris.
    const std::string inParis = page(adminId, "path=1.1&domain=" + paris);
    const size_t eu = inParis.find(">Europe</a>");
    EXPECT_NE(eu, std::string::npos) << inParis;
    // The search starts at Europe's link, which proves the order of the trail and not just that
    // both names occur. Had Europe not been found, eu would be npos and this search would fail
    // too.
    EXPECT_NE(inParis.find(">Paris</a>", eu), std::string::npos) << inParis;

    // The node summary: its crumb, and the menu leads to the node's
    // configuration.
    const std::string summary = page(adminId, "path=1.1.1&node=" + node);
    EXPECT_NE(summary.find("Node summary for web01"), std::string::npos) << summary;
    EXPECT_NE(summary.find("path=1.2.2.4&amp;node=" + node), std::string::npos) << summary;
    const std::string config = page(adminId, "path=1.2.2.7&node=" + node);
    EXPECT_NE(config.find("path=1.1.1&amp;node=" + node), std::string::npos) << config;

    // disabletop: no tabs, no search box.
    const std::string bare = page(adminId, "path=1.1&disabletop=yes");
    EXPECT_EQ(bare.find(">Configure<"), std::string::npos) << bare;
    EXPECT_EQ(bare.find("name=\"search\""), std::string::npos);

    // The user without setup rights: no "System Setup" tab.
    const std::string viewer = page(viewerId, "path=1.1");
    EXPECT_NE(viewer.find(">viewer<"), std::string::npos) << viewer;
    EXPECT_NE(viewer.find(">Configure<"), std::string::npos);
    // Searched without brackets, so the words may not turn up anywhere on the viewer's page, be it
    // as a tab or in other text.
    EXPECT_EQ(viewer.find("System Setup"), std::string::npos);

    // A forged domain fails the request before a query is built.
    const std::string forged = page(adminId, "path=1.1&domain=1%22%7D%7CDomain*");
    EXPECT_EQ(forged.find("Exception caught"), std::string::npos) << forged;
    EXPECT_NE(forged.find("not found or not allowed"), std::string::npos) << forged;
    // An unknown section is the interface error.
    EXPECT_NE(page(adminId, "path=1.8").find("Interface error"), std::string::npos);
}

TEST_F(IndexFrame, FramedOverviewInChromium) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    // Chromium starts without the test's cookie, so the session travels in the URL, together with
    // the server it belongs to.
    const std::string session = "&server=" + server + "&session_id=" + adminId;
    const std::string overview = url("index.cgi?path=1.1&domain=" + paris + session);
    const std::string shot = screenshotPath("index_frame_overview.png");
    const auto picture = chromium(dir_, "--screenshot=" + shot, overview);
    EXPECT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(fs::is_regular_file(shot));
    EXPECT_EQ(consoleErrors(picture.err), std::vector<std::string>{}) << picture.err;
    const auto dom = chromium(dir_, "--dump-dom", overview);
    ASSERT_EQ(dom.status, 0) << dom.err;
    for (const char* piece : {">Overview<", ">Configure<", ">Views<", ">Logout<", ">Europe</a>",
                              ">Paris</a>", "Quick links", ">Kelvun handbook<"}) {
        EXPECT_NE(dom.out.find(piece), std::string::npos) << piece << "\n" << dom.out;
    }

    const std::string pda = url("index.cgi?path=1.1&PDA=true&domain=" + paris + session);
    const std::string small = screenshotPath("index_frame_overview_pda.png");
    const auto handheld = chromium(dir_, "--screenshot=" + small, pda, "240,320");
    EXPECT_EQ(handheld.status, 0) << handheld.err;
    EXPECT_TRUE(fs::is_regular_file(small));
    const auto pdaDom = chromium(dir_, "--dump-dom", pda, "240,320");
    ASSERT_EQ(pdaDom.status, 0) << pdaDom.err;
    // In the handheld layout the sections appear as bracketed words in place of the tabs, and the
    // quick links are left out, which the last check confirms.
    for (const char* piece : {"[Overview]", "[Tree]", "[Configure]", "[Setup]", ">Paris</a>"}) {
        EXPECT_NE(pdaDom.out.find(piece), std::string::npos) << piece << "\n" << pdaDom.out;
    }
    EXPECT_EQ(pdaDom.out.find("Quick links"), std::string::npos);
}

// The status section in the frame: the overview and a node's page.
TEST_F(IndexFrame, StatusOverviewInChromium) {
    const std::string html = page(adminId, "path=1.1&domain=" + paris);
    EXPECT_NE(html.find(">web01</a>"), std::string::npos) << html;
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;"), std::string::npos)
        << html;
    // This is the source as sent, where an unescaped name would stand exactly as it was stored,
    // without quotes around x.
    EXPECT_EQ(html.find("<img src=x"), std::string::npos);
    EXPECT_NE(html.find(">Network<"), std::string::npos);
    EXPECT_NE(html.find("path=1.1&amp;domain=" + europe), std::string::npos);
    // The checks on the page's source come first, so they also run on a machine where the browser
    // is missing.
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    const std::string session = "&server=" + server + "&session_id=" + adminId;
    struct Shot {
        std::string name;
        std::string query;
        // The browser window's width and height, separated by a comma.
        std::string size;
    };
    const Shot shots[] = {
        {"status_overview.png", "path=1.1&domain=" + paris, "1024,768"},
        {"status_overview_root.png", "path=1.1", "1024,768"},
        {"status_overview_pda.png", "path=1.1&PDA=true&domain=" + paris, "240,320"},
        {"status_node_info.png", "path=1.1.7&node=" + node, "1024,768"},
    };
    for (const Shot& s : shots) {
        const std::string page = url("index.cgi?" + s.query + session);
        const std::string shot = screenshotPath(s.name);
        const auto picture = chromium(dir_, "--screenshot=" + shot, page, s.size);
        EXPECT_EQ(picture.status, 0) << picture.err;
        EXPECT_TRUE(fs::is_regular_file(shot));
        EXPECT_EQ(consoleErrors(picture.err), std::vector<std::string>{}) << picture.err;
        const auto dom = chromium(dir_, "--dump-dom", page, s.size);
        ASSERT_EQ(dom.status, 0) << dom.err;
        // A dumped document is written anew from the browser's tree, with quotes around attribute
        // values. An img element that came out of the node's name would therefore read src="x"
        // here, unlike the src=x of the raw source.
        EXPECT_EQ(dom.out.find("<img src=\"x\""), std::string::npos) << dom.out;
        EXPECT_EQ(consoleErrors(dom.err), std::vector<std::string>{}) << dom.err;
    }
    // The node's page: its frame with the tabs and its title line.
    const std::string info = page(adminId, "path=1.1.7&node=" + node);
    EXPECT_NE(info.find("Node: web01"), std::string::npos) << info;
    // The node's tabs are pictures, so their names are found in the alt texts and not as the text
    // of a link.
    EXPECT_NE(info.find("alt=\"Node info\""), std::string::npos) << info;
    EXPECT_NE(info.find("class=\"tabbedview\""), std::string::npos) << info;
}

// The pages of one node on the fixture tree: web01 with a network check and
// an agent group of two checks, db01 in planned downtime for two hours.
class NodePagesFrame : public IndexFrame {
  protected:
    void SetUp() override {
        IndexFrame::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        auto s = servedstack::logIn(port.port(), "admin", kPassword);
        ASSERT_TRUE(s);
        comquery::grantWrites(true);
        protocol::Property http;
        tql::encode(http, "remoteType", 0x10004, uint32_t{1});
        // The groups node.0 and node.1 are used as parents without being created here; they are
        // there once the node exists. The tests address them the same way through checkgroup.
        create(*s, node + ".0", "Check", {text("remoteName", "127.0.0.1"), http});
        disks = create(*s, node + ".1", "CheckGroup",
                       {text("agentId", "disks"), text("name", "Disks")});
        cDrive = create(*s, disks, "Check", agentCheck("c_drive", "C: free"));
        dDrive = create(*s, disks, "Check", agentCheck("d_drive", "D: free"));
        db = create(*s, paris, "Node", {text("name", "db01")});
        const std::string plan = create(*s, db, "Plan", {text("name", "maintenance")});
        protocol::Property end;
        // The end lies 7200 seconds, two hours, after the set-up, so the downtime is still running
        // when the pages are fetched. It is what the "Down until" line of db01 rests on.
        tql::encode(end, "endTime", 5, int64_t{::time(nullptr) + 7200});
        create(*s, plan, "UnexpectedEvent", {end, boolean("active", true)});
        comquery::grantWrites(false);
        ASSERT_FALSE(HasFailure());
    }

    static tqlquery::PropertyList agentCheck(const std::string& id, const std::string& label) {
        protocol::Property type;
        tql::encode(type, "checkType", 0x10012, uint32_t{2});
        // The id serves as both agentId and name, while the label is the text the pages show, so
        // tests look for "C: free" and not for c_drive.
        return {text("agentId", id), text("name", id), text("label", label), type,
                boolean("active", true)};
    }

    // A node page in its frame.
    std::string nodePage(const std::string& query) { return page(adminId, query); }

    std::string disks, db, cDrive, dDrive;
};

TEST_F(NodePagesFrame, SummaryChecksAndLogServed) {
    const std::string summary = nodePage("path=1.1.1&node=" + node);
    EXPECT_EQ(summary.rfind("HTTP/1.1 200", 0), 0u) << summary;
    // Inside the node's frame: its title and tabs, the agent group's tab.
    for (const char* piece :
         {"Node: web01", "alt=\"Summary\"", "alt=\"AgentChecks\"", "alt=\"Incident log\"",
          "class=\"stattable\"", "NetChecks", "AgentChecks", "SnmpChecks",
          "action=\"index.cgi?path=1.1.1.2&amp;node="}) {
        EXPECT_NE(summary.find(piece), std::string::npos) << piece << "\n" << summary;
    }
    const std::string down = nodePage("path=1.1.1&node=" + db);
    EXPECT_NE(down.find("Down until "), std::string::npos) << down;
    EXPECT_NE(down.find("Status: Node is down for maintenance"), std::string::npos) << down;

    const std::string net = nodePage("path=1.1.2&node=" + node + "&checkgroup=" + node + ".0");
    EXPECT_NE(net.find("class=\"checklisting\""), std::string::npos) << net;
    EXPECT_NE(net.find("name=\"ids\""), std::string::npos) << net;
    EXPECT_NE(net.find("id=\"buttonline\""), std::string::npos) << net;
    const std::string agent = nodePage("path=1.1.3&node=" + node + "&checkgroup=" + node + ".1");
    EXPECT_NE(agent.find("Select all:"), std::string::npos) << agent;
    EXPECT_NE(agent.find("Disks"), std::string::npos) << agent;
    EXPECT_LT(agent.find("C: free"), agent.find("D: free")) << agent;

    const std::string log = nodePage("path=1.1.6&node=" + node);
    EXPECT_NE(log.find("Incident log"), std::string::npos) << log;
    EXPECT_NE(log.find("alt=\"Current\""), std::string::npos) << log;

    // Forged ids fail the request with the parse error before a select.
    for (const std::string& bad :
         {std::string("1%22%7D%7CDomain*"), std::string("1.2%20"), std::string("%3Cscript%3E")}) {
        for (const std::string& query :
             {"path=1.1.1&node=" + bad, "path=1.1.3&node=" + node + "&checkgroup=" + bad,
              "path=1.1.6&node=" + bad}) {
            // Three bad ids in three queries make nine requests. "1.2%20" is a well-formed id but
            // for a space at its end, so it shows that the whole value is parsed. "%3Cscript%3E"
            // decodes to a tag, which must not come back in the message.
            const std::string forged = nodePage(query);
            EXPECT_NE(forged.find("not found or not allowed"), std::string::npos)
                << query << forged;
            EXPECT_EQ(forged.find("<script>"), std::string::npos) << forged;
        }
    }
}

// The summary's select of listed checks on the real query engine: the node
// comes back with the listed checks below it, and only those make rows.
TEST_F(NodePagesFrame, ProblemChecksSelectOnTheServer) {
    auto s = servedstack::logIn(port.port(), "admin", kPassword);
    ASSERT_TRUE(s);
    // Used twice in the query, once for the checks and once for the node itself, so the two halves
    // ask for the same plans.
    const std::string P =
        "Plan > (WeekPlanner! > DayPlanner! > Event! | ExpectedEvent! | UnexpectedEvent!)";
    // The filter holds two ids, d_drive's and the node's. c_drive sits in the same group but is
    // not listed, so its missing row shows that the filter decides and not the position in the
    // tree.
    const std::string query =
        ".$ > CheckGroup* > Check*[longLabel, infoUrl, comment, acknowledgeAlerts] > "
        "(.$[longLabel, treeLabel, infoUrl, comment, acknowledgeAlerts] { id in { \"" +
        dDrive + "\", \"" + node +
        "\" } } > (CheckSummary[explanation, result] | "
        "ScoreInfo[status] | " +
        P +
        " | ActionConnection { active = true }) : "
        "ActionConnection { active = true } | ScoreInfo[status] | CheckSummary[explanation, "
        "result] | " +
        P + ")";
    auto* select = new tqlquery::Select(node, query, 0u);
    s->send(*select);
    ASSERT_EQ(s->await(*select), 0);
    tqlquery::Object& seen = select->find_result(node);
    auto* table = new cgi::tabular(false, "100%");
    std::vector<const tqlquery::Object*> plans;
    auto* box = new cgi::SelectionCheckBox("", "");
    cgi::SelectionCheckBox* slot = box;
    // cgi::style() takes no argument, so the style that render is given below has to be set
    // beforehand.
    cgi::presetStyle(cgi::kNormalStyle);
    cgi::status::add_check_rows(*table, seen, cgi::pagepath::fromQuery("path=1.1.1&node=" + node),
                                "1.1.1.1", plans, false, slot, nullptr);
    std::ostringstream out;
    cgi::RenderState state{cgi::kBodyPass, 0, true, 0};
    table->render(out, state, cgi::style());
    // seen is a reference into the select's results and the rows were built from it, so the
    // release waits until the table has been rendered.
    select->release();
    EXPECT_NE(out.str().find("D: free"), std::string::npos) << out.str();
    // The tick box submits the check's id under the name ids, the same name the acknowledge form
    // below posts.
    EXPECT_NE(out.str().find("value=\"" + dDrive + "\" name=\"ids\""), std::string::npos)
        << out.str();
    EXPECT_EQ(out.str().find("value=\"" + cDrive + "\""), std::string::npos) << out.str();
}

TEST_F(NodePagesFrame, NodeSummaryInChromium) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    const std::string session = "&server=" + server + "&session_id=" + adminId;
    struct Shot {
        std::string name;
        std::string query;
        std::string size;
    };
    const Shot shots[] = {
        {"status_node_summary.png", "path=1.1.1&node=" + node, "1024,768"},
        {"status_node_summary_down.png", "path=1.1.1&node=" + db, "1024,768"},
        {"status_node_summary_pda.png", "path=1.1.1&PDA=true&node=" + node, "240,320"},
        {"status_agent_checks.png", "path=1.1.3&node=" + node + "&checkgroup=" + node + ".1",
         "1024,768"},
    };
    for (const Shot& s : shots) {
        const std::string page = url("index.cgi?" + s.query + session);
        const std::string shot = screenshotPath(s.name);
        const auto picture = chromium(dir_, "--screenshot=" + shot, page, s.size);
        EXPECT_EQ(picture.status, 0) << picture.err;
        EXPECT_TRUE(fs::is_regular_file(shot));
        EXPECT_EQ(consoleErrors(picture.err), std::vector<std::string>{}) << picture.err;
        const auto dom = chromium(dir_, "--dump-dom", page, s.size);
        ASSERT_EQ(dom.status, 0) << dom.err;
        EXPECT_EQ(consoleErrors(dom.err), std::vector<std::string>{}) << dom.err;
        // The four pages, the handheld one included, share this table class and the title line, so
        // one pair of checks fits them all.
        EXPECT_NE(dom.out.find("stattable"), std::string::npos) << s.name << dom.out;
        EXPECT_NE(dom.out.find("Node: "), std::string::npos) << s.name << dom.out;
    }
}

}  // namespace

// The acting status pages and the history page on the fixture tree, through
// index.cgi and graphimage.cgi under lighttpd: web01's two agent checks
// acknowledge their alerts.
class StatusActionsServed : public NodePagesFrame {
  protected:
    void SetUp() override {
        NodePagesFrame::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // The history page names its pictures by a relative address, graphimage.cgi?..., so the
        // program has to lie beside index.cgi in the served directory.
        fs::copy_file(std::string(KELVUN_BIN_DIR) + "/graphimage.cgi", docs_ + "/graphimage.cgi");
        // This session is kept in a member, unlike those the parent fixtures open in their SetUp,
        // because acknowledged() reads the database through it while the test runs.
        s = comquery::login(
            [](const std::string& host, uint16_t p) {
                return std::unique_ptr<old_protocol::BasicIo>(old_protocol::openBufferIo(host, p));
            },
            "127.0.0.1", port.port(), "127.0.0.1", "admin", kPassword, "");
        ASSERT_TRUE(s);
        comquery::grantWrites(true);
        for (const char* name : {"c_drive", "d_drive"}) {
            // The suffix keeps the new checks apart from c_drive and d_drive, which are already in
            // this group: c_drive becomes c_drive_ack with the label "c_drive acked", the text the
            // history page shows.
            tqlquery::PropertyList properties =
                agentCheck(std::string(name) + "_ack", std::string(name) + " acked");
            properties.push_back(boolean("acknowledgeAlerts", true));
            checks.push_back(create(*s, disks, "Check", std::move(properties)));
        }
        comquery::grantWrites(false);
        ASSERT_FALSE(HasFailure());
    }

    // Whether the check's lastAcknowledge holds a time.
    bool acknowledged(const std::string& id) {
        // A new select is sent for each call, so the answer is the state at that moment and not
        // one read before the post.
        servedstack::Held<tqlquery::Select> select(id, ".[lastAcknowledge]", 0u);
        s->send(*select);
        EXPECT_EQ(s->await(*select), 0);
        // A check that is not found, one without the property and one whose property is null all
        // count as not acknowledged.
        const tqlquery::Object* check = select->find_result_opt(id);
        return check != nullptr && check->has("lastAcknowledge") &&
               !check->is_null("lastAcknowledge");
    }

    std::string post(const std::string& query, const std::string& body) {
        // curl sends a POST with the form content type once --data is given. The body is passed on
        // as it stands, so values in it must already be encoded.
        return curl(
            {"-H", "Cookie: " + cookie + "=" + adminId, "--data", body, url("index.cgi?" + query)});
    }

    // Collects the values of the inputs with this name as a piece of a form body. From each name
    // attribute it goes back to the nearest value=" (7 characters), takes the text up to the
    // closing quote, undoes the HTML escaping and encodes it for the form: value="5,9" name="ids"
    // gives &ids=5%2C9. The value attribute must stand directly before the name. The result starts
    // with & for appending, or is empty if nothing matched.
    static std::string hiddenValues(const std::string& page, const std::string& name) {
        std::string out;
        const std::string tail = "\" name=\"" + name + "\"";
        for (size_t at = page.find(tail); at != std::string::npos; at = page.find(tail, at + 1)) {
            const size_t open = page.rfind("value=\"", at);
            out +=
                "&" + name + "=" + cgi::urlEncode(unescape(page.substr(open + 7, at - open - 7)));
        }
        return out;
    }

    std::unique_ptr<comquery::Session> s;
    // The ids of the two acknowledging checks in the order of the loop above, c_drive first.
    std::vector<std::string> checks;
};

TEST_F(StatusActionsServed, TwoTickedChecksAreAcknowledgedWithTheFormTokenOnly) {
    const std::string list = "path=1.1.3.2&node=" + node + "&checkgroup=" + disks;
    const std::string confirm =
        post(list, "ids=" + checks[0] + "&ids=" + checks[1] + "&ack_sel=Acknowledge");
    EXPECT_NE(confirm.find("Are you sure that you want to acknowledge 2 alerts?"),
              std::string::npos)
        << confirm;
    EXPECT_NE(confirm.find("Never"), std::string::npos) << confirm;
    const std::string references = hiddenValues(confirm, "ids");
    // The confirmation does not repeat the bare ids: each value continues with a comma and more
    // text. The act below therefore has to post the values taken from the page and not the ids the
    // list was sent.
    ASSERT_NE(references.find(checks[0] + "%2C"), std::string::npos) << references << confirm;
    ASSERT_NE(references.find(checks[1] + "%2C"), std::string::npos) << references;
    // Already in the form "&kvtoken=..." and ready to append to a body.
    const std::string token = hiddenValues(confirm, "kvtoken");
    ASSERT_FALSE(token.empty()) << confirm;

    // A forged post without the token, then with a wrong one: the failure
    // page, nothing acknowledged.
    const std::string act = "path=1.1.3.2.1&node=" + node + "&checkgroup=" + disks;
    const std::string forged = post(act, "comment=forged" + references);
    // A carried-out acknowledgement answers with a 303, so its absence marks the refusal. The page
    // alone proves little, which is why the database is asked afterwards.
    EXPECT_EQ(forged.find("HTTP/1.1 303"), std::string::npos) << forged;
    const std::string wrong = post(act, "comment=forged" + references + "&kvtoken=00ff");
    EXPECT_EQ(wrong.find("HTTP/1.1 303"), std::string::npos) << wrong;
    EXPECT_FALSE(acknowledged(checks[0]));
    EXPECT_FALSE(acknowledged(checks[1]));

    // The form as the confirmation posts it: back to the list page.
    const std::string done = post(act, "comment=seen+it" + references + token);
    EXPECT_EQ(done.rfind("HTTP/1.1 303", 0), 0u) << done;
    EXPECT_NE(header(done, "Location").find("path=1.1.3&"), std::string::npos) << done;
    EXPECT_TRUE(acknowledged(checks[0]));
    EXPECT_TRUE(acknowledged(checks[1]));
    // The confirmation now shows when.
    const std::string again = post(list, "ids=" + checks[0] + "&ack_sel=Acknowledge");
    // The first confirmation showed "Never" for checks without an acknowledgement. Only the one
    // just acknowledged is asked for here, so the word must be gone and an age must stand in its
    // place.
    EXPECT_EQ(again.find("Never"), std::string::npos) << again;
    EXPECT_NE(again.find(" ago\n"), std::string::npos) << again;
}

TEST_F(StatusActionsServed, HistoryPageInChromium) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    const std::string session = "&server=" + server + "&session_id=" + adminId;
    const std::string history = url("index.cgi?path=1.1.3.1&node=" + node + "&checkgroup=" + disks +
                                    "&check=" + checks[0] + session);
    const std::string shot = screenshotPath("status_history.png");
    const auto picture = chromium(dir_, "--screenshot=" + shot, history, "1024,1400");
    EXPECT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(fs::is_regular_file(shot));
    const auto dom = chromium(dir_, "--dump-dom", history, "1024,1400");
    ASSERT_EQ(dom.status, 0) << dom.err;
    // Three graphs (one hour, one day, one week), each a picture of
    // graphimage.cgi of the check with its own variable store.
    std::vector<std::string> sources;
    for (size_t at = dom.out.find("src=\"graphimage.cgi?"); at != std::string::npos;
         at = dom.out.find("src=\"graphimage.cgi?", at + 1)) {
        // src=" is 5 characters long, so the address runs from at + 5 to the next quote. The
        // dumped document still holds &amp; in it, hence the unescape.
        sources.push_back(unescape(dom.out.substr(at + 5, dom.out.find('"', at + 5) - at - 5)));
    }
    // The loop below reads three entries by index, so a different number has to stop the test
    // here.
    ASSERT_EQ(sources.size(), 3u) << dom.out;
    // In seconds: 3600 is one hour, 86400 is 24 of them and 604800 is seven days. The list follows
    // the order of the pictures on the page, and the & on both sides makes the whole value count.
    const char* spans[] = {"&span=3600&", "&span=86400&", "&span=604800&"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sources[i].rfind("graphimage.cgi?check=" + checks[0] + "&", 0), 0u) << sources[i];
        EXPECT_NE(sources[i].find(spans[i]), std::string::npos) << sources[i];
        EXPECT_NE(sources[i].find("&store="), std::string::npos) << sources[i];
        // A picture only reads data, so its address needs no form token and must not spread it.
        EXPECT_EQ(sources[i].find("kvtoken"), std::string::npos) << sources[i];
        // The graph program answers the address with a picture.
        const std::string image =
            curl({"-H", "Cookie: " + cookie + "=" + adminId, url(sources[i])});
        // The type is found in the headers that curl prints before the body. The body is binary,
        // so a failure prints no more than the first 400 characters.
        EXPECT_NE(image.find("image/png"), std::string::npos) << sources[i] << "\n"
                                                              << image.substr(0, 400);
    }
    EXPECT_NE(dom.out.find("History of c_drive acked"), std::string::npos) << dom.out;
}
