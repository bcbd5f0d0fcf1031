// The node pages' tab bar, the buttons under a list of checks and the node
// information page, against a scripted server. The node is 1.30 below the
// session's domain 1.2.
#include "cgi/status/node_pages.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "common/errors.h"
#include "protocol/messages_query.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

using test::O;

using cgitest::has;
using cgitest::count;
using cgitest::render;

// Checks the tab bar, the selection buttons and the node information page by searching their
// rendered markup, mostly for the order of titles, names and sections. Tabs and the information
// page read objects from the scripted peer, whose answers must be queued in the order the selects
// are sent. The buttons need no answer and depend on the current user, which is global state that
// SetUp and TearDown reset along with the session.
class NodePages : public ::testing::Test {
  protected:
    void SetUp() override {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::setRequestSession(peer.session.get());
        cgi::setCurrentUser(nullptr, nullptr);
    }
    void TearDown() override {
        cgi::setRequestSession(nullptr);
        cgi::setCurrentUser(nullptr, nullptr);
    }
    // Queues a reply with a single root. The counter runs on through a whole test, so each reply
    // has to be used by one select before the next is due.
    void answer(O&& root) {
        auto* response = new protocol::SelectResp;
        response->objects.emplace_back(root.take());
        peer.answer(serial++, response);
    }

    test::MemoryPeer peer;
    int32_t serial = 0;
};

// The sibling name decides which tab a group belongs to; the id ends up in that tab's link.
O group(const std::string& id, const std::string& sibling) {
    O g("CheckGroup", id);
    g.text("siblingName", sibling);
    return g;
}

TEST_F(NodePages, TabsOfTheNodesGroups) {
    struct Case {
        std::string query;
        bool net, agent, snmp, actions;
        std::vector<std::string> titles;
        std::string selected;  // "" none
    };
    // Titles are listed in the order expected on the page. The path picks the selected tab: 1.1.3
    // gives AgentChecks and 1.1.10 AgentActions, while 1.1.5 matches none of the tabs.
    const Case cases[] = {
        {"path=1.1.1&node=1.30", false, false, false, false,
         {"Summary", "Incident log", "Node info"}, "Summary"},
        {"path=1.1.3&node=1.30", true, true, true, false,
         {"Summary", "NetChecks", "AgentChecks", "snmpChecks", "Incident log", "Node info"},
         "AgentChecks"},
        {"path=1.1.10&node=1.30", false, true, false, true,
         {"Summary", "AgentChecks", "AgentActions", "Incident log", "Node info"}, "AgentActions"},
        {"path=1.1.5&node=1.30", true, false, false, false,
         {"Summary", "NetChecks", "Incident log", "Node info"}, ""},
    };
    for (const Case& c : cases) {
        O node("Node", "1.30");
        node.text("treeLabel", "web01");
        node.child(O("NodeView", "1.30.9"));
        // Two groups share a sibling name so that the duplicate, 1.39, can be shown to add neither
        // a tab nor a link.
        if (c.net) node.child(group("1.31", "netchecks")).child(group("1.39", "netchecks"));
        if (c.agent) {
            O agent = group("1.32", "agentchecks");
            O actions("CheckGroup", "1.32.1");
            // The inner group exists in both variants and just its agentId differs, so its mere
            // presence must not bring up the AgentActions tab.
            actions.text("siblingName", "x").text("agentId", c.actions ? "action" : "other");
            agent.child(std::move(actions));
            node.child(std::move(agent));
        }
        if (c.snmp) node.child(group("1.33", "snmpchecks"));
        node.child(O("NodeInfoGroup", "1.34"));
        answer(std::move(node));
        // The caller sends the select and keeps it until the tabs are rendered; node_tabs reads
        // the node from it and fills in label. The answer was queued above, before the send.
        auto* select = new tqlquery::Select("1.30", ".$", 0u);
        peer.session->send(*select);
        std::string label;
        const cgi::pagepath current = cgi::pagepath::fromQuery(c.query);
        const std::string out = render(cgi::status::node_tabs(current, label, *select));
        select->release();
        EXPECT_EQ(label, "web01");
        size_t at = 0;
        for (const std::string& title : c.titles) {
            // Each search starts at the previous match, so a title in the wrong place is not found
            // and the test stops.
            const size_t found = out.find("alt=\"" + title + "\"", at);
            ASSERT_NE(found, std::string::npos) << c.query << " " << title << "\n" << out;
            at = found;
        }
        // Each tab is written for browsers with and without scripts.
        EXPECT_EQ(count(out, "alt=\""), 2 * static_cast<int>(c.titles.size())) << c.query << out;
        // The first group of a sibling name wins.
        if (c.net) {
            EXPECT_TRUE(has(out, "checkgroup=1.31")) << out;
        }
        EXPECT_FALSE(has(out, "checkgroup=1.39"));
        if (!c.selected.empty()) {
            // The selected tab is written twice like the others, hence two pressed images, and no
            // other tab may have one.
            EXPECT_EQ(count(out, "_down.png"), 2) << c.query << out;
            // Summary is the fallback because the cases select no tab besides these three.
            const std::string stem = c.selected == "AgentChecks" ? "agentchecks" :
                                     c.selected == "AgentActions" ? "agentactions" : "summary";
            EXPECT_TRUE(has(out, stem + "_down.png")) << c.query << out;
        } else {
            EXPECT_EQ(count(out, "_down.png"), 0) << c.query << out;
        }
    }
    // An unknown node is the select's error.
    answer(O("Node", "1.31"));
    auto* select = new tqlquery::Select("1.30", ".$", 0u);
    peer.session->send(*select);
    std::string label;
    EXPECT_THROW(cgi::status::node_tabs(cgi::pagepath::fromQuery("path=1.1.1&node=1.30"), label,
                                        *select),
                 errors::selecterror);
    select->release();
}

