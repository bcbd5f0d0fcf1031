// The path selection of forecast warnings and generic messages against a
// database in memory: which paths of a group are used, the usage claims
// and their races, the generic message to one path, and the group lookup.
#include "server/alert/path_selection.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/server/alert/decisions_fixture.h"

namespace {

using namespace alerttest;
namespace st = alert::status;

// Drives selectAlertPaths, genericNotify, lookup_alertgroup_from_id and markPath and reads the
// result from the jobs, usages and log lines they leave. The fixture answers selects from the
// stored objects through answer(), which can also hand out an outdated version, so that the update
// that follows loses its race. Usage claims live in two places, the worker number on the stored
// usage and the in-process claimSet(); a test that runs several requests has to reset both if it
// wants an unclaimed path.
constexpr uint32_t kMinDelay = 1202;
constexpr uint32_t kForWarnings = 1203;
constexpr uint32_t kForAlerts = 1204;
constexpr uint32_t kScope = 1219;
constexpr uint32_t kInitialDelay = 1220;
constexpr uint32_t kTimestamp = 1240;

// The fixture stores G, with P1 and P2 as members, and N. The paths and C have to be put by the
// tests that need them.
const tql::id_t G{5, 1};
const tql::id_t P1{6, 1};
const tql::id_t P2{6, 2};
const tql::id_t N{4, 1};
const tql::id_t C{1, 1};

// Alerts are always wanted, so a test varies only the warning flag, the delays and the scope.
Tree storedPath(const tql::id_t& id, bool warnings, uint32_t initialDelay, uint32_t minDelay,
                uint32_t scope = 0) {
    Tree p = pathObject(id);
    setBool(*p, kForWarnings, warnings);
    setBool(*p, kForAlerts, true);
    setUint(*p, kInitialDelay, initialDelay);
    setUint(*p, kMinDelay, minDelay);
    setEnum(*p, kScope, scope, 65563);
    return p;
}

class PathSelection : public DecisionsTest {
  protected:
    // The claim set outlives a test, and a claim left from an earlier one would make a path look
    // locked.
    PathSelection() {
        db.onSelect = [this](const dbms::Tql_Select_Data& s) { return answer(s); };
        db.put(alertGroup(G, {P1, P2}));
        db.put(object(classid::Node, N));
        alert::claimSet().clear();
    }

    // A usage select brings the key object with its usages of the path;
    // any other select the object of the first root.
    Tree answer(const dbms::Tql_Select_Data& s) {
        ++selects;
        // Runs ahead of the lookup, so whatever the hook changes already applies to this very
        // answer.
        if (beforeSelect) beforeSelect();
        const tql::select_node_t& p = *s.pattern;
        auto it = db.objects.find(s.root_ids.front());
        if (it == db.objects.end()) return nullptr;
        // A usage select is recognised by its shape: a Dot root whose first child pattern is
        // AlertPathUsage. The path asked for is taken from the first condition of that child.
        if (p.class_ == classid::Dot && !p.next.empty() &&
            p.next.front()->class_ == classid::AlertPathUsage) {
            tql::object_ref_t path;
            p.next.front()->where.front().prop->getObject(path);
            // A copy, so that the usages attached below and the lowered version never reach the
            // stored object.
            Tree key = std::make_unique<tql::select_result_t>(it->second);
            for (const auto& [id, o] : db.objects) {
                if (o.class_ != classid::AlertPathUsage) continue;
                tql::object_ref_t r;
                o.getProperty(alert::prop::path).getObject(r);
                if (r.id == path.id) add(*key, std::make_unique<tql::select_result_t>(o));
            }
            // With no usage of the path the whole answer is empty, which is the case where a first
            // use has to create one.
            if (key->children.empty()) return nullptr;
            // The usage is handed out one version behind the store, so an update based on it is
            // refused. The flag clears itself, and the next read brings the current version.
            if (staleOnce) {
                staleOnce = false;
                key->children.front()->version.first -= 1;
            }
            return key;
        }
        // An object of another class than the pattern's is not found.
        if (p.class_ != classid::Dot && p.class_ != it->second.class_) return nullptr;
        return std::make_unique<tql::select_result_t>(it->second);
    }

