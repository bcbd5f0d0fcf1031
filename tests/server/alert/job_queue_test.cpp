// The step from a due job to its delivery, over a database in memory: the
// jobs, paths and objects that vanished, the job not yet due, the usage and
// the job held by another worker, the minimum delay, a method that cannot
// be started, and the usage found or made with its duplicates removed.
#include "server/alert/job_queue.h"

#include <gtest/gtest.h>

#include "server/alert/object_locks.h"
#include "server/alert/path_selection.h"
#include "tests/server/alert/store_fixtures.h"

namespace {

using namespace alerttest;

// Drives process_next_notification one call at a time against a MemoryDatabase and a fixed clock,
// then checks the log, the job's place in the store and the locks left in the database. The
// fixture holds each job twice, as the store's copy that decides when it is picked and as the
// database object that is read again once it is due. Many tests change just the database side
// after queueing, so the two disagree. The path's method is 9, which the dispatcher does not know,
// so a job that passes the earlier checks ends in a retry and not a delivery.
constexpr uint32_t kActive = 502;
constexpr uint32_t kStatus = 800;
constexpr uint32_t kMinDelay = 1202;
constexpr uint32_t kMinDelayScope = 1219;
constexpr uint32_t kTimestamp = 1240;
constexpr uint32_t kAttemptNo = 3910;
constexpr int64_t kNow = 1'800'000'000;
const tql::id_t kPath{1, 40};
const tql::id_t kNode{1, 41};
const tql::id_t kCheck{1, 42};
const tql::id_t kJob{1, 7};

// Members are built in declaration order, and the later ones depend on the earlier: link comes
// from db, and queue takes store, link and dispatcher. log stands first, so it is destroyed last.
class AlertJobQueue : public ::testing::Test {
  protected:
    AlertJobQueue()
        : store([](alert::Channel) { return true; }),
          link(db.link()),
          queue(store, link, dispatcher) {
        store.setInResponse(7);
        // With time standing still, due times can be compared exactly, for example kNow + 500,
        // however slowly the test runs.
        queue.clock = [] { return kNow; };
        dispatcher.link = &link;
        // The usages below an object are its children filed in parents.
        db.onSelect = [this](const dbms::Tql_Select_Data& s) -> Tree {
            // Looks at the first root id alone. An object that was erased gives a null tree, which
            // is how the tests make a job, path or check vanish.
            auto it = db.objects.find(s.root_ids.front());
            if (it == db.objects.end()) return nullptr;
            Tree self = std::make_unique<tql::select_result_t>(it->second);
            // A pattern without a next level asks for the object itself, so the copy goes back
            // with its properties. A deeper pattern is answered as a search for usages: the
            // properties are dropped and the AlertPathUsage children are attached.
            if (s.pattern->next.empty()) return self;
            self->properties.clear();
            // Erasing an object leaves its entry in parents behind, so each child must also be
            // looked up in objects before at() is called on it.
            for (const auto& [id, parent] : db.parents)
                if (parent == it->first && db.objects.count(id) != 0 &&
                    db.objects.at(id).class_ == classid::AlertPathUsage)
                    add(*self, std::make_unique<tql::select_result_t>(db.objects.at(id)));
            return self;
        };
        tql::select_result_t& p = db.put(object(classid::AlertPath, kPath));
        set(p, std::make_unique<tql::property_enum_t>(alert::prop::method, 9,
                                                      alert::kPathTypeEnum));
        set(p, tql::property_uint_t::create(kMinDelay, 600));
        scope(0);
        db.put(object(classid::Node, kNode));
        db.put(object(classid::Check, kCheck));
    }
    ~AlertJobQueue() override {
        // Both sets are reached through free functions and outlive the fixture, so entries left by
        // one test would still be there for the next one in the same process.
        alert::heldLocks().clear();
        alert::claimSet().clear();
    }

