// Hostile input against the pages of index.cgi, one row per kind of input,
// each run on every page that takes it. A case is one request through the
// real request road (run_request with index.cgi's own section entries) in a
// child process, on a session whose server is scripted: it answers the
// frame's selects, holds every id the page's typed parameters name as an
// object of the page's class unless the row says otherwise, gives the page
// empty answers unless the row scripts more, refuses every write, and logs
// every request it was sent. The child's page, exit code and request log
// come back to the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cgi/index/road.h"
#include "cgi/request.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/nodeconfig/scripted_server.h"
#include "tests/support/scratch.h"

// index.cgi's own main, compiled into this test under another name: it
// installs every section entry and hands the sections to the road through
// capture_index_sections in place of index_main.
int kelvun_index_cgi_main(int argc, char** argv);

namespace cgi {
int capture_index_sections(int, char**, const RoadSections& sections) {
    setRoadSections(sections);
    return 0;
}
}  // namespace cgi

namespace {

using cgitest::count;
using cgitest::has;
using nodeconfigtest::classCheckAnswer;
using nodeconfigtest::emptyAnswer;
using nodeconfigtest::Handler;
using nodeconfigtest::refusal;
using nodeconfigtest::Seen;
using nodeconfigtest::selectAnswer;
using test::O;

constexpr const char* kSessionId = "4711";

// The server's side of one case: answers for the page beyond the frame's.
using PageAnswers = std::function<protocol::BerValue*(const Seen&)>;

struct Case {
    std::string query;  // the whole query string, "path=" included
    std::vector<std::pair<std::string, std::string>> form;
    PageAnswers answers;
    bool token = true;  // the request carries the run's form token
    // The class the server holds an id of a typed parameter as, where it
    // is not the page's ("" for an object the server does not have).
    std::map<std::string, std::string> classes = {};
};

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> requests;  // "kind roots pattern id", in order
    int writes = 0;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

nodeconfigtest::ScriptedServer*& childServer() {
    static nodeconfigtest::ScriptedServer* server = nullptr;
    return server;
}

void logRequests() {
    if (childServer() == nullptr) return;
    for (const Seen& seen : childServer()->log) {
        std::string roots;
        for (const std::string& root : seen.roots) roots += "[" + root + "]";
        std::cerr << "REQUEST " << seen.kind << " " << roots << " " << seen.pattern << " "
                  << seen.id << "\n";
    }
    std::cerr.flush();
}

// The selects of the page frame itself: the cluster, the user with its
// profile (every capability granted, no breadcrumbs), quick links and new
// agents.
protocol::BerValue* frameAnswer(const Seen& seen) {
    if (seen.kind != "select") return nullptr;
    if (seen.pattern.rfind("ClusterInfo", 0) == 0) {
        O cluster("ClusterInfo", "");
        cluster.boolean("allUp", true);
        return selectAnswer(cluster);
    }
    if (seen.roots == std::vector<std::string>{"1.3"} &&
        seen.pattern.rfind("./6>(UserProfile", 0) == 0) {
        O user("User", "1.3");
        user.text("name", "ada");
        for (const char* cap : {"capGridConf", "capClusterConf", "capDomains", "capNodes",
                                "capUsers", "capGroups", "capReports"}) {
            user.boolean(cap, true);
        }
        O profile("UserProfile", "1.3.1");
        profile.boolean("disableBreadCrumbs", true).boolean("useJava", true);
        user.child(std::move(profile));
        return selectAnswer(user);
    }
    if (seen.pattern.rfind("Domain/1>(QuickLink", 0) == 0 ||
        seen.pattern.rfind("Domain/1>(CandidateNode", 0) == 0) {
        return emptyAnswer();
    }
    return nullptr;
}

[[noreturn]] void runChild(const Case& c, const std::string& outPath, const std::string& errPath) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::alarm(30);
    // Made before the log is registered, so that it is still there when the
    // log is written at exit.
    static nodeconfigtest::ScriptedServer server("1.3", "1.2", "1.1");
    childServer() = &server;
    std::atexit(logRequests);