    // Asks for group G; tests that want a single path replace the group with 5.2, which has only
    // P1.
    alert::AlertRequest forecast(int32_t status) {
        alert::AlertRequest r;
        r.object = C;
        r.node = N;
        r.group = G;
        r.kind = alert::kForecastJob;
        r.status = status;
        return r;
    }

    const tql::select_result_t* usage() const {
        for (const auto& [id, o] : db.objects)
            if (o.class_ == classid::AlertPathUsage) return &o;
        return nullptr;
    }

    // The age is in seconds before kNow, and worker 0 means unclaimed. The identifier returned is
    // that of the stored object, for looking at it after the request.
    tql::id_t putUsage(const tql::id_t& path, int32_t status, int64_t age, uint32_t worker) {
        Tree u = object(classid::AlertPathUsage, {58, 1});
        setObject(*u, alert::prop::path, path);
        setEnum(*u, kStatusProperty, status, alert::kStatusEnum);
        set(*u, tql::property_date_t::create(kTimestamp, kNow - age));
        setUint(*u, alert::prop::workerNode, worker);
        return db.put(std::move(u)).id;
    }

    int selects = 0;
    // One-shot: answer() clears it when it spends it on a usage select.
    bool staleOnce = false;
    std::function<void()> beforeSelect;
};

TEST_F(PathSelection, ANullGroupCaresForNoOne) {
    alert::AlertRequest r = forecast(st::WARN);
    r.group = {};
    alert::selectAlertPaths(d, r);
    EXPECT_TRUE(log.has("No one cares"));
    // The null group is turned away before the database is asked.
    EXPECT_EQ(selects, 0);
    EXPECT_TRUE(jobsMade().empty());
}

// Both paths are members of G, so each row shows which one is left out: in the second row P2 has a
// delay of 60 and only P1 gets a job.
TEST_F(PathSelection, AWarningSkipsPathsNotForWarningsAndPathsWithAnInitialDelay) {
    struct Case {
        bool p1Warnings;
        uint32_t p1Delay, p2Delay;
        std::vector<tql::id_t> used;
    } cases[] = {
        {false, 0, 0, {P2}},
        {true, 0, 60, {P1}},
        {true, 60, 0, {P2}},
    };
    for (const Case& c : cases) {
        db.objects.erase(P1);
        db.objects.erase(P2);
        // Jobs of the row before would be counted again by jobsMade(), and its usages are still
        // held, which would lock the paths for this row.
        for (auto it = db.objects.begin(); it != db.objects.end();)
            it = it->second.class_ == classid::NotificationJob ||
                         it->second.class_ == classid::AlertPathUsage
                     ? db.objects.erase(it)
                     : std::next(it);
        alert::claimSet().clear();
        db.put(storedPath(P1, c.p1Warnings, c.p1Delay, 0));
        db.put(storedPath(P2, true, c.p2Delay, 0));
        alert::selectAlertPaths(d, forecast(st::WARN));
        std::vector<tql::id_t> used;
        for (const tql::select_result_t* j : jobsMade()) {
            tql::object_ref_t ref;
            j->getProperty(alert::prop::path).getObject(ref);
            used.push_back(ref.id);
            EXPECT_EQ(alert::unsignedOf(*j, alert::prop::alertNotifyJobType, 0), 3u);
            // A path with an initial delay is skipped rather than postponed, so the jobs made are
            // due at once.
            EXPECT_EQ(alert::dueOf(*j), kNow);
        }
        EXPECT_EQ(used, c.used);
    }
}

TEST_F(PathSelection, AFirstUseCreatesTheUsageHeldAndASecondRequestFindsItLocked) {
    db.put(storedPath(P1, true, 0, 60));
    alert::AlertRequest r = forecast(st::ALERT);
    r.group = {5, 2};
    db.put(alertGroup({5, 2}, {P1}));
    alert::selectAlertPaths(d, r);
    ASSERT_EQ(jobsMade().size(), 1u);
    const tql::select_result_t* u = usage();
    ASSERT_NE(u, nullptr);
    // The usage is created already held by worker 1 and with the time zero, since the message has
    // not gone out yet.
    EXPECT_EQ(alert::unsignedOf(*u, alert::prop::workerNode, 9), 1u);
    EXPECT_EQ(alert::unsignedOf(*u, kStatusProperty, 9), 1u);
    EXPECT_EQ(u->getProperty(kTimestamp).toString(), tql::property_date_t(0, 0).toString());
    EXPECT_EQ(alert::claimSet().count(u->id), 1u);

    alert::selectAlertPaths(d, r);
    EXPECT_TRUE(log.has("This path is locked for use"));
    // Released in the database but still claimed here.
    setUint(db.objects.at(u->id), alert::prop::workerNode, 0);
    alert::selectAlertPaths(d, r);
    EXPECT_TRUE(log.has("This path is locked for use (by myself)"));
    EXPECT_EQ(jobsMade().size(), 1u);
}

// With a minimum delay of 60, an alert 30 seconds old holds back another alert. A warning of the
// same age does not, as the alert is more serious, and after 90 seconds the delay has run out.
TEST_F(PathSelection, TheMinimumDelayHoldsOnlyAsSeriousARecentUse) {
    struct Case {
        int32_t usedWith;
        int64_t age;
        int32_t request;
        bool used;
    } cases[] = {
        {st::ALERT, 30, st::ALERT, false},
        {st::WARN, 30, st::ALERT, true},
        {st::ALERT, 90, st::ALERT, true},
    };
    db.put(storedPath(P1, true, 0, 60));
    db.put(alertGroup({5, 2}, {P1}));
    for (const Case& c : cases) {
        alert::claimSet().clear();
        log.lines.clear();
        // Stored with worker 0, so a 1 found after the request can only come from this row's
        // claim.
        const tql::id_t u = putUsage(P1, c.usedWith, c.age, 0);
        alert::AlertRequest r = forecast(c.request);
        r.group = {5, 2};
        alert::selectAlertPaths(d, r);
        EXPECT_EQ(log.has("This path has been used recently"), !c.used);
        EXPECT_EQ(alert::unsignedOf(db.objects.at(u), alert::prop::workerNode, 9), c.used ? 1u : 0u);
    }
}

TEST_F(PathSelection, ALostUpdateReadsTheUsageAgain) {
    db.put(storedPath(P1, true, 0, 0));
    db.put(alertGroup({5, 2}, {P1}));
    const tql::id_t u = putUsage(P1, st::GOOD, 1000, 0);
    // The first read of the usage is one version behind and its update is refused; the second read
    // is current, and the claim succeeds with one job.
    staleOnce = true;
    alert::AlertRequest r = forecast(st::ALERT);
    r.group = {5, 2};
    alert::selectAlertPaths(d, r);
    EXPECT_EQ(alert::unsignedOf(db.objects.at(u), alert::prop::workerNode, 9), 1u);
    EXPECT_EQ(jobsMade().size(), 1u);

    // Another worker wins every round: the claim gives up.
    alert::claimSet().clear();
    setUint(db.objects.at(u), alert::prop::workerNode, 0);
    // Set again before every select, so no round ever sees the current version. The loop must end
    // by its own limit of 100 rounds, and no second job may appear.
    beforeSelect = [this] { staleOnce = true; };
    alert::selectAlertPaths(d, r);
    EXPECT_TRUE(log.has("Giving up claiming path 6.1 after 100 rounds"));
    EXPECT_EQ(jobsMade().size(), 1u);
}

TEST_F(PathSelection, AGenericMessageToAPathMakesOneJobWithItsTexts) {
    // Neither the missing warning flag nor the initial delay of 600 stops a message addressed to
    // the path itself.
    db.put(storedPath(P1, false, 600, 0));
    alert::Generic_Notify_Data n;
    n.rcpt = P1;
    n.subject = "Disk";
    n.body = "full";
    n.sms_body = "disk full";
    alert::genericNotify(d, n);
    ASSERT_EQ(jobsMade().size(), 1u);
    const tql::select_result_t& j = *jobsMade().front();
    EXPECT_EQ(alert::unsignedOf(j, alert::prop::alertNotifyJobType, 0), 4u);
    std::string body, subj, sms, smsSubj;
    alert::readIfSet(j, 3904, body);
    alert::readIfSet(j, 3905, subj);
    alert::readIfSet(j, 3906, sms);
    alert::readIfSet(j, 3907, smsSubj);
    EXPECT_EQ(body, "full");
    EXPECT_EQ(subj, "Disk");
    EXPECT_EQ(sms, "disk full");
    // The message has no separate SMS subject; the mail subject is used for both.
    EXPECT_EQ(smsSubj, "Disk");
    EXPECT_EQ(usage(), nullptr) << "no usage for a message to one path";
}

TEST_F(PathSelection, TheGroupOfANodeOrExportAndOfNothingElse) {
    Tree node = object(classid::Node, {4, 2});
    setObject(*node, alert::prop::alertGroup, G);
    db.put(std::move(node));
    Tree e = object(classid::DomainExport, {75, 1});
    setObject(*e, alert::prop::alertGroup, G);
    db.put(std::move(e));
    db.put(object(classid::Check, C));
    auto null = std::make_unique<tql::property_object_t>();
    null->name = alert::prop::alertGroup;
    // The property is present but null, which must give the same empty identifier as an object of
    // another class or one that does not exist.
    null->is_null = true;
    set(db.objects.at(N), std::move(null));
    EXPECT_EQ(alert::lookup_alertgroup_from_id({4, 2}, link), G);
    EXPECT_EQ(alert::lookup_alertgroup_from_id({75, 1}, link), G);
    EXPECT_EQ(alert::lookup_alertgroup_from_id(N, link), tql::id_t{}) << "a null group";
    EXPECT_EQ(alert::lookup_alertgroup_from_id(C, link), tql::id_t{});
    EXPECT_EQ(alert::lookup_alertgroup_from_id({4, 77}, link), tql::id_t{});

    alert::Generic_Notify_Data n;
    // A check is neither a path nor something with a group to look up here, so the message ends in
    // the log without a job.
    n.rcpt = C;
    alert::genericNotify(d, n);
    EXPECT_TRUE(log.has("Error looking up alertgroup for id 1.1 in generic notify"));
    EXPECT_TRUE(jobsMade().empty());
}

TEST_F(PathSelection, MarkingAPathGivesUpAfterAHundredConflicts) {
    Tree c = object(classid::CheckAccumulation, {57, 1});
    set(*c, tql::property_object_set_t::create(653, tql::object_set_t{}));
    db.put(std::move(c));
    // The select and the update agree on the version here, so the path is added to the empty set
    // in the normal way.
    alert::markPath(d, {57, 1}, 653, P1);
    tql::object_set_t marked;
    db.objects.at({57, 1}).getProperty(653).getObjectSet(marked);
    EXPECT_EQ(marked.size(), 1u);

    db.onSelect = [this](const dbms::Tql_Select_Data& s) {
        Tree t = answer(s);
        // Every read is now one version behind, so each update conflicts and markPath has to stop
        // after 100 tries.
        if (t) t->version.first -= 1;
        return t;
    };
    alert::markPath(d, {57, 1}, 653, P2);
    EXPECT_TRUE(log.has("Error marking path 6.2 as used on check 57.1: 100 update conflicts"));
}

}  // namespace
