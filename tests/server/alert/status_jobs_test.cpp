// Status changes made into status jobs against a database in memory: which
// paths want which change, the due time that the boot grace, the minimum
// delay and the initial delays give, the folding of downtime states, and
// the texts of the event-log entry.
#include "server/alert/status_jobs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/alert/alert_config.h"
#include "server/alert/job_store.h"
#include "server/alert/node_checks.h"
#include "tests/server/alert/store_fixtures.h"

namespace {

using namespace alerttest;
namespace st = alert::status;
// Feeds status changes to handleObjectStatusChange and checks the job that comes out, if there is
// one, and its due time. The fixture keeps a configuration and a node tree in two subscribers,
// filled by configure(), while usages come from the database through answer(). The clock is fixed
// at kNow, so due times can be compared as exact offsets. Smaller tests call pathWantsStatus,
// foldStatus and the event-log functions directly, without that set-up.
constexpr int32_t DOWN_GOOD = 2;

constexpr uint32_t kMembers = 1300;
constexpr uint32_t kStatus = 800;
constexpr uint32_t kTreeLabel = 53;
constexpr int64_t kNow = 1'700'000'000;

const tql::id_t G{5, 1};
const tql::id_t P{6, 1};
const tql::id_t N{4, 1};
const tql::id_t C{1, 1};

// The default path wants warnings and alerts but neither OKs nor unknowns, has no repeats and no
// delays. Delays are in seconds.
struct PathSpec {
    bool forOks = false, forUnknowns = false, forWarnings = true, forAlerts = true;
    std::optional<uint32_t> repeatInterval;
    uint32_t minDelay = 0, scope = 0, initialDelay = 0, initialUnknownDelay = 0;
};

// Takes a plain function pointer, which a lambda without captures converts to, so a table row only
// names the fields that differ from the default.
PathSpec ps(void (*f)(PathSpec&)) {
    PathSpec p;
    f(p);
    return p;
}

// Method 4 is fixed here, and the due-time test expects to find it again on the job.
Tree alertPath(const PathSpec& p) {
    Tree t = object(classid::AlertPath, P);
    set(*t, std::make_unique<tql::property_enum_t>(alert::prop::method, 4, alert::kPathTypeEnum));
    set(*t, tql::property_boolean_t::create(1224, p.forOks));
    set(*t, tql::property_boolean_t::create(1223, p.forUnknowns));
    set(*t, tql::property_boolean_t::create(1203, p.forWarnings));
    set(*t, tql::property_boolean_t::create(1204, p.forAlerts));
    // Without an interval the property is still present but null, so "no repeats" is told by the
    // null mark and not by the number 0.
    auto repeat = tql::property_uint_t::create(1225, p.repeatInterval.value_or(0));
    repeat->is_null = !p.repeatInterval;
    set(*t, std::move(repeat));
    set(*t, tql::property_uint_t::create(1202, p.minDelay));
    set(*t, std::make_unique<tql::property_enum_t>(1219, p.scope, 0x1001B));
    set(*t, tql::property_uint_t::create(1220, p.initialDelay));
    set(*t, tql::property_uint_t::create(1222, p.initialUnknownDelay));
    return t;
}

TEST(PathWantsStatus, ByNewStatusAndForARevealedProblemOnlyWithRepeats) {
    const PathSpec all = ps([](PathSpec& p) { p.forOks = p.forUnknowns = true; });
    PathSpec repeating = all;
    repeating.repeatInterval = 600;
    // OKs and unknowns are off by default, so this path wants nothing. Its repeat interval shows
    // that repeats alone do not make a path want a status.
    const PathSpec none = ps([](PathSpec& p) {
        p.forWarnings = p.forAlerts = false;
        p.repeatInterval = 600;
    });
    // A problem coming out of downtime or a dependency with the same severity, such as DOWN_WARN
    // to WARN, is wanted only with repeats. DOWN_WARN to ALERT is more serious than what was
    // hidden and is wanted without them.
    struct Row {
        const PathSpec* path;
        int32_t newStatus, oldStatus;
        bool wants;
    } rows[] = {
        {&all, st::GOOD, st::ALERT, true},          {&none, st::GOOD, st::ALERT, false},
        {&all, st::UNKNOWN, st::GOOD, true},        {&none, st::UNKNOWN, st::GOOD, false},
        {&all, st::WARN, st::GOOD, true},           {&none, st::WARN, st::GOOD, false},
        {&all, st::ALERT, st::GOOD, true},          {&none, st::ALERT, st::GOOD, false},
        {&all, st::WARN, st::DOWN_WARN, false},     {&repeating, st::WARN, st::DOWN_WARN, true},
        {&all, st::WARN, st::DEPEND_WARN, false},   {&repeating, st::WARN, st::DEPEND_WARN, true},
        {&all, st::ALERT, st::DOWN_ALERT, false},   {&repeating, st::ALERT, st::DEPEND_ALERT, true},
        {&all, st::ALERT, st::DOWN_WARN, true},     {&all, st::NA, st::GOOD, false},
        {&all, st::UNINITIALIZED, st::GOOD, false}, {&all, 3, st::GOOD, false},
    };
    for (const Row& r : rows) {
        Tree p = alertPath(*r.path);
        EXPECT_EQ(alert::pathWantsStatus(*p, r.newStatus, r.oldStatus), r.wants)
            << r.oldStatus << " -> " << r.newStatus;
    }
}

TEST(StatusFold, DowntimeAndDependencyStatesCountAsGood) {
    // States 2 to 9 fold to GOOD and the others stay as they are: 1 gives 1, 9 gives GOOD, 10
    // gives 10.
    for (int32_t s = 0; s <= 13; ++s)
        EXPECT_EQ(alert::foldStatus(s), s >= 2 && s <= 9 ? st::GOOD : s) << s;
    EXPECT_FALSE(alert::isRepeatableStatus(st::UNINITIALIZED));
    EXPECT_TRUE(alert::isRepeatableStatus(st::UNKNOWN));
}

struct UsageSpec {
    // Tells whether the usage hangs under the node or under the check, which is what the path's
    // scope chooses between.
    bool onNode = false;
    int32_t status = 0;
    int64_t age = 0;  // seconds before now
};

// Decisions is handed the link, the subscribers and the configuration, so d is declared after them
// and is built last.
class StatusJobs : public ::testing::Test {
  protected:
    StatusJobs()
        : jobs([](alert::Channel) { return true; }),
          nodes(conf, nullptr),
          link(db.link()),
          d(link, jobs, conf, nodes) {
        conf.setInResponse(21);
        nodes.setInResponse(22);
        d.clock = [] { return kNow; };
        // An hour since the loop began puts the boot grace well behind; the due-time test moves
        // this to get inside it.
        d.loopStart = kNow - 3600;
        // Counted in minutes: with the loop 30 seconds old, 120 - 30 leaves the 90 seconds
        // expected in the boot grace case.
        d.deferAtBoot = 2;
        db.onSelectMany = [this](const dbms::Tql_Select_Data& s) { return answer(s); };
    }

