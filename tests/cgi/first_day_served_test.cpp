// An administrator's first day in the web interface: the real index.cgi
// behind lighttpd on loopback, against the real front end under kelvund
// (with the real node class engine, and the real SNMP checker scanning
// Debian's snmpd on loopback) on a database that kelvun-createdb made and
// kelvun-mibparser imported a MIB into, the editor's forms laid out by the
// shipped layout file. Every form is read from the page as served and
// posted with only what a browser sends: its hidden fields as given, its
// visible ones as filled in. Each browser keeps its own cookie jar, so that
// logging out and in again goes through the cookie the pages set and
// remove. The test's own session only reads: every object is made by a
// page, and read back through the client protocol. The forms are
// screenshotted in Chromium for a person to look at. Every page answers
// 200. With the checker and the alerter too, an alert group chosen on a
// check's form, and one chosen on its node's form for a check left to alert
// as its node, receive the checks' mail in an SMTP sink of the test's
// (python3-aiosmtpd). A node without a name is refused with the server's
// message, a text longer than the client protocol carries is refused on
// its form, and a user of a domain below the root who opens the root's
// objects by their addresses is told they are not found or not allowed.
// The real agent checks in for a node, and its processor time is switched
// on along the route the README gives. An auto-discovery made on its page
// scans a loopback range, and a check promoted into its node class while
// the node's agent checks in is linked by the engine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/data_queries.h"
#include "cgi/query_requests.h"
#include "common/ipv4.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/served_browser.h"
#include "tests/server/netcheck/services.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"
#include "tests/support/served_stack.h"
#include "tests/support/snmpd_agent.h"

namespace {

namespace fs = std::filesystem;
using cgitest::has;
using kelvund::daemontest::waitFor;
using servedbrowser::Browser;
using servedbrowser::choices;
using servedbrowser::Form;
using servedbrowser::formAt;
using servedbrowser::textOf;
using servedstack::fieldOf;
using servedstack::PostedForm;

const char* const kPassword = "first-day";
const char* const kUserPassword = "Ops-pass1";

// The (value, label) of the options of the drop-down list of that name, in
// page order.
std::vector<std::pair<std::string, std::string>> options(const std::string& html,
                                                         const std::string& name) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::size_t open = html.find("<select id=\"" + name + "\"");
    if (open == std::string::npos) return out;
    const std::string list = html.substr(open, html.find("</select>", open) - open);
    static const std::regex option("<option\\b([^>]*)>([^<]*)");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), option);
         it != std::sregex_iterator(); ++it) {
        out.emplace_back(servedstack::attribute("<option" + (*it)[1].str() + ">", "value"),
                         servedstack::unescape((*it)[2].str()));
    }
    return out;
}

// Whether the value field's second radio button, the one that leaves the
// value out, stands in the row labelled with the text.
bool hasNullChoice(const std::string& page, const std::string& field, const std::string& text) {
    if (field.empty()) return false;
    const std::size_t radio = page.find("id=\"" + field + "off\"");
    if (radio == std::string::npos) return false;
    const std::size_t rowStart = page.rfind("<tr", radio);
    const std::size_t rowEnd = page.find("</tr>", radio);
    if (rowStart == std::string::npos || rowEnd == std::string::npos) return false;
    const std::string row = page.substr(rowStart, rowEnd - rowStart);
    return std::regex_search(row, std::regex(">\\s*" + text + "\\s*<"));
}

// Types the value into the editor's field of the property; a failure of
// the test when the form has no such field.
void fill(PostedForm& form, const std::string& property, const std::string& value) {
    const std::string name = fieldOf(form, property);
    ASSERT_FALSE(name.empty()) << "no field for " << property;
    form.value(name) = value;
}

// Each step of the day on a server of its own, from a fresh database; what
// a step needs from earlier ones it makes through the pages again.
class FirstDayServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        if (!servedstack::Lighttpd::available()) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
        settings.emplace_back("layout_conf",
                              "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\"");
        ASSERT_NO_FATAL_FAILURE(startServers(kPassword, programs, settings));
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword));
        // The test's session only reads.
        comquery::grantWrites(false);
        web = std::make_unique<servedstack::Lighttpd>("first-day", indextest::kIndex,
                                                      serverAddress());
        ASSERT_NO_FATAL_FAILURE(web->start());
        admin = std::make_unique<Browser>(*web, "admin");
        ASSERT_NO_FATAL_FAILURE(logIn(*admin, "admin", kPassword, ""));
    }


    // The page as the browser was served it, screenshotted in Chromium
    // under the name: kept beside the client files, so that its styles and
    // pictures load as they did.
    void screenshot(const std::string& answer, const std::string& name) {
        servedstack::screenshotAnswer(*web, answer, "first_day_" + name, "1024,900");
    }

    // The form of the editor on the page; a failure of the test when the
    // page has none.
    Form editorForm(const std::string& page) {
        Form form = formAt(page, "id=\"generic_form\"");
        EXPECT_FALSE(form.action.empty()) << "no editor form: " << textOf(page);
        return form;
    }

    // The target of the first link of the page whose target matches the
    // pattern, unescaped; "" when none.
    static std::string linkTo(const std::string& page, const std::string& pattern) {
        std::smatch m;
        const std::regex link("href=\"(index\\.cgi\\?path=" + pattern + ")\"");
        return std::regex_search(page, m, link) ? servedstack::unescape(m[1]) : "";
    }

    // A node made through "Add node" in the domain, with its host name and
    // description.
    std::string addNode(const std::string& domain, const std::string& host,
                        const std::string& description, const std::string& shot = "") {
        const std::string page = admin->get("index.cgi?path=1.2.2.1&domain=" + domain);
        Form form = editorForm(page);
        fill(form, "name", host);
        fill(form, "comment", description);
        if (!shot.empty()) screenshot(page, shot);
        const std::string saved = admin->submit(form, "ok");
        const std::string node = firstBelow(domain, ". > Node{name=\"" + host + "\"}");
        EXPECT_FALSE(node.empty()) << textOf(saved);
        return node;
    }

    // An HTTP check of the node's network checks, through the check list's
    // "Add HTTP Check" and the form as the template fills it.
    std::string addHttpCheck(const std::string& node, const std::string& shot = "") {
        const std::string list =
            admin->get("index.cgi?path=1.2.2.4&chkroot=" + node + ".0&node=" + node + "&tree=yes");
        const std::string add =
            linkTo(list, "1\\.2\\.2\\.4\\.1&amp;[^\"]*template=HTTP&amp;[^\"]*");
        EXPECT_FALSE(add.empty()) << textOf(list);
        const std::string page = admin->get(add);
        Form form = editorForm(page);
        fill(form, "httpUrl", "/");
        if (!shot.empty()) screenshot(page, shot);
        const std::string saved = admin->submit(form, "ok");
        const std::string check = firstBelow(node + ".0", ". > Check");
        EXPECT_FALSE(check.empty()) << textOf(saved);
        return check;
    }

    // A domain below the root through "Add domain".
    std::string addDomain(const std::string& name, const std::string& shot = "") {
        const std::string page = admin->get("index.cgi?path=1.2.1.1");
        Form form = editorForm(page);
        fill(form, "name", name);
        if (!shot.empty()) screenshot(page, shot);
        const std::string saved = admin->submit(form, "ok");
        const std::string domain =
            firstBelow(session->rootId(), ". > Domain{name=\"" + name + "\"}");
        EXPECT_FALSE(domain.empty()) << textOf(saved);
        return domain;
    }

    // A node class of the domain through "Add NodeClass".
    std::string addNodeClass(const std::string& domain, const std::string& name) {
        const std::string page = admin->get("index.cgi?path=1.2.6.1&domain=" + domain);
        Form form = editorForm(page);
        fill(form, "name", name);
        const std::string saved = admin->submit(form, "ok");
        const std::string made = firstBelow(domain, ". > NodeClass{name=\"" + name + "\"}");
        EXPECT_FALSE(made.empty()) << textOf(saved);
        return made;
    }

    // A detection rule of the class through its "Add rule", the regular
    // expression typed in.
    std::string addDetectionRule(const std::string& nodeClass, const std::string& regex) {
        const std::string page = admin->get("index.cgi?path=1.2.6.6&nodeclass=" + nodeClass);
        Form form = editorForm(page);
        fill(form, "regex", regex);
        const std::string saved = admin->submit(form, "ok");
        const std::string made =
            firstBelow(nodeClass, ". > NodeClassRegexRule{regex=\"" + regex + "\"}");
        EXPECT_FALSE(made.empty()) << textOf(saved);
        return made;
    }

    // The object-set property as the server holds it.
    std::list<std::string> members(const std::string& id, const std::string& property) {
        std::list<std::string> out;
        const auto object = find(id, ".[" + property + "]");
        if (object != nullptr && !object->is_null(property)) object->get_objectset(property, out);
        return out;
    }

    // Logs in through the login form that the browser is served.
    void logIn(const Browser& browser, const std::string& user, const std::string& password,
               const std::string& domain) {
        const std::string page = browser.get("index.cgi?path=1.1");
        Form form = formAt(page, "name=\"USERNAME\"");
        ASSERT_FALSE(form.action.empty()) << "no login form: " << textOf(page);
        form.value("USERNAME") = user;
        form.value("PASSWD") = password;
        form.value("TLD") = domain;
        const std::string answer = browser.submit(form);
        ASSERT_FALSE(browser.sessionId().empty()) << textOf(answer);
    }

    // A user of the domain made through "Add user", with a password.
    std::string addUser(const std::string& domain, const std::string& login,
                        const std::string& realName,
                        const std::vector<std::string>& capabilities = {}) {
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

    // The form of a new mail path of the user as its page opens, through the
    // user's "Paths" and "Mail".
    std::string newMailPathPage(const std::string& user) {
        const std::string paths = admin->get("index.cgi?path=1.2.3.2.1&user=" + user);
        const std::string add =
            linkTo(paths, "1\\.2\\.3\\.2\\.1\\.1&amp;template=template:0&amp;[^\"]*");
        EXPECT_FALSE(add.empty()) << textOf(paths);
        return admin->get(add);
    }

    // The user's mail path to the address, through the user's "Paths" and
    // "Mail".
    std::string addMailPath(const std::string& user, const std::string& address) {
        const std::string page = newMailPathPage(user);
        Form form = editorForm(page);
        // The repeat interval's second choice says what it chooses.
        EXPECT_TRUE(hasNullChoice(page, fieldOf(form, "repeatInterval"), "Do not repeat"))
            << textOf(page);
        fill(form, "destination", address);
        const std::string saved = admin->submit(form, "ok");
        const std::string path = firstBelow(user, ". > AlertPath{destination=\"" + address + "\"}");
        EXPECT_FALSE(path.empty()) << textOf(saved);
        return path;
    }

    // An alert group of the domain with the one path ticked.
    std::string addAlertGroup(const std::string& domain, const std::string& name,
                              const std::string& path) {
        const std::string page = admin->get("index.cgi?path=1.2.4.1&domain=" + domain);
        Form form = editorForm(page);
        fill(form, "name", name);
        const std::string members = fieldOf(form, "members");
        const std::vector<std::string> offered = choices(page, members);
        EXPECT_TRUE(std::find(offered.begin(), offered.end(), path) != offered.end())
            << textOf(page);
        form.value(members) = path;
        const std::string saved = admin->submit(form, "ok");
        const std::string group = firstBelow(domain, ". > AlertGroup{name=\"" + name + "\"}");
        EXPECT_FALSE(group.empty()) << textOf(saved);
        return group;
    }

    // The programs that kelvund starts beside the database, time-series
    // and front-end programs, and the settings of its configuration.
    std::vector<std::string> programs{"kelvun-nodeclass"};
    std::vector<std::pair<std::string, std::string>> settings;
    std::unique_ptr<servedstack::Lighttpd> web;
    std::unique_ptr<Browser> admin;
};

// With the alert messenger but no mail server set, as the embedded default
// configuration starts: the messenger holds mail until one is set.
class FirstDayNoMailServer : public FirstDayServed {
  protected:
    FirstDayNoMailServer() {
        for (const char* p : {"kelvun-scheduler", "kelvun-alert"}) programs.push_back(p);
        settings.emplace_back("mail_server", "\"\"");
    }
};

// With the programs that run the network checks and mail their alerts, the
// mail going to an SMTP sink of the test's (python3-aiosmtpd).
class FirstDayAlerts : public FirstDayServed {
  protected:
    FirstDayAlerts() {
        for (const char* p :
             {"kelvun-scheduler", "kelvun-remcheck", "kelvun-alarm", "kelvun-alert"})
            programs.push_back(p);
    }
    void SetUp() override {
        sinkDir = testsupport::scratchDirectory("first-day-mail");
        sink = std::make_unique<netchecktest::ServiceProcess>(std::vector<std::string>{
            "/usr/bin/python3", std::string(KELVUN_SOURCE_DIR) + "/tests/render/email/mail_sink.py",
            sinkDir});
        const uint16_t sinkPort =
            netchecktest::trailingPort(sink->waitForLine("listening on port"));
        ASSERT_NE(sinkPort, 0) << sink->output();
        settings.emplace_back("mail_server", "\"127.0.0.1:" + std::to_string(sinkPort) + "\"");
        settings.emplace_back("mail_from", "\"kelvun@example.org\"");
        settings.emplace_back("reply_mail_to", "\"kelvun@example.org\"");
        settings.emplace_back("alert_defer_at_boot", "0");
        // The programs that the checker and the alerter start.
        d.linkReal("kelvun-netcheck");
        d.linkReal("kelvun-alert-worker");
        FirstDayServed::SetUp();
    }
    void TearDown() override {
        FirstDayServed::TearDown();
        std::error_code ec;
        fs::remove_all(sinkDir, ec);
    }

    // The mails the sink holds, each with the recipients of its envelope.
    std::vector<std::pair<std::string, std::string>> mails() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (int n = 1; fs::exists(sinkDir + "/" + std::to_string(n) + ".eml"); ++n) {
            out.emplace_back(servedstack::readFile(sinkDir + "/" + std::to_string(n) + ".rcpt"),
                             servedstack::readFile(sinkDir + "/" + std::to_string(n) + ".eml"));
        }
        return out;
    }

    // The page screenshotted with the drop-down list of that name open on
    // all its options, as a person sees the choice; a copy of the picture
    // goes to the directory, when one is named.
    void screenshotChoice(const std::string& answer, const std::string& name,
                          const std::string& list) {
        const std::size_t count = options(answer, list).size();
        std::string page = answer;
        const std::string tag = "<select id=\"" + list + "\"";
        const std::size_t at = page.find(tag);
        ASSERT_NE(at, std::string::npos) << name;
        page.insert(at + 7, "size=\"" + std::to_string(count) + "\" ");
        ASSERT_NO_FATAL_FAILURE(screenshot(page, name));
    }

    std::string sinkDir;
    std::unique_ptr<netchecktest::ServiceProcess> sink;
};

// With the real agent of this machine checking in for a node, under its
// name: the programs that hand it its keys run too.
class FirstDayAgent : public FirstDayServed {
  protected:
    // The key programs that an agent's registration takes, and the
    // checker and scheduler that run the node's HTTP check.
    FirstDayAgent() {
        for (const char* p : {"kelvun-scheduler", "kelvun-keygen", "kelvun-keynegot",
                              "kelvun-remcheck", "kelvun-netcheck"})
            programs.push_back(p);
        // The engine says what it reconsiders, for a failure's log.
        d.addSetting("log_nodeclass_debug = true");
    }
    void TearDown() override {
        if (agent > 0) {
            ::kill(agent, SIGTERM);
            ::waitpid(agent, nullptr, 0);
        }
        std::error_code ec;
        if (!hive.empty()) fs::remove_all(hive, ec);
        FirstDayServed::TearDown();
    }

