// The status section's dispatch: which page each path reaches, with or
// without the node frame, against stand-in pages that name themselves and a
// scripted server that answers the frame's node select.
#include "cgi/status/status_section.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "protocol/messages_query.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

using test::O;

using cgitest::has;
using cgitest::render;

std::string dotted(const cgi::pagepath& path) {
    std::string text;
    for (const uint32_t element : path.elements()) {
        text += (text.empty() ? "" : ".") + std::to_string(element);
    }
    return text;
}

cgi::content* named(const std::string& name, const cgi::pagepath& path) {
    return new cgi::textfield("[" + name + " " + dotted(path) + "]", 0);
}

// Every entry a stand-in; the check pages of the frame answer "none" for
// a node whose "none" parameter is set.
void installStandIns() {
    cgi::status::StatusPages& pages = cgi::status::statusPages();
    const auto content = [](const char* name) {
        return [name](const cgi::pagepath& p) -> cgi::content* {
            if (p.getParameter("none") == "yes") return nullptr;
            return named(name, p);
        };
    };
    pages.problemChecks = content("problems");
    pages.netChecks = content("net");
    pages.agentChecks = content("agent");
    pages.snmpChecks = content("snmp");
    pages.nodeViewStatus = content("nodeview");
    pages.incidentLog = content("incidents");
    pages.nodeInfo = content("info");
    pages.nodeActions = content("actions");
    pages.nodesByNodeclasses = content("byclasses");
    pages.domainExportSummary = content("exportsummary");
    pages.domainExportIncidentLog = content("exportincidents");
    pages.reportPage = content("report");
    pages.commentPopup = [](const cgi::pagepath& p) -> cgi::content* {
        throw cgi::ReplaceContent(named("comment", p), "", "comment");
    };
    pages.checkHistory = content("history");
    pages.ackResetDowntime = [](const cgi::pagepath& p, int index) {
        return named("ack" + std::to_string(index), p);
    };
    pages.resetAllScores = content("resetall");
    pages.checkActions = [](const cgi::pagepath& p, int index, bool heading) {
        return named("checkactions" + std::to_string(index) + (heading ? "h" : ""), p);
    };
    pages.executeAgentAction = [](const cgi::pagepath& p, int index) {
        return named("execute" + std::to_string(index), p);
    };
    pages.saveChecks = content("save");
}

class Dispatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::setRequestSession(peer.session.get());
        cgi::setCurrentUser(nullptr, nullptr);
        saved = cgi::status::statusPages();
        installStandIns();
    }
    void TearDown() override {
        cgi::status::statusPages() = saved;
        cgi::setRequestSession(nullptr);
    }
    void answerNode() {
        O node("Node", "1.30");
        node.text("treeLabel", "web01");
        auto* response = new protocol::SelectResp;
        response->objects.emplace_back(node.take());
        peer.answer(serial++, response);
    }

    test::MemoryPeer peer;
    int32_t serial = 0;
    cgi::status::StatusPages saved;
};

TEST_F(Dispatcher, EachPathReachesItsPage) {
    struct Case {
        std::string query;
        std::string page;   // what the stand-in wrote
        bool frame;         // inside the node frame
        std::string width;  // of the block around it, "" none
    };
    const Case cases[] = {
        // The pages below a list page.
        {"path=1.1.1.1&node=1.30", "[history 1.1.1.1]", false, ""},
        {"path=1.1.3.1&node=1.30", "[history 1.1.3.1]", false, ""},
        {"path=1.1.12.1", "[history 1.1.12.1]", false, ""},
        {"path=1.1.2.2&node=1.30", "[ack4 1.1.2.2]", false, ""},
        {"path=1.1.5.2.1&node=1.30", "[ack4 1.1.5.2.1]", false, ""},
        {"path=1.1.4.3&node=1.30", "[resetall 1.1.4.3]", false, ""},
        {"path=1.1.1.3.1&node=1.30", "[resetall 1.1.1.3.1]", false, ""},
        {"path=1.1.1.20&node=1.30", "[checkactions4 1.1.1.20]", true, "6"},
        {"path=1.1.1.20.1&node=1.30", "[checkactions4 1.1.1.20.1]", false, ""},
        {"path=1.1.8", "[report 1.1.8]", false, ""},
        {"path=1.1.8.4.2", "[report 1.1.8.4.2]", false, ""},
        {"path=1.1.10.1&node=1.30", "[execute4 1.1.10.1]", false, ""},
        {"path=1.1.10.1.1&node=1.30", "[execute4 1.1.10.1.1]", false, ""},
        // The node frame's contents.
        {"path=1.1.1&node=1.30", "[problems 1.1.1]", true, "6"},
        {"path=1.1.2&node=1.30", "[net 1.1.2]", true, "6"},
        {"path=1.1.2&node=1.30&none=yes", "No NetChecks configured", true, "4"},
        {"path=1.1.3&node=1.30", "[agent 1.1.3]", true, "6"},
        {"path=1.1.3&node=1.30&none=yes", "No AgentChecks configured", true, "4"},
        {"path=1.1.4&node=1.30", "[snmp 1.1.4]", true, "6"},
        {"path=1.1.4&node=1.30&none=yes", "No snmpChecks configured", true, "4"},
        {"path=1.1.5&node=1.30", "[nodeview 1.1.5]", true, "6"},
        {"path=1.1.6&node=1.30", "[incidents 1.1.6]", true, "4"},
        {"path=1.1.7&node=1.30", "[info 1.1.7]", true, "4"},
        {"path=1.1.10&node=1.30", "[actions 1.1.10]", true, "4"},
        // Pages of other objects than a node.
        {"path=1.1.11", "[byclasses 1.1.11]", false, "4"},
        {"path=1.1.12", "[exportsummary 1.1.12]", false, ""},
        {"path=1.1.13", "[exportincidents 1.1.13]", false, ""},
    };
    for (const Case& c : cases) {
        const cgi::pagepath path = cgi::pagepath::fromQuery(c.query);
        if (c.frame) answerNode();
        const std::string out = render(cgi::status::single_node_view(path));
        EXPECT_TRUE(has(out, c.page)) << c.query << "\n" << out;
        EXPECT_EQ(has(out, "Node: web01"), c.frame) << c.query << "\n" << out;
        EXPECT_EQ(has(out, "class=\"tabbedview\""), c.frame) << c.query;
        if (c.width.empty()) {
            EXPECT_FALSE(has(out, "widthconstraint")) << c.query << "\n" << out;
        } else {
            EXPECT_TRUE(has(out, "class=\"widthconstraint" + c.width + "\"")) << c.query << out;
        }
        // Only the frame asks for the node.
        const auto sent = peer.sent();
        EXPECT_EQ(sent.size(), c.frame ? 1u : 0u) << c.query;
    }
}