    char name[] = "index.cgi";
    char* argv[] = {name, nullptr};
    kelvun_index_cgi_main(1, argv);
    cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
    cgi::presetStyle(cgi::kNormalStyle);
    web_configuration_t& config = cgi::webConfiguration();
    config.title = "Kelvun";
    config.session_id = kSessionId;
    for (const auto& [field, value] : c.form) cgi::formFields().emplace(field, value);
    const PageAnswers answers = c.answers;
    const cgi::pagepath page = cgi::pagepath::fromQuery(c.query);
    const std::map<std::string, std::string> classes = c.classes;
    server.handler = [answers, page, classes](const Seen& seen) -> protocol::BerValue* {
        if (protocol::BerValue* frame = frameAnswer(seen)) return frame;
        if (answers) {
            if (protocol::BerValue* answer = answers(seen)) return answer;
        }
        if (protocol::BerValue* check = classCheckAnswer(seen, page, classes)) return check;
        if (seen.kind == "select") return emptyAnswer();
        return refusal(5, {"refused by the scripted server"});
    };
    cgi::setSession(std::move(server.session));

    std::string query = c.query;
    if (c.token) query += "&kvtoken=" + cgi::formTokenFor(kSessionId);
    cgi::run_request(cgi::pagepath::fromQuery(query), 0);
    std::cout.flush();
    std::exit(0);
}

Outcome run(const Case& c) {
    const std::string dir = testsupport::scratchDirectory("injection");
    const std::string outPath = dir + "/out", errPath = dir + "/err";
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = ::fork();
    if (pid == 0) runChild(c, outPath, errPath);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome outcome;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = readAll(outPath);
    std::istringstream lines(readAll(errPath));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("REQUEST ", 0) == 0) {
            const std::string request = line.substr(8);
            outcome.requests.push_back(request);
            for (const char* kind : {"create ", "update ", "delete "}) {
                if (request.rfind(kind, 0) == 0) ++outcome.writes;
            }
        } else {
            outcome.err += line + "\n";
        }
    }
    // A sanitizer build reports the child's memory faults on its standard
    // error. (What a page holds when an error page ends the process is
    // left to the end of the process, and the leak check lists it.)
    EXPECT_FALSE(has(outcome.err, "ERROR: AddressSanitizer")) << c.query << "\n" << outcome.err;
    return outcome;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string urlEncoded(const std::string& text) { return cgi::urlEncode(text); }

// The texts of a page without its markup, for failure messages.
std::string pageText(const std::string& page) {
    std::string out;
    bool inTag = false;
    for (const char c : page.substr(std::min(page.size(), page.find("<body")))) {
        if (c == '<') inTag = true;
        if (!inTag && !(c == '\n' && !out.empty() && out.back() == '\n')) out += c;
        if (c == '>') inTag = false;
    }
    return out;
}

// ---- the id parameters of every page ----

const std::string kHostileId = "1.2\"}|Domain*{id=\"1";
const std::string kGoodId = "1.77";

// Parameters that carry one object id wherever a page reads them.
const std::set<std::string> kIdParameters = {
    "action",  "cfgdomain",   "check",  "checkacc",   "checkgroup", "chkgrp", "chkroot",
    "domain",  "domexp",      "entry",  "export",     "group",      "inchk",  "mib_object",
    "mount",   "networkscan", "node",   "nodeclass",  "nodeview",   "obj",    "object",
    "path_id", "quicklink",   "report", "reporttext", "selobject",  "user",   "view",
};

struct PageParameter {
    std::string page;
    std::string parameter;
};