TEST_F(NodePages, SelectionButtonsByRightsAndSelection) {
    struct Case {
        int user;  // -1 none, else bit 0 capChecks, bit 1 capAck
        bool graphs;
        std::vector<std::string> names;
    };
    // Either right alone brings all three selection buttons, and so does having no user at all.
    // The graph button depends on the flag alone, as the user with neither right shows.
    const Case cases[] = {
        {-1, false, {"ack_sel", "reset_sel", "down_sel"}},
        {-1, true, {"ack_sel", "reset_sel", "down_sel", "show_graphs"}},
        {1, false, {"ack_sel", "reset_sel", "down_sel"}},
        {2, true, {"ack_sel", "reset_sel", "down_sel", "show_graphs"}},
        {0, true, {"show_graphs"}},
        {0, false, {}},
    };
    for (const Case& c : cases) {
        for (const bool withSelection : {false, true}) {
            O user("User", "1.3");
            // The test for a positive value matters because -1 has all its bits set: -1 & 1 is 1,
            // which would read as a right.
            user.boolean("capChecks", c.user > 0 && (c.user & 1)).boolean("capAck", c.user > 0 && (c.user & 2));
            const tqlquery::Object userObject(user.message());
            // The current user is kept as a pointer to this local, so the buttons have to be built
            // and rendered within the same pass.
            cgi::setCurrentUser(c.user < 0 ? nullptr : &userObject, nullptr);
            auto* selection = withSelection ? new cgi::SelectionCheckBox("", "") : nullptr;
            std::vector<cgi::content*> buttons;
            cgi::status::add_selection_buttons(selection, buttons, c.graphs);
            ASSERT_EQ(buttons.size(), c.names.size()) << c.user;
            std::string all;
            // The buttons are joined into one text so that their order can be checked across them.
            for (auto* b : buttons) all += render(b);
            size_t at = 0;
            for (const std::string& name : c.names) {
                const size_t found = all.find("name=\"" + name + "\"", at);
                ASSERT_NE(found, std::string::npos) << name << all;
                at = found;
            }
            EXPECT_EQ(count(all, "class=\"gbd\""), static_cast<int>(c.names.size())) << all;
            // Registered buttons get the group's ids in button order.
            if (withSelection && !c.names.empty()) {
                // Ids consist of the group's number and an index from 0, so group 7 would start
                // with "g7:0d". Without a selection, or without buttons, no such id may appear.
                const std::string first = "id=\"g" + std::to_string(selection->group()) + ":0d\"";
                EXPECT_TRUE(has(all, first)) << all;
            } else {
                EXPECT_FALSE(has(all, "id=\"g")) << all;
            }
            auto* box = cgi::status::selection_action_box(selection, c.graphs);
            auto* row = cgi::status::selection_buttons_joined(selection, c.graphs);
            // With no buttons to show, both wrappers return null instead of an empty box or row,
            // so callers have to test for it.
            EXPECT_EQ(box == nullptr, c.names.empty());
            EXPECT_EQ(row == nullptr, c.names.empty());
            if (box) {
                EXPECT_TRUE(has(render(box), "class=\"selbuttons\"")) << render(box);
            }
        }
    }
    // A user object without the rights' properties.
    O bare("User", "1.3");
    const tqlquery::Object bareObject(bare.message());
    cgi::setCurrentUser(&bareObject, nullptr);
    std::vector<cgi::content*> buttons;
    // A missing right is an error and is not taken as "not allowed".
    EXPECT_THROW(cgi::status::add_selection_buttons(nullptr, buttons, false), errors::objecterror);
    O checksOnly("User", "1.3");
    // With capChecks present but false, the answer depends on capAck, and its absence must throw
    // as well.
    checksOnly.boolean("capChecks", false);
    const tqlquery::Object checksObject(checksOnly.message());
    cgi::setCurrentUser(&checksObject, nullptr);
    EXPECT_THROW(cgi::status::add_selection_buttons(nullptr, buttons, false), errors::objecterror);
}