    // Sends two trees, one with the group and the path under its user, one with the node, its
    // check group and the check. A change finds its path only if both fit together: check to node,
    // node to group G, group to path P.
    void configure(const PathSpec& p) {
        Tree root = rootDomain();
        tql::select_result_t& g = add(*root, object(classid::AlertGroup, G));
        tql::object_ref_t ref;
        ref.id = P;
        set(g, tql::property_object_set_t::create(kMembers, tql::object_set_t{ref}));
        tql::select_result_t& user = add(*root, object(classid::User, {8, 1}));
        add(user, alertPath(p));
        sendSelect(conf, std::move(root));
        Tree tree = rootDomain();
        tql::select_result_t& n = add(*tree, object(classid::Node, N));
        setObject(n, alert::prop::alertGroup, G);
        tql::select_result_t& cg = add(n, object(classid::CheckGroup, {22, 1}));
        tql::select_result_t& c = add(cg, object(classid::Check, C));
        // The check names no group of its own, so its changes reach the path only by way of the
        // node's group.
        setObject(c, alert::prop::alertGroup, alert::inheritFromNode());
        sendSelect(nodes, std::move(tree));
    }

    // The usages the test set up, for the usage select of the two roots;
    // nothing for the job deletion's select.
    std::vector<Tree> answer(const dbms::Tql_Select_Data& s) {
        std::vector<Tree> out;
        // Counted before the early return, so that the deletion's select shows up in the count as
        // well.
        ++selectCount;
        // A select rooted at the root domain alone is the one of the job deletion, and it finds no
        // old jobs.
        if (s.root_ids.size() == 1 && s.root_ids.front() == tql::rootDomainId()) return out;
        // One result per root and matching usage: a usage marked onNode is given only for root N,
        // any other only for the remaining roots.
        for (const tql::id_t& root : s.root_ids)
            for (const UsageSpec& u : usages)
                if ((root == N) == u.onNode) {
                    Tree r = object(classid::Dot, root);
                    // The object is built as Dot and then given its root's class, so the caller
                    // can tell a node's usage from a check's.
                    r->class_ = root == N ? classid::Node : classid::Check;
                    tql::select_result_t& usage = add(*r, object(classid::AlertPathUsage, {58, 1}));
                    set(usage, std::make_unique<tql::property_enum_t>(kStatus, u.status,
                                                                      alert::kStatusEnum));
                    set(usage, tql::property_date_t::create(1240, kNow - u.age));
                    out.push_back(std::move(r));
                }
        return out;
    }