    void scope(uint32_t s) {
        set(db.objects[kPath], std::make_unique<tql::property_enum_t>(kMinDelayScope, s, 65563));
    }
    // A status job about the check, due at due, in the database and the
    // queue.
    tql::select_result_t& statusJob(int64_t due, int32_t status = 13,
                                    const tql::id_t& target = kCheck) {
        // Method 5 here selects the store's queue for the job. It differs on purpose from the
        // path's method 9, the number that later appears in the log line about the unknown method.
        Tree j = job(kJob[1], 5, due);
        setObject(*j, alert::prop::path, kPath);
        set(*j, std::make_unique<tql::property_enum_t>(alert::prop::alertNotifyJobType, 0,
                                                       alert::kJobTypeEnum));
        setObject(*j, alert::prop::alertNotifyObject, target);
        setObject(*j, alert::prop::alertNotifyNode, kNode);
        set(*j, std::make_unique<tql::property_enum_t>(kStatus, status, 0x10005));
        // The store gets a separately built job with the same id and due time but without path,
        // object, node or status. Those are found only in the database copy, which is stored last
        // and returned so that a test can alter it.
        Tree root = rootDomain();
        add(*root, job(kJob[1], 5, due));
        sendSelect(store, std::move(root));
        return db.put(std::move(j));
    }
    // stamp is the time of last use, from which the minimum delay counts, and status is the one
    // last notified. A worker of 0 leaves the usage unlocked; any other value makes it look held.
    tql::select_result_t& usage(const tql::id_t& id, const tql::id_t& under, int64_t stamp,
                                int32_t status, uint32_t worker = 0) {
        Tree u = object(classid::AlertPathUsage, id);
        setObject(*u, alert::prop::path, kPath);
        set(*u, tql::property_date_t::create(kTimestamp, stamp));
        set(*u, std::make_unique<tql::property_enum_t>(kStatus, status, 0x10005));
        set(*u, tql::property_uint_t::create(alert::prop::workerNode, worker));
        // The parent is recorded in this side table, not in the usage itself; the select handler
        // and usagesBelow both find usages through it.
        db.parents[id] = under;
        return db.put(std::move(u));
    }
    alert::JobsSubscriber::Job* queued() {
        // Gives null if the store has no record of kJob. Callers dereference the result directly,
        // so statusJob must have run first.
        return dynamic_cast<alert::JobsSubscriber::Job*>(store.find(kJob));
    }
    std::vector<tql::id_t> usagesBelow(const tql::id_t& o) {
        std::vector<tql::id_t> out;
        for (const auto& [id, parent] : db.parents)
            if (parent == o && db.objects.count(id) != 0) out.push_back(id);
        return out;
    }

    LogCapture log;
    MemoryDatabase db;
    alert::JobsSubscriber store;
    tqlutil::dbms_link link;
    alert::Dispatcher dispatcher;
    alert::JobQueue queue;
};

TEST_F(AlertJobQueue, NothingQueuedOrNothingDueYet) {
    alert::process_next_notification(queue);
    EXPECT_TRUE(log.has("No job to process"));
    statusJob(kNow + 30);
    alert::process_next_notification(queue);
    EXPECT_TRUE(log.has("First job due in 30 seconds"));
    // Both answers come from the store alone: a job due 30 seconds from now causes no select.
    EXPECT_EQ(db.selects, 0);
}

TEST_F(AlertJobQueue, ADatabaseThatSaysLaterRequeuesTheJobThere) {
    // The store believes the job was due 5 seconds ago, so it is picked and read; the database
    // copy then says 90 seconds from now. The database wins, and the store is corrected without
    // writing anything back.
    statusJob(kNow - 5);
    set(db.objects[kJob], tql::property_date_t::create(alert::prop::transmissionDue, kNow + 90));
    alert::process_next_notification(queue);
    // Comparing just the start of the line keeps the rendered due time out of the test.
    ASSERT_EQ(log.lines.back().rfind("Job not yet due... (due: ", 0), 0u) << log.lines.back();
    ASSERT_TRUE(queued()->queued());
    EXPECT_EQ(queued()->getTransmissionDue(), kNow + 90);
    EXPECT_EQ(db.updates, 0);
}

TEST_F(AlertJobQueue, VanishedJobsPathsAndObjects) {
    struct Case {
        const char* name;
        std::function<void(MemoryDatabase&)> vanish;
        std::string line;
        bool jobDeleted;
    };
    const std::string id = tql::id_t::toString(kJob);
    const Case cases[] = {
        {"job gone", [](MemoryDatabase& db) { db.objects.erase(kJob); },
         "Job " + id + " removed from under our feet", false},
        {"path gone", [](MemoryDatabase& db) { db.objects.erase(kPath); },
         "Alertpath 1.40 deleted since job " + id + " was generated. Ignoring job", true},
        {"check gone", [](MemoryDatabase& db) { db.objects.erase(kCheck); },
         "Check deleted since job " + id + " was generated. Ignoring job", true},
        {"check inactive",
         [](MemoryDatabase& db) {
             set(db.objects[kCheck], tql::property_boolean_t::create(kActive, false));
         },
         "Check deleted since job " + id + " was generated. Ignoring job", true},
    };
    // One store and one database serve all the cases. The path and check are put back each time
    // because the case before may have erased or deactivated them, and statusJob delivers the job
    // afresh, which ends the taken state left by the previous round.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        db.put(object(classid::AlertPath, kPath));
        db.put(object(classid::Check, kCheck));
        statusJob(kNow);
        // Must come after statusJob: the store has to hold the job already, so that the loss is
        // noticed while processing it.
        c.vanish(db);
        alert::process_next_notification(queue);
        EXPECT_TRUE(log.has(c.line));
        EXPECT_FALSE(queued()->queued());
        EXPECT_TRUE(queued()->taken());
        // The job is absent after every case, but for two reasons: in the first the test erased
        // it, in the others processing deleted it.
        EXPECT_EQ(db.objects.count(kJob) == 0, c.jobDeleted || std::string(c.name) == "job gone");
        // The checks on path and object come before any usage is made, so an ignored job leaves no
        // usage behind.
        EXPECT_TRUE(usagesBelow(kCheck).empty());
    }
}