void walk(const cgi::sitemap_node& node, const std::string& path, std::vector<PageParameter>& out,
          int depth) {
    std::set<std::string> names;
    if (!node.object.empty()) names.insert(node.object);
    for (const std::string& kept : node.keeps) names.insert(kept);
    for (const std::string& name : names) {
        if (kIdParameters.count(name) != 0) out.push_back({path, name});
    }
    if (node.children == nullptr || depth > 8) return;
    for (const cgi::sitemap_node& child : *node.children) {
        walk(child, path + "." + std::to_string(child.id), out, depth + 1);
    }
}

// Every page below the sections with each id parameter it names or keeps;
// logout (1.4) ends the session and takes none.
std::vector<PageParameter> idPages() {
    std::vector<PageParameter> out;
    for (const cgi::sitemap_node& section : *cgi::sitemap_root().children) {
        if (section.id == 4) continue;
        walk(section, "1." + std::to_string(section.id), out, 1);
    }
    return out;
}

// The requests with the ids and their literals made alike, so that two runs
// that differ only in the id compare equal.
std::set<std::string> normalized(const Outcome& outcome, const std::string& id) {
    std::set<std::string> out;
    for (const std::string& request : outcome.requests) out.insert(replaceAll(request, id, "ID"));
    return out;
}

TEST(InjectionTable, IdParametersNeverReachAQueryAsText) {
    const std::vector<PageParameter> pages = idPages();
    ASSERT_GT(pages.size(), 100u);
    int malformed = 0;
    for (const PageParameter& p : pages) {
        const std::string base = "path=" + p.page + "&" + p.parameter + "=";
        const Outcome good = run({base + kGoodId, {}, nullptr});
        const Outcome bad = run({base + urlEncoded(kHostileId), {}, nullptr});
        const std::string where = p.page + " " + p.parameter;
        // Nothing the hostile run sent differs from what the well-formed
        // id made the page send, but for the id itself.
        const std::set<std::string> allowed = normalized(good, kGoodId);
        for (const std::string& request : normalized(bad, kHostileId)) {
            EXPECT_TRUE(allowed.count(request) != 0) << where << ": " << request;
        }
        for (const std::string& request : bad.requests) {
            EXPECT_FALSE(has(request, "Domain/1{id 0 7:1}") || has(request, "\"}"))
                << where << ": " << request;
        }
        EXPECT_EQ(bad.writes, 0) << where;
        if (has(bad.out, "not found or not allowed")) ++malformed;
        // A page that uses the id refuses the malformed one.
        bool used = false;
        for (const std::string& request : good.requests) used = used || has(request, kGoodId);
        if (used && !has(bad.out, "not found or not allowed")) {
            ADD_FAILURE() << where << " used the id but took the malformed one:\n"
                          << pageText(bad.out);
        }
    }
    EXPECT_GT(malformed, 50);
}

// A well-formed id is refused before the page runs when the server holds
// it as an object of none of the page's classes, or holds no such object.
TEST(InjectionTable, AnIdOfAnotherClassOrOfNoObjectIsTheNotFoundPage) {
    const struct {
        const char* page;
        std::string query;
        std::string id;
        std::string heldAs;  // "" the page's own class, "-" no object
        bool runs;
    } cases[] = {
        {"alert paths of a user", "path=1.2.3.2.1&user=9.4", "9.4", "", true},
        {"alert paths of a node", "path=1.2.3.2.1&user=9.4", "9.4", "Node", false},
        {"alert paths of no object", "path=1.2.3.2.1&user=9.4", "9.4", "-", false},
        {"agent action", "path=1.2.2.4.6&node=1.30&check=1.40", "1.40", "", true},
        {"agent action of a plain check", "path=1.2.2.4.6&node=1.30&check=1.40", "1.40", "Check",
         false},
    };
    for (const auto& c : cases) {
        Case request{c.query, {}, nullptr};
        if (!c.heldAs.empty()) request.classes[c.id] = c.heldAs == "-" ? "" : c.heldAs;
        const Outcome outcome = run(request);
        // The road's check asks for the id once; the page asks again (and
        // finds nothing of its own here).
        int asked = 0;
        for (const std::string& r : outcome.requests) asked += has(r, "[" + c.id + "]") ? 1 : 0;
        if (c.runs) {
            EXPECT_GT(asked, 1) << c.page;
        } else {
            EXPECT_EQ(asked, 1) << c.page;
            EXPECT_TRUE(has(outcome.out, "not found or not allowed")) << c.page << "\n"
                                                                      << pageText(outcome.out);
        }
        EXPECT_EQ(outcome.writes, 0) << c.page;
    }
}

}  // namespace