TEST_F(Dispatcher, TheFramesSelectNamesTheNodeAndItsGroups) {
    answerNode();
    render(cgi::status::single_node_view(cgi::pagepath::fromQuery("path=1.1.7&node=1.30")));
    const auto* select = peer.sentBody<protocol::SelectReq>();
    ASSERT_NE(select, nullptr);
    ASSERT_EQ(select->rootIds.size(), 1u);
    EXPECT_EQ(select->rootIds.front(), "1.30");
    // The tab of the shown page is highlighted: element 2 minus one.
    answerNode();
    const std::string out =
        render(cgi::status::single_node_view(cgi::pagepath::fromQuery("path=1.1.7&node=1.30")));
    EXPECT_TRUE(has(out, "_down.png")) << out;
}

TEST_F(Dispatcher, TheOverviewAndTheCommentPopupStandAlone) {
    // The pop-up replaces the whole answer.
    EXPECT_THROW(cgi::status::single_node_view(cgi::pagepath::fromQuery("path=1.1.9&obj=1.30")),
                 cgi::ReplaceContent);
    EXPECT_TRUE(peer.sent().empty());
    // A path of two elements is the overview: it asks from the session's
    // domain, and a forged domain ends it before anything is sent.
    EXPECT_ANY_THROW(cgi::status::status_section(cgi::pagepath::fromQuery("path=1.1&domain=1%22")));
    EXPECT_TRUE(peer.sent().empty());
}

TEST_F(Dispatcher, AFailingPageGivesTheNodeSelectBack) {
    // The page fails while the frame's select is on its way: the session
    // lets go of it (the sanitizer build sees no leak).
    cgi::status::statusPages().nodeInfo = [](const cgi::pagepath&) -> cgi::content* {
        throw error::EFatal("page failed");
    };
    EXPECT_THROW(
        cgi::status::single_node_view(cgi::pagepath::fromQuery("path=1.1.7&node=1.30")),
        error::EFatal);
    EXPECT_EQ(peer.sent().size(), 1u);
}

TEST_F(Dispatcher, AForgedNodeEndsThePageBeforeAnySelect) {
    for (const char* node : {"", "1.30%22", "1%7C2", "1.30%7D"}) {
        EXPECT_ANY_THROW(cgi::status::single_node_view(
            cgi::pagepath::fromQuery(std::string("path=1.1.3&node=") + node)))
            << node;
        EXPECT_TRUE(peer.sent().empty()) << node;
    }
}

// The error pages end the process; their text goes to standard error here
// so that the death test can read it.
void runToErrorPage(const char* query) {
    ::dup2(2, 1);
    cgi::status::single_node_view(cgi::pagepath::fromQuery(query));
}

TEST_F(Dispatcher, UnknownPathsEndOnTheErrorPages) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* interfaceErrors[] = {
        "path=1.1.6.9&node=1.30",  "path=1.1.7.1&node=1.30", "path=1.1.2.4&node=1.30",
        "path=1.1.3.21&node=1.30", "path=1.1.9.1&obj=1.30",  "path=1.1.11.1",
    };
    for (const char* query : interfaceErrors) {
        EXPECT_EXIT(runToErrorPage(query), ::testing::ExitedWithCode(1), "has no meaning") << query;
    }
    for (const char* query : {"path=1.1.14&node=1.30", "path=1.1.99&node=1.30"}) {
        EXPECT_EXIT(runToErrorPage(query), ::testing::ExitedWithCode(1),
                    "In single_node_view\\(\\): case didn&#39;t match")
            << query;
    }
}

}  // namespace
