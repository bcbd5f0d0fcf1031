// The mount-point table: endpoint security absent, confirmed and lost
// against root lookups that succeed, fail or name a synthetic object, with
// the retry 300 s later on the test's clock; reconfiguration; failed Syncs.
#include <gtest/gtest.h>

#include "tests/server/grid/gridsat/fake_environment.h"

namespace gridsattest {
namespace {

// The log writes a station as its four octets in hexadecimal, so 0x0a000002 appears as
// 0a:00:00:02. Change kMasterText together with this value, or the log checks no longer match.
constexpr uint32_t kMaster = 0x0a000002;
const tql::id_t kMount{4, 17};
const char* const kMasterText = "0a:00:00:02";

class MountPoints : public SatelliteFixture {
  protected:
    // Lines for a station's log reach env.incidents() when the station is known here. Without the
    // entry they fall back to the ordinary log, which the last test of this file checks.
    MountPoints() { env.stations.insert(kMaster); }

    void publishOne(const std::string& path = "top.exported") {
        publish({MountObject{kMount, "mp", kMaster, path}});
    }
    // Gives the serial of the newest root lookup, or 0 when none was sent. Tests that need a
    // lookup to exist check for 0 first.
    int32_t lastGetRoot() {
        auto calls = env.calls(gridsat::kGetRoot);
        return calls.empty() ? 0 : calls.back()->inresponse;
    }
    void answerRoot(const protocol::RPCRET_getRoot& r) { handle(replyEvent(lastGetRoot(), r)); }
    // Whatever the state, at most one of the three is set.
    void expectInvariant() {
        // The three are a running Sync, a retry timer and an outstanding lookup. All three may be
        // unset, which is the idle state of a mount point that waits for endpoint security. Two at
        // once would mean two ways to start a Sync for the same mount point.
        for (const auto& [id, mp] : satellite->mountPoints) {
            const int set = (mp->sync() != nullptr) + mp->retryPending() + mp->lookingUp();
            EXPECT_LE(set, 1) << tql::id_t::toString(id);
        }
    }
    // Counted from the test's clock. The result is handed to runDueCallbacks(), so a retry due in
    // 300 s is reached without waiting.
    utime later(int seconds) { return utime_add(env.clock, utime(seconds, 0)); }
};

TEST_F(MountPoints, WithoutEndpointSecurityTheLookupWaitsAndNothingIsScheduled) {
    publishOne();
    EXPECT_TRUE(env.hasLog(std::string("Deferring mountpoint uptodate -> no EPSEC confirmation for ") +
                           kMasterText));
    EXPECT_TRUE(env.calls(gridsat::kGetRoot).empty());
    // No timer is set, because the event that confirms endpoint security is what starts the
    // lookup. Polling in the meantime would add nothing.
    EXPECT_EQ(io::timedCallbackCount(), 0u);
    expectInvariant();

    // A mount point without station and path stays idle and logs nothing.
    env.logs.clear();
    // A publication carries the whole set of mount points: 4.17 is not in this one and goes, which
    // is why one entry is left afterwards and not two.
    publish({MountObject{tql::id_t{4, 18}, "mp", 0, ""}});
    EXPECT_TRUE(env.logs.empty());
    EXPECT_EQ(satellite->mountPoints.size(), 1u);
}

TEST_F(MountPoints, RootLookupOutcomesTable) {
    // Each row gives the master's answer, whether a Sync must follow, and the log line expected.
    // Rows with syncs false go on to the retry checks at the end of the loop.
    struct Case {
        const char* what;
        protocol::RPCRET_getRoot reply;
        bool syncs;
        std::string line;
    };
    // A usable root has two numbers, like 5.7. The third row answers with 5.7.9, whose third
    // number makes it synthetic, so a call that succeeded is still treated as a failed lookup.
    const Case cases[] = {
        {"success", getRootSuccess("5.7"), true,
         "Root ID query returned grid-master TQL ID 5.7"},
        {"refused", getRootFailure(3), false,
         "Cannot mount path \"top.exported\" from 0a:00:00:02: griderror code 3"},
        {"synthetic", getRootSuccess("5.7.9"), false, "Got synthetic mountpoint ID: 5.7.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old satellite must be gone before the rest is cleared: destroying it stops a running
        // Sync, which sends a state report and writes log lines. Cleared earlier, env.sent and
        // env.logs would carry those into the next row.
        satellite.reset();
        io::clearTimedCallbacks();
        grpc::continuationTable().clear();
        env.sent.clear();
        env.logs.clear();
        satellite = std::make_unique<gridsat::Satellite>(env, config);
        satellite->start({});
        publishOne();
        epsec(kMaster, true);
        EXPECT_TRUE(env.hasLog(std::string("About to get root ID of mount \"top.exported\" on ") +
                               kMasterText));
        ASSERT_NE(lastGetRoot(), 0);
        auto args = FakeEnvironment::argumentsOf<protocol::RPCARGS_getRoot>(
            *env.calls(gridsat::kGetRoot).back());
        ASSERT_TRUE(args);
        EXPECT_EQ(args->path, "top.exported");
        expectInvariant();
        answerRoot(c.reply);
        expectInvariant();
        EXPECT_TRUE(env.hasLog(c.line));
        EXPECT_EQ(mount(kMount).sync() != nullptr, c.syncs);
        if (c.syncs) {
            EXPECT_EQ(mount(kMount).record().masterRootId, (NodeId{5, 7}));
            const std::vector<std::string> lines = {"Synchronization monitor enabled",
                                                    "Full synchronization initiated"};
            // Compared as a whole list, so an extra line or another order fails the test as well.
            EXPECT_EQ(env.incidents(), lines);
            EXPECT_EQ(env.calls(gridsat::kFullsyncStart).size(), 1u);
            EXPECT_EQ(io::timedCallbackCount(), 0u);
            continue;
        }
        // One retry, due 300 s later and not before.
        EXPECT_EQ(io::timedCallbackCount(), 1u);
        EXPECT_EQ(io::nextCallbackDue().sec, later(300).sec);
        // One second early nothing may happen, so the number of lookups stays 1; at 300 s it
        // becomes 2. The retry uses up its timer, and a new one is set only if this second lookup
        // fails too.
        io::runDueCallbacks(later(299));
        EXPECT_EQ(env.calls(gridsat::kGetRoot).size(), 1u);
        io::runDueCallbacks(later(300));
        EXPECT_EQ(env.calls(gridsat::kGetRoot).size(), 2u);
        EXPECT_EQ(io::timedCallbackCount(), 0u);
        expectInvariant();
    }
}

// Three kinds of failure go through the same retry. The first lookup gets a call error, the
// second, sent at 300 s, gets octets that do not decode, and the third, sent at 600 s, gets the
// result of another procedure. After each of them exactly one timer is pending.
TEST_F(MountPoints, CallErrorsAndBadRepliesAreRetriedToo) {
    publishOne();
    epsec(kMaster, true);
    socketio::RPC_ClientCallError_Data error;
    error.error = 2;
    error.text = "no such procedure";
    handle(queues::event_of<queues::RPC_CLIENTCALLERROR>(gridsat::kSatelliteQueue, lastGetRoot(),
                                                         error));
    EXPECT_TRUE(env.hasLog(std::string("Error getting root ID of mount \"top.exported\" on ") +
                           kMasterText + ": Unknown procedure"));
    EXPECT_EQ(io::timedCallbackCount(), 1u);
    io::runDueCallbacks(later(300));
    expectInvariant();

    // Octets that do not decode, then a result of another procedure: the
    // satellite goes on and looks up again later.
    socketio::RPC_ClientCallReply_Data junk;
    junk.retval = std::string("\x63\x80\xa0", 3);
    handle(queues::event_of<queues::RPC_CLIENTCALLREPLY>(gridsat::kSatelliteQueue, lastGetRoot(),
                                                         junk));
    EXPECT_EQ(io::timedCallbackCount(), 1u);
    io::runDueCallbacks(later(600));
    handle(replyEvent(lastGetRoot(), protocol::RPCRET_notify()));
    bool wrongType = false;
    for (const std::string& l : env.logs)
        wrongType |= l.find("Function returned bad type, got ") != std::string::npos;
    EXPECT_TRUE(wrongType);
    EXPECT_EQ(io::timedCallbackCount(), 1u);
    expectInvariant();
}

TEST_F(MountPoints, EndpointSecurityUpCancelsTheRetryAndLooksUpAtOnce) {
    publishOne();
    epsec(kMaster, true);
    answerRoot(getRootFailure(3));
    ASSERT_EQ(io::timedCallbackCount(), 1u);
    // Confirmed a second time while a retry is pending. The timer must be dropped as the lookup
    // starts, since otherwise it would fire later and start another one beside it.
    epsec(kMaster, true);
    EXPECT_EQ(io::timedCallbackCount(), 0u);
    EXPECT_EQ(env.calls(gridsat::kGetRoot).size(), 2u);
    expectInvariant();

    // Lost during the lookup: the call is cancelled, no timer is left, and
    // its late reply starts nothing.
    const int32_t pending = lastGetRoot();
    epsec(kMaster, false);
    EXPECT_FALSE(mount(kMount).lookingUp());
    EXPECT_EQ(io::timedCallbackCount(), 0u);
    // The serial is that of the cancelled call. Its continuation is gone, so even a successful
    // answer finds nobody to give the root to.
    handle(replyEvent(pending, getRootSuccess("5.7")));
    EXPECT_EQ(mount(kMount).sync(), nullptr);
    epsec(kMaster, true);
    EXPECT_EQ(env.calls(gridsat::kGetRoot).size(), 3u);
    expectInvariant();
}

TEST_F(MountPoints, LostEndpointSecurityStopsTheSyncAndKeepsTheRoot) {
    publishOne();
    epsec(kMaster, true);
    answerRoot(getRootSuccess("5.7"));
    ASSERT_NE(mount(kMount).sync(), nullptr);
    epsec(kMaster, false);
    EXPECT_EQ(mount(kMount).sync(), nullptr);
    auto lines = env.incidents();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Stopping synchronization of \"top.exported\" because of lost EPSEC"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Synchronization monitor disabled"),
              lines.end());
    // The destroyed Sync told the master it stopped (state 4).
    auto states = env.calls(gridsat::kInfoSatsyncState);
    ASSERT_FALSE(states.empty());
    auto last = FakeEnvironment::argumentsOf<protocol::RPCARGS_infoSatsyncState>(*states.back());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state, 4);
    EXPECT_EQ(last->mountId, "5.7");
    EXPECT_EQ(mount(kMount).record().masterRootId, (NodeId{5, 7}));

