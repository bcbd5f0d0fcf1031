// Reports, their orders, selections, instances and texts: the properties
// each report type has, the templates and their names, the rule between
// the public switches, the origins that decide who sees a report and its
// instances, and the sibling names of orders, instances and domain texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/class_names.h"
#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/dbcache/template_handler.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

// Creates reports and their parts in a small test world and reads them back as text: values
// through shown, flag words through flagsOf, refusals as a code with its message, or "none" where
// nothing was refused. Each test opens the world first, since its nodes hang below the domain
// which that call returns. The helpers gather the values that a create needs, and the two
// parameterised suites send rows of expectations through one body each. States that a create would
// refuse or never give are stored directly with dbtest::Record.
constexpr uint32_t kType = 500;
constexpr uint32_t kOwner = 317;
constexpr uint32_t kPeriod = 307;
constexpr uint32_t kStartTime = 305;
constexpr uint32_t kDuration = 306;
constexpr uint32_t kMaxInstances = 322;
// One id with two kinds of value: a report takes a recurrence enumeration here, an instance takes
// a plain date.
constexpr uint32_t kDate = 320;
// Reports and instances both carry this switch, and the origin of an instance depends on both of
// them.
constexpr uint32_t kPublic = 1000;
constexpr uint32_t kPublicEdit = 1003;
constexpr uint32_t kThreshold = 338;
constexpr uint32_t kGoodScore = 504;
constexpr uint32_t kWarnScore = 505;
constexpr uint32_t kAlertScore = 506;
constexpr uint32_t kIncludeConfig = 335;
constexpr uint32_t kFormGraph = 332;
constexpr uint32_t kOrderTime = 328;
// On a report selection this holds node ids, on a check selection a list of strings.
constexpr uint32_t kContains = 324;
constexpr uint32_t kNodeClasses = 227;
constexpr uint32_t kDestination = 1201;
constexpr uint32_t kComment = 524;
// In decimal this is 65566, the number that shown prints in front of a report's type.
constexpr uint32_t kReportTypeEnum = 0x1001E;
constexpr uint32_t kRecurrenceEnum = 0x10011;
constexpr uint32_t kTextTypeEnum = 0x10024;
// The node type that reports are stored under, not one of the values of the type property.
constexpr int32_t kReportType = 10;
constexpr int32_t kInstanceType = 27;

// Takes the bare number, so that a test can also pass one that is no report type, such as 4.
tql::property_ptr reportType(uint32_t type) { return enumeration(kType, type, kReportTypeEnum); }

