/*
 * Checks how a web configuration is read from registry hives and how a server list is split into
 * hosts and ports. The fixture tests write hives as ini files below a scratch directory, load a
 * record and compare its fields or the error text. The loader finds the files through
 * KELVUN_REGISTRY_DIR, a variable of the whole process, so a test has to write its hives before
 * loading. The list parser is also called directly, without a registry.
 */
#include "cgi/web_configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/errors.h"
#include "tests/support/scratch.h"

namespace {

// The two hives of a scratch registry, each holding the KVWeb key only when
// it is given values.
class WebConfiguration : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testsupport::scratchDirectory("kvweb");
        // With an empty dir_, hive() would build paths from the file system root, such as /user.
        ASSERT_FALSE(dir_.empty());
        ::setenv("KELVUN_REGISTRY_DIR", dir_.c_str(), 1);
    }
    // The environment outlives the fixture object, so without this later tests of the same process
    // would still see the directory.
    void TearDown() override { ::unsetenv("KELVUN_REGISTRY_DIR"); }

    // The result of mkdir is ignored, so a second call for the same root finds the directory there
    // and rewrites the file. The loop in BadValuesReachTheCaller relies on that.
    void hive(const std::string& root, const std::string& lines) {
        const std::string directory = dir_ + "/" + root;
        ::mkdir(directory.c_str(), 0700);
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the loader opens it.
        std::ofstream(directory + "/KVWeb.ini") << "[SOFTWARE\\Kelvun\\KVWeb]\n" << lines;
    }
    void user(const std::string& lines) { hive("user", lines); }
    void machine(const std::string& lines) { hive("machine", lines); }

    // The loader's error, or "no error".
    std::string loadError(web_configuration_t& config) {
        try {
            web_configuration_loader(config);
        } catch (const error::Exception& e) {
            return e.message();
        }
        return "no error";
    }

    std::string dir_;
};

// The brackets make stray blanks in a host visible, and an empty list gives an empty string.
std::string servers(const web_configuration_t& config) {
    std::string out;
    for (const auto& server : config.servers) {
        out += "[" + server.host + "]:" + std::to_string(server.port) + " ";
    }
    return out;
}

TEST_F(WebConfiguration, CurrentUserFirst) {
    user("server_list = sz:a,b:4000\n");
    machine("server_list = sz:m\n");
    web_configuration_t config;
    web_configuration_loader(config);
    // The hives are not merged: host m of the machine hive is absent. Entry a names no port and
    // gets 3241, while b keeps its own 4000.
    EXPECT_EQ(servers(config), "[a]:3241 [b]:4000 ");
    EXPECT_FALSE(config.single_server);
    // The defaults.
    EXPECT_EQ(config.title, "Kelvun 3.8.0-5153");
    EXPECT_EQ(config.default_domain, "");
    EXPECT_EQ(config.image_url_prefix, "");
    EXPECT_EQ(config.top_left_link, "");
    EXPECT_EQ(config.top_right_link, "");
    EXPECT_TRUE(config.show_sound_applet);
    ASSERT_EQ(config.special_browsers.size(), 2u);
    EXPECT_EQ(config.special_browsers[0].regex, "");
    EXPECT_EQ(config.special_browsers[1].screen_width, 0);
    EXPECT_EQ(config.current_server, "");
    EXPECT_EQ(config.session_id, "");
}

TEST_F(WebConfiguration, LocalMachineWhenTheUserHasNoKey) {
    machine(
        "server_name = sz:central\n"
        "server_port = sz:4000\n"
        "server_list = sz:ignored,list\n"
        "title = sz:Monitoring \xC3\xA4\n"
        "default_domain = sz:corp\n"
        "image_url_prefix = sz:/img\n"
        "top_left_link = sz:http://left.example\n"
        "show_sound_applet = sz:FALSE\n"
        "special_browsers = sz:pda\n"
        "pda_regex = sz:Pocket (PC)\n"
        "pda_screen_width_regex = sz:w=([0-9]+)\n"
        "pda_screen_width = sz:240\n"
        "pda_screen_height_regex = sz:h=([0-9]+)\n"
        "pda_screen_height = sz:10000\n");
    web_configuration_t config;
    web_configuration_loader(config);
    // server_name outranks server_list, whose two hosts do not appear, and server_port applies to
    // that one host.
    EXPECT_EQ(servers(config), "[central]:4000 ");
    EXPECT_TRUE(config.single_server);
    EXPECT_EQ(config.title, "Monitoring \xC3\xA4");
    EXPECT_EQ(config.default_domain, "corp");
    EXPECT_EQ(config.image_url_prefix, "/img");
    EXPECT_EQ(config.top_left_link, "http://left.example");
    EXPECT_FALSE(config.show_sound_applet);
    // The name pda is the prefix of the keys that describe this browser, and naming it replaces
    // the two default entries.
    ASSERT_EQ(config.special_browsers.size(), 1u);
    const special_browser_t& pda = config.special_browsers[0];
    EXPECT_EQ(pda.regex, "Pocket (PC)");
    EXPECT_EQ(pda.screen_width_regex, "w=([0-9]+)");
    EXPECT_EQ(pda.screen_width, 240);
    EXPECT_EQ(pda.screen_height_regex, "h=([0-9]+)");
    EXPECT_EQ(pda.screen_height, 10000);
}

