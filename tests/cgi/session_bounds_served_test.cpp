// What a user's pages keep in the front end, and how they answer a link
// that is out of date, through the real index.cgi and graphimage.cgi behind
// lighttpd on loopback against the real front end under kelvund, the
// editor's forms laid out by the shipped layout file. A read-only user who
// opens a history page 1,100 times gets it with its graphs every time, in a
// second session too; a thousand selections of 5,000 nodes leave the front
// end's memory bounded; a Move, a Delete and a path's Test without the
// session's form token are refused in their own boxes; a Move loaded again
// says the nodes are there; the node form refuses a day the month lacks and
// an end of its downtime that has passed. Three users who log in 64 times
// each and keep ten selections in every session leave the front end within
// their bound, a selection let go for newer ones is gone from its page, and
// a session that a newer login of its user ended says so on the login page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/nodeconfig/selection_pages.h"
#include "cgi/query_requests.h"
#include "common/text_parse.h"
#include "common/time_text.h"
#include "common/time_zone.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/program_run.h"
#include "tests/cgi/served_browser.h"
#include "tests/support/served_stack.h"
#include "tql/value_codec.h"

namespace {

namespace fs = std::filesystem;
using cgitest::has;
using servedbrowser::Browser;
using servedbrowser::Form;
using servedbrowser::formAt;
using servedbrowser::linkTo;
using servedbrowser::textOf;
using servedstack::fieldOf;

const char* const kPassword = "session-bounds";
const char* const kUserPassword = "Viewer-pass1";
constexpr uint32_t kServiceType = 0x10004;
// The texts of the interface's failure page and of its not-found page.
const char* const kBugPage = "Exception caught";

// What the stores of one user's sessions may take of the front end's
// memory together.
constexpr long kUserBoundKilobytes = 4 * 1024;
// The text of the login page for a session ended by a newer login.
const char* const kEndedByNewerLogin =
    "This session was ended by a newer login of this user; a user holds at most 64 sessions.";

// The resident memory of the process in kilobytes, 0 when unknown.
long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

class SessionBoundsServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        if (!servedstack::Lighttpd::available()) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
        ASSERT_NO_FATAL_FAILURE(startServers(
            kPassword, {},
            {{"layout_conf",
              "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\""}}));
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword));
        comquery::grantWrites(false);
        web = std::make_unique<servedstack::Lighttpd>("session-bounds", indextest::kIndex,
                                                      serverAddress());
        // The history pages' pictures and their zoom data.
        fs::copy_file(std::string(KELVUN_BIN_DIR) + "/graphimage.cgi",
                      web->docs + "/graphimage.cgi");
        ASSERT_NO_FATAL_FAILURE(web->start());
        admin = std::make_unique<Browser>(*web, "admin");
        ASSERT_NO_FATAL_FAILURE(admin->logIn("admin", kPassword, ""));
    }

    std::size_t countBelow(const std::string& parent, const std::string& query) {
        const auto found = find(parent, query);
        return found == nullptr ? 0 : found->children().size();
    }

    Form editorForm(const std::string& page) {
        Form form = formAt(page, "id=\"generic_form\"");
        EXPECT_FALSE(form.action.empty()) << "no editor form: " << textOf(page);
        return form;
    }
    void fill(Form& form, const std::string& property, const std::string& value) {
        const std::string name = fieldOf(form, property);
        ASSERT_FALSE(name.empty()) << "no field for " << property;
        form.value(name) = value;
    }

    std::string addDomain(const std::string& name) {
        const std::string page = admin->get("index.cgi?path=1.2.1.1");
        Form form = editorForm(page);
        fill(form, "name", name);
        const std::string saved = admin->submit(form, "ok");
        const std::string domain =
            firstBelow(session->rootId(), ". > Domain{name=\"" + name + "\"}");
        EXPECT_FALSE(domain.empty()) << textOf(saved);
        return domain;
    }
    // A user of the domain made through "Add user", who may read and, with
    // the capabilities named, more.
    std::string addUser(const std::string& domain, const std::string& login,
                        const std::string& realName,
                        const std::vector<std::string>& capabilities) {
        const std::string page = admin->get("index.cgi?path=1.2.3.1&domain=" + domain);
        Form form = editorForm(page);
        fill(form, "name", login);
        fill(form, "realName", realName);
        fill(form, "password", kUserPassword);
        form.value(fieldOf(form, "password") + "again") = kUserPassword;
        fill(form, "capRead", "on");
        for (const std::string& capability : capabilities) fill(form, capability, "on");
        const std::string saved = admin->submit(form, "ok");
        const std::string user = firstBelow(domain, ". > User{name=\"" + login + "\"}");
        EXPECT_FALSE(user.empty()) << textOf(saved);
        return user;
    }
    // A user of the domain who may read and nothing more.
    std::string addReader(const std::string& domain, const std::string& login) {
        return addUser(domain, login, "Vera Viewer", {});
    }
    // Nodes of the domain made through the test's session: hundreds of
    // forms would show nothing more.
    std::vector<std::string> nodes(const std::string& domain, int count) {
        comquery::grantWrites(true);
        std::vector<std::string> made;
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "10.%d.%d.%d", i / 62500, i / 250 % 250, i % 250 + 1);
            made.push_back(servedstack::create(*session, domain, "Node",
                                               {servedstack::text("name", name)}));
            if (::testing::Test::HasFailure()) break;
        }
        comquery::grantWrites(false);
        return made;
    }

    // A user of the domain who may change its nodes.
    std::string addNodeUser(const std::string& domain, const std::string& login) {
        return addUser(domain, login, "Nora Nodes", {"capNodes"});
    }

    // The Move form of the domain's tree as the browser's session is served
    // it, every one of the nodes ticked, written url-encoded to a file of
    // the run: the body that the browser posts.
    std::string moveBody(const Browser& browser, const std::string& domain,
                         const tqlquery::Object& listed, const std::string& name, Form& form) {
        const std::string tree = browser.get("index.cgi?path=1.2&domain=" + domain);
        form = formAt(tree, "name=\"move_sel\"");
        EXPECT_FALSE(form.action.empty()) << textOf(tree).substr(0, 2000);
        std::erase_if(form.fields, [](const auto& f) { return f.first == "selection"; });
        for (const auto& node : listed.children())
            form.fields.emplace_back("selection", node->id() + ":" + node->version());
        form.fields.emplace_back("move_sel.x", "8");
        form.fields.emplace_back("move_sel.y", "8");
        std::string encoded;
        for (const auto& [field, value] : form.fields) {
            if (!encoded.empty()) encoded += '&';
            encoded += field + "=";
            for (const unsigned char c : value) {
                if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
                    encoded += static_cast<char>(c);
                } else {
                    char hex[4];
                    std::snprintf(hex, sizeof hex, "%%%02X", c);
                    encoded += hex;
                }
            }
        }
        const std::string body = web->dir + "/" + name + ".body";
        std::ofstream(body) << encoded;
        return body;
    }

    // The page as the session of that cookie value gets it, with no jar:
    // views of several threads at once.
    std::string view(const std::string& sessionId, const std::string& target,
                     const std::vector<std::string>& more = {}) const {
        std::vector<std::string> args{servedstack::kCurl, "--silent", "--show-error",
                                      "--max-time", "120", "--include", "-H",
                                      "Cookie: KelvunSession" + web->server + "=" + sessionId};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(web->url(target));
        const auto result = cgitest::runProgram(args, {"PATH=/usr/bin:/bin"}, "", 150);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }

    // The page as served, screenshotted in Chromium beside the client files.
    void screenshot(const std::string& answer, const std::string& name) {
        servedstack::screenshotAnswer(*web, answer, name, "1024,900");
    }

    // Three users' 64 logins each, ten selections of 5,000 entries a login.
    void sixtyFourLoginsOfThreeUsers();

    std::unique_ptr<servedstack::Lighttpd> web;
    std::unique_ptr<Browser> admin;
};

