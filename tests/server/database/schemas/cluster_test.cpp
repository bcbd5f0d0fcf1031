// The cluster configuration, its servers and the kinds of custom alert
// path, created, encoded and refused through the object model.
#include <gtest/gtest.h>

#include "common/class_names.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/template_handler.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kIsLocalServer = 3600;
constexpr uint32_t kServerNumber = 3601;
constexpr uint32_t kCommandTemplate = 1250;
constexpr int32_t kCustomAlertPathConfigType = 45;

TEST(ClusterConfig, IsOnePerDomainAndNamedByItsClass) {
    NodeId top = openSchemaWorld();
    NodeId config = create(top, classid::ClusterConfig, {});
    // The refusal names the object already there, so the expected text is put together from the
    // first configuration's id.
    EXPECT_EQ(refusalOfCreate(top, classid::ClusterConfig, {}),
              "4 EXISTS{" + idText(config) + "} One object of same class already exists");
    // An update without values is accepted, which shows that the configuration does not count as a
    // second one beside itself.
    EXPECT_EQ(refusalOfUpdate(config, {}), "none");
    // Another domain holds one of its own.
    NodeId other = create(top, classid::Domain, values({text(kName, freshName("d"))}));
    // The new domain lies below the first and still accepts a configuration, so the limit counts
    // the objects of one parent and not those of the whole tree.
    EXPECT_EQ(refusalOfCreate(other, classid::ClusterConfig, {}), "none");

    tql::property_map all = encodeAll(config);
    EXPECT_EQ(shown(all, kSiblingName), "");
    EXPECT_EQ(shown(all, kTreeLabel), "Cluster Config");
    EXPECT_EQ(shown(all, kLongLabel), "Cluster Config");
    EXPECT_EQ(flagsOf(all, kLongLabel), 0x80000u);
    EXPECT_EQ(objectOf(handlerOf(config)).tqlOrigin().type, 34);
}

TEST(ClusterServerConfig, IsLocalOnlyAsServerOneAndNamedByItsId) {
    NodeId config = create(openSchemaWorld(), classid::ClusterConfig, {});
    // The first two servers share the name "a" and differ only in number; both are accepted
    // because the name is not part of the key.
    NodeId local = create(config, classid::ClusterServerConfig,
                          values({text(kName, "a"), number(kServerNumber, 1)}));
    NodeId second = create(config, classid::ClusterServerConfig,
                           values({text(kName, "a"), number(kServerNumber, 2)}));
    // Without a number the server is still accepted; it reads as number 0 and is not local.
    NodeId unnumbered = create(config, classid::ClusterServerConfig, values({text(kName, "b")}));
    // The expected number is kept as text because it is compared with the shown value, and it also
    // labels the case in failure output.
    struct Case {
        NodeId id;
        const char* name;
        const char* number;
        const char* local;
    };
    for (const Case& c : {Case{local, "a", "1", "true"}, Case{second, "a", "2", "false"},
                          Case{unnumbered, "b", "0", "false"}}) {
        SCOPED_TRACE(c.number);
        tql::property_map all = encodeAll(c.id);
        EXPECT_EQ(shown(all, kServerNumber), c.number);
        EXPECT_EQ(shown(all, kIsLocalServer), c.local);
        // The sibling name is the object's id, which keeps the two servers called "a" apart, while
        // both labels show the plain name.
        EXPECT_EQ(shown(all, kSiblingName), idText(c.id));
        EXPECT_EQ(shown(all, kTreeLabel), c.name);
        EXPECT_EQ(shown(all, kLongLabel), c.name);
        EXPECT_EQ(flagsOf(all, kIsLocalServer), 0x80000u);
    }
    // The name "c" is new but number 2 is taken, so the refusal points to the second server: the
    // number alone decides.
    EXPECT_EQ(refusalOfCreate(config, classid::ClusterServerConfig,
                              values({text(kName, "c"), number(kServerNumber, 2)})),
              "4 EXISTS{" + idText(second) + "} Duplicate value given for primary key");
}

// Each request names one property and must get exactly one back, so the size checks would catch a
// label computed along with the local flag or the other way round.
TEST(ClusterServerConfig, ComputesOnlyWhatIsAskedFor) {
    NodeId config = create(openSchemaWorld(), classid::ClusterConfig, {});
    NodeId server = create(config, classid::ClusterServerConfig,
                           values({text(kName, "a"), number(kServerNumber, 1)}));
    tql::property_map tree = encode(server, {kTreeLabel});
    EXPECT_EQ(tree.size(), 1u);
    EXPECT_EQ(shown(tree, kTreeLabel), "a");
    tql::property_map local = encode(server, {kIsLocalServer});
    EXPECT_EQ(local.size(), 1u);
    EXPECT_EQ(shown(local, kIsLocalServer), "true");
}

TEST(CustomAlertPathConfig, IsNamedByItsNameAndStoresItsCommandAsGiven) {
    NodeId config = create(openSchemaWorld(), classid::ClusterConfig, {});
    // Quotes, a dollar variable, a command substitution and a semicolon are all in the text, so
    // any escaping or expansion on the way in or out would break the comparison below.
    const std::string command = "notify \"$KV_NODE\" $(hostname); rm -rf x";
    NodeId path = create(config, classid::CustomAlertPathConfig,
                         values({text(kName, "pager"), text(kCommandTemplate, command)}));
    tql::property_map all = encodeAll(path);
    for (uint32_t id : {kSiblingName, kTreeLabel, kLongLabel}) EXPECT_EQ(shown(all, id), "pager");
    EXPECT_EQ(shown(all, kCommandTemplate), command);
    // The command differs from the stored one, here an empty text, yet the creation is refused:
    // the name "pager" is enough to make a duplicate.
    EXPECT_EQ(refusalOfCreate(config, classid::CustomAlertPathConfig,
                              values({text(kName, "pager"), text(kCommandTemplate, "")})),
              "4 EXISTS{" + idText(path) + "} Duplicate value given for primary key");
}

TEST(CustomAlertPathConfig, OffersOneTemplateNamedAsANewType) {
    NodeId config = create(openSchemaWorld(), classid::ClusterConfig, {});
    dbcache::NodetypeSchema& schema = *dbcache::nodetypeSchema(kCustomAlertPathConfigType);
    dbcache::TemplateEntries entries;
    // The schema lists its templates for a given parent; the single entry is empty, and the
    // handler below is likewise built with an empty last argument.
    schema.templatesOf(entries, objectOf(handlerOf(config)));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].empty());

    dbcache::TemplateHandler templ(schema, handlerOf(config), 0, {});
    tql::select_node_t step;
    // No property is named in this step, yet the names and labels are expected in the map, so the
    // flag value 2 has to bring them in by itself.
    step.flags = 2;
    tql::property_map map;
    templ.tqlEncode(step, map);
    EXPECT_EQ(shown(map, kSiblingName), "template");
    EXPECT_EQ(shown(map, kTreeLabel), "New type of Custom AlertPath");
    EXPECT_EQ(shown(map, kLongLabel), "New type of Custom AlertPath");
    step.flags = 0;
    step.wanted_properties = {kLongLabel};
    // The map still holds the first answer and has to be emptied, or the size check would count
    // those values too. With the flags back at 0, only the one wanted label may come back.
    map.clear();
    templ.tqlEncode(step, map);
    EXPECT_EQ(map.size(), 1u);
}

}  // namespace
}  // namespace schematest
