// Views, their entries, graphical views and their nodes: the origin kinds
// that decide who sees and edits a view, the rule between the public
// switches, an entry's sibling name, its subtype and what it shows.
#include <gtest/gtest.h>

#include <string>

#include "common/class_names.h"
#include "server/database/mdb/storage.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/check_parents.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

// Property ids again. The owner and the two public switches decide the origin, and the entry's
// target decides which of the display switches it shows.
constexpr uint32_t kOwner = 317;
constexpr uint32_t kPublic = 1000;
constexpr uint32_t kPublicEdit = 1003;
constexpr uint32_t kNoOfCols = 1001;
constexpr uint32_t kEntry = 1100;
constexpr uint32_t kPosition = 1101;
constexpr uint32_t kViewType = 1102;
constexpr uint32_t kShowGraph = 1103;
constexpr uint32_t kShowXAxis = 1104;
constexpr uint32_t kShowYAxis = 1105;
constexpr uint32_t kShowTopDetails = 1106;
constexpr uint32_t kCondensed = 1107;
constexpr uint32_t kPopupOnAlert = 4301;
constexpr uint32_t kPopupOnWarning = 4302;
constexpr uint32_t kPopupOnUnknown = 4303;
constexpr uint32_t kPopupOnDowntime = 4304;
constexpr uint32_t kPopupOnOK = 4305;
constexpr uint32_t kXCoordinate = 4401;

// Both refusals are compared as whole strings, so the code 10, the spacing and the spelling all
// count.
const char kViewRefusal[] =
    "10 Only public viewable views, can be public editable. Enable Public viewable if you wish "
    "for this view to be public editable.";
const char kGraphicalRefusal[] =
    "10 Only public viewable graphical views, can be public editable. Enable Public viewable if "
    "you wish for this graphical  view to be public editable.";

constexpr uint32_t kLargeImage = 4306;

// The smallest picture a graphical view takes: the PNG signature and a
// few bytes.
tql::property_ptr picture() {
    return tql::property_lob_t::create(kLargeImage, {137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 0});
}

// A write that stores a large image runs in a transaction, as the server's
// requests do; a refused one is rolled back.
NodeId createInTransaction(NodeId parent, uint32_t tqlClass, tql::property_vector given) {
    mdb::beginTransaction();
    try {
        NodeId id = create(parent, tqlClass, std::move(given));
        // The commit comes after create has returned, so a throw goes to the handler below, which
        // rolls back and throws on. The test then still sees the failure, and no transaction stays
        // open for the next one.
        mdb::endTransaction(false);
        return id;
    } catch (...) {
        mdb::abortTransaction();
        throw;
    }
}

// Here refusalOfCreate gives the refusal back as text instead of throwing, so the text decides:
// "none" means the object exists and is committed, anything else is rolled back.
std::string refusalInTransaction(NodeId parent, uint32_t tqlClass, tql::property_vector given) {
    mdb::beginTransaction();
    std::string refusal = refusalOfCreate(parent, tqlClass, std::move(given));
    if (refusal == "none")
        mdb::endTransaction(false);
    else
        mdb::abortTransaction();
    return refusal;
}

// Gives neither owner nor switches, so a graphical view can be created without an owner, unlike a
// plain view.
NodeId makeGraphicalView(NodeId domain, const std::string& name) {
    return createInTransaction(domain, classid::GraphicalView,
                               values({text(kName, name), picture()}));
}

// The fresh name lets a test make several owners in one domain, where equal login names would
// clash. 900 and 901 are the real name and the password, given because a user is refused without a
// real name.
NodeId makeUser(NodeId domain) {
    return create(domain, classid::User,
                  values({text(kName, freshName("owner")), text(900, "O"), text(901, "x")}));
}

// Each view gets a new user as owner, because a create needs one. Tests that look at the owner
// make their own user instead.
NodeId makeView(NodeId domain) {
    return create(domain, classid::View,
                  values({text(kName, freshName("view")), object(kOwner, makeUser(domain))}));
}