    // Starts kvagent as the README's step does, its settings in a hive of
    // its own, against the test's front end.
    void startAgent(const std::string& name) {
        hive = testsupport::scratchDirectory("first-day-agent");
        fs::create_directories(hive + "/user");
        std::ofstream(hive + "/user/KVAgent.ini")
            << "[SOFTWARE\\Kelvun\\KVAgent]\nname = sz:" << name
            << "\nserver_list = sz:127.0.0.1\nserver_port = sz:" << port.port()
            << "\ndomain = sz:.\nlogfile = sz:" << hive << "/agent.log\nvariable_file = sz:" << hive
            << "/variables\n";
        agentOut = hive + "/agent.out";
        const std::string& out = agentOut;
        const std::string program = std::string(KELVUN_BIN_DIR) + "/kvagent";
        agent = ::fork();
        if (agent == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(o, 2);
            ::setenv("KELVUN_REGISTRY_DIR", hive.c_str(), 1);
            ::setenv("RUNTIME_DIRECTORY", (hive + "/run").c_str(), 1);
            ::execl(program.c_str(), program.c_str(), "-v", nullptr);
            ::_exit(127);
        }
        ASSERT_GT(agent, 0);
    }
    std::string agentOutput() const { return servedstack::readFile(agentOut); }
    // The "% Processor Time" check of "_Total" that the node's agent
    // offers, once the server has filed it; "" when it did not in time.
    std::string offeredProcessorTime(const std::string& node) {
        std::string cpu;
        const std::function<void(const tqlquery::Object&, bool)> seek =
            [&](const tqlquery::Object& o, bool underTotal) {
                for (const auto& child : o.children()) {
                    const bool total =
                        underTotal || (child->className() == "CheckGroup" &&
                                       child->get_string_opt("treeLabel", "") == "_Total");
                    if (total && child->className() == "Check" &&
                        child->get_string_opt("treeLabel", "") == "% Processor Time")
                        cpu = child->id();
                    seek(*child, total);
                }
            };
        waitFor(
            [&] {
                const auto offered =
                    find(node, ". > CheckGroup*[treeLabel] > Check[treeLabel, active]");
                if (offered != nullptr) seek(*offered, false);
                return !cpu.empty();
            },
            120);
        return cpu;
    }
    int checkins(const std::string& name) const {
        return kelvund::daemontest::countOf(d.log(), "[skio]: " + name + " checked in from ");
    }

    pid_t agent = -1;
    std::string hive;
    std::string agentOut;
};

// The classes and labels of a result tree, one object a line, for messages.
std::string treeText(const tqlquery::Object* o, int depth = 0) {
    if (o == nullptr) return "(none)\n";
    std::string out = std::string(2 * depth, ' ') + o->className() + " " +
                      o->get_string_opt("treeLabel", "") + "\n";
    for (const auto& child : o->children()) out += treeText(child.get(), depth + 1);
    return out;
}

// The first link of the page whose text is the label, unescaped; "" when
// none.
std::string linkNamed(const std::string& page, const std::string& label) {
    std::smatch m;
    const std::regex link("href=\"(index\\.cgi\\?path=[^\"]*)\"[^>]*>" + label + "</a>");
    return std::regex_search(page, m, link) ? servedstack::unescape(m[1]) : "";
}

// With the SNMP checker too, whose scans make a node's SNMP checks.
class FirstDaySnmp : public FirstDayServed {
  protected:
    FirstDaySnmp() { programs.push_back("kelvun-snmp"); }
};

TEST_F(FirstDayServed, AUserOfANewDomainLogsInAndGetsAMailPathInAnAlertGroup) {
    const std::string lab = addDomain("Lab", "add_domain");
    ASSERT_FALSE(lab.empty());

    // A user in it, with a password and the right to see the domain.
    const std::string userPage = admin->get("index.cgi?path=1.2.3.1&domain=" + lab);
    Form userForm = editorForm(userPage);
    ASSERT_NO_FATAL_FAILURE(fill(userForm, "name", "ops"));
    ASSERT_NO_FATAL_FAILURE(fill(userForm, "realName", "Olga Operator"));
    ASSERT_NO_FATAL_FAILURE(fill(userForm, "password", kUserPassword));
    userForm.value(fieldOf(userForm, "password") + "again") = kUserPassword;
    ASSERT_NO_FATAL_FAILURE(fill(userForm, "capRead", "on"));
    screenshot(userPage, "add_user");
    const std::string userSaved = admin->submit(userForm, "ok");
    const auto users = find(lab, ". > User[name, realName, capRead]{name=\"ops\"}");
    ASSERT_NE(users, nullptr);
    ASSERT_EQ(users->children().size(), 1u) << textOf(userSaved);
    const std::string user = users->children().front()->id();
    EXPECT_EQ(users->children().front()->get_text("realName"), "Olga Operator");
    EXPECT_TRUE(users->children().front()->get_bool("capRead"));

    // Out, and in again as the user, who sees the domain.
    const std::string out = admin->get("index.cgi?path=1.4");
    EXPECT_EQ(admin->sessionId(), "") << textOf(out);
    const std::string login = admin->get("index.cgi?path=1.1");
    EXPECT_TRUE(has(login, "name=\"USERNAME\"")) << textOf(login);
    ASSERT_NO_FATAL_FAILURE(logIn(*admin, "ops", kUserPassword, "Lab"));
    const std::string overview = admin->get("index.cgi?path=1.1");
    EXPECT_TRUE(has(textOf(overview), "Overview for Lab")) << textOf(overview);
    EXPECT_TRUE(has(textOf(overview), "Logged in as ops")) << textOf(overview);
    screenshot(overview, "user_overview");
    const auto asUser = comquery::login(servedstack::streamFactory(), "127.0.0.1", port.port(),
                                        "127.0.0.1", "ops", kUserPassword, "Lab");
    ASSERT_NE(asUser, nullptr);
    EXPECT_EQ(asUser->domainId(), lab);

    // The administrator again: a mail path for the user.
    admin->get("index.cgi?path=1.4");
    ASSERT_NO_FATAL_FAILURE(logIn(*admin, "admin", kPassword, ""));
    const std::string paths = admin->get("index.cgi?path=1.2.3.2.1&user=" + user);
    const std::string addPath =
        linkTo(paths, "1\\.2\\.3\\.2\\.1\\.1&amp;template=template:0&amp;[^\"]*");
    ASSERT_FALSE(addPath.empty()) << textOf(paths);
    const std::string pathPage = admin->get(addPath);
    EXPECT_TRUE(has(textOf(pathPage), "Notification method HTML e-mail")) << textOf(pathPage);
    Form pathForm = editorForm(pathPage);
    ASSERT_NO_FATAL_FAILURE(fill(pathForm, "destination", "ops@lab.example"));
    screenshot(pathPage, "add_alert_path");
    const std::string pathSaved = admin->submit(pathForm, "ok");
    const auto alertPaths = find(user, ". > AlertPath[destination]");
    ASSERT_NE(alertPaths, nullptr);
    ASSERT_EQ(alertPaths->children().size(), 1u) << textOf(pathSaved);
    EXPECT_EQ(alertPaths->children().front()->get_text("destination"), "ops@lab.example");
    const std::string path = alertPaths->children().front()->id();

    // An alert group of the domain with the path ticked.
    const std::string groupPage = admin->get("index.cgi?path=1.2.4.1&domain=" + lab);
    Form groupForm = editorForm(groupPage);
    ASSERT_NO_FATAL_FAILURE(fill(groupForm, "name", "Lab on call"));
    const std::string membersField = fieldOf(groupForm, "members");
    const std::vector<std::string> offered = choices(groupPage, membersField);
    ASSERT_EQ(offered, std::vector<std::string>{path}) << textOf(groupPage);
    groupForm.value(membersField) = path;
    screenshot(groupPage, "add_alert_group");
    const std::string groupSaved = admin->submit(groupForm, "ok");
    const std::string group = firstBelow(lab, ". > AlertGroup{name=\"Lab on call\"}");
    ASSERT_FALSE(group.empty()) << textOf(groupSaved);
    EXPECT_EQ(members(group, "members"), std::list<std::string>{path});
}

TEST_F(FirstDayServed, ANodeWithAnHttpCheckADowntimeAndANodeView) {
    const std::string node =
        addNode(session->rootId(), "127.0.0.1", "The lab's web server", "add_node");
    ASSERT_FALSE(node.empty());
    const auto made = find(node, ".[name, comment, snmpCommunity]");
    EXPECT_EQ(made->get_text("name"), "127.0.0.1");
    EXPECT_EQ(made->get_text("comment"), "The lab's web server");
    // The community's inputs were left empty: the server's default stays.
    EXPECT_EQ(made->get_text("snmpCommunity"), "public");

    const std::string check = addHttpCheck(node, "add_http_check");
    ASSERT_FALSE(check.empty());
    const auto http = find(check, ".[remoteType, port, httpUrl]");
    EXPECT_EQ(http->get_text("httpUrl"), "/");
    EXPECT_EQ(http->get_unsigned("port"), 80u);

    // A downtime of an hour for the check, from the node's status page.
    const std::string summary = admin->get("index.cgi?path=1.1.1&node=" + node);
    const std::string statusLink = linkTo(summary, "1\\.1\\.2&amp;[^\"]*");
    ASSERT_FALSE(statusLink.empty()) << textOf(summary);
    const std::string status = admin->get(statusLink);
    Form statusForm = formAt(status, "name=\"down_sel\"");
    ASSERT_EQ(choices(status, "ids"), std::vector<std::string>{check}) << textOf(status);
    statusForm.value("ids") = check;
    const std::string downtimePage = admin->submit(statusForm, "down_sel");
    Form downtime = editorForm(downtimePage);
    const std::string plan = fieldOf(downtime, "unexpected");
    ASSERT_FALSE(plan.empty()) << textOf(downtimePage);
    downtime.value(plan + "endsel") = "60";
    downtime.value(plan + "comment") = "Moving the rack";
    screenshot(downtimePage, "downtime");
    const std::string downSaved = admin->submit(downtime, "ok");
    const auto planned = find(check, ". > Plan{name=\"unexpected\"} > .*");
    ASSERT_NE(planned, nullptr) << textOf(downSaved);
    ASSERT_EQ(planned->children().size(), 1u) << textOf(downSaved);
    EXPECT_FALSE(planned->children().front()->children().empty()) << textOf(downSaved);

    // A node view of the check.
    const std::string views = admin->get("index.cgi?path=1.2.2.6&node=" + node);
    const std::string addView = linkTo(views, "1\\.2\\.2\\.6\\.1&amp;[^\"]*");
    ASSERT_FALSE(addView.empty()) << textOf(views);
    const std::string viewPage = admin->get(addView);
    Form viewForm = editorForm(viewPage);
    ASSERT_NO_FATAL_FAILURE(fill(viewForm, "name", "Web"));
    const std::string checksField = fieldOf(viewForm, "checks");
    ASSERT_EQ(choices(viewPage, checksField), std::vector<std::string>{check}) << textOf(viewPage);
    viewForm.value(checksField) = check;
    screenshot(viewPage, "add_node_view");
    const std::string viewSaved = admin->submit(viewForm, "ok");
    const std::string view = firstBelow(node, ". > NodeView{name=\"Web\"}");
    ASSERT_FALSE(view.empty()) << textOf(viewSaved);
    EXPECT_EQ(members(view, "checks"), std::list<std::string>{check});
}

TEST_F(FirstDayServed, AReportThroughTheWizardAndAGraphicalViewWithAPicture) {
    const std::string root = session->rootId();
    const std::string node = addNode(root, "127.0.0.1", "The lab's web server");
    ASSERT_FALSE(node.empty());
    // The wizard's first step chooses the kind of report.
    const std::string kinds = admin->get("index.cgi?path=1.2.5.1");
    Form kind = formAt(kinds, "name=\"template\"");
    ASSERT_FALSE(kind.action.empty()) << textOf(kinds);
    kind.value("template") = "availability";
    screenshot(kinds, "report_kind");
    const std::string properties = admin->submit(kind, "ok");
    Form form = editorForm(properties);
    ASSERT_NO_FATAL_FAILURE(fill(form, "name", "Weekly availability"));
    screenshot(properties, "report_properties");
    std::string step = admin->submit(form, "ok");
    const std::string report = firstBelow(root, ". > Report{name=\"Weekly availability\"}");
    ASSERT_FALSE(report.empty()) << textOf(step);
    // The later steps choose what the report covers: the root domain into
    // the first basket, then on with what each step offers.
    EXPECT_TRUE(has(textOf(step), "Step 2 of 4: Domains and Nodes")) << textOf(step);
    screenshot(step, "report_domains");
    Form domains = formAt(step, "id=\"gb_form\"");
    domains.value("gb_add_ids") = root;
    step = admin->submit(domains, "gb_add");
    for (const char* title :
         {"Step 2 of 4: Domains and Nodes", "Step 3 of 4: NodeClasses", "Step 4 of 4: Checks"}) {
        EXPECT_TRUE(has(textOf(step), title)) << textOf(step);
        step = admin->submit(formAt(step, "id=\"gb_form\""), "gb_next");
    }
    EXPECT_TRUE(has(textOf(step), "Report selection done")) << textOf(step);
    const auto selections = find(report, ". > ReportSelection[contains]");
    ASSERT_NE(selections, nullptr);
    ASSERT_EQ(selections->children().size(), 1u);
    std::list<std::string> covered;
    selections->children().front()->get_objectset("contains", covered);
    EXPECT_EQ(covered, std::list<std::string>{root});

    // A graphical view with its picture uploaded.
    const std::string viewPage = admin->get("index.cgi?path=1.3.11");
    Form view = editorForm(viewPage);
    ASSERT_NO_FATAL_FAILURE(fill(view, "name", "Lab map"));
    const std::string picture = fieldOf(view, "largeImage");
    ASSERT_FALSE(picture.empty()) << textOf(viewPage);
    screenshot(viewPage, "add_graphical_view");
    const std::string png = web->docs + "/ok.png";
    const std::string viewSaved = admin->upload(view, picture, png);
    const auto views = find(root, ". > GraphicalView[name, largeImage]{name=\"Lab map\"}");
    ASSERT_NE(views, nullptr);
    ASSERT_EQ(views->children().size(), 1u) << textOf(viewSaved);
    EXPECT_FALSE(views->children().front()->is_null("largeImage")) << textOf(viewSaved);
}

