// Network checks and their custom parameters: the defaults of the check
// base and of each service type, the labels and sibling names, the refused
// values, the templates per service type and per custom check type, and
// the measurement and forecast series.
#include <gtest/gtest.h>

#include <string>

#include "common/class_names.h"
#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/dbcache/template_handler.h"
#include "server/database/mdb/property.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kActive = 502;
constexpr uint32_t kRemoteType = 507;
constexpr uint32_t kPort = 508;
constexpr uint32_t kRemoteName = 509;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kAlertIfAbove = 511;
constexpr uint32_t kPlotMin = 326;
constexpr uint32_t kPlotMax = 327;
constexpr uint32_t kFrequency = 501;
constexpr uint32_t kCheckAttempts = 555;
constexpr uint32_t kCustomType = 532;
constexpr uint32_t kUseSsl = 559;
constexpr uint32_t kForecastEnabled = 400;
constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kTsdbForecast = 2602;
constexpr uint32_t kTag = 1600;
constexpr uint32_t kValue = 2000;
constexpr uint32_t kServiceType = 0x10004;
constexpr int32_t kNetCheckType = 13;
constexpr int32_t kParameterType = 83;
// The value of a series slot that holds no series.
const std::string kNoSeries = std::to_string(0xFFFFFFFFu);

// Shorthand for the service type of a check. In this file 1 shows as HTTP, 2 as ICMP, 6 as TCP and
// 15 as Custom, while 40 has no name and is used for the refusal and failure cases.
tql::property_ptr type(uint32_t t) { return enumeration(kRemoteType, t, kServiceType); }
tql::property_ptr real(uint32_t id, double v) { return tql::property_real_t::create(id, v); }

// A node of its own with the measurement layout set.
NodeId openNode() {
    NodeId top = openSchemaWorld();
    // Checks get their measurement series when they are created, so the layout has to be in place
    // before the first netCheck call. One level with 100 entries is set up; its other fields keep
    // their initial values.
    tsdb::time_series_layout_t continuous;
    continuous.data_type = 1;
    continuous.levels.push_back({});
    continuous.levels.back().entries = 100;
    dbcache::standardLayouts().continuous = continuous;
    return create(top, classid::Node, values({text(kName, freshName("web"))}));
}

// Creates the check through a sub handler of the node instead of the node's own handler, which is
// why the create helper of the other tests isn't used. The id is drawn beforehand because
// tqlCreate takes it from the caller, and its second part also goes into the version.
NodeId netCheck(NodeId node, tql::property_vector given) {
    NodeId id = dbtest::freshId();
    tqlengine::TqlObjectHandlerRef group = handlerOf(node)->subHandler(0, 0);
    group->tqlCreate(mdb::toId(id), classid::Check, {11, int64_t(id.second)}, given, 0);
    return id;
}

// The counterpart of refusalOfCreate for checks made through netCheck. It returns the error code
// and text, such as "10 Value for port too low", or "none" when the check was created; in that
// case the check stays below the node for the cases that follow.
std::string refusalOfNetCheck(NodeId node, tql::property_vector given) {
    try {
        netCheck(node, std::move(given));
    } catch (const errors::tql& e) {
        return std::to_string(e.code()) + " " + e.text();
    }
    return "none";
}

