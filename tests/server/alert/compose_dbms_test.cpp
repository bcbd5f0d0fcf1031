// Alert composition against the real kelvun-dbms and kelvun-tsdb, with the
// test in the daemon's place: a fixture tree of domains, a node, nested
// check groups, a check with an accumulation and a user with a profile and
// a path, created through the query language; the select templates fetch
// it and drive the composition.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/time_text.h"
#include "common/units.h"
#include "common/utime.h"
#include "server/alert/alert_gen.h"
#include "server/alert/check_values.h"
#include "server/alert/composer.h"
#include "server/alert/pager_message.h"
#include "server/alert/script_environment.h"
#include "server/alert/sms_body.h"
#include "server/alert/status_text.h"
#include "server/alert/subjects.h"
#include "server/alert/trees.h"
#include "server/tsdb/store/empty_store.h"
#include "tests/server/alert/store_fixtures.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace {

using dbmstest::FakeDaemon;
using dbmstest::kDbms;
namespace cp = alert::cprop;

// Start of the selects in target() and recipient(), and parent of the first domain buildTree()
// creates. Because both selects begin here, their results hold the whole chain of ancestors, which
// the domain path and node lookups need.
const tql::id_t kRoot{0, 1};

// Puts "; " after each message, so an empty list gives an empty string. It serves as failure
// output for a refused write.
std::string details(const tql::message_list& m) {
    std::string out;
    for (const tql::message_t& x : m) out += x.msg + "; ";
    return out;
}

// Each test gets its own server and database, since gtest builds a new fixture per test. SetUp()
// wires link and composer to request and reply queues, and buildTree() then creates the objects
// through that same link. The tests change the state through the queues, fetch trees with target()
// and recipient(), and hand them to the composition. A fetched tree is a snapshot, so a status set
// later shows up only in a tree selected afterwards.
class ComposeDbms : public ::testing::Test {
  protected:
    // A fatal failure in here, or in buildTree() called from here, makes gtest skip the test body
    // while TearDown() still runs. The two stores and the configuration are completed before
    // d.start(), and the callbacks are filled in before buildTree(), which is their first user.
    void SetUp() override {
        dbmstest::createEmptyDatabase(d.dbPath());
        d.tsdbProgram = "kelvun-tsdb";
        tsdb::createEmptyStore(d.config.dbms_tsdb_file_path, {1024, 2, 16}, 0x5eed);
        // The daemon's defaults of the write buffers.
        d.config.tsdb_buffer_entries = 64;
        d.config.tsdb_buffer_write_min = 16;
        d.config.tsdb_buffer_age_max = 600;
        d.config.tsdb_buffer_flush_batch = 8;
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
        // Each callback takes a fresh number with ++serial, so a reply can be matched to its
        // request. The lambdas hold this, which is fine as long as link stays a member of the same
        // fixture object.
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
        // The newest record of a series is read over its own pair of queues and not through link.
        // composer.getData, the read of a whole range, is not set in SetUp(); the mail test, which
        // needs it for graphs, installs it itself.
        composer.latest = [this](const dbms::TSDB_Get_Latest_Data_Record_Data& r) {
            return d.request<queues::RETURN_TSDB_GET_LATEST_DATA_RECORD,
                             queues::TSDB_GET_LATEST_DATA_RECORD>(++serial, r);
        };
        composer.version = "v.test";
        composer.webinterfaceUrl = "http://kv/index.cgi";
        buildTree();
    }
    // A clean exit is part of what each test checks: a non-zero result of stop() fails it and
    // prints what the server wrote to stderr.
    void TearDown() override { EXPECT_EQ(d.stop(), 0) << d.stderrText(); }