TEST_F(AlertJobQueue, AUsageHeldByAnotherWorkerRetriesInFiveSecondsWithoutAWrite) {
    statusJob(kNow);
    // With scope 0 the node's usage is the one to lock, and worker 1 holds it. The check's usage
    // is free, so locking that one by mistake would let the job proceed and the test fail.
    usage({1, 60}, kNode, 0, 0, 1);
    usage({1, 61}, kCheck, 0, 0);
    alert::process_next_notification(queue);
    EXPECT_TRUE(log.has("Alertpath 1.40 (usage: 1.60) locked by someone else!"));
    EXPECT_EQ(queued()->getTransmissionDue(), kNow + alert::kRetryLater);
    EXPECT_EQ(db.updates, 0);
    // The job's own lock is untouched, so the retry exists just in the store's queue.
    EXPECT_EQ(db.lockValue(kJob), 0u);
}

TEST_F(AlertJobQueue, AJobLockedByAnotherWorkerIsLeftUntilItChanges) {
    // The store's copy shows no worker, so the job is still picked; the conflict appears only when
    // the database copy is reached. The job is then marked taken and not requeued by time, so it
    // waits for a new version.
    statusJob(kNow);
    set(db.objects[kJob], tql::property_uint_t::create(alert::prop::workerNode, 1));
    alert::process_next_notification(queue);
    EXPECT_TRUE(log.has("Job " + tql::id_t::toString(kJob) + " locked by another node."));
    EXPECT_TRUE(queued()->taken());
    // The usage made for it is free again.
    ASSERT_EQ(usagesBelow(kNode).size(), 1u);
    // The usage is locked before the job, so failing on the job has to give the usage back.
    // Otherwise it would block other notifications over the same path.
    EXPECT_EQ(db.lockValue(usagesBelow(kNode).front()), 0u);
}

TEST_F(AlertJobQueue, TheMinimumDelayHoldsBackOnlyWhatIsNotMoreSerious) {
    struct Case {
        int32_t usageStatus, jobStatus;
        int64_t stamp;
        int64_t due;
    };
    // The usage's delay is 600 s from its stamp.
    const Case cases[] = {
        {13, 13, kNow - 100, kNow + 500},  // as serious: deferred
        {13, 11, kNow - 100, kNow + 500},  // less serious: deferred
        {11, 13, kNow - 100, kNow},        // more serious: not delayed
        {13, 13, kNow - 700, kNow},        // delay over: not delayed
    };
    // Worked through with the delay of 600: a stamp of kNow - 100 ends at kNow + 500, so the job
    // is deferred unless its status is more serious than the usage's. A stamp of kNow - 700 ended
    // at kNow - 100 and holds nothing back.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.usageStatus) + " " + std::to_string(c.jobStatus) + " " +
                     std::to_string(c.stamp));
        // Lines from the case before would otherwise satisfy the log checks below.
        log.lines.clear();
        db.objects.erase({1, 60});
        statusJob(kNow, c.jobStatus);
        usage({1, 60}, kNode, c.stamp, c.usageStatus);
        alert::process_next_notification(queue);
        const tql::select_result_t& j = db.objects.at(kJob);
        // A deferral is written to the database as the job's new due time. A job that is not
        // deferred keeps kNow there, even though the store retries it later.
        EXPECT_EQ(alert::dueOf(j), c.due);
        EXPECT_EQ(db.lockValue(kJob), 0u);
        EXPECT_EQ(db.lockValue({1, 60}), 0u);
        ASSERT_TRUE(queued()->queued());
        if (c.due != kNow) {
            EXPECT_TRUE(log.has("The AlertPath has been used recently, deferring job"));
            EXPECT_EQ(queued()->getTransmissionDue(), c.due);
        } else {
            // Not delayed: on to the method, which is unknown here.
            EXPECT_TRUE(log.has("Unknown alert method: 9"));
            EXPECT_EQ(queued()->getTransmissionDue(), kNow + alert::kRetryLater);
        }
    }
}

