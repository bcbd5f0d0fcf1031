// The view editors against the scripted server: the updates of a move, the
// box view editor's grid in its states, the insert pages and their add
// steps, the maintenance pages' way back, and the graphical view editor
// with its move page and save step.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "cgi/comquery.h"
#include "cgi/request.h"
#include "cgi/views/box_view_editor.h"
#include "cgi/views/graphical_view_editor.h"
#include "cgi/views/move_view_entry.h"
#include "cgi/views/view_insert.h"
#include "cgi/views/view_maintenance.h"
#include "cgi/widgets/page.h"
#include "common/errors.h"
#include "tests/cgi/views/views_fixture.h"
#include "tql/value_codec.h"

namespace {

using namespace cgi::views;
using statustest::count;
using statustest::has;
using statustest::inOrder;
using viewstest::O;

// One update as sent: id, version and each property's value (null when
// it has none).
struct SentUpdate {
    std::string id;
    std::string version;
    // The wide type holds both signed positions and unsigned coordinates without loss. A property
    // sent as null has a pair with an empty value; one that was not sent has no pair at all.
    std::vector<std::pair<std::string, std::optional<int64_t>>> values;
    // Compares the values as a sequence, so the order in which the properties were sent counts
    // too.
    bool operator==(const SentUpdate&) const = default;
};
// Lets a failed comparison print readably: a parked entry appears as "1.10.1@e1 position=null".
std::ostream& operator<<(std::ostream& out, const SentUpdate& u) {
    out << u.id << "@" << u.version;
    for (const auto& [name, value] : u.values) {
        out << " " << name << "=" << (value ? std::to_string(*value) : "null");
    }
    return out;
}

// Tests play the server by queueing answers before they call the page. The answers must stand in
// the order in which the code will send its requests, selects and writes alike, since each takes
// the next serial number.
class ViewEditor : public viewstest::ViewsTest {
  protected:
    void SetUp() override {
        ViewsTest::SetUp();
        // Write permission is global state. It is granted for each test here and withdrawn in
        // TearDown, so it does not stay on for tests of other fixtures.
        comquery::grantWrites(true);
        cgi::formFields().clear();
    }
    void TearDown() override {
        // Posted fields are global too; left in place, the coordinates of one save test would be
        // read by the next.
        cgi::formFields().clear();
        comquery::grantWrites(false);
        ViewsTest::TearDown();
    }
    // The version given here is what a second update of the same entry has to send. The switch
    // test relies on it: the move parks with e1, gets e2 back and must finish with e2.
    void updated(const std::string& version) {
        auto* answer = new protocol::UpdateResp;
        answer->newVersion = version;
        peer.answer(serial++, answer);
    }
    // The id given here is the one the page goes on with, as in the node class test, where the new
    // 1.10.9 is selected next.
    void created(const std::string& id) {
        auto* answer = new protocol::CreateResp;
        answer->newId = id;
        answer->newVersion = "1";
        peer.answer(serial++, answer);
    }
    // Answers the next request with an error code in place of a result. The pages turn the code
    // into text with tql::errorString, so tests compare against that and not against fixed
    // wording.
    void refused(int32_t code) {
        auto* answer = new protocol::ErrorResp;
        answer->code = code;
        peer.answer(serial++, answer);
    }
    // A select that succeeds and finds no object, in contrast to refused().
    void nothing() { answer(std::vector<O>{}); }