    // The function returns a value, so gtest's ASSERT macros, which return void, cannot be used
    // here. A refused create is recorded with ADD_FAILURE and the new_id of the value-initialised
    // result is returned, so the fixture goes on and later steps may fail as a consequence; the
    // first message is the one to read.
    tql::id_t create(const tql::id_t& parent, uint32_t class_, tql::property_vector v) {
        tqlutil::CreateResult r{};
        try {
            r = tqlutil::create(parent, class_, v, 0, link);
        } catch (const errors::tql& e) {
            ADD_FAILURE() << tql::className(class_) << ": " << e.text();
        }
        return r.new_id;
    }
    // Takes the properties by value because it appends the name to them. Callers that have a list
    // ready move it in and must not use it afterwards.
    tql::id_t named(const tql::id_t& parent, uint32_t class_, const std::string& name,
                    tql::property_vector v = {}) {
        appendStringProperty(v, cp::name, name);
        return create(parent, class_, std::move(v));
    }
    // Sent without waiting for a reply, hence serial 0 and not a fresh number. The tests select
    // right afterwards and expect the new status, so they rely on the server handling the message
    // before the select that follows it.
    void setStatus(const tql::id_t& id, int32_t status) {
        d.send(queues::event_of<queues::SET_STATUS>(kDbms, 0,
                                                    alarms::Set_Status_Data{id, status, 0, 0}));
    }
    // Writes one 60-second interval per value, back to back from ten minutes ago. Three values
    // start at now-600, now-540 and now-480, and the last ends at now-420. Repeated calls within a
    // test cover about the same times again, and the tests expect the values of the latest call to
    // be the ones read.
    void putValues(const tql::id_t& id, const std::vector<float>& values, uint32_t lastGood = 1) {
        queues::event_of<queues::TSDB_PUT_DATA> put(kDbms, ++serial);
        put.payload.id = id;
        put.payload.index_property = cp::tsdbIndex;
        // The type number has to fit the interval class appended below; these tests pair 5 with
        // data_interval_continuous_t.
        put.payload.data_type = 5;
        int64_t t = utime_now().sec - 600;
        for (size_t i = 0; i < values.size(); ++i) {
            auto c = std::make_unique<tsdb::data_interval_continuous_t>();
            c->start = t + 60 * static_cast<int64_t>(i);
            c->end = c->start + 60;
            c->min = c->avg = c->max = values[i];
            // lastGood applies to the newest interval alone. With {40, 95} and lastGood 0 the
            // interval of 40 has one good sample and no bad one, while that of 95 has none good
            // and one bad, which makes it a failed measurement and not a gap.
            c->ngood = i + 1 == values.size() ? lastGood : 1;
            c->nbad = c->ngood == 0 ? 1 : 0;
            put.payload.data.emplace_back(std::move(c));
        }
        d.send(put);
        // serial still holds the number given to put above, so this waits for the answer to
        // exactly that message. Another request between the two would move serial on and break the
        // match. The ASSERT below leaves this function but not the calling test.
        const auto r = d.reply<queues::RETURN_TSDB_PUT_DATA>(serial);
        ASSERT_EQ(r.status, 0) << details(r.details);
    }