TEST_F(FirstDayServed, ANodesCheckPromotedIntoItsNodeClassAndTheBasketsOfASelection) {
    const std::string lab = addDomain("Lab");
    ASSERT_FALSE(lab.empty());
    const std::string node = addNode(lab, "127.0.0.1", "The lab's web server");
    const std::string gateway = addNode(lab, "127.0.0.2", "The lab's gateway");
    ASSERT_FALSE(node.empty());
    ASSERT_FALSE(gateway.empty());
    const std::string check = addHttpCheck(node);
    ASSERT_FALSE(check.empty());

    // A node class of the domain.
    const std::string classPage = admin->get("index.cgi?path=1.2.6.1&domain=" + lab);
    Form classForm = editorForm(classPage);
    ASSERT_NO_FATAL_FAILURE(fill(classForm, "name", "Web servers"));
    screenshot(classPage, "add_node_class");
    const std::string classSaved = admin->submit(classForm, "ok");
    const std::string webClass = firstBelow(lab, ". > NodeClass{name=\"Web servers\"}");
    ASSERT_FALSE(webClass.empty()) << textOf(classSaved);

    // The configuration tree's selection of the node leads to a basket.
    const auto selected = [&](const std::string& button, const std::string& id) {
        const std::string tree = admin->get("index.cgi?path=1.2&domain=" + lab);
        Form form = formAt(tree, "name=\"" + button + "\"");
        EXPECT_FALSE(form.action.empty()) << textOf(tree);
        for (const std::string& value : choices(tree, "selection")) {
            if (value.rfind(id + ":", 0) == 0) form.value("selection") = value;
        }
        EXPECT_FALSE(form.value("selection").empty()) << textOf(tree);
        return admin->submit(form, button);
    };
    // Puts the offered candidate into the basket, then saves it; a domain
    // to open first is opened as its link does, through the form.
    const auto putInBasket = [&](std::string basket, const std::string& id, const std::string& shot,
                                 const std::string& open = "") {
        if (!open.empty()) {
            Form form = formAt(basket, "id=\"gb_form\"");
            EXPECT_TRUE(has(basket, "tmp.value='" + open + ":autoexpand'")) << textOf(basket);
            form.value("gb_formlink") = open + ":autoexpand";
            basket = admin->submit(form);
        }
        const std::vector<std::string> offered = choices(basket, "gb_add_ids");
        EXPECT_TRUE(std::find(offered.begin(), offered.end(), id) != offered.end())
            << textOf(basket);
        screenshot(basket, shot);
        Form form = formAt(basket, "id=\"gb_form\"");
        form.value("gb_add_ids") = id;
        const std::string added = admin->submit(form, "gb_add");
        EXPECT_EQ(choices(added, "gb_remove_ids"), std::vector<std::string>{id}) << textOf(added);
        return admin->submit(formAt(added, "id=\"gb_form\""), "gb_next");
    };

    const std::string classBasket = selected("class_sel", node);
    EXPECT_TRUE(has(textOf(classBasket), "Assign NodeClasses to selected nodes"))
        << textOf(classBasket);
    const std::string classesSaved = putInBasket(classBasket, webClass, "class_basket");
    EXPECT_EQ(members(node, "nodeClasses"), std::list<std::string>{webClass})
        << textOf(classesSaved);

    const std::string dependencyBasket = selected("depend_sel", node);
    EXPECT_TRUE(has(textOf(dependencyBasket), "Assign dependencies to selected nodes"))
        << textOf(dependencyBasket);
    const std::string dependenciesSaved =
        putInBasket(dependencyBasket, gateway, "dependency_basket", lab);
    EXPECT_EQ(members(node, "dependsOn"), std::list<std::string>{gateway})
        << textOf(dependenciesSaved);

    // The check promoted into the class: ticked in the check list, the
    // class chosen, the promotion confirmed.
    // Reached as the administrator goes there: the node's [Edit] link in the
    // domain's configuration tree.
    const std::string tree = admin->get("index.cgi?path=1.2&domain=" + lab);
    const std::string edit = linkTo(tree, "1\\.2\\.2\\.4&amp;[^\"]*node=" + node + "[^\"]*");
    ASSERT_FALSE(edit.empty()) << textOf(tree);
    const std::string list = admin->get(edit);
    Form listForm = formAt(list, "name=\"to_class\"");
    ASSERT_EQ(choices(list, "sel"), std::vector<std::string>{check}) << textOf(list);
    listForm.value("sel") = check;
    const std::string choice = admin->submit(listForm, "to_class");
    ASSERT_EQ(choices(choice, "class"), std::vector<std::string>{webClass}) << textOf(choice);
    EXPECT_TRUE(has(textOf(choice), "-&gt; Convert multiple checks to NodeClass"))
        << textOf(choice);
    screenshot(choice, "promotion_choice");
    Form choiceForm = formAt(choice, "name=\"class\"");
    choiceForm.value("class") = webClass;
    const std::string confirm = admin->submit(choiceForm, "ok");
    EXPECT_TRUE(has(textOf(confirm),
                    "This will affect all other Nodes belonging to the NodeClass "
                    "Web servers in the domain Lab or subdomains."))
        << textOf(confirm);
    screenshot(confirm, "promotion_confirm");
    const std::string promoted = admin->submit(formAt(confirm, "id=\"msgbox\""));
    EXPECT_TRUE(has(textOf(promoted), "Promotion successful")) << textOf(promoted) << d.log();
    EXPECT_TRUE(
        has(textOf(promoted), "Successfully moved configuration of 1 check into NodeClass."))
        << textOf(promoted);
    screenshot(promoted, "promotion_done");
    // The class configures the check now, and the node's check takes it.
    const auto configs = find(webClass,
                              ". > NodeClassNodeConfig > NodeClassCheckGroupConfig > "
                              "NodeClassCheckConfig[hasConfiguration]");
    ASSERT_NE(configs, nullptr);
    ASSERT_EQ(configs->children().size(), 1u);
    const auto& groupConfigs = configs->children().front()->children();
    ASSERT_EQ(groupConfigs.size(), 1u);
    ASSERT_EQ(groupConfigs.front()->children().size(), 1u);
    const std::string config = groupConfigs.front()->children().front()->id();
    EXPECT_EQ(find(check, ".[inherits]")->get_object("inherits"), config);

    // The tags of the ticked network check: the page says where tags go.
    const std::string again =
        admin->get("index.cgi?path=1.2.2.4&chkroot=" + node + ".0&node=" + node + "&domain=" + lab);
    Form tagsForm = formAt(again, "name=\"tags\"");
    tagsForm.value("sel") = check;
    const std::string tags = admin->submit(tagsForm, "tags");
    EXPECT_TRUE(has(textOf(tags), "Tags can only be set on the groups of SNMP checks"))
        << textOf(tags);
}

// A node's SNMP checks as the scan of its agent makes them, started from
// the node's snmpChecks tab; the group of a table row, ticked in the check
// list's tree, gets the tag basket.
TEST_F(FirstDaySnmp, ANodesSnmpScanAndTheTagBasketOfATableRow) {
    if (!testsupport::SnmpdAgent::installed()) GTEST_SKIP() << "snmpd missing";
    // Debian's snmpd showing its interfaces group alone: its TCP and UDP
    // tables grow with every loopback connection of the machine.
    testsupport::SnmpdAgent snmpd(
        "com2sec kvro default lab-community\ngroup kvg v2c kvro\ngroup kvg v1 kvro\n"
        "view kvif included .1.3.6.1.2.1.2\n"
        "access kvg \"\" any noauth exact kvif none none\n");
    ASSERT_NE(snmpd.port(), 0) << snmpd.error();
    // The interface table's MIB imported as an administrator does.
    fs::create_directories(web->dir + "/mibs");
    for (const std::string& file :
         {std::string(KELVUN_SOURCE_DIR) + "/tests/kvtools/mibs/SNMPv2-SMI.mib",
          std::string(KELVUN_SOURCE_DIR) + "/tests/system/mibs/DAY-INTERFACES-MIB.mib"})
        fs::copy_file(file, web->dir + "/mibs/" + fs::path(file).filename().string());
    // The program takes a word that starts with "/" for an option.
    const auto imported = servedstack::runProgram(
        web->dir, "kelvun-mibparser",
        {"-s", "127.0.0.1", "-p", std::to_string(port.port()), "-ladmin",
         std::string("-P") + kPassword, "mibs/DAY-INTERFACES-MIB.mib", "mibs/SNMPv2-SMI.mib"});
    ASSERT_EQ(imported.status, 0) << imported.out << imported.errors;

    // The node, its SNMP port and community typed into "Add node".
    const std::string root = session->rootId();
    const std::string page = admin->get("index.cgi?path=1.2.2.1&domain=" + root);
    Form form = editorForm(page);
    ASSERT_NO_FATAL_FAILURE(fill(form, "name", "127.0.0.1"));
    ASSERT_NO_FATAL_FAILURE(fill(form, "comment", "The lab's switch"));
    ASSERT_NO_FATAL_FAILURE(fill(form, "snmpPort", std::to_string(snmpd.port())));
    ASSERT_NO_FATAL_FAILURE(fill(form, "snmpCommunity", "lab-community"));
    form.value(fieldOf(form, "snmpCommunity") + "again") = "lab-community";
    screenshot(page, "add_snmp_node");
    const std::string saved = admin->submit(form, "ok");
    const std::string node = firstBelow(root, ". > Node{name=\"127.0.0.1\"}");
    ASSERT_FALSE(node.empty()) << textOf(saved);
    const auto made = find(node, ".[snmpPort, snmpCommunity]");
    EXPECT_EQ(made->get_unsigned("snmpPort"), snmpd.port());
    EXPECT_EQ(made->get_text("snmpCommunity"), "lab-community");

    // The scan, from the node's snmpChecks tab.
    const std::string group = firstBelow(node, ". > CheckGroup{siblingName=\"snmpchecks\"}");
    ASSERT_FALSE(group.empty());
    const std::string nodePage = admin->get("index.cgi?path=1.2.2.4&node=" + node);
    const std::string tab = linkTo(nodePage, "1\\.2\\.2\\.4&amp;[^\"]*chkroot=" + group + "[^\"]*");
    ASSERT_FALSE(tab.empty()) << textOf(nodePage);
    const std::string snmpTab = admin->get(tab);
    EXPECT_TRUE(has(textOf(snmpTab), "No SNMP-scan has been performed on this node."))
        << textOf(snmpTab);
    const std::string rescan = linkTo(snmpTab, "1\\.2\\.2\\.4\\.5&amp;[^\"]*");
    ASSERT_FALSE(rescan.empty()) << textOf(snmpTab);
    const std::string started = admin->get(rescan);
    EXPECT_FALSE(has(textOf(started), "Rescan of snmpChecks failed!")) << textOf(started);
    ASSERT_TRUE(waitFor(
        [&] {
            const auto scans = find(node, ". > SnmpScan[done]");
            return scans != nullptr && scans->children().size() == 1 &&
                   scans->children().front()->get_bool_opt("done", false);
        },
        120))
        << d.log();
    // The groups that the scan made of the interface table's rows, each
    // with the checks of the row's columns.
    std::vector<std::string> rows;
    const std::function<void(const tqlquery::Object&)> collect = [&](const tqlquery::Object& o) {
        for (const auto& child : o.children()) {
            if (child->className() == "Check" && child->get_text("treeLabel") == "dayIfMtu")
                rows.push_back(o.id());
            collect(*child);
        }
    };
    const auto scanned = find(group, ". > CheckGroup* > Check[treeLabel]");
    ASSERT_NE(scanned, nullptr) << d.log();
    collect(*scanned);
    ASSERT_FALSE(rows.empty()) << d.log();
    const std::string row = rows.front();

    // The tab opens the tree at the table, its rows listed: one of them
    // ticked and "Tags" pressed.
    const std::string tree = admin->get(tab);
    const std::vector<std::string> ticks = choices(tree, "sel");
    ASSERT_TRUE(std::find(ticks.begin(), ticks.end(), row) != ticks.end()) << textOf(tree);
    Form tagsForm = formAt(tree, "name=\"tags\"");
    ASSERT_FALSE(tagsForm.action.empty()) << textOf(tree);
    tagsForm.value("sel") = row;
    const std::string basket = admin->submit(tagsForm, "tags");
    // The basket of the row's tags, beside the tree of the tags below the
    // table's group; the scan makes none, and no page offers a tag below
    // an SNMP group, so the tree holds the group alone.
    EXPECT_FALSE(has(textOf(basket), "Tags can only be set")) << textOf(basket);
    Form basketForm = formAt(basket, "id=\"gb_form\"");
    ASSERT_FALSE(basketForm.action.empty()) << textOf(basket);
    EXPECT_TRUE(has(textOf(basket), " Name Basket dayIfTable ")) << textOf(basket);
    EXPECT_EQ(choices(basket, "gb_add_ids"), std::vector<std::string>{}) << textOf(basket);
    EXPECT_EQ(choices(basket, "gb_remove_ids"), std::vector<std::string>{}) << textOf(basket);
    screenshot(basket, "tag_basket");
    // OK on the basket is taken by the row's group, and leads back to the
    // check list.
    const std::string done = admin->submit(basketForm, "gb_next");
    EXPECT_FALSE(has(textOf(done), "Update failed!")) << textOf(done);
    EXPECT_TRUE(has(textOf(done), "dayIfEntry[")) << textOf(done);
}

// The mail of a failing check goes to the alert group chosen on its form;
// a check whose group is left as the form offers it alerts as its node,
// whose group was chosen on the node's form.
TEST_F(FirstDayAlerts, AlertGroupsChosenOnTheCheckAndOnTheNodeReceiveTheMail) {
    const std::string root = session->rootId();
    const std::string web = addUser(root, "web-ops", "Wendy Web");
    const std::string net = addUser(root, "net-ops", "Ned Net");
    ASSERT_FALSE(web.empty());
    ASSERT_FALSE(net.empty());
    const std::string webPath = addMailPath(web, "web-ops@lab.example");
    const std::string netPath = addMailPath(net, "net-ops@lab.example");
    ASSERT_FALSE(webPath.empty());
    ASSERT_FALSE(netPath.empty());
    const std::string webGroup = addAlertGroup(root, "Web on call", webPath);
    const std::string netGroup = addAlertGroup(root, "Network on call", netPath);
    ASSERT_FALSE(webGroup.empty());
    ASSERT_FALSE(netGroup.empty());

    // "Add node" offers the root's groups and none; the node's group is the
    // network's.
    const std::string nodePage = admin->get("index.cgi?path=1.2.2.1&domain=" + root);
    Form nodeForm = editorForm(nodePage);
    ASSERT_NO_FATAL_FAILURE(fill(nodeForm, "name", "127.0.0.1"));
    const std::string nodeGroupField = fieldOf(nodeForm, "alertGroup");
    ASSERT_FALSE(nodeGroupField.empty()) << textOf(nodePage);
    EXPECT_EQ(options(nodePage, nodeGroupField),
              (std::vector<std::pair<std::string, std::string>>{
                  {"", "None"}, {netGroup, "Network on call"}, {webGroup, "Web on call"}}))
        << textOf(nodePage);
    EXPECT_TRUE(
        hasNullChoice(nodePage, fieldOf(nodeForm, "checkinFrequency"), "No check-ins expected"))
        << textOf(nodePage);
    nodeForm.value(nodeGroupField) = netGroup;
    const std::string nodeSaved = admin->submit(nodeForm, "ok");
    const std::string node = firstBelow(root, ". > Node{name=\"127.0.0.1\"}");
    ASSERT_FALSE(node.empty()) << textOf(nodeSaved);
    EXPECT_EQ(find(node, ".[alertGroup]")->get_object("alertGroup"), netGroup);

    // Two HTTP checks of ports where nothing listens, each alerting at its
    // first refused connection: the first with the web group chosen, the
    // second with the group the form offers.
    testsupport::LoopbackPort closedWeb;
    testsupport::LoopbackPort closedNet;
    const auto addCheck = [&](uint16_t port, const std::string& group, const std::string& shot) {
        const std::string list =
            admin->get("index.cgi?path=1.2.2.4&chkroot=" + node + ".0&node=" + node + "&tree=yes");
        const std::string add =
            linkTo(list, "1\\.2\\.2\\.4\\.1&amp;[^\"]*template=HTTP&amp;[^\"]*");
        EXPECT_FALSE(add.empty()) << textOf(list);
        const std::string page = admin->get(add);
        Form form = editorForm(page);
        fill(form, "httpUrl", "/");
        fill(form, "port", std::to_string(port));
        fill(form, "frequency", "1");
        fill(form, "alertScore", "1000");
        const std::string field = fieldOf(form, "alertGroup");
        EXPECT_FALSE(field.empty()) << textOf(page);
        // The form starts at "as the node", beside "as the domain", the
        // groups of the domains above and none.
        EXPECT_EQ(options(page, field),
                  (std::vector<std::pair<std::string, std::string>>{{"", "None"},
                                                                    {"0.2", "as the node"},
                                                                    {"0.3", "as the domain"},
                                                                    {netGroup, "Network on call"},
                                                                    {webGroup, "Web on call"}}))
            << textOf(page);
        EXPECT_EQ(form.value(field), "0.2") << textOf(page);
        if (!group.empty()) form.value(field) = group;
        if (!shot.empty()) screenshotChoice(page, shot, field);
        const std::string saved = admin->submit(form, "ok");
        const std::string check =
            firstBelow(node + ".0", ". > Check{port = " + std::to_string(port) + "}");
        EXPECT_FALSE(check.empty()) << textOf(saved);
        return check;
    };
    const std::string webCheck = addCheck(closedWeb.port(), webGroup, "alert_group_choice");
    const std::string netCheck = addCheck(closedNet.port(), "", "");
    ASSERT_FALSE(webCheck.empty());
    ASSERT_FALSE(netCheck.empty());
    EXPECT_EQ(find(webCheck, ".[alertGroup]")->get_object("alertGroup"), webGroup);
    EXPECT_EQ(find(netCheck, ".[alertGroup]")->get_object("alertGroup"), "0.2");

    // Both go red; each group's path gets a mail of its own check. A mail
    // may also list the node's other bad checks, so a check's mail is the
    // one to its group's path that names it.
    const auto mailTo = [&](uint16_t port, const std::string& recipient) {
        const std::string label = "[HTTP/" + std::to_string(port) + "]";
        for (const auto& [recipients, mail] : mails()) {
            if (has(recipients, recipient) && has(mail, label))
                return std::make_pair(recipients, mail);
        }
        return std::make_pair(std::string(), std::string());
    };
    ASSERT_TRUE(waitFor(
        [&] {
            return !mailTo(closedWeb.port(), "web-ops@lab.example").second.empty() &&
                   !mailTo(closedNet.port(), "net-ops@lab.example").second.empty();
        },
        120))
        << d.log();
    const auto [webTo, webMail] = mailTo(closedWeb.port(), "web-ops@lab.example");
    EXPECT_FALSE(has(webTo, "net-ops@lab.example")) << webTo;
    EXPECT_TRUE(has(webMail, "To: web-ops@lab.example")) << webMail;
    const auto [netTo, netMail] = mailTo(closedNet.port(), "net-ops@lab.example");
    EXPECT_FALSE(has(netTo, "web-ops@lab.example")) << netTo;
    EXPECT_TRUE(has(netMail, "To: net-ops@lab.example")) << netMail;
}