    // The writes sent since the last call (selects are dropped).
    struct Sent {
        std::vector<SentUpdate> updates;
        std::vector<std::pair<std::string, std::string>> creates;  // parent, class
        // Runs parallel to creates: the names at index i belong to the create at index i.
        std::vector<std::vector<std::string>> createdProperties;
    };
    // Updates and creates land in separate lists, so the order between the two kinds is lost, as
    // is the place of the selects. A test that needs the mixed order has to read peer.sent()
    // itself.
    Sent writes() {
        Sent out;
        for (const auto& message : peer.sent()) {
            const auto* request = dynamic_cast<const protocol::Request*>(message.get());
            if (request == nullptr) continue;
            if (const auto* u = dynamic_cast<const protocol::UpdateReq*>(request->req.get())) {
                SentUpdate s{u->id, u->version, {}};
                for (const auto& p : u->properties) {
                    std::optional<int64_t> value;
                    // Checked before decoding, because a null property has no number to read; the
                    // value then stays empty.
                    if (!tql::holdsNull(*p)) {
                        // The type decides how the number is read: code 3 is signed, as positions
                        // are, and the rest is read as unsigned, as coordinates are. An update
                        // with a text property would need a branch of its own here.
                        if (tql::typeCode(p->type) == 3) {
                            int32_t v = 0;
                            tql::decode(*p, 3u, v);
                            value = v;
                        } else {
                            uint32_t v = 0;
                            tql::decode(*p, 2u, v);
                            value = v;
                        }
                    }
                    s.values.emplace_back(p->name, value);
                }
                out.updates.push_back(s);
            } else if (const auto* c =
                           dynamic_cast<const protocol::CreateReq*>(request->req.get())) {
                out.creates.emplace_back(c->parentId, c->className);
                std::vector<std::string> names;
                // Of a create only the property names are kept, so tests can check which
                // properties were set and in what order, but not their values.
                for (const auto& p : c->properties) names.push_back(p->name);
                out.createdProperties.push_back(names);
            }
        }
        return out;
    }
    // A negative position makes an entry without a place, a null property; -1, -3 and -4 all give
    // the same message.
    static O entryAt(const std::string& id, const std::string& version, int32_t position) {
        O e("ViewEntry", id);
        e.version(version);
        if (position < 0) {
            e.null("position", 3);
        } else {
            e.integer("position", position);
        }
        return e;
    }
    static cgi::pagepath path(const std::string& query) {
        return cgi::pagepath::fromQuery("path=" + query);
    }
};

TEST_F(ViewEditor, MovesSendTheirUpdatesInOrder) {
    using V = std::vector<std::pair<std::string, std::optional<int64_t>>>;
    // Shortens the expected lists: at(5) is a single position property with the value 5,
    // at(std::nullopt) one that is sent as null.
    const auto at = [](std::optional<int64_t> p) { return V{{"position", p}}; };
    // Free target: one update.
    answer(entryAt("1.10.1", "e1", 1));
    // The search for entries at the target finds none, so nothing has to make room and the entry
    // needs no parking.
    nothing();
    updated("e2");
    // A null result means that the move went through; otherwise the function returns the error
    // content to show.
    EXPECT_EQ(moveViewEntry(5, "1.10.1", "1.10"), nullptr);
    EXPECT_EQ(writes().updates, (std::vector<SentUpdate>{{"1.10.1", "e1", at(5)}}));

    // A switch of 2 and 5: park, the other to 2, the moved one to 5 with
    // the version the first update gave back.
    answer(entryAt("1.10.1", "e1", 2));
    {
        O view("View", "1.10");
        view.child(entryAt("1.10.2", "o1", 5));
        answer(std::move(view));
    }
    // One answer for each of the three writes. Parking comes first, so that the two entries do not
    // hold the same place at any point in between.
    updated("e2");
    updated("o2");
    updated("e3");
    EXPECT_EQ(moveViewEntry(5, "1.10.1", "1.10"), nullptr);
    EXPECT_EQ(writes().updates, (std::vector<SentUpdate>{{"1.10.1", "e1", at(std::nullopt)},
                                                         {"1.10.2", "o1", at(2)},
                                                         {"1.10.1", "e2", at(5)}}));

    // Two at the target: the first takes the old place, the second none.
    answer(entryAt("1.10.1", "e1", 2));
    {
        O view("View", "1.10");
        // Both occupants have to leave 5, but only one old place is free. The first in child order
        // therefore gets 2 and the second is left without a position.
        view.child(entryAt("1.10.2", "o1", 5)).child(entryAt("1.10.3", "t1", 5));
        answer(std::move(view));
    }
    // Each write needs its own answer. Only e2 is seen again, in the last update; the versions of
    // the two occupants are not reused.
    updated("e2");
    updated("o2");
    updated("t2");
    updated("e3");
    EXPECT_EQ(moveViewEntry(5, "1.10.1", "1.10"), nullptr);
    EXPECT_EQ(writes().updates, (std::vector<SentUpdate>{{"1.10.1", "e1", at(std::nullopt)},
                                                         {"1.10.2", "o1", at(2)},
                                                         {"1.10.3", "t1", at(std::nullopt)},
                                                         {"1.10.1", "e2", at(5)}}));

    // An entry without a place gives the other the view's highest one.
    answer(entryAt("1.10.1", "e1", -1));
    {
        O view("View", "1.10");
        // This answer lists the whole view, from which the highest place is taken: the two entries
        // without one do not count, which leaves 7. The answer after it holds only the entry at
        // the target.
        view.child(entryAt("1.10.1", "e1", -1))
            .child(entryAt("1.10.2", "o1", 7))
            .child(entryAt("1.10.3", "t1", -4));
        answer(std::move(view));
    }
    {
        O view("View", "1.10");
        view.child(entryAt("1.10.2", "o1", 7));
        answer(std::move(view));
    }
    updated("e2");
    updated("o2");
    updated("e3");
    EXPECT_EQ(moveViewEntry(7, "1.10.1", "1.10"), nullptr);
    // Index 1 is the update between parking and the final move. The highest place is the
    // occupant's own 7, so that is the number sent to it, with its unchanged version o1.
    EXPECT_EQ(writes().updates[1], (SentUpdate{"1.10.2", "o1", at(7)}));
}

TEST_F(ViewEditor, ARefusedUpdateStopsTheMoveWithItsCode) {
    answer(entryAt("1.10.1", "e1", 2));
    {
        O view("View", "1.10");
        view.child(entryAt("1.10.2", "o1", 5));
        answer(std::move(view));
    }
    updated("e2");
    // The parking succeeded, so the refusal hits the second write, the one that moves the other
    // entry away.
    refused(5);
    cgi::content* failed = moveViewEntry(5, "1.10.1", "1.10");
    // Unlike a bad id, a refused write is not thrown but returned as content, with the code in
    // brackets after its text.
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(render(failed), "Error: " + tql::errorString(5) + "(5)\n");
    // The moved entry stays parked: no third update.
    EXPECT_EQ(writes().updates.size(), 2u);
}

TEST_F(ViewEditor, HighestPositionCountsNegativesAsZero) {
    {
        O view("View", "1.10");
        view.child(entryAt("1.10.1", "a", -1)).child(entryAt("1.10.2", "b", -3));
        answer(std::move(view));
    }
    EXPECT_EQ(highestViewEntryPosition("1.10"), 0);
    // A view that the server does not return counts like one without places: 0, not an error.
    nothing();
    EXPECT_EQ(highestViewEntryPosition("1.10"), 0);
}

// The box view editor's grid.
class BoxViewGrid : public ViewEditor {
  protected:
    // The version is derived from the id, 1.10.1.v for 1.10.1, so a link that carries the version
    // of the wrong entry is noticed.
    static O boxEntry(const std::string& id, const std::string& target, int32_t position) {
        O e = entryAt(id, id + ".v", position);
        if (target.empty()) {
            e.null("entry", 7);
        } else {
            e.ref("entry", target);
        }
        e.enumeration("viewType", viewstest::kViewType, 1).null("nodeClasses", 8).text("label", "");
        return e;
    }
    // The view 1.10 of C columns with entries (target, position), and the
    // objects' answer: every target that starts with "1.3" a node, "1.4" a
    // domain; others are missing.
    void answerView(uint32_t columns, const std::vector<std::pair<std::string, int32_t>>& boxes) {
        O view("View", "1.10");
        view.unsignedValue("noOfCols", columns);
        int n = 0;
        for (const auto& [target, position] : boxes) {
            // The ids count from 1 in the order of the list, whatever the positions are: the third
            // pair is always 1.10.3.
            view.child(boxEntry("1.10." + std::to_string(++n), target, position));
        }
        answer(std::move(view));
        O domain("Domain", "1.2");
        domain.text("treeLabel", "Top").text("longLabel", "Top");
        // Calling rfind with start 0 tests for a prefix. A target such as "1.99" or "" matches
        // neither branch and is left out of the answer, so its box stands for a deleted object.
        for (const auto& [target, position] : boxes) {
            if (target.rfind("1.3", 0) == 0) {
                O node("Node", target);
                node.text("treeLabel", "n" + target).text("longLabel", "n" + target);
                domain.child(std::move(node));
            } else if (target.rfind("1.4", 0) == 0) {
                O sub("Domain", target);
                sub.text("treeLabel", "d" + target).text("longLabel", "d" + target);
                domain.child(std::move(sub));
            }
        }
        answer(std::move(domain));
    }
};

TEST_F(BoxViewGrid, LaysOutEmptyCellsAroundTheBoxes) {
    struct Case {
        uint32_t columns;
        std::vector<std::pair<std::string, int32_t>> boxes;
        int emptyCells;
        std::vector<int> emptyPositions;  // a few that must be offered
    };
    // The grid runs to the end of the last row with a box and then adds one row of free cells. A
    // box at 4 in three columns gives the rows 0-2, 3-5 and 6-8, nine cells of which eight are
    // empty. In the collision case three of nine are taken, which leaves six.
    const Case cases[] = {
        {3, {}, 3, {0, 1, 2}},
        {3, {{"1.30", 0}, {"1.31", 1}, {"1.32", 2}}, 3, {3, 4, 5}},
        {3, {{"1.30", 4}}, 8, {0, 1, 2, 3, 5, 6, 7, 8}},
        // Two at 2 take cells 2 and 3, a third at 3 lands in 4.
        {3, {{"1.30", 2}, {"1.31", 2}, {"1.32", 3}}, 6, {0, 1, 5, 6, 7, 8}},
        // No columns: one.
        {0, {{"1.30", 0}}, 1, {1}},
    };
    for (const Case& c : cases) {
        answerView(c.columns, c.boxes);
        const std::string out = render(boxViewEdit(path("1.3.2&view=1.10")));
        // Each empty cell has the word once and both insert links once, so the three counts must
        // agree.
        EXPECT_EQ(count(out, ">Empty<"), c.emptyCells) << c.columns << out;
        EXPECT_EQ(count(out, "[Insert Domain/Node/Check status]"), c.emptyCells) << out;
        EXPECT_EQ(count(out, "[Insert NodeClass status]"), c.emptyCells) << out;
        for (const int k : c.emptyPositions) {
            // The cell number travels in the link, and the insert page will store it as the
            // position. The text after the number is part of the match, so 1 cannot be mistaken
            // for 10.
            EXPECT_TRUE(
                has(out, "path=1.3.2.1&amp;position=" + std::to_string(k) + "&amp;view=1.10"))
                << k << out;
            EXPECT_TRUE(
                has(out, "path=1.3.2.6&amp;position=" + std::to_string(k) + "&amp;view=1.10"))
                << k << out;
        }
        // As many boxes as entries: a collision moves a box on to the next free cell but must not
        // drop it.
        EXPECT_EQ(count(out, "[Pick up]"), static_cast<int>(c.boxes.size())) << out;
    }
    // The rows of one entry at 4: Empty 0-2, Empty 3, the box, Empty 5, Empty 6-8.
    answerView(3, {{"1.30", 4}});
    // The end of a row must come after the cells 2, 5 and 8, which is where three columns break.
    const std::string out = render(boxViewEdit(path("1.3.2&view=1.10")));
    EXPECT_TRUE(inOrder(out, {"position=2", "</tr>", "position=3", "n1.30", "position=5", "</tr>",
                              "position=6", "position=8", "</tr>"}))
        << out;
    EXPECT_EQ(cgi::thePage.refresh(), -1);
    EXPECT_TRUE(inOrder(out, {"Toggle fullscreen", "Configure View", "Display View", "Changelog"}));
}

TEST_F(BoxViewGrid, APickedUpBoxOffersPutDownAndSwitch) {
    // Four boxes in two columns fill the cells 0 to 3: the one picked up, a live one, one without
    // a target and one whose object the server does not return. The free row below them is 4 and
    // 5.
    answerView(2, {{"1.30", 0}, {"1.31", 1}, {"", 2}, {"1.99", 3}});
    const std::string out =
        render(boxViewEdit(path("1.3.2&view=1.10&entry=1.10.1&version=1.10.1.v")));
    // Its own cell is blank; the other live box switches; the two deleted
    // ones are removed; the free row takes it down.
    EXPECT_FALSE(has(out, "n1.30")) << out;
    EXPECT_EQ(count(out, "[Switch]"), 1) << out;
    // The link names the box that was picked up, with its version, and the position of the box it
    // is found on. Following it asks the same page for a move, and moveViewEntry then does the
    // switch.
    EXPECT_TRUE(has(out,
                    "path=1.3.2&amp;entry=1.10.1&amp;position=1&amp;version=1.10.1.v&amp;"
                    "view=1.10"))
        << out;
    // A null reference and an id without an object look the same to the user.
    EXPECT_EQ(count(out, "Deleted object"), 2) << out;
    EXPECT_EQ(count(out, "[Remove]"), 2) << out;
    // The remove link carries the id and version of the deleted box itself, not those of the box
    // that was picked up.
    EXPECT_TRUE(has(out, "path=1.3.2.2&amp;entry=1.10.3&amp;version=1.10.3.v&amp;view=1.10"))
        << out;
    // One for each cell of the free row. The cells 2 and 3 do not count, since the deleted boxes
    // still occupy them.
    EXPECT_EQ(count(out, "[Put down]"), 2) << out;
    // While a box is in hand the page offers only ways to place it, along with removing the dead
    // ones.
    EXPECT_EQ(count(out, "[Pick up]"), 0) << out;
    EXPECT_EQ(count(out, "[Insert"), 0) << out;
}

TEST_F(BoxViewGrid, NodeClassFiltersOnlyOnDomains) {
    // A node in cell 0 and a domain in cell 1, so the single filter link has to come after the
    // domain's other links.
    answerView(3, {{"1.30", 0}, {"1.40", 1}});
    const std::string out = render(boxViewEdit(path("1.3.2&view=1.10")));
    EXPECT_EQ(count(out, "[NodeClass filter]"), 1) << out;
    EXPECT_TRUE(inOrder(out, {"n1.30", "[Pick up]", "[Remove]", "[Edit]", "d1.40", "[Pick up]",
                              "[Remove]", "[Edit]", "[NodeClass filter]"}))
        << out;
    EXPECT_TRUE(has(out, "path=1.3.2.5&amp;entry=1.10.2&amp;view=1.10")) << out;
    // The remove link of a box whose object exists has no version, unlike that of a deleted one in
    // the test above. The closing quote in the text pins down that nothing follows the view.
    EXPECT_TRUE(has(out, "path=1.3.2.2&amp;entry=1.10.1&amp;view=1.10\"")) << out;
}

TEST_F(BoxViewGrid, APositionMovesThenShowsNothingPickedUp) {
    // The order follows the page: it fetches the entry, looks for one at the target, writes the
    // move and only then reads the view, which already has the box at 2.
    answer(entryAt("1.10.1", "1.10.1.v", 0));
    nothing();
    updated("w");
    answerView(3, {{"1.30", 2}});
    const std::string out =
        render(boxViewEdit(path("1.3.2&view=1.10&entry=1.10.1&version=1.10.1.v&position=2")));
    EXPECT_EQ(writes().updates.size(), 1u);
    // The request still names an entry, but the move has used it up. If the redrawn page took it
    // as picked up, the box would be blank and the free cells would offer "[Put down]".
    EXPECT_EQ(count(out, "[Pick up]"), 1) << out;
    EXPECT_EQ(count(out, "[Put down]"), 0) << out;
}

TEST_F(BoxViewGrid, BadPositionsAndSubPages) {
    // No answers are queued for either call. The whole position must be a number, and both ids and
    // position have to be checked before the first select, or the final check would find one.
    EXPECT_THROW((void)boxViewEdit(path("1.3.2&view=1.10&entry=1.10.1&position=2x")),
                 error::EParseError);
    EXPECT_THROW((void)boxViewEdit(path("1.3.2&view=1.1%7D")), error::EParseError);
    EXPECT_TRUE(selects().empty());
}

TEST_F(BoxViewGrid, PdaStyleHasNoToggleAndTextLinks) {
    answerView(1, {});
    // The style is global and is put back right after the render, before the results are checked.
    cgi::presetStyle(cgi::kPdaStyle);
    const std::string out = render(boxViewEdit(path("1.3.2&view=1.10")));
    cgi::presetStyle(cgi::kNormalStyle);
    EXPECT_FALSE(has(out, "Toggle fullscreen")) << out;
    // In this style the same three links appear as text in square brackets.
    EXPECT_TRUE(inOrder(out, {"[Configure View]", "[Display View]", "[Changelog]"})) << out;
}

// The insert pages.
class InsertPages : public ViewEditor {
  protected:
    // The session's domain 1.2 holds the domain 1.4, which holds the view.
    void answerViewDomain(const std::string& viewClass) {
        // The page reads from this chain which domain holds the view, here 1.4, and starts to
        // browse there rather than at the session's domain.
        O top("Domain", "1.2");
        O sub("Domain", "1.4");
        sub.child(O(viewClass, "1.10"));
        top.child(std::move(sub));
        answer(std::move(top));
    }
    static O labelled(const std::string& cls, const std::string& id, const std::string& label) {
        O o(cls, id);
        o.text("treeLabel", label);
        return o;
    }
    // The browse answer below 1.4: a node, a check with an accumulation, a
    // group, a sub-domain, views.
    void answerBrowse(bool graphical) {
        // The children stand in no useful order on purpose: "web" comes before "app", and a domain
        // lies between them. A page that printed them as received would fail the order check.
        O top("Domain", "1.4");
        top.text("treeLabel", "Sales");
        top.child(labelled("Node", "1.4.1", "web"));
        top.child(labelled("Domain", "1.4.2", "Branch"));
        top.child(labelled("Node", "1.4.0", "app"));
        top.child(labelled("CheckGroup", "1.4.3", "Group"));
        O check = labelled("Check", "1.4.4", "ping");
        check.child(labelled("CheckAccumulation", "1.4.4.1", "daily"));
        top.child(std::move(check));
        top.child(labelled("View", "1.4.5", "Other view"));
        // Only the graphical insert page asks for this class, so the box view's answer leaves it
        // out.
        if (graphical) top.child(labelled("GraphicalView", "1.4.6", "Other map"));
        answer(std::move(top));
    }
};

TEST_F(InsertPages, TheBoxViewInsertPageStartsAtTheViewsDomain) {
    answerViewDomain("View");
    answerBrowse(false);
    const std::string out = render(boxViewInsertItem(path("1.3.2.1&view=1.10&position=4")));
    const auto sent = selects();
    ASSERT_EQ(sent.size(), 2u);
    // The first select locates the view. Its result, 1.4, is the root of the second one, which
    // fetches what can be inserted.
    EXPECT_EQ(sent[0].pattern, pattern("Domain* > View{id = \"1.10\"}"));
    EXPECT_EQ(sent[1].roots, std::vector<std::string>{"1.4"});
    // The condition on View leaves out 1.10 itself, so a view cannot be offered as an entry of
    // itself.
    EXPECT_EQ(sent[1].pattern,
              pattern(".*[treeLabel] > .$[treeLabel]{id = \"1.4\"} > (Domain[treeLabel] | "
                      "Node[treeLabel] | CheckGroup*$[treeLabel] > Check$[treeLabel, type, "
                      "snmpType, remoteType, checkType, isSpecialArrayEntry]{active = true} > "
                      "CheckAccumulation[treeLabel] | Check$[treeLabel, type, snmpType, "
                      "remoteType, checkType, isSpecialArrayEntry]{active = true} > "
                      "CheckAccumulation[treeLabel] | View[treeLabel]{id != \"1.10\"})"));
    // Classes in order, each sorted by label; the group browses but adds
    // nothing; the accumulation follows its check with the arrow.
    EXPECT_TRUE(inOrder(out, {"Item", "Options", "Sales", "Branch", "app", "web", "Group", "ping",
                              "smallarrow.png", "daily", "Other view"}))
        << out;
    // The seven are Sales itself, Branch, app, web, ping, daily and the other view; the group
    // accounts for none.
    EXPECT_EQ(count(out, "[Add to view]"), 7) << out;
    EXPECT_FALSE(has(out, "[Add to graphical view]")) << out;
    // The cell number has to survive each step: it is in the add link here and in the browse link
    // below, or the new box would lose the place the user chose.
    EXPECT_TRUE(has(out, "path=1.3.2.1.1&amp;position=4&amp;selobject=1.4.4.1&amp;view=1.10"))
        << out;
    EXPECT_TRUE(has(out, "path=1.3.2.1&amp;object=1.4.3&amp;position=4&amp;view=1.10")) << out;
    EXPECT_FALSE(has(out, "object=1.4.4\"")) << out;  // checks do not browse
    EXPECT_EQ(cgi::thePage.refresh(), -1);
}

TEST_F(InsertPages, TheGraphicalInsertPageOffersEveryOtherView) {
    answerViewDomain("GraphicalView");
    answerBrowse(true);
    const std::string out = render(graphicalViewInsertItem(path("1.3.12.1&view=1.10")));
    const auto sent = selects();
    ASSERT_EQ(sent.size(), 2u);
    // Same two steps as for the box view, but the class in the pattern differs. Now only the
    // GraphicalView part excludes 1.10, and ordinary views are offered without a condition.
    EXPECT_EQ(sent[0].pattern, pattern("Domain* > GraphicalView{id = \"1.10\"}"));
    EXPECT_EQ(sent[1].pattern,
              pattern(".*[treeLabel] > .$[treeLabel]{id = \"1.4\"} > (Domain[treeLabel] | "
                      "Node[treeLabel] | CheckGroup*$[treeLabel] > Check$[treeLabel, type, "
                      "snmpType, remoteType, checkType, isSpecialArrayEntry]{active = true} > "
                      "CheckAccumulation[treeLabel] | Check$[treeLabel, type, snmpType, "
                      "remoteType, checkType, isSpecialArrayEntry]{active = true} > "
                      "CheckAccumulation[treeLabel] | View[treeLabel] | "
                      "GraphicalView[treeLabel]{id != \"1.10\"})"));
    // One more than on the box view's page, because the other map can be added too.
    EXPECT_EQ(count(out, "[Add to graphical view]"), 8) << out;
    EXPECT_TRUE(inOrder(out, {"Other view", "Other map"})) << out;
    EXPECT_FALSE(has(out, "[Add to view]")) << out;
}

TEST_F(InsertPages, AnObjectOffTheChainIsRefused) {
    answerViewDomain("View");
    // Nothing is found for 1.77 below the view's domain. That must end in an error, not in an
    // empty page.
    nothing();
    try {
        (void)boxViewInsertItem(path("1.3.2.1&view=1.10&object=1.77"));
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Object is not below the view's domain");
    }
}

TEST_F(InsertPages, AddStepsCreateOneEntryAndReturnToTheEditor) {
    // Box view: a ViewEntry at the cell.
    answerViewDomain("View");
    {
        // Before the create, the page looks the chosen object up below the view's domain; this
        // answer confirms it.
        O top("Domain", "1.4");
        top.child(O("Node", "1.4.1"));
        answer(std::move(top));
    }
    created("1.10.9");
    try {
        (void)boxViewInsertItem(path("1.3.2.1.1&view=1.10&position=4&selobject=1.4.1"));
        ADD_FAILURE();
    } catch (const cgi::NewPage& next) {
        // Success leaves by an exception that leads to the editor. The new path keeps the view but
        // names no entry, as the editor would otherwise treat that one as picked up.
        EXPECT_EQ(next.path.elements(), (std::vector<uint32_t>{1, 3, 2}));
        EXPECT_EQ(next.path.getParameter("view"), "1.10");
        EXPECT_FALSE(next.path.hasParameter("entry"));
    }
    Sent sent = writes();
    ASSERT_EQ(sent.creates.size(), 1u);
    EXPECT_EQ(sent.creates[0], (std::pair<std::string, std::string>{"1.10", "ViewEntry"}));
    // The label is not sent for a box, whereas the graphical node below gets one along with its
    // coordinates.
    EXPECT_EQ(sent.createdProperties[0], (std::vector<std::string>{"entry", "position"}));

    // Graphical view: a node at 0, 0 with an empty label, each time anew.
    for (int i = 0; i < 2; ++i) {
        // Each round needs all three answers again. The same object may be added twice, so the
        // second round must also send a create and not find the first node.
        answerViewDomain("GraphicalView");
        {
            O top("Domain", "1.4");
            top.child(O("Node", "1.4.1"));
            answer(std::move(top));
        }
        created("1.10.9");
        EXPECT_THROW((void)graphicalViewInsertItem(path("1.3.12.1.1&view=1.10&selobject=1.4.1")),
                     cgi::NewPage);
        sent = writes();
        ASSERT_EQ(sent.creates.size(), 1u);
        EXPECT_EQ(sent.creates[0].second, "GraphicalViewNode");
        EXPECT_EQ(sent.createdProperties[0],
                  (std::vector<std::string>{"entry", "xCoordinate", "yCoordinate", "label"}));
    }

    // Outside the view's domain: nothing is created.
    answerViewDomain("View");
    // The lookup finds nothing and no create is answered. A selobject typed into the address must
    // not get past the check that the browse page makes by showing only what lies below the
    // domain.
    nothing();
    EXPECT_THROW((void)boxViewInsertItem(path("1.3.2.1.1&view=1.10&selobject=1.77")),
                 error::EFatal);
    EXPECT_TRUE(writes().creates.empty());
}

TEST_F(InsertPages, AFailedCreateSaysWhyAndLeadsBack) {
    answerViewDomain("View");
    {
        O top("Domain", "1.4");
        top.child(O("Node", "1.4.1"));
        answer(std::move(top));
    }
    // A refused create returns a page instead of throwing NewPage. Its form leads back to the
    // editor of the same view.
    refused(15);
    const std::string out =
        render(boxViewInsertItem(path("1.3.2.1.1&view=1.10&position=1&selobject=1.4.1")));
    EXPECT_TRUE(inOrder(out, {"action=\"index.cgi?path=1.3.2&amp;view=1.10\"", "Create failed!",
                              "The operation failed with the following error:",
                              "Operation failed: " + tql::errorString(15), "Back"}))
        << out;
    EXPECT_EQ(cgi::thePage.refresh(), -1);
    // No answers are queued for this call, so the bad position has to be caught before the page
    // waits for one.
    EXPECT_THROW((void)boxViewInsertItem(path("1.3.2.1.1&view=1.10&position=x&selobject=1.4.1")),
                 error::EParseError);
}

TEST_F(ViewEditor, TheNodeClassStatusBoxOpensItsBasketAtOnce) {
    created("1.10.9");
    {
        O entry("ViewEntry", "1.10.9");
        entry.ref("entry", "1.1").null("label", 6).null("nodeClasses", 8);
        answer(std::move(entry));
    }
    // The basket's own selects are the selector's business: its first one
    // is refused here, which ends the page after the create and the new
    // entry's select.
    refused(1);
    // Which exception the selector ends with does not matter here, only what was sent before it.
    EXPECT_ANY_THROW((void)boxViewInsertNodeClassStatus(path("1.3.2.6&view=1.10&position=3")));
    std::vector<std::string> order;
    // Reads the messages directly, because writes() drops the selects and this test is about a
    // create followed by a select.
    for (const auto& message : peer.sent()) {
        const auto* request = dynamic_cast<const protocol::Request*>(message.get());
        if (request == nullptr) continue;
        if (const auto* c = dynamic_cast<const protocol::CreateReq*>(request->req.get())) {
            order.push_back("create " + c->parentId + " " + c->className);
        } else if (const auto* q = dynamic_cast<const protocol::SelectReq*>(request->req.get())) {
            order.push_back("select " + q->rootIds.front());
        }
    }
    // At least two, since the basket's own select comes after them.
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "create 1.10 ViewEntry");
    EXPECT_EQ(order[1], "select 1.10.9");
}

