// Users and their profiles: login names in any case, capabilities and
// their defaults, the password kept or replaced and only handed out when
// named, labels, origins, the incident series and the profile's values.
#include <gtest/gtest.h>

#include <string>

#include "common/class_names.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/template_handler.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kRealName = 900;
constexpr uint32_t kPassword = 901;
// The capability ids run without a gap from 902 to 914. A test below loops over that range, and
// the ids named here are the ones that other checks need singly.
constexpr uint32_t kCapSetCap = 902;
constexpr uint32_t kCapGroups = 907;
constexpr uint32_t kCapGridConf = 913;
constexpr uint32_t kTsdbIncident = 2601;
constexpr uint32_t kRefreshInterval = 3008;
constexpr uint32_t kShowRefreshCounter = 3005;
constexpr uint32_t kTimeZone = 3009;
// This is the node type number that records and schemas go by. It is separate from classid::User,
// which the creates take.
constexpr int32_t kUserType = 2;

// An MD5 hex digest, as the front end hands passwords on.
const std::string kDigest = "5f4dcc3b5aa765d61d8327deb882cf99";

// Gives the name, the real name and the password and nothing else, so the capabilities come from
// the schema. A second call with the same name in the same domain would be refused, whatever its
// case.
NodeId makeUser(NodeId domain, const std::string& name) {
    return create(
        domain, classid::User,
        values({text(kName, name), text(kRealName, "Operations desk"), text(kPassword, kDigest)}));
}

TEST(User, LoginNamesDifferInMoreThanCase) {
    NodeId top = openSchemaWorld();
    NodeId ops = makeUser(top, "ops");
    // "OPS" is refused with the id of "ops", so the key is compared without regard to case. "ops2"
    // then passes, which shows that a shared beginning is no clash.
    EXPECT_EQ(refusalOfCreate(
                  top, classid::User,
                  values({text(kName, "OPS"), text(kRealName, "x"), text(kPassword, kDigest)})),
              "4 EXISTS{" + idText(ops) + "} Duplicate value given for primary key");
    EXPECT_EQ(refusalOfCreate(
                  top, classid::User,
                  values({text(kName, "ops2"), text(kRealName, "x"), text(kPassword, kDigest)})),
              "none");
    // The name is new and the password is given, so the missing real name is the one thing left to
    // refuse.
    EXPECT_EQ(refusalOfCreate(top, classid::User,
                              values({text(kName, "nobody"), text(kPassword, kDigest)})),
              "10 Null given for property realName");
}

// A new object starts from the initial values, so a user created without
// capGroups has it false, as the template shows; a stored user that lacks
// it reads the default, true.
TEST(User, StartsWithTheInitialCapabilitiesAndReadsTheDefaultsForMissingOnes) {
    NodeId top = openSchemaWorld();
    NodeId ops = makeUser(top, "ops");
    // The record is stored directly instead of through create, so no initial values are filled in
    // and the capabilities are truly missing from it.
    NodeId old = dbtest::freshId();
    dbtest::Record(old, top, kUserType).text(kName, "old").text(kRealName, "r").store();
    for (NodeId user : {ops, old}) {
        tql::property_map all = encodeAll(user);
        for (uint32_t cap = 902; cap <= 914; ++cap) {
            SCOPED_TRACE(cap);
            // Capabilities 908 and 909 are on for both users. 907 splits them: for the created
            // user the expression is false, for the stored one it is true. The remaining ids are
            // off for both.
            bool on = cap == 908 || cap == 909 || (cap == 907 && user == old);
            EXPECT_EQ(shown(all, cap), on ? "true" : "false");
        }
    }
    dbcache::TemplateEntries entries;
    dbcache::NodetypeSchema& schema = *dbcache::nodetypeSchema(kUserType);
    // The schema fills the list with the templates it offers below the domain object. The
    // assertion on the size guards the access to the first entry.
    schema.templatesOf(entries, objectOf(handlerOf(top)));
    ASSERT_EQ(entries.size(), 1u);
    dbcache::TemplateHandler templ(schema, handlerOf(top), 0, entries[0]);
    tql::select_node_t step;
    // 2 is the flag for all properties. Even so the template leaves out its sibling name, as the
    // last check shows.
    step.flags = 2;
    tql::property_map shownByTemplate;
    templ.tqlEncode(step, shownByTemplate);
    EXPECT_EQ(shown(shownByTemplate, kCapGroups), "false");
    EXPECT_EQ(shown(shownByTemplate, kCapGridConf), "false");
    EXPECT_EQ(shown(shownByTemplate, kSiblingName), "absent");
}

