// Page 1.2: the two tree queries, the rows per kind, the marker column,
// the selection groups and buttons, the "Add new" pane and the handheld
// labels, against a scripted peer.
#include <gtest/gtest.h>

#include "cgi/config/config_pages.h"
#include "cgi/query_requests.h"
#include "tests/cgi/config/config_support.h"

namespace {

using configtest::compact;
using configtest::count;
using configtest::has;
using configtest::hrefs;
using configtest::O;
using configtest::rowsOf;
using configtest::tableAt;

// Turns a query string as it stands in an address into the page path the page functions take, so
// each test can name its page the way a link would.
cgi::pagepath at(const std::string& query) { return cgi::pagepath::fromQuery(query); }

// A Node carrying the three properties the tree query asks of nodes. The class list stays empty;
// `depends` is what can bring a dependency icon to the node's row, and without it the node has
// none.
O node(const std::string& id, const std::string& label,
       const std::list<std::string>& depends = {}) {
    O o("Node", id);
    o.text("treeLabel", label).ids("nodeClasses", {}).ids("dependsOn", depends);
    return o;
}

// Any other kind of object with its label. The flags matter to the page: in these tests 4 stands
// on read-only objects and 2 on templates, so 6 is a read-only template, and 0 leaves a plain
// writable object.
O labelled(const std::string& kind, const std::string& id, const std::string& label,
           uint32_t flags = 0) {
    O o(kind, id);
    o.text("treeLabel", label).flags(flags);
    return o;
}

// The session's domain 1.2 with one of every kind, in no order.
O everyKind() {
    // The kinds are mixed on purpose: rows in the right order can then only come from the page's
    // own sorting. Each kind that is filtered has a pair here, such as the node web01 beside the
    // read-only one, and alice beside root.
    O top = labelled("Domain", "1.2", "Top");
    top.child(labelled("Report", "4.3", "weekly"))
        .child(node("3.1", "web01"))
        .child(labelled("NetworkScan", "4.4", "scan"))
        .child(node("3.2", "readonly").flags(4))
        .child(labelled("User", "4.1", "alice"))
        .child(labelled("User", "4.7", "root", 4))
        .child(labelled("Domain", "1.2.9", "Sub", 4))
        .child(labelled("AlertGroup", "4.2", "ops"))
        .child(labelled("DomainExport", "4.5", "exp"))
        .child(labelled("MountPoint", "4.6", "mnt"))
        .child(O("MountPoint", "0.1").flags(2))
        .child(O("DomainExport", "0.2").flags(6));
    return top;
}

// The answer to the second query, rooted at 1.1 as that query is. It holds the session's domain
// but no NodeClass, so nothing on the rendered page comes from a class.
O classes() {
    O root("Domain", "1.1");
    root.child(O("Domain", "1.2"));
    return root;
}

// Runs the page function against answers that are queued beforehand. The peer matches answers to
// requests by serial, so the fixture counts them itself; a test that calls the page function
// directly has to queue its answers from serial 0 on.
class ConfigTree : public configtest::PageTest {
  protected:
    std::string tree(const std::string& query, O&& domains,
                     const cgi::Style& style = cgi::kNormalStyle) {
        // The page is built as an argument of compact(), before compact() sets the style itself,
        // so the style has to be in place here for the building step too.
        cgi::presetStyle(style);
        // The order is fixed: the tree query takes the first serial and the node-class query the
        // next. Both answers must be queued before the page is built, since it reads them while
        // building.
        answer(serial_++, std::move(domains));
        answer(serial_++, classes());
        return compact(config::configuration_tree(at(query)), style);
    }