TEST_F(ViewEditor, ForgedIdsEndThePageBeforeAnyRequest) {
    // Placed in a query, the quote and brace would end the id condition and the bar would add a
    // second pattern that matches other objects.
    const std::string forged = "1%22%7D%7C.*";  // 1"}|.*
    using Page = cgi::content* (*)(const cgi::pagepath&);
    // The cases go through the two editor entry points, so they also cover the way from the path
    // to each sub-page. Where only selobject is forged, the view id is valid: the page must check
    // both before it sends the select for the view's domain.
    const struct {
        Page page;
        std::string query;
    } cases[] = {
        {boxViewEdit, "1.3.2&view=" + forged},
        {boxViewEdit, "1.3.2&view=1.10&entry=" + forged + "&position=1"},
        {boxViewEdit, "1.3.2.1&view=" + forged},
        {boxViewEdit, "1.3.2.1.1&view=1.10&selobject=" + forged},
        {boxViewEdit, "1.3.2.2&entry=" + forged},
        {boxViewEdit, "1.3.2.3&view=" + forged},
        {boxViewEdit, "1.3.2.4&entry=" + forged},
        {boxViewEdit, "1.3.2.5&entry=" + forged},
        {boxViewEdit, "1.3.2.6&view=" + forged},
        {boxViewEdit, "1.3.2.7&view=" + forged},
        {graphicalViewEdit, "1.3.12&view=" + forged},
        {graphicalViewEdit, "1.3.12.1&view=" + forged},
        {graphicalViewEdit, "1.3.12.1.1&view=1.20&selobject=" + forged},
        {graphicalViewEdit, "1.3.12.2&entry=" + forged},
        {graphicalViewEdit, "1.3.12.11&view=" + forged},
        {graphicalViewEdit, "1.3.12.11.1&view=" + forged},
    };
    for (const auto& c : cases) {
        EXPECT_THROW((void)c.page(path(c.query)), error::EParseError) << c.query;
        // Looks at all messages, not just selects, so a write would be noticed as well.
        EXPECT_TRUE(peer.sent().empty()) << c.query;
    }
}