namespace {

// ---- lists of ids: one good element, one broken ----

const std::string kBrokenElement = "1.2}";

// The list without its broken element (and the separator before it).
std::string goodOf(const std::string& query, const std::string& broken) {
    std::string out = query;
    for (const std::string& cut : {"%20" + broken + ":v", "%20" + broken, "," + broken}) {
        out = replaceAll(out, cut, "");
    }
    return out;
}
std::vector<std::pair<std::string, std::string>> goodOf(
    const std::vector<std::pair<std::string, std::string>>& form) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& field : form) {
        if (field.second.rfind(kBrokenElement, 0) == 0) continue;
        out.emplace_back(field.first, replaceAll(field.second, "," + kBrokenElement + ":v", ""));
    }
    return out;
}

TEST(InjectionTable, IdListsWithABrokenElementWriteNothing) {
    const std::string broken = urlEncoded(kBrokenElement);
    const struct {
        const char* page;
        std::string query;
        std::vector<std::pair<std::string, std::string>> form;
    } cases[] = {
        {"move selected", "path=1.2.8.1&selection=1.30:v%20" + broken + ":v", {}},
        {"delete selected", "path=1.2.8.2&selection=1.30:v%20" + broken + ":v", {}},
        {"assign node classes", "path=1.2.8.3&selection=1.30:v%20" + broken + ":v", {}},
        {"assign dependencies", "path=1.2.8.4&selection=1.30:v%20" + broken + ":v", {}},
        {"class dependencies", "path=1.2.6.9.4&nodeclass=1.50&selection=1.60%20" + broken, {}},
        {"class tree", "path=1.2.6&class_path=1.50%20" + broken, {}},
        {"mass configuration",
         "path=1.2.6.9&nodeclass=1.50",
         {{"sel", "1.60"}, {"sel", kBrokenElement}}},
        {"nodes by node classes", "path=1.1.11&nodeclasses=1.50," + broken, {}},
        {"quick MultiCheck", "path=1.1.2.1.1&node=1.30&check=1.40&checks=1.41," + broken, {}},
        {"save checks", "path=1.1.2.1.2&node=1.30&check=1.40&checks=1.41," + broken, {}},
        {"accept candidates",
         "path=1.2.11.2",
         {{"ids", ",1.90:v," + kBrokenElement + ":v"}, {"accept", "true"}}},
        {"decline candidates",
         "path=1.2.11.2",
         {{"ids", ",1.90:v," + kBrokenElement + ":v"}, {"decline", "true"}}},
        {"view alert list actions",
         "path=1.3.4.2&view=1.95",
         {{"sel", "1.30"}, {"sel", kBrokenElement}}},
    };
    for (const auto& c : cases) {
        const Outcome outcome = run({c.query, c.form, nullptr});
        EXPECT_EQ(outcome.writes, 0) << c.page;
        // Nothing was sent that the list without the broken element would
        // not have sent.
        const Outcome good = run({goodOf(c.query, broken), goodOf(c.form), nullptr});
        const std::set<std::string> allowed(good.requests.begin(), good.requests.end());
        for (const std::string& request : outcome.requests) {
            EXPECT_TRUE(allowed.count(request) != 0) << c.page << ": " << request;
        }
        // A page that another change builds is a placeholder until then.
        if (has(outcome.out, "This page is not part of this build.")) continue;
        EXPECT_TRUE(outcome.status == 1 || has(outcome.out, "not found or not allowed"))
            << c.page << " (exit " << outcome.status << "):\n"
            << pageText(outcome.out);
    }
}

}  // namespace

