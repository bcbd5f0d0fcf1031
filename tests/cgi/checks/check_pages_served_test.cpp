// The check pages of a node against the real front end under kelvund on a
// created database, over loopback: a node gets checks from its templates,
// then the check pages' test program draws the check list and the state
// tree (run directly as a CGI, and under lighttpd for a headless Chromium
// that screenshots both views), and the agent-action and edit pages answer
// for them.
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

const char* const kPassword = "check-pages";
const std::string kChecksCgi = std::string(KELVUN_BIN_DIR) + "/check-pages-test.cgi";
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

protocol::Property enumeration(const std::string& name, uint32_t type, uint32_t value) {
    protocol::Property p;
    tql::encode(p, name, type, value);
    return p;
}

constexpr uint32_t kServiceType = 0x10004;

// A node with two network checks, one of them with an accumulation, in the
// real database; the check pages' test program logged in on it.
class CheckPagesServed : public ::testing::Test {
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
        // file that make run gives the server.
        const std::string layouts = std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf";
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
        node = create(session->rootId(), "Node", {text("name", "web1")});
        ping =
            create(node + ".0", "Check",
                   {enumeration("remoteType", kServiceType, 2), text("remoteName", "127.0.0.1")});
        web = create(node + ".0", "Check",
                     {enumeration("remoteType", kServiceType, 1), text("remoteName", "localhost")});
        sum = create(ping, "CheckAccumulation", {});
        comquery::grantWrites(false);
        ASSERT_FALSE(HasFailure());

        const indextest::Registry login("server_list = sz:" + server + "\n");
        registry = login.dir;
        const auto run = indextest::runIndex(
            login, {}, {"admin", kPassword, "", "path=1.2.2.4&node=" + node}, "", kChecksCgi);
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

    // One run of the test program on the logged-in session.
    cgitest::RunResult page(const std::string& query) {
        const indextest::Registry again("server_list = sz:" + server + "\n");
        return indextest::runIndex(
            again,
            {"QUERY_STRING=" + query, "HTTP_COOKIE=KelvunSession" + server + "=" + sessionId}, {},
            "", kChecksCgi);
    }

    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort port;
    std::unique_ptr<comquery::Session> session;
    std::string server;
    std::string registry;
    std::string sessionId;
    std::string node;
    std::string ping;
    std::string web;
    std::string sum;
};

TEST_F(CheckPagesServed, TheListShowsTheNodesChecksAndTemplates) {
    const auto list = page("path=1.2.2.4&node=" + node);
    ASSERT_EQ(list.status, 0) << list.out << list.err;
    for (const std::string& part :
         {std::string("id=\"checklist\""), std::string("127.0.0.1 [ICMP]"),
          std::string("localhost [HTTP/80]"), std::string("Add HTTPS Check"),
          std::string("Add MultiCheck"), "path=1.2.2.4.2&amp;check=" + ping,
          "path=1.2.2.4.8&amp;checkacc=" + sum, std::string("template=HTTPS")}) {
        EXPECT_TRUE(contains(list.out, part)) << part << "\n" << list.out;
    }
    // The accumulation row follows its check.
    EXPECT_LT(list.out.find("127.0.0.1 [ICMP]"), list.out.find("checkacc=" + sum));
}

TEST_F(CheckPagesServed, TheTreeShowsOneGroup) {
    const auto tree = page("path=1.2.2.4&tree=yes&node=" + node + "&chkgrp=" + node + ".0");
    ASSERT_EQ(tree.status, 0) << tree.out << tree.err;
    for (const std::string& part :
         {std::string("NetChecks"), std::string("Active"), std::string("127.0.0.1 [ICMP]"),
          "inchk=" + ping, std::string("New Check"), std::string("New MultiCheck")}) {
        EXPECT_TRUE(contains(tree.out, part)) << part << "\n" << tree.out;
    }
}