// One row gives the kind of view, its two switches and whether it has an owner, followed by what
// is expected. The label also becomes the name of the test.
struct OriginCase {
    const char* label;
    bool graphical;
    bool isPublic;
    bool publicEdit;
    bool owned;
    // The origin kind, or the refusal of the create.
    int32_t kind;
    // Null when the create should succeed. When it is set, the test ends after comparing it and
    // never reads the kind, so those rows carry 0 there.
    const char* refusal;
};

class ViewOrigins : public ::testing::TestWithParam<OriginCase> {};

TEST_P(ViewOrigins, FollowTheOwnerAndTheSwitches) {
    const OriginCase& c = GetParam();
    NodeId top = openSchemaWorld();
    // The owner is made even for rows without one, and is attached further down only when the row
    // asks for it.
    NodeId owner = makeUser(top);
    tql::property_vector given = values({text(kName, freshName("view")), flag(kPublic, c.isPublic),
                                         flag(kPublicEdit, c.publicEdit)});
    if (c.owned) given.push_back(object(kOwner, owner));
    if (c.graphical) given.push_back(picture());
    const uint32_t tqlClass = c.graphical ? classid::GraphicalView : classid::View;
    // The create runs in a transaction here as well, since a graphical row brings its picture
    // along.
    if (c.refusal != nullptr) {
        EXPECT_EQ(refusalInTransaction(top, tqlClass, std::move(given)), c.refusal);
        return;
    }
    NodeId view = dbtest::freshId();
    // A plain view without an owner cannot come from a create, so its record is stored directly
    // with the owner left out. A graphical view without an owner takes the ordinary way.
    if (!c.graphical && !c.owned) {
        // A view's owner is not nullable; older records may lack it.
        dbtest::Record(view, top, 3)
            .text(kName, freshName("view"))
            .flag(kPublic, c.isPublic)
            .flag(kPublicEdit, c.publicEdit)
            .store();
    } else {
        view = createInTransaction(top, tqlClass, std::move(given));
    }
    tql::origin_t origin = handlerOf(view)->tqlOrigin();
    EXPECT_EQ(origin.type, c.kind);
    EXPECT_EQ(tql::id_t::toString(origin.domain_id), idText(top));
    // Without an owner the user id of the origin is empty, and its text is then the empty string.
    EXPECT_EQ(tql::id_t::toString(origin.user_id), c.owned ? idText(owner) : "");
}

// An owned view gives 12 when the public may edit it, 9 when it may only view it and 10 when it
// may do neither. With the owner missing it gives 11, even with both switches on. The graphical
// kinds are 16, 13 and 14 in the same order, and 15 without an owner.
INSTANTIATE_TEST_SUITE_P(
    View, ViewOrigins,
    ::testing::Values(
        OriginCase{"view editable not viewable", false, false, true, true, 0, kViewRefusal},
        OriginCase{"view editable", false, true, true, true, 12, nullptr},
        OriginCase{"view viewable", false, true, false, true, 9, nullptr},
        OriginCase{"view private", false, false, false, true, 10, nullptr},
        OriginCase{"view without owner", false, true, false, false, 11, nullptr},
        OriginCase{"view editable without owner", false, true, true, false, 11, nullptr},
        OriginCase{"graphical editable not viewable", true, false, true, true, 0,
                   kGraphicalRefusal},
        OriginCase{"graphical editable", true, true, true, true, 16, nullptr},
        OriginCase{"graphical viewable", true, true, false, true, 13, nullptr},
        OriginCase{"graphical private", true, false, false, true, 14, nullptr},
        OriginCase{"graphical without owner", true, false, false, false, 15, nullptr}),
    [](const auto& info) { return testnames::fromLabel(info.param.label); });

TEST(View, ANullOwnerIsEditableByThePublicOnlyWhenSoSwitched) {
    NodeId top = openSchemaWorld();
    for (bool editable : {false, true}) {
        NodeId view = dbtest::freshId();
        // The owner is stored here as a null reference, which is not the same as leaving it out.
        // With both switches on, the null owner gives 12, where the record without an owner in the
        // table above gives 11. With editing off, both give 11.
        dbtest::Record(view, top, 3)
            .text(kName, freshName("old"))
            .reference(kOwner, mdb::kNullNodeId)
            .flag(kPublic, true)
            .flag(kPublicEdit, editable)
            .store();
        tql::origin_t origin = handlerOf(view)->tqlOrigin();
        EXPECT_EQ(origin.type, editable ? 12 : 11);
        EXPECT_TRUE(origin.user_id.empty());
    }
}