O infoGroup(const std::string& id, const std::string& label, int order) {
    O g("NodeInfoGroup", id);
    // An empty label stands for a null property here, which is what makes a group unlabelled in
    // these tests.
    if (label.empty()) {
        g.null("label", 6);
    } else {
        g.text("label", label);
    }
    g.integer("order", order);
    return g;
}

O infoLine(const std::string& id, const std::string& label, const std::string& text, int order) {
    O l("NodeInfoLine", id);
    l.text("label", label).text("text", text).integer("order", order);
    return l;
}

TEST_F(NodePages, NodeInformationSections) {
    O hardware = infoGroup("1.40", "Hardware", 2);
    hardware.child(infoLine("1.41", "CPU", "8 cores", 2));
    // The nested group has no label, so its line joins those of Hardware. There RAM with order 1
    // comes before CPU with order 2, although CPU was added first.
    O nested = infoGroup("1.42", "", 0);
    nested.child(infoLine("1.43", "RAM", "32 GB", 1));
    hardware.child(std::move(nested));
    O location = infoGroup("1.44", "Location", 1);
    location.child(infoLine("1.45", "Room", "<b>4</b>", 1));
    // An unlabelled group at the top gets no heading of its own, but the labelled group inside it
    // still becomes a section. It follows Hardware: the outer order is 3, against 2 there.
    O loose = infoGroup("1.46", "", 3);
    loose.child(infoGroup("1.47", "Loose", 5));
    O node("Node", "1.30");
    // With no node classes the page needs just the one answer, and the class section must be
    // missing.
    node.ids("nodeClasses", {}).text("comment", "Racked by *Ada*");
    node.child(std::move(hardware)).child(std::move(location)).child(std::move(loose));
    answer(std::move(node));
    const std::string out =
        render(cgi::status::node_info_page(cgi::pagepath::fromQuery("path=1.1.7&node=1.30")));
    // Sections by order; the unlabelled group's lines sorted into their parent.
    const size_t locationAt = out.find(">Location<"), hardwareAt = out.find(">Hardware<"),
                 looseAt = out.find(">Loose<"), comment = out.find(">Comment<");
    // npos is the largest size_t, so a heading that was not found would pass as the later one in
    // the comparisons below. These checks stop the test first.
    ASSERT_NE(locationAt, std::string::npos) << out;
    ASSERT_NE(hardwareAt, std::string::npos);
    ASSERT_NE(looseAt, std::string::npos);
    ASSERT_NE(comment, std::string::npos);
    EXPECT_LT(locationAt, hardwareAt);
    EXPECT_LT(hardwareAt, looseAt);
    EXPECT_LT(looseAt, comment);
    EXPECT_LT(out.find(">RAM<"), out.find(">CPU<"));
    EXPECT_GT(out.find(">RAM<"), hardwareAt);
    EXPECT_EQ(count(out, "shadedext"), 1) << out;
    // Text from an info line must come out escaped, so its tags are shown and not interpreted.
    EXPECT_TRUE(has(out, "&lt;b&gt;4&lt;/b&gt;")) << out;
    EXPECT_TRUE(has(out, "id=\"nodeinfo\""));
    EXPECT_FALSE(has(out, "Kelvun NodeClasses"));

    // Nothing to show: an empty table; an empty comment gives no section.
    O empty("Node", "1.30");
    empty.ids("nodeClasses", {}).text("comment", "");
    answer(std::move(empty));
    const std::string bare =
        render(cgi::status::node_info_page(cgi::pagepath::fromQuery("path=1.1.7&node=1.30")));
    EXPECT_FALSE(has(bare, "Comment")) << bare;
    EXPECT_FALSE(has(bare, "shaded")) << bare;

    // A forged node id sends nothing.
    peer.sent();
    EXPECT_THROW(cgi::status::node_info_page(cgi::pagepath::fromQuery("path=1.1.7&node=1%22")),
                 error::EParseError);
    EXPECT_TRUE(peer.sent().empty());
}

