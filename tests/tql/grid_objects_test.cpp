// Objects between a satellite and its master: the old forms for stations
// below 3.2.2.0 both ways, the station version table, the version and
// EXISTS texts, and the grid property list codec with bad octets.
#include "tql/grid_objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bignum.h"
#include "common/bignum_text.h"
#include "common/errors.h"
#include "common/syserror.h"
#include "common/units.h"
#include "protocol/ber_value.h"

namespace {

constexpr uint32_t kGid = 0x0a000001;

// Always speaks for station kGid. With confirmed false it withdraws the station, and the version
// numbers no longer matter.
router::EpsecChangeNotification_Data notification(bool confirmed, uint32_t major, uint32_t minor,
                                                  uint32_t release, uint32_t build) {
    return router::EpsecChangeNotification_Data{confirmed, kGid, major, minor, release, build};
}

std::string unitBlob(const std::string& text) { return units::Unit(text).toBlob(); }

// Property 2300 carries a unit as a blob and is the one that gets converted; its modifiers are set
// so that the test can see them survive. Property 51 is an ordinary string beside it.
tql::property_map checkProperties() {
    tql::property_map m;
    const std::string blob = unitBlob("ms");
    m[2300] = tql::property_ptr(
        std::make_unique<tql::property_blob_t>(2300, tql::blob_t(blob.begin(), blob.end()), 0x40000));
    m[51] = tql::property_ptr(std::make_unique<tql::property_string_t>(51, "ping"));
    return m;
}

// The 30-digit number does not fit in 64 bits, so a conversion by way of a machine integer would
// show. The second key is null and has modifiers, both of which must survive the change of form.
tql::property_map nodeProperties() {
    tql::property_map m;
    m[220] = tql::property_ptr(std::make_unique<tql::property_bignum_t>(
        220, security::fromString("123456789012345678901234567890")));
    auto nullKey = std::make_unique<tql::property_bignum_t>(221, security::BigNum(), 0x80000);
    nullKey->is_null = true;
    m[221] = tql::property_ptr(std::move(nullKey));
    return m;
}

// The version table is shared by the whole process. Clearing it before and after each test makes
// kGid an unknown station at the start and leaves nothing for other tests.
class GridObjects : public ::testing::Test {
  protected:
    void SetUp() override { gridobj::clearStationVersions(); }
    void TearDown() override { gridobj::clearStationVersions(); }
};

// Each old-form adaptation out and back again, for a station below the
// current forms, at them, above them, and one that never reported.
TEST_F(GridObjects, OldFormsOnlyForOldOrUnknownStations) {
    struct Case {
        const char* what;
        bool known;
        gridobj::StationVersion version;
        bool old;
    };
    const Case cases[] = {
        {"3.2.1.9", true, {3, 2, 1, 9}, true},
        {"3.2.2.0", true, {3, 2, 2, 0}, false},
        {"4.0.0.0", true, {4, 0, 0, 0}, false},
        {"unknown", false, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gridobj::clearStationVersions();
        if (c.known)
            gridobj::setStationVersion(notification(true, c.version.major, c.version.minor,
                                                    c.version.release, c.version.build));
        // A check's unit.
        tql::property_map check = checkProperties();
        gridobj::adaptOutgoingProperties(1, check, kGid);
        // Refers into the map, so it is good only until the incoming adaptation below, which may
        // replace the property.
        const tql::property_t& unit = *check.at(2300);
        if (c.old) {
            auto* text = dynamic_cast<const tql::property_string_t*>(&unit);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->value, "ms");
            EXPECT_EQ(text->modifiers, 0x40000);
        } else {
            EXPECT_NE(dynamic_cast<const tql::property_blob_t*>(&unit), nullptr);
        }
        gridobj::adaptIncomingObject(1, check, kGid);
        // Holds for both forms: the text is turned back into the blob with its modifiers, and a
        // blob that was never converted passes unchanged.
        EXPECT_TRUE(*check.at(2300) == *checkProperties().at(2300));

        // A node's keys, one of them null.
        tql::property_map node = nodeProperties();
        gridobj::adaptOutgoingProperties(4, node, kGid);
        if (c.old) {
            auto* prime = dynamic_cast<const tql::property_string_t*>(node.at(220).get());
            ASSERT_NE(prime, nullptr);
            EXPECT_EQ(prime->value, "123456789012345678901234567890");
            // A null key also changes its type to string, but stays null, so the receiver can tell
            // it from an empty text.
            auto* generator = dynamic_cast<const tql::property_string_t*>(node.at(221).get());
            ASSERT_NE(generator, nullptr);
            EXPECT_TRUE(generator->is_null);
            EXPECT_EQ(generator->modifiers, 0x80000);
        } else {
            EXPECT_NE(dynamic_cast<const tql::property_bignum_t*>(node.at(220).get()), nullptr);
        }
        // The incoming side is called with 60 here and with 4 in a later test; keys are converted
        // under both numbers.
        gridobj::adaptIncomingObject(60, node, kGid);
        EXPECT_TRUE(*node.at(220) == *nodeProperties().at(220));
        EXPECT_TRUE(node.at(221)->is_null);

        // Other classes are left alone.
        tql::property_map other = checkProperties();
        // The map holds the same property 2300, yet it stays a blob even for an old station: the
        // class number decides, not just the property.
        gridobj::adaptOutgoingProperties(3, other, kGid);
        EXPECT_NE(dynamic_cast<const tql::property_blob_t*>(other.at(2300).get()), nullptr);
    }
}

TEST_F(GridObjects, WithdrawnStationFallsBackToOldForms) {
    gridobj::setStationVersion(notification(true, 4, 1, 0, 5153));
    EXPECT_EQ(gridobj::stationVersion(kGid), (gridobj::StationVersion{4, 1, 0, 5153}));
    // A later report replaces the earlier one even when its version is lower, so a downgraded
    // station gets the old forms again.
    gridobj::setStationVersion(notification(true, 3, 0, 0, 1));
    EXPECT_EQ(gridobj::stationVersion(kGid), (gridobj::StationVersion{3, 0, 0, 1}));
    gridobj::setStationVersion(notification(false, 0, 0, 0, 0));
    // After withdrawal the lookup returns the default value, the same as for a station that never
    // reported.
    EXPECT_EQ(gridobj::stationVersion(kGid), gridobj::StationVersion{});
    // Forgetting a station that is not there changes nothing.
    gridobj::setStationVersion(notification(false, 0, 0, 0, 0));
    EXPECT_EQ(gridobj::stationVersion(kGid), gridobj::StationVersion{});
}

TEST_F(GridObjects, BadIncomingTextsRaiseTheirParsersErrors) {
    tql::property_map node;
    // An incoming text that is no number raises an error instead of becoming null or zero.
    node[222] = tql::property_ptr(std::make_unique<tql::property_string_t>(222, "12x"));
    EXPECT_THROW(gridobj::adaptIncomingObject(4, node, kGid), error::ENumeric);

    tql::property_map check;
    // The length is given explicitly because the text contains a zero byte, at which the string
    // would otherwise end as "m".
    check[2300] = tql::property_ptr(
        std::make_unique<tql::property_string_t>(2300, std::string("m\0s", 3)));
    EXPECT_THROW(gridobj::adaptIncomingObject(27, check, kGid), error::EParseError);

    // A unit that is no text is kept as it came.
    tql::property_map blob = checkProperties();
    gridobj::adaptIncomingObject(70, blob, kGid);
    EXPECT_NE(dynamic_cast<const tql::property_blob_t*>(blob.at(2300).get()), nullptr);

    // An undecodable unit blob goes out as the empty text.
    tql::property_map broken;
    // Outgoing conversion is lenient where incoming is strict: a bad blob does not raise an error.
    // The station is unknown here, so the old text form applies.
    broken[2300] =
        tql::property_ptr(std::make_unique<tql::property_blob_t>(2300, tql::blob_t{0x51, 0xff}));
    gridobj::adaptOutgoingProperties(1, broken, kGid);
    auto* text = dynamic_cast<const tql::property_string_t*>(broken.at(2300).get());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->value, "");
}

