// The web interface's own links followed as a browser would, by three kinds
// of user: the administrator, a user with node rights in a domain below the
// root and a user of that domain who may only read. The real index.cgi
// behind lighttpd on loopback against the real front end under kelvund, on
// data that reaches the pages of a node view, a report and its generated
// report, a mount point, a quick link and a custom alert's template. Every
// page the links reach answers 200 with a page, never the interface's
// failure page; so does each page again with each of its object ids made
// malformed (a quote, four components), left empty, or replaced by the id
// of an object of another class. The pages of an object answer the
// not-found page for an id that names no identifier at all. Pages that
// change something when they are merely loaded (logout, the move of a
// selection, a path's test, disabling, enabling, taking over a view,
// generating a report, assigning node classes by a scan) are not followed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/pagepath.h"
#include "cgi/query_requests.h"
#include "cgi/sitemap.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/program_run.h"
#include "tests/cgi/served_browser.h"
#include "tests/support/served_stack.h"

namespace {

using cgitest::has;
using servedbrowser::Browser;
using servedbrowser::Form;
using servedbrowser::formAt;
using servedbrowser::textOf;
using servedstack::fieldOf;
using servedstack::prop;
using servedstack::text;

const char* const kPassword = "crawler";
const char* const kUserPassword = "Crawler-pass1";
constexpr uint32_t kServiceType = 0x10004;
// The addresses a run follows of one page id, and the pages of a run.
constexpr int kPerPage = 3;
constexpr std::size_t kPages = 175;

// Whether loading the page changes something: the crawler does not go
// there.
bool writesWhenLoaded(const std::string& path) {
    // 1.2.7.3 and 1.2.7.4 assign node classes by starting a scan of the
    // nodes as they load.
    static const std::set<std::string> pages = {"1.4",     "1.2.8.1.1", "1.2.3.2.1.4",
                                                "1.1.8.3", "1.5.3.4",   "1.5.3.5",
                                                "1.3.15",  "1.2.7.3",   "1.2.7.4"};
    if (pages.count(path) != 0) return true;
    const cgi::sitemap_node* node = cgi::sitemap_lookup(cgi::pagepath(path, cgi::pagepath()));
    if (node == nullptr) return false;
    for (const char* verb : {"Disable", "Enable", "Take ownership", "Generate", "Test ", "Logout"})
        if (node->title.rfind(verb, 0) == 0) return true;
    return false;
}

bool isObjectId(const std::string& value) {
    static const std::regex id("[0-9]+(\\.[0-9]+)+");
    return std::regex_match(value, id);
}

// The query's "path" and its parameters, in order.
struct Query {
    std::string path;
    std::vector<std::pair<std::string, std::string>> parameters;
};
Query parse(const std::string& target) {
    Query q;
    const std::size_t mark = target.find('?');
    std::string rest = mark == std::string::npos ? "" : target.substr(mark + 1);
    const std::size_t hash = rest.find('#');
    if (hash != std::string::npos) rest.resize(hash);
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('&', start);
        if (end == std::string::npos) end = rest.size();
        const std::string pair = rest.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        const std::string name = pair.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
        if (name == "path") {
            q.path = value;
        } else if (!name.empty()) {
            q.parameters.emplace_back(name, value);
        }
        start = end + 1;
    }
    return q;
}
std::string targetOf(const Query& q) {
    std::string out = "index.cgi?path=" + q.path;
    for (const auto& [name, value] : q.parameters) out += "&" + name + "=" + value;
    return out;
}

