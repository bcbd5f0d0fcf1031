// The text modes of index.cgi as CGI runs of their own: the applet page
// without any login, and the one fatal line for missing arguments, a
// server that is not configured and one that does not answer.
#include <gtest/gtest.h>

#include <string>

#include "tests/cgi/index/road_support.h"
#include "tests/support/loopback_port.h"

namespace {

using indextest::Registry;
using indextest::runIndex;

constexpr const char* kFatal = "A fatal error was encountered. The error message was: ";

TEST(TextModes, TheAppletPageNeedsNoLogin) {
    const Registry registry(
        "server_list = sz:127.0.0.1:1\napplet_base_address = sz:https://mon.example/\n"
        "applet_server = sz:mon.example:3241\napplet_username = sz:watch\n"
        "applet_tld = sz:Main\n");
    const auto run = runIndex(registry, {"QUERY_STRING=path=3.0"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("Content-Type: text/html; charset=UTF-8\n\n<html><body><style>", 0), 0u)
        << run.out;
    EXPECT_NE(run.out.find("href=\"https://mon.example/index.cgi?path=3.1&amp;server="),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("passwd"), std::string::npos);
    EXPECT_EQ(run.out.substr(run.out.size() - 15), "</body></html>\n");
}

TEST(TextModes, EveryFailureIsOneFatalLine) {
    testsupport::LoopbackPort stopped;
    const std::string server = "127.0.0.1:" + std::to_string(stopped.port());
    const Registry registry("server_list = sz:" + server + "\n");
    const std::string login = "&username=u&passwd=p&tld=t";
    struct Case {
        std::string query;
        std::string header;
        std::string line;  // what follows the fatal text
    };
    const std::string plain = "Content-Type: text/plain; charset=UTF-8\n\n";
    const std::string html = "Content-Type: text/html; charset=UTF-8\n\n";
    const Case cases[] = {
        {"path=2", plain, "\"No server specified in the arguments\"\n"},
        {"path=2&server=" + server + "&username=u&tld=t", plain,
         "\"No passwd specified in the arguments\"\n"},
        {"path=3", html, "\"No server specified in the arguments\"\n"},
        {"path=3.1&server=it's" + login, html, "\"Error parsing: &quot;it\\&#39;s&quot;\"\n"},
        {"path=2&server=127.0.0.2:80" + login, plain,
         "\"The requested server does not match any in the webinterface configuration\"\n"},
    };
    for (const Case& c : cases) {
        const auto run = runIndex(registry, {"QUERY_STRING=" + c.query});
        EXPECT_EQ(run.status, 0) << c.query << run.err;
        EXPECT_EQ(run.out, c.header + kFatal + c.line) << c.query;
    }
    // A configured server that is not listening: the line names the failure.
    for (const char* path : {"2", "3.1"}) {
        const auto run = runIndex(
            registry, {"QUERY_STRING=path=" + std::string(path) + "&server=" + server + login});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(kFatal), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("<table"), std::string::npos) << run.out;
    }
}

}  // namespace
