// Generations against the real kelvun-dbms and kelvun-tsdb, with the test
// in the daemon's place: a domain with two nodes and three checks holding
// an hour of samples, a "System availability" report naming both nodes;
// the generated instance tree read back as text, progress and incidents,
// a stale and a duplicate event that generate nothing, and the surplus
// rule.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/class_names.h"
#include "common/units.h"
#include "common/utime.h"
#include "server/report/analysis.h"
#include "server/report/generation.h"
#include "server/report/result_objects.h"
#include "server/tsdb/store/empty_store.h"
#include "tests/server/database/dbms/dbms_harness.h"

namespace {

using dbmstest::FakeDaemon;
using dbmstest::kDbms;

// Starts the database programs on an empty store, builds a small object tree through them and lets
// a Generation work on that tree through function hooks. Reads, changes and sample transfers
// travel as numbered requests that share one counter, while mail is only collected in a vector.
// The first test generates once and then offers two events that must be refused; the second plants
// instances itself and trims them. The constants after the root id are property numbers and must
// agree with those the database uses.
const tql::id_t kRoot{0, 1};
constexpr uint32_t kName = 51, kSiblingName = 52, kCheckinFrequency = 200, kActive = 502,
                   kFrequency = 501, kCheckType = 513, kAgentId = 520, kLabel = 2100, kUnit = 2300,
                   kTsdbIndex = 2600, kTsdbIncident = 2601, kOrder = 2200, kProgress = 315,
                   kWorkerNode = 3309, kGenerated = 325, kLastGenerated = 318, kMaxInstances = 322,
                   kDate = 320, kContains = 324, kStartTime = 305, kDuration = 306, kPeriod = 307;

std::string details(const tql::message_list& m) {
    std::string out;
    for (const tql::message_t& x : m) out += x.msg + "; ";
    return out;
}

// v starts at 0 and the result of getUint is not looked at, so a value it leaves untouched reads
// as 0 just like a stored 0.
uint32_t uintOf(const tql::select_result_t& o, uint32_t p) {
    uint32_t v = 0;
    o.getProperty(p).getUint(v);
    return v;
}

class ReportGenerationDbms : public ::testing::Test {
  protected:
    // The order matters: both stores and the settings are in place before d.start(), the link's
    // functions are set before buildTree sends its first create, and now is read before buildTree
    // derives the period from it.
    void SetUp() override {
        dbmstest::createEmptyDatabase(d.dbPath());
        d.tsdbProgram = "kelvun-tsdb";
        tsdb::createEmptyStore(d.config.dbms_tsdb_file_path, {1024, 2, 16}, 0x5eed);
        d.config.tsdb_buffer_entries = 64;
        d.config.tsdb_buffer_write_min = 16;
        d.config.tsdb_buffer_age_max = 600;
        d.config.tsdb_buffer_flush_batch = 8;
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
        // Each hook sends one typed request and returns its typed reply. The serial is raised
        // before each use so that no two requests of a test carry the same number; putSamples
        // draws from the same counter.
        link.select = [this](const dbms::Tql_Select_Data& s) {
            return d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, s);
        };
        link.create = [this](const dbms::Tql_Create_Data& c) {
            return d.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial, c);
        };
        link.update = [this](const dbms::Tql_Update_Data& u) {
            return d.request<queues::RETURN_TQL_UPDATE, queues::TQL_UPDATE>(++serial, u);
        };
        link.deleteObject = [this](const dbms::Tql_Delete_Data& x) {
            return d.request<queues::RETURN_TQL_DELETE, queues::TQL_DELETE>(++serial, x);
        };
        getData = [this](const dbms::TSDB_Get_Data_Data& r) {
            return d.request<queues::RETURN_TSDB_GET_DATA, queues::TSDB_GET_DATA>(++serial, r);
        };
        putData = [this](const dbms::TSDB_Put_Data_Data& r) {
            return d.request<queues::RETURN_TSDB_PUT_DATA, queues::TSDB_PUT_DATA>(++serial, r);
        };
        generation = std::make_unique<reporter::Generation>(link, d.config);
        generation->append = [this](const dbms::TSDB_Append_Data_Record_Data& r) {
            d.request<queues::RETURN_TSDB_APPEND_DATA_RECORD, queues::TSDB_APPEND_DATA_RECORD>(
                ++serial, r);
        };
        // Analysis runs within the hook's own call, over the same link and data functions as the
        // rest of the test. reportDomain() is evaluated when the hook runs, not when it is set, so
        // it gives the value the generation holds at that moment.
        generation->analysis = [this](reporter::AnalysisInput& input) {
            reporter::analyseReport(input, link, getData, putData, generation->reportDomain());
        };
        generation->mail = [this](const tql::id_t&, const tql::id_t& instance,
                                  const std::vector<std::string>& to) {
            mailed.emplace_back(instance, to);
        };
        source.link = &link;
        source.getData = getData;
        now = utime_now().sec;
        // A thrown database error becomes a fatal failure with its own text, which makes gtest
        // skip the test body.
        try {
            buildTree();
        } catch (const error::Exception& e) {
            FAIL() << e.text();
        }
    }
    void TearDown() override { EXPECT_EQ(d.stop(), 0) << d.stderrText(); }

    tql::id_t create(const tql::id_t& parent, uint32_t class_, tql::property_vector v) {
        return tqlutil::create(parent, class_, v, 0, link).new_id;
    }
    tql::id_t named(const tql::id_t& parent, uint32_t class_, const std::string& name,
                    tql::property_vector v = {}) {
        tql::appendStringProperty(v, kName, name);
        return create(parent, class_, std::move(v));
    }
    // The test creates no agent check group, yet makeCheck needs one as parent. It is expected to
    // exist below a new node and is recognised by its sibling name, agentchecks. If none matches,
    // a failure is recorded and an empty id returned, so the caller still runs on.
    tql::id_t agentGroup(const tql::id_t& node) {
        auto groups = tql::select_node_t::create(classid::Node, 0);
        groups->addNext(
            tql::select_node_t::createWithProperties(classid::CheckGroup, {kSiblingName}, 0));
        auto found = tqlutil::selectOne(node, std::move(groups), 0, link);
        for (const auto& g : found->children)
            if (const tql::property_t* p = g->findProperty(kSiblingName)) {
                std::string s;
                p->getString(s);
                if (s == "agentchecks") return g->id;
            }
        ADD_FAILURE() << "no agent check group";
        return {};
    }
    tql::id_t makeNode(const std::string& name) {
        tql::property_vector n;
        tql::appendStringProperty(n, kLabel, name);
        n.emplace_back(tql::property_uint_t::create(kCheckinFrequency, 60));
        return named(domain, classid::Node, name + ".example.com", std::move(n));
    }
    // Each check gets a group of its own below the agent group, always named sys but with an agent
    // id such as sys-cpu. web1 thus has two groups called sys, and the report tells them apart as
    // sys for cpu and sys for disk. The group is created first because the check needs its id as
    // parent.
    tql::id_t makeCheck(const tql::id_t& node, const std::string& name) {
        tql::property_vector c;
        tql::appendStringProperty(c, kAgentId, name);
        c.emplace_back(std::make_unique<tql::property_enum_t>(kCheckType, 0, 0x10012));
        const std::string unit = units::Unit("%").toBlob();
        c.emplace_back(tql::property_blob_t::create(kUnit, tql::blob_t(unit.begin(), unit.end())));
        tql::addBooleanProperty(c, kActive, true);
        c.emplace_back(tql::property_uint_t::create(kFrequency, 60));
        tql::property_vector g;
        tql::appendStringProperty(g, kAgentId, "sys-" + name);
        const tql::id_t group = named(agentGroup(node), classid::CheckGroup, "sys", std::move(g));
        return named(group, classid::Check, name, std::move(c));
    }
    // 60 samples of one minute ending at the period end; the last `bad`
    // of them without a reply.
    void putSamples(const tql::id_t& check, int bad) {
        queues::event_of<queues::TSDB_PUT_DATA> put(kDbms, ++serial);
        put.payload.id = check;
        put.payload.index_property = kTsdbIndex;
        put.payload.data_type = 5;
        for (int i = 0; i < 60; ++i) {
            auto c = std::make_unique<tsdb::data_interval_continuous_t>();
            c->start = periodStart + 60 * i;
            c->end = c->start + 60;
            c->min = c->avg = c->max = 1;
            // With bad = 6 the samples i = 54 to 59 count as bad and the 54 before them as good,
            // which gives the disk check 54 / 60 = 90 %. With bad = 0 the condition i >= 60 never
            // holds and all samples are good.
            c->ngood = i >= 60 - bad ? 0 : 1;
            c->nbad = i >= 60 - bad ? 1 : 0;
            put.payload.data.emplace_back(std::move(c));
        }
        d.send(put);
        const auto r = d.reply<queues::RETURN_TSDB_PUT_DATA>(serial);
        ASSERT_EQ(r.status, 0) << details(r.details);
    }
    // web1 and web2 must already exist, since their ids go into the report's object set. The
    // stored start and length cover exactly the 60 samples that putSamples writes.
    tql::id_t makeReport(const std::string& name) {
        tql::property_vector r;
        tql::addEnumProperty(r, 500, 1, reporter::kReportTypeEnum);
        tql::addEnumProperty(r, kDate, 0, reporter::kRecurrenceDayEnum);
        // No period: the stored start and length.
        v_null(r, kPeriod);
        tql::addDateProperty(r, kStartTime, periodStart);
        tql::addDateProperty(r, kDuration, 3600);
        tql::object_set_t nodes{tql::object_ref_t{web1, {}}, tql::object_ref_t{web2, {}}};
        r.emplace_back(tql::property_object_set_t::create(kContains, nodes));
        // Mixed separators and an empty entry between two commas: the mail hook is expected to get
        // just the three addresses, in this order.
        tql::appendStringProperty(r, 1201, "ops@example.org; boss@example.org,,x@y");
        return named(domain, classid::Report, name, std::move(r));
    }
    static void v_null(tql::property_vector& v, uint32_t property) {
        auto p = std::make_unique<tql::property_enum_t>(property, 0, reporter::kReportPeriodEnum);
        p->is_null = true;
        v.emplace_back(std::move(p));
    }
    // The period is the hour that ends at the last whole minute: now = 1000030 is rounded down to
    // 1000020, and 3600 less makes 996420. Domain, nodes, checks and report follow in this order
    // because each needs ids made before it, and the samples need periodStart.
    void buildTree() {
        periodStart = (now / 60) * 60 - 3600;
        tql::property_vector dv;
        domain = named(kRoot, classid::Domain, "Customers");
        web1 = makeNode("web1");
        web2 = makeNode("web2");
        putSamples(makeCheck(web1, "cpu"), 0);
        putSamples(makeCheck(web1, "disk"), 6);
        putSamples(makeCheck(web2, "load"), 0);
        report = makeReport("hourly");
    }
    // Gives an empty pointer for an object that is gone, which the surplus test relies on.
    std::unique_ptr<tql::select_result_t> fetch(const tql::id_t& id, uint32_t class_) {
        return tqlutil::getObject(id, class_, link);
    }
    // Reads the object's incident series raw, up to the largest signed 32-bit time, and renders
    // each incident as its severity, a space and its message. Intervals of another type are
    // skipped by the cast.
    std::vector<std::string> incidents(const tql::id_t& id) {
        dbms::TSDB_Get_Data_Data r;
        r.id = id;
        r.index_property = kTsdbIncident;
        r.raw = true;
        r.end = 2147483647;
        r.count = 0;
        const auto reply = getData(r);
        std::vector<std::string> out;
        for (const auto& i : reply.data)
            if (auto* x = dynamic_cast<const tsdb::data_interval_incident_t*>(i.get()))
                out.push_back(std::to_string(x->sev) + " " + x->msg);
        return out;
    }
    size_t instanceCount(const tql::id_t& r) {
        auto p = tql::select_node_t::create(classid::Report, 0);
        p->addNext(tql::select_node_t::createWithProperties(classid::ReportInstance, {kDate}, 0));
        auto found = tqlutil::selectOne(r, std::move(p), 0, link);
        return found ? found->children.size() : 0;
    }

    // Declared first and so destroyed last, after the link, the data functions and the generation,
    // whose lambdas call it.
    FakeDaemon d;
    int32_t serial = 100;
    tqlutil::dbms_link link;
    reporter::AnalysisContext::GetData getData;
    reporter::AnalysisContext::PutData putData;
    reporter::ResultSource source;
    std::unique_ptr<reporter::Generation> generation;
    std::vector<std::pair<tql::id_t, std::vector<std::string>>> mailed;
    int64_t now = 0, periodStart = 0;
    tql::id_t domain, web1, web2, report;
};

