// The generic edit and delete pages on the real stack: a test index.cgi
// whose configuration section edits a domain, under lighttpd on loopback,
// reaching the real kelvun-socketio under kelvund on a created database.
// curl logs in, reads the form as written, posts it back changed and as a
// stale copy; headless Chromium loads the form and screenshots it.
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
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/osal_socket.h"
#include "cgi/query_requests.h"
#include "tests/cgi/program_run.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"
#include "tql/value_codec.h"

namespace {

namespace fs = std::filesystem;
using kelvund::daemontest::Daemon;
using kelvund::daemontest::readFile;

const char* const kPassword = "editor-served";
constexpr const char* kLighttpd = "/usr/sbin/lighttpd";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kChromium = "/usr/bin/chromium";
const std::string kWebDir = std::string(KELVUN_BIN_DIR) + "/../web";
const std::string kEditCgi = std::string(KELVUN_BIN_DIR) + "/edit-test.cgi";

int createDatabases(const std::string& dir, std::string& output) {
    const std::string out = dir + "/createdb.out";
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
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

std::string header(const std::string& answer, const std::string& name) {
    const size_t at = answer.find("\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 3;
    return answer.substr(start, answer.find_first_of("\r\n", start) - start);
}

std::string unescape(std::string text) {
    const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        const std::string f = from;
        for (size_t at = text.find(f); at != std::string::npos; at = text.find(f, at + 1)) {
            text.replace(at, f.size(), to);
        }
    }
    return text;
}

std::string attribute(const std::string& tag, const std::string& name) {
    const std::regex re("\\b" + name + "=\"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(tag, m, re) ? unescape(m[1]) : "";
}

// What a browser posts for the form of that id: its action and its fields
// in document order (checked boxes only, a list's selected option).
struct PostedForm {
    std::string action;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string& value(const std::string& name) {
        for (auto& [n, v] : fields) {
            if (n == name) return v;
        }
        fields.emplace_back(name, "");
        return fields.back().second;
    }
};

PostedForm readForm(const std::string& html, const std::string& id) {
    PostedForm form;
    const size_t named = html.find("id=\"" + id + "\"");
    if (named == std::string::npos) return form;
    const size_t start = html.rfind("<form ", named);
    if (start == std::string::npos) return form;
    const size_t end = html.find("</form>", start);
    const std::string body = html.substr(start, end - start);
    form.action = attribute(body.substr(0, body.find('>')), "action");
    static const std::regex element("<(input|select|textarea)\\b([^>]*)>");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), element);
         it != std::sregex_iterator(); ++it) {
        const std::string kind = (*it)[1];
        const std::string tag = (*it)[2];
        const std::string name = attribute(tag, "name");
        if (name.empty()) continue;
        if (kind == "input") {
            const std::string type = attribute(tag, "type");
            if (type == "image" || type == "submit" || type == "file") continue;
            if ((type == "checkbox" || type == "radio") && tag.find("checked") == std::string::npos) {
                continue;
            }
            form.fields.emplace_back(name, attribute(tag, "value"));
        } else if (kind == "select") {
            const size_t from = static_cast<size_t>(it->position() + it->length());
            const std::string options = body.substr(from, body.find("</select>", from) - from);
            static const std::regex option("<option\\b([^>]*)>");
            std::string chosen;
            bool first = true;
            for (auto o = std::sregex_iterator(options.begin(), options.end(), option);
                 o != std::sregex_iterator(); ++o) {
                const std::string otag = (*o)[1];
                if (first || otag.find("selected") != std::string::npos) chosen = attribute(otag, "value");
                if (otag.find("selected") != std::string::npos) break;
                first = false;
            }
            form.fields.emplace_back(name, chosen);
        } else {
            const size_t from = static_cast<size_t>(it->position() + it->length());
            form.fields.emplace_back(name, unescape(body.substr(from, body.find("</textarea>", from) - from)));
        }
    }
    return form;
}