    // Builds from the top down, because each create needs the id of its parent. The chain is
    // Customers, Site1, node, agentchecks, disk, usage, check, accumulation; the user hangs below
    // Customers with a path and a profile.
    void buildTree() {
        customers = named(kRoot, classid::Domain, "Customers");
        site = named(customers, classid::Domain, "Site1");
        tql::property_vector n;
        appendStringProperty(n, cp::label, "web01");
        n.emplace_back(tql::property_uint_t::create(cp::checkinFrequency, 60));
        node = named(site, classid::Node, "web01.example.com", std::move(n));
        // The agent checks of a node live in its "agentchecks" group.
        auto groups = tql::select_node_t::create(classid::Node, 0);
        groups->addNext(
            tql::select_node_t::createWithProperties(classid::CheckGroup, {cp::siblingName}, 0));
        // The fixture does not create the "agentchecks" group; it has to be there already once the
        // node exists. It is found by its siblingName among the node's groups.
        auto found = tqlutil::selectOne(node, std::move(groups), 0, link);
        ASSERT_TRUE(found);
        // Stays a default id when no group matches, and the assertion after the loop turns that
        // into a clear failure before groups are created under a wrong parent.
        tql::id_t agent;
        for (const auto& g : found->children)
            if (alert::stringOr(*g, cp::siblingName) == "agentchecks") agent = g->id;
        ASSERT_FALSE(agent.empty());
        tql::property_vector g1;
        appendStringProperty(g1, cp::agentId, "disk");
        // Name and agentId are given the same word at each level. The tests expect the check's
        // longLabel to read "disk - usage for c", a text the fixture does not set, so renaming a
        // group or the check changes subjects, message bodies and script variables together.
        outer = named(agent, classid::CheckGroup, "disk", std::move(g1));
        tql::property_vector g2;
        appendStringProperty(g2, cp::agentId, "usage");
        inner = named(outer, classid::CheckGroup, "usage", std::move(g2));
        tql::property_vector c;
        appendStringProperty(c, cp::agentId, "c");
        c.emplace_back(std::make_unique<tql::property_enum_t>(cp::checkType, 0, 0x10012));
        // The unit is stored as the serialised form of units::Unit and not as text. It is what
        // puts the "%" behind values and thresholds, as in "95.0 %".
        const std::string unit = units::Unit("%").toBlob();
        c.emplace_back(
            tql::property_blob_t::create(cp::unit, tql::blob_t(unit.begin(), unit.end())));
        addBooleanProperty(c, cp::active, true);
        check = named(inner, classid::Check, "c", std::move(c));
        // The measurement's own properties come with its type.
        tql::property_vector limits;
        limits.emplace_back(tql::property_real_t::create(cp::warnIfAbove, 90));
        limits.emplace_back(tql::property_real_t::create(cp::alertIfAbove, 99));
        // update() is given the version of the object it changes, so the check is read back first.
        // The limits are 90 for a warning and 99 for an alert, which lets a value of 95 break the
        // first and not the second.
        auto made = tqlutil::getObject(check, classid::Check, link);
        ASSERT_TRUE(made);
        try {
            tqlutil::update(check, made->version, limits, 0, link);
        } catch (const errors::tql& e) {
            ADD_FAILURE() << e.text();
        }
        // Created without properties, so the "Monthly:non-rolling" that the script variables show
        // for it comes from the values the server fills in.
        accumulation = create(check, classid::CheckAccumulation, {});

        tql::property_vector u;
        appendStringProperty(u, 900, "Anna");
        appendStringProperty(u, 901, "secret");
        // The user sits in Customers, one level above the node's domain Site1. That keeps
        // KV_USER_DOMAIN and KV_NODE_DOMAIN distinct and gives the messages a remaining part,
        // "Site1", to put before the node when the domain is asked for.
        user = named(customers, classid::User, "anna", std::move(u));
        tql::property_vector p;
        addEnumProperty(p, 1200, 2, 0x10001);
        appendStringProperty(p, cp::destination, "5551234");
        path = create(user, classid::AlertPath, std::move(p));
        tql::property_vector prof;
        // An offset of 3600 seconds; expected times in the tests are formatted with TimeZone(3600)
        // to match it.
        prof.emplace_back(tql::property_int_t::create(cp::timeZone, 3600));
        profile = create(user, classid::UserProfile, std::move(prof));
    }

    // The result is the tree from the root down to the object, not the object itself. Tests pass
    // it through findById() to reach the object and keep the tree alive for as long as they use
    // that pointer.
    std::unique_ptr<tql::select_result_t> target(const tql::id_t& id) {
        return tqlutil::selectOne(kRoot, alert::select_target(id), 0, link);
    }
    std::unique_ptr<tql::select_result_t> recipient() {
        return tqlutil::selectOne(kRoot, alert::select_recipient(path), 0, link);
    }

    FakeDaemon d;
    // Pre-incremented at each use, so the first request carries 101. The numbers stay clear of the
    // 0 that setStatus() sends.
    int32_t serial = 100;
    tqlutil::dbms_link link;
    // Declared after link on purpose: members are initialised in the order of declaration, and
    // composer is built from link. The callbacks are filled in later, by SetUp().
    alert::Composer composer{link};
    tql::id_t customers, site, node, outer, inner, check, accumulation, user, path, profile;
};

