// index.cgi's entry and request loop as CGI runs of their own, without a
// server: the help pages, the text modes, the error pages with their exit
// codes, the login page's choice of servers and "Servers unavailable".
#include <gtest/gtest.h>

#include "tests/cgi/index/road_support.h"
#include "tests/support/loopback_port.h"

namespace {

using indextest::count;
using indextest::Registry;
using indextest::runIndex;

TEST(IndexRoad, HelpPagesNeedNoConfiguration) {
    const Registry none("", false);
    const auto help = runIndex(none, {"QUERY_STRING=purehelp=logindomain"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.rfind("Content-Type: text/html; charset=UTF-8\r\n\r\n<!DOCTYPE HTML", 0), 0u)
        << help.out;
    EXPECT_NE(help.out.find("<title>About Kelvun Domain</title>"), std::string::npos);
    const auto other = runIndex(none, {"QUERY_STRING=purehelp=LOGINDOMAIN"});
    EXPECT_NE(other.out.find("Unknown page"), std::string::npos);
    // The user-name help names the account, never a password.
    const auto user = runIndex(none, {"QUERY_STRING=purehelp=loginusername"});
    EXPECT_NE(user.out.find("Default username : admin"), std::string::npos);
    EXPECT_EQ(user.out.find("password :"), std::string::npos);
}

TEST(IndexRoad, ExitCodesOfTheRoads) {
    testsupport::LoopbackPort stopped;
    const Registry registry("server_list = sz:127.0.0.1:" + std::to_string(stopped.port()) + "\n");
    struct Case {
        const char* query;
        int status;
        const char* expected;  // a piece of the answer
    };
    const Case cases[] = {
        {"path=2", 0, "Content-Type: text/plain; charset=UTF-8\n\ntest overview\n"},
        {"path=3.1", 0, "A fatal error was encountered. The error message was: \"no overview\"\n"},
        {"path=1a", 1,
         "A fatal error was encountered. The error message was: &quot;Invalid pagepath"},
        {"path=1..2", 1, "Malformed pagepath"},
        {"path=1.1&w=wide", 1, "System Error"},
        {"path=1.1&server=mon1", 1, "Error caught during login: &quot;No colon found in server"},
        {"path=1.1&server=mon1:x", 1, "Error parsing port number: "},
        {"path=1.1&server=mon9:3241", 1,
         "The requested server does not match any in the webinterface configuration"},
        {"path=1.2.2&session_id=xyz", 0, "Servers unavailable"},
        {"path=5.2", 0, "Servers unavailable"},
        {"", 0, "Servers unavailable"},
    };
    for (const Case& c : cases) {
        const auto run = runIndex(registry, {std::string("QUERY_STRING=") + c.query}, {}, "",
                                  indextest::kRoadTest);
        EXPECT_EQ(run.status, c.status) << c.query << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << c.query << "\n" << run.out;
        if (c.status == 1) {
            EXPECT_NE(run.out.find("Back to Login"), std::string::npos) << c.query;
            EXPECT_EQ(run.out.find("Refresh:"), std::string::npos) << c.query;
        }
    }
    // The unreachable server's error is shown under the message, naming the
    // server tried; the file its address came from goes to the web log (the
    // program's standard error) only, since the page is open to anyone.
    const auto down = runIndex(registry, {"QUERY_STRING=path=1.1"});
    EXPECT_EQ(down.status, 0);
    EXPECT_NE(down.out.find("The Kelvun Servers are currently not ready"), std::string::npos);
    EXPECT_NE(down.out.find("Retry"), std::string::npos);
    EXPECT_NE(down.out.find("Refresh: 60"), std::string::npos) << down.out;
    const std::string tried = "Server 127.0.0.1:" + std::to_string(stopped.port()) + ": ";
    EXPECT_NE(down.out.find(tried + "Error connecting: Connection refused (111)"),
              std::string::npos)
        << down.out;
    EXPECT_EQ(down.out.find("KVWeb.ini"), std::string::npos) << down.out;
    EXPECT_NE(down.err.find("Servers unavailable: " + tried), std::string::npos) << down.err;
    EXPECT_NE(down.err.find("(server_list in " + registry.dir + "/user/KVWeb.ini)\n"),
              std::string::npos)
        << down.err;
}

TEST(IndexRoad, ServersUnavailableNamesEachServerTried) {
    testsupport::LoopbackPort first;
    testsupport::LoopbackPort second;
    const std::string a = "127.0.0.1:" + std::to_string(first.port());
    const std::string b = "localhost:" + std::to_string(second.port());
    const Registry registry("server_list = sz:" + a + "," + b + "\n");
    const auto run = runIndex(registry, {"QUERY_STRING=path=1.1"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The page shows the last one's error; the log has a line for each.
    EXPECT_NE(run.out.find("Server " + b + ": "), std::string::npos) << run.out;
    const std::string file = "(server_list in " + registry.dir + "/user/KVWeb.ini)\n";
    EXPECT_EQ(count(run.err, file), 2) << run.err;
    EXPECT_NE(run.err.find("Servers unavailable: Server " + a + ": "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Servers unavailable: Server " + b + ": "), std::string::npos)
        << run.err;
}

TEST(IndexRoad, TestModeCutsTheQueryText) {
    testsupport::LoopbackPort stopped;
    const Registry registry("server_list = sz:127.0.0.1:" + std::to_string(stopped.port()) + "\n");
    // 1010 characters survive: the second path is cut away.
    std::string query = "path=2&pad=" + std::string(998, 'a') + "&path=1a";
    ASSERT_EQ(query.size(), 1017u);
    const auto cut = runIndex(registry, {}, {"admin", "pw", "", query}, "", indextest::kRoadTest);
    EXPECT_EQ(cut.status, 0) << cut.out;
    EXPECT_NE(cut.out.find("test overview"), std::string::npos) << cut.out;
    const auto whole =
        runIndex(registry, {}, {"admin", "pw", "", "path=2&path=1a"}, "", indextest::kRoadTest);
    EXPECT_EQ(whole.status, 1);
    EXPECT_NE(whole.out.find("Invalid pagepath"), std::string::npos);
}

TEST(IndexRoad, LoginPageOfSeveralServers) {
    testsupport::LoopbackPort first;
    testsupport::LoopbackPort second;
    const std::string a = "127.0.0.1:" + std::to_string(first.port());
    const std::string b = "127.0.0.1:" + std::to_string(second.port());
    const Registry registry("server_list = sz:" + a + "," + b + "\ntitle = sz:Lab\n");
    // Two servers and none requested: the login page probes them all and
    // finds none, whose last error it shows.
    const auto run = runIndex(registry, {"QUERY_STRING=path=1.2.2&unsetcookie=true"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("<title>Lab - Servers unavailable</title>"), std::string::npos)
        << run.out;
    EXPECT_EQ(count(run.out, "Set-Cookie: KelvunSession="), 1) << run.out;
    EXPECT_EQ(run.out.find("unsetcookie"), std::string::npos);
}

TEST(IndexRoad, BadInputFromTheBrowser) {
    testsupport::LoopbackPort stopped;
    const Registry registry("server_list = sz:127.0.0.1:" + std::to_string(stopped.port()) + "\n");
    const std::string huge(100000, '9');  // below the kernel's bound of one entry
    struct Case {
        std::vector<std::string> env;
        int status;
    };
    const Case cases[] = {
        {{"QUERY_STRING=path=" + huge}, 1},  // an element beyond 32 bits: the error page
        {{"QUERY_STRING=path=1.1&h=" + huge}, 0},
        {{"QUERY_STRING=path=1.1&w=-"}, 1},
        {{"QUERY_STRING=path=1%2"}, 1},
        {{"QUERY_STRING=path=1.1", "HTTP_COOKIE=$Version=1"}, 0},
        {{"QUERY_STRING=path=1.1", "HTTP_USER_AGENT=" + std::string(100000, '(')}, 0},
    };
    for (const Case& c : cases) {
        const auto run = runIndex(registry, c.env);
        EXPECT_EQ(run.status, c.status) << c.env[0].substr(0, 60) << "\n" << run.out.substr(0, 400);
        EXPECT_FALSE(run.timedOut);
    }
}

}  // namespace