TEST(User, KeepsThePasswordForANullAndHandsItOutOnlyWhenNamed) {
    NodeId top = openSchemaWorld();
    NodeId ops = makeUser(top, "ops");
    // A request for everything leaves the password out of the map altogether, rather than giving
    // it as null or masked. Naming it, alone or beside the flag, brings it back.
    EXPECT_EQ(shown(encodeAll(ops), kPassword), "absent");
    EXPECT_EQ(shown(encode(ops, {kPassword}), kPassword), kDigest);
    // Named beside the all-properties flag, as the front end's login asks
    // for the user with every capability.
    tql::select_node_t everything;
    everything.flags = 2;
    everything.wanted_properties = {kPassword};
    tql::property_map all;
    handlerOf(ops)->tqlEncode(everything, all);
    EXPECT_EQ(shown(all, kPassword), kDigest);
    EXPECT_EQ(shown(all, kRealName), "Operations desk");
    // The null stands beside a real change, as when a form is saved with the password field
    // untouched. The stored digest has to survive that update.
    update(ops, values({nullText(kPassword), text(kRealName, "Night shift")}));
    EXPECT_EQ(shown(encode(ops, {kPassword}), kPassword), kDigest);
    // This must differ from the first digest, or the check could not tell a replaced password from
    // a kept one.
    const std::string other = "e10adc3949ba59abbe56e057f20f883e";
    update(ops, values({text(kPassword, other)}));
    EXPECT_EQ(shown(encode(ops, {kPassword}), kPassword), other);
}

TEST(User, IsLabelledByBothNamesAndOwnsWhatLiesBelowIt) {
    NodeId top = openSchemaWorld();
    NodeId ops = makeUser(top, "ops");
    // The long label is built from two other properties, the name and then the real name in
    // parentheses. The size of 1 shows that neither of them slips into the result on the way.
    tql::property_map longOnly = encode(ops, {kLongLabel});
    EXPECT_EQ(longOnly.size(), 1u);
    EXPECT_EQ(shown(longOnly, kLongLabel), "ops (Operations desk)");
    tql::property_map all = encodeAll(ops);
    EXPECT_EQ(shown(all, kSiblingName), "ops");
    EXPECT_EQ(shown(all, kTreeLabel), "ops");

    // A user is its own owner: the origin names the user's id as the user and the parent as the
    // domain.
    tql::origin_t origin = handlerOf(ops)->tqlOrigin();
    EXPECT_EQ(origin.domain_id, mdb::toId(top));
    EXPECT_EQ(origin.user_id, mdb::toId(ops));
    EXPECT_EQ(origin.type, 5);
    // The profile lies one level deeper but has the same origin as its user, down to the kind, so
    // it reports the user's id and not its own.
    NodeId profile = create(ops, classid::UserProfile, {});
    tql::origin_t profileOrigin = handlerOf(profile)->tqlOrigin();
    EXPECT_EQ(profileOrigin.domain_id, origin.domain_id);
    EXPECT_EQ(profileOrigin.user_id, origin.user_id);
    EXPECT_EQ(profileOrigin.type, 5);
}

