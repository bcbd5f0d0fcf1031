// The grid configuration: one per domain, stations named by their GID or
// name with a subtype from their signing key and a release of their keys,
// links whose initiating side needs a peer address, the address texts, the
// configured port as the links' default and the secret private keys.
#include <gtest/gtest.h>

#include <string>

#include "common/bignum.h"
#include "common/class_names.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/template_handler.h"
#include "server/database/schemas/classes.h"
#include "server/database/schemas/settings.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

// Checks a domain's grid configuration together with the stations and links below it, mostly
// starting from makeGrid and makeLink. GIDs go in as 32-bit numbers and are shown as four
// hexadecimal bytes. Stations and links carry a subtype that follows from their contents: the
// signing key for a station, the initiating flag for a link. The default port of a link comes from
// the schema settings in force when openSchemaWorld builds the classes, so a test that changes the
// port must do so before that call.
constexpr uint32_t kGid = 3400;
constexpr uint32_t kSignN = 3410;
constexpr uint32_t kSignE = 3411;
constexpr uint32_t kSignD = 3412;
constexpr uint32_t kCryptN = 3415;
constexpr uint32_t kCryptE = 3416;
constexpr uint32_t kCryptD = 3417;
constexpr uint32_t kIsLeeching = 3418;
constexpr uint32_t kReleaseKey = 201;
constexpr uint32_t kMayInitiate = 3431;
constexpr uint32_t kPeerAddress = 3432;
constexpr uint32_t kPort = 508;
constexpr uint32_t kKeepAlive = 3433;
constexpr int32_t kStationType = 38;
constexpr int32_t kLinkType = 39;

// Wraps a small number as a key value; the tests need to know only whether a key is present, so
// its size does not matter.
tql::property_ptr key(uint32_t id, uint32_t value) {
    return tql::property_bignum_t::create(id, security::BigNum(value));
}

// Can be used once for each domain, since a second grid in the same domain is refused.
NodeId makeGrid(NodeId domain) {
    return create(domain, classid::GridConfig, values({gid(kGid, 1), text(kName, "main")}));
}

// An empty peer leaves the address property out altogether instead of sending an empty text. That
// is how the tests get a link whose address is null.
NodeId makeLink(NodeId grid, const std::string& name, bool initiates, const std::string& peer) {
    tql::property_vector given =
        values({text(kName, name), gid(kGid, 0x0a000001), flag(kMayInitiate, initiates)});
    if (!peer.empty()) given.push_back(text(kPeerAddress, peer));
    return create(grid, classid::GridLinkConfig, std::move(given));
}

TEST(GridConfig, IsOnePerDomainAndKeepsItsPrivateKeysOutOfWholeSelects) {
    NodeId top = openSchemaWorld();
    NodeId grid =
        create(top, classid::GridConfig,
               values({gid(kGid, 1), text(kName, "main"), key(kSignD, 77), key(kCryptD, 78)}));
    // GID and name both differ from those of the first grid, so the refusal comes from the limit
    // of one grid for a domain and not from a shared key.
    EXPECT_EQ(refusalOfCreate(top, classid::GridConfig, values({gid(kGid, 2), text(kName, "b")})),
              "4 EXISTS{" + idText(grid) + "} One object of same class already exists");
    tql::property_map all = encodeAll(grid);
    // The sibling name is the fixed text "gridconfig", not the name "main" given above.
    EXPECT_EQ(shown(all, kSiblingName), "gridconfig");
    EXPECT_EQ(shown(all, kSignD), "absent");
    EXPECT_EQ(shown(all, kCryptD), "absent");
    // A private key left out of the whole select is still returned when it is asked for by its id.
    EXPECT_NE(shown(encode(grid, {kSignD}), kSignD), "absent");
}