namespace {

// ---- texts that a page writes into a query as a string literal ----

const std::string kHostileText = "a\"} > User[password] {name=\"\\";

TEST(InjectionTable, TextsStayOneStringLiteral) {
    const struct {
        const char* page;
        const char* query;  // "%s" stands for the text
        int uses;           // how many selects carry the text
        PageAnswers answers;
    } cases[] = {
        {"help, class and property", "path=1.99&cn=%s&pn=%s", 1, nullptr},
        {"help, class only", "path=1.99&cn=%s", 1, nullptr},
        {"alert path creation", "path=1.2.3.2.1.1&user=1.3&template=%s", 1,
         [](const Seen& seen) -> protocol::BerValue* {
             if (seen.pattern != ".[longLabel]") return nullptr;
             O user("User", seen.roots.front());
             user.text("longLabel", "Ada");
             return selectAnswer(user);
         }},
        {"setup object creation", "path=1.5.1.1&template=%s", 1, nullptr},
        {"search", "path=1.7&q=%s", 1, nullptr},
    };
    for (const auto& c : cases) {
        const auto with = [&](const std::string& text) {
            return replaceAll(c.query, "%s", urlEncoded(text));
        };
        const Outcome plain = run({with("plain"), {}, c.answers});
        const Outcome hostile = run({with(kHostileText), {}, c.answers});
        EXPECT_EQ(hostile.writes, 0) << c.page;
        // The same selects as for a plain text, the text inside one literal.
        std::set<std::string> allowed;
        for (const std::string& request : plain.requests) {
            allowed.insert(replaceAll(request, "plain", "TEXT"));
        }
        int uses = 0;
        for (const std::string& request : hostile.requests) {
            uses += has(request, kHostileText) ? 1 : 0;
            EXPECT_TRUE(allowed.count(replaceAll(request, kHostileText, "TEXT")) != 0)
                << c.page << ": " << request;
        }
        EXPECT_GE(uses, c.uses) << c.page << "\n" << pageText(hostile.out);
        EXPECT_FALSE(has(hostile.out, "User[password]") && !has(hostile.out, "&quot;")) << c.page;
    }
}

}  // namespace