TEST_F(ComposeDbms, TemplatesFetchTheTreesTheCompositionReads) {
    auto rcpt = recipient();
    ASSERT_TRUE(rcpt);
    // u points into the tree owned by rcpt, so rcpt must outlive it. The domain is returned as a
    // path below the root, here the single name "Customers".
    const auto [userDomain, u] = alert::find_domain_and_username(*rcpt);
    EXPECT_EQ(userDomain, "Customers");
    EXPECT_EQ(u->id, user);
    ASSERT_NE(alert::findChildOfClass(*rcpt, classid::AlertPath), nullptr);
    EXPECT_EQ(alert::findChildOfClass(*rcpt, classid::AlertPath)->id, path);
    EXPECT_EQ(alert::user_timezone(*rcpt), 3600);

    auto t = target(check);
    ASSERT_TRUE(t);
    const tql::select_result_t* c = alert::findById(check, *t);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(alert::directChildOfClass(*c, classid::ScoreInfo), nullptr);
    EXPECT_NE(alert::directChildOfClass(*c, classid::CheckSummary), nullptr);
    // Going down from the node the groups are agentchecks, disk and usage. The outer group is the
    // first of them, not "disk", and it is the group whose name decides the kind of check in
    // KV_CHECK_TYPE below.
    const alert::CheckPlace place = alert::findDomainAndNodeAndOuterGroup(*c, *t);
    EXPECT_EQ(place.domainPath, "Customers.Site1");
    EXPECT_EQ(place.node->id, node);
    // Agent checks sit in the node's "agentchecks" group.
    EXPECT_EQ(alert::stringOr(*place.outerGroup, cp::siblingName), "agentchecks");
    EXPECT_EQ(place.outerGroup->children.front()->id, outer);
    EXPECT_EQ(alert::stringOr(*c, cp::longLabel), "disk - usage for c");

    auto n = target(node);
    ASSERT_TRUE(n);
    const tql::select_result_t* nt = alert::findById(node, *n);
    ASSERT_NE(nt, nullptr);
    EXPECT_NE(alert::directChildOfClass(*nt, classid::NodeSummary), nullptr);
    // The path leaves out both the root domain and the node itself, so only the two domains
    // between them remain, joined by a dot.
    EXPECT_EQ(alert::domainPathTo(*nt, *n), "Customers.Site1");

    auto acc = target(accumulation);
    ASSERT_TRUE(acc);
    ASSERT_NE(alert::findById(accumulation, *acc), nullptr);

    // The entry names the accumulation and not the check. The generated name therefore runs
    // through the groups and the check and ends in the accumulation, and KV_CHECK_ACCUMULATION
    // reads "yes".
    alert::Environment env;
    alert::NotificationEntry e;
    e.kind = 0;
    e.status = 12;
    e.object = accumulation;
    e.node = node;
    e.path = path;
    ASSERT_TRUE(alert::custom_alert_gen(env, e, composer));
    EXPECT_EQ(env.at("KV_CHECK_NAME"), "disk.usage.c.Monthly:non-rolling");
    EXPECT_EQ(env.at("KV_CHECK_TYPE"), "agentchecks");
    EXPECT_EQ(env.at("KV_CHECK_ACCUMULATION"), "yes");
    EXPECT_EQ(env.at("KV_USER_DOMAIN"), "Customers");
    EXPECT_EQ(env.at("KV_NODE_DOMAIN"), "Customers.Site1");

    std::string sms;
    // Composed for the check itself, with the domain asked for, which puts "Site1" before the
    // node. No values have been stored at this point, so the result line says so and no threshold
    // line follows.
    alert::generate_sms_body(sms, 0, *c, *t, *rcpt, 120, true, composer);
    EXPECT_EQ(sms,
              "disk - usage for c on Site1 web01 (web01.example.com)\nResult: No data present\n");
}

TEST_F(ComposeDbms, LatestValuesStatusesAndSubjects) {
    auto t = target(check);
    ASSERT_TRUE(t);
    const tql::select_result_t& c = *alert::findById(check, *t);
    // A series without any record gives found == false, not a value of 0. Values go in only after
    // this.
    EXPECT_FALSE(alert::latest_value(c, composer).found);
    putValues(check, {40, 95});
    const alert::LatestValue v = alert::latest_value(c, composer);
    EXPECT_TRUE(v.found);
    EXPECT_EQ(v.value, 95);
    // Only failed samples in the newest interval: no value.
    putValues(check, {40, 95}, 0);
    EXPECT_FALSE(alert::latest_value(c, composer).found);
    // The put before this left a failed newest interval, with which no value is found. Good values
    // have to be back before the subject, body and script checks below, which expect 95.
    putValues(check, {40, 95});

    setStatus(check, 12);
    // t was selected before the status changed and still holds the old one, so the tree is fetched
    // again. c2 points into the new tree.
    auto again = target(check);
    const tql::select_result_t& c2 = *alert::findById(check, *again);
    EXPECT_EQ(alert::generate_sms_subject(0, c2), "Warning");
    auto rcpt = recipient();
    std::string sms;
    // Same check as in the previous test, now without the domain, so the node stands without
    // "Site1". The value 95 lies above the warning limit 90 and below the alert limit 99, which is
    // why "Warn at" is the only limit named.
    alert::generate_sms_body(sms, 0, c2, *again, *rcpt, 160, false, composer);
    EXPECT_EQ(sms,
              "disk - usage for c on web01 (web01.example.com)\nResult: 95.0 %\nWarn at: 90.0 %\n");
    EXPECT_EQ(alert::generate_email_subject(0, c2, *again, *rcpt, true, composer),
              "Warning - Site1 - web01 (web01.example.com) - disk - usage for c");

    alert::NotificationEntry e;
    e.kind = 0;
    e.object = check;
    e.status = 12;
    // The entry's status has to equal the check's present one. 12 matches what setStatus() stored
    // and the alert goes out; 13 no longer describes the check, and the notification is dropped.
    EXPECT_TRUE(alert::pager_alert_gen(e, composer));
    e.status = 13;
    EXPECT_FALSE(alert::pager_alert_gen(e, composer));

    alert::Environment env;
    e.path = path;
    e.node = node;
    // e.status is still 13 here while the check stands at 12, and the variables are produced all
    // the same: the comparison that stopped pager_alert_gen() does not stop this function. Values
    // are written with six decimals and without the unit.
    ASSERT_TRUE(alert::custom_alert_gen(env, e, composer));
    EXPECT_EQ(env.at("KV_RESULT_VALUE"), "95.000000");
    EXPECT_EQ(env.at("KV_WARN_IF_ABOVE"), "90.000000");
}

