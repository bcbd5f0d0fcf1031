// The pages of one node class against the real front end under kelvund on
// a created database, over loopback: three classes are created, the class
// pages' test program draws the inheritance basket, the rule list and the
// edit page (run directly as a CGI), forged ids give the error page, and
// under lighttpd a headless Chromium ticks two classes in the basket, adds
// them and presses OK, after which the edited class inherits from both; the
// basket, the edit page and a node's incident log are screenshotted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/osal_socket.h"
#include "cgi/query_requests.h"
#include "tests/cgi/index/road_support.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/loopback_port.h"
#include "tql/md5.h"
#include "tql/value_codec.h"

namespace {

namespace fs = std::filesystem;
using kelvund::daemontest::Daemon;
using kelvund::daemontest::readFile;

const char* const kPassword = "class-pages";
const std::string kClassCgi = std::string(KELVUN_BIN_DIR) + "/class-pages-test.cgi";
constexpr const char* kLighttpd = "/usr/sbin/lighttpd";
constexpr const char* kChromium = "/usr/bin/chromium";
const std::string kWebDir = std::string(KELVUN_BIN_DIR) + "/../web";

int createDatabases(const std::string& dir, std::string& output) {
    const std::string out = dir + "/createdb.out";
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::setenv("KELVUN_INITIAL_ADMIN_PASSWORD", kPassword, 1);
        std::string tool = std::string(KELVUN_BIN_DIR) + "/kelvun-createdb";
        std::string d = dir;
        char dashD[] = "-d", dashF[] = "-f";
        char* argv[] = {tool.data(), dashD, d.data(), dashF, nullptr};
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    output = readFile(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string dump(const tqlquery::Object& object, int depth = 0) {
    std::string out(static_cast<std::size_t>(depth * 2), ' ');
    out += object.className() + " " + object.id() + " flags=" + std::to_string(object.flags());
    for (const auto& [name, property] : object.properties()) {
        out += " " + name;
        try {
            out += "=" + object.get_text(name);
        } catch (const error::Exception&) {
        }
    }
    out += "\n";
    for (const auto& child : object.children()) out += dump(*child, depth + 1);
    return out;
}

template <class T>
struct Held {
    template <class... A>
    explicit Held(A&&... args) : request(new T(std::forward<A>(args)...)) {}
    ~Held() { request->release(); }
    T* operator->() const { return request; }
    T& operator*() const { return *request; }
    T* request;
};

protocol::Property text(const std::string& name, const std::string& value) {
    protocol::Property p;
    tql::encode(p, name, 6, value);
    return p;
}

protocol::Property noParents() {
    protocol::Property p;
    tql::encode(p, "inheritsFrom", 8, std::list<std::string>{});
    return p;
}

bool connectable(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The session id of the Set-Cookie line.
std::string cookieValue(const std::string& answer, const std::string& name) {
    const std::size_t at = answer.find("Set-Cookie: " + name + "=");
    if (at == std::string::npos) return "";
    const std::size_t start = at + 12 + name.size() + 1;
    return answer.substr(start, answer.find_first_of(";\r\n", start) - start);
}

cgitest::RunResult chromium(const std::string& home, const std::string& what,
                            const std::string& url) {
    const std::vector<std::string> argv = {kChromium,
                                           "--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--no-first-run",
                                           "--enable-logging=stderr",
                                           "--v=0",
                                           "--user-data-dir=" + home + "/chromium",
                                           "--virtual-time-budget=10000",
                                           "--window-size=1024,900",
                                           what,
                                           url};
    return cgitest::runProgram(argv, {"HOME=" + home, "PATH=/usr/bin:/bin"}, "", 120);
}

// Script errors and failed loads among Chromium's console lines.
std::vector<std::string> consoleErrors(const std::string& log) {
    std::vector<std::string> errors;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (contains(line, "CONSOLE") && (contains(line, "Uncaught") || contains(line, "Error") ||
                                          contains(line, "Failed to load"))) {
            errors.push_back(line);
        }
    }
    return errors;
}

std::string screenshotPath(const std::string& name) {
    const fs::path shots = fs::path(KELVUN_BIN_DIR).parent_path() / "screenshots";
    fs::create_directories(shots);
    return (shots / name).string();
}


// Three classes in the user's domain, and a node; the class pages' test
// program logged in on it.
class ClassPagesServed : public ::testing::Test {
  protected:
    void SetUp() override {
        d.linkReal("kelvun-dbms");
        d.linkReal("kelvun-tsdb");
        d.linkReal("kelvun-socketio");
        std::string output;
        ASSERT_EQ(createDatabases(d.dir(), output), 0) << output;
        d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
        d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
        d.setSetting("socketio_bind_port", std::to_string(port.port()));
        // The class layouts the generic editor builds its forms from: the
        // development set and the node classes' own.
        const std::string layouts = d.dir() + "/layout.conf";
        std::ofstream(layouts) << readFile(std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf")
                               << "class NodeClass \"NodeClass\" {\n    group \"General\" {\n"
                                  "        \"name\" \"Name\";\n"
                                  "        \"description\" \"Description\" multiline;\n"
                                  "    }\n}\n"
                                  "class NodeClassRegexRule \"Detection rule\" {\n"
                                  "    group \"General\" {\n"
                                  "        \"ruleType\" \"Rule type\";\n"
                                  "        \"regex\" \"Regular expression\";\n    }\n}\n";
        d.setSetting("layout_conf", "\"" + layouts + "\"");
        d.start();
        ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
        server = "127.0.0.1:" + std::to_string(port.port());
        const comquery::StreamFactory factory = [](const std::string& host, uint16_t p) {
            return std::unique_ptr<old_protocol::BasicIo>(old_protocol::openBufferIo(host, p));
        };
        session =
            comquery::login(factory, "127.0.0.1", port.port(), "127.0.0.1", "admin", kPassword, "");
        comquery::grantWrites(true);
        serversClass = create(session->domainId(), "NodeClass", {text("name", "Servers"), noParents()});
        linuxClass = create(session->domainId(), "NodeClass", {text("name", "Linux"), noParents()});
        edited = create(session->domainId(), "NodeClass", {text("name", "Web servers"), noParents()});
        node = create(session->rootId(), "Node", {text("name", "web1")});
        comquery::grantWrites(false);
        ASSERT_FALSE(HasFailure());

        const indextest::Registry login("server_list = sz:" + server + "\n");
        registry = login.dir;
        const auto run = indextest::runIndex(
            login, {}, {"admin", kPassword, "", "path=1.2.6.7&nodeclass=" + edited}, "", kClassCgi);
        sessionId = cookieValue(run.out, "KelvunSession" + server);
        ASSERT_FALSE(sessionId.empty()) << run.out << run.err;
    }
    void TearDown() override { comquery::grantWrites(false); }

    std::string create(const std::string& parent, const std::string& className,
                       tqlquery::PropertyList properties) {
        Held<tqlquery::Create> made(parent, className, std::move(properties));
        session->send(*made);
        EXPECT_EQ(session->await(*made), 0) << className << " below " << parent << d.log();
        return made->newId();
    }

    // The parents of the edited class as the server holds them.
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

    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort port;
    std::unique_ptr<comquery::Session> session;
    std::string server;
    std::string registry;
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
// then draws the basket, the edit page and a node's incident log.
TEST_F(ClassPagesServed, ChromiumSetsTheParentsByClicks) {
    if (::access(kLighttpd, X_OK) != 0 || ::access(kChromium, X_OK) != 0) {
        GTEST_SKIP() << "lighttpd or chromium missing (scripts/install-deps installs them)";
    }
    const std::string dir = testsupport::scratchDirectory("class-pages-web");
    const std::string docs = dir + "/docs";
    fs::create_directories(docs);
    fs::create_directories(dir + "/registry/user");
    for (const auto& entry : fs::directory_iterator(kWebDir)) {
        if (entry.is_regular_file()) {
            fs::copy_file(entry.path(), docs + "/" + entry.path().filename().string());
        }
    }
    fs::copy_file(kClassCgi, docs + "/index.cgi");
    // The clicks: a page of the same origin that frames the basket, ticks
    // every offered class, presses Add, then OK, and notes each step.
    std::ofstream(docs + "/clicks.html")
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
           "};\n</script></body></html>\n";
    std::ofstream(dir + "/registry/user/KVWeb.ini")
        << "[SOFTWARE\\Kelvun\\KVWeb]\nserver_list = sz:" << server << "\n";
    testsupport::LoopbackPort held;
    const std::string conf = dir + "/lighttpd.conf";
    std::ofstream(conf) << "server.document-root = \"" << docs << "\"\n"
                        << "server.bind = \"127.0.0.1\"\n"
                        << "server.port = " << held.port() << "\n"
                        << "server.errorlog = \"" << dir << "/error.log\"\n"
                        << "server.modules = (\"mod_cgi\", \"mod_setenv\")\n"
                        << "cgi.assign = (\".cgi\" => \"\")\n"
                        << "index-file.names = (\"index.cgi\")\n"
                        << "setenv.add-environment = (\"KELVUN_REGISTRY_DIR\" => \"" << dir
                        << "/registry\")\n"
                        << "mimetype.assign = (\".css\" => \"text/css\", \".js\" => "
                           "\"text/javascript\", \".png\" => \"image/png\", \".gif\" => "
                           "\"image/gif\", \".html\" => \"text/html\")\n";
    const pid_t lighttpd = ::fork();
    if (lighttpd == 0) {
        ::execl(kLighttpd, kLighttpd, "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!connectable(held.port()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(connectable(held.port())) << "lighttpd not up";
    const std::string site = "http://127.0.0.1:" + std::to_string(held.port());

    const auto clicks = chromium(dir, "--dump-dom", site + "/clicks.html");
    EXPECT_TRUE(contains(clicks.out, "ticked 2 basket 2 landed")) << clicks.out << clicks.err;
    EXPECT_TRUE(contains(clicks.out, "path=1.2.6.2")) << clicks.out;
    std::list<std::string> both = {linuxClass, serversClass};
    both.sort();
    EXPECT_EQ(parentsOfEdited(), both);
    const auto frame = chromium(dir, "--screenshot=" + screenshotPath("class_basket_clicks.png"),
                                site + "/clicks.html");
    EXPECT_EQ(frame.status, 0) << frame.err;

    // The classes are in the basket now; the edit page and the node's log.
    const std::string base = site + "/index.cgi?session_id=" + sessionId;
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
        const auto shot = chromium(dir, "--screenshot=" + screenshotPath(p.shot), base + p.query);
        EXPECT_EQ(shot.status, 0) << shot.err;
        EXPECT_TRUE(fs::exists(screenshotPath(p.shot))) << p.shot;
        const auto dom = chromium(dir, "--dump-dom", base + p.query);
        EXPECT_TRUE(contains(dom.out, p.expected)) << p.shot << "\n" << dom.out << dom.err;
        EXPECT_EQ(consoleErrors(dom.err), std::vector<std::string>{}) << p.shot;
    }
    ::kill(lighttpd, SIGTERM);
    ::waitpid(lighttpd, nullptr, 0);
}

}  // namespace
