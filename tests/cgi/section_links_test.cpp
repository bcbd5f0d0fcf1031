// The frame's counterpart links and quick links against a scripted server:
// answers are queued by serial before the call that sends the select.
#include "cgi/section_links.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "common/errors.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

using test::O;

// "1.2.2.4.2 check=C chkgrp=G" with only the named parameters.
std::string shown(const cgi::pagepath& path, std::initializer_list<const char*> names) {
    // Parameters come out in the order of names and not in that of the path, which keeps the
    // expected texts stable. One that is present but empty shows as "name=". A parameter the
    // caller does not name is not shown, so tests that must prove one absent list it too.
    std::string text;
    for (int i = 0; i < path.depth(); ++i) {
        text += (i == 0 ? "" : ".") + std::to_string(path.element(i));
    }
    for (const char* name : names) {
        if (path.hasParameter(name))
            text += std::string(" ") + name + "=" + path.getParameter(name);
    }
    return text;
}

cgi::pagepath at(const std::string& query) { return cgi::pagepath::fromQuery(query); }

// Puts a scripted peer in the place of the server and a loaded user in the place of the page
// frame's. The session, the user and the parameter hook are settings outside the fixture, so each
// test sets them again before it starts.
class SectionLinks : public ::testing::Test {
  protected:
    void SetUp() override {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::setRequestSession(peer.session.get());
        // A login that may change checks, loaded as the page frame loads it.
        O user("User", "1.3");
        user.boolean("capChecks", true);
        checker = std::make_unique<tqlquery::Object>(user.message());
        cgi::setCurrentUser(checker.get(), nullptr);
    }
    // Both settings are plain pointers into this fixture. They are cleared here, while checker and
    // peer still exist, because the members are destroyed only after TearDown.
    void TearDown() override {
        cgi::setCurrentUser(nullptr, nullptr);
        cgi::setRequestSession(nullptr);
    }

    // Queues one found object as the answer to the next select. The serials count up from 0 over
    // the whole test, so answers must be queued in the order in which the code will ask, one for
    // each select it sends.
    void answer(O&& root) {
        auto* response = new protocol::SelectResp;
        response->objects.emplace_back(root.take());
        peer.answer(serial++, response);
    }
    // The selects sent since the last call and not since the start of the test:
    // ConfigureLeadsWhereTheLoginMayGo expects 3, then 3 or 2 for each further case, and 0 at its
    // end.
    size_t selects() { return peer.sent().size(); }

    // A login of the root domain: every object lies where it may change it.
    test::MemoryPeer peer{"1.3", "1.1", "1.1"};
    int32_t serial = 0;
    std::unique_ptr<tqlquery::Object> checker;
};

O group(const std::string& id, const std::string& sibling) {
    O g("CheckGroup", id);
    g.text("siblingName", sibling);
    return g;
}