// The form field N whose N + "attr" names the property.
std::string fieldOf(const PostedForm& form, const std::string& property) {
    for (const auto& [n, v] : form.fields) {
        if (n.size() > 4 && n.compare(n.size() - 4, 4, "attr") == 0 &&
            (v == property || v.rfind(property + ":", 0) == 0)) {
            return n.substr(0, n.size() - 4);
        }
    }
    return "";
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

std::vector<std::string> consoleErrors(const std::string& log) {
    std::vector<std::string> errors;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("CONSOLE") != std::string::npos &&
            (line.find("Uncaught") != std::string::npos || line.find("Error") != std::string::npos ||
             line.find("Failed to load") != std::string::npos)) {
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

class EditorServed : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access(kLighttpd, X_OK) != 0 || ::access(kCurl, X_OK) != 0) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        d.linkReal("kelvun-dbms");
        d.linkReal("kelvun-tsdb");
        d.linkReal("kelvun-socketio");
        std::string output;
        ASSERT_EQ(createDatabases(d.dir(), output), 0) << output;
        d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
        d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
        d.setSetting("socketio_bind_port", std::to_string(port.port()));
        // The class layouts the product ships.
        d.setSetting("layout_conf", "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\"");
        d.start();
        ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
        server = "127.0.0.1:" + std::to_string(port.port());

        dir_ = testsupport::scratchDirectory("editor-web");
        docs_ = dir_ + "/docs";
        fs::create_directories(docs_);
        fs::create_directories(dir_ + "/registry/user");
        for (const auto& entry : fs::directory_iterator(kWebDir)) {
            if (entry.is_regular_file()) {
                fs::copy_file(entry.path(), docs_ + "/" + entry.path().filename().string());
            }
        }
        fs::copy_file(kEditCgi, docs_ + "/index.cgi");
        std::ofstream(dir_ + "/registry/user/KVWeb.ini")
            << "[SOFTWARE\\Kelvun\\KVWeb]\nserver_list = sz:" << server << "\n";
        const std::string conf = dir_ + "/lighttpd.conf";
        std::ofstream(conf) << "server.document-root = \"" << docs_ << "\"\n"
                            << "server.bind = \"127.0.0.1\"\n"
                            << "server.port = " << held_.port() << "\n"
                            << "server.errorlog = \"" << dir_ << "/error.log\"\n"
                            << "server.modules = (\"mod_cgi\", \"mod_setenv\")\n"
                            << "cgi.assign = (\".cgi\" => \"\")\n"
                            << "index-file.names = (\"index.cgi\")\n"
                            << "setenv.add-environment = (\"KELVUN_REGISTRY_DIR\" => \"" << dir_
                            << "/registry\")\n"
                            << "mimetype.assign = (\".css\" => \"text/css\", \".js\" => "
                               "\"text/javascript\", \".png\" => \"image/png\", \".gif\" => "
                               "\"image/gif\")\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(kLighttpd, kLighttpd, "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!connectable(held_.port())) {
            int status = 0;
            ASSERT_NE(::waitpid(pid_, &status, WNOHANG), pid_) << "lighttpd ended";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "lighttpd not up";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        domainId_ = createDomain("edit-me");
        ASSERT_FALSE(domainId_.empty());
    }

    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::unique_ptr<comquery::Session> direct() {
        const comquery::StreamFactory factory = [](const std::string& host, uint16_t p) {
            return std::unique_ptr<old_protocol::BasicIo>(old_protocol::openBufferIo(host, p));
        };
        return comquery::login(factory, "127.0.0.1", port.port(), "127.0.0.1", "admin", kPassword, "");
    }

    std::string createDomain(const std::string& name) {
        auto s = direct();
        comquery::grantWrites(true);
        protocol::Property p;
        tql::encode(p, "name", 6, name);
        auto* create = new tqlquery::Create(s->rootId(), "Domain", tqlquery::PropertyList{p});
        s->send(*create);
        const int32_t status = s->await(*create);
        const std::string id = status == 0 ? create->newId() : "";
        create->release();
        comquery::grantWrites(false);
        return id;
    }

    // The stored text of a domain's property, "(none)" when the domain is
    // gone.
    std::string stored(const std::string& property) {
        auto s = direct();
        auto* select = new tqlquery::Select(domainId_, ".!", 0u);
        s->send(*select);
        s->await(*select);
        const tqlquery::Object* found = select->find_result_opt(domainId_);
        const std::string out = found == nullptr ? "(none)" : found->get_string_opt(property, "");
        select->release();
        return out;
    }

    std::string url(const std::string& rest) const {
        return "http://127.0.0.1:" + std::to_string(held_.port()) + "/" + rest;
    }

    std::string curl(std::vector<std::string> args) {
        args.insert(args.begin(), {kCurl, "--silent", "--show-error", "--max-time", "60",
                                   "--include", "--cookie-jar", dir_ + "/jar", "--cookie",
                                   dir_ + "/jar"});
        const auto result = cgitest::runProgram(args, {"PATH=/usr/bin:/bin"}, "", 120);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }

    // Logs in on the way to the page; the address the login redirects to.
    std::string logIn(const std::string& page) {
        const std::string form = curl({url(page)});
        const size_t action = form.find("action=\"");
        EXPECT_NE(action, std::string::npos) << form;
        const std::string target = unescape(form.substr(action + 8, form.find('"', action + 8) - action - 8));
        const std::string login = curl({"--data", std::string("USERNAME=admin&PASSWD=") + kPassword +
                                                      "&TLD=&ok=OK",
                                        url(target)});
        EXPECT_EQ(login.rfind("HTTP/1.1 303", 0), 0u) << login;
        return header(login, "Location");
    }

    std::string post(const PostedForm& form) {
        std::vector<std::string> args;
        for (const auto& [n, v] : form.fields) {
            args.push_back("--form-string");
            args.push_back(n + "=" + v);
        }
        args.push_back(url(form.action));
        return curl(args);
    }

    std::string editPage() const { return "index.cgi?path=1.2.1.2&cfgdomain=" + domainId_; }

    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort port;
    testsupport::LoopbackPort held_;
    std::string server;
    std::string dir_;
    std::string docs_;
    std::string domainId_;
    pid_t pid_ = -1;
};