    // Back up: a new Sync at once, without a lookup.
    const std::size_t lookups = env.calls(gridsat::kGetRoot).size();
    epsec(kMaster, true);
    EXPECT_NE(mount(kMount).sync(), nullptr);
    EXPECT_EQ(env.calls(gridsat::kGetRoot).size(), lookups);
    expectInvariant();
}

TEST_F(MountPoints, ReconfigurationRestartsTheLookupAndRenamingDoesNot) {
    publishOne();
    epsec(kMaster, true);
    answerRoot(getRootSuccess("5.7"));
    // Kept to compare addresses: if the same object is still there after the rename, the Sync was
    // neither stopped nor replaced.
    gridsat::Sync* running = mount(kMount).sync();
    ASSERT_NE(running, nullptr);

    // Only the name: the Sync goes on.
    patch(MountObject{kMount, "renamed", kMaster, "top.exported"});
    EXPECT_EQ(mount(kMount).sync(), running);
    EXPECT_EQ(mount(kMount).record().name, "renamed");
    EXPECT_EQ(env.calls(gridsat::kGetRoot).size(), 1u);

    // Another path: stopped with the new path, root forgotten, looked up.
    patch(MountObject{kMount, "renamed", kMaster, "top.other"});
    // The message names top.other, so the record already holds the new path when the Sync is
    // stopped. The root 5.7 belonged to the old path and has to be forgotten, or the next Sync
    // would mirror the wrong domain.
    auto lines = env.incidents();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Stopping synchronization of \"top.other\" because of reconfiguration"),
              lines.end());
    EXPECT_EQ(mount(kMount).sync(), nullptr);
    EXPECT_TRUE(mount(kMount).record().masterRootId.null());
    EXPECT_EQ(env.calls(gridsat::kGetRoot).size(), 2u);

    // Changed again while that lookup is outstanding: only one in flight.
    const int32_t first = lastGetRoot();
    patch(MountObject{kMount, "renamed", kMaster, "top.third"});
    // The first lookup lost its continuation when the path changed again, so a late answer for
    // top.other cannot set the root of top.third.
    EXPECT_EQ(grpc::continuationTable().at(first), nullptr);
    EXPECT_EQ(env.calls(gridsat::kGetRoot).size(), 3u);
    expectInvariant();
}

