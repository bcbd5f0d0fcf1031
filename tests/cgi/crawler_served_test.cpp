// The web interface's own links followed as a browser would, by three kinds
// of user: the administrator, a user with node rights in a domain below the
// root and a user of that domain who may only read. The real index.cgi
// behind lighttpd on loopback against the real front end under kelvund, on
// data that reaches the pages of a node view, an agent's action, a check's
// accumulation, a multi-check, a report and its generated report, a mount
// point, a quick link and a custom alert's template. Every page the links reach answers 200 with a
// page, never the interface's failure or consistency page nor its interface error; so does each
// page again with each of its parameters varied: left empty, malformed (a quote, letters, a huge
// number, -5, an id of four components) or holding the id of an object of another class. An id of
// an object of a class the page's parameter does not name is the not-found page, and so is an id
// that names no identifier at all on the pages of one object. No link any of the users' pages show,
// the read-only user's included, leads to the not-found page. Pages that change something when they
// are merely loaded (logout, the move of a selection, a path's test, disabling, enabling, taking
// over a view, generating a report, assigning node classes by a scan, scanning a node's checks,
// adding a report's selection) are not followed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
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
const char* const kNodeComment = "Rack four, top shelf";
constexpr uint32_t kServiceType = 0x10004;
constexpr uint32_t kAgentCheckType = 0x10012;
constexpr uint32_t kAgentAction = 8;
// The addresses a run follows of one page id, and the pages of a run.
constexpr int kPerPage = 3;
constexpr std::size_t kPages = 175;

// Whether loading the page changes something: the crawler does not go
// there.
bool writesWhenLoaded(const std::string& path) {
    // 1.2.7.3 and 1.2.7.4 assign node classes by starting a scan of the
    // nodes as they load, 1.2.2.4.4 and 1.2.2.4.5 scan the node's agent and
    // SNMP checks, and the reports' "Add selection" makes one.
    static const std::set<std::string> pages = {
        "1.4",       "1.2.8.1.1",     "1.2.3.2.1.4",  "1.1.8.3", "1.5.3.4",
        "1.5.3.5",   "1.3.15",        "1.2.7.3",      "1.2.7.4", "1.2.2.4.4",
        "1.2.2.4.5", "1.2.5.1.2.1.1", "1.2.5.2.2.1.1"};
    if (pages.count(path) != 0) return true;
    const cgi::sitemap_node* node = cgi::sitemap_lookup(cgi::pagepath(path, cgi::pagepath()));
    if (node == nullptr) {
        // The pages that dispatchers serve below those of the map where a
        // confirmation leads: they run what was confirmed, the agent's
        // action, a copy, an insert, a disable or enable, a tool's change.
        static const std::set<std::string> served = {
            "1.1.10.1.1",   "1.2.2.4.6.1", "1.2.2.4.10.1", "1.2.2.4.10.2", "1.2.2.4.10.3",
            "1.2.2.4.10.4", "1.2.2.5.1",   "1.3.2.1.1",    "1.3.12.1.1",   "1.3.12.11.1",
            "1.5.1.4.1",    "1.5.1.5.1",   "1.5.3.4.1",    "1.5.3.5.1",    "1.5.4.4.1",
            "1.5.4.5.1",    "1.25.3",      "1.25.4"};
        if (served.count(path) != 0) return true;
        // Below a check list or a view: the acknowledge, the reset, the
        // reset of all scores and an action run.
        for (const char* tail : {".2.1", ".2.2", ".3.1", ".20.1.1"}) {
            const std::string end(tail);
            if (path.size() > end.size() &&
                path.compare(path.size() - end.size(), end.size(), end) == 0)
                return true;
        }
        return false;
    }
    for (const char* verb : {"Disable", "Enable", "Take ownership", "Generate", "Test ", "Logout"})
        if (node->title.rfind(verb, 0) == 0) return true;
    return false;
}

