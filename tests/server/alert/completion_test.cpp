// The end of a delivery attempt against a database in memory: the retry
// schedule, giving up, repeats, and what happens to the usages.
#include "server/alert/completion.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/alert/path_selection.h"
#include "tests/server/alert/decisions_fixture.h"

namespace {

using namespace alerttest;
namespace st = alert::status;

constexpr uint32_t kLongLabel = 54;
constexpr uint32_t kRepeatInterval = 1225;
constexpr uint32_t kTimestamp = 1240;
constexpr uint32_t kAttemptNo = 3910;

const tql::id_t P{6, 1};
const tql::id_t N{4, 1};
const tql::id_t J{1, 1};
const tql::id_t U{58, 1};

// The base of 30 is doubled per attempt up to attempt 5, 30 * 32 = 960, and then stays there. With
// a repeat interval of 300, attempt 3 still gives 240, but attempt 4 would give 480 and is cut to
// 300.
TEST(RetryDelay, DoublesFiveTimesAndStaysBelowTheRepeatInterval) {
    const uint32_t plain[] = {30, 60, 120, 240, 480, 960, 960, 960, 960, 960};
    const uint32_t repeating[] = {30, 60, 120, 240, 300, 300, 300};
    const uint32_t r = 300;
    for (uint32_t a = 0; a < std::size(plain); ++a)
        EXPECT_EQ(alert::retryDelay(30, a, nullptr), plain[a]) << a;
    for (uint32_t a = 0; a < std::size(repeating); ++a)
        EXPECT_EQ(alert::retryDelay(30, a, &r), repeating[a]) << a;
}

class Completion : public DecisionsTest {
  protected:
    // Limits for all tests here unless one lowers attempts itself: ten attempts, and a first delay
    // of 30.
    Completion() {
        d.attempts = 10;
        d.retryDelay = 30;
    }
    // A locked job of the type and status at attempt, on a path with or
    // without a repeat interval, holding one usage.
    std::unique_ptr<alert::alertjob_t> locked(uint32_t type, int32_t status, uint32_t attempt,
                                              std::optional<uint32_t> repeat, bool withPath = true) {
        // Without the path object the job still names P, which gives the case of a path that has
        // vanished from the database.
        if (withPath) {
            Tree p = pathObject(P);
            set(*p, tql::property_string_t::create(kLongLabel, "Ops mail"));
            // The property is present in both cases. No interval is expressed by is_null, not by
            // the value 0.
            auto r = tql::property_uint_t::create(kRepeatInterval, repeat.value_or(0));
            r->is_null = !repeat;
            set(*p, std::move(r));
            db.put(std::move(p));
        }
        Tree j = job(1, 4, kNow - 10);
        setEnum(*j, alert::prop::alertNotifyJobType, type, alert::kJobTypeEnum);
        setEnum(*j, kStatusProperty, static_cast<uint32_t>(status), alert::kStatusEnum);
        setUint(*j, kAttemptNo, attempt);
        db.put(std::move(j));
        Tree u = object(classid::AlertPathUsage, U);
        set(*u, tql::property_date_t::create(kTimestamp, 1000));
        setEnum(*u, kStatusProperty, st::GOOD, alert::kStatusEnum);
        setUint(*u, alert::prop::workerNode, 0);
        db.put(std::move(u));

        // From here on the state is built that a delivery in progress would have: the job locked,
        // the usage locked and claimed. Both objects must already be in the database, as they are
        // read from it.
        auto a = std::make_unique<alert::alertjob_t>(alert::prop::workerNode, link);
        a->path = P;
        a->node = N;
        a->job = db.objects.at(J);
        EXPECT_TRUE(a->jobLock.lock(a->job));
        tql::select_result_t usage = db.objects.at(U);
        EXPECT_TRUE(alert::tryLock(usage, alert::prop::workerNode, link));
        // The claim set outlives the single job, so a completion has to take the usage out again;
        // an entry left behind would still be there for later tests.
        alert::claimSet().insert(U);
        a->usages.push_back(usage);
        return a;
    }
    // Null means that the object was deleted. The pointer leads into the database's own map, so it
    // must not be kept across a clear or a deletion.
    const tql::select_result_t* stored(const tql::id_t& id) const {
        auto it = db.objects.find(id);
        return it == db.objects.end() ? nullptr : &it->second;
    }
    int64_t timestamp() const {
        int64_t t = 0;
        stored(U)->getProperty(kTimestamp).getDate(t);
        return t;
    }
};

TEST_F(Completion, AFailureRetriesLaterAndLeavesTheUsageUnstamped) {
    auto a = locked(0, st::ALERT, 3, std::nullopt);
    alert::completeNotificationJob(d, *a, false);
    const tql::select_result_t* j = stored(J);
    ASSERT_NE(j, nullptr);
    // Attempt 3 waits 30 * 8 = 240, well under the limit of ten attempts, so the job is put off
    // and its counter goes to 4.
    EXPECT_EQ(alert::dueOf(*j), kNow + 240);
    EXPECT_EQ(alert::unsignedOf(*j, kAttemptNo, 0), 4u);
    EXPECT_EQ(alert::unsignedOf(*j, alert::prop::workerNode, 9), 0u);
    EXPECT_EQ(alert::unsignedOf(*stored(U), alert::prop::workerNode, 9), 0u);
    // Still the value that locked() stored: a failed delivery must not look like a notification
    // that was sent.
    EXPECT_EQ(timestamp(), 1000);
    EXPECT_EQ(alert::claimSet().count(U), 0u);
    EXPECT_FALSE(a->reported);
}

TEST_F(Completion, TheLastAttemptGivesUpWithAnIncidentReport) {
    d.attempts = 1;
    d.toIncidentLog = true;
    auto a = locked(0, st::ALERT, 1, std::nullopt);
    alert::completeNotificationJob(d, *a, false);
    EXPECT_EQ(stored(J), nullptr) << "deleted";
    EXPECT_TRUE(log.has("Giving up after 1 retries to Ops mail"));
    // One entry is sent for the path and one for the node, in that order.
    ASSERT_EQ(sent.size(), 2u);
    const auto& first = static_cast<queues::event_of<queues::PUT_INCIDENTLOG>&>(*sent[0]);
    EXPECT_EQ(first.payload.host_id, P);
    EXPECT_EQ(first.payload.level, 1);
    EXPECT_EQ(static_cast<queues::event_of<queues::PUT_INCIDENTLOG>&>(*sent[1]).payload.host_id,
              N);
}

TEST_F(Completion, GivingUpWithARepeatIntervalKeepsTheJobAndAMissingPathSaysNothing) {
    d.attempts = 2;
    auto a = locked(0, st::WARN, 2, 600);
    alert::completeNotificationJob(d, *a, false);
    ASSERT_NE(stored(J), nullptr);
    // The next try comes after the full repeat interval, not after a retry delay, and the counter
    // starts again at 0.
    EXPECT_EQ(alert::dueOf(*stored(J)), kNow + 600);
    EXPECT_EQ(alert::unsignedOf(*stored(J), kAttemptNo, 9), 0u);

    db.objects.clear();
    log.lines.clear();
    sent.clear();
    // The limit is still 2, so this job gives up as well, but with no path there is no interval to
    // repeat by and it is deleted.
    auto b = locked(0, st::WARN, 2, std::nullopt, false);
    alert::completeNotificationJob(d, *b, false);
    EXPECT_EQ(stored(J), nullptr);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Completion, ASuccessStampsTheUsageAndRepeatsOnlyARepeatableStatusJob) {
    // Only the first case meets all three conditions: type 0, a status other than GOOD and an
    // interval. Each of the others breaks one of them.
    struct Case {
        uint32_t type;
        int32_t status;
        std::optional<uint32_t> repeat;
        bool stays;
    } cases[] = {
        {0, st::ALERT, 300, true},
        {0, st::ALERT, std::nullopt, false},
        {0, st::GOOD, 300, false},
        {1, st::ALERT, 300, false},
    };
    for (const Case& c : cases) {
        db.objects.clear();
        auto a = locked(c.type, c.status, 4, c.repeat);
        alert::completeNotificationJob(d, *a, true);
        EXPECT_TRUE(a->reported);
        EXPECT_EQ(stored(J) != nullptr, c.stays) << c.type << " " << c.status;
        if (c.stays) {
            EXPECT_EQ(alert::dueOf(*stored(J)), kNow + 300);
            EXPECT_EQ(alert::unsignedOf(*stored(J), kAttemptNo, 9), 0u);
        }
        // The usage is stamped whether or not the job stays, and takes over the job's status in
        // place of the GOOD it was created with.
        EXPECT_EQ(timestamp(), kNow);
        EXPECT_EQ(alert::unsignedOf(*stored(U), kStatusProperty, 0),
                  static_cast<uint32_t>(c.status));
        EXPECT_EQ(alert::unsignedOf(*stored(U), alert::prop::workerNode, 9), 0u);
    }
}

TEST_F(Completion, AUsageChangedMeanwhileIsLoggedAndTheJobStillEnds) {
    auto a = locked(1, st::GOOD, 0, std::nullopt);
    // Changes the stored version behind the job's back, so it no longer matches the copy the job
    // has held since locking.
    db.objects.at(U).version.first += 5;
    alert::completeNotificationJob(d, *a, true);
    EXPECT_TRUE(log.has("Someone has stolen the AlertPathUsage 58.1 while we had a lock on it"));
    // The conflict over the usage does not keep the job alive; being of type 1, it is deleted
    // after its success as usual.
    EXPECT_EQ(stored(J), nullptr);
}

}  // namespace
