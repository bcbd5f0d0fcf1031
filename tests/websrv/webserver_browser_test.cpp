// A real browser through the webserver program: headless Chromium posts a
// form to a CGI program and shows an error page; screenshots for a person
// to look at land in the build tree's screenshots directory.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "webserver_harness.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";

// Runs the browser on the URL with one more flag; its standard output.
std::string browse(const webtest::Site& site, const std::string& flag, const std::string& url) {
    const std::string out = site.root + "/browser.out";
    const std::string cmd = std::string("HOME=") + site.root + " " + kChromium +
                            " --headless --no-sandbox --disable-gpu --no-first-run"
                            " --user-data-dir=" +
                            site.root +
                            "/chromium --virtual-time-budget=10000 --window-size=900,500 " + flag +
                            " '" + url + "' > " + out + " 2> " + site.root + "/browser.err";
    if (std::system(cmd.c_str()) != 0) return "";
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(WebserverBrowser, FormPostAndErrorPage) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    webtest::Site site;
    site.write(
        "html/form.html",
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>form</title></head>\n"
        "<body onload=\"document.getElementById('f').submit()\">\n"
        "<form id=\"f\" method=\"post\" enctype=\"multipart/form-data\" action=\"echo.cgi\">\n"
        "<input name=\"text\" value=\"Gr\xC3\xBC\xC3\x9F"
        "e\">\n<textarea name=\"notes\">line one\nline two</textarea>\n</form></body></html>\n");
    site.script("echo.cgi",
                "printf 'Content-Type: text/html; charset=utf-8\\r\\n\\r\\n<html><body><pre>'\n"
                "echo \"$REQUEST_METHOD $CONTENT_LENGTH\"\n"
                "sed -e 's/&/\\&amp;/g' -e 's/</\\&lt;/g'\n"
                "printf '</pre></body></html>'\n");
    webtest::Server server(site, {"time_out = 60"});
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";

    const std::string dom = browse(site, "--dump-dom", base + "form.html");
    EXPECT_NE(dom.find("POST "), std::string::npos) << dom;
    EXPECT_NE(dom.find("name=\"text\""), std::string::npos) << dom;
    EXPECT_NE(dom.find("Gr\xC3\xBC\xC3\x9F"
                       "e"),
              std::string::npos);
    // The parser of the page turns the CR LF of the posted text into LF.
    EXPECT_NE(dom.find("line one\nline two"), std::string::npos) << dom;
    EXPECT_TRUE(server.waitForLog("POST /echo.cgi 127.0.0.1 200 OK"));
    // Every page the browser asked for was there.
    const std::string log = server.log();
    EXPECT_NE(log.find("GET /form.html 127.0.0.1 200 OK"), std::string::npos) << log;
    // Of the browser's requests only the site's icon, which it has none of, is
    // not found.
    for (std::size_t at = log.find(" 404 Not Found\""); at != std::string::npos;
         at = log.find(" 404 Not Found\"", at + 1)) {
        const std::size_t start = log.rfind("INFORMATION: \"", at);
        EXPECT_NE(log.substr(start, at - start).find("GET /favicon.ico "), std::string::npos)
            << log.substr(start, at - start);
    }

    const fs::path shots = fs::path(KELVUN_BIN_DIR).parent_path() / "screenshots";
    fs::create_directories(shots);
    const std::string errorShot = (shots / "webserver_error_page.png").string();
    browse(site, "--screenshot=" + errorShot, base + "missing.html");
    EXPECT_TRUE(fs::is_regular_file(errorShot)) << errorShot;
    const std::string formShot = (shots / "webserver_form_post.png").string();
    browse(site, "--screenshot=" + formShot, base + "form.html");
    EXPECT_TRUE(fs::is_regular_file(formShot)) << formShot;
    const std::string errorDom = browse(site, "--dump-dom", base + "missing.html");
    EXPECT_NE(errorDom.find("<title>404 Not Found</title>"), std::string::npos) << errorDom;
}

}  // namespace
