// kelvun-gridsat under a daemon of the test's own: its start-up order, a
// mount point brought to synchronisation through the stand-ins, replies of
// the master that do not decode, unexpected events, the orderly end with a
// Sync running, and the database ending under it.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/server/grid/gridsat/gridsat_daemon.h"

namespace gridsattest {
namespace {

constexpr uint32_t kMaster = 0x0a000002;
const tql::id_t kMount{4, 17};

// The cast is unchecked, so Type must be the type the event really has. The callers below get this
// by passing the same type to sentTo() and to payload().
template <queues::event_t Type>
const typename queues::message<Type>::data& payload(const queues::event& e) {
    return static_cast<const queues::event_of<Type>&>(e).payload;
}

// Gives the index of the first equal entry, or -1 when there is none. A bare EXPECT_LT on two
// results would also pass with a missing left side, so a chain of comparisons needs its first
// index checked against 0.
std::ptrdiff_t at(const std::vector<std::string>& journal, const std::string& entry) {
    auto it = std::find(journal.begin(), journal.end(), entry);
    return it == journal.end() ? -1 : it - journal.begin();
}

// Up to a running Sync of one mount point whose root is 5.7.
void bringToSync(GridsatDaemon& d) {
    // The ASSERT macros return from the function they stand in, which is why this helper returns
    // void. The order matters: the mount point is seen to wait for endpoint security before that
    // is confirmed, so the lookup that follows is the one the confirmation started.
    d.mounts = {MountObject{kMount, "mp", kMaster, "top.exported"}};
    d.stations = {kMaster};
    ASSERT_TRUE(d.startUp()) << d.errors();
    ASSERT_TRUE(d.waitLog("Deferring mountpoint uptodate -> no EPSEC confirmation for 0a:00:00:02"));
    d.epsec(kMaster, true);
    ASSERT_TRUE(d.waitCalls(gridsat::kGetRoot, 1)) << d.errors();
    // The reply carries the serial of the outstanding call, which is how the program finds the
    // lookup it belongs to.
    d.reply(d.calls(gridsat::kGetRoot)[0]->inresponse, getRootSuccess("5.7"));
    ASSERT_TRUE(d.waitCalls(gridsat::kFullsyncStart, 1)) << d.errors();
}

TEST(GridsatProgram, StartsUpInOrderAndAnnouncesItsDependencies) {
    GridsatDaemon d;
    ASSERT_TRUE(d.startUp()) << d.errors();
    // startUp() may return before these two requests have gone out, so the test runs the loop
    // until both have been seen and only then reads the journal.
    ASSERT_TRUE(d.runUntil([&] {
        return !d.sentTo(kRouterQueue, queues::SUBSCRIBEEPSECCHANGE).empty() &&
               !d.sentTo(kSkioQueue, queues::RPC_HANDLERREGISTER).empty();
    }));
    const auto& j = d.journal;
    const auto alive = at(j, "log: Grid satellite synchronization process is alive");
    const auto config = at(j, "0: REQUEST_SERVER_CONFIGURATION");
    const auto initOk = at(j, "0: INIT_OK");
    const auto enabled = at(j, "log: Grid satellite mode enabled");
    const auto classes = at(j, "2: 77");
    const auto selection = at(j, "2: 79");
    // Checking the first index is enough for the whole chain: if alive is at least 0 and each next
    // index is larger, none of them can be the -1 of a missing entry. The two database requests
    // form a second chain with a check of its own.
    ASSERT_GE(alive, 0);
    EXPECT_LT(alive, config);
    EXPECT_LT(config, initOk);
    EXPECT_LT(initOk, enabled);
    EXPECT_GE(classes, 0);
    EXPECT_LT(classes, selection);

    const auto& dependsOn = d.initOkOf(kGridsatQueue).depend_on;
    std::vector<int> queues;
    for (const auto& q : dependsOn) queues.push_back(q.value);
    EXPECT_EQ(queues, (std::vector<int>{2, 4, 16}));

    const auto& select = payload<queues::TQL_SELECT>(*d.sentTo(kDbmsQueue, queues::TQL_SELECT)[0]);
    EXPECT_EQ(select.flags, 17);
    EXPECT_EQ(select.root_ids.front(), (tql::id_t{0, 1}));
    EXPECT_EQ(select.pattern->class_, 3u);
    EXPECT_EQ(select.pattern->next[0]->class_, 74u);
    EXPECT_EQ(payload<queues::RPC_HANDLERREGISTER>(
                  *d.sentTo(kSkioQueue, queues::RPC_HANDLERREGISTER)[0])
                  .function,
              7u);

    d.send(queues::event_of<queues::SYS_EXIT>(0, 0));
    EXPECT_EQ(d.exitCode(), 0) << d.errors();
    EXPECT_TRUE(d.hasLog("Initiating shutdown"));
}

TEST(GridsatProgram, ShutdownWithARunningSyncTellsTheMasterAndEndsCleanly) {
    GridsatDaemon d;
    bringToSync(d);
    EXPECT_TRUE(d.hasIncident("Synchronization monitor enabled"));
    EXPECT_TRUE(d.hasIncident("Full synchronization initiated"));
    // The arguments are decoded from the octets that were sent; a null result would mean they did
    // not hold this procedure's arguments. The mountId is 5.7, the root the master named in its
    // reply, not the local identifier 4.17.
    auto args = FakeEnvironment::argumentsOf<protocol::RPCARGS_fullsyncStart>(
        *d.calls(gridsat::kFullsyncStart)[0]);
    ASSERT_TRUE(args);
    EXPECT_EQ(args->mountId, "5.7");

    // The mount point's sub-group reads its queue sizes.
    queues::event_of<queues::GET_METRIC> metric(0, 77);
    // The path names the group, the mount point by its name and then the value. Nothing was
    // changed locally in this test, so the put queue reads 0.
    metric.payload.id = {"mountpoint", "mp", "putqueue"};
    d.send(metric);
    ASSERT_TRUE(d.runUntil([&] { return !d.sentTo(0, queues::RETURN_METRIC_UINT64).empty(); }));
    EXPECT_EQ(payload<queues::RETURN_METRIC_UINT64>(*d.sentTo(0, queues::RETURN_METRIC_UINT64)[0]),
              0u);

    d.send(queues::event_of<queues::SYS_EXIT>(0, 0));
    EXPECT_EQ(d.exitCode(), 0) << d.errors();
    EXPECT_TRUE(d.hasLog("Initiating shutdown"));
    EXPECT_TRUE(d.hasIncident("Synchronization monitor disabled"));
    EXPECT_FALSE(d.sentTo(kDbmsQueue, queues::TQL_FORGET).empty());
    // Several state reports may have gone out while the Sync ran, so the last one is examined.
    // State 4 is the report that it has stopped, and it has to leave before the program exits.
    auto states = d.calls(gridsat::kInfoSatsyncState);
    ASSERT_FALSE(states.empty());
    auto last = FakeEnvironment::argumentsOf<protocol::RPCARGS_infoSatsyncState>(*states.back());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state, 4);
}

TEST(GridsatProgram, BadMasterRepliesFailOnlyTheirSyncAndStrangersAreLogged) {
    GridsatDaemon d;
    bringToSync(d);
    // Octets that are no BER value: the Sync fails and is started again.
    socketio::RPC_ClientCallReply_Data junk;
    junk.retval = std::string("\x7f\xff\xff\xff\xff\x01", 6);
    d.sendAs(kSkioQueue, queues::event_of<queues::RPC_CLIENTCALLREPLY>(
                             0, d.calls(gridsat::kFullsyncStart)[0]->inresponse, junk));
    // A second fullsyncStart without another answered root lookup shows that the restart used the
    // root 5.7 already known. The bad reply cost one Sync and left the mount point and the program
    // in place.
    ASSERT_TRUE(d.runUntil([&] { return d.calls(gridsat::kFullsyncStart).size() == 2; }))
        << d.errors();
    EXPECT_TRUE(d.hasLogPrefix("During sync: \"Sync notification to master failed: BER error in RPC "
                               "reply: "));
    EXPECT_TRUE(d.hasLogPrefix("Explicitly re-starting synchronization of mountpoint"));
    // A result of another procedure.
    d.reply(d.calls(gridsat::kFullsyncStart)[1]->inresponse, getRootSuccess("1.1"));
    ASSERT_TRUE(d.runUntil([&] { return d.calls(gridsat::kFullsyncStart).size() == 3; }))
        << d.errors();
    // Matched by its beginning, because the name of the type that came instead follows.
    EXPECT_TRUE(d.hasLogPrefix(
        "During sync: \"Sync notification to master failed: Function returned bad type, got "));

    // The serials 31000 to 31002 belong to no request of the program. Each reply has to end in a
    // log line of its own, and the program has to be running afterwards.
    d.sendAs(kDbmsQueue, queues::event_of<queues::RETURN_TQL_UPDATE>(0, 31000));
    d.sendAs(kDbmsQueue, queues::event_of<queues::RETURN_ID>(0, 31001));
    d.sendAs(kDbmsQueue, queues::event_of<queues::RETURN_TQL_SELECT>(0, 31002));
    ASSERT_TRUE(d.waitLog("Got unexpected TQL reply: RETURN_TQL_UPDATE"));
    ASSERT_TRUE(d.waitLog("Got unexpected Return_Id event"));
    ASSERT_TRUE(d.waitLog("Got unexpected event RETURN_TQL_SELECT"));
    EXPECT_TRUE(d.running());

    d.send(queues::event_of<queues::SYS_EXIT>(0, 0));
    EXPECT_EQ(d.exitCode(), 0) << d.errors();
}

TEST(GridsatProgram, DatabaseEndingItsStreamEndsTheProgramWithOne) {
    GridsatDaemon d;
    d.vanishOn = queues::GET_TQL_REPARENTABLE_CLASSES;
    EXPECT_FALSE(d.startUp());
    EXPECT_EQ(d.exitCode(), 1);
    EXPECT_NE(d.errors().find("Caught: Peer DBMS returned EOS when waiting for "
                              "dbms::Return_Tql_Reparentable_Classes"),
              std::string::npos)
        << d.errors();
}

TEST(GridsatProgram, TwoMountPointsOfOneNameBothSynchronise) {
    GridsatDaemon d;
    // Both have the name mp and the same master; they differ in identifier and path. The two
    // lookups are answered with different roots, 5.7 and 5.8, and each must lead to a
    // fullsyncStart.
    d.mounts = {MountObject{kMount, "mp", kMaster, "top.a"},
                MountObject{tql::id_t{4, 18}, "mp", kMaster, "top.b"}};
    d.stations = {kMaster};
    ASSERT_TRUE(d.startUp()) << d.errors();
    d.epsec(kMaster, true);
    ASSERT_TRUE(d.waitCalls(gridsat::kGetRoot, 2)) << d.errors();
    d.reply(d.calls(gridsat::kGetRoot)[0]->inresponse, getRootSuccess("5.7"));
    d.reply(d.calls(gridsat::kGetRoot)[1]->inresponse, getRootSuccess("5.8"));
    ASSERT_TRUE(d.waitCalls(gridsat::kFullsyncStart, 2)) << d.errors();
    // The second one's metrics carry its identifier.
    queues::event_of<queues::GET_METRIC> metric(0, 78);
    // With a single mount point the plain name is enough, as in the shutdown test. Here the name
    // is shared, so 4.18 is asked for as "mp (4.18)", and an answer shows that the second
    // registration did not collide with the first.
    metric.payload.id = {"mountpoint", "mp (4.18)", "noput"};
    d.send(metric);
    ASSERT_TRUE(d.runUntil([&] { return !d.sentTo(0, queues::RETURN_METRIC_UINT64).empty(); }))
        << d.errors();
    EXPECT_TRUE(d.running());
    d.send(queues::event_of<queues::SYS_EXIT>(0, 0));
    EXPECT_EQ(d.exitCode(), 0) << d.errors();
}

}  // namespace
}  // namespace gridsattest
