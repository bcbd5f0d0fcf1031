// The object locks against a database in memory that decides versioned
// updates and deletes as kelvun-dbms does.
#include "server/alert/object_locks.h"

#include <gtest/gtest.h>

#include "common/logging.h"
#include "tests/server/alert/store_fixtures.h"

namespace {

using namespace alerttest;
using alert::Lock;
using alert::prop::workerNode;

// Checks that a lock is won by writing a worker number into an object under the version the caller
// read, and given back by writing zero. The fixture stores a job 1.1 and a path usage 1.2, both
// unlocked; tests take a copy, lock it, then change the store behind the copy to play another
// worker. Outcomes are read from three places: the stored lock value, the log, and the registry
// heldLocks(). That registry outlives a single test, so it is emptied before and after each one.
class ObjectLocks : public ::testing::Test {
  protected:
    ObjectLocks() : link(db.link()) {
        alert::heldLocks().clear();
        db.put(job(1, 0, 100));
        Tree usage = object(classid::AlertPathUsage, {1, 2});
        set(*usage, tql::property_uint_t::create(workerNode, 0));
        db.put(std::move(usage));
    }
    ~ObjectLocks() override { alert::heldLocks().clear(); }
    // The caller's copy as a select brings it now.
    tql::select_result_t copy(uint32_t number) { return db.objects.at({1, number}); }