bool isSessionParameter(const std::string& name) {
    return name == "kvtoken" || name == "session_id" || name == "server";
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
        node = create(lab, "Node", {text("name", "web01"), text("comment", kNodeComment)});
        other = create(lab, "Node", {text("name", "web02")});
        check = create(node + ".0", "Check",
                       {servedstack::enumeration("remoteType", kServiceType, 2),
                        text("remoteName", "127.0.0.1")});
        accumulation = create(check, "CheckAccumulation", {});
        multi = create(node + ".0", "MultiCheck", {text("name", "both")});
        protocol::Property checks;
        tql::encode(checks, "checks", 8, std::list<std::string>{check});
        nodeview = create(node, "NodeView", {text("name", "Web"), checks});
        report = create(lab, "Report",
                        {text("name", "weekly"), prop("type", 0x1001E, uint32_t{1}),
                         prop("date", 0x10011, uint32_t{0})});
        const int64_t now = ::time(nullptr);
        create(report, "ReportInstance",
               {text("name", "first"), prop("date", 5, now), prop("issueNode", 7, lab),
                prop("startTime", 5, now - 86400), prop("duration", 5, int64_t{86400})});
        quicklink =
            create(lab, "QuickLink", {text("name", "wiki"), text("url", "http://wiki.example/")});
        // An agent's action, as a check-in files it below the node's agent
        // checks.
        const std::string actions =
            create(node + ".1", "CheckGroup", {text("agentId", "action"), text("name", "action")});
        action = create(actions, "Check",
                        {text("agentId", "reboot"), text("name", "reboot"),
                         servedstack::enumeration("checkType", kAgentCheckType, kAgentAction)});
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
        if (has(answer, "currently has no meaning in the user interface"))
            return "the interface error";
        return "";
    }

    // A judge of loadAll: what an answer that should be the not-found page
    // is instead ("" when it is that page).
    static std::string notTheNotFoundPage(const std::string& answer) {
        if (has(answer, "not found or not allowed")) return "";
        const std::string failed = fault(answer);
        return failed.empty() ? textOf(answer).substr(0, 300) : failed;
    }

    // Loads every target as the session, six at a time, and keeps what the
    // judge finds wrong with each answer ("" when nothing).
    std::vector<std::string> loadAll(
        const std::string& sessionId, const std::vector<std::string>& targets,
        const std::function<std::string(const std::string&)>& judge) const {
        std::mutex lock;
        std::vector<std::string> wrong;
        std::atomic<std::size_t> next{0};
        const auto worker = [&] {
            for (std::size_t n = next++; n < targets.size(); n = next++) {
                const std::string found = judge(load(sessionId, targets[n]));
                if (found.empty()) continue;
                std::lock_guard<std::mutex> held(lock);
                wrong.push_back(targets[n] + ": " + found);
            }
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; ++i) threads.emplace_back(worker);
        for (std::thread& t : threads) t.join();
        return wrong;
    }

    // Follows the links from the start pages as the session, four loads at
    // a time; the pages reached, one address a page id.
    std::map<std::string, std::string> crawl(const std::string& sessionId,
                                             std::vector<std::string>& faults,
                                             std::set<std::string>& links) {
        std::mutex lock;
        // The comment popup, served outside the site map, opens from an
        // icon only some rows have: it starts the crawl too.
        std::deque<std::string> queue = {"index.cgi?path=1.1",
                                         "index.cgi?path=1.2",
                                         "index.cgi?path=1.1.1&node=" + node,
                                         "index.cgi?path=1.6",
                                         "index.cgi?path=1.5.1",
                                         "index.cgi?path=1.3",
                                         "index.cgi?path=1.1.9&obj=" + node};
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
                    links.insert(found);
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

    // Each page again with each of its parameters varied: empty, malformed,
    // negative, huge, and each seeded object's id. Its parameters are those
    // of the link and those the site map names along its path (the object
    // parameters and the kept ones) and those of every link seen to the same
    // page, which the link may lack.
    std::vector<std::string> variedTargets(const std::map<std::string, std::string>& reached,
                                           const std::set<std::string>& links) const {
        std::map<std::string, std::set<std::string>> seenNames;
        for (const std::string& link : links) {
            const Query q = parse(link);
            for (const auto& [name, value] : q.parameters) seenNames[q.path].insert(name);
        }
        std::vector<std::string> targets;
        for (const auto& [path, target] : reached) {
            Query q = parse(target);
            std::set<std::string> names;
            for (const auto& [name, value] : q.parameters) names.insert(name);
            std::set<std::string> more = siteMapParameters(q.path);
            more.insert(seenNames[q.path].begin(), seenNames[q.path].end());
            // The history pages read the start of a span that links carry
            // only while a graph is moved.
            if (more.count("endtime") != 0) more.insert("starttime");
            for (const std::string& name : more) {
                if (isSessionParameter(name)) continue;
                if (names.insert(name).second) q.parameters.emplace_back(name, "");
            }
            for (std::size_t i = 0; i < q.parameters.size(); ++i) {
                // The session's own parameters are no page's.
                if (isSessionParameter(q.parameters[i].first)) continue;
                const std::string& value = q.parameters[i].second;
                std::vector<std::string> others = {
                    "",        "%22",         "1.2%22%7D", "x1", "1x", "-5", "99999999999999999999",
                    "1.2.3.4", value + ".0.1"};
                for (const auto& [id, classes] : seeded()) others.push_back(id);
                for (const std::string& other : others) {
                    if (other == value) continue;
                    Query changed = q;
                    changed.parameters[i].second = other;
                    // A parameter the link lacks is tried alone.
                    std::erase_if(changed.parameters, [&](const auto& parameter) {
                        return parameter.second.empty() &&
                               parameter.first != changed.parameters[i].first &&
                               !isInLink(target, parameter.first);
                    });
                    targets.push_back(targetOf(changed));
                }
            }
        }
        return targets;
    }

    static bool namesOneOf(const std::set<std::string>& classes,
                           const std::vector<std::string>& wanted) {
        for (const std::string& name : wanted) {
            if (classes.count(name) != 0) return true;
        }
        return false;
    }
    // The parameters a page names: its object and those it keeps for a page
    // of the site map, those it types itself for one a dispatcher serves
    // below it.
    static std::set<std::string> namedParameters(const std::string& path) {
        const cgi::pagepath page(path, cgi::pagepath());
        if (const cgi::sitemap_node* node = cgi::sitemap_lookup(page)) {
            std::set<std::string> named(node->keeps.begin(), node->keeps.end());
            if (!node->object.empty()) named.insert(node->object);
            return named;
        }
        std::set<std::string> named;
        std::set<std::string> above;
        for (const cgi::parameter_classes& typing : cgi::sitemap_parameter_classes(page.prefix(1)))
            above.insert(typing.parameter);
        for (const cgi::parameter_classes& typing : cgi::sitemap_parameter_classes(page)) {
            if (above.count(typing.parameter) == 0) named.insert(typing.parameter);
        }
        return named;
    }

    // The parameters the site map names for the nodes along the path.
    static std::set<std::string> siteMapParameters(const std::string& path) {
        std::set<std::string> names;
        const cgi::sitemap_list* list = cgi::sitemap_root().children;
        const cgi::pagepath page(path, cgi::pagepath());
        if (page.depth() == 0 || page.element(0) != 1) return names;
        for (std::size_t e = 1; e < page.elements().size() && list != nullptr; ++e) {
            const cgi::sitemap_node* node = nullptr;
            for (const cgi::sitemap_node& each : *list) {
                if (each.id == page.elements()[e]) node = &each;
            }
            if (node == nullptr) break;
            if (!node->object.empty()) names.insert(node->object);
            names.insert(node->keeps.begin(), node->keeps.end());
            list = node->children;
        }
        return names;
    }
    static bool isInLink(const std::string& target, const std::string& name) {
        for (const auto& [each, value] : parse(target).parameters) {
            if (each == name) return true;
        }
        return false;
    }

    // Every page served with an object and the pages reached,
    // again with each typed parameter holding each seeded object of a class
    // the page does not name for it, and pages of the kinds that showed such
    // objects as their own.
    std::vector<std::string> otherClassTargets(
        const std::map<std::string, std::string>& reached) const {
        std::vector<std::string> targets = {
            "index.cgi?path=1.2.2.4.12&node=" + node + "&check=" + check,
            "index.cgi?path=1.2.2.4.13&node=" + node + "&check=" + check,
            "index.cgi?path=1.2.2.4.6&node=" + node + "&check=" + check,
            "index.cgi?path=1.2.2.4.2&node=" + node + "&check=" + node,
            "index.cgi?path=1.1.10.1&node=" + node + "&action=" + node,
            "index.cgi?path=1.1.10.1&node=" + node + "&action=" + check,
            "index.cgi?path=1.1.1.20.1&node=" + node + "&action=" + check,
            "index.cgi?path=1.1.5&node=" + node + "&nodeview=" + check,
            "index.cgi?path=1.3.4&view=" + node,
            "index.cgi?path=1.3.2&view=" + node,
            "index.cgi?path=1.3.14&view=" + node,
            "index.cgi?path=1.2.7.1&networkscan=" + node,
            "index.cgi?path=1.1.1.3&node=" + lab,
            "index.cgi?path=1.1.1.3&node=" + check,
            "index.cgi?path=1.1.1.1&node=" + node + "&check=" + node,
            "index.cgi?path=1.1&domain=" + node,
            "index.cgi?path=1.2.1.2&cfgdomain=" + node};
        // Every page a dispatcher serves, each typed parameter it names (its
        // object or one it keeps) given an object of each other class.
        for (const std::string& path : cgi::sitemap_served_pages()) {
            if (writesWhenLoaded(path)) continue;
            const std::set<std::string> named = namedParameters(path);
            for (const cgi::parameter_classes& typing :
                 cgi::sitemap_parameter_classes(cgi::pagepath(path, cgi::pagepath()))) {
                if (named.count(typing.parameter) == 0) continue;
                for (const auto& [id, classes] : seeded()) {
                    if (!namesOneOf(classes, typing.classes))
                        targets.push_back("index.cgi?path=" + path + "&" + typing.parameter + "=" +
                                          id);
                }
            }
        }
        for (const auto& [path, target] : reached) {
            const Query q = parse(target);
            const std::vector<cgi::parameter_classes> typings =
                cgi::sitemap_parameter_classes(cgi::pagepath(q.path, cgi::pagepath()));
            for (std::size_t i = 0; i < q.parameters.size(); ++i) {
                for (const cgi::parameter_classes& typing : typings) {
                    if (typing.parameter != q.parameters[i].first) continue;
                    for (const auto& [id, classes] : seeded()) {
                        if (namesOneOf(classes, typing.classes)) continue;
                        Query changed = q;
                        changed.parameters[i].second = id;
                        targets.push_back(targetOf(changed));
                    }
                }
            }
        }
        return targets;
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
    std::string lab, node, other, nodeview, check, action, accumulation, multi, mount, report,
        quicklink;

    // The seeded objects by the classes each is of (an agent's action is a
    // check too).
    std::vector<std::pair<std::string, std::set<std::string>>> seeded() const {
        return {{lab, {"Domain"}},         {node, {"Node"}},
                {check, {"Check"}},        {action, {"Check", cgi::kAgentActionKind}},
                {mount, {"MountPoint"}},   {report, {"Report"}},
                {quicklink, {"QuickLink"}}};
    }
};

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

TEST_P(CrawlerServed, OurOwnLinksAndTheirParametersAnswerWithAPage) {
    const std::string kind = GetParam();
    std::string sessionId;
    ASSERT_NO_FATAL_FAILURE(logInAsKind(sessionId));
    std::vector<std::string> faults;
    std::set<std::string> links;
    const std::map<std::string, std::string> reached = crawl(sessionId, faults, links);
    // The seeded objects' pages are among those reached.
    std::vector<std::string> wanted = {"1.1", "1.1.1", "1.1.2.1", "1.1.5", "1.1.8", "1.1.9", "1.2"};
    if (kind == "administrator")
        wanted.insert(wanted.end(),
                      {"1.2.1.4.2", "1.2.9.2", "1.2.9.3", "1.5.1", "1.2.2.4.8", "1.2.2.4.12"});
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
    // An element of the path that no page has is the interface error, also
    // with the ids of the pages above it or of another class.
    for (const std::string& target : std::vector<std::string>{
             "index.cgi?path=1.1.1.99&node=" + node, "index.cgi?path=1.9&node=" + node,
             "index.cgi?path=1.3.6&view=" + node}) {
        EXPECT_TRUE(has(load(sessionId, target), "currently has no meaning")) << target;
    }
    // The pages of the seeded objects themselves are no not-found page.
    std::vector<std::string> own = {"index.cgi?path=1.1.6&node=" + node,
                                    "index.cgi?path=1.1.1&node=" + node,
                                    "index.cgi?path=1.1.2.1&node=" + node + "&check=" + check,
                                    "index.cgi?path=1.1.10.1&node=" + node + "&action=" + action};
    if (kind != "read only")
        own.push_back("index.cgi?path=1.2.2.4.6&node=" + node + "&check=" + action);
    if (kind == "administrator") {
        own.push_back("index.cgi?path=1.2.2.4.8&node=" + node + "&check=" + check +
                      "&checkacc=" + accumulation);
        own.push_back("index.cgi?path=1.2.2.4.12&node=" + node + "&check=" + multi);
        own.push_back("index.cgi?path=1.1.2.1&node=" + node + "&check=" + accumulation);
        own.push_back("index.cgi?path=1.1.2.1&node=" + node + "&check=" + multi);
    }
    for (const std::string& target : own)
        EXPECT_FALSE(has(load(sessionId, target), "not found or not allowed")) << target;
    const std::vector<std::string> varied =
        loadAll(sessionId, variedTargets(reached, links),
                [](const std::string& answer) { return fault(answer); });
    faults.insert(faults.end(), varied.begin(), varied.end());
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults of " << reached.size() << " pages:\n"
                                << joined(faults);
}

// An id of an object of another class than a page's parameter names opens
// no page for that object: the not-found page, whoever asks.
TEST_P(CrawlerServed, IdsOfAnotherClassAreTheNotFoundPage) {
    std::string sessionId;
    ASSERT_NO_FATAL_FAILURE(logInAsKind(sessionId));
    std::vector<std::string> faults;
    std::set<std::string> links;
    const std::map<std::string, std::string> reached = crawl(sessionId, faults, links);
    const std::vector<std::string> targets = otherClassTargets(reached);
    const std::vector<std::string> wrong = loadAll(sessionId, targets, notTheNotFoundPage);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << targets.size() << ":\n"
                               << joined(wrong);
}

// An object that lies below another than the page's own, or that has no
// comment to show, opens no page for it: the not-found page, whoever asks.
TEST_P(CrawlerServed, ObjectsOutsideThePagesObjectAreTheNotFoundPage) {
    std::string sessionId;
    ASSERT_NO_FATAL_FAILURE(logInAsKind(sessionId));
    const std::string list = "index.cgi?path=1.2.2.4&node=" + node;
    const std::vector<std::string> targets = {
        // The comment popup of a user, of a report without a comment and of
        // the root domain, which has none either.
        "index.cgi?path=1.1.9&obj=" + session->userId(), "index.cgi?path=1.1.9&obj=" + report,
        "index.cgi?path=1.1.9&obj=" + session->rootId(),
        // The check list of one node with a group of another, or a check
        // where a group is.
        list + "&chkroot=" + other + ".0", list + "&chkroot=" + node + ".0&chkgrp=" + other + ".0",
        list + "&chkroot=" + check,
        list + "&chkroot=" + node + ".0&chkgrp=" + other + ".0&tree=yes",
        "index.cgi?path=1.2.2.7&node=" + node + "&chkroot=" + other + ".0",
        // The pages of one node's check, multi-check, agent's action and
        // node view with another node.
        "index.cgi?path=1.2.2.4.2&node=" + other + "&check=" + check,
        "index.cgi?path=1.2.2.4.3&node=" + other + "&check=" + check,
        "index.cgi?path=1.2.2.4.6&node=" + other + "&check=" + action,
        "index.cgi?path=1.2.2.4.12&node=" + other + "&check=" + multi,
        "index.cgi?path=1.2.2.6.2&node=" + other + "&nodeview=" + nodeview,
        "index.cgi?path=1.1.5&node=" + other + "&nodeview=" + nodeview};
    const std::vector<std::string> wrong = loadAll(sessionId, targets, notTheNotFoundPage);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << targets.size() << ":\n"
                               << joined(wrong);
    // The node's own comment and its own groups still open.
    const std::string popup = load(sessionId, "index.cgi?path=1.1.9&obj=" + node);
    EXPECT_EQ(fault(popup), "");
    EXPECT_TRUE(has(popup, kNodeComment)) << textOf(popup).substr(0, 300);
    if (GetParam() != std::string("read only")) {
        for (const std::string& target :
             {"index.cgi?path=1.1.5&node=" + node + "&nodeview=" + nodeview,
              list + "&chkroot=" + node + ".0",
              list + "&chkroot=" + node + ".0&chkgrp=" + node + ".0"}) {
            const std::string answer = load(sessionId, target);
            EXPECT_EQ(fault(answer), "") << target;
            EXPECT_FALSE(has(answer, "not found or not allowed")) << target;
        }
    }
}

// An element appended to the path of any page a dispatcher serves names no
// page: the interface error, with the parameters of the page's own link.
TEST_P(CrawlerServed, AnUnknownElementBelowEveryPageIsTheInterfaceError) {
    std::string sessionId;
    ASSERT_NO_FATAL_FAILURE(logInAsKind(sessionId));
    std::vector<std::string> faults;
    std::set<std::string> links;
    const std::map<std::string, std::string> reached = crawl(sessionId, faults, links);
    const std::vector<std::string> pages = cgi::sitemap_served_pages();
    const std::set<std::string> served(pages.begin(), pages.end());
    // Among them the pages outside the site map that the overview serves.
    EXPECT_EQ(served.count("1.1.9"), 1u);
    EXPECT_EQ(served.count("1.1.1.1.1"), 1u);
    std::vector<std::string> targets;
    for (const std::string& path : pages) {
        // Loading the page itself would change something; its path with
        // the element appended is refused before it, but where it was not
        // that would end the session or change the data the others read.
        if (writesWhenLoaded(path)) continue;
        const auto link = reached.find(path);
        const Query q = link == reached.end() ? Query{path, {}} : parse(link->second);
        for (const uint32_t unknown : {99u, 98u}) {
            // The root's 99 is the help.
            if (served.count(path + "." + std::to_string(unknown)) != 0) continue;
            Query below = q;
            below.path = path + "." + std::to_string(unknown);
            targets.push_back(targetOf(below));
            break;
        }
        Query beyond = q;
        beyond.path = path + ".4294967295";
        targets.push_back(targetOf(beyond));
    }
    const std::vector<std::string> wrong =
        loadAll(sessionId, targets, [](const std::string& answer) -> std::string {
            if (has(answer, "currently has no meaning in the user interface")) return "";
            const std::string failed = fault(answer);
            return failed.empty() ? textOf(answer).substr(0, 200) : failed;
        });
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << targets.size() << ":\n"
                               << joined(wrong);
}

// Every page a dispatcher serves with each parameter it names (its object and
// those it keeps, or those it types) holding each seeded object, of its class or another, typed
// or not: never the failure page, whoever asks. Typed parameters are the
// not-found page for another class (above); this finds the ids a page reads
// that no typing names.
TEST_P(CrawlerServed, EveryPagesParametersHoldingAnyObjectAnswerWithAPage) {
    std::string sessionId;
    ASSERT_NO_FATAL_FAILURE(logInAsKind(sessionId));
    std::vector<std::string> targets;
    for (const std::string& path : cgi::sitemap_served_pages()) {
        if (writesWhenLoaded(path)) continue;
        for (const std::string& parameter : namedParameters(path)) {
            for (const auto& [id, classes] : seeded())
                targets.push_back("index.cgi?path=" + path + "&" + parameter + "=" + id);
        }
    }
    // A child list shared by several pages has elements that only some of
    // them serve: the others keep their interface error.
    const std::vector<std::string> wrong =
        loadAll(sessionId, targets, [](const std::string& answer) -> std::string {
            const std::string found = fault(answer);
            return found == "the interface error" ? "" : found;
        });
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << targets.size() << ":\n"
                               << joined(wrong);
}

// No user, least of all one who may only read, sees a link to a page that
// is not there for him: every link his pages show leads to a page of its
// own.
TEST_P(CrawlerServed, NoLinkLeadsToTheNotFoundPage) {
    std::string sessionId;
    ASSERT_NO_FATAL_FAILURE(logInAsKind(sessionId));
    std::vector<std::string> faults;
    std::set<std::string> links;
    crawl(sessionId, faults, links);
    const std::vector<std::string> targets(links.begin(), links.end());
    const std::vector<std::string> wrong =
        loadAll(sessionId, targets, [](const std::string& answer) -> std::string {
            return has(answer, "not found or not allowed") ? "the not-found page" : "";
        });
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << targets.size() << ":\n"
                               << joined(wrong);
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
    const std::vector<std::string> wrong = loadAll(sessionId, targets, notTheNotFoundPage);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << targets.size() << ":\n"
                               << joined(wrong);
}

INSTANTIATE_TEST_SUITE_P(Users, CrawlerServed,
                         ::testing::Values("administrator", "node rights", "read only"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::erase(name, ' ');
                             return name;
                         });

}  // namespace