TEST_F(MountPoints, FailedSyncIsReplacedAfterTheEventOrWaitsForEndpointSecurity) {
    publishOne();
    epsec(kMaster, true);
    answerRoot(getRootSuccess("5.7"));
    gridsat::Sync* first = mount(kMount).sync();
    ASSERT_NE(first, nullptr);
    // fail() only notes the mount point in deadSyncs; the object itself stays until
    // processDeadSyncs() runs. That lets a Sync fail in the middle of its own work without being
    // destroyed under the running method.
    first->fail("boom");
    EXPECT_EQ(satellite->deadSyncs.count(kMount), 1u);
    EXPECT_EQ(mount(kMount).sync(), first);
    satellite->processDeadSyncs();
    EXPECT_TRUE(env.hasLog("During sync: \"boom\""));
    EXPECT_TRUE(env.hasLog("Explicitly re-starting synchronization of mountpoint \"top.exported\" "
                           "because we believe to still have EPSEC to the master"));
    // Asks for a Sync and not for an address other than first, since a new object may be placed in
    // the memory the old one has freed.
    ASSERT_NE(mount(kMount).sync(), nullptr);
    auto lines = env.incidents();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Synchronization failed (boom)"), lines.end());

    // Failed, and endpoint security lost before the loop came round:
    // nothing until it is confirmed again, then a new Sync at once.
    mount(kMount).sync()->fail("again");
    // The loss takes the failed Sync away before processDeadSyncs() can replace it. All three
    // states are then unset, and the next confirmation starts a Sync from the root already known.
    epsec(kMaster, false);
    EXPECT_EQ(mount(kMount).sync(), nullptr);
    EXPECT_FALSE(mount(kMount).lookingUp());
    EXPECT_FALSE(mount(kMount).retryPending());
    epsec(kMaster, true);
    EXPECT_NE(mount(kMount).sync(), nullptr);
    expectInvariant();
}

