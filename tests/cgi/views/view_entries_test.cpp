// View entries and their statuses: collecting nested and self-containing
// views, the selects the status fetch sends, the status keys of filtered
// domains, and the two ways of counting by state.
#include "cgi/views/view_entries.h"

#include <gtest/gtest.h>

#include "cgi/view_lookups.h"
#include "cgi/views/view_box.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tests/cgi/views/views_fixture.h"

namespace {

using namespace cgi::views;
using viewstest::O;

class ViewEntries : public viewstest::ViewsTest {};

// Reads the range in map order, so the expected lists check the order of a view's entries and any
// repeats as well as their keys.
std::vector<std::string> keysOf(const ViewEntryMap& entries, const std::string& view) {
    std::vector<std::string> keys;
    const auto range = entries.equal_range(view);
    for (auto it = range.first; it != range.second; ++it)
        keys.push_back(entryStatusKey(it->second));
    return keys;
}

TEST_F(ViewEntries, CollectsNestedViewsOnceAndReadsEveryStatusInOneSelect) {
    // View 1.10 holds a node, a deleted entry, itself and a filtered domain;
    // view 1.11 holds the graphical view 1.12, which the tree lacks and which
    // holds 1.11 again and a second node.
    O view10("View", "1.10");
    // The last argument goes with the kind of object referred to: in this test 0 for a domain, 1
    // for a node, 3 for a view and 4 for a graphical view.
    view10.child(entry("1.10.1", "1.20", 1));
    O deleted("ViewEntry", "1.10.2");
    // With a null reference there is nothing to take a status from, so this entry must drop out:
    // view 1.10 has five children but four keys below.
    deleted.null("entry", 7).enumeration("viewType", viewstest::kViewType, 1);
    view10.child(std::move(deleted));
    view10.child(entry("1.10.3", "1.10", 3));
    O filtered = entry("1.10.4", "1.2", 0);
    // The classes are given in descending order on purpose. The key expected below is
    // 1.2:1.50:1.51, so the same filter yields the same key however its classes are listed.
    filtered.ids("nodeClasses", {"1.51", "1.50"});
    view10.child(std::move(filtered));
    // The same domain without a filter must keep a key of its own, 1.2, or it would share the
    // status of the filtered entry.
    view10.child(entry("1.10.5", "1.2", 0));
    O view11("View", "1.11");
    view11.child(entry("1.11.1", "1.12", 4));
    O domain("Domain", "1.2");
    domain.child(std::move(view10)).child(std::move(view11));
    answer(std::move(domain));
    tqlquery::Select& tree = keep_for_page(send_select("1.2", "."));
    await_select(tree);
    (void)selects();

    O graphical("GraphicalView", "1.12");
    graphical.child(entry("1.12.1", "1.11", 3));
    O node21("GraphicalViewNode", "1.12.2");
    node21.ref("entry", "1.21").enumeration("viewType", viewstest::kViewType, 1);
    graphical.child(std::move(node21));
    answer(std::move(graphical));

    ViewEntryMap entries;
    collectViewEntries(entries, tree.find_result("1.2"));
    // selects() hands back what was sent since its previous call. The tree's own select was
    // drained above, so the one left is the fetch of 1.12; views 1.10 and 1.11 came from the tree.
    auto sent = selects();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.12"});
    EXPECT_EQ(sent[0].pattern, pattern(".$ > GraphicalViewNode[entry, viewType, nodeClasses]"));
    // The view stays in its own list as a plain entry; collecting must not descend into it again.
    EXPECT_EQ(keysOf(entries, "1.10"),
              (std::vector<std::string>{"1.20", "1.10", "1.2:1.50:1.51", "1.2"}));
    EXPECT_EQ(keysOf(entries, "1.11"), std::vector<std::string>{"1.12"});
    EXPECT_EQ(keysOf(entries, "1.12"), (std::vector<std::string>{"1.11", "1.21"}));

    // The filtered domain: the hierarchy, then its own select; the nodes in
    // states 10, 12, 1 and 13 make it an alert.
    hierarchy(nodeClass("1.50", "Web"), nodeClass("1.51", "Linux"));
    O nodes("Domain", "1.2");
    nodes.child(withStatus("Node", "1.30", 10)).child(withStatus("Node", "1.31", 12));
    O sub("Domain", "1.5");
    // The worst state sits one domain further down, so the expected 13 is reached only if the
    // count goes into subdomains.
    sub.child(withStatus("Node", "1.32", 1)).child(withStatus("Node", "1.33", 13));
    nodes.child(std::move(sub));
    answer(std::move(nodes));
    // The plain ones: a domain, two nodes; a ScoreInfo counts only while no
    // StatusInfo set a status.
    O plainDomain = withStatus("Domain", "1.2", 1);
    O node20("Node", "1.20");
    // The ScoreInfo comes first here and is the higher value, yet the StatusInfo replaces it: 13,
    // then 12, gives 12.
    node20.child(scoreInfo(13)).child(statusInfo(12));
    O node21status("Node", "1.21");
    // A StatusInfo of 0 counts as no status set, so the ScoreInfo after it still gets in and the
    // result is 11.
    node21status.child(statusInfo(0)).child(scoreInfo(11));
    std::vector<O> roots;
    roots.push_back(std::move(plainDomain));
    roots.push_back(std::move(node20));
    roots.push_back(std::move(node21status));
    answer(std::move(roots));

    EntryStatusMap statuses;
    // Answers are used up in the order they were queued, so the order above has to match the
    // sending order: hierarchy, filtered domain, then the plain objects together.
    fetchEntryStatuses(statuses, entries);
    sent = selects();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.1"});
    EXPECT_EQ(sent[1].roots, std::vector<std::string>{"1.2"});
    // Each class has its own intersects test, joined by "and", so a node must match both. One set
    // holding both classes would accept a node that matches either.
    EXPECT_EQ(sent[1].pattern,
              pattern("Domain* > Domain{id=\"1.1\"} > Domain* > Node{nodeClasses intersects "
                      "{\"1.50\"} and nodeClasses intersects {\"1.51\"}} > (StatusInfo[worst] | "
                      "ScoreInfo[status])"));
    // Views are not among the roots, since their status is worked out from their entries.
    EXPECT_EQ(sent[2].roots, (std::vector<std::string>{"1.2", "1.20", "1.21"}));
    EXPECT_EQ(sent[2].pattern, pattern(". > (StatusInfo[worst] | ScoreInfo[status])"));
    EXPECT_EQ(statuses.at("1.2:1.50:1.51"), 13);
    EXPECT_EQ(statuses.at("1.2"), 1);
    EXPECT_EQ(statuses.at("1.20"), 12);
    EXPECT_EQ(statuses.at("1.21"), 11);

    EXPECT_EQ(viewStatus("1.10", entries, statuses), 13);
    // 1.11 leads to 1.12, which leads back to 1.11 and to node 1.21. The way back must end without
    // adding anything, leaving the node's 11.
    EXPECT_EQ(viewStatus("1.11", entries, statuses), 11);  // through 1.12
    int32_t ok = 0, warning = 0, alert = 0;
    countViewBoxStates("1.10", entries, statuses, ok, warning, alert);
    // 1.20 warning, itself alert, the filtered domain alert, the domain OK.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(warning, 1);
    EXPECT_EQ(alert, 2);
}

TEST_F(ViewEntries, AnEmptyViewHasNoChecksAndTheStatusSelectIsStillSent) {
    answer(O("View", "1.10"));
    // The status select goes out even with no roots, so it needs an answer too.
    answer(std::vector<O>{});
    ViewEntryMap entries;
    fetchViewEntries(entries, "1.10", "ViewEntry");
    EntryStatusMap statuses;
    fetchEntryStatuses(statuses, entries);
    const auto sent = selects();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].roots.empty());
    // With no entries the worst status stays at 0, the lowest value.
    EXPECT_EQ(viewStatus("1.10", entries, statuses), 0);
    int32_t ok = 0, warning = 0, alert = 0;
    countViewBoxStates("1.10", entries, statuses, ok, warning, alert);
    EXPECT_EQ(ok + warning + alert, 0);
}