// Without a name, the GID 0x0a000001 serves as "0a:00:00:01". The two labels put it in
// parentheses, while the sibling name shows it bare.
TEST(GridStation, IsNamedByItsNameOrGidAndReleasesItsKeys) {
    NodeId grid = makeGrid(openSchemaWorld());
    NodeId bare = create(grid, classid::GridStationConfig, values({gid(kGid, 0x0a000001)}));
    tql::property_map all = encodeAll(bare);
    EXPECT_EQ(shown(all, kSiblingName), "0a:00:00:01");
    EXPECT_EQ(shown(all, kTreeLabel), "(0a:00:00:01)");
    EXPECT_EQ(shown(all, kLongLabel), "(0a:00:00:01)");
    EXPECT_EQ(shown(all, kReleaseKey), "absent");
    EXPECT_EQ(objectOf(handlerOf(bare)).subtype(), 0);
    EXPECT_EQ(refusalOfCreate(grid, classid::GridStationConfig, values({gid(kGid, 0x0a000001)})),
              "4 EXISTS{" + idText(bare) + "} Duplicate value given for primary key");
    // The GID cannot change after creation. Only the first 38 characters are compared, which end
    // after "gid: 0 "; the rest of the message is left open.
    EXPECT_EQ(refusalOfUpdate(bare, values({gid(kGid, 5)})).substr(0, 38),
              "8 Cannot update const property gid: 0 ");

    NodeId keyed = create(
        grid, classid::GridStationConfig,
        values({gid(kGid, 0x0a000002), text(kName, "Branch office"), key(kSignN, 11),
                key(kSignE, 3), key(kCryptN, 13), key(kCryptE, 3), flag(kIsLeeching, true)}));
    // The signing key given above makes this subtype 1, whereas the bare station without one has
    // subtype 0.
    EXPECT_EQ(objectOf(handlerOf(keyed)).subtype(), 1);
    EXPECT_EQ(shown(encode(keyed, {kTreeLabel}), kTreeLabel), "Branch office");
    // Setting this flag acts as a command: it empties both public key pairs, clears the leeching
    // flag and takes the station back to subtype 0.
    update(keyed, values({flag(kReleaseKey, true)}));
    EXPECT_EQ(objectOf(handlerOf(keyed)).subtype(), 0);
    tql::property_map after = encodeAll(keyed);
    // Released keys read as null and not as absent, so the properties remain part of the station.
    for (uint32_t id : {kSignN, kSignE, kCryptN, kCryptE})
        EXPECT_EQ(shown(after, id), "(null)") << id;
    EXPECT_EQ(shown(after, kIsLeeching), "false");

    // An export to a station of the root's grid shows the station's name.
    NodeId exp = create(dbcache::kRootId, classid::DomainExport,
                        values({gid(kGid, 0x0b000002), text(2100, "")}));
    NodeId rootGrid =
        create(dbcache::kRootId, classid::GridConfig, values({gid(kGid, 1), text(kName, "root")}));
    // Shares the GID 0x0b000002 with the export and is created after it. The export's label must
    // therefore pick up the station's name although no such station existed when the export was
    // made.
    create(rootGrid, classid::GridStationConfig,
           values({gid(kGid, 0x0b000002), text(kName, "Branch office")}));
    EXPECT_EQ(shown(encode(exp, {kTreeLabel}), kTreeLabel), "Export to Branch office");
}

TEST(GridLink, NeedsAPeerAddressOnlyWhenItInitiates) {
    NodeId grid = makeGrid(openSchemaWorld());
    // An accepting link does without an address and without a name. Its label then falls back to
    // the GID, and port and keep-alive read their defaults.
    NodeId accepting = makeLink(grid, "", false, "");
    tql::property_map all = encodeAll(accepting);
    EXPECT_EQ(shown(all, kTreeLabel), "(link to 0a:00:00:01)");
    EXPECT_EQ(shown(all, kPeerAddress), "(null)");
    EXPECT_EQ(shown(all, kPort), std::to_string(schemas::schemaSettings().socketioBindPort));
    EXPECT_EQ(shown(all, kKeepAlive), "30");
    // Switching an existing link to initiating applies the same rule as creation: the address,
    // still null, is now required.
    EXPECT_EQ(refusalOfUpdate(accepting, values({flag(kMayInitiate, true)})),
              "10 Null given for property peerAddress");
    struct Case {
        const char* address;
        const char* refusal;
    };
    // The refused rows each break the address differently: three parts instead of four, a part
    // that is not a number, and a part above 255. The address doubles as the link's name, which
    // keeps the rows apart.
    for (const Case& c :
         {Case{"10.0.0.1", "none"},
          Case{"10.0.1", "10 Malformed IP address: \"10.0.1\", while updating peerAddress"},
          Case{"10.0.0.x", "10 Error parsing: \"x\", while updating peerAddress"},
          Case{"10.0.0.256",
               "10 Malformed IP address: \"10.0.0.256\", while updating peerAddress"}}) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(
            refusalOfCreate(grid, classid::GridLinkConfig,
                            values({text(kName, c.address), gid(kGid, 3), flag(kMayInitiate, true),
                                    text(kPeerAddress, c.address)})),
            c.refusal);
    }
    NodeId initiating = makeLink(grid, "out", true, "10.0.0.1");
    EXPECT_EQ(shown(encode(initiating, {kPeerAddress}), kPeerAddress), "10.0.0.1");
    EXPECT_EQ(objectOf(handlerOf(initiating)).subtype(), 1);
}