namespace {

// ---- stored labels, markup and script in what the server holds ----

const std::string kHostileLabel = "<img src=x onerror=alert(1)>\"'&";
const std::string kEscapedLabel = "&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;";

O labelled(const std::string& kind, const std::string& id, uint32_t flags = 0) {
    O o(kind, id);
    o.text("treeLabel", kHostileLabel)
        .text("longLabel", kHostileLabel)
        .text("name", kHostileLabel)
        .flags(flags);
    return o;
}

// Answers the select whose dumped pattern begins with the prefix.
PageAnswers answering(std::string prefix, std::function<O()> tree) {
    return [prefix, tree](const Seen& seen) -> protocol::BerValue* {
        if (seen.kind != "select" || seen.pattern.rfind(prefix, 0) != 0) return nullptr;
        O root = tree();
        return selectAnswer(root);
    };
}

TEST(InjectionTable, StoredLabelsAreText) {
    const auto configTree = [] {
        O top("Domain", "1.2");
        top.text("treeLabel", kHostileLabel);
        O node = labelled("Node", "3.1");
        node.ids("nodeClasses", {}).ids("dependsOn", {});
        top.child(labelled("Domain", "1.2.9"))
            .child(std::move(node))
            .child(labelled("User", "4.1"))
            .child(labelled("AlertGroup", "4.2"))
            .child(labelled("Report", "4.3"))
            .child(labelled("NetworkScan", "4.4"))
            .child(labelled("DomainExport", "4.5"))
            .child(labelled("MountPoint", "4.6"));
        return top;
    };
    const auto searchAnswer = [] {
        O node = labelled("Node", "1.30");
        node.tag(1).text("label", kHostileLabel).ids("nodeClasses", {});
        node.null("infoUrl", 6).null("comment", 6);
        O info("StatusInfo");
        for (const char* state : {"network", "checkin", "system", "worst"}) {
            info.enumeration(state, 0x10005, 1);
        }
        node.child(std::move(info));
        O sub = labelled("Domain", "1.5");
        sub.child(std::move(node));
        O top("Domain", "1.2");
        top.text("treeLabel", "Top").child(std::move(sub));
        return top;
    };
    const auto helpLayout = [] {
        O property("PropertyLayout", "0.4");
        property.text("label", kHostileLabel).text("description", "d");
        O top("MetaInfo", "");
        top.child(O("ClassLayout", "0.2").child(O("GroupLayout", "0.3").child(property)));
        return top;
    };
    const auto candidates = [] {
        O candidate("CandidateNode", "1.60");
        candidate.version("3")
            .text("name", kHostileLabel)
            .text("domainName", kHostileLabel)
            .text("label", kHostileLabel);
        O top("Domain", "1.2");
        top.text("name", "Top").child(std::move(candidate));
        return top;
    };
    const struct {
        const char* page;
        std::string query;
        PageAnswers answers;
    } cases[] = {
        {"candidate nodes", "path=1.2.11", answering("Domain/1[name]>(CandidateNode", candidates)},
        {"configuration tree", "path=1.2", answering("Domain/1[treeLabel]>(Domain/4", configTree)},
        {"search hits", "path=1.7&q=img",
         answering("Domain/1[treeLabel,name]>(Node=1", searchAnswer)},
        {"help heading", "path=1.99&cn=Node&pn=name", answering("MetaInfo>", helpLayout)},
        {"tool browser heading", "path=1.25&la_node=" + urlEncoded(kHostileLabel), nullptr},
    };
    for (const auto& c : cases) {
        const Outcome outcome = run({c.query, {}, c.answers});
        EXPECT_EQ(outcome.status, 0) << c.page << "\n" << pageText(outcome.out);
        EXPECT_FALSE(has(outcome.out, "<img src=x")) << c.page;
        EXPECT_TRUE(has(outcome.out, kEscapedLabel)) << c.page << "\n" << pageText(outcome.out);
    }
}

TEST(InjectionTable, ScriptsOfTheToolPagesKeepRequestValuesInTheirLiterals) {
    const std::string hostile = "'); alert(1);//</script>";
    const Outcome page = run({"path=1.25&la_node=" + urlEncoded(hostile) +
                                  "&la_label=" + urlEncoded(hostile) + "&autolaunch=1",
                              {},
                              nullptr});
    ASSERT_EQ(page.status, 0) << pageText(page.out);
    const std::string head = page.out.substr(0, page.out.find("</head>"));
    EXPECT_EQ(count(head, "</script>"), count(head, "<script"));
    EXPECT_TRUE(has(head, "lapplet_launch_node = \"\\'); alert(1);//\\x3c/script>\";")) << head;
    EXPECT_TRUE(has(head, "launch_tool('\\'); alert(1);//\\x3c/script>'")) << head;

    // A number that is none launches nothing.
    for (const std::string number : {"1);alert(1", "1%29%3Balert%281"}) {
        const Outcome forged = run({"path=1.25&la_node=n&autolaunch=" + number, {}, nullptr});
        EXPECT_FALSE(has(forged.out, "launch_tool(")) << number;
        EXPECT_FALSE(has(forged.out, "alert(1")) << number;
    }
}

TEST(InjectionTable, MibDescriptionsAreText) {
    const Outcome page =
        run({"path=1.99&mib_object=1.50", {}, [](const Seen& seen) -> protocol::BerValue* {
                 if (seen.roots != std::vector<std::string>{"1.50"}) return nullptr;
                 O mib("MibObject", "1.50");
                 mib.text("name", "ifInOctets").typed("snmpId", 15u, std::string("1.3.6.1"));
                 mib.text("description", "<script>x</script>");
                 return selectAnswer(mib);
             }});
    ASSERT_EQ(page.status, 0) << pageText(page.out);
    EXPECT_FALSE(has(page.out, "<script>x")) << page.out;
    EXPECT_TRUE(has(page.out, "&lt;script&gt;x&lt;/script&gt;")) << page.out;
}

TEST(InjectionTable, RedirectNamesAreEncoded) {
    const std::string hostile = "a\r\nSet-Cookie: x=1";
    const struct {
        const char* page;
        std::string query;
        std::string id;
        std::string className;
        const char* parameter;
    } cases[] = {
        {"user deletion", "path=1.2.3.3&user=4.1", "4.1", "User", "user_name"},
        {"alert group deletion", "path=1.2.4.3&group=4.2", "4.2", "AlertGroup", "group_name"},
        {"mount point deletion", "path=1.2.9.3&mount=4.6", "4.6", "MountPoint", "mount_name"},
    };
    for (const auto& c : cases) {
        const std::string id = c.id;
        const std::string className = c.className;
        const Outcome outcome =
            run({c.query,
                 {{"delobjects", id}, {"versions", "7"}},
                 [id, className, hostile](const Seen& seen) -> protocol::BerValue* {
                     if (seen.kind == "delete") return nodeconfigtest::erased();
                     if (seen.kind == "select" && seen.roots == std::vector<std::string>{"1.2"}) {
                         // The login's domain holds the object the page deletes.
                         O domain("Domain", "1.2");
                         domain.child(O(className, id));
                         return selectAnswer(domain);
                     }
                     if (seen.kind != "select" || seen.roots != std::vector<std::string>{id}) {
                         return nullptr;
                     }
                     O object(className, id);
                     object.version("7").text("treeLabel", hostile).text("longLabel", hostile);
                     return selectAnswer(object);
                 }});
        EXPECT_EQ(outcome.writes, 1) << c.page << "\n" << pageText(outcome.out);
        const std::string headers = outcome.out.substr(0, outcome.out.find("\r\n\r\n"));
        EXPECT_FALSE(has(outcome.out, "\nSet-Cookie: x=1")) << c.page << "\n" << headers;
        EXPECT_EQ(count(headers, "Location: "), 1u) << c.page << "\n" << headers;
        EXPECT_TRUE(has(headers, std::string(c.parameter) + "=a%0D%0ASet%2DCookie:+x%3D1"))
            << c.page << "\n"
            << headers;
    }
}

}  // namespace