TEST_F(ComposeDbms, DeletedObjectsAndDowntimes) {
    alerttest::LogCapture log;
    auto gone = tqlutil::getObject(accumulation, classid::CheckAccumulation, link);
    ASSERT_TRUE(gone);
    // Deleting takes the version just read, as an update does. The entry below then refers to an
    // id that no longer exists, as when an object is removed while its notification waits.
    tqlutil::deleteObject(accumulation, gone->version, link);
    alert::NotificationEntry e;
    e.kind = 0;
    e.object = accumulation;
    e.status = 13;
    e.path = path;
    // Both generators return false for a missing object but log different texts, so the two log
    // checks tell which of them spoke.
    EXPECT_FALSE(alert::pager_alert_gen(e, composer));
    EXPECT_TRUE(log.has("Error generating alert: Could not find id to alert for"));
    alert::Environment env;
    EXPECT_FALSE(alert::custom_alert_gen(env, e, composer));
    EXPECT_TRUE(log.has("Error generating custom alert: Could not find object to alert for"));

    tql::property_vector b;
    appendStringProperty(b, 900, "Bob");
    appendStringProperty(b, 901, "secret");
    // A second user is needed so that the text can show each downtime's own user: bob for the
    // first entry, anna for the second.
    const tql::id_t bob = named(customers, classid::User, "bob", std::move(b));
    const int64_t now = utime_now().sec;
    // The clock is pinned to the same now that the expected strings are built from. With a running
    // clock a second passing between the two could change the formatted times.
    composer.clock = [now] { return now; };
    // Three entries against a text that spells out two: the third becomes "and more". A start of 0
    // is written as "now", and the second entry's empty comment leaves out the colon and the
    // quotes.
    composer.downtimes = [&](const tql::id_t&, int64_t) {
        return std::vector<alert::DowntimeEntry>{{0, now + 3600, bob, "disk swap"},
                                                 {now + 86400, now + 90000, user, ""},
                                                 {now + 200000, now + 300000, bob, "third"}};
    };
    auto rcpt = recipient();
    const TimeZone zone(3600);
    EXPECT_EQ(alert::downtime_text(node, *rcpt, composer),
              "from now to " + future_time2str(now + 3600, now, zone) + " by bob: \"disk swap\"" +
                  " from " + future_time2str(now + 86400, now, zone) + " to " +
                  future_time2str(now + 90000, now, zone) + " by anna and more");
}

