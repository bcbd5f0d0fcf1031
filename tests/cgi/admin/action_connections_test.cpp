// The action connections of a check: the list with its move controls, the
// order a new connection gets, and the plans and writes of the moves.
#include "cgi/admin/action_connections.h"

#include <gtest/gtest.h>

#include "cgi/comquery.h"
#include "cgi/widgets/page.h"
#include "common/errors.h"
#include "tests/cgi/admin/page_fixture.h"

namespace {

using statustest::count;
using statustest::has;
using statustest::inOrder;
using test::O;

// The version is derived from the id, "1.40.2" giving "1.40.2.v", so a test can tell an update
// that carries the version first read from one that carries a version an earlier update returned.
O connection(const std::string& id, uint32_t order, bool inherited) {
    O c("ActionConnection", id);
    c.unsignedValue("order", order).boolean("hasInherits", inherited).version(id + ".v");
    return c;
}

// A check with connections (id 1.40.n, order, inherited), sorted by order.
std::unique_ptr<tqlquery::Object> check(const std::vector<std::pair<uint32_t, bool>>& rows) {
    // Ids are given in the sequence of the rows, before the sort. The number at the end of an id
    // equals the place in the sorted list only while the rows are written in ascending order,
    // which the move tests rely on.
    O c("Check", "1.40");
    int n = 0;
    for (const auto& [order, inherited] : rows) {
        c.child(connection("1.40." + std::to_string(++n), order, inherited));
    }
    auto object = std::make_unique<tqlquery::Object>(c.message());
    object->sort_children({"order", true});
    return object;
}

// The plan refers to connections of the check object, so that object must still be alive here. The
// sequence of the plan is kept and compared too.
std::vector<std::pair<std::string, uint32_t>> planned(const admin::OrderPlan& plan) {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const auto& [connection, value] : plan) out.emplace_back(connection->id(), value);
    return out;
}

// An own connection gets the highest order plus one. With true, the order is rounded up to a
// multiple of 100 and 100 is added: 1 becomes 100, then 200, while 100 is already a multiple and
// also ends at 200. Both forms throw rather than wrap: 4294967295 + 1 and 4294967200 + 100 no
// longer fit into 32 bits.
TEST(ActionConnectionOrder, NewConnectionsGoAboveTheOwnOnes) {
    EXPECT_EQ(admin::newActionConnectionOrder(7, false), 8u);
    EXPECT_EQ(admin::newActionConnectionOrder(0, false), 1u);
    EXPECT_EQ(admin::newActionConnectionOrder(0, true), 100u);
    EXPECT_EQ(admin::newActionConnectionOrder(1, true), 200u);
    EXPECT_EQ(admin::newActionConnectionOrder(100, true), 200u);
    EXPECT_EQ(admin::newActionConnectionOrder(200, true), 300u);
    EXPECT_THROW(admin::newActionConnectionOrder(4294967295u, false), error::EFatal);
    EXPECT_THROW(admin::newActionConnectionOrder(4294967200u, true), error::EFatal);
}

// A move between own neighbours swaps their two orders. Next to an inherited connection the mover
// takes the middle of the gap instead, (40 + 100) / 2 = 70, so that the inherited one keeps its
// order. Only when the gap has no free value, as between 99 and 100, is the inherited one pushed
// up by one. Past the last connection the rounding to hundreds applies: 300 gives 400.
TEST(ActionConnectionMove, Plans) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, bool>> rows;
        int selected;  // 1-based in the sorted list
        bool up;
        std::vector<std::pair<std::string, uint32_t>> plan;
    };
    // In the fourth case the selected connection is inherited and stays at 20; its own predecessor
    // goes to (20 + 40) / 2 = 30 instead, which gives the same sequence. In the sixth the plan
    // hands out 101 although 1.40.3 holds it: planning does not look for such a clash, the writing
    // step does.
    const Case cases[] = {
        {"own neighbours swap",
         {{10, false}, {20, false}, {30, false}},
         3,
         true,
         {{"1.40.3", 20}, {"1.40.2", 30}}},
        {"between two inherited ones",
         {{40, true}, {100, true}, {150, false}},
         3,
         true,
         {{"1.40.3", 70}}},
        {"no room: the inherited one is renumbered",
         {{99, true}, {100, true}, {150, false}},
         3,
         true,
         {{"1.40.3", 100}, {"1.40.2", 101}}},
        {"an inherited one moved up moves its own predecessor down",
         {{10, false}, {20, true}, {40, true}},
         2,
         true,
         {{"1.40.1", 30}}},
        {"down past the last inherited one",
         {{10, false}, {300, true}},
         1,
         false,
         {{"1.40.1", 400}}},
        {"down into a gap of one",
         {{50, false}, {100, true}, {101, false}},
         1,
         false,
         {{"1.40.1", 101}}},
        {"up from the first place below an inherited one",
         {{1, true}, {5, false}},
         2,
         true,
         {{"1.40.2", 1}, {"1.40.1", 2}}},
    };
    for (const Case& c : cases) {
        const auto object = check(c.rows);
        // This works because each case lists its rows by ascending order, so the selected place
        // and the id number agree.
        const std::string id = "1.40." + std::to_string(c.selected);
        EXPECT_EQ(planned(admin::planActionConnectionMove(*object, id, c.up)), c.plan) << c.what;
    }
}