// OK on an untouched "Add node" form: the server refuses the node without
// a name, and the form says why; the pages that draw the domains' node
// classes answer as before.
TEST_F(FirstDayServed, AnUntouchedAddNodeFormIsRefusedWithTheServersMessage) {
    const std::string root = session->rootId();
    const std::string page = admin->get("index.cgi?path=1.2.2.1&domain=" + root);
    const std::string saved = admin->submit(editorForm(page), "ok");
    EXPECT_TRUE(has(textOf(saved),
                    "Failed to create Node! The operation failed with the following error: You "
                    "must supply the host name or address of the node."))
        << textOf(saved);
    // The root holds no node: the select finds nothing below it.
    EXPECT_EQ(find(root, ". > Node"), nullptr);
    screenshot(saved, "empty_node_refused");

    // The report wizard's domains, drawn with the hierarchy of node classes:
    // with no class in the estate, each node of the basket reads the
    // hierarchy again.
    const std::string node = addNode(root, "127.0.0.1", "The lab's web server");
    const std::string gateway = addNode(root, "127.0.0.2", "The lab's gateway");
    ASSERT_FALSE(node.empty());
    ASSERT_FALSE(gateway.empty());
    const std::string kinds = admin->get("index.cgi?path=1.2.5.1");
    Form kind = formAt(kinds, "name=\"template\"");
    ASSERT_FALSE(kind.action.empty()) << textOf(kinds);
    kind.value("template") = "availability";
    Form form = editorForm(admin->submit(kind, "ok"));
    ASSERT_NO_FATAL_FAILURE(fill(form, "name", "Weekly availability"));
    const std::string step = admin->submit(form, "ok");
    EXPECT_TRUE(has(textOf(step), "Step 2 of 4: Domains and Nodes")) << textOf(step);
    EXPECT_FALSE(has(step, "Assertion")) << textOf(step);
    // The root opened in the basket lists both nodes.
    Form open = formAt(step, "id=\"gb_form\"");
    open.value("gb_formlink") = root + ":autoexpand";
    const std::string opened = admin->submit(open);
    const std::vector<std::string> offered = choices(opened, "gb_add_ids");
    EXPECT_TRUE(std::find(offered.begin(), offered.end(), gateway) != offered.end())
        << textOf(opened);
    EXPECT_FALSE(has(opened, "Assertion")) << textOf(opened);
}

// A text longer than the client protocol carries, typed into a field of
// the editor: the form says which field and how long it may be, nothing is
// stored, and the form shown again holds what was typed.
TEST_F(FirstDayServed, ATextLongerThanTheProtocolCarriesIsRefusedOnTheForm) {
    const std::string root = session->rootId();
    const struct {
        const char* property;
        const char* label;
        const char* host;
    } fields[] = {
        {"comment", "Description", "127.0.0.8"},
        {"label", "Label", "127.0.0.9"},
    };
    for (const auto& f : fields) {
        const std::string page = admin->get("index.cgi?path=1.2.2.1&domain=" + root);
        Form form = editorForm(page);
        ASSERT_NO_FATAL_FAILURE(fill(form, "name", f.host));
        ASSERT_NO_FATAL_FAILURE(fill(form, f.property, std::string(1025, 'x')));
        const std::string refused = admin->submit(form, "ok");
        const std::string text = servedstack::unescape(textOf(refused));
        EXPECT_TRUE(
            has(text, std::string("The field \"") + f.label + "\" may be at most 1024 bytes long."))
            << f.property << ": " << text;
        EXPECT_FALSE(has(text, "Exception caught")) << f.property << ": " << text;
        const auto stored = find(root, std::string(". > Node{name=\"") + f.host + "\"}");
        EXPECT_TRUE(stored == nullptr || stored->children().empty()) << f.property;
        if (std::string(f.property) == "comment") screenshot(refused, "long_text_refused");

        // Back to the form, which holds what was typed; a shorter text is
        // stored.
        Form back = formAt(refused, "name=\"submitted\"");
        ASSERT_FALSE(back.action.empty()) << textOf(refused);
        ASSERT_EQ(back.value("submitted"), "edit") << textOf(refused);
        const std::string again = admin->submit(back);
        Form retyped = editorForm(again);
        const std::string field = fieldOf(retyped, f.property);
        ASSERT_FALSE(field.empty()) << textOf(again);
        EXPECT_EQ(retyped.value(field), std::string(1025, 'x')) << f.property;
        retyped.value(field) = std::string(200, 'y');
        const std::string saved = admin->submit(retyped, "ok");
        const std::string node = firstBelow(root, std::string(". > Node{name=\"") + f.host + "\"}");
        ASSERT_FALSE(node.empty()) << textOf(saved);
        const auto read = find(node, std::string(".[") + f.property + "]");
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->get_string_opt(f.property, ""), std::string(200, 'y')) << f.property;
    }
}

// A user of a domain below the root opens, by their addresses, a node of
// the root, the administrator's user page and the root's configuration:
// each is the interface's page that the object is not there for the user,
// with no query text.
TEST_F(FirstDayServed, ALimitedUsersForbiddenPagesSayNotFoundOrNotAllowed) {
    const std::string root = session->rootId();
    const std::string lab = addDomain("Lab");
    ASSERT_FALSE(lab.empty());
    // A user who may configure the domain's nodes, domains, users and
    // groups: the rights reach no further than the domain.
    const std::string user =
        addUser(lab, "ops", "Olga Operator", {"capNodes", "capDomains", "capUsers", "capGroups"});
    ASSERT_FALSE(user.empty());
    const std::string node = addNode(root, "127.0.0.1", "The root's web server");
    ASSERT_FALSE(node.empty());
    const auto admins = find(root, ". > User[name]{name=\"admin\"}");
    ASSERT_NE(admins, nullptr);
    ASSERT_EQ(admins->children().size(), 1u);
    const std::string adminUser = admins->children().front()->id();

    // A node class of the root with a detection rule, and one of the
    // user's own domain with a node there.
    const std::string rootClass = addNodeClass(root, "Root servers");
    ASSERT_FALSE(rootClass.empty());
    const std::string rootRule = addDetectionRule(rootClass, "^www");
    ASSERT_FALSE(rootRule.empty());
    const std::string labClass = addNodeClass(lab, "Lab servers");
    ASSERT_FALSE(labClass.empty());
    const std::string labRule = addDetectionRule(labClass, "^lab");
    ASSERT_FALSE(labRule.empty());
    const std::string labNode = addNode(lab, "127.0.0.2", "The lab's gateway");
    ASSERT_FALSE(labNode.empty());
    const auto versioned = [&](const std::string& id) {
        const auto object = find(id, ".");
        return object == nullptr ? id : id + ":" + object->version();
    };

    Browser ops(*web, "ops");
    ASSERT_NO_FATAL_FAILURE(logIn(ops, "ops", kUserPassword, "Lab"));
    const std::string check = addHttpCheck(node);
    ASSERT_FALSE(check.empty());
    // The root's own pages too, which the user may read but not change: the
    // root's check, its "Add node", "Auto-discovery" and "Add domain", and
    // the root domain's edit and delete forms. None offers a form.
    for (const std::string& target :
         {"index.cgi?path=1.1.1&node=" + node, "index.cgi?path=1.2.2.2&node=" + node,
          "index.cgi?path=1.2.3.2&user=" + adminUser, "index.cgi?path=1.2&domain=" + root,
          "index.cgi?path=1.2.2.4.2&check=" + check + "&node=" + node,
          "index.cgi?path=1.2.2.1&domain=" + root, "index.cgi?path=1.2.7.1&domain=" + root,
          "index.cgi?path=1.2.1.1&domain=" + root, "index.cgi?path=1.2.1.2&cfgdomain=" + root,
          "index.cgi?path=1.2.1.3&cfgdomain=" + root, "index.cgi?path=1.2.3.1&domain=" + root,
          "index.cgi?path=1.2.4.1&domain=" + root, "index.cgi?path=1.3.1&domain=" + root,
          "index.cgi?path=1.3.11&domain=" + root, "index.cgi?path=1.2.2.5&node=" + node,
          "index.cgi?path=1.6&domain=" + root, "index.cgi?path=1.2.2.7&node=" + node,
          "index.cgi?path=1.2.1.4&cfgdomain=" + root, "index.cgi?path=1.2.1.4.1&cfgdomain=" + root,
          "index.cgi?path=1.2.1.5&cfgdomain=" + root, "index.cgi?path=1.2.6.1&domain=" + root,
          // The root's class: its edit and delete
          // forms, its configuration, a new rule,
          // its rule's forms and its basket of
          // parents.
          "index.cgi?path=1.2.6.2&nodeclass=" + rootClass,
          "index.cgi?path=1.2.6.3&nodeclass=" + rootClass,
          "index.cgi?path=1.2.6.9&nodeclass=" + rootClass,
          "index.cgi?path=1.2.6.9&tree=no&nodeclass=" + rootClass,
          "index.cgi?path=1.2.6.6&nodeclass=" + rootClass,
          "index.cgi?path=1.2.6.4&nodeclass=" + rootClass + "&nodeclassrule=" + rootRule,
          "index.cgi?path=1.2.6.5&nodeclass=" + rootClass + "&nodeclassrule=" + rootRule,
          "index.cgi?path=1.2.6.8&nodeclass=" + rootClass,
          // The root's rule named below the
          // user's own class.
          "index.cgi?path=1.2.6.4&nodeclass=" + labClass + "&nodeclassrule=" + rootRule,
          // The move of the root's node, alone and
          // beside one of the user's own.
          "index.cgi?path=1.2.8.1&selection=" + versioned(node),
          "index.cgi?path=1.2.8.1&selection=" + versioned(labNode) + "%20" + versioned(node),
          // System setup, which needs the grid's or
          // the cluster's rights, none of them the
          // user's.
          std::string("index.cgi?path=1.5"), std::string("index.cgi?path=1.5.1"),
          std::string("index.cgi?path=1.5.1.1&template=x"), std::string("index.cgi?path=1.5.2"),
          std::string("index.cgi?path=1.5.3"), std::string("index.cgi?path=1.5.4"),
          "index.cgi?path=1.5.9&obj=" + root,
          // Create pages for which the server hands
          // out no template: a node view of the
          // root's node.
          "index.cgi?path=1.2.2.6.1&node=" + node,
          // The generic edit and delete forms of
          // objects above the user's domain, named
          // by any page that edits or deletes one.
          "index.cgi?path=1.2.4.2&group=" + rootClass, "index.cgi?path=1.2.4.3&group=" + rootClass,
          "index.cgi?path=1.2.2.4.2&check=" + root, "index.cgi?path=1.2.2.4.3&check=" + check,
          "index.cgi?path=1.2.2.4.8&checkacc=" + root, "index.cgi?path=1.2.2.4.9&checkacc=" + root,
          "index.cgi?path=1.2.2.4.13&check=" + root,
          "index.cgi?path=1.2.2.6.2&nodeview=" + rootRule,
          "index.cgi?path=1.2.2.6.3&nodeview=" + rootRule,
          "index.cgi?path=1.2.2.3&node=" + rootClass, "index.cgi?path=1.2.2.3&node=" + node,
          "index.cgi?path=1.2.1.4.2&quicklink=" + root,
          "index.cgi?path=1.2.1.4.3&quicklink=" + root, "index.cgi?path=1.2.3.3&user=" + adminUser,
          "index.cgi?path=1.2.3.2.2&user=" + adminUser, "index.cgi?path=1.2.9.2&mount=" + root,
          "index.cgi?path=1.2.9.3&mount=" + root, "index.cgi?path=1.2.10.2&export=" + root,
          "index.cgi?path=1.2.10.3&export=" + root, "index.cgi?path=1.3.3&view=" + root,
          "index.cgi?path=1.3.13&view=" + root, "index.cgi?path=1.1.8.2&reportresult=" + root,
          // The basket's delete of the root domain
          // or the root's class, the class
          // assignment of a class, and the class
          // auto assignment of the root's node.
          "index.cgi?path=1.2.8.2&selection=" + versioned(root),
          "index.cgi?path=1.2.8.2&selection=" + versioned(rootClass),
          "index.cgi?path=1.2.8.3&selection=" + versioned(rootClass),
          "index.cgi?path=1.2.7.3&node=" + node}) {
        const std::string page = ops.get(target);
        const std::string text = textOf(page);
        EXPECT_TRUE(has(text, "not found or not allowed")) << target << "\n" << text;
        EXPECT_FALSE(has(text, "not found in result set")) << target << "\n" << text;
        EXPECT_FALSE(has(text, "might be caused by")) << target << "\n" << text;
        EXPECT_FALSE(has(text, "127.0.0.1")) << target << "\n" << text;
        EXPECT_FALSE(has(page, "generic_form")) << target << "\n" << text;
        // Nor a delete's confirmation, a basket or the destinations of a move.
        EXPECT_FALSE(has(page, "name=\"delobjects\"")) << target << "\n" << text;
        EXPECT_FALSE(has(page, "gb_form")) << target << "\n" << text;
        EXPECT_FALSE(has(page, "path=1.2.8.1.1")) << target << "\n" << text;
    }
    screenshot(ops.get("index.cgi?path=1.2&domain=" + root), "not_allowed");
    screenshot(ops.get("index.cgi?path=1.2.6.2&nodeclass=" + rootClass), "not_allowed_node_class");
    screenshot(ops.get("index.cgi?path=1.2.1.2&cfgdomain=" + root), "not_allowed_root_domain");
    // In its own domain the user still adds a domain, and edits its own.
    EXPECT_TRUE(has(ops.get("index.cgi?path=1.2.1.1&domain=" + lab), "generic_form"));
    EXPECT_TRUE(has(ops.get("index.cgi?path=1.2.1.1"), "generic_form"));
    EXPECT_TRUE(has(ops.get("index.cgi?path=1.2.1.2&cfgdomain=" + lab), "generic_form"));
    // The user's own domain still opens.
    EXPECT_TRUE(has(textOf(ops.get("index.cgi?path=1.2&domain=" + lab)), "Lab"));
    EXPECT_TRUE(has(ops.get("index.cgi?path=1.3.1&domain=" + lab), "generic_form"));
    EXPECT_TRUE(has(ops.get("index.cgi?path=1.2.1.4.1&cfgdomain=" + lab), "generic_form"));
    EXPECT_TRUE(has(ops.get("index.cgi?path=1.2.6.1&domain=" + lab), "generic_form"));
    // The user's own class, its rule and its node keep their forms.
    const struct {
        std::string target;
        const char* form;
    } own[] = {
        {"index.cgi?path=1.2.6.2&nodeclass=" + labClass, "generic_form"},
        {"index.cgi?path=1.2.6.3&nodeclass=" + labClass, "name=\"delobjects\""},
        {"index.cgi?path=1.2.6.6&nodeclass=" + labClass, "generic_form"},
        {"index.cgi?path=1.2.6.4&nodeclass=" + labClass + "&nodeclassrule=" + labRule,
         "generic_form"},
        {"index.cgi?path=1.2.6.5&nodeclass=" + labClass + "&nodeclassrule=" + labRule,
         "name=\"delobjects\""},
        {"index.cgi?path=1.2.6.8&nodeclass=" + labClass, "gb_form"},
        {"index.cgi?path=1.2.2.6.1&node=" + labNode, "generic_form"},
        {"index.cgi?path=1.2.8.1&selection=" + versioned(labNode), "path=1.2.8.1.1"},
    };
    for (const auto& [target, form] : own) {
        const std::string page = ops.get(target);
        EXPECT_TRUE(has(page, form)) << target << "\n" << textOf(page);
    }
    const std::string configuration = ops.get("index.cgi?path=1.2.6.9&nodeclass=" + labClass);
    EXPECT_FALSE(has(textOf(configuration), "not found or not allowed")) << textOf(configuration);
    EXPECT_TRUE(has(textOf(configuration), "Lab servers")) << textOf(configuration);

    // Pages whose link names an object of the user's own domain of another
    // class than the page edits, and create pages whose link names an
    // object of the user's own domain
    // below which the server hands out no template of the kind: a node
    // view below a domain, a view or a graphical view below a node, a
    // detection rule below a node.
    for (const std::string& target :
         {"index.cgi?path=1.2.4.2&group=" + labClass, "index.cgi?path=1.2.4.3&group=" + labClass,
          "index.cgi?path=1.2.10.2&export=" + labNode,
          "index.cgi?path=1.2.8.3&selection=" + versioned(labClass),
          "index.cgi?path=1.2.2.6.1&node=" + lab, "index.cgi?path=1.3.1&domain=" + labNode,
          "index.cgi?path=1.3.11&domain=" + labNode, "index.cgi?path=1.2.6.6&nodeclass=" + labNode,
          "index.cgi?path=1.2.6.6&nodeclass=" + lab}) {
        const std::string page = ops.get(target);
        const std::string text = textOf(page);
        EXPECT_TRUE(has(text, "not found or not allowed")) << target << "\n" << text;
        EXPECT_FALSE(has(text, "Wrong number")) << target << "\n" << text;
        EXPECT_FALSE(has(page, "generic_form")) << target << "\n" << text;
    }
    EXPECT_TRUE(has(textOf(ops.get("index.cgi?path=1.2.1.5&cfgdomain=" + lab)), "Report"));
    EXPECT_TRUE(has(textOf(ops.get("index.cgi?path=1.6&domain=" + lab)), "Lab"));

    // A user of the root who may only read gets no form that would change
    // the root's objects; the administrator still gets each of them.
    ASSERT_FALSE(addUser(root, "reader", "Rita Reader").empty());
    Browser reader(*web, "reader");
    ASSERT_NO_FATAL_FAILURE(logIn(reader, "reader", kUserPassword, ""));
    const struct {
        std::string target;
        const char* form;
    } written[] = {
        {"index.cgi?path=1.2.2.3&node=" + node, "name=\"delobjects\""},
        {"index.cgi?path=1.2.1.2&cfgdomain=" + lab, "generic_form"},
        {"index.cgi?path=1.2.6.2&nodeclass=" + rootClass, "generic_form"},
        {"index.cgi?path=1.2.6.5&nodeclass=" + rootClass + "&nodeclassrule=" + rootRule,
         "name=\"delobjects\""},
        {"index.cgi?path=1.2.3.3&user=" + user, "name=\"delobjects\""},
        {"index.cgi?path=1.2.8.2&selection=" + versioned(labNode), "name=\"delobjects\""},
        {"index.cgi?path=1.2.8.1&selection=" + versioned(node), "path=1.2.8.1.1"},
        {"index.cgi?path=1.2.8.3&selection=" + versioned(node), "gb_form"},
    };
    for (const auto& [target, form] : written) {
        const std::string page = reader.get(target);
        const std::string text = textOf(page);
        EXPECT_TRUE(has(text, "not found or not allowed")) << target << "\n" << text;
        EXPECT_FALSE(has(page, form)) << target << "\n" << text;
        EXPECT_FALSE(has(page, "generic_form")) << target << "\n" << text;
        EXPECT_FALSE(has(page, "name=\"delobjects\"")) << target << "\n" << text;
        const std::string offered = admin->get(target);
        EXPECT_TRUE(has(offered, form)) << target << "\n" << textOf(offered);
    }
    // The user's own node's delete and its basket delete stay offered.
    EXPECT_TRUE(has(ops.get("index.cgi?path=1.2.2.3&node=" + labNode), "name=\"delobjects\""));
    EXPECT_TRUE(has(ops.get("index.cgi?path=1.2.8.2&selection=" + versioned(labNode)),
                    "name=\"delobjects\""));
}