TEST(GridTexts, ParseVersion) {
    // Only the outer parts are kept, the first and the third; the middle one is dropped, so 5.1.17
    // becomes 5 and 17.
    const tql::version_t v = tql::parseVersion("5.1.17");
    EXPECT_EQ(v.first, 5);
    EXPECT_EQ(v.second, 17);
    const tql::version_t big = tql::parseVersion("18446744073709551615.1.3");
    // The largest 64-bit value must keep all its bits, so the comparison is made on the unsigned
    // reading of the field.
    EXPECT_EQ(static_cast<uint64_t>(big.first), 18446744073709551615u);
    // Exactly three parts are required: two or four are refused, and so is "...", whose three dots
    // separate four empty parts. The message quotes the input unchanged.
    for (const char* bad : {"5.17", "5.1.2.3", "", "..."}) {
        try {
            tql::parseVersion(bad);
            ADD_FAILURE() << bad;
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.message(), std::string("Malformed version: \"") + bad + "\"");
        }
    }
}

TEST(GridTexts, ParseExistsClause) {
    struct Case {
        const char* text;
        tql::id_t id;
    };
    // A clause that is missing or never closed gives an empty id, not an error. The first clause
    // wins, and a closing brace in front of it does not count.
    const Case cases[] = {
        {"duplicate EXISTS{12.3.4} here", tql::id_t{12, 3, 4}},
        {"EXISTS{7.9}", tql::id_t{7, 9}},
        {"EXISTS{12.3.4", tql::id_t{}},
        {"no clause at all", tql::id_t{}},
        {"} before EXISTS{5.6} and EXISTS{1.2}", tql::id_t{5, 6}},
    };
    for (const Case& c : cases) EXPECT_EQ(gridobj::parseExistsClause(c.text), c.id) << c.text;
    try {
        // An id holds at most three parts, so a fourth raises ERange with that capacity in its
        // message.
        gridobj::parseExistsClause("EXISTS{1.2.3.4}");
        ADD_FAILURE();
    } catch (const error::ERange& e) {
        EXPECT_EQ(e.message(), "small vector push overflow 3");
    }
}