  private:
    // Goes up by two with each tree() call, so a second call in the same test answers serials 2
    // and 3. Every test gets a new fixture and starts again at 0.
    int32_t serial_ = 0;
};

// The markup is dropped here; only what went out to the peer counts.
TEST_F(ConfigTree, SendsTheTwoQueriesOneAfterTheOther) {
    tree("path=1.2&domain=1.2", everyKind());
    // The node-class query left after the tree query's answer was read.
    EXPECT_LT(peer.stream().writtenBeforeFirstRead, peer.stream().written.size());
    const auto sent = sentSelects();
    // Fatal on a mismatch, because the lines below index both entries.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].root, "1.2");
    // The expected text is parsed and dumped by the same code as the sent pattern, so spacing and
    // line breaks in it make no difference, only the structure does.
    EXPECT_EQ(sent[0].pattern,
              pattern("Domain*[treeLabel] > Domain$[treeLabel] { id = \"1.2\" } > "
                      "(Domain$[treeLabel] > (NodeClassConflict | Domain* > NodeClassConflict) | "
                      "Node[treeLabel, nodeClasses, dependsOn] | User[treeLabel] | "
                      "AlertGroup[treeLabel] | Report[treeLabel] | NetworkScan[treeLabel] | "
                      "NodeClassConflict[node] | DomainExport[treeLabel]| MountPoint[treeLabel]| "
                      "MountPoint# | DomainExport#)"));
    EXPECT_EQ(sent[1].root, "1.1");
    EXPECT_EQ(sent[1].pattern,
              pattern("Domain* > (Domain${id=\"1.2\"} > NodeClass[longLabel, inheritsFrom, "
                      "autoPromote, hasIcon] : NodeClass[longLabel, inheritsFrom, autoPromote, "
                      "hasIcon])"));
}

// No user is set in this test, and the page then shows what the capability test below sees
// disappear, such as the "NodeClasses" row.
TEST_F(ConfigTree, RowsByKindWritableOnesOnlyButEverySubdomain) {
    const std::string html = tree("path=1.2", everyKind());
    // Kinds in their order, each sorted by label; read-only objects other
    // than subdomains and every template are left out.
    std::vector<std::size_t> places;
    // Takes the first position of every label, in the expected row order. Rising positions then
    // prove the order of the kinds.
    for (const char* label : {">Sub<", ">web01", ">exp", ">mnt", ">alice", ">ops", ">weekly",
                              ">scan<", ">NodeClasses<"}) {
        places.push_back(html.find(label));
        ASSERT_NE(places.back(), std::string::npos) << label << html;
    }
    for (std::size_t i = 1; i < places.size(); ++i) EXPECT_LT(places[i - 1], places[i]) << i;
    EXPECT_FALSE(has(html, "readonly"));
    EXPECT_FALSE(has(html, ">root"));
    // Subdomains and nodes have check boxes with their selection element.
    EXPECT_TRUE(has(html, "value=\"1.2.9:v\"")) << html;
    // With the total of two below, these values show that the subdomain and the writable node have
    // boxes and the other kinds have none.
    EXPECT_TRUE(has(html, "value=\"3.1:v\""));
    EXPECT_EQ(count(html, "name=\"selection\""), 2u);
    // No conflict and no dependency: no marker column.
    EXPECT_EQ(count(html, "leftbordered"), 2u);
    EXPECT_FALSE(has(html, "config_warning.png"));

    const auto links = hrefs(html);
    // Matches a part of the address, so parameters before or after it don't matter. hrefs() has
    // already turned "&amp;" into "&", which is why the targets are written with a plain "&".
    auto linked = [&links](const std::string& part) {
        for (const std::string& l : links) {
            if (has(l, part)) return true;
        }
        return false;
    };
    // Each kind passes its id in a parameter of its own: `node`, `user`, `group` and so on. Sub
    // carries flag 4 and still gets its links, in line with its row being kept.
    for (const char* target : {"path=1.2.1.4&cfgdomain=1.2",
                               "path=1.2&domain=1.2.9",
                               "path=1.2.1.4&cfgdomain=1.2.9",
                               "path=1.2.1.3&cfgdomain=1.2.9",
                               "path=1.2.2.4&node=3.1",
                               "path=1.2.2.5&node=3.1",
                               "path=1.2.2.3&node=3.1",
                               "path=1.2.10.2&export=4.5",
                               "path=1.2.10.3&export=4.5",
                               "path=1.2.9.2&mount=4.6",
                               "path=1.2.9.3&mount=4.6",
                               "path=1.2.3.2&user=4.1",
                               "path=1.2.3.3&user=4.1",
                               "path=1.2.4.2&group=4.2",
                               "path=1.2.4.3&group=4.2",
                               "path=1.2.5.2.2&report=4.3",
                               "path=1.2.5.3&report=4.3",
                               "path=1.2.7.1.2&networkscan=4.4",
                               "path=1.2.7.2&networkscan=4.4",
                               "path=1.2.6",
                               "path=1.2.7.1"}) {
        EXPECT_TRUE(linked(target)) << target;
    }
    // The shown domain's own label is no link.
    for (const std::string& l : links) EXPECT_NE(l, "index.cgi?path=1.2&domain=1.2");
    // The whole tree posts to the selection actions.
    EXPECT_TRUE(has(html, "<form method=\"post\" action=\"index.cgi?path=1.2.8")) << html;
}

TEST_F(ConfigTree, ButtonsStartDisabledAndFollowTheirGroups) {
    const std::string html = tree("path=1.2", everyKind());
    // The closing quote is left out of the search, so a name that goes on after this prefix is
    // found as well.
    for (const char* name : {"move_sel", "del_sel", "class_sel", "depend_sel"}) {
        EXPECT_TRUE(has(html, std::string("name=\"") + name)) << name;
    }
    for (const char* file :
         {"move.png", "delete.png", "nodeclasses_selected.png", "dependencies_selected.png"}) {
        EXPECT_TRUE(has(html, file)) << file;
    }
    // One "gbd" for each of the four buttons: all of them start out disabled.
    EXPECT_EQ(count(html, "class=\"gbd\""), 4u) << html;
    EXPECT_TRUE(has(html, "name=\"seldomains\""));
    EXPECT_TRUE(has(html, "name=\"selnodes\""));
    EXPECT_EQ(count(html, "invisible"), 2u);
    EXPECT_TRUE(has(html, "auto-discovery.png"));
}

// Sub gets its warning from a conflict two levels down, in Deeper, and web02 from conflict 8.2,
// which refers to it. Conflict 8.3 has a null node and marks no row, so there are two warnings,
// not three. web01 gets the dependency icon though 3.9 is not in the answer.
TEST_F(ConfigTree, ConflictsAndDependenciesBringTheMarkerColumn) {
    O top = labelled("Domain", "1.2", "Top");
    top.child(
           labelled("Domain", "1.2.9", "Sub")
               .child(labelled("Domain", "1.2.9.1", "Deeper").child(O("NodeClassConflict", "8.1"))))
        .child(labelled("Domain", "1.2.8", "Calm"))
        .child(node("3.1", "web01", {"3.9"}))
        .child(node("3.2", "web02"))
        .child(O("NodeClassConflict", "8.2").ref("node", "3.2"))
        .child(O("NodeClassConflict", "8.3").null("node", 7));
    const std::string html = tree("path=1.2", std::move(top));
    // One more than on a page without markers, where the count is 2.
    EXPECT_EQ(count(html, "leftbordered"), 3u);
    EXPECT_EQ(count(html, "config_warning.png"), 2u) << html;
    EXPECT_EQ(count(html, "dependency_in.png"), 1u);
    EXPECT_TRUE(has(html, "Click to see details of the configuration conflicts"));
    EXPECT_TRUE(has(html, "Click here to see or change the dependencies for this node"));
    const auto links = hrefs(html);
    // Counts links instead of just finding one, because a row with a conflict has a second link to
    // the same place, while Calm has its label only.
    auto linkedTimes = [&links](const std::string& part) {
        std::size_t n = 0;
        for (const std::string& l : links) n += has(l, part) ? 1 : 0;
        return n;
    };
    // The subdomain's label and its conflict icon lead into it.
    EXPECT_EQ(linkedTimes("path=1.2&domain=1.2.9"), 2u);
    EXPECT_EQ(linkedTimes("path=1.2&domain=1.2.8"), 1u);
    EXPECT_EQ(linkedTimes("path=1.2.2.9&node=3.2"), 1u);
    EXPECT_EQ(linkedTimes("path=1.2.8.4&node=3.1&selection=3.1:v"), 1u);
}

// The ids don't follow the nesting: Paris is 5.7 below 1.2.5. The path therefore has to come from
// the parents in the answer and can't be read off the id.
TEST_F(ConfigTree, AncestorsAreLinksAboveTheShownDomain) {
    O chain = labelled("Domain", "1.2", "Top");
    chain.child(labelled("Domain", "1.2.5", "Europe")
                    .child(labelled("Domain", "5.7", "Paris").child(node("3.1", "web01"))));
    const std::string html = tree("path=1.2&domain=5.7", std::move(chain));
    const auto links = hrefs(html);
    ASSERT_GE(links.size(), 3u);
    EXPECT_TRUE(has(links[0], "path=1.2&domain=1.2")) << links[0];
    EXPECT_TRUE(has(links[1], "path=1.2&domain=1.2.5")) << links[1];
    // The third link is already an action on Paris, so its label was passed over without a link,
    // unlike those of its two ancestors.
    EXPECT_TRUE(has(links[2], "path=1.2.1.4&cfgdomain=5.7")) << links[2];
    EXPECT_TRUE(has(html, "Paris"));
    // Three path rows (two ancestors and the shown domain), then the node
    // and the "NodeClasses" row.
    EXPECT_EQ(count(html, "<tr id=\"optree"), 5u);
    EXPECT_EQ(count(html, "tree_folder_open.png"), 3u);
    // The form keeps the shown domain.
    EXPECT_TRUE(has(html, "action=\"index.cgi?path=1.2.8&amp;domain=5.7")) << html;
}

// With 5.7 asked for, Top can only be a step on the way down and must have one child. Europe and
// Asia side by side leave no single path.
TEST_F(ConfigTree, AChainWithAnAncestorOfTwoChildrenIsAServerFault) {
    O chain = labelled("Domain", "1.2", "Top");
    chain.child(labelled("Domain", "1.2.5", "Europe")).child(labelled("Domain", "1.2.6", "Asia"));
    // Queued before EXPECT_EXIT, which runs its statement in a child process that needs the answer
    // too. One answer is enough, as the request ends before the second query.
    answer(0, std::move(chain));
    // The answer's fault ends the request with the error page, not the process.
    EXPECT_EXIT(config::configuration_tree(at("path=1.2&domain=5.7")), ::testing::ExitedWithCode(1),
                "");
}

TEST_F(ConfigTree, ForgedOrForeignDomains) {
    // The value decodes to 1"}|Domain*, which would end the quoted id inside the query text. It is
    // refused while the address is read, so no select goes out and the next request still has
    // serial 0.
    EXPECT_THROW(config::configuration_tree(at("path=1.2&domain=1%22%7D%7CDomain*")),
                 error::EParseError);
    EXPECT_TRUE(peer.sent().empty());
    // A domain outside the session's: the answer lacks the session's domain.
    answerNothing(0);
    EXPECT_THROW(config::configuration_tree(at("path=1.2&domain=7.7")), errors::selecterror);
}

TEST_F(ConfigTree, CapabilitiesDecideLinksButtonsAndCreateItems) {
    // Has to come before tree(), because the page looks at the current user while it is built.
    loginAs({"capDomains"});
    const std::string html = tree("path=1.2", everyKind());
    EXPECT_FALSE(has(html, ">NodeClasses<"));
    EXPECT_FALSE(has(html, "auto-discovery.png"));
    EXPECT_FALSE(has(html, "move_sel"));
    EXPECT_FALSE(has(html, "depend_sel"));
    EXPECT_FALSE(has(html, "path=1.2.2.1"));
    EXPECT_TRUE(has(html, "path=1.2.1.1")) << html;
    // The boxes don't depend on the node capability: web01 keeps its box beside Sub's.
    EXPECT_EQ(count(html, "name=\"selection\""), 2u);

    // No capability and no writable template: no pane at all.
    loginAs({});
    // Holds no template, since a writable one would be enough to bring the pane back.
    O bare = labelled("Domain", "1.2", "Top");
    bare.child(node("3.1", "web01"));
    const std::string none = tree("path=1.2", std::move(bare));
    EXPECT_FALSE(has(none, "Add new"));
    EXPECT_FALSE(has(none, "buttonmenuitem"));
    EXPECT_FALSE(has(none, "path=1.2.1.3")) << none;
    EXPECT_FALSE(has(none, "path=1.2.1.4"));
    // Copying stays on offer to a user without any capability.
    EXPECT_TRUE(has(none, "[Copy]"));
}

// Five items come without a user being set, and the two writable templates add Mount and Export.
// Seven items at three to a row give rows of 3, 3 and 1.
TEST_F(ConfigTree, CreateItemsComeThreeToARow) {
    O top = labelled("Domain", "1.2", "Top");
    top.child(O("MountPoint", "0.1").flags(2)).child(O("DomainExport", "0.2").flags(2));
    const std::string html = tree("path=1.2", std::move(top));
    const auto rows = rowsOf(tableAt(html, "class=\"createbuttons\""));
    ASSERT_EQ(rows.size(), 3u) << html;
    EXPECT_EQ(count(rows[0], "class=\"buttonmenuitem\""), 3u);
    EXPECT_EQ(count(rows[1], "class=\"buttonmenuitem\""), 3u);
    EXPECT_EQ(count(rows[2], "class=\"buttonmenuitem\""), 1u);
    std::vector<std::size_t> places;
    for (const char* item :
         {">Node<", ">Report<", ">Domain<", ">User<", ">Group<", ">Mount<", ">Export<"}) {
        places.push_back(html.find(item));
        ASSERT_NE(places.back(), std::string::npos) << item;
    }
    for (std::size_t i = 1; i < places.size(); ++i) EXPECT_LT(places[i - 1], places[i]);
    EXPECT_TRUE(has(html, "path=1.2.9.1"));
    EXPECT_TRUE(has(html, "path=1.2.10.1"));
    EXPECT_TRUE(has(html, "tree_report.png"));
    EXPECT_TRUE(has(html, "Add new"));
}

// The width is 18 at the top and falls by 3 a level, but not below 3: 18, 15, 12, 9, 6, 3, 3.
// Shorter labels are padded with spaces ("Two" to 12), longer ones are cut so that the dots fit
// in: "Level one domain" at 15 keeps 12 characters and three dots, and "Level five" at 3 is dots
// alone.
TEST_F(ConfigTree, HandheldLabelsLoseThreeCharactersALevelDownToThree) {
    // Seven levels: the session's domain and six below it, the last shown.
    O levels[7] = {labelled("Domain", "1.2", "Level zero domain"),
                   labelled("Domain", "2.1", "Level one domain"),
                   labelled("Domain", "2.2", "Two"),
                   labelled("Domain", "2.3", "Level three"),
                   labelled("Domain", "2.4", "Four"),
                   labelled("Domain", "2.5", "Level five"),
                   labelled("Domain", "2.6", "Six")};
    levels[6].child(node("3.1", "A node label that is long"));
    // Nested from the inside out, so that each level already holds everything below it when it
    // goes into its parent.
    for (int i = 5; i >= 0; --i) levels[i].child(levels[i + 1]);
    const std::string html = tree("path=1.2&domain=2.6", std::move(levels[0]), cgi::kPdaStyle);
    for (const char* label : {">Level zero domain <", ">Level one do...<", ">Two         <",
                              ">Level ...<", ">Four  <", ">...<", ">Six<"}) {
        EXPECT_TRUE(has(html, label)) << label << html;
    }
    // The node sits below the last level, where the width is 3, so no start of its label can be
    // left.
    EXPECT_FALSE(has(html, "A node label"));
}

}  // namespace