TEST_F(ViewEditor, TheEditorPathFollowsTheView) {
    // The path is cut to its first three elements, which tell the two editors apart: 1.3.2 for
    // boxes and 1.3.12 for the graphical one. The view parameter has to survive the cut.
    EXPECT_EQ(viewEditorPath(path("1.3.2.5&view=1.10&entry=1.10.1")).elements(),
              (std::vector<uint32_t>{1, 3, 2}));
    EXPECT_EQ(viewEditorPath(path("1.3.12.5&view=1.10&entry=1.10.1")).elements(),
              (std::vector<uint32_t>{1, 3, 12}));
    EXPECT_EQ(viewEditorPath(path("1.3.12.5&view=1.10&entry=1.10.1")).getParameter("view"), "1.10");
}

// The graphical view editor.
class GraphicalEditor : public ViewEditor {
  protected:
    // Each node has a version derived from its id, which the save step must send back with its
    // update. The label is never shown on the map here, but the editor lists it all the same.
    static O viewNode(const std::string& id, const std::string& target, uint32_t x, uint32_t y,
                      const std::string& label) {
        O n("GraphicalViewNode", id);
        n.version(id + ".v");
        if (target.empty()) {
            n.null("entry", 7);
        } else {
            n.ref("entry", target);
        }
        n.enumeration("viewType", viewstest::kViewType, 1)
            .null("nodeClasses", 8)
            .unsignedValue("xCoordinate", x)
            .unsignedValue("yCoordinate", y)
            .boolean("showLabel", false)
            .text("label", label);
        return n;
    }
    // Zeta at 10,20 (a node), a node without object, alpha (a node the
    // session does not see), and one without label at 5,6.
    void answerView() {
        // The child order gives the numbers 1 to 4 that the move page and the posted fields use,
        // while the editor's list is sorted by label.
        O v("GraphicalView", "1.20");
        v.version("3");
        v.child(viewNode("1.20.1", "1.30", 10, 20, "Zeta"))
            .child(viewNode("1.20.2", "", 0, 0, "Gone"))
            .child(viewNode("1.20.3", "1.99", 70, 80, "alpha"))
            .child(viewNode("1.20.4", "1.31", 5, 6, ""));
        answer(std::move(v));
    }
    // Leaves out 1.99, so the third node has a target but no object, while the second has no
    // target at all. The list treats the two differently.
    void answerStatus() {
        O domain("Domain", "1.2");
        domain.text("name", "top").text("treeLabel", "Top").text("longLabel", "Top");
        domain.child(withStatus("Node", "1.30", 12).text("treeLabel", "z").text("longLabel", "z"));
        domain.child(
            withStatus("Node", "1.31", 1).text("treeLabel", "web").text("longLabel", "web01"));
        answer(std::move(domain));
    }
};

