// Domains and quick links: their names and labels, keys shared with the
// mount points beside them, one domain below a mount point, their
// origins, the domain's status child and the links' templates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/class_names.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

// Drives domains and quick links through the shared create, update and encode helpers and compares
// encoded values and refusals as exact text. Each test opens its own world with openSchemaWorld
// and hangs its objects below the top node that it returns. A refusal reads as an error number and
// a message, and an accepted change reads as "none". Refusals for a taken key or a taken place
// carry the id of the object that holds it, so the tests keep the ids that create returns. Origins
// and child lists are read from object handlers instead of encoded properties.
constexpr uint32_t kLabel = 2100;
constexpr uint32_t kComment = 524;
constexpr uint32_t kUrl = 3700;
constexpr uint32_t kVisibleInSubdomains = 3701;
constexpr uint32_t kOpenInNewWindow = 3702;
// The node type number that nodetypeSchema is asked for, as opposed to classid::QuickLink, which
// create takes.
constexpr int32_t kQuickLinkType = 58;

// One row of the label test. The label field only names the test case, given is what the domain is
// stored with, and tree is the text expected for both the tree label and the long label.
struct LabelCase {
    const char* label;
    // null: the domain's record holds no label at all.
    const char* given;
    const char* tree;
};

class DomainLabels : public ::testing::TestWithParam<LabelCase> {};

// The sibling name must stay the bare "dc1" whatever the label is; only the two display labels
// combine label and name.
TEST_P(DomainLabels, NameTheLabelAndTheName) {
    const LabelCase& c = GetParam();
    NodeId top = openSchemaWorld();
    NodeId domain;
    // A null label cannot go through create with a text value, so that row writes the record
    // directly with nothing but a name. This keeps a missing label apart from one stored as empty
    // text.
    if (c.given != nullptr) {
        domain = create(top, classid::Domain, values({text(kName, "dc1"), text(kLabel, c.given)}));
    } else {
        domain = dbtest::freshId();
        dbtest::Record(domain, top, 1).text(kName, "dc1").store();
    }
    tql::property_map all = encodeAll(domain);
    EXPECT_EQ(shown(all, kSiblingName), "dc1");
    EXPECT_EQ(shown(all, kTreeLabel), c.tree);
    EXPECT_EQ(shown(all, kLongLabel), c.tree);
    // The flag word is compared as a whole, so an additional flag fails the test as much as a
    // missing one.
    EXPECT_EQ(flagsOf(all, kTreeLabel), 0x80000u);
    // Asking for the long label alone must give that one property; the size check catches a name
    // or tree label that slips in with it.
    tql::property_map longOnly = encode(domain, {kLongLabel});
    EXPECT_EQ(longOnly.size(), 1u);
    EXPECT_EQ(shown(longOnly, kLongLabel), c.tree);
}

// With the name "dc1", the label "Servers" gives "Servers (dc1)". An empty and a missing label
// both fall back to "dc1", without empty parentheses or a leading space.
INSTANTIATE_TEST_SUITE_P(Domain, DomainLabels,
                         ::testing::Values(LabelCase{"label", "Servers", "Servers (dc1)"},
                                           LabelCase{"empty label", "", "dc1"},
                                           LabelCase{"no label", nullptr, "dc1"}),
                         [](const auto& info) { return testnames::fromLabel(info.param.label); });