// Name, type and date are given for every report, because none of them has a default. The rest is
// left out on purpose, so that the tests see what a report gets by itself.
tql::property_vector reportValues(uint32_t type, std::initializer_list<tql::property_ptr> more) {
    tql::property_vector out = values({text(kName, freshName("report")), reportType(type),
                                       enumeration(kDate, 0, kRecurrenceEnum)});
    // The extra values are appended and replace nothing: a name, type or date passed in more would
    // stand in the vector twice.
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

NodeId makeReport(NodeId domain, uint32_t type,
                  std::initializer_list<tql::property_ptr> more = {}) {
    return create(domain, classid::Report, reportValues(type, more));
}

// Keeps the strings in the order given, which matters where the list serves as a key.
tql::property_ptr stringList(uint32_t id, std::vector<std::string> strings) {
    return tql::property_string_list_t::create(id, std::move(strings));
}

// The strings of a list value; empty for another value.
std::vector<std::string> stringsOf(const tql::property_map& map, uint32_t id) {
    auto at = map.find(id);
    // A missing property and an empty list give the same result here, so a test that must tell
    // them apart has to use shown instead.
    if (at == map.end()) return {};
    auto* list = dynamic_cast<const tql::property_string_list_t*>(at->second.get());
    return list != nullptr ? list->value : std::vector<std::string>{};
}

// The order time becomes the sibling name of the instance, so two instances below one report need
// different ones. The remaining values are fixed, with a duration of 86400 seconds, one day.
NodeId makeInstance(NodeId report, int64_t orderTime, bool isPublic) {
    return create(
        report, classid::ReportInstance,
        values({date(kDate, 1), text(kName, "run"), object(304, report), date(kStartTime, 0),
                date(kDuration, 86400), date(kOrderTime, orderTime), flag(kPublic, isPublic)}));
}

// One report type with its expectations. The label only names the test; has is compared with the
// shown text, and each id in lacks must show as "absent", which differs from a property that is
// there but null.
struct TypeCase {
    const char* label;
    uint32_t type;
    // Shown values of properties the type has, and properties it lacks.
    std::vector<std::pair<uint32_t, const char*>> has;
    std::vector<uint32_t> lacks;
};

class ReportTypes : public ::testing::TestWithParam<TypeCase> {};

// The report is created with nothing but name, type and date, so whatever else has lists was
// filled in by the create or by defaults. The period is an example: nobody gives it, yet types 1
// to 3 show it as 2.
TEST_P(ReportTypes, HaveTheirOwnProperties) {
    const TypeCase& c = GetParam();
    tql::property_map all = encodeAll(makeReport(openSchemaWorld(), c.type));
    EXPECT_EQ(shown(all, kType), "enum(65566, " + std::to_string(c.type) + ")");
    for (auto [id, value] : c.has) EXPECT_EQ(shown(all, id), value) << id;
    for (uint32_t id : c.lacks) EXPECT_EQ(shown(all, id), "absent") << id;
}

// Incidents show startTime as "(null)" because the type has the property without a value, while a
// configuration report lacks it altogether. Type 4 has no row since it cannot be created.
INSTANTIATE_TEST_SUITE_P(
    Report, ReportTypes,
    ::testing::Values(
        TypeCase{"availability",
                 1,
                 {{kPeriod, "enum(65546, 2)"},
                  {kThreshold, "99.500000"},
                  {kFormGraph, "true"},
                  {kGoodScore, "false"},
                  {kAlertScore, "true"},
                  {kIncludeConfig, "true"}},
                 {}},
        TypeCase{"incidents",
                 2,
                 {{kPeriod, "enum(65546, 2)"},
                  {kStartTime, "(null)"},
                  {kDuration, "(null)"},
                  {kGoodScore, "false"},
                  {kWarnScore, "false"},
                  {kAlertScore, "true"},
                  {kIncludeConfig, "true"}},
                 {kThreshold, kFormGraph}},
        TypeCase{"response time", 3, {{kPeriod, "enum(65546, 2)"}}, {kGoodScore, kThreshold}},
        TypeCase{"configuration",
                 5,
                 {{kMaxInstances, "5"}, {kPublic, "false"}, {kPublicEdit, "false"}},
                 {kPeriod, kStartTime, kDuration, kGoodScore, kWarnScore, kAlertScore,
                  kIncludeConfig, kThreshold}}),
    [](const auto& info) { return testnames::fromLabel(info.param.label); });

TEST(Report, IsNamedByItsNameAndRefusesBadValues) {
    NodeId top = openSchemaWorld();
    NodeId report = makeReport(top, 1, {});
    tql::property_map all = encodeAll(report);
    // The three names are not given at creation. They must equal the name and carry the flag word
    // 0x80000, the same one as the sibling name of an instance below.
    for (uint32_t id : {kSiblingName, kTreeLabel, kLongLabel}) {
        EXPECT_EQ(shown(all, id), shown(all, kName));
        EXPECT_EQ(flagsOf(all, id), 0x80000u);
    }
    struct Case {
        const char* label;
        tql::property_vector given;
        const char* refusal;
    };
    // All cases update the same report, so their order counts. The lone publicEdit must come
    // before the case that turns on both switches: after that one the report would be viewable
    // already and there would be nothing to refuse. The thresholds 100.5 and 100 show that the
    // upper bound itself is allowed.
    for (const Case& c : {
             Case{"threshold above 100", values({tql::property_real_t::create(kThreshold, 100.5)}),
                  "10 Value for hideSectionThreshold too high"},
             Case{"threshold below 0", values({tql::property_real_t::create(kThreshold, -1)}),
                  "10 Value for hideSectionThreshold too low"},
             Case{"another type", values({reportType(2)}), "8 Cannot update const property type"},
             Case{"public editable only", values({flag(kPublicEdit, true)}),
                  "10 Only public viewable reports, can be public editable. Enable Public "
                  "viewable if you wish for this report to be public editable."},
             Case{"public editable and viewable",
                  values({flag(kPublicEdit, true), flag(kPublic, true)}), "none"},
             Case{"a threshold within bounds",
                  values({tql::property_real_t::create(kThreshold, 100)}), "none"},
         }) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusalOfUpdate(report, c.given), c.refusal);
    }
    // Editable once viewable in a write before.
    NodeId viewable = makeReport(top, 2, {flag(kPublic, true)});
    // This write carries publicEdit alone, so the rule has to look at the stored public switch as
    // well as at the given values.
    EXPECT_EQ(refusalOfUpdate(viewable, values({flag(kPublicEdit, true)})), "none");
    EXPECT_EQ(refusalOfCreate(top, classid::Report, reportValues(4, {})),
              "10 Invalid value for property type");
    // A type left out is refused as null, with another message than a type that is given but
    // unknown.
    EXPECT_EQ(
        refusalOfCreate(top, classid::Report,
                        values({text(kName, "typeless"), enumeration(kDate, 0, kRecurrenceEnum)})),
        "10 Null given for property type");
    // A public switch given as false counts like one that is off in the store. Only the first 31
    // characters are compared, the exact length of the expected text; the full message is checked
    // above.
    EXPECT_EQ(refusalOfCreate(top, classid::Report,
                              reportValues(5, {flag(kPublicEdit, true), flag(kPublic, false)}))
                  .substr(0, 31),
              "10 Only public viewable reports");
}