class CrawlerServed : public servedstack::ServedTest,
                      public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        if (!servedstack::Lighttpd::available()) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
        // A satellite's front end is the one that shows its mount points;
        // its grid program is a stand-in, so no master is ever reached.
        ASSERT_NO_FATAL_FAILURE(startServers(
            kPassword, {},
            {{"layout_conf", "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\""},
             {"gridmode", "\"satellite\""}}));
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword));
        ASSERT_NO_FATAL_FAILURE(seed());
        web =
            std::make_unique<servedstack::Lighttpd>("crawler", indextest::kIndex, serverAddress());
        ASSERT_NO_FATAL_FAILURE(web->start());
        admin = std::make_unique<Browser>(*web, "admin");
        ASSERT_NO_FATAL_FAILURE(admin->logIn("admin", kPassword, ""));
    }

    // What the pages reach: a domain below the root with a node, its
    // service check and a node view of it, a report with a generated
    // report, a mount point (the record alone: no station exports to it,
    // the station a satellite) and a quick link.
    void seed() {
        comquery::grantWrites(true);
        const std::string root = session->rootId();
        lab = create(root, "Domain", {text("name", "Lab")});
        node = create(lab, "Node", {text("name", "web01")});
        check = create(node + ".0", "Check",
                       {servedstack::enumeration("remoteType", kServiceType, 2),
                        text("remoteName", "127.0.0.1")});
        protocol::Property checks;
        tql::encode(checks, "checks", 8, std::list<std::string>{check});
        create(node, "NodeView", {text("name", "Web"), checks});
        report = create(lab, "Report",
                        {text("name", "weekly"), prop("type", 0x1001E, uint32_t{1}),
                         prop("date", 0x10011, uint32_t{0})});
        const int64_t now = ::time(nullptr);
        create(report, "ReportInstance",
               {text("name", "first"), prop("date", 5, now), prop("issueNode", 7, lab),
                prop("startTime", 5, now - 86400), prop("duration", 5, int64_t{86400})});
        create(lab, "QuickLink", {text("name", "wiki"), text("url", "http://wiki.example/")});
        mount = create(lab, "MountPoint",
                       {text("name", "branch"), prop("gid", 13, uint32_t{0x0a000001}),
                        text("exportPath", "exports/branch")});
        comquery::grantWrites(false);
    }

    // A user of the lab made through "Add user", with the capabilities.
    void addUser(const std::string& login, const std::vector<std::string>& capabilities) {
        const std::string page = admin->get("index.cgi?path=1.2.3.1&domain=" + lab);
        Form form = formAt(page, "id=\"generic_form\"");
        ASSERT_FALSE(form.action.empty()) << textOf(page);
        for (const auto& [property, value] : std::vector<std::pair<std::string, std::string>>{
                 {"name", login}, {"realName", "Carl Crawler"}, {"password", kUserPassword}}) {
            const std::string field = fieldOf(form, property);
            ASSERT_FALSE(field.empty()) << property;
            form.value(field) = value;
        }
        form.value(fieldOf(form, "password") + "again") = kUserPassword;
        for (const std::string& capability : capabilities)
            form.value(fieldOf(form, capability)) = "on";
        admin->submit(form, "ok");
        servedstack::Held<tqlquery::Select> s(lab, ". > User{name=\"" + login + "\"}", 0u);
        session->send(*s);
        session->await(*s);
        ASSERT_FALSE(s->find_result(lab).children().empty()) << login << " not made";
    }

    // The answer to the target as the session, redirects followed.
    std::string load(const std::string& sessionId, const std::string& target) const {
        const auto result = cgitest::runProgram(
            {servedstack::kCurl, "--silent", "--show-error", "--max-time", "60", "--include",
             "--location", "-H", "Cookie: KelvunSession" + web->server + "=" + sessionId,
             web->url(target)},
            {"PATH=/usr/bin:/bin"}, "", 90);
        return result.status == 0 ? result.out : "curl: " + result.err;
    }
    // What is wrong with the answer, "" when it is a page.
    static std::string fault(const std::string& answer) {
        if (answer.rfind("curl: ", 0) == 0) return answer;
        const std::string status = servedbrowser::lastStatus(answer);
        if (status != "200") return "status " + status;
        const std::size_t body = answer.rfind("\r\n\r\n");
        if (body == std::string::npos || answer.size() - body < 64) return "an empty page";
        if (has(answer, "Exception caught"))
            return "the failure page: " + textOf(answer).substr(0, 600);
        if (has(answer, "consistency check in the user interface failed"))
            return "the consistency page: " + textOf(answer).substr(0, 600);
        return "";
    }

    // Follows the links from the start pages as the session, four loads at
    // a time; the pages reached, one address a page id.
    std::map<std::string, std::string> crawl(const std::string& sessionId,
                                             std::vector<std::string>& faults) {
        std::mutex lock;
        std::deque<std::string> queue = {
            "index.cgi?path=1.1", "index.cgi?path=1.2",   "index.cgi?path=1.1.1&node=" + node,
            "index.cgi?path=1.6", "index.cgi?path=1.5.1", "index.cgi?path=1.3"};
        std::set<std::string> seen(queue.begin(), queue.end());
        std::map<std::string, int> perPage;
        std::map<std::string, std::string> reached;
        std::size_t pages = 0;
        int busy = 0;
        static const std::regex link("href=\"(index\\.cgi\\?path=[^\"#]*)");
        const auto worker = [&] {
            for (;;) {
                std::string target;
                {
                    std::unique_lock<std::mutex> held(lock);
                    if (queue.empty()) {
                        if (busy == 0) return;
                        held.unlock();
                        std::this_thread::yield();
                        continue;
                    }
                    if (pages >= kPages) return;
                    target = queue.front();
                    queue.pop_front();
                    ++pages;
                    ++busy;
                }
                const std::string answer = load(sessionId, target);
                const std::string wrong = fault(answer);
                std::unique_lock<std::mutex> held(lock);
                --busy;
                const Query q = parse(target);
                if (!wrong.empty()) faults.push_back(target + ": " + wrong);
                reached.emplace(q.path, target);
                for (auto it = std::sregex_iterator(answer.begin(), answer.end(), link);
                     it != std::sregex_iterator(); ++it) {
                    const std::string found = servedstack::unescape((*it)[1]);
                    const Query next = parse(found);
                    if (next.path.empty() || writesWhenLoaded(next.path)) continue;
                    if (!seen.insert(found).second) continue;
                    if (perPage[next.path]++ >= kPerPage) continue;
                    queue.push_back(found);
                }
            }
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back(worker);
        for (std::thread& t : threads) t.join();
        return reached;
    }

    // Each page again with each of its object ids malformed, empty and of
    // another class.
    void tryOtherIds(const std::string& sessionId,
                     const std::map<std::string, std::string>& reached,
                     std::vector<std::string>& faults) {
        std::vector<std::string> targets;
        for (const auto& [path, target] : reached) {
            const Query q = parse(target);
            for (std::size_t i = 0; i < q.parameters.size(); ++i) {
                const std::string& value = q.parameters[i].second;
                if (!isObjectId(value)) continue;
                for (const std::string& other :
                     {std::string("1.2%22%7D"), std::string("1.2.3.4"), value + ".0.1",
                      std::string(""), value == node ? lab : node, value == check ? node : check}) {
                    Query changed = q;
                    changed.parameters[i].second = other;
                    targets.push_back(targetOf(changed));
                }
            }
        }
        std::mutex lock;
        std::atomic<std::size_t> next{0};
        const auto worker = [&] {
            for (std::size_t n = next++; n < targets.size(); n = next++) {
                const std::string wrong = fault(load(sessionId, targets[n]));
                if (wrong.empty()) continue;
                std::lock_guard<std::mutex> held(lock);
                faults.push_back(targets[n] + ": " + wrong);
            }
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back(worker);
        for (std::thread& t : threads) t.join();
    }

    // The session of the test's kind of user: the administrator's, or one of
    // a user of the lab made for it.
    void logInAsKind(std::string& sessionId) {
        const std::string kind = GetParam();
        sessionId = admin->sessionId();
        if (kind == "administrator") return;
        const bool nodeRights = kind == "node rights";
        const std::string login = nodeRights ? "ops" : "viewer";
        ASSERT_NO_FATAL_FAILURE(addUser(login, nodeRights
                                                   ? std::vector<std::string>{"capRead", "capNodes"}
                                                   : std::vector<std::string>{"capRead"}));
        Browser user(*web, login);
        ASSERT_NO_FATAL_FAILURE(user.logIn(login, kUserPassword, "Lab"));
        sessionId = user.sessionId();
    }

    std::unique_ptr<servedstack::Lighttpd> web;
    std::unique_ptr<Browser> admin;
    std::string lab, node, check, mount, report;
};

TEST_P(CrawlerServed, OurOwnLinksAndTheirIdsAnswerWithAPage) {
    const std::string kind = GetParam();
    std::string sessionId;
    ASSERT_NO_FATAL_FAILURE(logInAsKind(sessionId));
    std::vector<std::string> faults;
    const std::map<std::string, std::string> reached = crawl(sessionId, faults);
    // The seeded objects' pages are among those reached.
    std::vector<std::string> wanted = {"1.1", "1.1.1", "1.1.2.1", "1.1.5", "1.1.8", "1.2"};
    if (kind == "administrator")
        wanted.insert(wanted.end(), {"1.2.1.4.2", "1.2.9.2", "1.2.9.3", "1.5.1"});
    for (const std::string& path : wanted) EXPECT_EQ(reached.count(path), 1u) << path;
    // Addresses of a kind our own links have been seen to hold, with an
    // object of another class or none.
    for (const std::string& target : std::vector<std::string>{
             "index.cgi?path=1.1.7&node=" + lab, "index.cgi?path=1.1.12&domexp=" + node,
             "index.cgi?path=1.2.2.4.8&node=" + node + "&checkacc=",
             "index.cgi?path=1.2.5.2&report=", "index.cgi?path=1.2.9.2&mount=",
             "index.cgi?path=1.2.9.2&mount=" + node,
             "index.cgi?path=1.2.1.4.2&quicklink=" + node + ".0",
             "index.cgi?path=1.5.1.1&template=", "index.cgi?path=1.5.1.1&template=nothing"}) {
        const std::string wrong = fault(load(sessionId, target));
        if (!wrong.empty()) faults.push_back(target + ": " + wrong);
    }
    // The pages of the seeded objects themselves are no not-found page.
    for (const std::string& target : std::vector<std::string>{
             "index.cgi?path=1.1.6&node=" + node, "index.cgi?path=1.1.1&node=" + node,
             "index.cgi?path=1.1.2.1&node=" + node + "&check=" + check}) {
        EXPECT_FALSE(has(load(sessionId, target), "not found or not allowed")) << target;
    }
    tryOtherIds(sessionId, reached, faults);
    std::string all;
    for (const std::string& f : faults) all += f + "\n";
    EXPECT_TRUE(faults.empty()) << faults.size() << " of " << reached.size() << " pages:\n" << all;
}

// The pages of one object, with an id in the place of the object's that no
// identifier has: the server would fail the whole request on it or read
// another object, and the page is the not-found page, whoever asks.
TEST_P(CrawlerServed, IdsThatNameNoIdentifierAreTheNotFoundPage) {
    std::string sessionId;
    ASSERT_NO_FATAL_FAILURE(logInAsKind(sessionId));
    // "@" stands for the id.
    const std::vector<std::string> pages = {
        "1.1.1&node=@",
        "1.1.6&node=@",
        "1.1.7&node=@",
        "1.1.2.1&node=" + node + "&check=@",
        "1.2.2.2&node=@",
        "1.2.2.6&node=@",
        "1.2.9.2&mount=@",
        "1.2.9.3&mount=@",
        "1.2.1.4.2&quicklink=@",
        "1.2.5.2&report=@",
        "1.5.1.2&obj=@",
        "1.2.7.3&node=@",
        "1.2.7.3&domain=@&node=" + node,
        "1.2.5.2.2.2&domain=@&report=" + report,
        "1.2.5.2.2.2&domain=" + lab + "&report=" + report + "&selection=@"};
    const std::vector<std::string> ids = {"1.2.3.4",      node + ".0.1",  mount + ".1.1",
                                          "1.4294967296", "4294967296.1", "1..2",
                                          ".1.2",         "1.2.",         "."};
    std::vector<std::string> targets;
    for (const std::string& page : pages) {
        for (const std::string& id : ids) {
            std::string target = "index.cgi?path=" + page;
            target.replace(target.find('@'), 1, id);
            targets.push_back(target);
        }
    }
    std::mutex lock;
    std::vector<std::string> wrong;
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t n = next++; n < targets.size(); n = next++) {
            const std::string answer = load(sessionId, targets[n]);
            if (has(answer, "not found or not allowed")) continue;
            std::lock_guard<std::mutex> held(lock);
            wrong.push_back(
                targets[n] + ": " +
                (fault(answer).empty() ? textOf(answer).substr(0, 300) : fault(answer)));
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();
    std::string all;
    for (const std::string& w : wrong) all += w + "\n";
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << targets.size() << ":\n" << all;
}

INSTANTIATE_TEST_SUITE_P(Users, CrawlerServed,
                         ::testing::Values("administrator", "node rights", "read only"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::erase(name, ' ');
                             return name;
                         });

}  // namespace
