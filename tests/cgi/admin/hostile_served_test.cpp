// Names that are markup, in the real index.cgi served by the suite's own
// webserver against the real front end under kelvund: headless Chromium
// loads the configuration tree and the alert list of a domain whose own
// name and whose node's name are markup, and sees them as text with no
// script run; and it opens the tool browser, whose applet calls only say
// that the applet cannot run. Screenshots are kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/support/served_stack.h"
#include "tests/websrv/webserver_harness.h"

namespace {

namespace fs = std::filesystem;
using cgitest::has;
using servedstack::text;

const char* const kPassword = "hostile-names";
const char* const kHostile = "<img src=x onerror=alert(1)>\"'&";
const std::string kWebDir = std::string(KELVUN_BIN_DIR) + "/../web";

class HostileNamesWebserver : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
        startServers(kPassword);
        if (HasFatalFailure()) return;
        openSession(kPassword);
        domain = create(session->rootId(), "Domain", {text("name", kHostile)});
        node = create(domain, "Node", {text("name", kHostile)});
        comquery::grantWrites(false);
        ASSERT_FALSE(HasFailure());

        server = serverAddress();
        for (const auto& entry : fs::directory_iterator(kWebDir)) {
            if (entry.is_regular_file()) {
                fs::copy_file(entry.path(), site.html + entry.path().filename().string());
            }
        }
        fs::copy_file(indextest::kIndex, site.cgi + "index.cgi");
        registry = std::make_unique<indextest::Registry>("server_list = sz:" + server + "\n");
        web = std::make_unique<webtest::Server>(
            site, std::vector<std::string>{"time_out = 60"},
            std::vector<std::string>{"KELVUN_REGISTRY_DIR=" + registry->dir});
        const auto run = indextest::runIndex(*registry, {}, {"admin", kPassword, "", "path=1.1"},
                                             "", indextest::kRoadTest);
        adminId = servedstack::cookieValue(run.out, "KelvunSession" + server);
        ASSERT_FALSE(adminId.empty()) << run.out;
    }
    void TearDown() override {
        if (web) {
            EXPECT_EQ(web->stop(), 0) << web->log();
        }
        ServedTest::TearDown();
    }

    std::string url(const std::string& query) const {
        return "http://127.0.0.1:" + std::to_string(web->port()) + "/index.cgi?" + query +
               "&session_id=" + adminId;
    }

    // The page's DOM once its scripts ran, its screenshot saved; the console
    // lines in errors.
    std::string load(const std::string& query, const std::string& shot, std::string& errors) {
        const std::string picture = servedstack::screenshotPath(shot);
        const auto screen =
            servedstack::chromium(site.root, "--screenshot=" + picture, url(query), "1200,900");
        EXPECT_EQ(screen.status, 0) << screen.err;
        EXPECT_TRUE(fs::is_regular_file(picture)) << picture;
        const auto dom = servedstack::chromium(site.root, "--dump-dom", url(query));
        EXPECT_EQ(dom.status, 0) << dom.err;
        errors = dom.err + screen.err;
        return dom.out;
    }

    webtest::Site site;
    std::unique_ptr<indextest::Registry> registry;
    std::unique_ptr<webtest::Server> web;
    std::string server, domain, node, adminId;
};

TEST_F(HostileNamesWebserver, ConfigurationAndAlertListShowMarkupNamesAsText) {
    for (const auto& [query, shot] :
         {std::pair<std::string, std::string>{"path=1.2&domain=" + domain, "hostile_config.png"},
          {"path=1.2", "hostile_config_parent.png"},
          {"path=1.6&domain=" + domain, "hostile_alerts.png"}}) {
        std::string errors;
        const std::string dom = load(query, shot, errors);
        // An element made of the name (whose handler would run) would show
        // in the DOM.
        EXPECT_EQ(servedstack::consoleErrors(errors), std::vector<std::string>{}) << query;
        EXPECT_FALSE(has(dom, "<img src=\"x\"")) << query << dom;
        EXPECT_TRUE(has(dom, "&lt;img src=x onerror=alert(1)&gt;\"'&amp;")) << query << dom;
    }
}

TEST_F(HostileNamesWebserver, TheToolBrowserSaysTheAppletCannotRun) {
    std::string errors;
    const std::string dom = load("path=1.25&la_node=" + cgi::urlEncode(kHostile) + "&la_label=web",
                                 "tools.png", errors);
    EXPECT_TRUE(has(dom, "<title>Browser Tools</title>")) << dom;
    EXPECT_TRUE(has(dom,
                    "id=\"feedback\">Browser tools need the Java tool applet, which this "
                    "browser cannot run</div>"))
        << dom;
    EXPECT_EQ(servedstack::consoleErrors(errors), std::vector<std::string>{}) << errors;
    EXPECT_FALSE(has(dom, "<img src=\"x\"")) << dom;
    // The sound applet page says the same.
    const std::string sound = load("path=1.26", "sound_applet.png", errors);
    EXPECT_TRUE(has(sound, "Browser tools need the Java tool applet")) << sound;
    EXPECT_EQ(servedstack::consoleErrors(errors), std::vector<std::string>{}) << errors;
}

}  // namespace