TEST_F(GraphicalEditor, ListsEntriesByLabelWithTheirClasses) {
    answerView();
    answerStatus();
    const std::string out = render(graphicalViewEdit(path("1.3.12&view=1.20")));
    // Sorted by label (the server's order of texts, which ignores case): ""
    // (web01's default), "alpha", "Zeta".
    EXPECT_TRUE(inOrder(out, {"Label", "Type", "Options", "web01 in Top", "Node", "alpha",
                              "NO ENTRY", "Zeta", "Node"}))
        << out;
    // A node without a target is left out of the list; one whose object was not returned stays,
    // marked "NO ENTRY".
    EXPECT_FALSE(has(out, "Gone")) << out;
    // The entry that the session cannot see can still be removed, and its link carries the
    // version.
    EXPECT_TRUE(has(out, "path=1.3.12.2&amp;entry=1.20.3&amp;version=1.20.3.v&amp;view=1.20"))
        << out;
    EXPECT_TRUE(has(out, "path=1.3.12.4&amp;entry=1.20.1&amp;view=1.20\"")) << out;
    EXPECT_TRUE(has(out, "width='200' height='200'")) << out;
    EXPECT_TRUE(inOrder(out, {"[Configure]", "[Insert Node/Check/Domain/View/Graphical View]",
                              "[Move Items]", "Display View"}))
        << out;
    EXPECT_EQ(cgi::thePage.refresh(), -1);
}