// The page's text as a person reads it.
std::string plainText(const std::string& page) { return servedstack::unescape(textOf(page)); }

// The graph pictures of a history page and their zoom stores.
struct Graphs {
    int pictures = 0;
    int zoomed = 0;
    std::vector<std::string> sources;
};
Graphs graphsOf(const std::string& page) {
    Graphs g;
    static const std::regex picture("<img\\b[^>]*src=\"(graphimage\\.cgi\\?[^\"]*)\"[^>]*>");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), picture);
         it != std::sregex_iterator(); ++it) {
        ++g.pictures;
        const std::string source = servedstack::unescape((*it)[1]);
        g.sources.push_back(source);
        if (has(source, "&store=") && has(it->str(), "fetchZoomInfo")) ++g.zoomed;
    }
    return g;
}

// A read-only user opens a check's history page 1,100 times, four views at
// a time, as a script or a person paging quickly through tabs would: each
// view is drawn with its three graphs, and the session's older zoom stores
// make room for the new ones instead of the page being refused; a second
// session of the user draws it with its zoom too, and the zoom data of the
// last view is served.
TEST_F(SessionBoundsServed, AReadOnlyUsersHistoryPageIsDrawnHoweverOftenItIsOpened) {
    const std::string lab = addDomain("Lab");
    ASSERT_FALSE(lab.empty());
    ASSERT_FALSE(addReader(lab, "viewer").empty());
    const std::vector<std::string> made = nodes(lab, 1);
    ASSERT_EQ(made.size(), 1u);
    comquery::grantWrites(true);
    const std::string check =
        servedstack::create(*session, made.front() + ".0", "Check",
                            {servedstack::enumeration("remoteType", kServiceType, 2),
                             servedstack::text("remoteName", "127.0.0.1")});
    comquery::grantWrites(false);
    ASSERT_FALSE(HasFailure());

    Browser reader(*web, "viewer");
    ASSERT_NO_FATAL_FAILURE(reader.logIn("viewer", kUserPassword, "Lab"));
    const std::string id = reader.sessionId();
    const std::string history = "index.cgi?path=1.1.2.1&node=" + made.front() + "&check=" + check;
    constexpr int kViews = 1100;
    constexpr int kAtOnce = 4;
    std::atomic<int> next{0}, drawn{0}, zoomed{0};
    std::vector<std::string> wrong(kAtOnce);
    std::vector<std::thread> viewers;
    for (int t = 0; t < kAtOnce; ++t) {
        viewers.emplace_back([&, t] {
            for (int n = next++; n < kViews; n = next++) {
                const std::string page = view(id, history);
                const Graphs graphs = graphsOf(page);
                if (graphs.pictures == 3 && !has(page, kBugPage) &&
                    servedbrowser::lastStatus(page) == "200") {
                    ++drawn;
                    if (graphs.zoomed == 3) ++zoomed;
                } else if (wrong[t].empty()) {
                    wrong[t] = "view " + std::to_string(n) + ": " + textOf(page).substr(0, 1500);
                }
            }
        });
    }
    for (std::thread& v : viewers) v.join();
    EXPECT_EQ(drawn.load(), kViews) << wrong[0] << wrong[1] << wrong[2] << wrong[3];
    // The server makes room in the session: every view zooms.
    EXPECT_EQ(zoomed.load(), kViews);

    Browser again(*web, "viewer-again");
    ASSERT_NO_FATAL_FAILURE(again.logIn("viewer", kUserPassword, "Lab"));
    const std::string page = again.get(history);
    const Graphs graphs = graphsOf(page);
    EXPECT_EQ(graphs.pictures, 3) << textOf(page);
    EXPECT_EQ(graphs.zoomed, 3) << textOf(page);
    screenshot(page, "history_after_many_views");
    // The picture, then its zoom data, as the page's script asks for them.
    ASSERT_FALSE(graphs.sources.empty());
    const std::string picture = view(again.sessionId(), graphs.sources.front());
    EXPECT_EQ(servedbrowser::lastStatus(picture), "200") << picture.substr(0, 400);
    EXPECT_TRUE(has(picture, "\r\ncontent-type: image/png\r\n") ||
                has(picture, "\r\nContent-Type: image/png\r\n"))
        << picture.substr(0, 400);
    std::smatch store;
    ASSERT_TRUE(std::regex_search(graphs.sources.front(), store, std::regex("&store=([0-9]+)")));
    const std::string zoom = view(again.sessionId(), "graphimage.cgi?xmlstore=&store=" + store[1].str());
    EXPECT_TRUE(has(zoom, "<CartesianGraph canZoom=\"true\"")) << zoom;
}