    LogCapture log;
    // Declared ahead of link, because members are built in declaration order and link is made from
    // db.
    MemoryDatabase db;
    tqlutil::dbms_link link;
};

TEST_F(ObjectLocks, LockTakesTheCopysVersionAndRefusesItsOwnLock) {
    tql::select_result_t j = copy(1);
    ASSERT_TRUE(alert::tryLock(j, workerNode, link));
    EXPECT_EQ(db.lockValue({1, 1}), 1u);
    EXPECT_TRUE(tql::versionEqual(j.version, db.objects.at({1, 1}).version));
    EXPECT_EQ(alert::heldLocks().count({{1, 1}, workerNode}), 1u);
    // The second tryLock must be refused from the registry alone, so the count of updates may not
    // move.
    const int updates = db.updates;
    EXPECT_FALSE(alert::tryLock(j, workerNode, link));
    EXPECT_EQ(db.updates, updates) << "no request for a lock held already";
    EXPECT_TRUE(log.has("I have already locked 1.1"));
    EXPECT_TRUE(log.has("Successfully acquired lock on id 1.1 1.1.0->2.1.0"));
}

TEST_F(ObjectLocks, AStaleOrDeletedCopyLosesTheRace) {
    tql::select_result_t stale = copy(1);
    // The copy still carries version 1.1.0 while the store now says 9.1.0, so the versioned update
    // is refused and neither the lock value nor the registry changes.
    db.objects.at({1, 1}).version.first = 9;
    EXPECT_FALSE(alert::tryLock(stale, workerNode, link));
    EXPECT_TRUE(log.has("Someone beat me to locking 1.1"));
    EXPECT_EQ(db.lockValue({1, 1}), 0u);
    EXPECT_TRUE(alert::heldLocks().empty());
    tql::select_result_t gone = copy(1);
    // The copy is taken before the erase, so here the update meets no object at all; that counts
    // as a lost race too.
    db.objects.erase({1, 1});
    EXPECT_FALSE(alert::tryLock(gone, workerNode, link));
}

TEST_F(ObjectLocks, AnotherWorkersValueDoesNotStopACurrentCopy) {
    // The copy is read after this write and so has the current version. The version decides the
    // lock, not the worker number found in the property.
    db.objects.at({1, 1}).properties[workerNode] = tql::property_uint_t::create(workerNode, 1);
    tql::select_result_t j = copy(1);
    EXPECT_TRUE(alert::tryLock(j, workerNode, link));
}

TEST_F(ObjectLocks, UnlockWritesZeroAndKeepsTheObject) {
    tql::select_result_t j = copy(1);
    Lock lock(workerNode, link);
    ASSERT_TRUE(lock.lock(j));
    lock.unlock();
    EXPECT_EQ(db.lockValue({1, 1}), 0u);
    // A plain unlock keeps its object pointer, unlike unlockAndUpdate and unlockAndDelete, which
    // drop it.
    EXPECT_EQ(lock.object(), &j);
    EXPECT_TRUE(alert::heldLocks().empty());
    // A refused release is ignored.
    db.objects.at({1, 1}).version.first = 40;
    lock.unlock();
    // A lock that never took an object may be unlocked without effect; the death test below shows
    // that the other two releases abort in that state.
    Lock none(workerNode, link);
    none.unlock();
}

TEST_F(ObjectLocks, UnlockAndUpdateWritesTheCallersValuesWithTheRelease) {
    tql::select_result_t j = copy(1);
    Lock lock(workerNode, link);
    ASSERT_TRUE(lock.lock(j));
    tql::property_vector v;
    // The caller's property and the zero for the worker number go out in one update, so both
    // values are found in the store afterwards.
    v.emplace_back(tql::property_uint_t::create(3910, 2));
    lock.unlockAndUpdate(v);
    EXPECT_EQ(db.lockValue({1, 1}), 0u);
    EXPECT_EQ(db.lockValue({1, 1}, 3910), 2u);
    EXPECT_EQ(lock.object(), nullptr);
}

TEST_F(ObjectLocks, AReleaseAfterAForeignChangeWritesNothing) {
    struct Case {
        const char* name;
        bool deleteInstead;
        bool objectDeleted;
        const char* line;
    };
    // The log line depends on what happened to the object meanwhile, not on the release tried: a
    // refused delete of an updated object reports "updated" as well.
    const Case cases[] = {
        {"update after update", false, false,
         "Someone stole the lock and updated an object of class AlertPathUsage"},
        {"update after delete", false, true,
         "Someone stole the lock and deleted an object of class AlertPathUsage"},
        {"delete after update", true, false,
         "Someone stole the lock and updated an object of class AlertPathUsage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alert::heldLocks().clear();
        tql::select_result_t u = copy(2);
        Lock lock(workerNode, link);
        ASSERT_TRUE(lock.lock(u));
        // Another worker writes the object meanwhile.
        tql::select_result_t theirs = copy(2);
        if (c.objectDeleted) {
            db.objects.erase({1, 2});
        } else {
            // Raising the stored version by one is enough to make the version held by the lock
            // stale.
            db.objects.at({1, 2}).version.first += 1;
        }
        const int updates = db.updates;
        const int deletes = db.deletes;
        tql::property_vector v;
        if (c.deleteInstead) {
            lock.unlockAndDelete();
        } else {
            lock.unlockAndUpdate(v);
        }
        // The lock forgets its object and its registry entry even though the database refused the
        // release; otherwise this worker would believe it still held the object.
        EXPECT_EQ(lock.object(), nullptr);
        EXPECT_TRUE(alert::heldLocks().empty());
        EXPECT_TRUE(log.has(c.line));
        // The first and third case expect the same text, so an old line left here would let the
        // third pass by itself.
        log.lines.clear();
        if (!c.objectDeleted) {
            EXPECT_EQ(db.lockValue({1, 2}), 1u) << "nothing written";
        }
        // Exactly one request, update or delete, is sent and not repeated after the refusal.
        EXPECT_EQ(db.updates + db.deletes, updates + deletes + 1);
        // Puts the object back for the next case. The copy was taken while locked and carries
        // worker 1, hence the reset to 0 on the next line.
        db.put(std::make_unique<tql::select_result_t>(theirs));
        db.objects.at({1, 2}).properties[workerNode] = tql::property_uint_t::create(workerNode, 0);
    }
}

TEST_F(ObjectLocks, ReleaseByReference) {
    tql::select_result_t j = copy(1);
    ASSERT_TRUE(alert::tryLock(j, workerNode, link));
    // Someone updated the object since: the release reads the current
    // version first.
    db.objects.at({1, 1}).version.first += 3;
    alert::releaseLock({1, 1}, classid::NotificationJob, workerNode, link);
    EXPECT_EQ(db.lockValue({1, 1}), 0u);
    EXPECT_TRUE(alert::heldLocks().empty());
    // No identifier: nothing; a deleted object: the registry entry goes.
    const int selects = db.selects;
    alert::releaseLock({}, classid::NotificationJob, workerNode, link);
    EXPECT_EQ(db.selects, selects);
    // Entered by hand for an object the store does not have, to show that the entry is dropped
    // even when there is nothing to release.
    alert::heldLocks().insert({{1, 77}, workerNode});
    alert::releaseLock({1, 77}, classid::NotificationJob, workerNode, link);
    EXPECT_TRUE(alert::heldLocks().empty());
}

TEST(ObjectLocksDeathTest, ReleasingWithoutAnObjectIsAnAssertion) {
    MemoryDatabase db;
    tqlutil::dbms_link link = db.link();
    Lock lock(workerNode, link);
    tql::property_vector v;
    // EXPECT_DEATH runs the statement in a child process, so the same lock can serve both checks.
    EXPECT_DEATH(lock.unlockAndDelete(), "Lock::unlockAndDelete invoked with no locked object");
    EXPECT_DEATH(lock.unlockAndUpdate(v), "Lock::unlockAndUpdate invoked with no locked object");
}

}  // namespace
