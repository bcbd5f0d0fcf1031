// The classes beside a node: its information groups and lines, its views,
// the one agent status with its secret key material, the one SNMP scan,
// and the candidates a domain keeps by domain name and name.
#include <gtest/gtest.h>

#include <string>

#include "common/bignum.h"
#include "common/class_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

// Each test creates a node below the domain from openSchemaWorld, or works on that domain
// directly, then adds one of the smaller classes and checks its defaults, its sibling name and
// what makes a second object a duplicate. The ids of the objects created first are kept, since the
// expected refusals quote them. In the compared texts "(null)" is a property that is returned
// without a value, while "absent" is one that is not returned at all.
constexpr uint32_t kTag = 1600;
constexpr uint32_t kLabel = 2100;
constexpr uint32_t kText = 1700;
constexpr uint32_t kOrder = 2200;
constexpr uint32_t kChecks = 2400;
constexpr uint32_t kDomainName = 230;
constexpr uint32_t kWorkerNode = 3309;
constexpr uint32_t kDone = 3350;

// The name comes from freshName, so tests need not agree on node names.
NodeId makeNode(NodeId domain) {
    return create(domain, classid::Node, values({text(kName, freshName("web"))}));
}

TEST(NodeAgentStatus, TellsANewAgentToReconfigureAndRescanAndKeepsItsKeysSecret) {
    NodeId node = makeNode(openSchemaWorld());
    // Two of the secret properties, 220 and 223, are given values here, so their absence below
    // cannot be explained by their being empty.
    NodeId status = create(
        node, classid::NodeAgentStatus,
        values({tql::property_bignum_t::create(220, security::BigNum(7)), text(223, "session")}));
    tql::property_map all = encodeAll(status);
    EXPECT_EQ(shown(all, 216), "true");
    EXPECT_EQ(shown(all, 217), "true");
    for (uint32_t id = 250; id <= 258; ++id) EXPECT_EQ(shown(all, id), "(null)") << id;
    // Reading everything leaves the secret properties out, whether they were given (220, 223) or
    // not (221). Asking for 223 by its id on the next line does return it, so a caller has to name
    // a secret to see it.
    for (uint32_t id : {220u, 221u, 223u}) EXPECT_EQ(shown(all, id), "absent") << id;
    EXPECT_EQ(shown(encode(status, {223}), 223), "session");
    EXPECT_EQ(shown(all, 224), "(null)");
    EXPECT_EQ(refusalOfCreate(node, classid::NodeAgentStatus, {}),
              "4 EXISTS{" + idText(status) + "} One object of same class already exists");
    // The limit of one status per node stops a second creation only; the existing status still
    // takes updates.
    EXPECT_EQ(refusalOfUpdate(status, values({flag(217, false)})), "none");
}

TEST(SnmpScan, StartsIdleAndIsOnePerNode) {
    NodeId node = makeNode(openSchemaWorld());
    NodeId scan = create(node, classid::SnmpScan, {});
    tql::property_map all = encodeAll(scan);
    // An idle scan reads 0 as its worker node, not "(null)".
    EXPECT_EQ(shown(all, kWorkerNode), "0");
    EXPECT_EQ(shown(all, kDone), "false");
    EXPECT_EQ(refusalOfCreate(node, classid::SnmpScan, {}),
              "4 EXISTS{" + idText(scan) + "} One object of same class already exists");
}

TEST(NodeInfo, GroupsAreNamedByTagAndLinesByTheirOrder) {
    NodeId node = makeNode(openSchemaWorld());
    NodeId group = create(node, classid::NodeInfoGroup, values({text(kTag, "hardware")}));
    NodeId inner = create(group, classid::NodeInfoGroup, values({text(kTag, "disks")}));
    EXPECT_EQ(shown(encodeAll(group), kSiblingName), "hardware");
    EXPECT_EQ(shown(encodeAll(group), kLabel), "(null)");
    EXPECT_EQ(shown(encodeAll(inner), kSiblingName), "disks");
    auto line = [](uint32_t order) {
        return values(
            {text(kTag, "t"), text(kLabel, "Disk"), text(kText, "ok"), number(kOrder, order)});
    };
    // The line is named "7" after its order although its tag is "t"; the tag names groups, not
    // lines.
    NodeId seven = create(inner, classid::NodeInfoLine, line(7));
    EXPECT_EQ(shown(encode(seven, {kSiblingName}), kSiblingName), "7");
    struct Case {
        const char* label;
        NodeId parent;
        uint32_t tqlClass;
        tql::property_vector given;
        std::string refusal;
    };
    const Case cases[] = {
        {"second line 7", inner, classid::NodeInfoLine, line(7),
         "4 EXISTS{" + idText(seven) + "} Duplicate value given for primary key"},
        {"line 8", inner, classid::NodeInfoLine, line(8), "none"},
        {"line without text", inner, classid::NodeInfoLine,
         values({text(kTag, "t"), text(kLabel, "l"), number(kOrder, 9)}),
         "10 Null given for property text"},
        {"group without tag", node, classid::NodeInfoGroup, values({text(kLabel, "l")}),
         "10 Null given for property tag"},
        {"second group hardware", node, classid::NodeInfoGroup, values({text(kTag, "hardware")}),
         "4 EXISTS{" + idText(group) + "} Duplicate value given for primary key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusalOfCreate(c.parent, c.tqlClass, c.given), c.refusal);
    }
}

TEST(NodeView, IsNamedByItsNameAndMayShowObjectsOfAnyClass) {
    NodeId top = openSchemaWorld();
    NodeId node = makeNode(top);
    // The view refers to `top`, the domain above its own node, which is no check although the
    // property is called kChecks.
    NodeId view =
        create(node, classid::NodeView, values({text(kName, "Web"), objects(kChecks, {top})}));
    tql::property_map all = encodeAll(view);
    EXPECT_EQ(shown(all, kSiblingName), "Web");
    EXPECT_EQ(shown(all, kTreeLabel), "Web");
    EXPECT_EQ(shown(all, kLongLabel), "Web");
    // "WEB" collides with "Web": the key ignores case. The empty list of checks plays no part in
    // it.
    EXPECT_EQ(refusalOfCreate(node, classid::NodeView,
                              values({text(kName, "WEB"), objects(kChecks, {})})),
              "4 EXISTS{" + idText(view) + "} Duplicate value given for primary key");
}

TEST(CandidateNode, IsKeyedByItsDomainNameAndNameTogether) {
    NodeId top = openSchemaWorld();
    NodeId found = create(top, classid::CandidateNode,
                          values({text(kDomainName, "lab"), text(kName, "web1")}));
    EXPECT_EQ(shown(encodeAll(found), kSiblingName), "lab:web1");
    EXPECT_EQ(refusalOfCreate(top, classid::CandidateNode,
                              values({text(kDomainName, "lab"), text(kName, "web1")})),
              "4 EXISTS{" + idText(found) + "} Duplicate value given for primary key");
    // This candidate and the next each share one half of the key with `found`, first the domain
    // name and then the name, and both are accepted.
    EXPECT_EQ(refusalOfCreate(top, classid::CandidateNode,
                              values({text(kDomainName, "lab"), text(kName, "web2")})),
              "none");
    EXPECT_EQ(refusalOfCreate(top, classid::CandidateNode,
                              values({text(kDomainName, "shop"), text(kName, "web1")})),
              "none");
}

}  // namespace
}  // namespace schematest