TEST_F(ReportGenerationDbms, GeneratesTheInstanceTreeWithProgressIncidentsAndMail) {
    auto before = fetch(report, classid::Report);
    ASSERT_TRUE(before);
    const tql::id_t instance = generation->generate_report(report, before->version, now);
    ASSERT_FALSE(instance.empty()) << ::testing::PrintToString(incidents(report));

    auto made = fetch(instance, classid::ReportInstance);
    ASSERT_TRUE(made);
    EXPECT_EQ(uintOf(*made, kProgress), 100u);
    EXPECT_EQ(uintOf(*made, kWorkerNode), 0u);
    EXPECT_EQ(uintOf(*made, kOrder), 1u);
    EXPECT_FALSE(made->getProperty(kGenerated).is_null);
    // Read after the generation, so after->version is the current one and serves the duplicate
    // event below. The report's progress is back at 0 while its instance keeps 100.
    auto after = fetch(report, classid::Report);
    EXPECT_EQ(uintOf(*after, kOrder), 1u);
    EXPECT_EQ(uintOf(*after, kProgress), 0u);
    EXPECT_FALSE(after->getProperty(kLastGenerated).is_null);
    EXPECT_EQ(incidents(report),
              (std::vector<std::string>{"1 Generation of report number 1 initiated.",
                                        "1 Generation of report number 1 done."}));
    ASSERT_EQ(mailed.size(), 1u);
    EXPECT_EQ(mailed[0].first, instance);
    EXPECT_EQ(mailed[0].second,
              (std::vector<std::string>{"ops@example.org", "boss@example.org", "x@y"}));

    reporter::ServerReportInstance view(source, instance);
    std::ostringstream text;
    reporter::printReportText(view, text, TimeZone(0));
    // The domain's 96.667 % is the mean over the three checks, (100 + 90 + 100) / 3, and not over
    // the two nodes, which would be (95 + 100) / 2 = 97.5. For web1 it is (100 + 90) / 2 = 95.
    const std::string t = text.str();
    // web1: cpu 100 %, disk 90 % (the last six minutes without reply).
    for (const char* part :
         {"<none>: Availability explanation\r\n", "Domain: Customers\r\n",
          "  Availability: 96.667 %\r\n", "  Node: web1 (web1.example.com)\r\n",
          "    Availability: 95.000 %\r\n",
          "    Worst check availability is sys for disk: 90.000 %\r\n", "    sys for cpu\r\n",
          "      Availability: 100.000 %\r\n", "      Downtime: 10.000 %\r\n",
          "      Graph: Statistics\r\n", "    Log: Incidents on the host from ",
          "  Node: web2 (web2.example.com)\r\n",
          "  Worst node availability is web1 (web1.example.com): 95.000 %\r\n"})
        EXPECT_NE(t.find(part), std::string::npos) << part << "\n" << t;
    // Nodes by label, checks by label within a node.
    EXPECT_LT(t.find("Node: web1"), t.find("Node: web2")) << t;
    EXPECT_LT(t.find("    sys for cpu\r\n"), t.find("    sys for disk\r\n")) << t;
    // The explanation comes once, after the report domain's section.
    EXPECT_LT(t.find("Domain: Customers"), t.find("<none>: Availability explanation")) << t;
    // The graph's series holds the check's hour.
    std::vector<std::unique_ptr<report::ReportFolderContent>> top;
    view.contents(top);
    EXPECT_EQ(top.size(), 2u);

    // The same event again: its version is stale now.
    EXPECT_TRUE(generation->generate_report(report, before->version, now).empty());
    // An event of the current version for an order time already generated.
    EXPECT_TRUE(generation->generate_report(report, after->version, now).empty());
    // Both refused events leave the single instance in place. The 3 incidents are the two of the
    // successful run and one more, so just one of the two refusals writes an incident.
    EXPECT_EQ(instanceCount(report), 1u);
    EXPECT_EQ(incidents(report).size(), 3u) << ::testing::PrintToString(incidents(report));
}