TEST_F(GraphicalEditor, TheMovePageNumbersByChildOrder) {
    answerView();
    answerStatus();
    // The script on the global page grows with each render, so only the text added by this one is
    // compared. It is the start call alone, without the configuration block of the display page.
    const size_t before = cgi::thePage.startupScript().size();
    const std::string out = render(graphicalViewMoveItems(path("1.3.12.11&view=1.20")));
    EXPECT_EQ(cgi::thePage.startupScript().substr(before), "gview_start();\n");
    // Status 12 gives yellow and "Warning". Each node drawn has form fields that start with its
    // stored coordinates. The object count is 4 although two nodes are drawn, because the numbers
    // run over all children and the last one is 4.
    EXPECT_TRUE(inOrder(
        out,
        {"Use the mouse to move drag an entry to the desired position", "graphical-view-image",
         "id=\"graphical-view-entry-1\"", "class=\"view_move yellow shortstatus-Warning\"",
         "Node Zeta", "value=\"10\" name=\"graphical-view-entry-1-x\"",
         "id=\"graphical-view-entry-4\"", "Node web01 in Top", "name=\"graphical-view-entry-4-y\"",
         "value=\"4\" name=\"object-count\"", "ok.png", "Cancel"}))
        << out;
    EXPECT_FALSE(has(out, "graphical-view-entry-2")) << out;
    EXPECT_FALSE(has(out, "graphical-view-entry-3")) << out;
    // The form posts to the save step, which the tests below call with the same field names.
    EXPECT_TRUE(has(out, "action=\"index.cgi?path=1.3.12.11.1&amp;view=1.20\"")) << out;
}