TEST(View, NamesItselfAndStartsWithItsDefaults) {
    NodeId top = openSchemaWorld();
    NodeId owner = makeUser(top);
    NodeId view =
        create(top, classid::View, values({text(kName, "Overview"), object(kOwner, owner)}));
    tql::property_map all = encodeAll(view);
    // The three names are all computed from the view's own name, so they must agree in text and in
    // flags.
    for (uint32_t id : {kSiblingName, kTreeLabel, kLongLabel}) {
        EXPECT_EQ(shown(all, id), "Overview");
        EXPECT_EQ(flagsOf(all, id), 0x80000u);
    }
    EXPECT_EQ(shown(all, kNoOfCols), "3");
    // Nine characters reach just past the opening brace, so the code and the kind of refusal are
    // compared but not the id that follows.
    EXPECT_EQ(refusalOfCreate(top, classid::View,
                              values({text(kName, "Overview"), object(kOwner, owner)}))
                  .substr(0, 9),
              "4 EXISTS{");

    // No switch is given to this view, so these are the defaults: a popup on alert and on warning,
    // none on unknown, downtime or OK.
    tql::property_map shownPicture = encodeAll(makeGraphicalView(top, "Map"));
    EXPECT_EQ(shown(shownPicture, kLongLabel), "Map");
    EXPECT_EQ(shown(shownPicture, kPopupOnAlert), "true");
    EXPECT_EQ(shown(shownPicture, kPopupOnWarning), "true");
    EXPECT_EQ(shown(shownPicture, kPopupOnUnknown), "false");
    EXPECT_EQ(shown(shownPicture, kPopupOnDowntime), "false");
    EXPECT_EQ(shown(shownPicture, kPopupOnOK), "false");
}

TEST(ViewEntry, IsNamedByItsPosition) {
    NodeId top = openSchemaWorld();
    NodeId view = makeView(top);
    // The sibling name is the word "viewentry" with the position appended, so 7 gives
    // "viewentry7". A position never given is appended as "(null)", and the create still succeeds.
    NodeId seventh =
        create(view, classid::ViewEntry, values({integer(kPosition, 7), object(kEntry, top)}));
    EXPECT_EQ(shown(encode(seventh, {kSiblingName}), kSiblingName), "viewentry7");
    NodeId unplaced = create(view, classid::ViewEntry, values({object(kEntry, top)}));
    EXPECT_EQ(shown(encode(unplaced, {kSiblingName}), kSiblingName), "viewentry(null)");
    // This entry names another object, the view instead of the domain, and is refused all the
    // same: the position alone makes the clash.
    EXPECT_EQ(refusalOfCreate(view, classid::ViewEntry,
                              values({integer(kPosition, 7), object(kEntry, view)}))
                  .substr(0, 9),
              "4 EXISTS{");
}

// What an entry shows, by the class of the object it names.
struct EntryCase {
    const char* label;
    // A pointer to a member, since the rows are built before any parents exist. The test applies
    // it to the parents it has opened.
    NodeId CheckParents::*target;  // null: the view itself
    bool graphical;
    int32_t subtype;
    const char* viewType;
};

class EntryTargets : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryTargets, GiveTheSubtypeAndTheViewType) {
    const EntryCase& c = GetParam();
    CheckParents parents = openCheckParents();
    NodeId view =
        c.graphical ? makeGraphicalView(parents.domain, freshName("v")) : makeView(parents.domain);
    // A null target stands for the view made just above, so the entry points at its own parent.
    // That gives the plain and the graphical row different view types.
    NodeId target = c.target != nullptr ? parents.*c.target : view;
    // A node of a graphical view is created without a position, whereas an entry of a plain view
    // gets one.
    NodeId entry = c.graphical
                       ? create(view, classid::GraphicalViewNode, values({object(kEntry, target)}))
                       : create(view, classid::ViewEntry,
                                values({integer(kPosition, 1), object(kEntry, target)}));
    EXPECT_EQ(objectOf(handlerOf(entry)).subtype(), c.subtype);
    EXPECT_EQ(shown(encode(entry, {kViewType}), kViewType), c.viewType);
}