TEST_F(ViewEntries, ViewsThatHoldEachOtherAreFetchedOnce) {
    O a("View", "1.10");
    a.child(entry("1.10.1", "1.11", 3)).child(entry("1.10.2", "1.10", 3));
    answer(std::move(a));
    O b("View", "1.11");
    b.child(entry("1.11.1", "1.10", 3)).child(entry("1.11.2", "1.20", 1));
    answer(std::move(b));
    ViewEntryMap entries;
    fetchViewEntries(entries, "1.10", "ViewEntry");
    // Three entries refer to these two views, yet each view is fetched a single time.
    EXPECT_EQ(selects().size(), 2u);
    // The map holds the node alone. Both views must reach 12 through their entries, whichever end
    // of the loop is asked first.
    const EntryStatusMap statuses{{"1.20", 12}};
    EXPECT_EQ(viewStatus("1.10", entries, statuses), 12);
    EXPECT_EQ(viewStatus("1.11", entries, statuses), 12);
}

TEST_F(ViewEntries, AMissingViewFailsTheFetch) {
    answer(std::vector<O>{});
    ViewEntryMap entries;
    EXPECT_THROW(fetchViewEntries(entries, "1.10", "ViewEntry"), errors::selecterror);
    // Text that is no object id fails with a different exception from a well-formed id that finds
    // nothing.
    EXPECT_THROW(fetchViewEntries(entries, "1\"}|x", "ViewEntry"), error::EParseError);
}