namespace {

// ---- links in the rich text of report headers and footers ----

TEST(InjectionTable, ReportTextLinksOnlyOfSafeSchemes) {
    const Outcome page = run(
        {"path=1.2.1.5&cfgdomain=1.2", {}, [](const Seen& seen) -> protocol::BerValue* {
             if (seen.kind != "select" || seen.roots != std::vector<std::string>{"1.2"}) {
                 return nullptr;
             }
             if (seen.pattern == ".[longLabel]") {
                 O frame("Domain", "1.2");
                 frame.text("longLabel", "Top");
                 return selectAnswer(frame);
             }
             if (seen.pattern.rfind("Domain/4>(ReportText", 0) != 0) return nullptr;
             O header("ReportText", "5.1");
             header.enumeration("type", 0x10024, 0)
                 .text("comment", "<link url='javascript:alert(1)'> and <link url='JaVaScRiPt:x'>");
             O footer("ReportText", "5.2");
             footer.enumeration("type", 0x10024, 1)
                 .text("comment", "<link url='http://ok.example/'>");
             O domain("Domain", "1.2");
             domain.child(std::move(header)).child(std::move(footer));
             return selectAnswer(domain);
         }});
    ASSERT_EQ(page.status, 0) << pageText(page.out);
    EXPECT_TRUE(has(page.out, "href=\"http://ok.example/\"")) << pageText(page.out);
    std::string lower = page.out;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(has(lower, "href=\"javascript:")) << page.out;
    EXPECT_TRUE(has(page.out, "javascript:alert(1)")) << pageText(page.out);  // shown as text
}

}  // namespace