TEST(User, ReadsAMissingGridCapabilityFromItsSetCapability) {
    NodeId top = openSchemaWorld();
    struct Case {
        const char* label;
        int setCap;  // -1: not stored either
        const char* gridConf;
    };
    // The grid capability is missing from the record in all three cases. What is stored under 902
    // decides the answer: 1 reads as true, 0 as false, and with neither stored it is false.
    for (const Case& c :
         {Case{"set", 1, "true"}, Case{"clear", 0, "false"}, Case{"neither", -1, "false"}}) {
        SCOPED_TRACE(c.label);
        NodeId user = dbtest::freshId();
        dbtest::Record record(user, top, kUserType);
        // The three users share one domain, so each needs a login name of its own.
        record.text(kName, freshName("old")).text(kRealName, "r");
        if (c.setCap >= 0) record.flag(kCapSetCap, c.setCap == 1);
        record.store();
        EXPECT_EQ(shown(encode(user, {kCapGridConf}), kCapGridConf), c.gridConf);
    }
}

TEST(User, OwnsAnIncidentSeriesFromItsCreationOn) {
    NodeId top = openSchemaWorld();
    NodeId ops = makeUser(top, "ops");
    const std::string series = shown(encode(ops, {kTsdbIncident}), kTsdbIncident);
    // The last series made on the fake server port must be the one this user got, so nothing else
    // may create a series between makeUser and this line.
    EXPECT_EQ(series, std::to_string(dbtest::serverPort().createdSeries.back()));
    EXPECT_EQ(dbtest::serverPort().createdLayouts.back().data_type, 4u);
    // The count is taken before the update and compared after it. An equal id alone would not show
    // that no spare series had been made.
    const size_t created = dbtest::serverPort().createdSeries.size();
    update(ops, values({text(kRealName, "changed")}));
    EXPECT_EQ(shown(encode(ops, {kTsdbIncident}), kTsdbIncident), series);
    EXPECT_EQ(dbtest::serverPort().createdSeries.size(), created);
    EXPECT_EQ(handlerOf(ops)->tsdbGetDataType(kTsdbIncident), 4u);
}

TEST(User, IsNotStoredWhenItsSeriesCannotBeMade) {
    NodeId top = openSchemaWorld();
    // The port stops answering, so the create waits for its reply until it times out.
    dbtest::serverPort().silent = true;
    std::string refusal = refusalOfCreate(
        top, classid::User,
        values({text(kName, "late"), text(kRealName, "x"), text(kPassword, kDigest)}));
    // Answers are switched on again before the second attempt, which needs a series too. The port
    // is shared state, so leaving it silent would also spoil later creates.
    dbtest::serverPort().silent = false;
    EXPECT_EQ(refusal, "error Timeout waiting for RETURN_CREATE_TIMESERIES");
    // The same name is accepted now. Had the failed create left a user behind, this would be
    // refused as a duplicate.
    EXPECT_EQ(refusalOfCreate(
                  top, classid::User,
                  values({text(kName, "late"), text(kRealName, "x"), text(kPassword, kDigest)})),
              "none");
}

TEST(UserProfile, IsOnePerUserWithItsDefaults) {
    NodeId top = openSchemaWorld();
    NodeId ops = makeUser(top, "ops");
    // Created with no values at all, so what is read below comes from the schema.
    NodeId profile = create(ops, classid::UserProfile, {});
    tql::property_map all = encodeAll(profile);
    EXPECT_EQ(shown(all, kSiblingName), "profile");
    EXPECT_EQ(shown(all, kTreeLabel), "Profile");
    EXPECT_EQ(shown(all, kLongLabel), "Profile");
    EXPECT_EQ(shown(all, kRefreshInterval), "60");
    EXPECT_EQ(shown(all, kShowRefreshCounter), "true");
    EXPECT_EQ(shown(all, kTimeZone), "(null)");
    // Neither create gives a value, so the refusal stems from the class: a user can have one
    // profile.
    EXPECT_EQ(refusalOfCreate(ops, classid::UserProfile, {}),
              "4 EXISTS{" + idText(profile) + "} One object of same class already exists");
    update(profile, values({integer(kRefreshInterval, 30)}));
    // The sibling name is fixed text, so it is the same after an update and when named beside
    // another property.
    EXPECT_EQ(shown(encode(profile, {kSiblingName, kRefreshInterval}), kSiblingName), "profile");
}

}  // namespace
}  // namespace schematest
