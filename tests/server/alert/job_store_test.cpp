// The job store over select results and patches written by the test, and
// its deletions against a database in memory.
#include "server/alert/job_store.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "common/logging.h"
#include "tests/server/alert/store_fixtures.h"

namespace {

using alert::Channel;
using alert::JobsSubscriber;
using namespace alerttest;

// Feeds a JobsSubscriber with hand-built select results and patches and checks which job it offers
// next; a second fixture, JobWrites, runs the functions that create and delete jobs against a
// MemoryDatabase. A job enters a time-ordered queue chosen by its method, and nextJob compares the
// free channels' queues. A worker other than 0 marks a job as locked by someone, which keeps it
// from being offered. The deleting functions work in passes of select and delete, so the tests
// change object versions between the two to make a delete fail.
struct JobSpec {
    uint32_t number;
    uint32_t method;
    int64_t due;
    uint32_t worker;
};

// Zero can stand for no job because the job numbers in the table start at 1. busy lists the
// channels that the store is told are occupied.
struct NextJobCase {
    const char* name;
    std::vector<JobSpec> jobs;
    std::set<Channel> busy;
    uint32_t expected;  // 0: none
};

// The store asks the callback about a channel when it needs to know, and the callback reads busy
// at that moment. busy is declared before store so that it exists for the store's whole life.
class JobStore : public ::testing::Test {
  protected:
    JobStore() : store([this](Channel c) { return busy.count(c) == 0; }) { store.setInResponse(7); }
    void load(const std::vector<JobSpec>& jobs) {
        Tree root = rootDomain();
        for (const JobSpec& j : jobs) add(*root, job(j.number, j.method, j.due, j.worker));
        sendSelect(store, std::move(root));
    }
    // A new version of one job, as the subscription delivers it.
    void change(const JobSpec& j, int64_t version = 2) {
        // The patch carries the chain from the root domain down to the job, and its id names the
        // job that changed. The version defaults to 2 because load creates jobs with the default
        // version of job().
        Tree chain = rootDomain();
        add(*chain, job(j.number, j.method, j.due, j.worker, version));
        sendPatch(store, {1, j.number}, std::move(chain));
    }
    JobsSubscriber::Job* at(uint32_t number) {
        return dynamic_cast<JobsSubscriber::Job*>(store.find({1, number}));
    }
    // Reduces the chosen job to the second part of its id, with 0 for none, so tests can compare
    // plain numbers.
    uint32_t next() {
        JobsSubscriber::Job* j = store.nextJob();
        return j == nullptr ? 0 : j->node->id[1];
    }