// A link's port is 1 to 65535 as every other port stored: one past 16 bits
// was stored as typed and reached the port its low 16 bits name.
TEST(GridLink, TakesAPortFrom1To65535Only) {
    NodeId grid = makeGrid(openSchemaWorld());
    NodeId link = makeLink(grid, "bounded", false, "");
    struct Case {
        uint32_t port;
        const char* refusal;
    };
    // The large values would look valid if cut to 16 bits: 89626 - 65536 is 24090, and 4294967295
    // would become 65535. They must be refused on their full value. The values 1 and 65535 are the
    // ends of the accepted range.
    for (const Case& c :
         {Case{0, "10 Value for port too low"}, Case{65536, "10 Value for port too high"},
          Case{89626, "10 Value for port too high"},
          Case{4294967295u, "10 Value for port too high"}, Case{1, "none"}, Case{65535, "none"}}) {
        SCOPED_TRACE(c.port);
        // Each port is tried through create and through update, since both must hold the bound.
        // The two accepted rows also show that links of one grid may share a GID.
        EXPECT_EQ(refusalOfCreate(grid, classid::GridLinkConfig,
                                  values({text(kName, freshName("link")), gid(kGid, 7),
                                          number(kPort, c.port)})),
                  c.refusal);
        EXPECT_EQ(refusalOfUpdate(link, values({number(kPort, c.port)})), c.refusal);
        if (std::string(c.refusal) == "none") {
            EXPECT_EQ(shown(encode(link, {kPort}), kPort), std::to_string(c.port));
        }
    }
}

// A link stored with a port past 16 bits before ports were bounded takes
// its other changes; a port it is given is held to the bound.
TEST(GridLink, KeepsAPortStoredPastTheBoundWhileAnUpdateLeavesIt) {
    NodeId grid = makeGrid(openSchemaWorld());
    NodeId old = dbtest::freshId();
    // Writes the record directly, because create would refuse the port 89626.
    dbtest::Record(old, grid, kLinkType)
        .text(kName, "legacy")
        .unsignedValue(kGid, 0x0a000009)
        .unsignedValue(kPort, 89626)
        .store();
    // The port is checked when an update contains it, so changes to the name or the keep-alive
    // pass in spite of the stored value.
    EXPECT_EQ(refusalOfUpdate(old, values({text(kName, "renamed")})), "none");
    EXPECT_EQ(refusalOfUpdate(old, values({number(kKeepAlive, 60)})), "none");
    EXPECT_EQ(refusalOfUpdate(old, values({number(kPort, 70000)})), "10 Value for port too high");
    tql::property_map after = encode(old, {kName, kKeepAlive, kPort});
    EXPECT_EQ(shown(after, kName), "renamed");
    EXPECT_EQ(shown(after, kKeepAlive), "60");
    // The refused 70000 must leave the old port in place, neither replaced nor cut down to 16
    // bits.
    EXPECT_EQ(shown(after, kPort), "89626");
}

TEST(GridLink, OffersThePortConfiguredWhenTheClassesWereBuilt) {
    // The settings are shared by the whole process, so they are kept here and put back once the
    // classes are built.
    schemas::SchemaSettings settings = schemas::schemaSettings();
    schemas::SchemaSettings changed = settings;
    changed.socketioBindPort = 4100;
    schemas::setSchemaSettings(changed);
    // Must run between the two calls of setSchemaSettings: the port 4100 is taken over while
    // openSchemaWorld builds the classes.
    NodeId grid = makeGrid(openSchemaWorld());
    schemas::setSchemaSettings(settings);
    // The link is created after the settings were restored and still reads 4100, which shows that
    // the default was fixed with the classes and is not looked up for each link.
    EXPECT_EQ(shown(encodeAll(makeLink(grid, "l", false, "")), kPort), "4100");

    // The template for a new link must offer the same 4100 that a created link gets, so that a
    // form and a stored object agree.
    dbcache::TemplateHandler templ(*dbcache::nodetypeSchema(kLinkType), handlerOf(grid), 0, {});
    tql::select_node_t step;
    step.flags = 2;
    tql::property_map map;
    templ.tqlEncode(step, map);
    EXPECT_EQ(shown(map, kSiblingName), "template");
    EXPECT_EQ(shown(map, kTreeLabel), "New link");
    EXPECT_EQ(shown(map, kPort), "4100");
    dbcache::TemplateHandler station(*dbcache::nodetypeSchema(kStationType), handlerOf(grid), 0,
                                     {});
    // The map still holds the link template's properties, which could otherwise be mistaken for
    // those of the station.
    map.clear();
    station.tqlEncode(step, map);
    EXPECT_EQ(shown(map, kLongLabel), "New station");
}

}  // namespace
}  // namespace schematest