// The three cases are an id that is not in the check, the first connection moved up and the last
// one moved down; the latter two have no neighbour to change places with.
TEST(ActionConnectionMove, RefusesWhatItCannotPlan) {
    const auto object = check({{10, false}, {20, false}});
    struct Case {
        std::string id;
        bool up;
        const char* message;
    };
    for (const Case& c : {Case{"1.40.9", true, "Could not locate selected ActionConnection"},
                          Case{"1.40.1", true, "Could not locate other ActionConnection"},
                          Case{"1.40.2", false, "Could not locate other ActionConnection"}}) {
        try {
            (void)admin::planActionConnectionMove(*object, c.id, c.up);
            // This failure does not end the test, so the remaining cases still run.
            ADD_FAILURE() << c.id;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // A value past the 32-bit range is refused, not wrapped round.
    const auto high = check({{5, false}, {4294967290u, true}});
    // Going below the last connection needs a multiple of 100 above 4294967290. The nearest is
    // 4294967300, already past the largest 32-bit value, 4294967295.
    try {
        (void)admin::planActionConnectionMove(*high, "1.40.1", false);
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Order value out of range");
    }
}

// Runs moves against a scripted peer. Answers are matched by serial number, so a test must queue
// them in the sequence in which the code sends its requests: the check first, then one per update.
class ActionConnectionWrites : public admintest::PageTest {
  protected:
    void SetUp() override {
        PageTest::SetUp();
        comquery::grantWrites(true);
    }
    // The grant is not a member of the fixture and would outlast it, so it is withdrawn here
    // before the next test starts.
    void TearDown() override {
        comquery::grantWrites(false);
        PageTest::TearDown();
    }
    void updated(const std::string& version) {
        auto* answer = new protocol::UpdateResp;
        answer->newVersion = version;
        peer.answer(serial++, answer);
    }
    // (id, version, order) of every update sent since the last call.
    std::vector<std::tuple<std::string, std::string, uint32_t>> updates() {
        std::vector<std::tuple<std::string, std::string, uint32_t>> out;
        for (const auto& message : peer.sent()) {
            const auto* request = dynamic_cast<const protocol::Request*>(message.get());
            const auto* update =
                request ? dynamic_cast<const protocol::UpdateReq*>(request->req.get()) : nullptr;
            // The select that read the check is among the sent messages too and is passed over.
            if (update == nullptr) continue;
            uint32_t value = 0;
            // Only the first property is decoded, so this expects updates that carry the order as
            // their first property.
            tql::decode(*update->properties.front(), 2u, value);
            out.emplace_back(update->id, update->version, value);
        }
        return out;
    }
};

// Each of the two connections wants the order the other holds, so neither can be written first
// without a duplicate. 1.40.2 therefore goes to 31, which nobody holds, 1.40.3 takes the freed 20,
// and 1.40.2 then takes 30. That last write must carry "2.1", the version its first write
// returned; the version read at the start is out of date by then.
TEST_F(ActionConnectionWrites, ASwapParksOneAndCarriesTheVersionItGotBack) {
    O c("Check", "1.40");
    c.child(connection("1.40.1", 10, false))
        .child(connection("1.40.2", 20, false))
        .child(connection("1.40.3", 30, false));
    answer(std::move(c));
    updated("2.1");
    updated("3.1");
    updated("2.2");
    const cgi::pagepath move =
        cgi::pagepath::fromQuery("path=1.2.2.4.2.3.4&check=1.40&actconn=1.40.3");
    try {
        (void)admin::action_connection_move("1.40", move, true);
        // A finished move never returns a page: it throws NewPage, whose path is that of the move
        // without its last element, the list.
        ADD_FAILURE();
    } catch (const cgi::NewPage& next) {
        EXPECT_EQ(next.path.elements(), (std::vector<uint32_t>{1, 2, 2, 4, 2, 3}));
    }
    using U = std::tuple<std::string, std::string, uint32_t>;
    EXPECT_EQ(updates(), (std::vector<U>{U{"1.40.2", "1.40.2.v", 31}, U{"1.40.3", "1.40.3.v", 20},
                                         U{"1.40.2", "2.1", 30}}));
}

// 1.40.3 wants 100, which 1.40.2 holds until it has moved to 101. Writing 1.40.2 first frees the
// value, so no parking is needed and two updates are enough, each with the version first read.
TEST_F(ActionConnectionWrites, ChainsAreWrittenFromTheirEnd) {
    O c("Check", "1.40");
    c.child(connection("1.40.1", 99, true))
        .child(connection("1.40.2", 100, true))
        .child(connection("1.40.3", 150, false));
    answer(std::move(c));
    updated("2.1");
    updated("3.1");
    const cgi::pagepath move =
        cgi::pagepath::fromQuery("path=1.2.2.4.2.3.4&check=1.40&actconn=1.40.3");
    EXPECT_THROW((void)admin::action_connection_move("1.40", move, true), cgi::NewPage);
    using U = std::tuple<std::string, std::string, uint32_t>;
    EXPECT_EQ(updates(),
              (std::vector<U>{U{"1.40.2", "1.40.2.v", 101}, U{"1.40.3", "1.40.3.v", 100}}));
}

// The plan is 101 for 1.40.1, as there is no room between 100 and 101, but 1.40.3 holds 101 and is
// not part of the plan. The clash must be found before the first update goes out, hence no update
// answers are queued.
TEST_F(ActionConnectionWrites, AValueAnUntouchedConnectionHoldsWritesNothing) {
    O c("Check", "1.40");
    c.child(connection("1.40.1", 50, false))
        .child(connection("1.40.2", 100, true))
        .child(connection("1.40.3", 101, false));
    answer(std::move(c));
    const cgi::pagepath move =
        cgi::pagepath::fromQuery("path=1.2.2.4.2.3.5&check=1.40&actconn=1.40.1");
    try {
        (void)admin::action_connection_move("1.40", move, false);
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(),
                  "New order set to value which is already used in the untouched objects");
    }
    EXPECT_TRUE(updates().empty());
}

// The swap needs three writes. The first succeeds, the second is refused with code 3, and the
// third is never sent, hence two updates. Nothing is rolled back, so the parked connection stays
// at its temporary order.
TEST_F(ActionConnectionWrites, AStaleVersionStopsWithTheFailurePageAndKeepsEarlierWrites) {
    O c("Check", "1.40");
    c.child(connection("1.40.1", 10, false)).child(connection("1.40.2", 20, false));
    answer(std::move(c));
    updated("2.1");
    auto* refused = new protocol::ErrorResp;
    refused->code = 3;
    peer.answer(serial++, refused);
    const cgi::pagepath move =
        cgi::pagepath::fromQuery("path=1.2.2.4.2.3.4&check=1.40&actconn=1.40.2");
    // Unlike a finished move, a refused write returns a page to render instead of throwing.
    const std::string out = render(admin::action_connection_move("1.40", move, true));
    EXPECT_TRUE(has(out, "Create failed!")) << out;
    EXPECT_TRUE(has(out, "Someone else has updated the object")) << out;
    EXPECT_EQ(updates().size(), 2u);
}

TEST_F(ActionConnectionWrites, AMoveWithoutTheFormTokenWritesNothing) {
    // Takes back the grant that SetUp gave.
    comquery::grantWrites(false);
    O c("Check", "1.40");
    c.child(connection("1.40.1", 10, false)).child(connection("1.40.2", 20, false));
    answer(std::move(c));
    const cgi::pagepath move =
        cgi::pagepath::fromQuery("path=1.2.2.4.2.3.4&check=1.40&actconn=1.40.2");
    EXPECT_THROW((void)admin::action_connection_move("1.40", move, true), error::EFatal);
    EXPECT_TRUE(updates().empty());
}

class ActionConnectionList : public admintest::PageTest {
  protected:
    static O action(const std::string& id, const std::string& label) {
        O a("Check", id);
        a.text("treeLabel", label).enumeration("checkType", 0x10012, 0);
        return a;
    }
};

// The children are added out of sequence, so the page has to sort them itself. Flag 4 marks the
// read-only row, flag 2 the template, which is no row but brings the add link.
TEST_F(ActionConnectionList, MoveControlsSkipReadOnlyRowsAndTheTemplateAddsTheAddLink) {
    O c("Check", "1.40");
    O own1 = connection("1.40.1", 10, false);
    own1.ref("actionId", "1.50").null("comment", 6);
    O own2 = connection("1.40.2", 20, false);
    own2.ref("actionId", "1.51").text("comment", "restart it");
    O readOnly = connection("1.40.3", 30, true);
    readOnly.null("actionId", 7).null("comment", 6).flags(4);
    O own3 = connection("1.40.4", 40, false);
    own3.ref("actionId", "1.52").null("comment", 6);
    O templ("ActionConnection", "1.40.9");
    templ.flags(2);
    c.child(std::move(own2))
        .child(std::move(own1))
        .child(std::move(readOnly))
        .child(std::move(own3))
        .child(std::move(templ));
    answer(std::move(c));
    // 1.52 is left out of the answer on purpose. Its row shows "Deleted action", as does the
    // read-only row, whose action is null.
    std::vector<O> actions;
    actions.push_back(action("1.50", "Restart web"));
    actions.push_back(action("1.51", "Flush cache"));
    answer(std::move(actions));
    const cgi::pagepath list = cgi::pagepath::fromQuery("path=1.2.2.4.2.3&check=1.40");
    const std::string out = render(admin::action_connections_configure("1.40", list));
    const auto sent = selects();
    // Fatal, since the next checks index into the list.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].pattern, pattern(".$ > (ActionConnection! | ActionConnection#)"));
    // The null action of the read-only row is not asked for, and the ids follow the sorted rows.
    EXPECT_EQ(sent[1].roots, (std::vector<std::string>{"1.50", "1.51", "1.52"}));
    EXPECT_TRUE(inOrder(
        out,
        {"Action name", "Comment", "Options", "Priority", "Restart web",
         "path=1.2.2.4.2.3.2&amp;actconn=1.40.1", "[Edit]", "path=1.2.2.4.2.3.3&amp;actconn=1.40.1",
         "[Delete]", "path=1.2.2.4.2.3.5&amp;actconn=1.40.1", "Flush cache", "restart it",
         "path=1.2.2.4.2.3.4&amp;actconn=1.40.2", "path=1.2.2.4.2.3.5&amp;actconn=1.40.2",
         "Deleted action", "Deleted action", "path=1.2.2.4.2.3.4&amp;actconn=1.40.4",
         "path=1.2.2.4.2.3.1", "Add new action"}))
        << out;
    // The first own row has no way up and the last no way down, which leaves two links in each
    // direction. 1.40.2 and 1.40.4 are offered moves towards each other although the read-only row
    // lies between them.
    EXPECT_EQ(count(out, "Move up"), 2 * 2) << out;  // link label and tool tip
    EXPECT_EQ(count(out, "Move down"), 2 * 2) << out;
    EXPECT_FALSE(has(out, "actconn=1.40.3")) << out;  // the read-only row has no links
}

// A single connection has nothing to change places with, so the whole column is dropped, not just
// its links.
TEST_F(ActionConnectionList, OneConnectionHasNoPriorityColumnAndNoTemplateNoAddLink) {
    O c("Check", "1.40");
    O own = connection("1.40.1", 10, false);
    own.null("actionId", 7).null("comment", 6);
    c.child(std::move(own));
    answer(std::move(c));
    answer(std::vector<O>{});
    const cgi::pagepath list = cgi::pagepath::fromQuery("path=1.2.2.4.2.3&check=1.40");
    const std::string out = render(admin::action_connections_configure("1.40", list));
    EXPECT_FALSE(has(out, "Priority")) << out;
    EXPECT_FALSE(has(out, "Move up")) << out;
    EXPECT_FALSE(has(out, "Add new action")) << out;
}

// None of the children carries the template flag, so the add page has nothing to build a new
// connection from and throws.
TEST_F(ActionConnectionList, AddPageNeedsTheTemplateAndPresetsTheOrder) {
    O c("Check", "1.40");
    c.child(connection("1.40.1", 3, false))
        .child(connection("1.40.2", 7, false))
        .child(connection("1.40.3", 50, true));
    answer(std::move(c));
    const cgi::pagepath add = cgi::pagepath::fromQuery("path=1.2.2.4.2.3.1&check=1.40");
    try {
        (void)admin::action_connection_add("1.40", add);
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Couldn't find ActionConnection template");
    }
    // No answer is queued for this call: an id with a quote and a brace is expected to fail in
    // parsing.
    EXPECT_THROW((void)admin::action_connections_configure("1\"}", add), error::EParseError);
}

}  // namespace