// The class auto assignment of a node the login may change starts the scan;
// one the server refuses (a login that may only read) says so in the page's
// failure box.
TEST_F(FirstDayServed, NodeClassAutoAssignmentStartsOrSaysTheServersRefusal) {
    const std::string root = session->rootId();
    const std::string node = addNode(root, "127.0.0.1", "The root's web server");
    ASSERT_FALSE(node.empty());
    ASSERT_FALSE(addUser(root, "reader", "Rita Reader").empty());
    Browser reader(*web, "reader");
    ASSERT_NO_FATAL_FAILURE(logIn(reader, "reader", kUserPassword, ""));
    // The "Auto assign" link of the node's class tab, which carries the
    // session's form token.
    const auto assign = [&](const Browser& browser) {
        const std::string tab = browser.get("index.cgi?path=1.2.2.8&node=" + node);
        const std::string link = linkTo(tab, "1\\.2\\.7\\.3&amp;[^\"]*");
        EXPECT_FALSE(link.empty()) << textOf(tab);
        return browser.get(link);
    };
    const std::string page = assign(reader);
    const std::string text = textOf(page);
    EXPECT_TRUE(has(text, "Auto assignment failed!")) << text;
    EXPECT_TRUE(has(text, "Access denied")) << text;
    EXPECT_FALSE(has(text, "Exception caught")) << text;
    const auto none = find(root, ". > NetworkScan");
    EXPECT_TRUE(none == nullptr || none->children().empty());
    screenshot(page, "auto_assignment_refused");

    const std::string started = assign(*admin);
    EXPECT_TRUE(has(textOf(started), "Auto assignment running")) << textOf(started);
    const auto scans = find(root, ". > NetworkScan[nodes]");
    ASSERT_NE(scans, nullptr);
    ASSERT_EQ(scans->children().size(), 1u) << textOf(started);
    std::list<std::string> nodes;
    scans->children().front()->get_objectset("nodes", nodes);
    EXPECT_EQ(nodes, std::list<std::string>{node});
}

// A search text longer than the server can be sent is refused on the page,
// bytes counted, a text at the bound searched.
TEST_F(FirstDayServed, ASearchTextPastTheBoundIsRefusedOnThePage) {
    std::string accents;
    for (int i = 0; i < 513; ++i) accents += "\xc3\xa9";
    // Typed into the search page's own form, as a person searches again.
    const auto search = [&](const std::string& term) {
        const std::string page = admin->get("index.cgi?path=1.7");
        Form form = formAt(page, "name=\"search\"");
        EXPECT_FALSE(form.action.empty()) << textOf(page);
        form.value("search") = term;
        return admin->submit(form);
    };
    for (const std::string& term : {std::string(1025, 'x'), accents}) {
        const std::string page = search(term);
        const std::string text = servedstack::unescape(textOf(page));
        EXPECT_TRUE(has(text, "The search text may be at most 1024 bytes long.")) << text;
        EXPECT_FALSE(has(text, "Exception caught")) << text;
        EXPECT_FALSE(has(text, "String exceeds")) << text;
        if (term == accents) screenshot(page, "search_text_refused");
    }
    const std::string atBound = search(std::string(1024, 'x'));
    EXPECT_FALSE(has(textOf(atBound), "may be at most")) << textOf(atBound);
    EXPECT_TRUE(has(textOf(atBound), "No results")) << textOf(atBound);
}

// A link naming a check group that is none of the node's, for any login,
// is the not-found page, not the query the page would have sent.
TEST_F(FirstDayServed, ACheckListOfAGroupThatIsNoneSaysNotFound) {
    const std::string root = session->rootId();
    const std::string node = addNode(root, "127.0.0.1", "The root's web server");
    ASSERT_FALSE(node.empty());
    for (const std::string& chkroot : {node + ".3", node, root}) {
        const std::string target = "index.cgi?path=1.2.2.4&node=" + node + "&chkroot=" + chkroot;
        const std::string text = textOf(admin->get(target));
        EXPECT_TRUE(has(text, "not found or not allowed")) << target << "\n" << text;
        EXPECT_FALSE(has(text, "CheckGroup")) << target << "\n" << text;
        EXPECT_FALSE(has(text, "might be a bug")) << target << "\n" << text;
    }
}

// README's fifth step: the processor time of the agent's node switched on
// along the pages, once the agent has checked in and the server has filed
// what it offers.
TEST_F(FirstDayAgent, TheProcessorTimeSwitchedOnAsTheReadmeSays) {
    const std::string root = session->rootId();
    const std::string node = addNode(root, "localhost", "This machine");
    ASSERT_FALSE(node.empty());
    ASSERT_NO_FATAL_FAILURE(startAgent("localhost"));
    // The offered checks, each switched off until a user switches it on.
    const std::string cpu = offeredProcessorTime(node);
    ASSERT_FALSE(cpu.empty()) << treeText(find(node, ".* [treeLabel]").get()) << agentOutput()
                              << d.log();
    EXPECT_FALSE(find(cpu, ".[active]")->get_bool("active"));

    // Configure, the node's "[Edit]" (its checks), the "AgentChecks" tab.
    const std::string tree = admin->get("index.cgi?path=1.2&domain=" + root);
    const std::string edit = linkTo(tree, "1\\.2\\.2\\.4&amp;[^\"]*node=" + node + "[^\"]*");
    ASSERT_FALSE(edit.empty()) << textOf(tree);
    const std::string checks = admin->get(edit);
    const std::string group = firstBelow(node, ". > CheckGroup{siblingName=\"agentchecks\"}");
    ASSERT_FALSE(group.empty());
    const std::string tab = linkTo(checks, "1\\.2\\.2\\.4&amp;[^\"]*chkroot=" + group + "[^\"]*");
    ASSERT_FALSE(tab.empty()) << textOf(checks);
    std::string page = admin->get(tab);
    // "Performance Counters", "Processor", "_Total".
    for (const char* label : {"Performance Counters", "Processor", "_Total"}) {
        const std::string open = linkNamed(page, label);
        ASSERT_FALSE(open.empty()) << label << "\n" << textOf(page);
        page = admin->get(open);
    }
    // "[Add]" of "% Processor Time", OK.
    const std::size_t row = page.find(">% Processor Time<");
    ASSERT_NE(row, std::string::npos) << textOf(page);
    const std::string rest = page.substr(row);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        rest, m,
        std::regex("href=\"(index\\.cgi\\?path=1\\.2\\.2\\.4\\.2&amp;[^\"]*)\">\\[Add\\]")))
        << textOf(rest);
    const std::string add = servedstack::unescape(m[1]);
    EXPECT_TRUE(has(add, "check=" + cpu)) << add;
    const std::string form = admin->get(add);
    // Each threshold's second choice says what it chooses.
    Form checkForm = editorForm(form);
    // The "Active" box shows what OK saves: [Add] switches the check on, so
    // it is ticked (a box a browser posts only when ticked).
    const std::string activeBox = fieldOf(checkForm, "active");
    ASSERT_FALSE(activeBox.empty()) << textOf(form);
    EXPECT_TRUE(std::any_of(checkForm.fields.begin(), checkForm.fields.end(),
                            [&](const auto& f) { return f.first == activeBox; }))
        << "the Active box is not ticked\n"
        << textOf(form);
    for (const char* threshold : {"warnIfAbove", "alertIfAbove", "warnIfBelow", "alertIfBelow"})
        EXPECT_TRUE(hasNullChoice(form, fieldOf(checkForm, threshold), "No threshold"))
            << threshold << "\n"
            << textOf(form);
    screenshot(form, "processor_time");
    const std::string saved = admin->submit(checkForm, "ok");
    EXPECT_TRUE(find(cpu, ".[active]")->get_bool("active")) << textOf(saved);
}

// Switching a check off deletes its series; switched on again, the check
// stores the agent's next results in a new one, which reads them back.
TEST_F(FirstDayAgent, ACheckSwitchedOffAndOnAgainStoresTheAgentsNextResults) {
    // The agent's node, checking in every 10 s.
    const std::string root = session->rootId();
    const std::string page = admin->get("index.cgi?path=1.2.2.1&domain=" + root);
    Form form = editorForm(page);
    ASSERT_NO_FATAL_FAILURE(fill(form, "name", "onoff"));
    const std::string frequency = fieldOf(form, "checkinFrequency");
    ASSERT_FALSE(frequency.empty()) << textOf(page);
    for (auto& [name, value] : form.fields)
        if (name == frequency) value = "10";
    const std::string saved = admin->submit(form, "ok");
    const std::string node = firstBelow(root, ". > Node{name=\"onoff\"}");
    ASSERT_FALSE(node.empty()) << textOf(saved);
    ASSERT_NO_FATAL_FAILURE(startAgent("onoff"));
    const std::string cpu = offeredProcessorTime(node);
    ASSERT_FALSE(cpu.empty()) << treeText(find(node, ".* [treeLabel]").get()) << agentOutput()
                              << d.log();
    const auto switchTo = [&](bool on) {
        const std::string version = find(cpu, ".!")->version();
        // The test's session writes as a user's form would.
        comquery::grantWrites(true);
        auto* update = new tqlquery::Update(cpu, version, {servedstack::flag("active", on)});
        session->send(*update);
        EXPECT_EQ(session->await(*update), 0) << d.log();
        update->release();
        comquery::grantWrites(false);
    };
    // The results the check's series holds from the time on (-1: the read
    // was refused, as for a check without a series).
    const auto resultsSince = [&](int32_t since) {
        auto* read = new dataquery::GetData(cpu, "tsdbIndex", since, 2147483647, 0, 0, true);
        session->send(*read);
        const int32_t status = session->await(*read);
        const int count = status == 0 ? static_cast<int>(read->intervals().size()) : -1;
        read->release();
        return count;
    };
    switchTo(true);
    ASSERT_TRUE(waitFor([&] { return resultsSince(0) > 0 || d.checkExit(); }, 120))
        << agentOutput() << d.log();
    switchTo(false);
    EXPECT_LE(resultsSince(0), 0) << d.log();
    const int32_t again = static_cast<int32_t>(::time(nullptr));
    switchTo(true);
    ASSERT_TRUE(waitFor([&] { return resultsSince(again) > 0 || d.checkExit(); }, 120))
        << agentOutput() << d.log();
    EXPECT_FALSE(d.checkExit()) << d.log();
}

// A domain's form offers the alert groups of the domains above it, and
// none: its own the server refuses. A group chosen there is the domain's.
TEST_F(FirstDayServed, ADomainsAlertGroupIsOneOfTheDomainsAbove) {
    const std::string root = session->rootId();
    const std::string lab = addDomain("Lab");
    ASSERT_FALSE(lab.empty());
    const std::string rootPath =
        addMailPath(addUser(root, "root-ops", "Rita Root"), "root-ops@lab.example");
    const std::string labPath =
        addMailPath(addUser(lab, "lab-ops", "Larry Lab"), "lab-ops@lab.example");
    ASSERT_FALSE(rootPath.empty());
    ASSERT_FALSE(labPath.empty());
    const std::string rootGroup = addAlertGroup(root, "Root on call", rootPath);
    const std::string labGroup = addAlertGroup(lab, "Lab on call", labPath);
    ASSERT_FALSE(rootGroup.empty());
    ASSERT_FALSE(labGroup.empty());

    using Options = std::vector<std::pair<std::string, std::string>>;
    const std::string labPage = admin->get("index.cgi?path=1.2.1.2&cfgdomain=" + lab);
    Form labForm = editorForm(labPage);
    const std::string field = fieldOf(labForm, "alertGroup");
    ASSERT_FALSE(field.empty()) << textOf(labPage);
    EXPECT_EQ(options(labPage, field), (Options{{"", "None"}, {rootGroup, "Root on call"}}))
        << textOf(labPage);
    labForm.value(field) = rootGroup;
    const std::string saved = admin->submit(labForm, "ok");
    const auto stored = find(lab, ".[alertGroup]");
    ASSERT_FALSE(stored->is_null("alertGroup")) << textOf(saved);
    EXPECT_EQ(stored->get_object("alertGroup"), rootGroup) << textOf(saved);

    // The root's own settings are shown, not edited: no group, and no list.
    const std::string rootPage = admin->get("index.cgi?path=1.2.1.2&cfgdomain=" + root);
    EXPECT_TRUE(has(textOf(rootPage), " Alerts Alert group None ")) << textOf(rootPage);
    EXPECT_FALSE(has(rootPage, "Root on call")) << textOf(rootPage);
    // A node of the domain may take the domain's own group.
    const std::string nodePage = admin->get("index.cgi?path=1.2.2.1&domain=" + lab);
    EXPECT_EQ(options(nodePage, fieldOf(editorForm(nodePage), "alertGroup")),
              (Options{{"", "None"}, {labGroup, "Lab on call"}, {rootGroup, "Root on call"}}))
        << textOf(nodePage);
}