// Subtype 1 appears in one row, a check in a plain view; the same check in a graphical view stays
// at 0. The second number of the view type follows the class of the target: 0 domain, 1 node, 2
// check, 3 view, 4 graphical view. A target of another class gives null, not a refusal.
INSTANTIATE_TEST_SUITE_P(
    ViewEntry, EntryTargets,
    ::testing::Values(EntryCase{"domain", &CheckParents::domain, false, 0, "enum(65565, 0)"},
                      EntryCase{"node", &CheckParents::node, false, 0, "enum(65565, 1)"},
                      EntryCase{"check", &CheckParents::check, false, 1, "enum(65565, 2)"},
                      EntryCase{"view", nullptr, false, 0, "enum(65565, 3)"},
                      EntryCase{"graphical check", &CheckParents::check, true, 0, "enum(65565, 2)"},
                      EntryCase{"graphical view", nullptr, true, 0, "enum(65565, 4)"},
                      EntryCase{"graphical other class", &CheckParents::agentStatus, true, 0,
                                "(null)"}),
    [](const auto& info) { return testnames::fromLabel(info.param.label); });

TEST(ViewEntry, OffersTheGraphSwitchesOnlyForChecks) {
    CheckParents parents = openCheckParents();
    NodeId view = makeView(parents.domain);
    NodeId entry = create(view, classid::ViewEntry,
                          values({integer(kPosition, 1), object(kEntry, parents.node)}));
    tql::property_map plain = encodeAll(entry);
    EXPECT_EQ(shown(plain, kCondensed), "false");
    EXPECT_EQ(shown(plain, kShowGraph), "absent");

    // The same entry is pointed from a node to a check, and the switches it offers change with it:
    // condensed disappears and the graph switches appear with their defaults. What an entry shows
    // thus depends on its present target, not on the one it was created with.
    update(entry, values({object(kEntry, parents.check)}));
    tql::property_map graph = encodeAll(entry);
    EXPECT_EQ(shown(graph, kCondensed), "absent");
    EXPECT_EQ(shown(graph, kShowGraph), "true");
    EXPECT_EQ(shown(graph, kShowXAxis), "true");
    EXPECT_EQ(shown(graph, kShowYAxis), "true");
    EXPECT_EQ(shown(graph, kShowTopDetails), "false");
}

TEST(ViewEntry, ThatNamesNoObjectShowsNothingAndIsPlain) {
    NodeId top = openSchemaWorld();
    NodeId view = makeView(top);
    // An id no object has, as a deleted object leaves it behind.
    NodeId entry = create(view, classid::ViewEntry,
                          values({integer(kPosition, 1), object(kEntry, dbtest::freshId())}));
    // The create accepts the unknown id. With no object to take a class from, the entry has
    // subtype 0 and a null view type, and it offers condensed just as an entry for a node does.
    EXPECT_EQ(objectOf(handlerOf(entry)).subtype(), 0);
    tql::property_map all = encodeAll(entry);
    EXPECT_EQ(shown(all, kViewType), "(null)");
    EXPECT_EQ(shown(all, kCondensed), "false");
}

TEST(GraphicalViewNode, HoldsOneNodePerObjectAndNamesNoSibling) {
    NodeId top = openSchemaWorld();
    // This local hides the function of the same name for the rest of the test. The image itself is
    // still added inside makeGraphicalView.
    NodeId picture = makeGraphicalView(top, "Map");
    NodeId node = create(picture, classid::GraphicalViewNode, values({object(kEntry, top)}));
    tql::property_map all = encodeAll(node);
    EXPECT_EQ(shown(all, kSiblingName), "absent");
    EXPECT_EQ(shown(all, kXCoordinate), "0");
    // Both creates give the object and nothing else. The object is thus what clashes, where in a
    // plain view it is the position.
    EXPECT_EQ(refusalOfCreate(picture, classid::GraphicalViewNode, values({object(kEntry, top)}))
                  .substr(0, 9),
              "4 EXISTS{");
}

}  // namespace
}  // namespace schematest