    std::set<Channel> busy;
    JobsSubscriber store;
};

TEST_F(JobStore, NextJobIsTheEarliestUnlockedOfTheFreeChannels) {
    // Jobs are often listed against the expected order, so arrival order cannot give the right
    // answer by chance. In the locked case, jobs 1 and 3 are due at 100 and 120 but held by worker
    // 1, so job 2 wins although it is due last, at 150.
    const NextJobCase cases[] = {
        {"empty store", {}, {}, 0},
        {"equal seconds: mail before pager", {{2, 2, 100, 0}, {1, 0, 100, 0}}, {}, 1},
        {"equal seconds: pager before custom", {{3, 5, 100, 0}, {2, 3, 100, 0}}, {}, 2},
        {"earlier custom beats later mail", {{1, 4, 200, 0}, {3, 5, 100, 0}}, {}, 3},
        {"locked jobs are passed over", {{1, 0, 100, 1}, {2, 1, 150, 0}, {3, 2, 120, 1}}, {}, 2},
        {"all locked", {{1, 0, 100, 1}, {2, 5, 100, 1}}, {}, 0},
        {"busy mail channel", {{1, 0, 100, 0}, {2, 2, 300, 0}}, {Channel::mail}, 2},
        {"every channel busy",
         {{1, 0, 100, 0}, {2, 2, 100, 0}, {3, 5, 100, 0}},
         {Channel::mail, Channel::pager, Channel::custom},
         0},
    };
    for (const NextJobCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own store, since jobs loaded for one case would compete in the next.
        JobsSubscriber fresh([&](Channel ch) { return c.busy.count(ch) == 0; });
        fresh.setInResponse(8);
        Tree root = rootDomain();
        for (const JobSpec& j : c.jobs) add(*root, job(j.number, j.method, j.due, j.worker));
        sendSelect(fresh, std::move(root));
        JobsSubscriber::Job* chosen = fresh.nextJob();
        EXPECT_EQ(chosen == nullptr ? 0 : chosen->node->id[1], c.expected);
        if (c.expected == 0) {
            // Without a job to offer, the due time is the largest signed 32-bit number, so a
            // comparison with any real due time in that range picks the real one.
            EXPECT_EQ(fresh.nextDueTime().sec, 2147483647);
        }
    }
}

TEST_F(JobStore, NextDueTimeIsTheChosenJobsSecond) {
    load({{1, 0, 1234, 0}});
    EXPECT_EQ(store.nextDueTime().sec, 1234);
    EXPECT_EQ(store.nextDueTime().usec, 0);
}

TEST_F(JobStore, ALockedJobWaitsForAVersionWithTheLockFree) {
    load({{1, 0, 100, 1}});
    EXPECT_EQ(next(), 0u);
    // Nothing but the new version frees the job: its due time is the same as before, and the
    // worker alone changes from 1 to 0.
    change({1, 0, 100, 0});
    EXPECT_EQ(next(), 1u);
}

TEST_F(JobStore, AChangedMethodKeepsTheQueueOfTheRecord) {
    load({{1, 0, 100, 0}});
    // The method moves from 0 to 5, but the record stays filed under the channel it was first
    // given. method() and channel() may therefore disagree after a change, and code that looks for
    // the queue entry has to go by channel().
    change({1, 5, 100, 0});
    EXPECT_EQ(at(1)->channel(), Channel::mail);
    EXPECT_EQ(at(1)->method(), 5u);
    EXPECT_EQ(store.queueOf(Channel::mail).size(), 1u);
    EXPECT_TRUE(store.queueOf(Channel::custom).empty());
}

TEST_F(JobStore, AJobMarkedUnavailableStaysOutUntilItsObjectChanges) {
    load({{1, 0, 100, 0}, {2, 0, 200, 0}});
    // Job 1 is due first, at 100, so job 2 can be offered only because job 1 was taken out.
    store.markUnavailable({1, 1});
    EXPECT_EQ(next(), 2u);
    at(1)->requeue(50);
    EXPECT_FALSE(at(1)->queued()) << "a taken job is only ever taken out";
    // A new version clears the taken mark and queues the job again, even though its due time and
    // worker are the same as before.
    change({1, 0, 100, 0});
    EXPECT_FALSE(at(1)->taken());
    EXPECT_EQ(next(), 1u);
    // An id the store does not hold changes nothing.
    store.markUnavailable({1, 99});
    EXPECT_EQ(next(), 1u);
}

TEST_F(JobStore, RequeueMovesRemovesAndKeeps) {
    load({{1, 0, 100, 0}});
    JobsSubscriber::Job* j = at(1);
    j->requeue(100);
    EXPECT_EQ(j->getTransmissionDue(), 100);
    // Moving from 100 to 105 must remove the old entry as well as add the new one; the size check
    // below would show 2 if the old one stayed.
    j->requeue(105);
    EXPECT_EQ(j->getTransmissionDue(), 105);
    EXPECT_EQ(store.queueOf(Channel::mail).size(), 1u);
    // A negative time takes the job out of its queue without marking it taken, so a later
    // requeue(90) still works. Removing it a second time changes nothing.
    j->requeue(-1);
    EXPECT_FALSE(j->queued());
    j->requeue(-1);
    EXPECT_FALSE(j->queued());
    j->requeue(90);
    EXPECT_EQ(j->getTransmissionDue(), 90);
    // A new version puts it back at its own due time.
    change({1, 0, 100, 0});
    // j is still the same record after the patch: the store updates a job in place, so pointers to
    // it survive a change of version.
    EXPECT_EQ(j->getTransmissionDue(), 100);
}

TEST_F(JobStore, ADeletedJobLeavesItsQueue) {
    load({{1, 0, 100, 0}, {2, 2, 100, 0}});
    sendDelete(store, {1, 1});
    EXPECT_TRUE(store.queueOf(Channel::mail).empty());
    EXPECT_EQ(next(), 2u);
}

TEST_F(JobStore, AMethodAboveCustomIsFatal) {
    // An empty domain is delivered first, so the patch reaches a store that has already received
    // its initial select.
    load({});
    Tree chain = rootDomain();
    add(*chain, job(1, 6, 100));
    // The event uses the store's own response number, so that it counts as an answer to its
    // subscription. Methods up to 5 have a queue; 6 is the first one that has none.
    queues::event_of<queues::RETURN_TQL_SELECT_PATCH> ev(0, store.inResponse());
    ev.payload.id = tql::id_t{1, 1};
    ev.payload.patch = deep_ptr<tql::select_result_t>(std::move(chain));
    try {
        store.handleEvent(ev);
        ADD_FAILURE() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Unhandled path type in getTimeMap()");
    }
}

TEST(JobStoreDeathTest, WrongClassesAreAssertions) {
    JobsSubscriber store([](Channel) { return true; });
    store.setInResponse(7);
    // EXPECT_DEATH runs its statement in a child process, so the store here is unchanged by the
    // first crash and can be used for the second.
    EXPECT_DEATH(sendSelect(store, object(classid::Node, {1, 4})), "Wrong class for JDomain: Node 1.4");
    Tree root = rootDomain();
    add(*root, object(classid::Check, {1, 5}));
    EXPECT_DEATH(sendSelect(store, std::move(root)), "Wrong class for Job: Check 1.5");
}

TEST(ReadIfSet, CopiesOnlyAPresentValue) {
    Tree j = job(1, 0, 0);
    set(*j, tql::property_string_t::create(3904, "body"));
    // A property that is present but null has to count as absent; copying its empty text would
    // overwrite the value already in out. 3906 covers the property that is missing altogether.
    auto null = tql::property_string_t::create(3905, "");
    null->is_null = true;
    set(*j, std::move(null));
    std::string out = "kept";
    alert::readIfSet(*j, 3905, out);
    alert::readIfSet(*j, 3906, out);
    EXPECT_EQ(out, "kept");
    alert::readIfSet(*j, 3904, out);
    EXPECT_EQ(out, "body");
}

// ---- Jobs made and deleted in the database ----

class JobWrites : public ::testing::Test {
  protected:
    // link is made from db, so db has to be declared before it.
    JobWrites() : store([](Channel) { return true; }), link(db.link()) {}