// A node or check in a domain without alert groups of its own is offered
// those of the domains above; once the domain has one, a new domain below
// it is offered its parent's groups with those above. What a form cannot
// choose, a special group that the class does not take or a host name of
// white space, is refused with the server's message when posted.
TEST_F(FirstDayServed, AlertGroupsOfTheDomainsAboveAndTheValuesTheServerRefuses) {
    using Options = std::vector<std::pair<std::string, std::string>>;
    const std::string root = session->rootId();
    const std::string lab = addDomain("Lab");
    ASSERT_FALSE(lab.empty());
    const std::string rootPath =
        addMailPath(addUser(root, "root-ops", "Rita Root"), "root-ops@lab.example");
    ASSERT_FALSE(rootPath.empty());
    const std::string rootGroup = addAlertGroup(root, "Root on call", rootPath);
    ASSERT_FALSE(rootGroup.empty());

    // Lab has no group: its node and the node's check are offered the root's.
    const std::string nodePage = admin->get("index.cgi?path=1.2.2.1&domain=" + lab);
    Form nodeForm = editorForm(nodePage);
    const std::string nodeField = fieldOf(nodeForm, "alertGroup");
    ASSERT_FALSE(nodeField.empty()) << textOf(nodePage);
    EXPECT_EQ(options(nodePage, nodeField), (Options{{"", "None"}, {rootGroup, "Root on call"}}))
        << textOf(nodePage);
    ASSERT_NO_FATAL_FAILURE(fill(nodeForm, "name", "127.0.0.1"));
    nodeForm.value(nodeField) = rootGroup;
    const std::string nodeSaved = admin->submit(nodeForm, "ok");
    const std::string node = firstBelow(lab, ". > Node{name=\"127.0.0.1\"}");
    ASSERT_FALSE(node.empty()) << textOf(nodeSaved);
    EXPECT_EQ(find(node, ".[alertGroup]")->get_object("alertGroup"), rootGroup);
    const std::string editPage = admin->get("index.cgi?path=1.2.2.2&node=" + node);
    EXPECT_EQ(options(editPage, fieldOf(editorForm(editPage), "alertGroup")),
              (Options{{"", "None"}, {rootGroup, "Root on call"}}))
        << textOf(editPage);
    const std::string check = addHttpCheck(node);
    ASSERT_FALSE(check.empty());
    const std::string checkPage =
        admin->get("index.cgi?path=1.2.2.4.2&check=" + check + "&node=" + node);
    EXPECT_EQ(options(checkPage, fieldOf(editorForm(checkPage), "alertGroup")),
              (Options{{"", "None"},
                       {"0.2", "as the node"},
                       {"0.3", "as the domain"},
                       {rootGroup, "Root on call"}}))
        << textOf(checkPage);

    // A new domain below Lab is offered Lab's group and the root's; one
    // below the root the root's; Lab itself only the root's.
    const std::string labPath =
        addMailPath(addUser(lab, "lab-ops", "Larry Lab"), "lab-ops@lab.example");
    const std::string labGroup = addAlertGroup(lab, "Lab on call", labPath);
    ASSERT_FALSE(labGroup.empty());
    const std::string addPage = admin->get("index.cgi?path=1.2.1.1&domain=" + lab);
    Form addForm = editorForm(addPage);
    const std::string domainField = fieldOf(addForm, "alertGroup");
    ASSERT_FALSE(domainField.empty()) << textOf(addPage);
    EXPECT_EQ(options(addPage, domainField),
              (Options{{"", "None"}, {labGroup, "Lab on call"}, {rootGroup, "Root on call"}}))
        << textOf(addPage);
    ASSERT_NO_FATAL_FAILURE(fill(addForm, "name", "Bench"));
    addForm.value(domainField) = labGroup;
    const std::string added = admin->submit(addForm, "ok");
    const std::string bench = firstBelow(lab, ". > Domain{name=\"Bench\"}");
    ASSERT_FALSE(bench.empty()) << textOf(added);
    EXPECT_EQ(find(bench, ".[alertGroup]")->get_object("alertGroup"), labGroup);
    const std::string topPage = admin->get("index.cgi?path=1.2.1.1");
    EXPECT_EQ(options(topPage, fieldOf(editorForm(topPage), "alertGroup")),
              (Options{{"", "None"}, {rootGroup, "Root on call"}}))
        << textOf(topPage);
    const std::string labPage = admin->get("index.cgi?path=1.2.1.2&cfgdomain=" + lab);
    EXPECT_EQ(options(labPage, fieldOf(editorForm(labPage), "alertGroup")),
              (Options{{"", "None"}, {rootGroup, "Root on call"}}))
        << textOf(labPage);

    // Posted by hand: "as the node" on a node, "as the domain" on a domain.
    const std::string special = admin->get("index.cgi?path=1.2.2.1&domain=" + lab);
    Form specialNode = editorForm(special);
    ASSERT_NO_FATAL_FAILURE(fill(specialNode, "name", "127.0.0.2"));
    specialNode.value(fieldOf(specialNode, "alertGroup")) = "0.2";
    const std::string refusedNode = admin->submit(specialNode, "ok");
    EXPECT_TRUE(has(textOf(refusedNode), "alertGroup given illegal value")) << textOf(refusedNode);
    EXPECT_EQ(firstBelow(lab, ". > Node{name=\"127.0.0.2\"}"), "");
    screenshot(refusedNode, "special_group_refused");
    Form specialDomain = editorForm(admin->get("index.cgi?path=1.2.1.2&cfgdomain=" + bench));
    specialDomain.value(fieldOf(specialDomain, "alertGroup")) = "0.3";
    const std::string refusedDomain = admin->submit(specialDomain, "ok");
    EXPECT_TRUE(has(textOf(refusedDomain), "alertGroup given illegal value"))
        << textOf(refusedDomain);
    EXPECT_EQ(find(bench, ".[alertGroup]")->get_object("alertGroup"), labGroup);

    // A host name of white space alone: a tab, a line end, a no-break space.
    for (const std::string blank : {"\t", "\n", "\xC2\xA0", "   "}) {
        const std::string page = admin->get("index.cgi?path=1.2.2.1&domain=" + lab);
        Form form = editorForm(page);
        ASSERT_NO_FATAL_FAILURE(fill(form, "name", blank));
        const std::string saved = admin->submit(form, "ok");
        EXPECT_TRUE(has(textOf(saved), "You must supply the host name or address of the node."))
            << textOf(saved);
    }
    const auto nodes = find(lab, ". > Node");
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(nodes->children().size(), 1u) << treeText(nodes.get());
}

// The status of the answer's last response (the one after the redirects
// curl followed), 0 when the answer has none.
int statusOf(const std::string& answer) {
    static const std::regex line("(^|\n)HTTP/[0-9.]+ ([0-9]{3})");
    int status = 0;
    for (auto it = std::sregex_iterator(answer.begin(), answer.end(), line);
         it != std::sregex_iterator(); ++it) {
        status = std::stoi((*it)[2]);
    }
    return status;
}

// The page that the last response's Refresh header names, "" when none.
std::string refreshOf(const std::string& answer) {
    std::size_t head = answer.rfind("\nHTTP/");
    head = head == std::string::npos ? 0 : head + 1;
    const std::string headers = answer.substr(head, answer.find("\r\n\r\n", head) - head);
    std::smatch m;
    static const std::regex refresh("\nRefresh: [0-9]+; URL=([^\r\n]+)");
    return std::regex_search(headers, m, refresh) ? m[1].str() : "";
}

// The page without the script that reloads it, which would keep Chromium
// loading it for its screenshot.
std::string withoutReload(const std::string& answer) {
    return std::regex_replace(answer, std::regex("onload=\"startup\\(\\);"), "onload=\"");
}

// A program of the test's own in the background, ended with the test.
class Background {
  public:
    explicit Background(const std::vector<std::string>& argv, const std::string& log) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

// Whether a TCP connection to the address and port is taken.
bool accepts(uint32_t address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

// With the network scanner and its probes, and the SNMP checker that walks
// the agents a scan finds.
class FirstDayDiscovery : public FirstDayServed {
  protected:
    FirstDayDiscovery() {
        for (const char* program :
             {"kelvun-netscan", "kelvun-scantcp", "kelvun-netcheck", "kelvun-icmp", "kelvun-snmp"})
            programs.push_back(program);
        // The scanner says what each probe found.
        d.addSetting("log_scan_debug = true");
        // A silent address's SNMP probe is retransmitted once.
        d.addSetting("snmp_max_retrans = 1");
    }

    // The auto-discovery page of the domain, the range and ports typed in,
    // HTTP and SNMP the only services ticked, the community given when
    // there is one; posted as the browser posts it. The answer, and the
    // page as served in page.
    std::string scan(const std::string& domain, const std::string& first, const std::string& last,
                     const std::string& ports, const std::string& community, std::string& page) {
        page = admin->get("index.cgi?path=1.2.7.1&domain=" + domain);
        EXPECT_EQ(statusOf(page), 200) << textOf(page);
        Form form = editorForm(page);
        fill(form, "ipRangeBegin", first);
        fill(form, "ipRangeEnd", last);
        fill(form, "ports", ports);
        for (const char* service :
             {"icmp", "https", "smtp", "pop3", "pop3s", "imap", "imaps", "ftp", "dns"}) {
            const std::string name = fieldOf(form, service);
            EXPECT_FALSE(name.empty()) << service;
            std::erase_if(form.fields, [&](const auto& field) { return field.first == name; });
        }
        if (!community.empty()) {
            fill(form, "snmpScan", "on");
            fill(form, "snmpCommunity", community);
            const std::string again = fieldOf(form, "snmpCommunity") + "again";
            if (std::any_of(form.fields.begin(), form.fields.end(),
                            [&](const auto& field) { return field.first == again; }))
                form.value(again) = community;
        }
        const std::string answer = admin->submit(form, "ok");
        EXPECT_EQ(statusOf(answer), 200) << textOf(answer);
        return answer;
    }

    // The scans stored in the domain.
    std::size_t scansIn(const std::string& domain) {
        const auto found = find(domain, ". > NetworkScan");
        return found == nullptr ? 0 : found->children().size();
    }
};

// A range the scanner could not run, typed into the page, is told on the
// page and nothing is stored.
TEST_F(FirstDayDiscovery, ARangeOrPortsTheScannerCannotRunAreRefusedOnThePage) {
    const std::string root = session->rootId();
    struct Refused {
        const char* label;
        const char* first;
        const char* last;
        std::string ports;
        const char* message;
    };
    // Every port from 1 on, as a list pasted in would hold them: longer
    // than a text the server can be sent.
    std::string many;
    for (int p = 1; many.size() < 13887; ++p) many += (p > 1 ? "," : "") + std::to_string(p);
    for (const Refused& r : {
             Refused{"class_a", "10.0.0.0", "10.255.255.255", "22,111",
                     "The range of IP addresses to be scanned may hold at most 65536 addresses."},
             Refused{"reversed", "127.0.0.20", "127.0.0.1", "22,111",
                     "The first address of the range of IP addresses to be scanned must not come "
                     "after the last address."},
             Refused{"port", "127.0.0.1", "127.0.0.20", "22,70000",
                     "The TCP ports to be scanned must be numbers from 1 to 65535, separated by "
                     "commas."},
             Refused{"long", "127.0.0.1", "127.0.0.20", many,
                     "The list of TCP ports to be scanned may be at most 1024 characters long."},
         }) {
        std::string page;
        const std::string answer = scan(root, r.first, r.last, r.ports, "", page);
        EXPECT_TRUE(has(textOf(answer), r.message)) << r.label << ": " << textOf(answer);
        EXPECT_FALSE(has(textOf(answer), "Exception caught")) << r.label;
        EXPECT_EQ(scansIn(root), 0u) << r.label;
        if (std::string(r.label) == "class_a") screenshot(answer, "discovery_refused");
        if (std::string(r.label) == "long") screenshot(answer, "discovery_long_ports");
    }
}

// A scan of a loopback range made on the page: a python web server and
// Debian's snmpd answer on addresses of the test's own, and with "Scan with
// SNMP" the agent is walked and its scalars get their checks.
TEST_F(FirstDayDiscovery, ALoopbackRangeIsScannedAndItsAgentWalked) {
    if (::geteuid() != 0) GTEST_SKIP() << "services on ports 80 and 161 need root";
    if (!testsupport::SnmpdAgent::installed()) GTEST_SKIP() << "snmpd missing";
    // A block of 127.0.0.0/8 that the process id picks, so that parallel
    // runs do not meet.
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    const uint32_t base = 0x7F8B0000u | (((pid >> 5) & 0xff) << 8) | ((pid & 0x1f) << 3);
    const auto at = [&](uint32_t k) { return formatIPv4(base + k); };
    const std::string community = "kv-day-" + std::to_string(pid);

    Background http(
        {"/usr/bin/python3", "-m", "http.server", "80", "--bind", at(1), "--directory", web->docs},
        web->dir + "/http.log");
    ASSERT_TRUE(http.started());
    ASSERT_TRUE(waitFor([&] { return accepts(base + 1, 80); }, 30))
        << servedstack::readFile(web->dir + "/http.log");
    // The system and interfaces groups alone: the TCP and UDP tables grow
    // with every loopback connection of the machine.
    testsupport::SnmpdAgent snmpd("com2sec kvro default " + community +
                                      "\nsysservices 72\ngroup kvg v2c kvro\ngroup kvg v1 kvro\n"
                                      "view kvsys included .1.3.6.1.2.1.1\n"
                                      "view kvsys included .1.3.6.1.2.1.2\n"
                                      "access kvg \"\" any noauth exact kvsys none none\n",
                                  "udp:" + at(2) + ":161");
    ASSERT_EQ(snmpd.port(), 161) << snmpd.error();
    // The MIBs of the system scalars and the interface table, imported as
    // an administrator does.
    fs::create_directories(web->dir + "/mibs");
    for (const std::string& file :
         {std::string(KELVUN_SOURCE_DIR) + "/tests/kvtools/mibs/SNMPv2-SMI.mib",
          std::string(KELVUN_SOURCE_DIR) + "/tests/system/mibs/DAY-SYSTEM-MIB.mib",
          std::string(KELVUN_SOURCE_DIR) + "/tests/system/mibs/DAY-INTERFACES-MIB.mib"})
        fs::copy_file(file, web->dir + "/mibs/" + fs::path(file).filename().string());
    const auto imported =
        servedstack::runProgram(web->dir, "kelvun-mibparser",
                                {"-s", "127.0.0.1", "-p", std::to_string(port.port()), "-ladmin",
                                 std::string("-P") + kPassword, "mibs/DAY-SYSTEM-MIB.mib",
                                 "mibs/DAY-INTERFACES-MIB.mib", "mibs/SNMPv2-SMI.mib"});
    ASSERT_EQ(imported.status, 0) << imported.out << imported.errors;

    const std::string root = session->rootId();
    std::string page;
    const std::string running = scan(root, at(1), at(2), "22", community, page);
    screenshot(page, "discovery");
    EXPECT_TRUE(has(textOf(running), "Auto-discovery running")) << textOf(running);
    // The scan uses SNMP: its row is ticked.
    const std::size_t snmpRow = running.find("Scan using SNMP:");
    ASSERT_NE(snmpRow, std::string::npos) << running;
    const std::size_t tick = running.find("alt=\"", snmpRow);
    ASSERT_NE(tick, std::string::npos) << running;
    EXPECT_EQ(running.substr(tick + 5, 4), "Yes\"") << running.substr(snmpRow, 400);
    screenshot(withoutReload(running), "discovery_running");

    // The scanner deletes the scan when it is done; by then the agent's
    // node has asked for its walk.
    const auto nodeOf = [&](const std::string& address) {
        return firstBelow(root, ". > Node{name=\"" + address + "\"}");
    };
    ASSERT_TRUE(
        waitFor([&] { return d.logHas("[nets]: AutoDiscovery 1.") && scansIn(root) == 0; }, 150))
        << d.log();
    const std::string server = nodeOf(at(1));
    const std::string agent = nodeOf(at(2));
    ASSERT_FALSE(server.empty()) << d.log();
    ASSERT_FALSE(agent.empty()) << d.log();
    // The web server answered the HTTP probe, the agent's address did not.
    EXPECT_TRUE(d.logHas("Scan Checked out fine for " + at(1) + ":80")) << d.log();
    EXPECT_TRUE(d.logHas("Scan negative for " + at(2) + ":80")) << d.log();
    ASSERT_TRUE(waitFor(
        [&] {
            if (!d.logHas("Marking SnmpScan object")) return false;
            const auto scans = find(agent, ". > SnmpScan[done]");
            return scans != nullptr && scans->children().size() == 1 &&
                   scans->children().front()->get_bool_opt("done", false);
        },
        150))
        << d.log();
    // The agent's SNMP checks, the scalars read at their instance 0.
    std::set<std::string> ids;
    const std::function<void(const tqlquery::Object&)> collect = [&](const tqlquery::Object& o) {
        for (const auto& child : o.children()) {
            if (child->className() == "Check" && child->has("snmpId") && !child->is_null("snmpId"))
                ids.insert(child->get_string("snmpId"));
            collect(*child);
        }
    };
    const auto checks =
        find(agent, ". > CheckGroup{siblingName=\"snmpchecks\"} > CheckGroup* > Check[snmpId]");
    ASSERT_NE(checks, nullptr) << d.log();
    collect(*checks);
    EXPECT_TRUE(ids.count("1.3.6.1.2.1.1.3.0")) << ::testing::PrintToString(ids) << d.log();
    EXPECT_TRUE(ids.count("1.3.6.1.2.1.1.7.0")) << ::testing::PrintToString(ids);
    EXPECT_FALSE(ids.count("1.3.6.1.2.1.1.3")) << ::testing::PrintToString(ids);
    // A filed check's [Help], in the list of its group, names its MIB
    // object with the object's OID.
    std::string group;
    const std::function<void(const tqlquery::Object&)> named = [&](const tqlquery::Object& o) {
        for (const auto& child : o.children()) {
            if (group.empty() && child->className() == "Check" && child->has("mibObject") &&
                !child->is_null("mibObject"))
                group = o.id();
            named(*child);
        }
    };
    const auto mibChecks =
        find(agent, ". > CheckGroup{siblingName=\"snmpchecks\"} > CheckGroup* > Check[mibObject]");
    ASSERT_NE(mibChecks, nullptr);
    named(*mibChecks);
    ASSERT_FALSE(group.empty()) << treeText(mibChecks.get());
    // The node's snmpChecks tab, opened at the check's group.
    ASSERT_EQ(mibChecks->children().size(), 1u);
    const std::string snmpTab = mibChecks->children().front()->id();
    const std::string list =
        admin->get("index.cgi?path=1.2.2.4&node=" + agent + "&chkroot=" + snmpTab +
                   "&chkgrp=" + group + "&autoexpand=yes");
    std::smatch helpLink;
    const std::string listed = servedstack::unescape(list);
    ASSERT_TRUE(std::regex_search(listed, helpLink,
                                  std::regex("index\\.cgi\\?path=1\\.99[^\"']*mib_object=[0-9.]+")))
        << textOf(list);
    const std::string help = admin->get(helpLink[0]);
    EXPECT_EQ(statusOf(help), 200) << textOf(help);
    EXPECT_FALSE(has(textOf(help), "Exception caught")) << textOf(help);
    EXPECT_TRUE(
        std::regex_search(textOf(help), std::regex("[A-Za-z]+ \\(1\\.3\\.6\\.1\\.[0-9.]+\\)")))
        << textOf(help);
    screenshot(help, "snmp_check_help");
    // The web server is no agent: it has no walk.
    const auto other = find(server, ". > SnmpScan");
    EXPECT_TRUE(other == nullptr || other->children().empty());

    // The scan's page reloads itself while the scan runs; reloaded now, it
    // leads to the configuration tree.
    const std::string reload = refreshOf(running);
    ASSERT_TRUE(has(reload, "path=1.2.7.1.2")) << running;
    const std::string after = admin->get(servedstack::unescape(reload));
    EXPECT_EQ(statusOf(after), 200) << textOf(after);
}

// With the real agent of a node checking in every 10 s, the node put into
// its class through the basket after the engine has taken in the node: the
// engine learns of the class from the node's own change, and the page waits
// until it has linked the promoted check.

TEST_F(FirstDayAgent, ACheckPromotedWhileTheNodesAgentChecksInIsLinked) {
    // The agent's node in the domain the agent names, checking in every
    // 10 s.
    const std::string lab = session->rootId();
    const std::string page = admin->get("index.cgi?path=1.2.2.1&domain=" + lab);
    Form form = editorForm(page);
    ASSERT_NO_FATAL_FAILURE(fill(form, "name", "daybox"));
    const std::string frequency = fieldOf(form, "checkinFrequency");
    ASSERT_FALSE(frequency.empty()) << textOf(page);
    for (auto& [name, value] : form.fields) {
        if (name == frequency) value = "10";
    }
    const std::string saved = admin->submit(form, "ok");
    EXPECT_EQ(statusOf(saved), 200) << textOf(saved);
    const std::string node = firstBelow(lab, ". > Node{name=\"daybox\"}");
    ASSERT_FALSE(node.empty()) << textOf(saved);
    ASSERT_EQ(find(node, ".[checkinFrequency]")->get_unsigned("checkinFrequency"), 10u)
        << textOf(saved);
    const std::string check = addHttpCheck(node);
    ASSERT_FALSE(check.empty());
    ASSERT_NO_FATAL_FAILURE(startAgent("daybox"));
    ASSERT_TRUE(waitFor([&] { return checkins("daybox") >= 1 || d.checkExit(); }, 90))
        << d.log() << servedstack::readFile(agentOut);
    // The engine has taken in the node and its check before the node gets
    // its class: from here on only the node's own change tells it.
    const auto runs = [&] {
        const std::string log = d.log();
        int n = 0;
        for (std::size_t at = log.find("[ncup]: Done updating "); at != std::string::npos;
             at = log.find("[ncup]: Done updating ", at + 1))
            n += log.compare(at, 26, "[ncup]: Done updating all ") != 0;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return runs() >= 1 || d.checkExit(); }, 150)) << d.log();

