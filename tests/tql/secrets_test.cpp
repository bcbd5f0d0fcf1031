// Marker secrets planted in every place the table of secrets names, sent
// through every printer of values and records: the value text, the one-line
// text of a select tree, the event dumps and the settings print. None shows
// a marker.
#include "common/secrets.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/property.h"
#include "common/select_tree.h"
#include "queues/messages.h"
#include "tql/where_clause.h"

namespace {

const std::string kMarker = "MARKER-S3CRET";

// A number whose decimal text is long and found nowhere else.
security::BigNum markerNumber() {
    security::BigNum n;
    n.fromLittleEndian(std::string(24, '\x5d'));
    return n;
}

std::string dumpOf(const queues::event& e) {
    std::ostringstream os;
    queues::dump(os, e, 0);
    return os.str();
}

std::string withoutMarkers(const std::string& text) {
    if (text.find(kMarker) != std::string::npos) return "marker in: " + text;
    if (text.find(markerNumber().toString()) != std::string::npos) return "number in: " + text;
    return "";
}

TEST(SecretProperties, TheTableNamesThemAsThePropertyTableDoes) {
    for (const auto& p : secrets::kProperties) EXPECT_EQ(tql::propertyName(p.id), p.name) << p.id;
    EXPECT_FALSE(secrets::isSecretProperty(51));  // name
}

// Every secret property: its value text and a condition on it in a select
// tree's text.
TEST(SecretProperties, NoPrinterShowsTheirValues) {
    for (const auto& p : secrets::kProperties) {
        tql::property_string_t value(p.id, kMarker);
        EXPECT_EQ(tql::propertyValueText(&value), "***") << p.name;

        tql::select_node_t node;
        node.class_ = 4;
        node.where.push_back(tql::condition_t{
            tql::property_ptr(std::make_unique<tql::property_string_t>(p.id, kMarker)), 1});
        const std::string text = tql::selectNodeToString(node);
        EXPECT_EQ(text, "Node{" + std::string(p.name) + " = ***}");
        EXPECT_EQ(withoutMarkers(text), "");
    }
    // Others print as they are; a null secret is still "null".
    tql::property_string_t plain(51, kMarker);
    EXPECT_EQ(tql::propertyValueText(&plain), "\"" + kMarker + "\"");
    tql::property_string_t none(901, kMarker);
    none.is_null = true;
    EXPECT_EQ(tql::propertyValueText(&none), "null");
}

// One event per secret field of the table, the field holding a marker.
struct FieldCase {
    std::string_view record, field;
    std::function<std::unique_ptr<queues::event>()> make;
};

template <queues::event_t N>
std::unique_ptr<queues::event> eventWith(
    const std::function<void(typename queues::message<N>::data&)>& plant) {
    auto e = std::make_unique<queues::event_of<N>>(0, 0);
    plant(e->payload);
    return e;
}

std::vector<FieldCase> fieldCases() {
    return {
        {"alert::Pager_Page_Data", "modem_sim_pin",
         [] { return eventWith<queues::PAGER_PAGE>([](auto& d) { d.modem_sim_pin = kMarker; }); }},
        {"snmp::Snmp_Oid_Probe_Data", "community",
         [] { return eventWith<queues::SNMP_OID_PROBE>([](auto& d) { d.community = kMarker; }); }},
        {"snmp::Snmp_Oid_Probe_Data", "password",
         [] { return eventWith<queues::SNMP_OID_PROBE>([](auto& d) { d.password = kMarker; }); }},
        {"socketio::SharedKeyReply_Data", "y",
         [] { return eventWith<queues::SHAREDKEYREPLY>([](auto& d) { d.y = markerNumber(); }); }},
        {"socketio::ReqFinalKeyGen_Data", "y",
         [] { return eventWith<queues::REQFINALKEYGEN>([](auto& d) { d.y = markerNumber(); }); }},
        {"socketio::FinalKeyReply_Data", "k",
         [] { return eventWith<queues::FINALKEYREPLY>([](auto& d) { d.k = markerNumber(); }); }},
        {"skiogrid::endpoint_secret_t", "key",
         [] {
             return eventWith<queues::GRIDSETENDPOINTSECRET>(
                 [](auto& d) { d.shared_secret.key = markerNumber(); });
         }},
        {"control::Server_Configuration_Fields", "modem_sim_pin",
         [] {
             return eventWith<queues::SERVER_CONFIGURATION>(
                 [](auto& d) { d.modem_sim_pin = kMarker; });
         }},
        {"control::Server_Configuration_Fields", "snmp_default_community",
         [] {
             return eventWith<queues::SERVER_CONFIGURATION>(
                 [](auto& d) { d.snmp_default_community = kMarker; });
         }},
    };
}

TEST(SecretFields, NoDumpShowsThem) {
    std::set<std::pair<std::string_view, std::string_view>> covered;
    for (const FieldCase& c : fieldCases()) {
        EXPECT_TRUE(secrets::isSecretField(c.record, c.field)) << c.record << "." << c.field;
        covered.emplace(c.record, c.field);
        EXPECT_EQ(withoutMarkers(dumpOf(*c.make())), "") << c.record << "." << c.field;
    }
    // Every row of the table has its case here.
    for (const auto& f : secrets::kFields)
        EXPECT_EQ(covered.count({f.record, f.field}), 1u) << f.record << "." << f.field;
}

// Secret properties inside a record (a check's properties) stay out of its
// dump too.
TEST(SecretFields, PropertiesInsideRecordsAreNotPrinted) {
    queues::event_of<queues::CHECK_REQUEST> e(0, 0);
    for (const auto& p : secrets::kProperties)
        e.payload.properties[p.id] =
            tql::property_ptr(std::make_unique<tql::property_string_t>(p.id, kMarker));
    EXPECT_EQ(withoutMarkers(dumpOf(e)), "");
}

}  // namespace