TEST_F(ComposeDbms, AlertMailsAndSmsOverTheMethods) {
    alerttest::LogCapture log;
    // Needed by the HTML mails, which read a range of the series for each graph; SetUp() leaves
    // this callback unset.
    composer.getData = [this](const dbms::TSDB_Get_Data_Data& r) {
        return d.request<queues::RETURN_TSDB_GET_DATA, queues::TSDB_GET_DATA>(++serial, r);
    };
    composer.textmailEnding = "Regards";
    composer.smsEnding = " -kv";
    composer.htmlmailEnding = "<p>bye</p>";
    // A second path of the same user sends HTML mails, with graphs.
    tql::property_vector p;
    addEnumProperty(p, 1200, 0, 0x10001);
    appendStringProperty(p, cp::destination, "anna@example.invalid");
    // The fixture's path carries a phone number and is used for the short messages. This one has
    // graphs in its mails, so the two cover different reads for the same alert.
    const tql::id_t mailPath = create(user, classid::AlertPath, std::move(p));
    alert::NotificationEntry e;
    e.kind = 0;
    e.object = check;
    e.node = node;
    e.status = 12;
    std::string subject, text, html;
    alert::ImageMap images;
    // Clears subject, text and images between runs but not html. The check for an empty html after
    // the plain-text method therefore shows that alert_gen() itself empties it. The images must be
    // cleared, since a graph id that is already in the map is refused.
    auto gen = [&](uint32_t method, const tql::id_t& via) {
        e.path = via;
        subject.clear();
        text.clear();
        images.clear();
        return alert::alert_gen(subject, text, html, images, e, method, true, composer);
    };

    // A read answered with an error status (here the node's series, which
    // a node does not have) drops the notification.
    setStatus(check, 12);
    // A copy of the working callback. The replacement below forwards to the copy; calling
    // composer.getData from inside would call itself without end.
    const alert::Composer::GetData read = composer.getData;
    composer.getData = [&](const dbms::TSDB_Get_Data_Data& r) {
        dbms::TSDB_Get_Data_Data other = r;
        other.id = node;
        return read(other);
    };
    EXPECT_FALSE(gen(0, mailPath));
    composer.getData = read;
    // The message names the check, because that is the object asked for, even though the wrapper
    // sent the node's id on to the server.
    EXPECT_NE(log.lines.back().find("Error generating alert: Get_Data error on " +
                                    tql::id_t::toString(check) + ": "),
              std::string::npos)
        << log.lines.back();

    putValues(check, {40, 60, 95});
    // Now the read succeeds, and the newest value, 95, is the one the thresholds are compared
    // with. On failure the last log line is printed, since that is where the reason for a dropped
    // notification goes.
    ASSERT_TRUE(gen(0, mailPath)) << (log.lines.empty() ? "" : log.lines.back());
    EXPECT_EQ(subject, "Warning - Site1 - web01 (web01.example.com) - disk - usage for c");
    EXPECT_NE(html.find("<img src=\"cid:graph1\" border='0'>"), std::string::npos);
    EXPECT_EQ(images.count("graph1"), 1u);
    // With 95 the limit of 90 is broken and that of 99 is not, so the mark stands behind the
    // warning line alone.
    EXPECT_NE(text.find("Thresholds           : Alert when above 99.0 %\n"
                        "                     : Warn when above 90.0 % <- violated\n"),
              std::string::npos)
        << text;
    // Eight characters: the line break and the seven letters of "Regards". The ending thus comes
    // after the body with one line break before it.
    EXPECT_EQ(text.substr(text.size() - 8), "\nRegards");

    ASSERT_TRUE(gen(4, mailPath));
    EXPECT_EQ(html, "");
    // The short-message method keeps the generated subject "Warning" apart from the text. The
    // ending is appended as it stands, its leading blank included.
    ASSERT_TRUE(gen(3, path));
    EXPECT_EQ(subject, "Warning");
    EXPECT_EQ(text,
              "disk - usage for c on Site1 web01 (web01.example.com)\nResult: 95.0 %\n"
              "Warn at: 90.0 %\n -kv");
    composer.smsSubject = "KV";
    // With a fixed subject set, method 1 sends "KV" as the subject and moves the generated one to
    // the front of the text, so the status is not lost.
    ASSERT_TRUE(gen(1, path));
    EXPECT_EQ(subject, "KV");
    EXPECT_EQ(text.rfind("Warning: disk - usage for c on ", 0), 0u) << text;

    // Stale: the check is back to OK; a downtime warning still goes.
    setStatus(check, 1);
    // The entry still says 12 while the check is at 1, so the alert no longer applies. With kind 2
    // the same entry goes through, because the status is not compared there.
    EXPECT_FALSE(gen(4, mailPath));
    e.kind = 2;
    EXPECT_TRUE(gen(4, mailPath));
    e.kind = 1;
    // Kind 1 is a test of the path: its text is fixed and nothing of the check shows in it,
    // although e.object is still set.
    ASSERT_TRUE(gen(1, path));
    EXPECT_EQ(subject, "KV");
    EXPECT_EQ(text, "This message is a test of a Kelvun alert path\n -kv");

    // A deleted target drops the notification.
    e.kind = 0;
    e.object = accumulation;
    auto gone = tqlutil::getObject(accumulation, classid::CheckAccumulation, link);
    ASSERT_TRUE(gone);
    tqlutil::deleteObject(accumulation, gone->version, link);
    EXPECT_FALSE(gen(0, mailPath));
    EXPECT_TRUE(log.has("Error generating alert: Could not find id to alert for"))
        << log.lines.back();
}

}  // namespace