TEST_F(WebConfiguration, NoKeyAnywhereRaisesTheLocalMachinesError) {
    web_configuration_t config;
    EXPECT_EQ(loadError(config),
              "Cannot open path \"SOFTWARE\\Kelvun\\KVWeb\" returncode 2: No such file or "
              "directory");
    EXPECT_EQ(config.title, "Kelvun 3.8.0-5153");
}

TEST_F(WebConfiguration, AFifoPlantedForTheUsersHiveFallsBackToTheMachine) {
    ::mkdir((dir_ + "/user").c_str(), 0700);
    // Opening a FIFO for plain reading blocks until a writer appears, and none does here, so a
    // loader that waited for one would never return.
    ASSERT_EQ(::mkfifo((dir_ + "/user/KVWeb.ini").c_str(), 0600), 0);
    machine("server_list = sz:m\n");
    web_configuration_t config;
    web_configuration_loader(config);
    EXPECT_EQ(servers(config), "[m]:3241 ");
}

TEST_F(WebConfiguration, EmptyValuesCountAsMissing) {
    user("server_list = sz:a\nspecial_browsers = sz:,\ntitle = sz:\n");
    web_configuration_t config;
    web_configuration_loader(config);
    // A lone comma is a value that names no browser, so the list ends up empty instead of falling
    // back to the two default entries.
    EXPECT_TRUE(config.special_browsers.empty());
    EXPECT_EQ(config.title, "Kelvun 3.8.0-5153");
    EXPECT_TRUE(config.single_server);
}

TEST_F(WebConfiguration, BadValuesReachTheCaller) {
    // The servers column shows the reading order. A bad server_port or wince_screen_width stops
    // the load before the servers are stored, although server_list is valid, while a bad
    // show_sound_applet is met after them.
    const struct {
        const char* lines;
        const char* error;
        const char* servers;  // what the record holds by then
    } cases[] = {
        {"server_list = sz:a\n", "no error", "[a]:3241 "},
        {"", "Missing option in configuration: server_list", ""},
        {"server_port = sz:80\nserver_list = sz:a\n",
         "Integer value too low in line -1, minimum is 1025 while looking for server_port", ""},
        {"server_list = sz:a\nshow_sound_applet = sz:maybe\n",
         "Expected either \"true\" or \"false\" value in line 0 (MAYBE) while looking for "
         "show_sound_applet",
         "[a]:3241 "},
        {"server_list = sz:a\nwince_screen_width = sz:10001\n",
         "Integer value too high in line 0, maximum is 10000 while looking for wince_screen_width",
         ""},
    };
    for (const auto& c : cases) {
        user(c.lines);
        web_configuration_t config;
        const std::string error = loadError(config);
        EXPECT_EQ(error, c.error) << c.lines;
        EXPECT_EQ(servers(config), c.servers) << c.lines;
    }
}

TEST(ServerList, ItemsAndErrors) {
    // A blank after a comma stays in the host, and a second colon is dropped, so a:1:2 gives port
    // 12. Port 99999 cut to 16 bits would be 34463 (99999 - 65536).
    const struct {
        const char* text;
        const char* servers;  // or the error
    } cases[] = {
        {"a,b:4000", "[a]:3241 [b]:4000 "},
        {"a, b", "[a]:3241 [ b]:3241 "},
        {"a:1:2", "[a]:12 "},
        // Cut to 16 bits they would name other ports.
        {"a:99999,b:1", "Port 99999 is not a port (1 to 65535) in server_list"},
        {"a:1,b:0", "Port 0 is not a port (1 to 65535) in server_list"},
        {"a:65535,b:1", "[a]:65535 [b]:1 "},
        {"a,", "Missing hostname in server_list"},
        {"a,,b", "Missing hostname in server_list1"},
        {":4000", "Missing hostname in server_list"},
        {"a:", "Missing portnumber in server_list"},
        {"a:,b", "Missing portnumber in server_list"},
        {"a:x", "Error parsing: \"x\""},
        {"a:4000 ", "Error parsing: \"4000 \""},
    };
    for (const auto& c : cases) {
        std::string result;
        try {
            // The list is parsed once, before the first pass, so a bad second entry leaves nothing
            // of the first in result.
            for (const auto& server : parse_server_list(c.text, 3241)) {
                result += "[" + server.host + "]:" + std::to_string(server.port) + " ";
            }
        } catch (const error::Exception& e) {
            result = e.message();
        }
        EXPECT_EQ(result, c.servers) << c.text;
    }
    // The empty-host errors are fatal errors, the port's a parse error.
    EXPECT_THROW(parse_server_list("a,", 1), error::EFatal);
    // The loop above catches the base class and compares texts, so the exact types are pinned
    // here. A missing port is fatal, while one that is present but unusable is a parse error.
    EXPECT_THROW(parse_server_list("a:", 1), error::EFatal);
    EXPECT_THROW(parse_server_list("a:x", 1), error::EParseError);
    EXPECT_THROW(parse_server_list("a:65536", 1), error::EParseError);
}

}  // namespace