TEST_F(AlertJobQueue, TheScopeChoosesTheUsagesAndWhichOneIsLocked) {
    struct Case {
        const char* name;
        uint32_t scope;
        tql::id_t target;
        bool checkUsage, nodeUsage;
    };
    const Case cases[] = {
        {"per node, check alert", 0, kCheck, true, true},
        {"per node, node alert", 0, kNode, false, true},
        {"per check", 1, kCheck, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // usagesBelow returns a finished list, so erasing from objects does not disturb the loop.
        // The leftover entries in parents are ignored by later lookups.
        for (const tql::id_t& o : {kCheck, kNode})
            for (const tql::id_t& u : usagesBelow(o)) db.objects.erase(u);
        scope(c.scope);
        statusJob(kNow, 13, c.target);
        // A usage that says it was just used, at the usage that is locked.
        alert::process_next_notification(queue);
        // With scope 0 an alert about the check makes a usage below both the check and the node,
        // while one about the node makes just the node's. With scope 1 the check's usage is the
        // only one.
        EXPECT_EQ(usagesBelow(kCheck).size(), c.checkUsage ? 1u : 0u);
        EXPECT_EQ(usagesBelow(kNode).size(), c.nodeUsage ? 1u : 0u);
        for (const tql::id_t& o : {kCheck, kNode})
            for (const tql::id_t& u : usagesBelow(o)) {
                // New usages never delay the first notification.
                EXPECT_EQ(alert::dueOf(db.objects.at(kJob)), kNow);
                EXPECT_EQ(db.lockValue(u), 0u);
                // A new usage still has status 0 because nothing was delivered: the unknown method
                // stops the job before its status of 13 could be recorded.
                EXPECT_EQ(alert::unsignedOf(db.objects.at(u), kStatus, 9), 0u);
            }
    }
}

TEST_F(AlertJobQueue, FindOrCreateKeepsTheSmallestUsageAndDeletesTheRest) {
    // Filed out of order, so the first one found is not the answer. Ids compare part by part: 1.8
    // comes before 1.90, and also before the longer 1.8.1 that starts with it.
    usage({1, 90}, kCheck, 0, 0);
    usage({1, 8}, kCheck, 0, 0);
    usage({1, 8, 1}, kCheck, 0, 0);
    Tree u = alert::findOrCreateUsage(kCheck, kPath, link);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->id, (tql::id_t{1, 8}));
    EXPECT_EQ(usagesBelow(kCheck), std::vector<tql::id_t>{(tql::id_t{1, 8})});
    EXPECT_TRUE(log.has("Deleted duplicate AlertPathUsage for (1.42, 1.40) leaving 1.8"));
    // Of an object that is gone there is none.
    EXPECT_FALSE(alert::findOrCreateUsage({1, 999}, kPath, link));
}

TEST_F(AlertJobQueue, ARetryOfAnUnknownMethodWaitsAndReleasesItsLocks) {
    // The database copy already counts two attempts, yet the wait is the same kRetryLater as for a
    // first try. The job stays queued and not taken, and neither its lock nor an entry in
    // heldLocks remains.
    statusJob(kNow);
    set(db.objects[kJob], tql::property_uint_t::create(kAttemptNo, 2));
    alert::process_next_notification(queue);
    EXPECT_TRUE(log.has("Unknown alert method: 9"));
    EXPECT_EQ(queued()->getTransmissionDue(), kNow + alert::kRetryLater);
    EXPECT_FALSE(queued()->taken());
    EXPECT_EQ(db.lockValue(kJob), 0u);
    EXPECT_TRUE(alert::heldLocks().empty());
}

}  // namespace