// A thousand selections of 5,000 nodes posted by one user, four at a time,
// through the tree's form with its Move button: each one is kept (its
// destination page follows), and the front end grows by less than 30 MB
// however many were posted, the session letting its older selections go.
TEST_F(SessionBoundsServed, AThousandSelectionsOfFiveThousandNodesLeaveTheFrontEndBounded) {
    const std::string lab = addDomain("Lab");
    ASSERT_FALSE(lab.empty());
    const std::vector<std::string> made = nodes(lab, 5000);
    ASSERT_EQ(made.size(), 5000u);
    const auto listed = find(lab, ". > Node");
    ASSERT_NE(listed, nullptr);
    ASSERT_EQ(listed->children().size(), 5000u);

    // The body once, posted as it is by every request.
    Form form;
    const std::string body = moveBody(*admin, lab, *listed, "selection", form);
    ASSERT_FALSE(form.action.empty());
    const std::string id = admin->sessionId();
    const auto post = [&] { return view(id, form.action, {"--data-binary", "@" + body}); };

    const pid_t frontEnd = d.spawnedPid("kelvun-socketio");
    ASSERT_GT(frontEnd, 0);
    // The first posts settle what any post costs once.
    for (int i = 0; i < 20; ++i) {
        const std::string kept = post();
        ASSERT_TRUE(has(servedstack::header(kept, "Location"), "selstore=")) << textOf(kept).substr(0, 1500);
    }
    const long before = residentKilobytes(frontEnd);
    ASSERT_GT(before, 0);
    constexpr int kPosts = 1000;
    constexpr int kAtOnce = 4;
    std::atomic<int> next{0}, kept{0};
    std::vector<std::string> wrong(kAtOnce);
    std::vector<std::thread> posters;
    for (int t = 0; t < kAtOnce; ++t) {
        posters.emplace_back([&, t] {
            for (int n = next++; n < kPosts; n = next++) {
                const std::string answer = post();
                if (has(servedstack::header(answer, "Location"), "path=1.2.8.1&")) {
                    ++kept;
                } else if (wrong[t].empty()) {
                    wrong[t] = "post " + std::to_string(n) + ": " + textOf(answer).substr(0, 1500);
                }
            }
        });
    }
    for (std::thread& p : posters) p.join();
    EXPECT_EQ(kept.load(), kPosts) << wrong[0] << wrong[1] << wrong[2] << wrong[3];
#if !defined(__SANITIZE_ADDRESS__)
    // (The sanitizer's runtime keeps freed blocks resident for a while:
    // a growth says nothing there.)
    const long after = residentKilobytes(frontEnd);
    EXPECT_LT(after - before, 30 * 1024) << before << " kB before, " << after << " kB after";
#endif

    // The last selection is the one kept: its destination page lists the
    // domains.
    const std::string last = post();
    const std::string destination = admin->get(
        std::regex_replace(servedstack::header(last, "Location"), std::regex("^.*/"), ""));
    EXPECT_TRUE(has(textOf(destination), "Select destination for move")) << textOf(destination);
}