TEST(GridPropertyLists, RoundTripAndBadOctets) {
    tql::property_map m = checkProperties();
    m[3400] = tql::property_ptr(std::make_unique<tql::property_gid_t>(3400, kGid));
    const std::string octets = gridobj::encodeProperties(m);
    tql::property_vector back = gridobj::decodeProperties(octets);
    ASSERT_EQ(back.size(), m.size());
    // Decoding gives a list instead of a map, so each property is matched by its name; the order
    // is not checked. With the sizes equal, a name that was not sent makes at() throw.
    for (const auto& p : back) EXPECT_TRUE(*p == *m.at(p->name)) << p->name;

    // Truncated at every length, and octets of another message.
    for (std::size_t n = 0; n < octets.size(); ++n)
        EXPECT_THROW(gridobj::decodeProperties(octets.substr(0, n)), protocol::EBer) << n;
    EXPECT_THROW(gridobj::decodeProperties(std::string("\x02\x01\x05", 3)), protocol::EBer);
    // A flood of nested values stops at the parser's depth bound.
    std::string deep;
    // Builds 100 nested openings that are never closed, so the parser has to give up with its
    // ordinary error and not exhaust the stack.
    for (int i = 0; i < 100; ++i) deep += "\x76\x80";
    EXPECT_THROW(gridobj::decodeProperties(deep), protocol::EBer);
    // A length beyond the message bound is refused before anything is read.
    EXPECT_THROW(gridobj::decodeProperties(std::string("\x76\x84\x7f\xff\xff\xff", 6)),
                 protocol::EBer);
}

}  // namespace