    // A status job of the object in the database, with its path.
    tql::select_result_t& statusJob(uint32_t number, uint32_t path, int64_t version = 1) {
        Tree j = job(number, 0, 100, 0, version);
        setObject(*j, alert::prop::path, {1, path});
        return db.put(std::move(j));
    }
    // Every select answers with the jobs the database holds then.
    void answerWithStoredJobs() {
        // The filter in the select is ignored and every stored job is returned. A test using this
        // must keep jobs that should not match out of the database.
        db.onSelect = [this](const dbms::Tql_Select_Data&) {
            Tree root = rootDomain();
            for (auto& [id, o] : db.objects)
                if (o.class_ == classid::NotificationJob)
                    add(*root, std::make_unique<tql::select_result_t>(o));
            return root;
        };
    }

    LogCapture log;
    MemoryDatabase db;
    JobsSubscriber store;
    tqlutil::dbms_link link;
};

TEST_F(JobWrites, PruneKeepsOneJobPerWantedPath) {
    struct Case {
        const char* name;
        std::set<tql::id_t> paths;
        std::set<tql::id_t> left;
        std::size_t jobsLeft;
    };
    // paths is both input and output: a path is struck out once a job for it is found. In the last
    // case job 1 on path 10 stays, job 2 on path 11 is deleted, and 1.12 remains in the set
    // because no job uses it.
    const Case cases[] = {
        {"empty set deletes all", {}, {}, 0},
        {"full set deletes none and empties it", {{1, 10}, {1, 11}}, {}, 2},
        {"a path without a job stays in the set", {{1, 10}, {1, 12}}, {{1, 12}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db.objects.clear();
        statusJob(1, 10);
        statusJob(2, 11);
        answerWithStoredJobs();
        std::set<tql::id_t> paths = c.paths;
        alert::pruneStatusJobs(store, {1, 50}, paths, link);
        EXPECT_EQ(paths, c.left);
        EXPECT_EQ(db.objects.size(), c.jobsLeft);
    }
}

TEST_F(JobWrites, ARepeatedPruneKeepsTheJobsKeptBefore) {
    statusJob(1, 10);
    // A second job whose copy is stale: its delete loses the race once.
    statusJob(2, 11, 1);
    int passes = 0;
    db.onSelect = [&](const dbms::Tql_Select_Data&) {
        Tree root = rootDomain();
        for (auto& [id, o] : db.objects) add(*root, std::make_unique<tql::select_result_t>(o));
        // The version is raised after the copies were taken, so the first delete of job 2 names
        // version 1 while the database holds 2. The second pass reads the new version and
        // succeeds.
        if (passes++ == 0) db.objects.at({1, 2}).version.first = 2;
        return root;
    };
    std::set<tql::id_t> paths = {{1, 10}};
    alert::pruneStatusJobs(store, {1, 50}, paths, link);
    // After the first pass 1.10 is no longer in paths, so a second pass that looked at the set
    // alone would treat job 1 as unwanted. The prune has to remember which paths it has already
    // matched.
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(db.objects.count({1, 1}), 1u) << "the wanted job survived the second pass";
    EXPECT_EQ(db.objects.count({1, 2}), 0u);
}

TEST_F(JobWrites, DeletionGivesUpAfterAHundredLostRaces) {
    statusJob(1, 10);
    // Someone else changes the job before every delete.
    db.onSelect = [&](const dbms::Tql_Select_Data&) {
        Tree root = rootDomain();
        add(*root, std::make_unique<tql::select_result_t>(db.objects.at({1, 1})));
        // The copy was made one line earlier, so its version is already behind when the delete
        // arrives, in this pass and in all later ones. Without a limit on passes the loop would
        // not end.
        db.objects.at({1, 1}).version.first += 1;
        return root;
    };
    alert::deleteStatusJobs(store, {1, 40}, {1, 50}, link);
    EXPECT_EQ(db.selects, 100);
    EXPECT_TRUE(log.has("Giving up deleting NotificationJobs of 1.50 after 100 passes"));
    std::set<tql::id_t> none;
    // The counter starts over so that the limit of 100 is measured separately for pruneStatusJobs.
    // With an empty set every job is unwanted, so it meets the same endless race.
    db.selects = 0;
    alert::pruneStatusJobs(store, {1, 50}, none, link);
    EXPECT_EQ(db.selects, 100);
}

TEST_F(JobWrites, DeleteStatusJobsTakesDeletedJobsOutOfTheStore) {
    store.setInResponse(7);
    Tree root = rootDomain();
    add(*root, job(1, 0, 100));
    sendSelect(store, std::move(root));
    statusJob(1, 10);
    answerWithStoredJobs();
    alert::deleteStatusJobs(store, {1, 40}, {1, 50}, link);
    EXPECT_TRUE(db.objects.empty());
    // No patch about the deletion was sent, so the job left the queue through the deleting call
    // itself. Waiting for the subscription would leave a deleted job on offer in the meantime.
    EXPECT_EQ(store.nextJob(), nullptr);
    // Nothing matched: no delete.
    db.onSelect = [](const dbms::Tql_Select_Data&) { return Tree(); };
    alert::deleteStatusJobs(store, {1, 40}, {1, 50}, link);
    // The single delete belongs to the first call; an empty select result ends the second call
    // without another.
    EXPECT_EQ(db.deletes, 1);
}

TEST_F(JobWrites, ATestJobIsMadeOnlyForAnExistingPath) {
    Tree path = object(classid::AlertPath, {1, 20});
    set(*path, std::make_unique<tql::property_enum_t>(alert::prop::method, 3, alert::kPathTypeEnum));
    db.put(std::move(path));
    // An id with no path behind it makes no job and logs nothing; the one object counted is the
    // path stored above.
    alert::createTestJob({1, 99}, link);
    EXPECT_EQ(db.objects.size(), 1u);
    EXPECT_TRUE(log.lines.empty());
    alert::createTestJob({1, 20}, link);
    ASSERT_EQ(db.objects.size(), 2u);
    EXPECT_TRUE(log.has("Created NotificationJob id 1.5000"));
    // The objects are ordered by id and 1.5000 sorts after the path's 1.20, so the last entry is
    // the new job.
    const tql::select_result_t& made = db.objects.rbegin()->second;
    EXPECT_EQ(made.class_, classid::NotificationJob);
    EXPECT_EQ(alert::unsignedOf(made, alert::prop::method, 9), 3u);
    EXPECT_EQ(alert::unsignedOf(made, alert::prop::alertNotifyJobType, 9), alert::kTestJob);
    // This function takes no clock from the test, so the due time can only be checked for being
    // set.
    EXPECT_GT(alert::dueOf(made), 0);
}

}  // namespace