// These links follow from the path and its parameters alone. 1.1, 1.6 and 1.2 are the tops of the
// status, alerts and configuration sections; a link leads deeper where the page shows something
// that has a counterpart there.
TEST_F(SectionLinks, PathsThatNeedNoServer) {
    struct Case {
        const char* query;
        const char* status;
        const char* alerts;
        const char* config;
    };
    // Some pairs show where a parameter stops counting. An empty nodeview is treated as none. Of
    // nodeclasses, ",a," still names one class and leads to it, while "a,b" names two and leads
    // only to the top of the configuration. The domain goes along to the other sections but not to
    // the top of the section the page is already in.
    const Case cases[] = {
        {"path=1.1&domain=D", "1.1", "1.6 domain=D", "1.2 domain=D"},
        {"path=1.1.5&node=N&domain=D", "1.1", "1.6 domain=D", "1.2.2.6 domain=D node=N"},
        {"path=1.1.5&node=N&nodeview=V", "1.1", "1.6", "1.2.2.6.2 node=N nodeview=V"},
        {"path=1.1.5&node=N&nodeview=", "1.1", "1.6", "1.2.2.6 node=N"},
        {"path=1.1.6&node=N", "1.1", "1.6", "1.2.2.4 node=N"},
        {"path=1.1.8&report=R", "1.1", "1.6", "1.2.5.1.2 report=R"},
        {"path=1.1.9", "1.1", "1.6", "1.2"},
        {"path=1.1.1&node=N", "1.1", "1.6", "1.2.2.4 node=N"},
        {"path=1.1.11&nodeclasses=a,b", "1.1", "1.6", "1.2"},
        {"path=1.1.11&nodeclasses=a", "1.1", "1.6", "1.2.6.9 nodeclass=a"},
        {"path=1.1.11&nodeclasses=,a,", "1.1", "1.6", "1.2.6.9 nodeclass=a"},
        {"path=1.2.1&domain=D", "1.1 domain=D", "1.6 domain=D", "1.2"},
        {"path=1.2.2&node=N", "1.1.1 node=N", "1.6", "1.2"},
        {"path=1.2.2.5&node=N", "1.1.1 node=N", "1.6", "1.2"},
        {"path=1.2.2.6.2&node=N", "1.1.5 node=N", "1.6", "1.2"},
        {"path=1.2.2.6&node=N", "1.1.1 node=N", "1.6", "1.2"},
        {"path=1.2.2.9", "1.1", "1.6", "1.2"},
        {"path=1.2.2.4&node=N", "1.1.1 node=N", "1.6", "1.2"},
        {"path=1.2.5.1&report=R", "1.1.8 report=R", "1.6", "1.2"},
        {"path=1.2.6.9&nodeclass=K", "1.1.11 nodeclasses=K", "1.6", "1.2"},
        {"path=1.6&domain=D", "1.1 domain=D", "1.6", "1.2 domain=D"},
        {"path=1.3", "1.1", "1.6", "1.2"},
    };
    const auto names = {"domain", "node", "report", "nodeclass", "nodeclasses", "nodeview"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const cgi::pagepath current = at(c.query);
        EXPECT_EQ(shown(cgi::status_counterpart_path(current), names), c.status);
        EXPECT_EQ(shown(cgi::alerts_counterpart_path(current), names), c.alerts);
        EXPECT_EQ(shown(cgi::config_counterpart_path(current), names), c.config);
    }
    // Checked once behind the loop, so it covers the three links of all the cases.
    EXPECT_EQ(selects(), 0u);
}

// Takes two selects: the first finds the node's top group whose siblingName belongs to the page,
// the second finds the check below that group. Page 1.1.2 wants "netchecks", so 1.13 is taken
// although 1.12 comes first. The check hangs directly below it, which makes 1.13 both chkroot and
// chkgrp.
TEST_F(SectionLinks, ANetworkChecksHistoryLeadsToItsConfiguration) {
    answer(std::move(
        O("1.5", "1.5").child(group("1.12", "agentchecks")).child(group("1.13", "netchecks"))));
    answer(std::move(
        O("Node", "1.5").child(std::move(O("CheckGroup", "1.13").child(O("Check", "1.7"))))));
    const cgi::pagepath link = cgi::config_counterpart_path(at("path=1.1.2.1&node=1.5&check=1.7"));
    EXPECT_EQ(shown(link, {"check", "chkroot", "chkgrp", "checkacc"}),
              "1.2.2.4.2 check=1.7 chkroot=1.13 chkgrp=1.13");
    EXPECT_EQ(selects(), 2u);
}