    std::vector<const tql::select_result_t*> made() const {
        std::vector<const tql::select_result_t*> out;
        for (const auto& [id, o] : db.objects)
            if (o.class_ == classid::NotificationJob) out.push_back(&o);
        return out;
    }

    // Goes through the same entry as a real change, so folding, path choice and due time are all
    // exercised together.
    void change(int32_t from, int32_t to, const tql::id_t& object = C) {
        alert::Object_Status_Change_Data c;
        c.object = object;
        c.node = N;
        c.old_status = from;
        c.new_status = to;
        alert::handleObjectStatusChange(d, c);
    }

    LogCapture log;
    MemoryDatabase db;
    alert::JobsSubscriber jobs;
    alert::AlertConfSubscriber conf;
    alert::NodeCheckSubscriber nodes;
    tqlutil::dbms_link link;
    alert::Decisions d;
    std::vector<UsageSpec> usages;
    // Counts only the selects that come through answer(); a test that replaces onSelectMany no
    // longer moves it.
    int selectCount = 0;
};

// The minimum delay counts from the last use: 600 seconds with a usage 30 seconds old leaves 570.
// It applies only to a usage in the path's scope, 0 for the node and 1 for the check, and not when
// the new status is more serious. An unknown status takes its own initial delay, so 120 is
// expected and not 5.
TEST_F(StatusJobs, TheDueTimeComposesGraceMinimumDelayAndInitialDelay) {
    struct Case {
        const char* name;
        PathSpec path;
        std::vector<UsageSpec> usages;
        int32_t from, to;
        int64_t loopAge;             // seconds since the loop began
        // For an OK, none is expected unless the usage shows that a problem was reported before: a
        // usage with GOOD or no usage at all gives no job.
        std::optional<int64_t> due;  // relative to now; none: no job
    } cases[] = {
        {"plain alert", PathSpec(), {}, st::GOOD, st::ALERT, 3600, 0},
        {"within the boot grace", PathSpec(), {}, st::GOOD, st::ALERT, 30, 90},
        {"initial delay",
         ps([](PathSpec& p) { p.initialDelay = 60; }),
         {},
         st::GOOD,
         st::ALERT,
         3600,
         60},
        {"initial unknown delay",
         ps([](PathSpec& p) {
             p.forUnknowns = true;
             p.initialDelay = 5;
             p.initialUnknownDelay = 120;
         }),
         {},
         st::GOOD,
         st::UNKNOWN,
         3600,
         120},
        {"min delay per node after an alert",
         ps([](PathSpec& p) {
             p.minDelay = 600;
             p.scope = 0;
         }),
         {{true, st::ALERT, 30}},
         st::ALERT,
         st::WARN,
         3600,
         570},
        {"per node ignores the check's usage",
         ps([](PathSpec& p) {
             p.minDelay = 600;
             p.scope = 0;
         }),
         {{false, st::ALERT, 30}},
         st::ALERT,
         st::WARN,
         3600,
         0},
        {"per check",
         ps([](PathSpec& p) {
             p.minDelay = 600;
             p.scope = 1;
         }),
         {{false, st::ALERT, 30}},
         st::ALERT,
         st::WARN,
         3600,
         570},
        {"a more serious status goes at once",
         ps([](PathSpec& p) {
             p.minDelay = 600;
             p.scope = 0;
         }),
         {{true, st::WARN, 30}},
         st::WARN,
         st::ALERT,
         3600,
         0},
        {"OK after an alert",
         ps([](PathSpec& p) { p.forOks = true; }),
         {{false, st::ALERT, 900}},
         st::ALERT,
         st::GOOD,
         3600,
         0},
        {"OK with no previous alert",
         ps([](PathSpec& p) { p.forOks = true; }),
         {{false, st::GOOD, 900}},
         st::ALERT,
         st::GOOD,
         3600,
         std::nullopt},
        {"OK without a usage",
         ps([](PathSpec& p) { p.forOks = true; }),
         {},
         st::ALERT,
         st::GOOD,
         3600,
         std::nullopt},
        {"revealed warning without repeats",
         PathSpec(),
         {},
         st::DOWN_WARN,
         st::WARN,
         3600,
         std::nullopt},
        {"revealed warning with repeats",
         ps([](PathSpec& p) { p.repeatInterval = 300; }),
         {},
         st::DOWN_WARN,
         st::WARN,
         3600,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the job of the case before, which would otherwise be counted by made().
        db.objects.clear();
        configure(c.path);
        usages = c.usages;
        // Set for each case, since an earlier one may have moved it into the boot grace.
        d.loopStart = kNow - c.loopAge;
        change(c.from, c.to);
        const auto jobsMade = made();
        if (!c.due) {
            EXPECT_TRUE(jobsMade.empty());
            continue;
        }
        ASSERT_EQ(jobsMade.size(), 1u);
        const tql::select_result_t& j = *jobsMade.front();
        EXPECT_EQ(alert::dueOf(j) - kNow, *c.due);
        EXPECT_EQ(alert::unsignedOf(j, kStatus, 99), static_cast<uint32_t>(c.to));
        EXPECT_EQ(alert::unsignedOf(j, alert::prop::alertNotifyJobType, 99), 0u);
        EXPECT_EQ(alert::unsignedOf(j, alert::prop::method, 99), 4u);
    }
}

// The fixture's select count shows how far a change gets: 0 means it was dropped right after
// folding, 1 that only the deletion of old jobs ran.
TEST_F(StatusJobs, FoldedEqualStatusesDoNothingAndAFirstGoodResultOnlyDeletes) {
    configure(ps([](PathSpec& p) { p.forOks = true; }));
    change(DOWN_GOOD, st::GOOD);
    // Both states fold to GOOD, so nothing has changed although the raw numbers differ.
    change(st::DOWN_ALERT, st::DEPEND_WARN);
    EXPECT_EQ(selectCount, 0) << "no event log, no job change";
    // A first result that is good still clears old jobs, but it announces no recovery even though
    // the path wants OKs.
    change(st::UNINITIALIZED, st::GOOD);
    EXPECT_EQ(selectCount, 1) << "the deletion's select only";
    EXPECT_TRUE(made().empty());
    change(st::GOOD, st::UNINITIALIZED);
    EXPECT_TRUE(made().empty());
}

TEST_F(StatusJobs, AUserOfTheChangeTravelsWithTheJob) {
    configure(PathSpec());
    alert::Object_Status_Change_Data c;
    c.object = C;
    c.node = N;
    c.old_status = st::GOOD;
    c.new_status = st::ALERT;
    // The user is the one that configure() puts above the path; the comment must arrive unchanged
    // on the job.
    c.user = {8, 1};
    c.comment = "looking";
    alert::handleObjectStatusChange(d, c);
    ASSERT_EQ(made().size(), 1u);
    std::string comment;
    alert::readIfSet(*made().front(), 524, comment);
    EXPECT_EQ(comment, "looking");
}

TEST_F(StatusJobs, APathMissingFromTheCopyIsLoggedWithTheGroupsName) {
    configure(PathSpec());
    db.put(object(classid::AlertGroup, G));
    // From here selects are answered by onSelect alone, which supplies the group's name "ops" for
    // the log line.
    db.onSelectMany = nullptr;
    db.onSelect = [](const dbms::Tql_Select_Data&) -> Tree {
        Tree g = object(classid::AlertGroup, G);
        set(*g, tql::property_string_t::create(51, "ops"));
        return g;
    };
    alert::Object_Status_Change_Data c;
    c.object = C;
    c.node = N;
    c.new_status = st::ALERT;
    // Called directly, since a change sent the usual way would only reach paths the group lists,
    // and 6.99 is not among them.
    alert::createStatusJob(d, {6, 99}, c);
    EXPECT_TRUE(log.has("AlertPath 6.99 in AlertGroup 'ops' no longer exists"));
}

// The place of an object as the event log's query returns it.
Tree place(const std::vector<std::pair<uint32_t, std::string>>& chain) {
    Tree top;
    // Points at the deepest object so far. The tree owns that object, so the pointer stays good
    // after the move into it.
    tql::select_result_t* at = nullptr;
    uint32_t n = 1;
    for (const auto& [class_, label] : chain) {
        Tree o = object(class_, {9, n++});
        set(*o, tql::property_string_t::create(kTreeLabel, label));
        if (!at) {
            top = std::move(o);
            at = top.get();
        } else {
            at = &add(*at, std::move(o));
        }
    }
    return top;
}

// Domains and check groups are joined with dots, and an empty root label is left out: "g" and "h"
// give "g.h". A part with nothing to show becomes ".", and a node in place of a check gives
// "Checkin" twice. Spaces and the byte 0xE9 turn into underscores, so "Main office" becomes
// "Main_office".
TEST(EventLog, TheSevenStringsAndTheIdsByStatus) {
    struct Case {
        std::vector<std::pair<uint32_t, std::string>> chain;
        int32_t from, to;
        std::vector<std::string> strings;
    } cases[] = {
        {{{classid::Domain, ""}, {classid::Domain, "Main office"}, {classid::Node, "web 1"}},
         st::GOOD,
         st::ALERT,
         {"Main_office", "web_1", "Checkin", "Checkin", "OK", "Alert",
          "Description_not_implemented"}},
        {{{classid::Domain, ""},
          {classid::Node, "n"},
          {classid::CheckGroup, "g"},
          {classid::CheckGroup, "h"},
          {classid::Check, "caf\xe9"}},
         st::WARN,
         st::UNKNOWN,
         {".", "n", "g.h", "caf_", "Warning", "Unknown", "Description_not_implemented"}},
        {{{classid::Domain, "a"},
          {classid::Domain, "b"},
          {classid::Node, "n"},
          {classid::Check, "ping"}},
         st::ALERT,
         st::WARN,
         {"a.b", "n", ".", "ping", "Alert", "Warning", "Description_not_implemented"}},
    };
    for (const Case& c : cases) {
        Tree t = place(c.chain);
        // Starts as the opposite of what is expected, so the value checked below must have been
        // set by the call.
        bool found = false;
        EXPECT_EQ(alert::eventLogStrings(*t, c.from, c.to, found), c.strings);
        EXPECT_TRUE(found);
    }
    // Without a node in the chain there is no place to report: the list is empty and found turns
    // false.
    Tree noNode = place({{classid::Domain, "a"}, {classid::Check, "x"}});
    bool found = true;
    EXPECT_TRUE(alert::eventLogStrings(*noNode, 1, 13, found).empty());
    EXPECT_FALSE(found);
    // The low parts run 0x100 for unknown, 0x101 for a warning and 0x102 for an alert, so the
    // plain 256 below is 0x100 without the high bits the other two carry.
    EXPECT_EQ(alert::eventLogId(st::WARN), 0x80000101u);
    EXPECT_EQ(alert::eventLogId(st::ALERT), 0xC0000102u);
    EXPECT_EQ(alert::eventLogId(st::UNKNOWN), 256u);
}

TEST_F(StatusJobs, WithTheEventLogOffNothingIsLogged) {
    configure(PathSpec());
    // An unchanged status would give the "Nothing to report" line, so its absence shows that the
    // switch is looked at before the statuses are compared.
    alert::new_alert_state(d, C, st::GOOD, st::GOOD);
    EXPECT_FALSE(log.has("new_alert_state: Nothing to report"));
    d.eventLog = true;
    alert::new_alert_state(d, C, st::GOOD, st::GOOD);
    EXPECT_TRUE(log.has("new_alert_state: Nothing to report"));
}

}  // namespace