TEST_F(NodePages, NodeClassesIndentedByLevel) {
    O node("Node", "1.30");
    // The node names only the subclass 1.51. Its parent 1.50 has to be found through inheritsFrom
    // and shown as well.
    node.ids("nodeClasses", {"1.51"});
    answer(std::move(node));
    O root("Domain", "1.1");
    O base("NodeClass", "1.50");
    base.text("longLabel", "Servers").ids("inheritsFrom", {}).boolean("autoPromote", false);
    base.boolean("hasIcon", false).text("description", "All servers");
    O web("NodeClass", "1.51");
    web.text("longLabel", "Web servers").ids("inheritsFrom", {"1.50"}).boolean("autoPromote", false);
    web.boolean("hasIcon", false).text("description", "Serving pages");
    web.text("infoUrl", "http://wiki.example/web");
    O main("Domain", "1.2");
    main.child(std::move(base)).child(std::move(web));
    root.child(std::move(main));
    // The classes arrive in a second reply, nested below the domains, and it must be queued after
    // the node's because the page asks in that order.
    answer(std::move(root));
    const std::string out =
        render(cgi::status::node_info_page(cgi::pagepath::fromQuery("path=1.1.7&node=1.30")));
    EXPECT_TRUE(has(out, "Kelvun NodeClasses")) << out;
    const size_t servers = out.find(">Servers<"), webAt = out.find(">Web servers<");
    // Both positions are used to cut the output below, and substr throws when its start is npos.
    ASSERT_NE(servers, std::string::npos) << out;
    ASSERT_NE(webAt, std::string::npos) << out;
    EXPECT_LT(servers, webAt);
    EXPECT_TRUE(has(out, "href=\"http://wiki.example/web\"")) << out;
    EXPECT_TRUE(has(out, ">Serving pages<"));
    // The subclass one spacer deeper than its parent.
    const std::string spacer = "width=\"24\" height=\"24\"";
    // Counts the spacers before the parent's label and those between the two labels. If the parent
    // has none, the subclass must have exactly one; if it has two, three.
    EXPECT_EQ(count(out.substr(0, servers), spacer) + 1, count(out.substr(servers, webAt - servers), spacer))
        << out;
}

}  // namespace