TEST(Report, ReadsAStoredPeriodOfZeroAsNullAndAnUnknownStoredTypeFails) {
    NodeId top = openSchemaWorld();
    // The record is written without a create, which is how a period of 0 and the older form of
    // maxInstances get into the store.
    NodeId report = dbtest::freshId();
    dbtest::Record(report, top, kReportType)
        .text(kName, "old")
        .value(std::make_unique<mdb::PropertyEnum<reporter::report_type_t>>(
            kType, reporter::report_type_t(2)))
        .value(std::make_unique<mdb::PropertyEnum<reporter::report_period_t>>(
            kPeriod, reporter::report_period_t(0)))
        .value(std::make_unique<dbcache::StoredCount>(kMaxInstances, 9))
        .store();
    tql::property_map all = encode(report, {kPeriod, kMaxInstances});
    // A period of 0 must not come out as an enumeration value with the number 0.
    EXPECT_EQ(shown(all, kPeriod), "(null)");
    // The older count form of the number.
    EXPECT_EQ(shown(all, kMaxInstances), "9");

    NodeId odd = dbtest::freshId();
    dbtest::Record(odd, top, kReportType)
        .text(kName, "odd")
        .value(std::make_unique<mdb::PropertyEnum<reporter::report_type_t>>(
            kType, reporter::report_type_t(4)))
        .store();
    // Stays "none" if nothing is thrown, so that the comparison below fails with a readable text.
    // An exception of another type is not caught and fails the test by itself.
    std::string refusal = "none";
    try {
        encodeAll(odd);
    } catch (const errors::tql& e) {
        refusal = std::to_string(e.code()) + " " + e.text();
    }
    // Code 14 marks the bad value as one found in the store; the same type given to a create is
    // refused with code 10.
    EXPECT_EQ(refusal, "14 Stored report has the unknown type 4");
}

TEST(Report, OffersOneTemplatePerTypeNamedAfterIt) {
    NodeId top = openSchemaWorld();
    // The schema is found by node type and dereferenced at once, so the world must have been
    // opened before.
    dbcache::NodetypeSchema& schema = *dbcache::nodetypeSchema(kReportType);
    dbcache::TemplateEntries entries;
    schema.templatesOf(entries, objectOf(handlerOf(top)));
    std::vector<std::string> names;
    // Each entry gets its own handler below the domain, with its position as the index, and is
    // encoded with a default selection. The three names are joined by slashes, so one comparison
    // covers the number, order and names of the templates.
    for (size_t i = 0; i < entries.size(); ++i) {
        dbcache::TemplateHandler templ(schema, handlerOf(top), int32_t(i), entries[i]);
        tql::property_map map;
        templ.tqlEncode(tql::select_node_t{}, map);
        names.push_back(shown(map, kSiblingName) + "/" + shown(map, kTreeLabel) + "/" +
                        shown(map, kLongLabel));
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"availability/System availability/System availability",
                                        "incidents/Incidents/Incidents",
                                        "responsetime/Response time/Response time",
                                        "configuration/Current configuration/"
                                        "Current configuration"}));
    // A type outside the table never reaches a template; the names of one
    // would be empty.
    dbcache::TemplateHandler first(schema, handlerOf(top), 0, entries[0]);
    tql::property_map map;
    schema.encodeTemplateComputed(first, values({reportType(4)}), tql::select_node_t{}, map);
    // Bare slashes mean that all three names are present and empty. Had they not been set, shown
    // would have given "absent" for each.
    EXPECT_EQ(
        shown(map, kSiblingName) + "/" + shown(map, kTreeLabel) + "/" + shown(map, kLongLabel),
        "//");
}

// The origin kinds of a report and of its instances, by the report's
// switches and the instance's public.
struct OriginCase {
    const char* label;
    bool isPublic;
    bool publicEdit;
    bool instancePublic;
    int32_t reportKind;
    int32_t instanceKind;
};