TEST_F(ViewEntries, AFilteredDomainWithAClassGoneHasNoChecksAndSendsNothing) {
    hierarchy(nodeClass("1.50", "Web"));
    // Class 1.59 is not in the hierarchy. A node has to match all the filter's classes, so none
    // could qualify, and a null pointer stands for "no select".
    EXPECT_EQ(filteredDomainStatusSelect("1.2", {"1.50", "1.59"}), nullptr);
    EXPECT_EQ(selects().size(), 1u);  // the hierarchy alone
}

TEST(FilteredCounts, YetUnknownRaisesWorstButCountsNowhere) {
    struct Case {
        uint32_t status;
        int ok, warning, alert;
    };
    // Status 10 lifts the worst value to 10 but adds to none of the three counts, so the counts
    // can sum to less than the number of nodes. 9 and 11 both count as OK.
    for (const Case& c : {Case{0, 1, 0, 0}, Case{9, 1, 0, 0}, Case{10, 0, 0, 0}, Case{11, 1, 0, 0},
                          Case{12, 0, 1, 0}, Case{13, 0, 0, 1}}) {
        O domain("Domain", "1.2");
        O node("Node", "1.30");
        node.child(viewstest::ViewsTest::statusInfo(c.status));
        domain.child(std::move(node));
        const tqlquery::Object object(domain.message());
        int32_t worst = 0, ok = 0, warning = 0, alert = 0;
        countFilteredDomainStatuses(object, worst, ok, warning, alert);
        EXPECT_EQ(worst, static_cast<int32_t>(c.status));
        EXPECT_EQ(ok, c.ok) << c.status;
        EXPECT_EQ(warning, c.warning) << c.status;
        EXPECT_EQ(alert, c.alert) << c.status;
    }
}

