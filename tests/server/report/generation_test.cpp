// The pieces of a generation that stored data can break: a Report whose
// order cannot be read fails that generation alone with its incident, the
// progress values the nodes give, the recipients a destination gives and
// the nodes a selection counts.
#include "server/report/generation.h"

#include <gtest/gtest.h>

#include "common/class_names.h"
#include "fake_link.h"

namespace {

using reporttest::FakeLink;

// Runs single pieces of a generation without a database: a FakeLink hands out queued answers and
// records what is created, so each test decides what the code reads. object builds bare result
// nodes, just class and id, which the tests fill with properties or children.
std::unique_ptr<tql::select_result_t> object(uint32_t class_, const tql::id_t& id) {
    auto o = std::make_unique<tql::select_result_t>();
    o->class_ = class_;
    o->id = id;
    return o;
}

TEST(Generation, AReportWithoutAReadableOrderFailsThatGenerationOnly) {
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "order of another type" : "no order");
        FakeLink db;
        control::Server_Configuration_Fields config;
        reporter::Generation g(db.link, config);
        std::vector<dbms::TSDB_Append_Data_Record_Data> incidents;
        g.append = [&](const dbms::TSDB_Append_Data_Record_Data& r) { incidents.push_back(r); };
        g.clock = [] { return int64_t{1767225600}; };
        // The path select's answer: the root domain with the report.
        auto root = object(classid::Domain, {0, 1});
        auto report = object(classid::Report, {1, 9});
        report->properties[500] =
            std::make_unique<tql::property_enum_t>(500, 1, reporter::kReportTypeEnum);
        report->properties[307] =
            std::make_unique<tql::property_enum_t>(307, 1, reporter::kReportPeriodEnum);
        // A string stands where a number is expected; it must fail like a missing order and not be
        // converted.
        if (present) report->properties[2200] = tql::property_string_t::create(2200, "7");
        root->children.emplace_back(std::move(report));
        db.answers.push_back(std::move(root));

        EXPECT_TRUE(g.generate_report({1, 9}, {}, 1767225600).empty());
        // The failure comes before anything is created; its trace is one incident of severity 4 on
        // the report itself.
        EXPECT_TRUE(db.created.empty());
        ASSERT_EQ(incidents.size(), 1u);
        EXPECT_EQ(incidents[0].id, (tql::id_t{1, 9}));
        const auto& i = static_cast<const tsdb::data_interval_incident_t&>(*incidents[0].data);
        EXPECT_EQ(i.sev, 4u);
        EXPECT_EQ(i.msg, "Generation of report failed: Couldn't get order property from template");
    }
}

TEST(Generation, ProgressRunsFromOneTo99) {
    FakeLink db;
    std::vector<uint32_t> written;
    db.link.update = [&](const dbms::Tql_Update_Data& u) {
        for (const auto& p : u.properties) {
            uint32_t v = 0;
            p->getUint(v);
            written.push_back(v);
        }
        return dbms::Return_Tql_Update_Data{};
    };
    // With 3 nodes the whole-number divisions give (1 + 98) / 3 + 1 = 34, (1 + 196) / 3 + 1 = 66
    // and (1 + 294) / 3 + 1 = 99, so even the last node leaves the progress below 100.
    reporter::ReportProgress progress(db.link, {1, 9}, {1, 10}, 3);
    for (int i = 0; i < 3; ++i) {
        // Each advance uses up two answers, the report and then the instance, so both are queued
        // anew for every step.
        db.answers.push_back(object(classid::Report, {1, 9}));
        db.answers.push_back(object(classid::ReportInstance, {1, 10}));
        progress.advance(1);
    }
    // (3 / 2 + done * 98) / 3 + 1, on the report and on the instance.
    EXPECT_EQ(written, (std::vector<uint32_t>{34, 34, 66, 66, 99, 99}));
}

TEST(Generation, DestinationsAndNodeCounts) {
    // Semicolon, comma, colon and space all separate, in runs too, and empty pieces are dropped,
    // so a text of separators alone gives no recipient.
    EXPECT_EQ(reporter::splitDestination("a@b; c@d,e@f:g@h  i@j;;"),
              (std::vector<std::string>{"a@b", "c@d", "e@f", "g@h", "i@j"}));
    EXPECT_TRUE(reporter::splitDestination(" ;,: ").empty());

    auto domain = object(classid::Domain, {1, 1});
    domain->children.emplace_back(object(classid::Node, {1, 2}));
    auto sub = object(classid::Domain, {1, 3});
    sub->children.emplace_back(object(classid::Node, {1, 4}));
    sub->children.emplace_back(object(classid::Node, {1, 5}));
    domain->children.emplace_back(std::move(sub));
    // One node directly below the domain and two in its subdomain: the count goes down through
    // nested domains and leaves the domains themselves out.
    EXPECT_EQ(reporter::countNodes(*domain), 3u);
}

}  // namespace
