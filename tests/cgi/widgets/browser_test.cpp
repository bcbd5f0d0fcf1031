// The widget gallery CGI behind lighttpd on loopback, with the static client
// files beside it, loaded by headless Chromium: the pages load without a
// script error or a failed request, and their scripts fold a row group,
// check a select-all group and post through a posting link. Screenshots are
// left under the build tree for a person to look at.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cgi/program_run.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

const std::string kGallery = std::string(KELVUN_BIN_DIR) + "/widget-gallery";
const fs::path kWebDir = fs::path(KELVUN_BIN_DIR).parent_path() / "web";
constexpr const char* kLighttpd = "/usr/sbin/lighttpd";
constexpr const char* kChromium = "/usr/bin/chromium";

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

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class WidgetBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access(kLighttpd, X_OK) != 0 || ::access(kChromium, X_OK) != 0) {
            GTEST_SKIP() << "lighttpd or chromium missing (scripts/install-deps installs them)";
        }
        dir_ = testsupport::scratchDirectory("widgets");
        ASSERT_FALSE(dir_.empty());
        docs_ = dir_ + "/docs";
        fs::create_directories(docs_);
        // The static files flat beside the CGI, as an installation has them.
        for (const auto& entry : fs::directory_iterator(kWebDir)) {
            fs::copy_file(entry.path(), docs_ + "/" + entry.path().filename().string());
        }
        fs::copy_file(kGallery, docs_ + "/index.cgi");
        ASSERT_NE(held_.port(), 0);
        port_ = held_.port();
        const std::string conf = dir_ + "/lighttpd.conf";
        std::ofstream(conf) << "server.document-root = \"" << docs_ << "\"\n"
                            << "server.bind = \"127.0.0.1\"\n"
                            << "server.port = " << port_ << "\n"
                            << "server.errorlog = \"" << dir_ << "/error.log\"\n"
                            << "server.modules = (\"mod_cgi\", \"mod_accesslog\")\n"
                            << "accesslog.filename = \"" << dir_ << "/access.log\"\n"
                            << "accesslog.format = \"%s %r\"\n"
                            << "cgi.assign = (\".cgi\" => \"\")\n"
                            << "index-file.names = (\"index.cgi\")\n"
                            << "mimetype.assign = (\".css\" => \"text/css\", \".js\" => "
                               "\"text/javascript\", \".png\" => \"image/png\", \".gif\" => "
                               "\"image/gif\", \".ico\" => \"image/x-icon\")\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(kLighttpd, kLighttpd, "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!connectable(port_)) {
            int status = 0;
            ASSERT_NE(::waitpid(pid_, &status, WNOHANG), pid_) << "lighttpd ended";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "lighttpd not up";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string url(const std::string& query) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/index.cgi" + query;
    }

    cgitest::RunResult chromium(const std::string& what, const std::string& query,
                                const std::string& size = "1024,768") {
        const std::vector<std::string> argv = {kChromium,
                                               "--headless",
                                               "--no-sandbox",
                                               "--disable-gpu",
                                               "--no-first-run",
                                               "--enable-logging=stderr",
                                               "--v=0",
                                               "--user-data-dir=" + dir_ + "/chromium",
                                               "--virtual-time-budget=10000",
                                               "--window-size=" + size,
                                               what,
                                               url(query)};
        return cgitest::runProgram(argv, testsupport::ownEnvironment(dir_), "", 120);
    }

    // Console lines of script errors and failed loads in Chromium's log.
    static std::vector<std::string> consoleErrors(const std::string& log) {
        std::vector<std::string> errors;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("CONSOLE") != std::string::npos &&
                (line.find("Uncaught") != std::string::npos ||
                 line.find("Error") != std::string::npos ||
                 line.find("Failed to load") != std::string::npos)) {
                errors.push_back(line);
            }
        }
        return errors;
    }

    // Requests the web server answered with anything but 200 or, for a
    // file the browser holds already, 304.
    std::vector<std::string> failedRequests() const {
        std::vector<std::string> failed;
        std::istringstream lines(slurp(dir_ + "/access.log"));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("200 ", 0) != 0 && line.rfind("304 ", 0) != 0) failed.push_back(line);
        }
        return failed;
    }

    void screenshot(const std::string& name, const std::string& query, const std::string& size) {
        const fs::path shots = fs::path(KELVUN_BIN_DIR).parent_path() / "screenshots";
        fs::create_directories(shots);
        const std::string shot = (shots / name).string();
        const auto picture = chromium("--screenshot=" + shot, query, size);
        EXPECT_EQ(picture.status, 0) << picture.err;
        EXPECT_TRUE(fs::is_regular_file(shot)) << shot;
    }

    testsupport::LoopbackPort held_;
    uint16_t port_ = 0;
    std::string dir_;
    std::string docs_;
    pid_t pid_ = -1;
};

TEST_F(WidgetBrowser, GalleryLoadsWithoutErrorsInBothStyles) {
    for (const std::string query : {"?path=1", "?path=1&PDA=1", "?path=1&refresh=30"}) {
        const auto dom = chromium("--dump-dom", query);
        ASSERT_EQ(dom.status, 0) << dom.err;
        EXPECT_NE(dom.out.find("Widget gallery"), std::string::npos) << query;
        EXPECT_EQ(consoleErrors(dom.err), std::vector<std::string>()) << query;
        EXPECT_EQ(failedRequests(), std::vector<std::string>()) << query;
        if (query.find("refresh") != std::string::npos) {
            // The counter script filled its two places.
            EXPECT_NE(dom.out.find("Refresh in "), std::string::npos) << dom.out;
        }
    }
    screenshot("widget_gallery.png", "?path=1", "1024,768");
    screenshot("widget_gallery_pda.png", "?path=1&PDA=1", "240,320");
}

TEST_F(WidgetBrowser, FramedPageLoadsAndOpensItsPickers) {
    for (const std::string query : {"?path=1&framed=1", "?path=1&framed=1&PDA=1"}) {
        const auto dom = chromium("--dump-dom", query + "&pickertest=1");
        ASSERT_EQ(dom.status, 0) << dom.err;
        EXPECT_NE(dom.out.find("Framed gallery"), std::string::npos) << query;
        EXPECT_NE(dom.out.find("calendar=true;clock=true;errors=0"), std::string::npos)
            << query << dom.out;
        EXPECT_EQ(consoleErrors(dom.err), std::vector<std::string>()) << query;
        EXPECT_EQ(failedRequests(), std::vector<std::string>()) << query;
    }
    screenshot("widget_gallery_framed.png", "?path=1&framed=1", "1024,768");
    screenshot("widget_gallery_framed_pda.png", "?path=1&framed=1&PDA=1", "240,320");
}

TEST_F(WidgetBrowser, ScriptsFoldSelectAndPost) {
    const auto dom = chromium("--dump-dom", "?path=1&selftest=1");
    ASSERT_EQ(dom.status, 0) << dom.err;
    EXPECT_NE(dom.out.find("field f1link=posted-value"), std::string::npos) << dom.out;
    EXPECT_NE(dom.out.find("field selftest=folded=true;unfolded=true;members=true,true;"
                           "button=gb;errors=0"),
              std::string::npos)
        << dom.out;
    EXPECT_EQ(consoleErrors(dom.err), std::vector<std::string>());
    EXPECT_EQ(failedRequests(), std::vector<std::string>());
}

}  // namespace