// The edit forms of a check and of its accumulation come from the layouts
// of the shipped layout file: a line whose property the check lacks is
// left out.
TEST_F(CheckPagesServed, EditFormsOfACheckAndItsAccumulation) {
    struct Case {
        std::string query;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    for (const Case& c : std::vector<Case>{
             {"path=1.2.2.4.2&chkgrp=" + node + ".0&check=" + web,
              {"generic_form", "Host", "Frequency", "Port", "Status must match", "Alert score"},
              {"Could not retreive layout", "Host name to resolve", "Rolling"}},
             {"path=1.2.2.4.2&chkgrp=" + node + ".0&check=" + ping,
              {"generic_form", "Host", "Attempts"},
              {"Could not retreive layout", "Status must match"}},
             {"path=1.2.2.4.8&checkacc=" + sum + "&inchk=" + ping,
              {"generic_form", "Rolling", "Period"},
              {"Could not retreive layout", "Host"}},
         }) {
        const auto form = page(c.query + "&node=" + node);
        EXPECT_EQ(form.status, 0) << c.query << "\n" << form.out << form.err;
        for (const std::string& part : c.present)
            EXPECT_TRUE(contains(form.out, part)) << c.query << ": " << part << "\n" << form.out;
        for (const std::string& part : c.absent)
            EXPECT_FALSE(contains(form.out, part)) << c.query << ": " << part << "\n" << form.out;
    }
}

TEST_F(CheckPagesServed, ForgedAndUnknownIdsGiveTheErrorPage) {
    const auto forged = page("path=1.2.2.4.2&node=" + node + "&check=1%22%7D%7CNode");
    EXPECT_NE(forged.status, 0);
    EXPECT_TRUE(contains(forged.out, "Malformed object id")) << forged.out;
    const auto unknown = page("path=1.2.2.4.6&node=" + node + "&check=" + node + ".77");
    EXPECT_NE(unknown.status, 0);
    EXPECT_FALSE(contains(unknown.out, "Are you sure you wish")) << unknown.out;
}

TEST_F(CheckPagesServed, AddAndDeletePagesOnTheRealEditor) {
    // The add form of a template of the group, and a template name that
    // the group lacks.
    const auto add = page("path=1.2.2.4.1&node=" + node + "&chkgrp=" + node + ".0&template=DNS");
    EXPECT_EQ(add.status, 0) << add.out << add.err;
    EXPECT_TRUE(contains(add.out, "generic_form")) << add.out;
    // A name no template has: an error page, no form.
    const auto missing =
        page("path=1.2.2.4.1&node=" + node + "&chkgrp=" + node + ".0&template=%22%7D%7CNode");
    EXPECT_NE(missing.status, 0);
    EXPECT_FALSE(contains(missing.out, "generic_form")) << missing.out;
    // A check without accumulation templates.
    const auto noAccumulation = page("path=1.2.2.4.7&node=" + node + "&inchk=" + web);
    EXPECT_NE(noAccumulation.status, 0);
    EXPECT_TRUE(contains(noAccumulation.out, "Got 0 CheckAccumulation templates for check " + web))
        << noAccumulation.out;
    // The delete confirmations of a check and of the accumulation.
    const auto remove = page("path=1.2.2.4.3&node=" + node + "&check=" + web);
    EXPECT_EQ(remove.status, 0) << remove.out;
    EXPECT_TRUE(contains(remove.out, "name=\"delobjects\"") && contains(remove.out, web))
        << remove.out;
    const auto removeSum =
        page("path=1.2.2.4.9&node=" + node + "&checkacc=" + sum + "&inchk=" + ping);
    EXPECT_EQ(removeSum.status, 0) << removeSum.out;
    EXPECT_TRUE(contains(removeSum.out, sum)) << removeSum.out;
}

// lighttpd serves the test program and the static files; Chromium draws
// both views and the edit page of a check.
TEST_F(CheckPagesServed, ChromiumDrawsBothViewsAndTheEditPage) {
    if (::access(kLighttpd, X_OK) != 0 || ::access(kChromium, X_OK) != 0) {
        GTEST_SKIP() << "lighttpd or chromium missing (scripts/install-deps installs them)";
    }
    const std::string dir = testsupport::scratchDirectory("check-pages-web");
    const std::string docs = dir + "/docs";
    fs::create_directories(docs);
    fs::create_directories(dir + "/registry/user");
    for (const auto& entry : fs::directory_iterator(kWebDir)) {
        if (entry.is_regular_file()) {
            fs::copy_file(entry.path(), docs + "/" + entry.path().filename().string());
        }
    }
    fs::copy_file(kChecksCgi, docs + "/index.cgi");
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
                           "\"image/gif\")\n";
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
    const std::string base = "http://127.0.0.1:" + std::to_string(held.port()) +
                             "/index.cgi?session_id=" + sessionId + "&node=" + node;
    const struct {
        std::string query;
        std::string shot;
        std::string expected;
    } pages[] = {
        {"&path=1.2.2.4&tree=no", "check_list.png", "Add HTTPS Check"},
        {"&path=1.2.2.4&tree=yes&chkgrp=" + node + ".0", "check_tree.png", "New Check"},
        {"&path=1.2.2.4.2&chkgrp=" + node + ".0&check=" + ping, "check_edit.png", "Edit Check"},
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