namespace {

// ---- answers of a shape the pages do not expect ----

// A layout naming the property in two groups: the help window's select.
protocol::BerValue* twoGroupsOfOneProperty(const Seen& seen) {
    if (seen.kind != "select" || !has(seen.pattern, "ClassLayout")) return nullptr;
    auto property = [] {
        O p("PropertyLayout", "0.4");
        p.text("label", "Name").text("description", "The name");
        return p;
    };
    O cls("ClassLayout", "0.2");
    cls.child(O("GroupLayout", "0.3").child(property()))
        .child(O("GroupLayout", "0.5").child(property()));
    O top("MetaInfo", "");
    top.child(std::move(cls));
    return selectAnswer(top);
}

// The configuration tree's chain towards 1.2.5.7 forks at the session's
// domain.
protocol::BerValue* forkedChain(const Seen& seen) {
    if (seen.kind != "select" || !has(seen.pattern, "NetworkScan")) return nullptr;
    O top("Domain", "1.2");
    top.text("treeLabel", "Top");
    O europe("Domain", "1.2.5");
    europe.text("treeLabel", "Europe");
    O asia("Domain", "1.2.6");
    asia.text("treeLabel", "Asia");
    top.child(std::move(europe)).child(std::move(asia));
    return selectAnswer(top);
}

// A search hit whose node has a status the interface has no lamp for.
protocol::BerValue* unknownStatus(const Seen& seen) {
    if (seen.kind != "select" || !has(seen.pattern, "StatusInfo")) return nullptr;
    O status("StatusInfo", "1.30.1");
    status.enumeration("network", 0x10005, 14)
        .enumeration("checkin", 0x10005, 0)
        .enumeration("system", 0x10005, 0);
    O node("Node", "1.30");
    node.tag(1)
        .text("name", "ada")
        .text("label", "ada")
        .text("treeLabel", "ada")
        .ids("nodeClasses", {})
        .text("infoUrl", "")
        .text("comment", "");
    node.child(std::move(status));
    O top("Domain", "1.2");
    top.text("treeLabel", "Top").text("name", "Top");
    top.child(std::move(node));
    return selectAnswer(top);
}

// A URL whose page finds the server's answer of a shape it cannot use gets
// the interface's error page (the request ends, exit code 1), never an
// abort of index.cgi.
TEST(InjectionTable, AnswersOfAnUnexpectedShapeGetTheErrorPage) {
    const struct {
        const char* page;
        const char* query;
        PageAnswers answers;
        const char* description;
    } cases[] = {
        {"help on a property in two groups", "path=1.99&cn=Node&pn=name", twoGroupsOfOneProperty,
         "Wrong number of children in help"},
        {"configuration tree of a forked chain", "path=1.2&domain=5.7", forkedChain,
         "Expected excatly one child-node..."},
        {"search hit of an unknown status", "path=1.7&q=ada", unknownStatus,
         "lamp state 14 outside the lamp table"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = run({c.query, {}, c.answers});
        EXPECT_EQ(outcome.status, 1) << c.page << "\n" << outcome.err << pageText(outcome.out);
        EXPECT_TRUE(has(outcome.out, "A consistency check in the user interface failed"))
            << c.page << "\n"
            << pageText(outcome.out);
        EXPECT_TRUE(has(outcome.out, c.description)) << c.page << "\n" << pageText(outcome.out);
        EXPECT_EQ(outcome.writes, 0) << c.page;
    }
}

}  // namespace