    // A node class of the domain, the node's through the selection's basket.
    const std::string classPage = admin->get("index.cgi?path=1.2.6.1&domain=" + lab);
    Form classForm = editorForm(classPage);
    ASSERT_NO_FATAL_FAILURE(fill(classForm, "name", "Day boxes"));
    const std::string classSaved = admin->submit(classForm, "ok");
    const std::string dayClass = firstBelow(lab, ". > NodeClass{name=\"Day boxes\"}");
    ASSERT_FALSE(dayClass.empty()) << textOf(classSaved);
    const std::string tree = admin->get("index.cgi?path=1.2&domain=" + lab);
    Form select = formAt(tree, "name=\"class_sel\"");
    for (const std::string& value : choices(tree, "selection")) {
        if (value.rfind(node + ":", 0) == 0) select.value("selection") = value;
    }
    ASSERT_FALSE(select.value("selection").empty()) << textOf(tree);
    const std::string basket = admin->submit(select, "class_sel");
    Form add = formAt(basket, "id=\"gb_form\"");
    add.value("gb_add_ids") = dayClass;
    const std::string added = admin->submit(add, "gb_add");
    const std::string assigned = admin->submit(formAt(added, "id=\"gb_form\""), "gb_next");
    EXPECT_EQ(statusOf(assigned), 200) << textOf(assigned);
    ASSERT_EQ(members(node, "nodeClasses"), std::list<std::string>{dayClass}) << textOf(assigned);

    // The check ticked, the class chosen, the promotion confirmed; the page
    // waits as long as the engine takes, reloading itself as a browser
    // follows its Refresh header.
    const std::string list =
        admin->get("index.cgi?path=1.2.2.4&chkroot=" + node + ".0&node=" + node);
    Form listForm = formAt(list, "name=\"to_class\"");
    listForm.value("sel") = check;
    const std::string choice = admin->submit(listForm, "to_class");
    Form choiceForm = formAt(choice, "name=\"class\"");
    choiceForm.value("class") = dayClass;
    const std::string confirm = admin->submit(choiceForm, "ok");
    EXPECT_EQ(statusOf(confirm), 200) << textOf(confirm);
    const int before = checkins("daybox");
    std::string promoted = admin->submit(formAt(confirm, "id=\"msgbox\""));
    int waits = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    while (!refreshOf(promoted).empty() && std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(statusOf(promoted), 200) << textOf(promoted);
        EXPECT_TRUE(has(textOf(promoted), "Waiting for the server to link 1 check to it"))
            << textOf(promoted);
        if (waits++ == 0) screenshot(withoutReload(promoted), "promotion_waiting");
        promoted = admin->get(refreshOf(promoted));
    }
    EXPECT_EQ(statusOf(promoted), 200) << textOf(promoted);
    EXPECT_TRUE(has(textOf(promoted), "Promotion successful")) << textOf(promoted) << d.log();
    EXPECT_TRUE(
        has(textOf(promoted), "Successfully moved configuration of 1 check into NodeClass."))
        << textOf(promoted);
    screenshot(promoted, "promotion_linked");
    // The agent went on checking in while the page waited.
    EXPECT_GT(checkins("daybox"), before) << d.log();
    const auto configs = find(dayClass,
                              ". > NodeClassNodeConfig > NodeClassCheckGroupConfig > "
                              "NodeClassCheckConfig");
    ASSERT_NE(configs, nullptr);
    ASSERT_EQ(configs->children().size(), 1u);
    const auto& groupConfigs = configs->children().front()->children();
    ASSERT_EQ(groupConfigs.size(), 1u);
    ASSERT_EQ(groupConfigs.front()->children().size(), 1u);
    EXPECT_EQ(find(check, ".[inherits]")->get_object("inherits"),
              groupConfigs.front()->children().front()->id());
}

}  // namespace

namespace {

// The regular expression that matches the text as it is.
std::string literal(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Whether the page is the interface's not-found page, and no bug page.
::testing::AssertionResult saysNotFound(const std::string& page) {
    const std::string text = textOf(page);
    if (has(text, "not found or not allowed") && !has(text, "might be caused by") &&
        !has(text, "Exception caught"))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text;
}

// A mail path's [Test] while no mail server is set: the page sends the user
// to the User log, and the User log and the server log say why no mail
// comes (the test mail goes at the next start after mail_server is set).
TEST_F(FirstDayNoMailServer, APathsTestWithoutAMailServerSaysSoInTheUserLog) {
    const std::string user = addUser(session->rootId(), "ops", "Olga Operator");
    ASSERT_FALSE(user.empty());
    const std::string path = addMailPath(user, "ops@lab.example");
    ASSERT_FALSE(path.empty());
    const std::string paths = admin->get("index.cgi?path=1.2.3.2.1&user=" + user);
    const std::string test = linkTo(paths, "1\\.2\\.3\\.2\\.1\\.4&amp;[^\"]*");
    ASSERT_FALSE(test.empty()) << textOf(paths);
    EXPECT_TRUE(has(test, path)) << test;
    const std::string tested = admin->get(test);
    EXPECT_TRUE(has(textOf(tested), "Kelvun is currently trying to send via the path."))
        << textOf(tested);
    const std::string line = "no mail server is set (mail_server): the test waits";
    std::string log;
    EXPECT_TRUE(waitFor(
        [&] {
            log = admin->get("index.cgi?path=1.2.3.2.4&user=" + user);
            return has(textOf(log), line);
        },
        60))
        << textOf(log);
    screenshot(log, "test_without_mail_server");
    EXPECT_TRUE(d.logHas("[alrt]: " + line)) << d.log();
}

}  // namespace

// The "Web interface link" of an alert mail leads to the check's history:
// once the check is deleted, and for a user of another domain, it is the
// not-found page. So are links that name an object of another class than
// the page edits, for the administrator too; the auto assignment opened
// by a link without the session's form token says so in its own box.
TEST_F(FirstDayServed, AnAlertMailsLinkOfAGoneOrForbiddenCheckSaysNotFound) {
    const std::string root = session->rootId();
    const std::string lab = addDomain("Lab");
    ASSERT_FALSE(lab.empty());
    ASSERT_FALSE(addUser(lab, "ops", "Olga Operator", {"capNodes"}).empty());
    const std::string node = addNode(root, "127.0.0.1", "The root's web server");
    const std::string other = addNode(root, "127.0.0.2", "The root's gateway");
    ASSERT_FALSE(node.empty());
    ASSERT_FALSE(other.empty());
    const std::string check = addHttpCheck(node);
    const std::string gone = addHttpCheck(other);
    ASSERT_FALSE(check.empty());
    ASSERT_FALSE(gone.empty());
    const auto mailLink = [&](const std::string& n, const std::string& c) {
        return "index.cgi?path=1.1.1.1&domain=" + root + "&node=" + n + "&check=" + c;
    };
    // The link works while the check is there.
    const std::string history = admin->get(mailLink(other, gone));
    EXPECT_FALSE(saysNotFound(history));
    EXPECT_FALSE(has(textOf(history), "Exception caught")) << textOf(history);

    // The check deleted through its delete page.
    const std::string remove =
        admin->get("index.cgi?path=1.2.2.4.3&check=" + gone + "&node=" + other);
    Form confirm = formAt(remove, "name=\"delobjects\"");
    ASSERT_FALSE(confirm.action.empty()) << textOf(remove);
    admin->submit(confirm);
    ASSERT_EQ(find(gone, "."), nullptr);
    const std::string deleted = admin->get(mailLink(other, gone));
    EXPECT_TRUE(saysNotFound(deleted));
    screenshot(deleted, "mail_link_deleted_check");

    // The user of Lab opens the link of the root's check.
    Browser ops(*web, "ops");
    ASSERT_NO_FATAL_FAILURE(logIn(ops, "ops", kUserPassword, "Lab"));
    const std::string forbidden = ops.get(mailLink(node, check));
    EXPECT_TRUE(saysNotFound(forbidden));
    EXPECT_FALSE(has(textOf(forbidden), "127.0.0.1")) << textOf(forbidden);
    screenshot(forbidden, "mail_link_other_domain");

    // A check's form naming the root domain, a node view's form naming a
    // detection rule: the administrator gets the not-found page.
    const std::string rootClass = addNodeClass(root, "Root servers");
    const std::string rule = addDetectionRule(rootClass, "^www");
    ASSERT_FALSE(rule.empty());
    for (const std::string& target :
         {"index.cgi?path=1.2.2.4.2&check=" + root, "index.cgi?path=1.2.2.4.2&check=" + rule,
          "index.cgi?path=1.2.2.6.2&nodeview=" + rule, "index.cgi?path=1.2.2.6.3&nodeview=" + rule,
          "index.cgi?path=1.2.2.6.2&nodeview=" + check}) {
        const std::string page = admin->get(target);
        EXPECT_TRUE(saysNotFound(page)) << target;
        EXPECT_FALSE(has(page, "generic_form")) << target;
    }
    screenshot(admin->get("index.cgi?path=1.2.2.4.2&check=" + root), "check_form_of_a_domain");

    // The auto assignment of the node opened without the form token: its
    // box says why nothing started, and no scan is made.
    const std::string assign = admin->get("index.cgi?path=1.2.7.3&node=" + node);
    EXPECT_TRUE(has(textOf(assign), "Auto assignment failed!")) << textOf(assign);
    EXPECT_TRUE(has(textOf(assign), "form token")) << textOf(assign);
    EXPECT_FALSE(has(textOf(assign), "might be caused by")) << textOf(assign);
    const auto scans = find(root, ". > NetworkScan");
    EXPECT_TRUE(scans == nullptr || scans->children().empty());
    screenshot(assign, "auto_assign_without_token");
}

// The node's form with an unexpected downtime whose comment the server
// refuses: nothing is stored, neither the form's other values nor the
// downtime, and the form's failure box says why beside the typed values.
TEST_F(FirstDayServed, ANodeFormWithARefusedDowntimeCommentStoresNothing) {
    const std::string root = session->rootId();
    const std::string node = addNode(root, "127.0.0.1", "The lab's web server");
    ASSERT_FALSE(node.empty());
    const std::string page = admin->get("index.cgi?path=1.2.2.2&node=" + node);
    Form form = editorForm(page);
    ASSERT_NO_FATAL_FAILURE(fill(form, "label", "Renamed web"));
    const std::string plan = fieldOf(form, "unexpected");
    ASSERT_FALSE(plan.empty()) << textOf(page);
    form.value(plan + "endsel") = "60";
    form.value(plan + "comment") = "Racks & cables";
    const std::string refused = admin->submit(form, "ok");
    const std::string text = servedstack::unescape(textOf(refused));
    EXPECT_TRUE(has(text, "Failed to edit")) << text;
    EXPECT_TRUE(has(text, "& (ampersand) not allowed")) << text;
    EXPECT_FALSE(has(text, "Exception caught")) << text;
    screenshot(refused, "downtime_comment_refused");
    const auto stored = find(node, ".[label]");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->get_string_opt("label", ""), "") << text;
    const auto planned = find(node, ". > Plan{name=\"unexpected\"} > UnexpectedEvent");
    EXPECT_TRUE(planned == nullptr || planned->children().empty()) << treeText(planned.get());

    // Back to the form: it holds what was typed.
    Form back = formAt(refused, "name=\"submitted\"");
    ASSERT_EQ(back.value("submitted"), "edit") << text;
    const std::string again = admin->submit(back);
    Form retyped = editorForm(again);
    EXPECT_EQ(retyped.value(fieldOf(retyped, "label")), "Renamed web");
    EXPECT_EQ(retyped.value(plan + "comment"), "Racks & cables");
}