TEST(ViewBoxStateFilter, ShowsEachStateByItsToggle) {
    struct Case {
        const char* query;
        int32_t status;
        bool shown;
    };
    // A toggle that is absent shows the box. Turning green off hides 1 and 10, yellow 11 and 12,
    // red 13. Status 11 is therefore yellow here although the filtered count takes it as OK. Near
    // neighbours stay visible: 3 without downtime, 4 without dependent.
    const Case cases[] = {
        {"", 0, true},
        {"reports=off", 0, false},
        {"reports=off", 1, true},
        {"reports=off", 12, true},
        {"reports=off", 13, true},
        {"", 10, true},
        {"green=off", 10, false},
        {"green=off", 1, false},
        {"yellow=off", 11, false},
        {"yellow=off", 12, false},
        {"yellow=on", 11, true},
        {"red=off", 13, false},
        {"downtime=off", 2, false},
        {"downtime=off", 8, false},
        {"downtime=off", 3, true},
        {"dependent=off", 9, false},
        {"dependent=off", 4, true},
    };
    for (const Case& c : cases) {
        const cgi::pagepath path = cgi::pagepath::fromQuery(std::string("path=1.3.4&") + c.query);
        EXPECT_EQ(shouldDisplayBox(path, c.status), c.shown) << c.query << " " << c.status;
    }
    const cgi::pagepath path = cgi::pagepath::fromQuery("path=1.3.4");
    // A status outside 0 to 13 throws even when no toggle is given, rather than being shown by
    // default.
    EXPECT_THROW(shouldDisplayBox(path, 14), error::EFatal);
    EXPECT_THROW(shouldDisplayBox(path, -1), error::EFatal);
}

TEST(ViewBoxGridLayout, PlacesBoxesByColumnsAndCollapsesGaps) {
    cgi::content* a = new cgi::nbsp();
    cgi::content* b = new cgi::nbsp();
    cgi::content* c = new cgi::nbsp();
    ViewBoxGrid kept(3, false);
    // The cast is needed because a bare nullptr has another type, and the braced list could not be
    // deduced.
    for (cgi::content* box : {a, static_cast<cgi::content*>(nullptr), b, c}) kept.add(box);
    ASSERT_EQ(kept.rows().size(), 2u);
    EXPECT_EQ(kept.rows()[0], (std::vector<cgi::content*>{a, nullptr, b}));
    EXPECT_EQ(kept.rows()[1], std::vector<cgi::content*>{c});
    EXPECT_TRUE(kept.columnUsed(0));
    // Column 1 received just the gap, and the second row ends at column 0, so the column counts as
    // unused.
    EXPECT_FALSE(kept.columnUsed(1));
    EXPECT_TRUE(kept.columnUsed(2));

    ViewBoxGrid collapsed(3, true);
    for (cgi::content* box : {a, static_cast<cgi::content*>(nullptr), b, c}) collapsed.add(box);
    ASSERT_EQ(collapsed.rows().size(), 2u);
    // The gap takes no cell when collapsing, so b and c move up and fill the row.
    EXPECT_EQ(collapsed.rows()[0], (std::vector<cgi::content*>{a, b, c}));
    // Three boxes fill the first row exactly, yet an empty second row exists; code that walks
    // rows() has to cope with it.
    EXPECT_TRUE(collapsed.rows()[1].empty());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(collapsed.columnUsed(i));
}

TEST(ViewLookups, FindsByIdAndChildByClass) {
    O root("Domain", "1.2");
    O node("Node", "1.30");
    node.child(O("ScoreInfo", "1.30.1"));
    root.child(std::move(node));
    const tqlquery::Object tree(root.message());
    // This must be a fatal assertion, since the pointer is dereferenced below.
    ASSERT_NE(findObjectById(tree, "1.30"), nullptr);
    EXPECT_EQ(findObjectById(tree, "1.31"), nullptr);
    const tqlquery::Object& found = *findObjectById(tree, "1.30");
    EXPECT_EQ(childOfClass(found, "ScoreInfo").id(), "1.30.1");
    // childOfClass returns a reference and cannot report a miss with null, so it throws. The try
    // block, unlike EXPECT_THROW, lets the test check the message too.
    try {
        (void)childOfClass(found, "StatusInfo");
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Expected subclass StatusInfo not found.");
    }
}

}  // namespace