// Runs once for each combination of switches in the table below.
class ReportOrigins : public ::testing::TestWithParam<OriginCase> {};

TEST_P(ReportOrigins, FollowTheSwitches) {
    const OriginCase& c = GetParam();
    NodeId top = openSchemaWorld();
    // The owner has to be a stored user: an owner id with no user behind it leaves the user of the
    // origin empty, as the next test shows.
    NodeId owner =
        create(top, classid::User, values({text(kName, "boss"), text(900, "B"), text(901, "x")}));
    NodeId report = makeReport(
        top, 1,
        {object(kOwner, owner), flag(kPublic, c.isPublic), flag(kPublicEdit, c.publicEdit)});
    // The origin has three parts, all checked: the kind, the domain above the report and the
    // owning user.
    tql::origin_t origin = handlerOf(report)->tqlOrigin();
    EXPECT_EQ(origin.type, c.reportKind);
    EXPECT_EQ(tql::id_t::toString(origin.domain_id), idText(top));
    EXPECT_EQ(tql::id_t::toString(origin.user_id), idText(owner));
    NodeId instance = makeInstance(report, 7, c.instancePublic);
    EXPECT_EQ(handlerOf(instance)->tqlOrigin().type, c.instanceKind);
    // Selections are public whatever their report; texts below an instance
    // take its origin.
    NodeId selection = create(report, classid::ReportSelection,
                              values({objects(kContains, {top}), objects(kNodeClasses, {})}));
    EXPECT_EQ(handlerOf(selection)->tqlOrigin().type, 20);
    // Created below the instance, so this is the ordered kind of report text and not the domain's,
    // whose origin kind is 0.
    NodeId text = create(instance, classid::ReportText, values({number(2200, 1)}));
    EXPECT_EQ(handlerOf(text)->tqlOrigin().type, c.instanceKind);
}

// A private report gives 19 to itself and its instances, whatever the instance says. Below a
// public report the instance's own switch decides: 20 if public, 21 if hidden. An editable report
// is 22 itself, while its hidden instance stays at 21.
INSTANTIATE_TEST_SUITE_P(
    Report, ReportOrigins,
    ::testing::Values(OriginCase{"private", false, false, true, 19, 19},
                      OriginCase{"private with a hidden instance", false, false, false, 19, 19},
                      OriginCase{"public", true, false, true, 20, 20},
                      OriginCase{"public with a hidden instance", true, false, false, 20, 21},
                      OriginCase{"editable with a hidden instance", true, true, false, 22, 21}),
    [](const auto& info) { return testnames::fromLabel(info.param.label); });

// The reports are stored directly, because the owners tried here include one that does not exist.
TEST(Report, IsOwnedForItsOriginByTheStandInUserAndWithoutOwnerByNobody) {
    NodeId top = openSchemaWorld();
    const NodeId standIn{0, 6};
    dbtest::Record(standIn, top, 2).text(kName, "standin").store();
    struct Case {
        const char* label;
        NodeId owner;  // the null id: none stored
        const char* user;
        int32_t kind;
    };
    // Owner 0.2 is answered with user 0.6, stored above. Owner 9.99 has no record and the null id
    // is not stored at all; both give an empty user and kind 20, although public is false in each
    // case.
    for (const Case& c : {Case{"stand-in", NodeId{0, 2}, "0.6", 19},
                          Case{"gone", NodeId{9, 99}, "", 20}, Case{"none", NodeId{}, "", 20}}) {
        SCOPED_TRACE(c.label);
        NodeId report = dbtest::freshId();
        dbtest::Record record(report, top, kReportType);
        record.text(kName, freshName("r"))
            .value(std::make_unique<mdb::PropertyEnum<reporter::report_type_t>>(
                kType, reporter::report_type_t(5)))
            .flag(kPublic, false);
        // The reference is added only for a real id, so the last case tests a missing property and
        // not a stored null id.
        if (c.owner != NodeId{}) record.reference(kOwner, c.owner);
        record.store();
        tql::origin_t origin = handlerOf(report)->tqlOrigin();
        EXPECT_EQ(tql::id_t::toString(origin.user_id), c.user);
        EXPECT_EQ(origin.type, c.kind);
        EXPECT_EQ(tql::id_t::toString(origin.domain_id), idText(top));
    }
}