TEST_F(GraphicalEditor, SavingUpdatesThePostedNodesOnly) {
    cgi::formFields().emplace("graphical-view-entry-1-x", "110");
    cgi::formFields().emplace("graphical-view-entry-1-y", "120");
    cgi::formFields().emplace("graphical-view-entry-3-x", "7");  // no y: left as it is
    cgi::formFields().emplace("graphical-view-entry-4-x", "0");
    cgi::formFields().emplace("graphical-view-entry-4-y", "9");
    // Fields of numbers the view does not have change nothing.
    for (int n = 5; n < 2000; ++n) {
        // None of these has a node, so they must cause neither an update nor an error: two updates
        // are answered below, and a third would have no answer.
        cgi::formFields().emplace("graphical-view-entry-" + std::to_string(n) + "-x", "1");
        cgi::formFields().emplace("graphical-view-entry-" + std::to_string(n) + "-y", "1");
    }
    // Saving needs only the view itself, for the ids and versions of the nodes; no status select
    // follows.
    answerView();
    updated("a");
    updated("b");
    const std::string out = render(graphicalViewMoveItems(path("1.3.12.11.1&view=1.20")));
    using V = std::vector<std::pair<std::string, std::optional<int64_t>>>;
    // Both coordinates go out in one update, with the version the view was read with. The 0 of the
    // fourth node is a real coordinate and must not be taken for a missing field.
    EXPECT_EQ(writes().updates,
              (std::vector<SentUpdate>{
                  {"1.20.1", "1.20.1.v", V{{"xCoordinate", 110}, {"yCoordinate", 120}}},
                  {"1.20.4", "1.20.4.v", V{{"xCoordinate", 0}, {"yCoordinate", 9}}}}));
    EXPECT_TRUE(inOrder(out, {"Saved your changes.", "Display View"})) << out;
}