// A store procedure of the selection pages, sent as they send it.
class StoreCall : public tqlquery::Call {
  public:
    using Call::Call;
    void checkSend() const override {}
    bool isWrite() const override { return false; }
    void onError(int32_t, const std::list<std::string>& texts) override {
        why = texts.empty() ? "" : texts.front();
    }
    std::string why;
};

constexpr int32_t kRequestStore = 5;
constexpr int32_t kSetStore = 6;
constexpr int32_t kGetStore = 7;

tqlquery::PropertyList storeArguments(std::optional<uint32_t> number) {
    tqlquery::PropertyList arguments(number ? 2 : 1);
    tql::encode(arguments[0], "expires", 5, int64_t{3600});
    if (number) tql::encode(arguments[1], "variableStoreNumber", 2, *number);
    return arguments;
}

// What keeping a selection got: the store's number, else the server's code
// and text.
struct Kept {
    uint32_t number = 0;
    int32_t status = 0;
    std::string why;
};

// Keeps the tree as the selection pages keep a selection: a store asked
// for, then set to the tree.
Kept keepTree(comquery::Session& s, const protocol::Object& tree) {
    Kept kept;
    servedstack::Held<StoreCall> asked(kRequestStore, storeArguments(std::nullopt),
                                       std::vector<const tqlquery::Object*>{});
    s.send(*asked);
    kept.status = s.await(*asked);
    kept.why = asked->why;
    if (kept.status != 0) return kept;
    const auto found = asked->resultProperties().find("variableStoreNumber");
    if (found == asked->resultProperties().end()) {
        kept.status = -1;
        return kept;
    }
    tql::decode(found->second, 2, kept.number);
    const tqlquery::Object stored(tree);
    servedstack::Held<StoreCall> set(kSetStore, storeArguments(kept.number),
                                     std::vector<const tqlquery::Object*>{&stored});
    s.send(*set);
    kept.status = s.await(*set);
    kept.why = set->why;
    return kept;
}