// The class found below the group picks the editor: a Check with a CheckAccumulation gives
// 1.2.2.4.8 and a MultiCheck 1.2.2.4.12. A case without a leaf asks for no check, so only the
// answer with the groups is queued.
TEST_F(SectionLinks, GroupCheckLeavesByTheirClass) {
    struct Case {
        const char* query;
        std::function<O()> leaf;
        const char* expected;
    };
    const Case cases[] = {
        {"path=1.1.3.1&node=1.5&check=1.8",
         [] { return std::move(O("Check", "1.8").child(O("CheckAccumulation", "1.9"))); },
         "1.2.2.4.8 check=1.8 checkacc=1.9 chkroot=1.11 chkgrp=1.11"},
        {"path=1.1.3.1&node=1.5&check=1.10", [] { return O("MultiCheck", "1.10"); },
         "1.2.2.4.12 check=1.10 chkroot=1.11 chkgrp=1.11"},
        // The list of a node: no check asked for.
        {"path=1.1.3&node=1.5", nullptr, "1.2.2.4 chkroot=1.11 chkgrp=1.11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        answer(std::move(O("Node", "1.5").child(group("1.11", "agentchecks"))));
        if (c.leaf)
            answer(std::move(
                O("Node", "1.5").child(std::move(O("CheckGroup", "1.11").child(c.leaf())))));
        EXPECT_EQ(shown(cgi::config_counterpart_path(at(c.query)),
                        {"check", "checkacc", "chkroot", "chkgrp"}),
                  c.expected);
    }
    // No group of that name: the list, made afresh.
    answer(std::move(O("Node", "1.5").child(group("1.11", "netchecks"))));
    EXPECT_EQ(shown(cgi::config_counterpart_path(at("path=1.1.4&node=1.5")), {"chkroot", "chkgrp"}),
              "1.2.2.4");
    // No result for the node: the select found nothing.
    peer.answer(serial++, new protocol::SelectResp);
    // A missing node is an error, unlike a node without a matching group, which still has a list
    // to lead to.
    EXPECT_THROW(cgi::config_counterpart_path(at("path=1.1.4&node=1.5")), errors::selecterror);
}

// A summary page does not say which group the check is in, so one select brings the tree from the
// node down to it. chkroot is the topmost group on that way and chkgrp the one nearest to the
// check: 1.14 and 1.15 in the first case. When the id asked for is that of an accumulation, 1.9,
// the link names it as checkacc and its parent 1.8 as check.
TEST_F(SectionLinks, AChecksConfigurationFromItsSummary) {
    struct Case {
        const char* query;
        std::function<O()> top;
        const char* expected;
    };
    const Case cases[] = {
        {"path=1.1.1.1&node=1.5&check=1.7",
         [] {
             return std::move(
                 O("CheckGroup", "1.14")
                     .child(std::move(O("CheckGroup", "1.15").child(O("Check", "1.7")))));
         },
         "1.2.2.4.2 check=1.7 chkroot=1.14 chkgrp=1.15"},
        {"path=1.1.1.1&node=1.5&check=1.9",
         [] {
             return std::move(
                 O("CheckGroup", "1.14")
                     .child(std::move(O("Check", "1.8").child(O("CheckAccumulation", "1.9")))));
         },
         "1.2.2.4.8 check=1.8 checkacc=1.9 chkroot=1.14 chkgrp=1.14"},
        {"path=1.1.1.1&node=1.5&check=1.10",
         [] { return std::move(O("CheckGroup", "1.14").child(O("MultiCheck", "1.10"))); },
         "1.2.2.4.12 check=1.10 chkroot=1.14 chkgrp=1.14"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        answer(std::move(O("Node", "1.5").child(c.top())));
        EXPECT_EQ(shown(cgi::config_counterpart_path(at(c.query)),
                        {"check", "checkacc", "chkroot", "chkgrp"}),
                  c.expected);
    }
    // The check is gone: the list.
    answer(O("Node", "1.5"));
    EXPECT_EQ(
        shown(cgi::config_counterpart_path(at("path=1.1.1.1&node=1.5&check=1.7")), {"chkroot"}),
        "1.2.2.4");
    // Without a check no select.
    EXPECT_EQ(shown(cgi::config_counterpart_path(at("path=1.1.1.1&node=1.5")), {"chkroot"}),
              "1.2.2.4");
}

// Where the editor would refuse the login, Configure leads to the list the
// login may read; without a node, to the domain's configuration.
TEST_F(SectionLinks, ConfigureLeadsWhereTheLoginMayGo) {
    O user("User", "1.3");
    user.boolean("capChecks", false);
    tqlquery::Object reader(user.message());
    // Replaces the fixture's user, whose right would open the editor. reader lives on the stack of
    // this test, so the pointer must be replaced again before it ends.
    cgi::setCurrentUser(&reader, nullptr);
    const auto checkBelowGroups = [] {
        return std::move(O("Node", "1.5").child(std::move(
            O("CheckGroup", "1.14").child(O("CheckGroup", "1.15").child(O("Check", "1.7"))))));
    };
    answer(checkBelowGroups());
    EXPECT_EQ(shown(cgi::config_counterpart_path(at("path=1.1.1.1&node=1.5&check=1.7")),
                    {"check", "chkroot", "chkgrp"}),
              "1.2.2.4 chkroot=1.14");
    answer(std::move(O("Node", "1.5").child(group("1.11", "netchecks"))));
    answer(std::move(O("Node", "1.5").child(O("CheckGroup", "1.11").child(O("Check", "1.7")))));
    EXPECT_EQ(shown(cgi::config_counterpart_path(at("path=1.1.2.1&node=1.5&check=1.7")),
                    {"check", "chkroot", "chkgrp"}),
              "1.2.2.4 chkroot=1.11 chkgrp=1.11");
    // One select for the summary page and two for the group page. None asks for the right, since
    // the loaded user already tells it.
    EXPECT_EQ(selects(), 3u);
    // Before the page frame has loaded the user, the user's right and the
    // node's domain are asked of the server.
    cgi::setCurrentUser(nullptr, nullptr);
    const struct {
        bool capChecks;
        bool inDomain;
        const char* expected;
    } unloaded[] = {
        {false, true, "1.2.2.4 chkroot=1.14"},
        {true, false, "1.2.2.4 chkroot=1.14"},
        {true, true, "1.2.2.4.2 check=1.7 chkroot=1.14 chkgrp=1.15"},
    };
    // The answers are queued in the order of the questions: the check with its groups, the user,
    // then the domain. The domain is asked for only when the user has the right, so a refusal by
    // right takes two selects and the other cases three.
    for (const auto& c : unloaded) {
        answer(checkBelowGroups());
        O asked("User", peer.session->userId());
        asked.boolean("capChecks", c.capChecks);
        answer(std::move(asked));
        // The server leaves out the login's domain when the node is not
        // below it.
        if (c.capChecks && c.inDomain) {
            answer(std::move(O("Domain", peer.session->domainId()).child(O("Node", "1.5"))));
        } else if (c.capChecks) {
            peer.answer(serial++, new protocol::SelectResp);
        }
        EXPECT_EQ(shown(cgi::config_counterpart_path(at("path=1.1.1.1&node=1.5&check=1.7")),
                        {"check", "chkroot", "chkgrp"}),
                  c.expected);
        EXPECT_EQ(selects(), c.capChecks ? 3u : 2u);
    }
    // Neither a check, an empty one nor a list of them helps without a node: the link goes to the
    // top of the configuration and carries no parameters along.
    for (const char* query : {"path=1.1.1.1&check=", "path=1.1.1.1&check=1.7",
                              "path=1.1.1.1&checks=1.7,1.8", "path=1.1.2.1&check=1.7",
                              "path=1.1.3"}) {
        EXPECT_EQ(shown(cgi::config_counterpart_path(at(query)), {"node", "check"}), "1.2")
            << query;
    }
    // None without a node.
    EXPECT_EQ(selects(), 0u);
}

// The id is put into the text of a query, so it must be refused before a select is sent. The first
// text decodes to 1" } | Node, which would close the string and continue the query. No answer is
// queued, and the count of 0 proves that nothing was asked.
TEST_F(SectionLinks, AMalformedCheckIdNeverReachesTheQueryText) {
    for (const char* check : {"1%22+%7D+%7C+Node", "1.2}", "abc"}) {
        SCOPED_TRACE(check);
        const cgi::pagepath current = at(std::string("path=1.1.1.1&node=1.5&check=") + check);
        EXPECT_THROW(cgi::config_counterpart_path(current), error::EParseError);
    }
    EXPECT_EQ(selects(), 0u);
}

// The siblingName of the group in chkroot picks the status section: netchecks 1.1.2, agentchecks
// 1.1.3, snmpchecks 1.1.4. The pages of a single check add ".1" and carry its id, for which an
// accumulation gives its own 1.9. A group with another name or without children has no section of
// its own and leads to 1.1.1.
TEST_F(SectionLinks, ACheckConfigurationLeadsToItsGroupsStatus) {
    struct Case {
        const char* query;
        const char* sibling;
        bool hasChildren;
        const char* expected;
    };
    const Case cases[] = {
        {"path=1.2.2.4.2&node=1.5&chkroot=1.16&check=1.7", "agentchecks", true,
         "1.1.3.1 checkgroup=1.16 check=1.7"},
        {"path=1.2.2.4&node=1.5&chkroot=1.16", "agentchecks", true, "1.1.3 checkgroup=1.16"},
        {"path=1.2.2.4.8&node=1.5&chkroot=1.16&checkacc=1.9", "snmpchecks", true,
         "1.1.4.1 checkgroup=1.16 check=1.9"},
        {"path=1.2.2.4.12&node=1.5&chkroot=1.16", "netchecks", true, "1.1.2.1 checkgroup=1.16"},
        {"path=1.2.2.4.3&node=1.5&chkroot=1.16", "netchecks", true, "1.1.2 checkgroup=1.16"},
        {"path=1.2.2.4&node=1.5&chkroot=1.16", "custom", true, "1.1.1"},
        {"path=1.2.2.4&node=1.5&chkroot=1.16", "netchecks", false, "1.1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        O root = group("1.16", c.sibling);
        if (c.hasChildren) root.child(O("Check", "1.7"));
        answer(std::move(root));
        EXPECT_EQ(shown(cgi::status_counterpart_path(at(c.query)), {"checkgroup", "check"}),
                  c.expected);
    }
    // Without a chkroot the node's summary is the answer, and no select is scripted for it.
    EXPECT_EQ(shown(cgi::status_counterpart_path(at("path=1.2.2.7&node=1.5")), {"checkgroup"}),
              "1.1.1");
}

O quickLink(const std::string& id, bool visible) {
    O q("QuickLink", id);
    q.boolean("visibleInSubdomains", visible);
    return q;
}

// The order is that of the nearest domain first. P shows its own links even though they are not
// visible in subdomains, then e1 of its parent E and m1 of M. e2 is left out because E does not
// share it, and a1 because A is not an ancestor of P, though a1 is shared.
TEST(QuickLinks, OwnLinksFirstThenThoseTheAncestorsShare) {
    O paris("Domain", "P");
    paris.child(quickLink("p1", false)).child(quickLink("p2", false));
    O europe("Domain", "E");
    europe.child(quickLink("e1", true)).child(std::move(paris)).child(quickLink("e2", false));
    O main("Domain", "M");
    main.child(std::move(O("Domain", "A").child(quickLink("a1", true))))
        .child(std::move(europe))
        .child(quickLink("m1", true));
    const tqlquery::Object tree(main.message());

    std::list<const tqlquery::Object*> links;
    EXPECT_TRUE(cgi::collect_quick_links(tree, "P", links));
    std::string ids;
    for (const auto* link : links) ids += link->id() + " ";
    EXPECT_EQ(ids, "p1 p2 e1 m1 ");

    links.clear();
    EXPECT_TRUE(cgi::collect_quick_links(tree, "M", links));
    // Only m1: links are handed down from ancestors and never up, so those of A, E and P do not
    // appear at M.
    EXPECT_EQ(links.size(), 1u);

    links.clear();
    // A domain that is not in the tree gives false and leaves the list empty, although the search
    // passes shared links such as m1 on its way.
    EXPECT_FALSE(cgi::collect_quick_links(tree, "X", links));
    EXPECT_TRUE(links.empty());
}

}  // namespace