TEST(NetCheck, StartsWithTheDefaultsOfTheCheckBaseAndItsServiceType) {
    NodeId node = openNode();
    // Only the host and the service type are given. Port 80 and the other expected values come
    // from defaults, and the names are then made from both: HTTP.web1.80 from service, host and
    // port.
    NodeId web = netCheck(node, values({text(kRemoteName, "web1"), type(1)}));
    tql::property_map all = encodeAll(web);
    struct Expected {
        uint32_t id;
        const char* value;
    };
    for (const Expected& e : {Expected{kPort, "80"},
                              {kFrequency, "30"},
                              {542, "^2.."},
                              {kUseSsl, "false"},
                              {kWarnIfAbove, "500.000000"},
                              {kAlertIfAbove, "1000.000000"},
                              {503, "enum(65548, 1)"},
                              {504, "-5"},
                              {505, "6"},
                              {506, "20"},
                              {536, "false"},
                              {kForecastEnabled, "false"},
                              {401, "false"},
                              {kActive, "true"},
                              {kTreeLabel, "web1 [HTTP/80]"},
                              {kLongLabel, "web1 [HTTP/80]"},
                              {kSiblingName, "HTTP.web1.80"},
                              {kHasInherits, "false"},
                              {560, "true"},
                              {68, "true"}}) {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(shown(all, e.id), e.value);
    }
    EXPECT_EQ(flagsOf(all, 560), 0xa0000u);
    // Only the kind of the unit property is checked; its bytes are left open.
    EXPECT_EQ(shown(all, 2300).substr(0, 4), "BLOB");
    // The stored object carries the service type as its subtype, here 1 for HTTP.
    EXPECT_EQ(objectOf(handlerOf(web)).subtype(), 1);
    EXPECT_EQ(handlerOf(web)->tsdbGetDataType(kTsdbIndex), 5u);
}