// The status of reading store number back, as a selection's page reads it.
int32_t readBack(comquery::Session& s, uint32_t number) {
    servedstack::Held<StoreCall> get(kGetStore, storeArguments(number),
                                     std::vector<const tqlquery::Object*>{});
    s.send(*get);
    return s.await(*get);
}

// Three users who may change nodes each log in 64 times and keep ten
// selections of the domain's 5,000 nodes in every session: the first
// session of each through the tree's Move button, the others through the
// same requests on the client protocol (posting 1,920 selections through
// the pages shows nothing more). The front end grows by at most twice a
// user's bound per user; the first selection of a user, let go for its
// newer ones, is gone from its page, which says so instead of failing; a
// tree larger than the bound alone is refused with the text that says what
// helps, and the user's next selection is kept. A 65th login ends the
// user's least recently used session, whose next page is the login page
// with the reason; a session id the server does not know gets the plain
// login page.
TEST_F(SessionBoundsServed, AUsersSelectionsOverItsSixtyFourLoginsStayWithinItsBound) {
    // The client layer's errors say what failed: a failure of the test, not
    // an unknown exception.
    try {
        sixtyFourLoginsOfThreeUsers();
    } catch (const error::Exception& e) {
        FAIL() << e.text();
    }
}

void SessionBoundsServed::sixtyFourLoginsOfThreeUsers() {
    const std::string lab = addDomain("Lab");
    ASSERT_FALSE(lab.empty());
    const std::vector<std::string> made = nodes(lab, 5000);
    ASSERT_EQ(made.size(), 5000u);
    const auto listed = find(lab, ". > Node");
    ASSERT_NE(listed, nullptr);
    ASSERT_EQ(listed->children().size(), 5000u);
    std::string text;
    for (const auto& node : listed->children())
        text += (text.empty() ? "" : " ") + node->id() + ":" + node->version();
    const protocol::Object tree = nodeconfig::selection_tree(text);
    // The Move forms come from the tree of a small domain: the tree of the
    // 5,000 nodes is a page whose passage through the front end would
    // weigh more than the bound measured.
    const std::string small = addDomain("Small");
    ASSERT_FALSE(small.empty());
    ASSERT_EQ(nodes(small, 1).size(), 1u);
    const std::vector<std::string> users{"nora", "nils", "nina"};
    for (const std::string& user : users)
        ASSERT_FALSE(addNodeUser(session->rootId(), user).empty());

    const pid_t frontEnd = d.spawnedPid("kelvun-socketio");
    ASSERT_GT(frontEnd, 0);
    // What any selection costs once, through the pages (whose check of the
    // 5,000 nodes passes through the front end) and the protocol: the
    // administrator's own, which stay.
    {
        Form form;
        const std::string body = moveBody(*admin, small, *listed, "admin", form);
        for (int i = 0; i < 5; ++i) {
            const std::string posted =
                view(admin->sessionId(), form.action, {"--data-binary", "@" + body});
            ASSERT_TRUE(has(servedstack::header(posted, "Location"), "selstore="))
                << textOf(posted).substr(0, 1500);
        }
    }
    for (int i = 0; i < 10; ++i) ASSERT_EQ(keepTree(*session, tree).status, 0);
    const long before = residentKilobytes(frontEnd);
    ASSERT_GT(before, 0);

    std::vector<std::unique_ptr<Browser>> browsers;
    std::vector<std::string> firstPages;
    for (std::size_t u = 0; u < users.size(); ++u) {
        browsers.push_back(std::make_unique<Browser>(*web, users[u]));
        Browser& browser = *browsers.back();
        ASSERT_NO_FATAL_FAILURE(browser.logIn(users[u], kUserPassword, ""));
        Form form;
        const std::string body = moveBody(browser, small, *listed, users[u], form);
        for (int i = 0; i < 10; ++i) {
            const std::string posted =
                view(browser.sessionId(), form.action, {"--data-binary", "@" + body});
            const std::string target = servedstack::header(posted, "Location");
            ASSERT_TRUE(has(target, "path=1.2.8.1&") && has(target, "selstore="))
                << textOf(posted).substr(0, 1500);
            if (i == 0) firstPages.push_back(std::regex_replace(target, std::regex("^.*/"), ""));
            // The newest is kept: its page lists the destinations.
            if (u == 0 && i == 9) {
                const std::string kept =
                    browser.get(std::regex_replace(target, std::regex("^.*/"), ""));
                EXPECT_TRUE(has(textOf(kept), "Select destination for move")) << textOf(kept);
            }
        }
        // The second user's sessions on the protocol stay held by their
        // connections, so that its browser's, held by none, is the one that
        // its 65th login ends, however close in time they were used.
        std::vector<std::unique_ptr<comquery::Session>> holding;
        for (uint32_t login = 2; login <= 64; ++login) {
            auto s = comquery::login(servedstack::streamFactory(), "127.0.0.1", port.port(),
                                     "127.0.0.1", users[u], kUserPassword, "");
            ASSERT_TRUE(s) << users[u] << " login " << login;
            for (int i = 0; i < 10; ++i) {
                const Kept kept = keepTree(*s, tree);
                ASSERT_EQ(kept.status, 0) << users[u] << " login " << login << ": " << kept.why;
            }
            // Else the connection closes; the session stays the user's.
            if (u == 1) holding.push_back(std::move(s));
        }
#if !defined(__SANITIZE_ADDRESS__)
        // (The sanitizer's runtime keeps freed blocks resident for a while:
        // a growth says nothing there.)
        const long after = residentKilobytes(frontEnd);
        RecordProperty("grown_kB_after_user_" + std::to_string(u + 1),
                       std::to_string(after - before));
        EXPECT_LE(after - before, 2 * kUserBoundKilobytes * static_cast<long>(u + 1))
            << u + 1 << " users: " << before << " kB before, " << after << " kB after";
#endif
        if (u == 1) {
            // A 65th login ends the browser's session, whose next page is
            // the login page that says why.
            auto newest = comquery::login(servedstack::streamFactory(), "127.0.0.1", port.port(),
                                          "127.0.0.1", users[1], kUserPassword, "");
            ASSERT_TRUE(newest);
            const std::string ended = browser.get("index.cgi?path=1.1");
            EXPECT_TRUE(has(ended, "name=\"USERNAME\"")) << plainText(ended);
            EXPECT_TRUE(has(plainText(ended), kEndedByNewerLogin)) << plainText(ended);
            screenshot(ended, "session_ended_by_newer_login");
            // Asked again, it says so again.
            EXPECT_TRUE(has(plainText(browser.get("index.cgi?path=1.1")), kEndedByNewerLogin));
            // The sessions held are the user's latest: each still opens.
            for (const auto& held : holding) {
                auto again = comquery::reopenSession(servedstack::streamFactory(), "127.0.0.1",
                                                     port.port(), held->sessionId());
                EXPECT_TRUE(again);
            }
        }
    }

    // Larger than the bound alone: five thousand texts of a kilobyte. (Its
    // message, read whole before the store can refuse it, comes after the
    // growth was measured: what reading one message may build has its own
    // bound.)
    {
        auto s = comquery::login(servedstack::streamFactory(), "127.0.0.1", port.port(),
                                 "127.0.0.1", users[2], kUserPassword, "");
        ASSERT_TRUE(s);
        protocol::Object huge;
        huge.className = "Selection";
        for (int i = 0; i < 5000; ++i) {
            auto child = std::make_unique<protocol::Object>();
            child->className = "Entry";
            auto property = std::make_unique<protocol::Property>();
            tql::encode(*property, "entry", 6, std::string(1000, 'x'));
            child->properties.emplace_back(std::move(property));
            huge.children.emplace_back(std::move(child));
        }
        const Kept refused = keepTree(*s, huge);
        EXPECT_EQ(refused.status, 14);
        EXPECT_TRUE(has(refused.why, "only a smaller one can be kept")) << refused.why;
        // The user's next selection is kept as ever.
        const Kept last = keepTree(*s, tree);
        ASSERT_EQ(last.status, 0) << last.why;
        EXPECT_EQ(readBack(*s, last.number), 0);
    }

    // The first user's first selection lapses first of its 640: it went for
    // the newer ones, and its page says that the link's object is not
    // there, no failure.
    const std::string gone = browsers[0]->get(firstPages[0]);
    EXPECT_FALSE(has(gone, kBugPage)) << plainText(gone);
    EXPECT_TRUE(has(plainText(gone), "was not found")) << plainText(gone);

    // A session that does not exist (expired, logged out) meets the plain
    // login page.
    const std::string unknown = view("0123456789abcdef0123456789abcdef", "index.cgi?path=1.1");
    EXPECT_TRUE(has(unknown, "name=\"USERNAME\"")) << plainText(unknown);
    EXPECT_FALSE(has(plainText(unknown), "ended by a newer login")) << plainText(unknown);
}