TEST_F(MountPoints, DeadSyncsInIdentifierOrderAndALostMountPoint) {
    // The numbers are chosen so that the order is telling: as identifiers 4.9 comes before 4.17,
    // while as text it would come after.
    const tql::id_t other{4, 9};
    publish({MountObject{kMount, "a", kMaster, "p.a"}, MountObject{other, "b", kMaster, "p.b"}});
    epsec(kMaster, true);
    for (const auto& c : env.calls(gridsat::kGetRoot))
        handle(replyEvent(c->inresponse, getRootSuccess("5.7")));
    ASSERT_NE(mount(kMount).sync(), nullptr);
    ASSERT_NE(mount(other).sync(), nullptr);
    env.logs.clear();
    mount(kMount).sync()->fail("x");
    mount(other).sync()->fail("y");
    // Failing twice must not restart twice. deadSyncs holds the identifier once, so two mount
    // points give two restart lines although fail() was called three times.
    mount(other).sync()->fail("y");
    satellite->processDeadSyncs();
    std::vector<std::string> restarts;
    for (const std::string& l : env.logs)
        if (l.rfind("Explicitly re-starting", 0) == 0) restarts.push_back(l);
    ASSERT_EQ(restarts.size(), 2u);
    EXPECT_NE(restarts[0].find("p.b"), std::string::npos);  // 4.9 before 4.17
    EXPECT_NE(restarts[1].find("p.a"), std::string::npos);

    // Put in by hand for a mount point that does not exist. The entry has to be logged and dropped
    // without stopping the loop.
    satellite->deadSyncs.insert(tql::id_t{7, 7});
    satellite->processDeadSyncs();
    EXPECT_TRUE(env.hasLog("Synchronization object for mountpoint 7.7 failed, but now we lost it?!?"));
}

TEST_F(MountPoints, ShutdownLeavesNoMountPoint) {
    publishOne();
    epsec(kMaster, true);
    answerRoot(getRootSuccess("5.7"));
    // The serials are read before the shutdown, because afterwards the satellite no longer holds
    // them and the order of the cancelled subscriptions could not be checked.
    const int32_t selection = satellite->mountSelectionSerial();
    const int32_t changes = satellite->objectChangeSerial();
    ASSERT_EQ(satellite->tsdbSubscriptions().size(), 1u);
    const int32_t series = satellite->tsdbSubscriptions().begin()->first;
    handle(queues::event_of<queues::SYS_EXIT>(0, 0));
    EXPECT_TRUE(env.hasLog("Initiating shutdown"));
    EXPECT_TRUE(satellite->mountPoints.empty());
    // The selection, the mount's time series (with its Sync), the changes.
    EXPECT_EQ(env.forgotten, (std::vector<int32_t>{selection, series, changes}));
    EXPECT_TRUE(satellite->tsdbSubscriptions().empty());
    EXPECT_TRUE(env.shutdown);
    // Applying the same state again does nothing.
    satellite->setSyncEnabled(false);
    EXPECT_EQ(env.forgotten.size(), 3u);
}

TEST_F(MountPoints, StationLogWithoutStationConfiguration) {
    // Without an entry for the station there is no log to write to. The Sync still starts, and the
    // text that would have gone to the station is kept in the ordinary log.
    env.stations.clear();
    publishOne();
    epsec(kMaster, true);
    answerRoot(getRootSuccess("5.7"));
    EXPECT_TRUE(env.incidents().empty());
    EXPECT_TRUE(env.hasLog(std::string("Unable to get gridconfig object for log to station GID ") +
                           kMasterText));
    EXPECT_TRUE(env.hasLog("Would have logged: \"Synchronization monitor enabled\""));
}

}  // namespace
}  // namespace gridsattest