// Names are compared without regard to case and across two classes: "DC" collides with the domain
// "dc", and "mp" collides with a mount point. The refusal then names the object that already holds
// the name.
TEST(Domain, RefusesBadNamesAndNamesHeldBesideIt) {
    NodeId top = openSchemaWorld();
    NodeId dc = create(top, classid::Domain, values({text(kName, "dc")}));
    NodeId mount = create(top, classid::MountPoint,
                          values({text(kName, "mp"), gid(3400, 7), text(3401, "/")}));
    // The refusal is a std::string because two of the rows are built at run time from the ids of
    // dc and mount.
    struct Case {
        const char* name;
        std::string refusal;
    };
    for (const Case& c : {
             Case{"", "10 Property name must not be empty"},
             Case{"a.b", "10 Property name may not contain the character . (period)"},
             Case{"DC", "4 EXISTS{" + idText(dc) + "} Duplicate value given for primary key"},
             Case{"mp", "4 EXISTS{" + idText(mount) + "} Duplicate value given for primary key"},
             Case{"dc2", "none"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusalOfCreate(top, classid::Domain, values({text(kName, c.name)})), c.refusal);
    }
    // The limit for a comment lies between these two updates: 1001 characters are refused and 1000
    // are stored. The accepted text is also what the last check of this test expects to find
    // unchanged.
    EXPECT_EQ(refusalOfUpdate(dc, values({text(kComment, std::string(1001, 'x'))})),
              "10 Value of property comment too long");
    EXPECT_EQ(refusalOfUpdate(dc, values({text(kComment, std::string(1000, 'x'))})), "none");
    // A refusal leaves the stored values as they were.
    EXPECT_EQ(
        refusalOfUpdate(dc, values({text(kLabel, "new"), text(kComment, std::string(1001, 'y'))})),
        "10 Value of property comment too long");
    // The refused update carried a valid label next to the overlong comment. An empty label here
    // shows that an update is taken as a whole or not at all, and the x's show that the earlier
    // comment survived.
    tql::property_map kept = encode(dc, {kLabel, kComment});
    EXPECT_EQ(shown(kept, kLabel), "");
    EXPECT_EQ(shown(kept, kComment), std::string(1000, 'x'));
}

TEST(Domain, HoldsOneDomainBelowAMountPointAndManyElsewhere) {
    NodeId top = openSchemaWorld();
    NodeId mount = create(top, classid::MountPoint,
                          values({text(kName, "mp"), gid(3400, 7), text(3401, "/")}));
    NodeId first = create(mount, classid::Domain, values({text(kName, "a")}));
    // The name "b" is not taken below the mount point, so this refusal can only come from the
    // limit of one domain, not from a duplicate key.
    EXPECT_EQ(refusalOfCreate(mount, classid::Domain, values({text(kName, "b")})),
              "4 EXISTS{" + idText(first) + "} One object of same class already exists");
    // Updating the one domain must not count that domain itself as the second of its class.
    EXPECT_EQ(refusalOfUpdate(first, values({text(kLabel, "changed")})), "none");
    // The name "a" is already held below the mount point, yet it is accepted here: names are
    // compared among the children of one parent.
    EXPECT_EQ(refusalOfCreate(top, classid::Domain, values({text(kName, "a")})), "none");
    EXPECT_EQ(refusalOfCreate(top, classid::Domain, values({text(kName, "b")})), "none");
}

// A domain's alert group lies in one of the domains above it, which its
// form offers; a group of its own is refused.
TEST(Domain, TakesAnAlertGroupOfTheDomainsAboveItAndNotOneOfItsOwn) {
    NodeId top = openSchemaWorld();
    NodeId sub = create(top, classid::Domain, values({text(kName, freshName("sub"))}));
    // The two groups differ only in where they lie: this one in top, the parent of sub, and the
    // next one in sub itself. The refusal below therefore depends on the group's place and not on
    // its contents.
    NodeId above =
        create(top, classid::AlertGroup, values({text(kName, freshName("g")), objects(1300, {})}));
    NodeId own =
        create(sub, classid::AlertGroup, values({text(kName, freshName("g")), objects(1300, {})}));
    EXPECT_EQ(refusalOfUpdate(sub, values({object(203, above)})), "none");
    EXPECT_EQ(refusalOfUpdate(sub, values({object(203, own)})),
              "10 alertGroup points at object in illegal domain");
}

// Nor does a domain take the special groups of checks ("as the node", "as
// the domain"), which name no object.
TEST(Domain, TakesNoSpecialAlertGroup) {
    NodeId top = openSchemaWorld();
    for (const NodeId special : {NodeId{0, 2}, NodeId{0, 3}}) {
        SCOPED_TRACE(idText(special));
        // Both passes share one top, so a fixed name would be refused as a duplicate in the second
        // pass. Update and create are both tried because either can bring in the group.
        NodeId sub = create(top, classid::Domain, values({text(kName, freshName("sub"))}));
        EXPECT_EQ(refusalOfUpdate(sub, values({object(203, special)})),
                  "10 alertGroup given illegal value");
        EXPECT_EQ(refusalOfCreate(top, classid::Domain,
                                  values({text(kName, freshName("new")), object(203, special)})),
                  "10 alertGroup given illegal value");
    }
}

// The origin of a domain carries the domain's own id, not that of the parent it lies in. A quick
// link, by contrast, reports the domain that contains it.
TEST(Domain, IsItsOwnOrigin) {
    NodeId top = openSchemaWorld();
    NodeId domain = create(top, classid::Domain, values({text(kName, "dc")}));
    tql::origin_t origin = handlerOf(domain)->tqlOrigin();
    EXPECT_EQ(origin.domain_id, mdb::toId(domain));
    EXPECT_TRUE(origin.user_id.empty());
    EXPECT_EQ(origin.type, 0);
}

TEST(Domain, ListsItsStatusInfoFirst) {
    NodeId top = openSchemaWorld();
    NodeId domain = create(top, classid::Domain, values({text(kName, "dc")}));
    // Gives the domain a second kind of child, so that the selects below can tell filtering by
    // class from listing everything.
    create(domain, classid::Domain, values({text(kName, "inner")}));
    tqlengine::TqlObjectHandlerRef h = handlerOf(domain);

    tql::select_node_t status;
    status.class_ = classid::StatusInfo;
    tqlengine::TqlObjectHandlerList out;
    h->tqlChildrenHandlres(out, status);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->classNumber(), classid::StatusInfo);
    // Compares handler pointers, so the status child must refer back to this very handler and not
    // to another one for the same domain.
    EXPECT_EQ(out[0]->tqlParentHandler().get(), h.get());
    EXPECT_EQ(out[0]->tqlOrigin().domain_id, mdb::toId(domain));

    tql::select_node_t any;
    any.class_ = tqlengine::kAnyClass;
    // The list is reused, so it is emptied first; the sizes and positions checked below then count
    // the next call's handlers alone.
    out.clear();
    h->tqlChildrenHandlres(out, any);
    // The size is a lower bound because further children may be listed. What is fixed is that the
    // status child stands first and that the inner domain follows somewhere after it, which is why
    // the loop starts at 1.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0]->classNumber(), classid::StatusInfo);
    bool inner = false;
    for (size_t i = 1; i < out.size(); ++i) inner |= out[i]->classNumber() == classid::Domain;
    EXPECT_TRUE(inner);

    // Selecting domains must leave the status child out, although it leads the list when any class
    // is asked for.
    tql::select_node_t domains;
    domains.class_ = classid::Domain;
    out.clear();
    h->tqlChildrenHandlres(out, domains);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->classNumber(), classid::Domain);
}