// A Move's link, a Delete's confirmation and a path's [Test] that do not
// carry the session's form token (a bookmark, a page from before a new
// login) change nothing and say so in their own boxes; a finished Move
// loaded again says that its nodes are already there.
TEST_F(SessionBoundsServed, OutOfDateLinksAreRefusedInTheirBoxesAndAReloadedMoveSaysItIsDone) {
    const std::string lab = addDomain("Lab");
    ASSERT_FALSE(lab.empty());
    // The root, which the move page offers beside Lab itself.
    const std::string far = session->rootId();
    const std::vector<std::string> made = nodes(lab, 3);
    ASSERT_EQ(made.size(), 3u);
    const std::string token = cgi::formTokenFor(admin->sessionId());
    const auto stale = [&](std::string target) {
        return std::regex_replace(target, std::regex("kvtoken=" + token), "kvtoken=" +
                                  cgi::formTokenFor("an earlier session"));
    };

    const std::string tree = admin->get("index.cgi?path=1.2&domain=" + lab);
    Form form = formAt(tree, "name=\"move_sel\"");
    ASSERT_FALSE(form.action.empty()) << plainText(tree);
    std::erase_if(form.fields, [](const auto& f) { return f.first == "selection"; });
    for (const std::string& value : servedbrowser::choices(tree, "selection")) {
        if (value.rfind(lab + ":", 0) == 0) continue;
        form.fields.emplace_back("selection", value);
    }
    const std::string destinations = admin->submit(form, "move_sel");
    const std::string target =
        linkTo(destinations, "1\\.2\\.8\\.1\\.1&amp;(?:[^\"]*&amp;)?domain=" +
                                 std::regex_replace(far, std::regex("\\."), "\\.") +
                                 "(?:&amp;[^\"]*)?");
    ASSERT_FALSE(target.empty()) << plainText(destinations);
    ASSERT_TRUE(has(target, "kvtoken=" + token)) << target;

    const std::string refused = plainText(admin->get(stale(target)));
    EXPECT_TRUE(has(refused, "Move failed")) << refused;
    EXPECT_TRUE(has(refused, "Nothing was moved: the link did not carry this session's form token"))
        << refused;
    EXPECT_FALSE(has(refused, kBugPage)) << refused;
    EXPECT_EQ(countBelow(lab, ". > Node"), 3u);

    const std::string moved = plainText(admin->get(target));
    EXPECT_TRUE(has(moved, "Successfully moved 3 nodes")) << moved;
    EXPECT_EQ(countBelow(far, ". > Node"), 3u);
    // Reload: the nodes are there, nothing failed.
    const std::string reloaded = admin->get(target);
    EXPECT_TRUE(has(plainText(reloaded), "Move successful")) << plainText(reloaded);
    EXPECT_TRUE(has(plainText(reloaded), "3 nodes were already in the domain")) << plainText(reloaded);
    EXPECT_FALSE(has(plainText(reloaded), "Someone else has updated")) << plainText(reloaded);
    screenshot(reloaded, "move_reloaded");

    // Delete: the confirmation posted with another session's token.
    const std::string farTree = admin->get("index.cgi?path=1.2&domain=" + far);
    Form remove = formAt(farTree, "name=\"del_sel\"");
    std::erase_if(remove.fields, [](const auto& f) { return f.first == "selection"; });
    for (const std::string& value : servedbrowser::choices(farTree, "selection"))
        if (value.rfind(made.front() + ":", 0) == 0) remove.fields.emplace_back("selection", value);
    const std::string confirm = admin->submit(remove, "del_sel");
    Form ok = formAt(confirm, "name=\"delobjects\"");
    ASSERT_FALSE(ok.action.empty()) << plainText(confirm);
    ok.action = stale(ok.action);
    for (auto& [name, value] : ok.fields)
        if (name == "kvtoken") value = cgi::formTokenFor("an earlier session");
    const std::string notDeleted = admin->submit(ok);
    EXPECT_TRUE(has(plainText(notDeleted), "Delete failed!")) << plainText(notDeleted);
    EXPECT_TRUE(has(plainText(notDeleted), "Nothing was deleted: the confirmation did not carry"))
        << plainText(notDeleted);
    EXPECT_FALSE(has(notDeleted, kBugPage)) << plainText(notDeleted);
    screenshot(notDeleted, "delete_stale_token");
    EXPECT_NE(find(made.front(), "."), nullptr);

    // A path's [Test] from an older page.
    const std::string user = firstBelow(session->rootId(), ". > User{name=\"admin\"}");
    ASSERT_FALSE(user.empty());
    const std::string paths = admin->get("index.cgi?path=1.2.3.2.1&user=" + user);
    const std::string add = linkTo(paths, "1\\.2\\.3\\.2\\.1\\.1&amp;template=template:0&amp;[^\"]*");
    ASSERT_FALSE(add.empty()) << plainText(paths);
    Form mail = editorForm(admin->get(add));
    fill(mail, "destination", "ops@example.org");
    admin->submit(mail, "ok");
    const std::string path = firstBelow(user, ". > AlertPath{destination=\"ops@example.org\"}");
    ASSERT_FALSE(path.empty());
    const std::string pathPage = admin->get("index.cgi?path=1.2.3.2.1&user=" + user);
    const std::string test = linkTo(pathPage, "1\\.2\\.3\\.2\\.1\\.4&amp;[^\"]*");
    ASSERT_FALSE(test.empty()) << plainText(pathPage);
    const std::string untested = admin->get(stale(test));
    EXPECT_TRUE(has(plainText(untested), "Test of path failed!")) << plainText(untested);
    EXPECT_TRUE(has(plainText(untested), "nothing was sent")) << plainText(untested);
    EXPECT_FALSE(has(untested, kBugPage)) << plainText(untested);
    const std::string tested = admin->get(test);
    EXPECT_TRUE(has(plainText(tested), "Kelvun is currently trying to send via the path")) << plainText(tested);
}