TEST_F(ReportGenerationDbms, SurplusInstancesGoOldestFirst) {
    auto r = fetch(report, classid::Report);
    tql::property_vector max;
    max.emplace_back(tql::property_uint_t::create(kMaxInstances, 5));
    tqlutil::update(report, r->version, max, 0, link);
    std::vector<tql::id_t> made;
    for (int i = 0; i < 7; ++i) {
        tql::property_vector v;
        tql::appendStringProperty(v, kName, "old");
        tql::object_ref_t issue;
        issue.id = domain;
        tql::addObjectProperty(v, 304, issue);
        // The dates are shuffled: (i * 3) % 7 gives 0, 3, 6, 2, 5, 1, 4 for i = 0 to 6. Property
        // 328 falls steadily with i, so picking by it would remove i = 6 and 5, and picking by
        // creation order 0 and 1; the checks below tell both apart from picking by kDate.
        tql::addDateProperty(v, kDate, now - 7000 + 1000 * ((i * 3) % 7));
        tql::addDateProperty(v, 328, now - 100 * i);
        tql::addDateProperty(v, kStartTime, 0);
        tql::addDateProperty(v, kDuration, 0);
        made.push_back(create(report, classid::ReportInstance, std::move(v)));
    }
    generation->delete_surplus_instances(report);
    EXPECT_EQ(instanceCount(report), 5u);
    // The two oldest dates: i = 0 (date offset 0) and i = 5 (offset 1000).
    EXPECT_FALSE(fetch(made[0], classid::ReportInstance));
    EXPECT_FALSE(fetch(made[5], classid::ReportInstance));
    EXPECT_TRUE(fetch(made[1], classid::ReportInstance));

    // Fetched again because the update above was made with the old r->version, and the next one
    // needs the version the report has now.
    r = fetch(report, classid::Report);
    tql::property_vector none;
    // A limit of 0 means keep none, not no limit: the five instances left are all deleted.
    none.emplace_back(tql::property_uint_t::create(kMaxInstances, 0));
    tqlutil::update(report, r->version, none, 0, link);
    generation->delete_surplus_instances(report);
    EXPECT_EQ(instanceCount(report), 0u);
}

}  // namespace