TEST_F(EditorServed, EditTheLabelAndSave) {
    logIn(editPage());
    const std::string page = curl({url(editPage())});
    ASSERT_NE(page.find("Edit "), std::string::npos) << page;
    PostedForm form = readForm(page, "generic_form");
    ASSERT_FALSE(form.fields.empty()) << page;
    EXPECT_NE(form.value("obj"), "");
    EXPECT_NE(form.value("kvtoken"), "");
    const std::string name = fieldOf(form, "name");
    ASSERT_FALSE(name.empty()) << page;
    form.value(name) = "edited-by-form";
    const std::string saved = post(form);
    EXPECT_EQ(saved.rfind("HTTP/1.1 303", 0), 0u) << saved;
    EXPECT_NE(header(saved, "Location").find("path=1.2.1.2"), std::string::npos) << saved;
    EXPECT_EQ(stored("name"), "edited-by-form");
}

TEST_F(EditorServed, TheSecondOfTwoOpenFormsIsStale) {
    logIn(editPage());
    PostedForm first = readForm(curl({url(editPage())}), "generic_form");
    PostedForm second = readForm(curl({url(editPage())}), "generic_form");
    ASSERT_FALSE(fieldOf(first, "name").empty());
    first.value(fieldOf(first, "name")) = "first";
    second.value(fieldOf(second, "name")) = "second";
    EXPECT_EQ(post(first).rfind("HTTP/1.1 303", 0), 0u);
    const std::string refused = post(second);
    EXPECT_NE(refused.find("Someone else has updated the object"), std::string::npos) << refused;
    // The box keeps what was typed, ready to post again.
    EXPECT_NE(refused.find("value=\"second\""), std::string::npos);
    EXPECT_EQ(stored("name"), "first");
}

TEST_F(EditorServed, DeleteThroughTheBox) {
    logIn(editPage());
    const std::string box = curl({url("index.cgi?path=1.2.1.3&cfgdomain=" + domainId_)});
    PostedForm confirm = readForm(box, "msgbox");
    EXPECT_EQ(confirm.value("delobjects"), domainId_) << box;
    const std::string done = post(confirm);
    EXPECT_EQ(done.rfind("HTTP/1.1 303", 0), 0u) << done;
    EXPECT_EQ(stored("name"), "(none)");
}

TEST_F(EditorServed, TheFormInChromium) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    // The login's redirect carries the session in the address, which is how
    // Chromium, holding no cookie, reaches the form.
    const std::string location = logIn(editPage());
    ASSERT_NE(location.find("session_id="), std::string::npos) << location;
    const std::string shot = screenshotPath("editor_domain_form.png");
    const auto picture = chromium(dir_, "--screenshot=" + shot, url(location));
    EXPECT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(fs::is_regular_file(shot));
    const auto dom = chromium(dir_, "--dump-dom", url(location));
    ASSERT_EQ(dom.status, 0) << dom.err;
    EXPECT_NE(dom.out.find("id=\"generic_form\""), std::string::npos) << dom.out;
    EXPECT_EQ(consoleErrors(dom.err), std::vector<std::string>{}) << dom.err;
    // No password input carries a value.
    static const std::regex password("<input[^>]*type=\"password\"[^>]*>");
    for (auto it = std::sregex_iterator(dom.out.begin(), dom.out.end(), password);
         it != std::sregex_iterator(); ++it) {
        EXPECT_EQ(attribute(it->str(), "value"), "") << it->str();
    }
}

}  // namespace