// The second link differs in its URL as well as in case, so the URL does not help to tell two
// links apart. The names read back keep the spelling given at creation.
TEST(QuickLink, IsKeyedByItsNameInAnyCaseAndNamedByIt) {
    NodeId top = openSchemaWorld();
    NodeId link =
        create(top, classid::QuickLink, values({text(kName, "Intranet"), text(kUrl, "http://i")}));
    EXPECT_EQ(refusalOfCreate(top, classid::QuickLink,
                              values({text(kName, "INTRANET"), text(kUrl, "http://j")})),
              "4 EXISTS{" + idText(link) + "} Duplicate value given for primary key");
    tql::property_map names = encode(link, {kSiblingName, kTreeLabel, kLongLabel});
    EXPECT_EQ(names.size(), 3u);
    for (uint32_t id : {kSiblingName, kTreeLabel, kLongLabel})
        EXPECT_EQ(shown(names, id), "Intranet");
}

// Neither flag is given at creation, so both "true" values are defaults. Clearing the flag for
// subdomains moves the origin type from 24 to 25, while the link stays in the same domain.
TEST(QuickLink, IsSharedWithTheSubdomainsUnlessToldOtherwise) {
    NodeId top = openSchemaWorld();
    NodeId link =
        create(top, classid::QuickLink, values({text(kName, "wiki"), text(kUrl, "http://w")}));
    tql::property_map all = encodeAll(link);
    EXPECT_EQ(shown(all, kVisibleInSubdomains), "true");
    EXPECT_EQ(shown(all, kOpenInNewWindow), "true");
    tql::origin_t origin = handlerOf(link)->tqlOrigin();
    EXPECT_EQ(origin.domain_id, mdb::toId(top));
    EXPECT_EQ(origin.type, 24);
    update(link, values({flag(kVisibleInSubdomains, false)}));
    EXPECT_EQ(handlerOf(link)->tqlOrigin().type, 25);

    dbcache::TemplateEntries entries;
    dbcache::nodetypeSchema(kQuickLinkType)->templatesOf(entries, objectOf(handlerOf(top)));
    // Exactly one entry is offered for the domain, and that entry is itself empty.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].empty());
}

}  // namespace
}  // namespace schematest