// The node form's downtime: a day the month lacks and an end that has
// passed are refused in the form's box and nothing is stored; a coming end
// is stored as typed.
TEST_F(SessionBoundsServed, TheNodeFormRefusesADowntimeEndThatCannotBe) {
    const std::vector<std::string> made = nodes(session->rootId(), 1);
    ASSERT_EQ(made.size(), 1u);
    const std::string node = made.front();
    struct Case {
        const char* date;
        const char* refusal;  // null: stored
    };
    const Case cases[] = {
        {"2027/02/30", "Day of month out of range (1-28)"},
        {"2036/02/30", "Day of month out of range (1-29)"},
        {"2020/01/01", "lies in the past"},
        {"2037/02/28", nullptr},
    };
    for (const Case& c : cases) {
        const std::string page = admin->get("index.cgi?path=1.2.2.2&node=" + node);
        Form form = editorForm(page);
        const std::string plan = fieldOf(form, "unexpected");
        ASSERT_FALSE(plan.empty()) << textOf(page);
        form.value(plan + "endsel") = "until";
        form.value(plan + "enddate") = c.date;
        form.value(plan + "endtime") = "10:00";
        const std::string answer = admin->submit(form, "ok");
        const std::string text = servedstack::unescape(textOf(answer));
        EXPECT_FALSE(has(text, kBugPage)) << text;
        const auto events = find(node, ". > Plan{name=\"unexpected\"} > UnexpectedEvent[endTime]");
        const std::size_t stored =
            events == nullptr || events->children().empty() ? 0 : events->children().front()->children().size();
        if (c.refusal != nullptr) {
            EXPECT_TRUE(has(text, "Failed to edit")) << c.date << text;
            EXPECT_TRUE(has(text, c.refusal)) << c.date << text;
            EXPECT_EQ(stored, 0u) << c.date;
            if (c.date == std::string("2027/02/30")) screenshot(answer, "downtime_day_refused");
        } else {
            ASSERT_EQ(stored, 1u) << text;
            EXPECT_EQ(date2str(events->children().front()->children().front()->get_time("endTime"), 0,
                               TimeZone(TimeZone::OWN_ZONE)),
                      "2037/02/28 10:00");
        }
    }
}

}  // namespace