// A new alert path opens with the repeat interval the README's first week
// names (1800 s) chosen, not "Do not repeat", and a path saved as it
// opened keeps it.
TEST_F(FirstDayServed, ANewAlertPathOpensWithTheRepeatIntervalTheReadmeNames) {
    const std::string user = addUser(session->rootId(), "ops", "Olga Operator");
    ASSERT_FALSE(user.empty());
    const std::string page = newMailPathPage(user);
    Form form = editorForm(page);
    const std::string repeat = fieldOf(form, "repeatInterval");
    ASSERT_FALSE(repeat.empty()) << textOf(page);
    // What the browser would post as the page opened: the checked radio
    // button of the two, and the number beside the first.
    const auto posted = [&](const std::string& name) -> std::string {
        for (const auto& [field, value] : form.fields)
            if (field == name) return value;
        return "(none)";
    };
    EXPECT_EQ(posted(repeat + "on"), "on") << textOf(page);
    EXPECT_EQ(posted(repeat), "1800") << textOf(page);
    screenshot(page, "new_alert_path");
    fill(form, "destination", "ops@example.org");
    const std::string saved = admin->submit(form, "ok");
    const std::string path = firstBelow(user, ". > AlertPath{destination=\"ops@example.org\"}");
    ASSERT_FALSE(path.empty()) << textOf(saved);
    const auto stored = find(path, ".[repeatInterval]");
    ASSERT_NE(stored, nullptr);
    ASSERT_FALSE(stored->is_null("repeatInterval")) << treeText(stored.get());
    EXPECT_EQ(stored->get_unsigned("repeatInterval"), 1800u);
}

// An alert path whose destination is left empty is refused by the server
// and stored nowhere; the report form's second choice of "Reports to keep"
// says what it chooses.
TEST_F(FirstDayServed, AnEmptyAlertPathDestinationIsRefusedAndReportsToKeepIsLabelled) {
    const std::string root = session->rootId();
    const std::string user = addUser(root, "ops", "Olga Operator");
    ASSERT_FALSE(user.empty());
    const std::string paths = admin->get("index.cgi?path=1.2.3.2.1&user=" + user);
    const std::string add =
        linkTo(paths, "1\\.2\\.3\\.2\\.1\\.1&amp;template=template:4&amp;[^\"]*");
    ASSERT_FALSE(add.empty()) << textOf(paths);
    const std::string page = admin->get(add);
    Form form = editorForm(page);
    for (const std::string blank : {"", "  "}) {
        ASSERT_NO_FATAL_FAILURE(fill(form, "destination", blank));
        const std::string saved = admin->submit(form, "ok");
        EXPECT_TRUE(has(textOf(saved), "You must supply the destination of the alert path."))
            << textOf(saved);
        if (blank.empty()) screenshot(saved, "empty_destination_refused");
    }
    const auto stored = find(user, ". > AlertPath");
    EXPECT_TRUE(stored == nullptr || stored->children().empty()) << treeText(stored.get());

    const std::string kinds = admin->get("index.cgi?path=1.2.5.1");
    Form kind = formAt(kinds, "name=\"template\"");
    ASSERT_FALSE(kind.action.empty()) << textOf(kinds);
    kind.value("template") = "availability";
    const std::string properties = admin->submit(kind, "ok");
    const Form report = editorForm(properties);
    EXPECT_TRUE(hasNullChoice(properties, fieldOf(report, "maxInstances"), "Keep all"))
        << textOf(properties);
    screenshot(properties, "reports_to_keep");
}

// A whole domain of 500 nodes ticked in the configuration tree: Move takes
// them all to the domain above and Delete removes them all, the selection
// never in a URL the web server would refuse.
TEST_F(FirstDayServed, AFiveHundredNodeBasketIsMovedAndDeleted) {
    const std::string lab = addDomain("Lab");
    ASSERT_FALSE(lab.empty());
    // The root, which the move page offers beside Lab itself.
    const std::string far = session->rootId();
    // The nodes themselves are the test's to make: five hundred forms
    // would show nothing more.
    comquery::grantWrites(true);
    for (int i = 0; i < 500; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "10.0.%d.%d", i / 250, i % 250 + 1);
        servedstack::create(*session, lab, "Node", {servedstack::text("name", name)});
        ASSERT_FALSE(HasFailure());
    }
    comquery::grantWrites(false);
    const auto count = [&](const std::string& domain) {
        const auto nodes = find(domain, ". > Node");
        return nodes == nullptr ? std::size_t{0} : nodes->children().size();
    };
    ASSERT_EQ(count(lab), 500u);

    // Every node of the domain ticked in its tree, and the button pressed.
    const auto ticked = [&](const std::string& domain, const std::string& button) {
        const std::string tree = admin->get("index.cgi?path=1.2&domain=" + domain);
        Form form = formAt(tree, "name=\"" + button + "\"");
        EXPECT_FALSE(form.action.empty()) << textOf(tree);
        std::erase_if(form.fields, [](const auto& f) { return f.first == "selection"; });
        std::size_t nodes = 0;
        for (const std::string& value : choices(tree, "selection")) {
            const std::string id = value.substr(0, value.find(':'));
            if (id == domain || find(id, ".") == nullptr) continue;
            if (find(id, ".")->className() != "Node") continue;
            form.fields.emplace_back("selection", value);
            ++nodes;
        }
        EXPECT_EQ(nodes, 500u) << textOf(tree);
        return admin->submit(form, button);
    };

    const std::string destinations = ticked(lab, "move_sel");
    EXPECT_TRUE(has(textOf(destinations), "Select destination for move")) << textOf(destinations);
    screenshot(destinations, "move_destinations");
    const std::string target =
        linkTo(destinations,
               "1\\.2\\.8\\.1\\.1&amp;(?:[^\"]*&amp;)?domain=" + literal(far) + "(?:&amp;[^\"]*)?");
    ASSERT_FALSE(target.empty()) << textOf(destinations);
    const std::string moved = admin->get(target);
    EXPECT_TRUE(has(textOf(moved), "Successfully moved 500 nodes")) << textOf(moved);
    screenshot(moved, "move_done");
    EXPECT_EQ(count(lab), 0u);
    EXPECT_EQ(count(far), 500u);

    const std::string confirm = ticked(far, "del_sel");
    Form remove = formAt(confirm, "name=\"delobjects\"");
    ASSERT_FALSE(remove.action.empty()) << textOf(confirm);
    screenshot(confirm, "delete_confirm");
    const std::string deleted = admin->submit(remove);
    EXPECT_FALSE(has(textOf(deleted), "failed")) << textOf(deleted);
    EXPECT_EQ(count(far), 0u);
}

// The post of the tree's ticked objects keeps them in the server only for a
// post that carries the session's form token, of well-formed objects the
// login may change, no more than a listing shows; every refusal is a page
// of the interface, never the program's failure.
TEST_F(FirstDayServed, ATreesSelectionIsKeptOnlyForAFormOfTheSessionAndOfObjectsItMayChange) {
    const std::string lab = addDomain("Lab");
    ASSERT_FALSE(lab.empty());
    const std::string node = addNode(lab, "127.0.0.2", "The lab's gateway");
    ASSERT_FALSE(node.empty());
    const std::string viewer = addUser(lab, "viewer", "Vera Viewer");
    ASSERT_FALSE(viewer.empty());
    const auto object = find(node, ".");
    ASSERT_NE(object, nullptr);
    const std::string ticked = node + ":" + object->version();

    // The tree's form, the given values ticked, posted with Delete.
    const auto post = [&](const Browser& browser, const Form& tree,
                          const std::vector<std::string>& values, bool token) {
        Form form = tree;
        std::erase_if(form.fields, [token](const auto& f) {
            return f.first == "selection" || (!token && f.first == "kvtoken");
        });
        // The token rides in the action's URL and in a field.
        if (!token) form.action = std::regex_replace(form.action, std::regex("&kvtoken=[^&]*"), "");
        for (const std::string& value : values) form.fields.emplace_back("selection", value);
        return browser.submit(form, "del_sel");
    };
    const std::string page = admin->get("index.cgi?path=1.2&domain=" + lab);
    const Form tree = formAt(page, "name=\"del_sel\"");
    ASSERT_FALSE(tree.action.empty()) << textOf(page);

    const std::string unsigned_ = post(*admin, tree, {ticked}, false);
    EXPECT_TRUE(has(textOf(unsigned_), "Selection not kept")) << textOf(unsigned_);
    EXPECT_TRUE(has(textOf(unsigned_), "form did not carry this session")) << textOf(unsigned_);
    screenshot(unsigned_, "selection_unsigned");

    std::vector<std::string> flood;
    for (int i = 0; i < 5001; ++i) flood.push_back("1." + std::to_string(i + 100000) + ":1.1");
    const std::string big = post(*admin, tree, flood, true);
    EXPECT_TRUE(has(textOf(big), "At most 5000 objects can be acted on at once; 5001 were ticked."))
        << textOf(big).substr(0, 2000);

    const std::string malformed = post(*admin, tree, {ticked, "x:1.1"}, true);
    EXPECT_TRUE(has(textOf(malformed), "has no meaning in the user interface"))
        << textOf(malformed).substr(0, 2000);

    // A login of the domain that may read its nodes but not change them:
    // its own page's form token, and the not-allowed page.
    Browser reader(*web, "viewer");
    ASSERT_NO_FATAL_FAILURE(logIn(reader, "viewer", kUserPassword, "Lab"));
    const std::string own = reader.get("index.cgi?path=1.2&domain=" + lab);
    Form readerForm = formAt(own, "name=\"kvtoken\"");
    ASSERT_FALSE(readerForm.action.empty()) << textOf(own);
    readerForm.action = tree.action;
    const std::string refused = post(reader, readerForm, {ticked}, true);
    EXPECT_TRUE(has(textOf(refused), "not found or not allowed")) << textOf(refused);

    for (const std::string* answer : {&unsigned_, &big, &malformed, &refused})
        EXPECT_FALSE(has(*answer, "Exception caught")) << textOf(*answer).substr(0, 2000);

    // The administrator's own signed post reaches the delete page.
    const std::string confirm = post(*admin, tree, {ticked}, true);
    EXPECT_TRUE(has(confirm, "name=\"delobjects\"")) << textOf(confirm);
}

// An edit or delete page of one class, handed the id of an object of
// another, lays out no form of that object: the not-found page.
TEST_F(FirstDayServed, AnEditPageNamingAnObjectOfAnotherClassSaysNotFound) {
    const std::string root = session->rootId();
    const std::string lab = addDomain("Lab");
    ASSERT_FALSE(lab.empty());
    const std::string node = addNode(lab, "127.0.0.2", "The lab's gateway");
    ASSERT_FALSE(node.empty());
    const std::string user = addUser(lab, "ops", "Olga Operator");
    ASSERT_FALSE(user.empty());
    const std::string labClass = addNodeClass(lab, "Lab servers");
    ASSERT_FALSE(labClass.empty());
    for (const std::string& target : {
             "index.cgi?path=1.2.5.2&report=" + user,
             "index.cgi?path=1.2.5.2&report=" + node,
             "index.cgi?path=1.2.5.3&report=" + node,
             "index.cgi?path=1.2.9.2&mount=" + lab,
             "index.cgi?path=1.2.9.3&mount=" + node,
             "index.cgi?path=1.2.1.4.2&quicklink=" + node,
             "index.cgi?path=1.2.1.4.3&quicklink=" + user,
             "index.cgi?path=1.2.6.2&nodeclass=" + root,
             "index.cgi?path=1.2.6.3&nodeclass=" + node,
             "index.cgi?path=1.2.6.4&nodeclass=" + labClass + "&nodeclassrule=" + labClass,
         }) {
        const std::string page = admin->get(target);
        EXPECT_TRUE(has(textOf(page), "not found or not allowed")) << target << "\n"
                                                                   << textOf(page);
        EXPECT_FALSE(has(page, "id=\"generic_form\"")) << target;
    }
}

// Two administrators save the same node's form: the second is told that
// someone else changed it, and how to go on; Back and OK again stores
// nothing over the other change, however often.
TEST_F(FirstDayServed, AfterAConcurrentEditTheBoxSaysHowToGoOnAndBackStoresNothing) {
    const std::string root = session->rootId();
    const std::string node = addNode(root, "127.0.0.1", "The lab's web server");
    ASSERT_FALSE(node.empty());
    Browser other(*web, "other-admin");
    ASSERT_NO_FATAL_FAILURE(logIn(other, "admin", kPassword, ""));
    Form mine = editorForm(admin->get("index.cgi?path=1.2.2.2&node=" + node));
    Form theirs = editorForm(other.get("index.cgi?path=1.2.2.2&node=" + node));
    ASSERT_NO_FATAL_FAILURE(fill(theirs, "label", "Theirs"));
    other.submit(theirs, "ok");
    ASSERT_EQ(find(node, ".[label]")->get_string_opt("label", ""), "Theirs");

    ASSERT_NO_FATAL_FAILURE(fill(mine, "label", "Mine"));
    std::string refused = admin->submit(mine, "ok");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string text = textOf(refused);
        EXPECT_TRUE(has(text, "Someone else has updated the object")) << text;
        EXPECT_TRUE(has(text, "open the form again to see the other change")) << text;
        if (round == 0) screenshot(refused, "concurrent_edit");
        EXPECT_EQ(find(node, ".[label]")->get_string_opt("label", ""), "Theirs");
        // Back, and OK on the form as it comes back.
        Form back = formAt(refused, "name=\"submitted\"");
        ASSERT_EQ(back.value("submitted"), "edit") << text;
        Form again = editorForm(admin->submit(back));
        EXPECT_EQ(again.value(fieldOf(again, "label")), "Mine");
        refused = admin->submit(again, "ok");
    }
    EXPECT_EQ(find(node, ".[label]")->get_string_opt("label", ""), "Theirs");
    // Opened again, the form shows the other change and saves.
    Form fresh = editorForm(admin->get("index.cgi?path=1.2.2.2&node=" + node));
    EXPECT_EQ(fresh.value(fieldOf(fresh, "label")), "Theirs");
    ASSERT_NO_FATAL_FAILURE(fill(fresh, "label", "Mine"));
    admin->submit(fresh, "ok");
    EXPECT_EQ(find(node, ".[label]")->get_string_opt("label", ""), "Mine");
}

// The README's alert steps in its order: a domain, a user in it with a mail
// path, a group made in the user's own domain with the path ticked (the
// root's group form offers no path of the user's), the group chosen as the
// alert group of a node of the domain; the node's check that goes red
// mails the path's address.
TEST_F(FirstDayAlerts, TheReadmesAlertStepsInTheirOrderDeliverTheMail) {
    const std::string root = session->rootId();
    const std::string lab = addDomain("Lab");
    ASSERT_FALSE(lab.empty());
    const std::string user = addUser(lab, "ops", "Olga Operator");
    ASSERT_FALSE(user.empty());
    const std::string path = addMailPath(user, "ops@lab.example");
    ASSERT_FALSE(path.empty());
    const std::string rootGroupPage = admin->get("index.cgi?path=1.2.4.1&domain=" + root);
    const std::vector<std::string> rootOffers =
        choices(rootGroupPage, fieldOf(editorForm(rootGroupPage), "members"));
    EXPECT_TRUE(std::find(rootOffers.begin(), rootOffers.end(), path) == rootOffers.end())
        << textOf(rootGroupPage);
    const std::string group = addAlertGroup(lab, "Lab on call", path);
    ASSERT_FALSE(group.empty());

    const std::string nodePage = admin->get("index.cgi?path=1.2.2.1&domain=" + lab);
    Form nodeForm = editorForm(nodePage);
    ASSERT_NO_FATAL_FAILURE(fill(nodeForm, "name", "127.0.0.1"));
    nodeForm.value(fieldOf(nodeForm, "alertGroup")) = group;
    const std::string nodeSaved = admin->submit(nodeForm, "ok");
    const std::string node = firstBelow(lab, ". > Node{name=\"127.0.0.1\"}");
    ASSERT_FALSE(node.empty()) << textOf(nodeSaved);

    // An HTTP check of a port where nothing listens, left to alert as its
    // node, at its first refused connection.
    testsupport::LoopbackPort closed;
    const std::string list =
        admin->get("index.cgi?path=1.2.2.4&chkroot=" + node + ".0&node=" + node + "&tree=yes");
    const std::string add = linkTo(list, "1\\.2\\.2\\.4\\.1&amp;[^\"]*template=HTTP&amp;[^\"]*");
    ASSERT_FALSE(add.empty()) << textOf(list);
    Form check = editorForm(admin->get(add));
    ASSERT_NO_FATAL_FAILURE(fill(check, "httpUrl", "/"));
    ASSERT_NO_FATAL_FAILURE(fill(check, "port", std::to_string(closed.port())));
    ASSERT_NO_FATAL_FAILURE(fill(check, "frequency", "1"));
    ASSERT_NO_FATAL_FAILURE(fill(check, "alertScore", "1000"));
    const std::string checkSaved = admin->submit(check, "ok");
    ASSERT_FALSE(firstBelow(node + ".0", ". > Check").empty()) << textOf(checkSaved);

    const std::string label = "[HTTP/" + std::to_string(closed.port()) + "]";
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& [recipients, mail] : mails()) {
                if (has(recipients, "ops@lab.example") && has(mail, label)) return true;
            }
            return false;
        },
        120))
        << d.log();
}