TEST_F(GraphicalEditor, ABadOrRefusedPositionStopsTheSave) {
    cgi::formFields().emplace("graphical-view-entry-1-x", "1");
    cgi::formFields().emplace("graphical-view-entry-1-y", "2");
    cgi::formFields().emplace("graphical-view-entry-4-x", "x5");
    cgi::formFields().emplace("graphical-view-entry-4-y", "9");
    answerView();
    // Nodes are handled one after the other in child order: the first is parsed and written before
    // the fourth is parsed. An error later on does not take the first write back.
    updated("a");
    try {
        (void)graphicalViewSavePositions(path("1.3.12.11.1&view=1.20"));
        ADD_FAILURE();
    } catch (const error::EParseError& e) {
        EXPECT_EQ(e.message(), "Error parsing: \"x5\"");
    }
    // The node before it is saved.
    EXPECT_EQ(writes().updates.size(), 1u);

    // A forged negative, signed, padded or oversized position is no
    // position either: it was stored as a huge number.
    for (const std::string bad : {"-5", "+5", " 5", "5 ", "4294967296", "99999999999999999999"}) {
        // Cleared in each round, because emplace does not replace a value that is already there.
        cgi::formFields().clear();
        cgi::formFields().emplace("graphical-view-entry-1-x", "1");
        cgi::formFields().emplace("graphical-view-entry-1-y", bad);
        // The x is valid and only the y is bad, so both have to be parsed before the node's update
        // is sent. Each call of writes() empties the record, so the two counts compared are those
        // of separate stretches.
        const size_t before = writes().updates.size();
        answerView();
        try {
            (void)graphicalViewSavePositions(path("1.3.12.11.1&view=1.20"));
            ADD_FAILURE() << bad;
        } catch (const error::EParseError& e) {
            // The message quotes the text as posted, including the spaces.
            EXPECT_EQ(e.message(), "Error parsing: \"" + bad + "\"");
        }
        EXPECT_EQ(writes().updates.size(), before) << bad;
    }

    cgi::formFields().clear();
    cgi::formFields().emplace("graphical-view-entry-1-x", "1");
    cgi::formFields().emplace("graphical-view-entry-1-y", "2");
    answerView();
    // A refused write comes back as content with its code, as it does for a move, while a bad
    // number is thrown.
    refused(3);
    EXPECT_EQ(render(graphicalViewSavePositions(path("1.3.12.11.1&view=1.20"))),
              "Error: " + tql::errorString(3) + "(3)\n");
}

}  // namespace
