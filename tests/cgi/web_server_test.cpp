// cgi-dump behind a real web server: Debian's lighttpd with mod_cgi on
// loopback, asked by curl and by a headless Chromium that posts a form as a
// browser does. Every client run is bounded by the harness's time-out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cgi/program_run.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

const std::string kDump = std::string(KELVUN_BIN_DIR) + "/cgi-dump";
constexpr const char* kLighttpd = "/usr/sbin/lighttpd";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kChromium = "/usr/bin/chromium";

// Makes a single attempt. A loopback port without a listener refuses at once, so waiting for a
// server means calling this repeatedly.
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

// lighttpd serving a scratch document root: cgi-dump as dump.cgi, the
// registry of the web configuration in the scratch directory.
class CgiWebServer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access(kLighttpd, X_OK) != 0 || ::access(kCurl, X_OK) != 0) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        dir_ = testsupport::scratchDirectory("lighttpd");
        ASSERT_FALSE(dir_.empty());
        docs_ = dir_ + "/docs";
        fs::create_directories(docs_);
        fs::create_directories(dir_ + "/registry/user");
        // The empty string assigned to .cgi below makes lighttpd execute the file itself, so the
        // copy needs the executable bit, which copy_file carries over.
        fs::copy_file(kDump, docs_ + "/dump.cgi");
        std::ofstream(dir_ + "/registry/user/KVWeb.ini")
            << "[SOFTWARE\\Kelvun\\KVWeb]\nserver_list = sz:alpha,beta:4000\n";
        ASSERT_NE(held_.port(), 0);
        port_ = held_.port();
        const std::string conf = dir_ + "/lighttpd.conf";
        // server.stream-request-body = 2 passes a request body on as it arrives. Without it
        // lighttpd would collect the whole body before starting cgi-dump, and
        // OversizedBodyIsRefusedUnread, which sends less than it announces, would get no page.
        std::ofstream(conf) << "server.document-root = \"" << docs_ << "\"\n"
                            << "server.bind = \"127.0.0.1\"\n"
                            << "server.port = " << port_ << "\n"
                            << "server.errorlog = \"" << dir_ << "/error.log\"\n"
                            << "server.modules = (\"mod_cgi\", \"mod_setenv\")\n"
                            << "cgi.assign = (\".cgi\" => \"\")\n"
                            << "setenv.add-environment = (\"KELVUN_REGISTRY_DIR\" => \"" << dir_
                            << "/registry\")\n"
                            << "mimetype.assign = (\".html\" => \"text/html; charset=utf-8\")\n"
                            << "server.stream-request-body = 2\n";
        // The -D option keeps lighttpd in the foreground, so pid_ stays the server's own process
        // for waitpid and kill. If the exec fails, _exit ends the child without running the test
        // program's exit handlers.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(kLighttpd, kLighttpd, "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!connectable(port_)) {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the server runs and pid_ once it has ended, so
            // a rejected configuration fails at once with the log instead of using up the 30
            // seconds.
            ASSERT_NE(::waitpid(pid_, &status, WNOHANG), pid_) << "lighttpd ended: " << log();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "lighttpd not up: " << log();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void TearDown() override {
        // TearDown also runs after a skipped SetUp, where pid_ is still -1, and kill with -1 would
        // signal every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // A log file that does not exist reads as an empty string.
    std::string log() const {
        std::ifstream in(dir_ + "/error.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }

    // curl's output of one request; the test fails when curl does.
    std::string curl(std::vector<std::string> args) {
        // The fixed options go in front of the caller's. --show-error brings back the error
        // messages that --silent alone would hide.
        args.insert(args.begin(), {kCurl, "--silent", "--show-error", "--max-time", "30"});
        const auto result = cgitest::runProgram(args, {"PATH=/usr/bin:/bin"}, "");
        // ASSERT cannot be used in a function that returns a value. An HTTP error page still
        // counts as success here, since --fail is not given.
        EXPECT_EQ(result.status, 0) << result.err << log();
        return result.out;
    }

    testsupport::LoopbackPort held_;
    uint16_t port_ = 0;
    std::string dir_;
    std::string docs_;
    pid_t pid_ = -1;
};

TEST_F(CgiWebServer, MultipartFormFromCurl) {
    std::ofstream(dir_ + "/upload.txt", std::ios::binary) << "first line\r\nsecond line\r\n";
    const std::string out = curl({"-F", "list=one", "-F", "list=two", "-F",
                                  "file=@" + dir_ + "/upload.txt;type=text/plain",
                                  url("dump.cgi?ask=path&path=a%2Fb")});
    // Fields are listed by name, not in sending order: file was sent last and comes first, while
    // the two values of list keep their order. The final CR LF of the upload is not part of the
    // value.
    EXPECT_EQ(out,
              "query path=\"a/b\"\n"
              "identity \"127.0.0.1\"\n"
              "field \"file\"=\"first line\\r\\nsecond line\"\n"
              "field \"list\"=\"one\"\n"
              "field \"list\"=\"two\"\n"
              "cookie-version 3\n");
}

TEST_F(CgiWebServer, UrlEncodedFormFromCurl) {
    // curl encodes only what follows the first equals sign, so the ampersand and the second equals
    // sign arrive inside the value of text instead of starting a field c.
    const std::string out = curl({"--data-urlencode", "text=a b&c=d \xC3\xA4", "--data-urlencode",
                                  "empty=", url("dump.cgi")});
    EXPECT_EQ(out,
              "identity \"127.0.0.1\"\n"
              "field \"empty\"=\"\"\n"
              "field \"text\"=\"a b&c=d \xC3\xA4\"\n"
              "cookie-version 3\n");
}

TEST_F(CgiWebServer, CookiesOfBothSyntaxes) {
    // A plain header gives cookie-version 1 and one that starts with $Version gives 2. The form
    // tests, which send no cookie, show 3.
    EXPECT_EQ(curl({"-H", "Cookie: KelvunSessionalpha:3241=1f; lang=de", url("dump.cgi")}),
              "identity \"127.0.0.1\"\n"
              "cookie \"KelvunSessionalpha:3241\"=\"1f\"\n"
              "cookie \"lang\"=\"de\"\n"
              "cookie-version 1\n");
    // The quoted value holds an escaped quote, so it is a"b, and the dump escapes it again. $Path
    // is not listed as a cookie.
    EXPECT_EQ(curl({"-H", "Cookie: $Version=1; s=\"a\\\"b\"; $Path=/", url("dump.cgi")}),
              "identity \"127.0.0.1\"\n"
              "cookie \"s\"=\"a\\\"b\"\n"
              "cookie-version 2\n");
    EXPECT_EQ(curl({"-H", "Cookie: $Version=1", url("dump.cgi")}),
              "identity \"127.0.0.1\"\n"
              "cookie error No ; or , in the string\n"
              "cookie-version 2\n");
}

TEST_F(CgiWebServer, WebConfigurationOfTheServersUser) {
    const std::string out = curl({url("dump.cgi?config=1")});
    // The search allows for other text on the page. alpha names no port and gets 3241, and two
    // servers make single_server 0.
    EXPECT_NE(out.find("server \"alpha\":3241\nserver \"beta\":4000\nsingle_server 0\n"),
              std::string::npos)
        << out;
}

TEST_F(CgiWebServer, OversizedBodyIsRefusedUnread) {
    // The length alone decides: curl announces more than the cap and sends
    // only a little of it before the page comes back.
    const std::string out =
        curl({"-H", "Content-Type: application/x-www-form-urlencoded", "-H",
              "Content-Length: 16777217", "--data-binary", "a=1", url("dump.cgi")});
    // 16777217 is one byte over the cap of 16777216 (16 * 1024 * 1024), though curl is given only
    // the three bytes a=1 to send.
    EXPECT_EQ(out,
              "Mime Parse error: Request body larger than 16777216 bytes\n"
              "Length: 16777217\n");
}

// The DOM text of a text/plain page as Chromium dumps it: the <pre> element's
// content with its entities resolved.
std::string preText(const std::string& dom) {
    // A search that starts at npos returns npos again, so the single check below catches a missing
    // tag. Looking for the closing bracket separately allows for attributes in the tag.
    const size_t open = dom.find("<pre");
    const size_t start = dom.find('>', open);
    const size_t end = dom.find("</pre>", start);
    if (open == std::string::npos || start == std::string::npos || end == std::string::npos) {
        return "no text page: " + dom;
    }
    std::string text = dom.substr(start + 1, end - start - 1);
    // The ampersand has to come last. Resolved first, &amp;lt; would become &lt; and then a bare
    // bracket, though the page shows &lt;.
    const std::pair<std::string, std::string> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& [entity, character] : entities) {
        // Searching on from at + 1 leaves the character just put in alone, so &amp;amp; becomes
        // &amp; and stays that way.
        for (size_t at = text.find(entity); at != std::string::npos;
             at = text.find(entity, at + 1)) {
            text.replace(at, entity.size(), character);
        }
    }
    return text;
}

TEST_F(CgiWebServer, BrowserPostsAMultipartForm) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    // UTF-8 text and a textarea with line breaks, which the browser sends as
    // CR LF; the page submits itself once loaded.
    const std::string text =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x80\x93 \xE6\xB8\xA9\xE5\xBA\xA6 \xE2\x9C\x93";
    // The literal above is split because its e is a hexadecimal digit and would be read as part of
    // \x9F. text goes into the attribute unescaped, which works because it holds no quote or
    // ampersand.
    std::ofstream(docs_ + "/form.html")
        << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>form</title></head>\n"
        << "<body onload=\"document.getElementById('f').submit()\">\n"
        << "<form id=\"f\" method=\"post\" enctype=\"multipart/form-data\" action=\"dump.cgi\">\n"
        << "<input name=\"text\" value=\"" << text << "\">\n"
        << "<textarea name=\"notes\">line one\nline two\n\nline four</textarea>\n"
        << "<input name=\"list\" value=\"1\"><input name=\"list\" value=\"2\">\n"
        << "</form></body></html>\n";
    // The virtual time budget gives the page time to submit its form and load the answer, so the
    // output is taken from dump.cgi's page and not from the form. Each run loads form.html anew
    // and so posts once more.
    auto browser = [&](const std::string& what) {
        return std::vector<std::string>{kChromium,
                                        "--headless",
                                        "--no-sandbox",
                                        "--disable-gpu",
                                        "--no-first-run",
                                        "--user-data-dir=" + dir_ + "/chromium",
                                        "--virtual-time-budget=10000",
                                        "--window-size=900,300",
                                        what,
                                        url("form.html")};
    };
    const std::vector<std::string> env = testsupport::ownEnvironment(dir_);
    const auto dom = cgitest::runProgram(browser("--dump-dom"), env, "", 120);
    ASSERT_EQ(dom.status, 0) << dom.err;
    // Each line feed of the textarea arrives as CR LF, so the empty line shows as two pairs in a
    // row.
    EXPECT_EQ(preText(dom.out),
              "identity \"127.0.0.1\"\n"
              "field \"list\"=\"1\"\n"
              "field \"list\"=\"2\"\n"
              "field \"notes\"=\"line one\\r\\nline two\\r\\n\\r\\nline four\"\n"
              "field \"text\"=\"" +
                  text +
                  "\"\n"
                  "cookie-version 3\n");

    // The result page for a person to look at.
    const fs::path shots = fs::path(KELVUN_BIN_DIR).parent_path() / "screenshots";
    // The directory lies beside the one with the binaries, not below dir_. The test checks that
    // the picture exists, not what it shows.
    fs::create_directories(shots);
    const std::string shot = (shots / "cgi_dump_form_post.png").string();
    const auto picture = cgitest::runProgram(browser("--screenshot=" + shot), env, "", 120);
    EXPECT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(fs::is_regular_file(shot)) << shot;
}

}  // namespace