TEST(NetCheck, IsLabelledByHostServiceAndPortButNamedWithoutTheSsl) {
    NodeId node = openNode();
    struct Case {
        const char* label;
        tql::property_vector given;
        const char* tree;
        const char* sibling;
    };
    // Encryption turns HTTP into HTTPS in the label, but the sibling name stays HTTP.web1.443, so
    // the flag is no part of the key. ICMP has no port and puts 0 in its place, and a custom check
    // puts its type name there. Without a host the label drops the leading space, while the
    // sibling name keeps an empty middle part: TCP..22.
    const Case cases[] = {
        {"https",
         values({text(kRemoteName, "web1"), type(1), flag(kUseSsl, true), number(kPort, 443)}),
         "web1 [HTTPS/443]", "HTTP.web1.443"},
        {"icmp", values({text(kRemoteName, "router"), type(2)}), "router [ICMP]", "ICMP.router.0"},
        {"custom", values({text(kRemoteName, "db1"), type(15), text(kCustomType, "oracle")}),
         "db1 [Custom/oracle]", "Custom.db1.oracle"},
        {"tcp without host", values({type(6), number(kPort, 22)}), "[TCP/22]", "TCP..22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        tql::property_map names = encode(netCheck(node, c.given), {kTreeLabel, kSiblingName});
        EXPECT_EQ(shown(names, kTreeLabel), c.tree);
        EXPECT_EQ(shown(names, kSiblingName), c.sibling);
        // The long label wasn't asked for, so it must be missing from the answer even though the
        // tree label was computed.
        EXPECT_EQ(shown(names, kLongLabel), "absent");
    }
    // A custom check stored without its type's name.
    NodeId stray = dbtest::freshId();
    // Stored directly as a record, past the checks that a create goes through. The label must put
    // a marker where the type's name would stand.
    dbtest::Record(stray, node, kNetCheckType)
        .text(kRemoteName, "db2")
        .value(std::make_unique<mdb::PropertyEnum<services::servicetype>>(
            kRemoteType, services::servicetype(15)))
        .store();
    EXPECT_EQ(shown(encode(stray, {kTreeLabel}), kTreeLabel), "db2 [Custom/(missing)]");
    // A service type without a name met in stored data fails that request.
    NodeId odd = dbtest::freshId();
    dbtest::Record(odd, node, kNetCheckType)
        .text(kRemoteName, "x")
        .value(std::make_unique<mdb::PropertyEnum<services::servicetype>>(
            kRemoteType, services::servicetype(40)))
        .store();
    try {
        encode(odd, {kTreeLabel});
        ADD_FAILURE() << "labelled";
    } catch (const errors::tql& e) {
        // The label needs the name of the service type. With none for 40, the request must end in
        // an error with code 14, not in a label with a gap.
        EXPECT_EQ(e.code(), 14);
    }
}

// A host name may hold the 1024 bytes a client's message carries; the
// labels and the name made of it with the service and port are cut to that
// bound at a character boundary.
TEST(NetCheck, CutsTheLabelsMadeOfAHostNameAtTheBoundToTheProtocolsBound) {
    NodeId node = openNode();
    // Filled with a three-byte character as long as it fits: 341 of them make 1023 bytes, one
    // short of the bound.
    std::string threeByte;
    while (threeByte.size() + 3 <= 1024) threeByte += "\xE2\x82\xAC";
    // The first host reaches the bound exactly with single bytes, so its texts can be cut at 1024.
    // The second forces a cut inside a character: after the five bytes of "HTTP." 339 characters
    // end at byte 1022, and a further one would reach 1025.
    for (const std::string& host : {std::string(1024, 'h'), threeByte}) {
        SCOPED_TRACE(host.size());
        tql::property_map names =
            encode(netCheck(node, values({text(kRemoteName, host), type(1), number(kPort, 80)})),
                   {kTreeLabel, kLongLabel, kSiblingName});
        // The texts as they would read without a bound. All are longer than 1024 bytes, which the
        // check of the first byte cut off relies on.
        for (const auto& [id, full] :
             {std::pair<uint32_t, std::string>{kTreeLabel, host + " [HTTP/80]"},
              {kLongLabel, host + " [HTTP/80]"},
              {kSiblingName, "HTTP." + host + ".80"}}) {
            SCOPED_TRACE(id);
            const std::string got = shown(names, id);
            ASSERT_LE(got.size(), 1024u);
            // Backing up to the start of a three-byte character costs two bytes at most, so a
            // correct cut leaves at least 1022 bytes. A shorter result would mean more was dropped
            // than needed.
            ASSERT_GT(got.size(), 1021u);
            EXPECT_EQ(full.compare(0, got.size(), got), 0);
            // The byte at the cut is the first one left out. In UTF-8 the bytes inside a character
            // have the form 10xxxxxx, so finding one here would mean that a character was split.
            EXPECT_NE(static_cast<unsigned char>(full[got.size()]) & 0xC0, 0x80);
        }
    }
}

TEST(NetCheck, RefusesWhatItsRulesForbid) {
    NodeId node = openNode();
    // This check, HTTP on web1 with the default port 80, is the one the "same port" case must
    // collide with, and its id is part of that expected text.
    NodeId web = netCheck(node, values({text(kRemoteName, "web1"), type(1)}));
    // The refusal is a std::string and not a literal, because one case builds it from the id of an
    // existing check.
    struct Case {
        const char* label;
        tql::property_vector given;
        std::string refusal;
    };
    // Apart from the two web1 cases the hosts differ, so an accepted check can't cause a duplicate
    // in a later case. Equal thresholds of 500 are refused, so the alert value must be truly
    // greater, and a plot minimum without a maximum is fine. HTTP falls back to port 80, whereas
    // TCP has no default and must be given a port. The pairs 0 and 1, 65535 and 65536 mark both
    // ends of the port range.
    const Case cases[] = {
        {"inactive", values({text(kRemoteName, "a"), type(1), flag(kActive, false)}),
         "10 Invalid value for property active"},
        {"alert not above warn",
         values(
             {text(kRemoteName, "b"), type(1), real(kWarnIfAbove, 500), real(kAlertIfAbove, 500)}),
         "10 'Alert if above' must be greater than 'Warn if above'."},
        {"plot max below min",
         values({text(kRemoteName, "c"), type(1), real(kPlotMin, 10), real(kPlotMax, 5)}),
         "10 Plot max must be greater than min value"},
        {"plot min alone", values({text(kRemoteName, "d"), type(1), real(kPlotMin, 10)}), "none"},
        {"frequency zero", values({text(kRemoteName, "e"), type(1), number(kFrequency, 0)}),
         "10 Value for frequency too low"},
        {"33 attempts", values({text(kRemoteName, "f"), type(2), number(kCheckAttempts, 33)}),
         "10 Value for checkAttempts too high"},
        {"unnamed service type", values({text(kRemoteName, "g"), type(40)}),
         "10 Invalid value for property remoteType"},
        {"no service type", values({text(kRemoteName, "h")}),
         "10 Null given for property remoteType"},
        {"same port", values({text(kRemoteName, "web1"), type(1)}),
         "4 EXISTS{" + idText(web) + "} Duplicate value given for primary key"},
        {"other port", values({text(kRemoteName, "web1"), type(1), number(kPort, 8080)}), "none"},
        {"host name past the client protocol's bound",
         values({text(kRemoteName, std::string(1025, 'h')), type(1)}),
         "10 Value of property remoteName too long"},
        {"tcp without port", values({text(kRemoteName, "i"), type(6)}),
         "10 Null given for property port"},
        // A port is 1 to 65535: one past it was stored as typed and probed
        // cut to 16 bits.
        {"tcp port 0", values({text(kRemoteName, "j"), type(6), number(kPort, 0)}),
         "10 Value for port too low"},
        {"tcp port 65536", values({text(kRemoteName, "k"), type(6), number(kPort, 65536)}),
         "10 Value for port too high"},
        {"tcp port 89626", values({text(kRemoteName, "l"), type(6), number(kPort, 89626)}),
         "10 Value for port too high"},
        {"tcp port 65535", values({text(kRemoteName, "m"), type(6), number(kPort, 65535)}), "none"},
        {"tcp port 1", values({text(kRemoteName, "n"), type(6), number(kPort, 1)}), "none"},
        {"http port 65536", values({text(kRemoteName, "o"), type(1), number(kPort, 65536)}),
         "10 Value for port too high"},
        {"dns port 0", values({text(kRemoteName, "p"), type(3), number(kPort, 0)}),
         "10 Value for port too low"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusalOfNetCheck(node, c.given), c.refusal);
    }
    // The service type can't be changed once the check exists. Only the code 8 is compared, as the
    // rest of the message isn't of interest here.
    EXPECT_EQ(refusalOfUpdate(web, values({type(3)})).substr(0, 1), "8");
    // Switching a check off is refused on update too, but with code 8, while a create that asks
    // for an inactive check gets code 10.
    EXPECT_EQ(refusalOfUpdate(web, values({flag(kActive, false)})).substr(0, 1), "8");
}

// A port stored past 1 to 65535 before ports were bounded stays while an
// update leaves it: the check's other values are still stored, and only a
// port the update changes is held to the bound.
TEST(NetCheck, KeepsAPortStoredPastTheBoundWhileAnUpdateLeavesIt) {
    NodeId node = openNode();
    NodeId old = dbtest::freshId();
    // The record is written directly because a create would refuse this port. Cut to 16 bits,
    // 89626 would become 24090, a number that looks like an ordinary port.
    dbtest::Record(old, node, kNetCheckType)
        .text(kRemoteName, "legacy")
        .value(std::make_unique<mdb::PropertyEnum<services::servicetype>>(kRemoteType,
                                                                          services::servicetype(6)))
        .unsignedValue(kPort, 89626)
        .store();
    struct Case {
        const char* label;
        tql::property_vector given;
        const char* refusal;
        const char* port;  // as stored after it
    };
    // The cases run in this order on one check and depend on it. Giving 89626 again is accepted
    // while it is the stored port; once 65535 has replaced it, the same number counts as a change
    // and is refused.
    const Case cases[] = {
        {"its host", values({text(kRemoteName, "legacy.example.org")}), "none", "89626"},
        {"its frequency", values({number(kFrequency, 60)}), "none", "89626"},
        {"the port it holds", values({number(kPort, 89626)}), "none", "89626"},
        {"another port past 16 bits", values({number(kPort, 89627)}), "10 Value for port too high",
         "89626"},
        {"port 0", values({number(kPort, 0)}), "10 Value for port too low", "89626"},
        {"the last port", values({number(kPort, 65535)}), "none", "65535"},
        {"back past 16 bits", values({number(kPort, 89626)}), "10 Value for port too high",
         "65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusalOfUpdate(old, c.given), c.refusal);
        // The port is read back after refused updates as well, to show that they left the stored
        // value alone.
        EXPECT_EQ(shown(encode(old, {kPort}), kPort), c.port);
    }
    // The host and the frequency were written while the port was still out of range, so finding
    // them here shows that the updates were stored and not merely accepted.
    EXPECT_EQ(shown(encode(old, {kRemoteName}), kRemoteName), "legacy.example.org");
    EXPECT_EQ(shown(encode(old, {kFrequency}), kFrequency), "60");
}

TEST(NetCheck, OffersOneTemplatePerServiceTypeThenPerCustomTypeByName) {
    NodeId node = openNode();
    // Given out of order on purpose of the expectation below: the templates must come sorted by
    // name, a at position 11 and b at 12.
    dbtest::serverPort().customTypes = {"b", "a"};
    dbcache::NodetypeSchema& schema = *dbcache::nodetypeSchema(kNetCheckType);
    dbcache::TemplateEntries entries;
    schema.templatesOf(entries, objectOf(handlerOf(node)));
    // The port is shared with other tests, so the types are cleared as soon as the list is built.
    // Done after the next assertion, the cleanup would be skipped when that one fails.
    dbtest::serverPort().customTypes.clear();
    // Eleven templates for the service types, at positions 0 to 10, and two for the custom types.
    // A new service template moves the custom ones and changes the positions expected below.
    ASSERT_EQ(entries.size(), 13u);
    struct Expected {
        size_t at;
        const char* add;
        const char* pattern;
        const char* labelPattern;
        const char* sibling;
    };
    // The patterns mirror the names of finished checks: HTTP.$remoteName.$port with web1 and 80
    // gives HTTP.web1.80. HTTP and HTTPS therefore share a name pattern, and their templates are
    // told apart by their own sibling names. ICMP has the 0 written into its pattern, custom
    // templates the name of their type.
    const Expected expected[] = {
        {0, "Add HTTP Check", "HTTP.$remoteName.$port", "$remoteName [HTTP/$port]", "HTTP"},
        {1, "Add HTTPS Check", "HTTP.$remoteName.$port", "$remoteName [HTTPS/$port]", "HTTPS"},
        {2, "Add ICMP Check", "ICMP.$remoteName.0", "$remoteName [ICMP]", "ICMP"},
        {6, "Add POP3S Check", "POP3.$remoteName.$port", "$remoteName [POP3S/$port]", "POP3S"},
        {7, "Add generic TCP Check", "TCP.$remoteName.$port", "$remoteName [TCP/$port]", "TCP"},
        {11, "Add custom NetCheck: a", "Custom.$remoteName.a", "$remoteName [Custom/a]",
         "Custom.a"},
        {12, "Add custom NetCheck: b", "Custom.$remoteName.b", "$remoteName [Custom/b]",
         "Custom.b"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.add);
        dbcache::TemplateHandler templ(schema, handlerOf(node), int32_t(e.at), entries[e.at]);
        tql::select_node_t step;
        // The select names neither labels nor patterns, yet the template must deliver them along
        // with the properties asked for.
        step.wanted_properties = {kActive, kPort};
        tql::property_map map;
        templ.tqlEncode(step, map);
        EXPECT_EQ(shown(map, kTreeLabel), e.add);
        EXPECT_EQ(shown(map, kLongLabel), e.add);
        EXPECT_EQ(shown(map, 69), e.pattern);
        EXPECT_EQ(shown(map, 61), e.labelPattern);
        EXPECT_EQ(shown(map, kSiblingName), e.sibling);
        EXPECT_EQ(shown(map, kActive), "true");
    }
}

TEST(NetCheck, OwnsItsSeriesAndAForecastSeriesWhileItForecasts) {
    NodeId node = openNode();
    NodeId web = netCheck(node, values({text(kRemoteName, "web1"), type(1)}));
    const std::string series = shown(encode(web, {kTsdbIndex}), kTsdbIndex);
    // The check's series must be the one the server port created last, which ties the stored
    // number to a series that was really made.
    EXPECT_EQ(series, std::to_string(dbtest::serverPort().createdSeries.back()));
    EXPECT_EQ(shown(encode(web, {kTsdbForecast}), kTsdbForecast), kNoSeries);
    // The forecast series comes into being with this update; before it the slot holds the value
    // for no series.
    update(web, values({flag(kForecastEnabled, true)}));
    const std::string forecast = shown(encode(web, {kTsdbForecast}), kTsdbForecast);
    EXPECT_EQ(forecast, std::to_string(dbtest::serverPort().createdSeries.back()));
    update(web, values({flag(kForecastEnabled, false)}));
    // Switching the forecast off empties the slot, so the number of the old series isn't kept for
    // later.
    EXPECT_EQ(shown(encode(web, {kTsdbForecast}), kTsdbForecast), kNoSeries);
    update(web, values({flag(kForecastEnabled, true)}));
    // Switching it on again gives a new series and not the earlier one, while the measurement
    // series checked next stays the same through all three updates.
    EXPECT_NE(shown(encode(web, {kTsdbForecast}), kTsdbForecast), forecast);
    EXPECT_EQ(shown(encode(web, {kTsdbIndex}), kTsdbIndex), series);
}

TEST(CustomParameter, IsNamedByItsTagAndMayBeMadeWithoutValue) {
    NodeId node = openNode();
    NodeId check =
        netCheck(node, values({text(kRemoteName, "db1"), type(15), text(kCustomType, "x")}));
    NodeId timeout = create(check, classid::CustomParameter,
                            values({text(kTag, "timeout"), text(kValue, "30")}));
    tql::property_map all = encodeAll(timeout);
    EXPECT_EQ(shown(all, kSiblingName), "timeout");
    EXPECT_EQ(shown(all, kTreeLabel), "timeout");
    EXPECT_EQ(shown(all, kLongLabel), "timeout");
    EXPECT_EQ(shown(all, kValue), "30");
    // Created without a value. Reading it gives an empty text, not "(null)".
    NodeId bare = create(check, classid::CustomParameter, values({text(kTag, "retries")}));
    EXPECT_EQ(shown(encode(bare, {kValue}), kValue), "");
    // The tag alone is the key: the refusal comes although this request gives no value and so
    // differs from the existing parameter.
    EXPECT_EQ(refusalOfCreate(check, classid::CustomParameter, values({text(kTag, "timeout")})),
              "4 EXISTS{" + idText(timeout) + "} Duplicate value given for primary key");

    dbcache::NodetypeSchema& schema = *dbcache::nodetypeSchema(kParameterType);
    dbcache::TemplateEntries below;
    schema.templatesOf(below, objectOf(handlerOf(check)));
    EXPECT_EQ(below.size(), 1u);
    // Stands for a check that hasn't been created yet, a template below the node. A parameter
    // template must be offered below it just as below the stored check.
    dbcache::TemplateHandler checkTemplate(*dbcache::nodetypeSchema(kNetCheckType), handlerOf(node),
                                           0, {});
    dbcache::TemplateEntries belowTemplate;
    schema.templatesOfTemplate(belowTemplate, checkTemplate);
    EXPECT_EQ(belowTemplate.size(), 1u);
    dbcache::TemplateHandler templ(schema, handlerOf(check), 0, below[0]);
    tql::select_node_t step;
    step.flags = 2;
    tql::property_map map;
    templ.tqlEncode(step, map);
    EXPECT_EQ(shown(map, kTreeLabel), "Add custom parameter");
    // The tag isn't known before the parameter is made, so its template carries the fixed sibling
    // name "template".
    EXPECT_EQ(shown(map, kSiblingName), "template");
}

}  // namespace
}  // namespace schematest