TEST(ReportParts, AreNamedByTheirKeysAndRefuseASecondOfOneKey) {
    NodeId top = openSchemaWorld();
    NodeId report = makeReport(top, 1);
    // An order time of 0xFFFFFFFF is read as a signed 32-bit number for the name, hence "-1".
    NodeId order = create(report, classid::ReportOrder, values({date(kOrderTime, 0xFFFFFFFF)}));
    EXPECT_EQ(shown(encode(order, {kSiblingName}), kSiblingName), "-1");
    // The refusal carries the id of the order that already holds the key.
    EXPECT_EQ(refusalOfCreate(report, classid::ReportOrder, values({date(kOrderTime, 0xFFFFFFFF)})),
              "4 EXISTS{" + idText(order) + "} Duplicate value given for primary key");
    NodeId instance = makeInstance(report, 86400, true);
    EXPECT_EQ(shown(encode(instance, {kSiblingName}), kSiblingName), "86400");
    // Without an order time there is nothing to build the name from: it is null, yet still present
    // with its usual flag word.
    NodeId unordered = create(report, classid::ReportInstance,
                              values({date(kDate, 1), text(kName, "manual"), object(304, report),
                                      date(kStartTime, 0), date(kDuration, 1)}));
    tql::property_map none = encode(unordered, {kSiblingName});
    EXPECT_EQ(shown(none, kSiblingName), "(null)");
    EXPECT_EQ(flagsOf(none, kSiblingName), 0x80000u);

    // The addresses are given out of alphabetical order to show that the list is not sorted on the
    // way.
    NodeId sendTo =
        create(instance, classid::ReportSendTo, values({stringList(kDestination, {"b@x", "a@x"})}));
    EXPECT_EQ(stringsOf(encodeAll(sendTo), kDestination), (std::vector<std::string>{"b@x", "a@x"}));
    // An empty destination list is accepted and shows as empty text, not as "(null)".
    NodeId nobody = create(instance, classid::ReportSendTo, values({stringList(kDestination, {})}));
    EXPECT_EQ(shown(encode(nobody, {kDestination}), kDestination), "");
    EXPECT_EQ(refusalOfCreate(instance, classid::ReportSendTo,
                              values({stringList(kDestination, {"b@x", "a@x"})})),
              "4 EXISTS{" + idText(sendTo) + "} Duplicate value given for primary key");
    // The same two addresses in another order make another key, so this create succeeds.
    EXPECT_EQ(refusalOfCreate(instance, classid::ReportSendTo,
                              values({stringList(kDestination, {"a@x", "b@x"})})),
              "none");

    NodeId selection = create(report, classid::ReportSelection,
                              values({objects(kContains, {top}), objects(kNodeClasses, {})}));
    NodeId checks =
        create(selection, classid::ReportCheckSelection,
               values({stringList(kContains, {"cpu", "disk"}), text(kLongLabel, "CPU")}));
    // Property 655 was not given above, so "false" is what the class supplies.
    EXPECT_EQ(shown(encode(checks, {655}), 655), "false");
    // The label differs from the first one, but the list is the same: the list alone is the key.
    EXPECT_EQ(
        refusalOfCreate(selection, classid::ReportCheckSelection,
                        values({stringList(kContains, {"cpu", "disk"}), text(kLongLabel, "")})),
        "4 EXISTS{" + idText(checks) + "} Duplicate value given for primary key");
    // The empty set of node classes is part of the key like any other value, so a second equal
    // pair is refused.
    EXPECT_EQ(refusalOfCreate(report, classid::ReportSelection,
                              values({objects(kContains, {top}), objects(kNodeClasses, {})})),
              "4 EXISTS{" + idText(selection) + "} Duplicate value given for primary key");
}

TEST(DomainReportText, IsNamedByTheNumberOfItsType) {
    NodeId top = openSchemaWorld();
    // Created directly below the domain, where a report text is keyed by its type and not by an
    // order number.
    NodeId text3 = create(top, classid::ReportText,
                          values({enumeration(kType, 3, kTextTypeEnum), nullText(kComment)}));
    EXPECT_EQ(shown(encode(text3, {kSiblingName}), kSiblingName), "3");
    EXPECT_EQ(handlerOf(text3)->tqlOrigin().type, 0);
    EXPECT_EQ(
        refusalOfCreate(top, classid::ReportText, values({enumeration(kType, 3, kTextTypeEnum)})),
        "4 EXISTS{" + idText(text3) + "} Duplicate value given for primary key");
    // Type 4 is still free in this domain, so the length of the comment is the only ground for
    // refusal.
    EXPECT_EQ(refusalOfCreate(top, classid::ReportText,
                              values({enumeration(kType, 4, kTextTypeEnum),
                                      text(kComment, std::string(1001, 'x'))})),
              "10 Value of property comment too long");
}

}  // namespace
}  // namespace schematest
