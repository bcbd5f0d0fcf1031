// A Sync's own tables: the local cursor over mirrors in master-identifier
// order, identifier translation, state reports, the GET and PUT queue
// bookkeeping, local object inspection, the mount status and the reply
// tables of the process.
#include <gtest/gtest.h>

#include "tests/server/grid/gridsat/fake_environment.h"

namespace gridsattest {
namespace {

// Log lines print this station id as 0a:00:00:02, the form the notify test at the end looks for.
constexpr uint32_t kMaster = 0x0a000002;
// The local mount point object. A mirror belongs to the Sync under test when its mount is exactly
// this id.
const tql::id_t kMount{4, 17};

// A bare row without properties. Its fixed version 3.4 matters to the translation test, which
// expects the 3 to come back as v.first.
tql::select_result_t object(const tql::id_t& id, uint32_t classId) {
    tql::select_result_t o;
    o.id = id;
    o.class_ = classId;
    o.version = tql::version_t{3, 4};
    return o;
}

// Stores id as a reference property of the row, the way a mirror points to its master object. A
// second call for the same property replaces the first value.
void setReference(tql::select_result_t& o, uint32_t property, const tql::id_t& id) {
    tql::object_ref_t ref;
    ref.id = id;
    o.properties[property] =
        tql::property_ptr(std::make_unique<tql::property_object_t>(property, ref));
}

class SyncTest : public SatelliteFixture {
  protected:
    // The mount has two identities that the tests keep apart: 4.17 is the local mount point object
    // and 5.7 the root on the master. Local updates go to the first, while state reports and
    // notify calls name the second as mountId. The record has to be complete before the Sync is
    // built from it.
    SyncTest() {
        env.stations.insert(kMaster);
        record.id = kMount;
        record.name = "sync-test";
        record.gid = kMaster;
        record.exportPath = "top";
        record.masterRootId = NodeId{5, 7};
        sync = std::make_unique<gridsat::Sync>(*satellite, record);
    }
    // Ends the Sync while the satellite and the environment of the base fixture still exist. A
    // test that has already destroyed its Sync is fine, since resetting an empty pointer does
    // nothing.
    ~SyncTest() override { sync.reset(); }

    // Runs the cursor from its current place to the end and returns the master ids it passed. A
    // null local_lid means both "before the first mirror" and "past the last one", so the cursor
    // has to be advanced once before the loop can test it.
    std::vector<NodeId> walk() {
        std::vector<NodeId> seen;
        sync->advanceLocalCursor();
        while (!sync->local_lid.null()) {
            seen.push_back(sync->local_mid);
            sync->advanceLocalCursor();
        }
        return seen;
    }

    gridsat::MountRecord record;
    std::unique_ptr<gridsat::Sync> sync;
};

// The fixture's constructor has already built the Sync, so there is nothing left to do here.
// Comparing the whole list also shows that no other incident was written.
TEST_F(SyncTest, ConstructionWritesTheMonitorLine) {
    EXPECT_EQ(env.incidents(), std::vector<std::string>{"Synchronization monitor enabled"});
}

TEST_F(SyncTest, CursorWalksMirrorsInMasterIdOrderSkippingOtherMounts) {
    struct Case {
        const char* what;
        std::vector<FakeEnvironment::Mirror> mirrors;
        std::vector<NodeId> expected;
    };
    // Differs from kMount in the second number alone, so a cursor that compared only the first
    // number would return these mirrors too.
    const tql::id_t elsewhere{4, 99};
    // In the last case 5.20 is mirrored by both mounts, as 8.2 and as 7.2, and must come out once.
    // The foreign 5.15 lies between two own mirrors and 5.25 after the last, so the cursor must
    // step over a stranger in the middle and still find its end behind one.
    const Case cases[] = {
        {"none", {}, {}},
        {"one", {{kMount, {7, 1}, {5, 10}}}, {{5, 10}}},
        {"three out of order",
         {{kMount, {7, 3}, {5, 30}}, {kMount, {7, 1}, {5, 10}}, {kMount, {7, 2}, {5, 20}}},
         {{5, 10}, {5, 20}, {5, 30}}},
        {"shared and foreign master ids",
         {{elsewhere, {8, 1}, {5, 15}},
          {kMount, {7, 1}, {5, 10}},
          {elsewhere, {8, 2}, {5, 20}},
          {kMount, {7, 2}, {5, 20}},
          {elsewhere, {8, 3}, {5, 25}}},
         {{5, 10}, {5, 20}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.mirrors = c.mirrors;
        // A null id sends the cursor back to the start, so no case depends on where the one before
        // it stopped.
        sync->local_lid = NodeId{};
        EXPECT_EQ(walk(), c.expected);
        EXPECT_TRUE(sync->local_lid.null());
        EXPECT_TRUE(sync->local_mid.null());
    }
}

TEST_F(SyncTest, MasterToLocalTranslation) {
    NodeId lid;
    tql::version_t v;
    // The root flag with 0.0 gives the mount point object, 0.2 and 0.3 stay
    // themselves, both without a database request.
    const int before = env.selects;
    // The flag is what turns 0.0 into the mount point 4.17.
    EXPECT_TRUE(sync->masterToLocalId(NodeId{}, true, lid, v));
    EXPECT_EQ(lid, (NodeId{4, 17}));
    for (uint32_t fixed : {2u, 3u}) {
        EXPECT_TRUE(sync->masterToLocalId(NodeId{0, fixed}, false, lid, v));
        EXPECT_EQ(lid, (NodeId{0, fixed}));
    }
    EXPECT_EQ(env.selects, before);

    // A MID that cannot be fetched translates to nothing, successfully.
    sync->cannot_get_ids.insert(NodeId{5, 66});
    EXPECT_TRUE(sync->masterToLocalId(NodeId{5, 66}, false, lid, v));
    EXPECT_TRUE(lid.null());

    // A mirror found; an unknown MID fails.
    tql::select_result_t mirror = object({7, 1}, 4);
    // The masterId reference is what ties local object 7.1 to master object 5.10; the lookup by
    // master id goes through it.
    setReference(mirror, gridsat::prop::masterId, {5, 10});
    env.objects[{7, 1}] = mirror;
    EXPECT_TRUE(sync->masterToLocalId(NodeId{5, 10}, false, lid, v));
    EXPECT_EQ(lid, (NodeId{7, 1}));
    // In this direction the version is the local row's own, 3.4 from object(). The opposite
    // direction returns the stored masterVersion instead.
    EXPECT_EQ(v.first, 3);
    EXPECT_FALSE(sync->masterToLocalId(NodeId{5, 11}, false, lid, v));

    // The id forms carry a third number along.
    tql::id_t local;
    // Only the first two numbers are translated: 5.10.9 becomes 7.1.9.
    EXPECT_TRUE(sync->masterToLocalId(tql::id_t{5, 10, 9}, false, local, v));
    EXPECT_EQ(local, (tql::id_t{7, 1, 9}));
}

TEST_F(SyncTest, LocalToMasterTranslation) {
    NodeId mid;
    tql::version_t v;
    // With the root flag the local id 0.1 gives the record's masterRootId, 5.7.
    EXPECT_TRUE(sync->localToMasterId(NodeId{0, 1}, true, mid, v));
    EXPECT_EQ(mid, (NodeId{5, 7}));
    EXPECT_TRUE(sync->localToMasterId(NodeId{0, 3}, false, mid, v));
    EXPECT_EQ(mid, (NodeId{0, 3}));
    // Gone: 0.0, successfully.
    EXPECT_TRUE(sync->localToMasterId(NodeId{7, 50}, false, mid, v));
    EXPECT_TRUE(mid.null());
    // Without masterId: failure.
    env.objects[{7, 2}] = object({7, 2}, 4);
    // The return value and a null mid say different things. A vanished object is a valid answer of
    // 0.0, but an object that exists without a masterId has no known counterpart, and the caller
    // must be told so.
    EXPECT_FALSE(sync->localToMasterId(NodeId{7, 2}, false, mid, v));
    tql::select_result_t mirror = object({7, 1}, 4);
    setReference(mirror, gridsat::prop::masterId, {5, 10});
    // 8.9 differs from the row's own version 3.4, so the 9 expected below can come only from this
    // property.
    mirror.properties[gridsat::prop::masterVersion] = tql::property_ptr(
        std::make_unique<tql::property_version_t>(gridsat::prop::masterVersion,
                                                  tql::version_t{8, 9}));
    env.objects[{7, 1}] = mirror;
    EXPECT_TRUE(sync->localToMasterId(NodeId{7, 1}, false, mid, v));
    EXPECT_EQ(mid, (NodeId{5, 10}));
    EXPECT_EQ(v.second, 9);
    // The row and its masterId are still in place, so membership in noput_ids alone makes the
    // translation give 0.0, again with success.
    sync->noput_ids.insert(NodeId{7, 1});
    EXPECT_TRUE(sync->localToMasterId(NodeId{7, 1}, false, mid, v));
    EXPECT_TRUE(mid.null());
}

TEST_F(SyncTest, AStateReportAskedForMeanwhileIsSentOnceMore) {
    // The first report goes out at once. The two calls at stage 3 arrive while it is unanswered
    // and merge into a single pending request, which is why one call is counted before the reply
    // and two after it.
    sync->stage = 2;
    sync->reportState();
    sync->stage = 3;
    sync->reportState();
    sync->reportState();
    auto reports = env.calls(gridsat::kInfoSatsyncState);
    ASSERT_EQ(reports.size(), 1u);
    // The reply is matched to its call by the inresponse number, and handling it sends the
    // postponed report. That report carries the stage of the moment of sending, 3.
    handle(replyEvent(reports[0]->inresponse, protocol::RPCRET_infoSatsyncState()));
    reports = env.calls(gridsat::kInfoSatsyncState);
    ASSERT_EQ(reports.size(), 2u);
    auto args = FakeEnvironment::argumentsOf<protocol::RPCARGS_infoSatsyncState>(*reports[1]);
    ASSERT_TRUE(args);
    EXPECT_EQ(args->state, 3);
    // The master knows the mount by its own root id, so this is 5.7 and not the local 4.17.
    EXPECT_EQ(args->mountId, "5.7");

    // A failed report is only logged; nothing follows until asked again.
    sync->stage = 2;
    // The second report is still unanswered, so this call only raises state_resend. The error that
    // follows does not use the flag up: it is still set at the end and the number of calls stays
    // at two.
    sync->reportState();
    socketio::RPC_ClientCallError_Data error;
    error.error = 0;
    handle(queues::event_of<queues::RPC_CLIENTCALLERROR>(gridsat::kSatelliteQueue,
                                                         reports[1]->inresponse, error));
    EXPECT_TRUE(env.hasLog("sendSyncState got RPC error: Timeout"));
    EXPECT_EQ(env.calls(gridsat::kInfoSatsyncState).size(), 2u);
    EXPECT_TRUE(sync->state_resend);
    // A failed report does not put the Sync among the satellite's deadSyncs.
    EXPECT_TRUE(satellite->deadSyncs.empty());
}

TEST_F(SyncTest, GetQueueBookkeeping) {
    // get_rpcs maps the handle of a running GET call to a pair that begins with the master id, so
    // this lists the ids being fetched right now.
    auto fetching = [&] {
        std::vector<NodeId> out;
        for (const auto& [handle, what] : sync->get_rpcs) out.push_back(what.first);
        return out;
    };
    sync->queueRefetch(NodeId{5, 1}, NodeId{}, {});
    EXPECT_EQ(fetching(), (std::vector<NodeId>{{5, 1}}));
    // Queued again while fetched: one record, fetched once more afterwards.
    sync->queueRefetch(NodeId{5, 1}, NodeId{7, 1}, {});
    EXPECT_EQ(sync->get_queue_handles.size(), 1u);
    EXPECT_TRUE(sync->get_queue_handles.at({5, 1}).refetch);

    // Two records wait for 5.1, one of them for 5.2 as well.
    for (NodeId waiting : {NodeId{5, 3}, NodeId{5, 4}, NodeId{5, 2}})
        sync->get_queue_handles[waiting].mid = waiting;
    // get_blocked maps a blocker to a record waiting for it, with several entries possible for one
    // blocker. A waiter's blocking_count has to equal the number of its entries, here one for 5.3
    // and two for 5.4. The counts are set by hand because the records were entered directly.
    sync->get_blocked.emplace(tql::id_t{5, 1}, NodeId{5, 3});
    sync->get_blocked.emplace(tql::id_t{5, 1}, NodeId{5, 4});
    sync->get_blocked.emplace(tql::id_t{5, 2}, NodeId{5, 4});
    sync->get_queue_handles.at({5, 3}).blocking_count = 1;
    sync->get_queue_handles.at({5, 4}).blocking_count = 2;

    const std::size_t before = env.calls(gridsat::kGet).size();
    // Finishing 5.1 takes one off the count of each of its waiters. 5.3 drops from 1 to 0 and is
    // fetched, 5.4 drops from 2 to 1 and stays. As refetch was set, the record of 5.1 is kept, its
    // flag is cleared and its GET follows that of 5.3.
    sync->getDone(sync->get_queue_handles.at({5, 1}));
    // 5.3 is free and 5.1 goes round once more; 5.4 still waits.
    auto calls = env.calls(gridsat::kGet);
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(FakeEnvironment::argumentsOf<protocol::RPCARGS_get>(*calls[before])->id, "5.3");
    EXPECT_EQ(FakeEnvironment::argumentsOf<protocol::RPCARGS_get>(*calls[before + 1])->id, "5.1");
    EXPECT_EQ(sync->get_queue_handles.count({5, 1}), 1u);
    EXPECT_FALSE(sync->get_queue_handles.at({5, 1}).refetch);
    EXPECT_EQ(sync->get_queue_handles.at({5, 4}).blocking_count, 1u);

    // A fetch that fails for good must release its waiters just like one that succeeds, or 5.4
    // would wait forever. Its count goes from 1 to 0, so its GET is the last call sent.
    sync->cannotGet(sync->get_queue_handles.at({5, 2}), "gone");
    EXPECT_EQ(sync->cannot_get_ids.count({5, 2}), 1u);
    EXPECT_EQ(sync->get_queue_handles.count({5, 2}), 0u);
    EXPECT_EQ(FakeEnvironment::argumentsOf<protocol::RPCARGS_get>(*env.calls(gridsat::kGet).back())
                  ->id,
              "5.4");
    EXPECT_TRUE(sync->get_blocked.empty());
    // Queued again, it is no longer known as unfetchable.
    sync->queueRefetch(NodeId{5, 2}, NodeId{}, {});
    EXPECT_EQ(sync->cannot_get_ids.count({5, 2}), 0u);
}

TEST_F(SyncTest, BlockersGoToTheFrontOfThePutQueue) {
    // The key is the blocker and the value the object waiting for it, so 7.2 waits for 7.1. Of the
    // three ids made ready below, 7.1 alone is a key here and overtakes 7.3, while 7.4 is added at
    // the back.
    sync->put_blockers.emplace(tql::id_t{7, 1}, NodeId{7, 2});
    sync->readyPut(NodeId{7, 3});
    sync->readyPut(NodeId{7, 1});
    sync->readyPut(NodeId{7, 4});
    EXPECT_EQ(sync->put_ready, (std::list<NodeId>{{7, 1}, {7, 3}, {7, 4}}));
}

TEST_F(SyncTest, InspectingLocalObjectsForTimeSeries) {
    struct Case {
        const char* what;
        // In both columns -2 leaves the property out of the object, and -1 is stored as 4294967295
        // through the cast to uint32_t, the value that means no series.
        int64_t index;
        int64_t incident;
        uint32_t recorded;  // 0: none
    };
    const Case cases[] = {
        {"index only", 4, -2, gridsat::prop::tsdbIndex},
        {"both", 4, 5, gridsat::prop::tsdbIncident},
        {"no series", -1, -1, 0},
        {"neither property", -2, -2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An inspection keeps an entry that is already there, so a leftover from the previous case
        // would hide the result of this one.
        sync->timeseries_objects.clear();
        tql::select_result_t o = object({7, 1}, 1);
        setReference(o, gridsat::prop::masterId, {5, 10});
        auto put = [&](uint32_t property, int64_t value) {
            if (value == -2) return;
            o.properties[property] = tql::property_ptr(std::make_unique<tql::property_index_t>(
                property, static_cast<uint32_t>(value)));
        };
        put(gridsat::prop::tsdbIndex, c.index);
        put(gridsat::prop::tsdbIncident, c.incident);
        env.objects[{7, 1}] = o;
        sync->inspectLocalObject({7, 1});
        if (c.recorded == 0) {
            EXPECT_TRUE(sync->timeseries_objects.empty());
        } else {
            ASSERT_EQ(sync->timeseries_objects.count({7, 1}), 1u);
            // When both properties name a series the incident property is the one recorded, as the
            // case "both" shows.
            EXPECT_EQ(sync->timeseries_objects.at({7, 1}).second, c.recorded);
            // The map is keyed by the local id, while the entry holds the master id taken from the
            // masterId reference.
            EXPECT_EQ(sync->timeseries_objects.at({7, 1}).first, (tql::id_t{5, 10}));
        }
    }
    // A second inspection keeps the first entry; a vanished object goes.
    sync->timeseries_objects[{7, 1}] = {tql::id_t{1, 1}, gridsat::prop::tsdbIndex};
    tql::select_result_t o = object({7, 1}, 1);
    // This object would be recorded under tsdbIncident, so an overwritten entry would show at once
    // against the planted 1.1 with tsdbIndex.
    o.properties[gridsat::prop::tsdbIncident] = tql::property_ptr(
        std::make_unique<tql::property_index_t>(gridsat::prop::tsdbIncident, 3));
    env.objects[{7, 1}] = o;
    sync->inspectLocalObject({7, 1});
    EXPECT_EQ(sync->timeseries_objects.at({7, 1}).first, (tql::id_t{1, 1}));
    env.objects.erase({7, 1});
    sync->inspectLocalObject({7, 1});
    EXPECT_TRUE(sync->timeseries_objects.empty());
    EXPECT_TRUE(env.hasLog("Could not fetch object 7.1 in Sync::inspectLocalObject()"));
}

TEST_F(SyncTest, MountedDomainAndStatusUpdates) {
    tql::select_result_t mp = object(kMount, gridsat::cls::mountPoint);
    setReference(mp, gridsat::prop::mountedDomain, {7, 1});
    env.objects[kMount] = mp;
    // The mount point already refers to 7.1, so nothing is written. Only a different domain leads
    // to an update, and that goes to the mount point object.
    sync->setMountedDomain({7, 1});
    EXPECT_TRUE(env.updates.empty());
    sync->setMountedDomain({7, 2});
    ASSERT_EQ(env.updates.size(), 1u);
    EXPECT_EQ(env.updates[0].id, kMount);

    // The status update retries concurrent updates, and gives up on others.
    env.updates.clear();
    // The statuses are handed to successive updates. Two answers of 3 are each logged and tried
    // again, and the 0 ends the loop: three updates, two log lines. The 5 used further down is an
    // error that is not tried again.
    env.updateStatus = {3, 3, 0};
    sync->updateMountStatus(12);
    EXPECT_EQ(env.updates.size(), 3u);
    EXPECT_EQ(env.countLog("Error updating mountpoint status - will retry"), 2);
    // The status goes as the schema stores it, a value of the status
    // enumeration: a plain integer is refused for its type.
    ASSERT_EQ(env.updates.back().properties.size(), 1u);
    const auto* status =
        dynamic_cast<const tql::property_enum_t*>(env.updates.back().properties[0].get());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->name, gridsat::prop::syncStatus);
    EXPECT_EQ(status->value, 12u);
    EXPECT_EQ(status->enum_type, 65541u);
    env.updateStatus = {5};
    sync->updateMountStatus(1);
    EXPECT_TRUE(env.hasLog("Error updating mountpoint status - will NOT retry"));
}

TEST_F(SyncTest, StageTwoStartsWithAnIdentifierWalk) {
    sync->enterStageTwo();
    EXPECT_EQ(sync->stage, 2);
    // The walk is a request whose answers arrive later as events. The satellite's stageTwoRequests
    // leads from the request number back to the Sync, so the number must be entered there for the
    // answers to find their way.
    ASSERT_NE(sync->stage_two_request, 0);
    EXPECT_EQ(satellite->stageTwoRequests.at(sync->stage_two_request), sync.get());
    auto lines = env.incidents();
    EXPECT_EQ(lines.back(), "Full synchronization stage II reached");
    // The end of the walk completes the full synchronisation.
    handle(queues::event_of<queues::RETURN_ID>(0, sync->stage_two_request));
    // The event carries a default payload with no further identifier, which is read as the end of
    // the walk. Mode and stage change together at that point.
    EXPECT_EQ(sync->sync_mode, 2);
    EXPECT_EQ(sync->stage, 3);
    EXPECT_TRUE(env.hasLog("Synchronization of mount \"sync-test\" complete"));
    EXPECT_TRUE(env.hasLog("Number of objects with time series: 0"));
    // A RETURN_ID nobody waits for is logged.
    handle(queues::event_of<queues::RETURN_ID>(0, 4242));
    EXPECT_TRUE(env.hasLog("Got unexpected Return_Id event"));
}

TEST_F(SyncTest, RepliesOfADestroyedSyncAreSwallowedAndStrangersLogged) {
    sync->put_queue_handles[{7, 2}].lid = NodeId{7, 2};
    sync->startPutRead(sync->put_queue_handles.at({7, 2}));
    // The serial last handed out is that of the read just started, and therefore the key of its
    // entry in putReplies.
    const int32_t serial = env.serial;
    // Destroying the Sync leaves the entry in the table with a null pointer. Without it the late
    // reply would look like a stranger's and be logged, and with the old pointer it would reach a
    // dead object.
    sync.reset();
    ASSERT_EQ(satellite->putReplies.count(serial), 1u);
    EXPECT_EQ(satellite->putReplies.at(serial).sync, nullptr);
    // Drops what was logged so far, so that the check for an empty log speaks about the late reply
    // alone.
    env.logs.clear();
    handle(queues::event_of<queues::RETURN_TQL_UPDATE>(0, serial));
    EXPECT_TRUE(env.logs.empty());
    handle(queues::event_of<queues::RETURN_TQL_UPDATE>(0, 9999));
    EXPECT_TRUE(env.hasLog("Got unexpected TQL reply: RETURN_TQL_UPDATE"));
    handle(queues::event_of<queues::RETURN_TQL_SELECT>(0, 9998));
    EXPECT_TRUE(env.hasLog("Got unexpected event RETURN_TQL_SELECT"));
    handle(queues::event_of<queues::RETURN_PSEUDO_RANDOM>(0, 9997));
    EXPECT_TRUE(env.hasLog("Got unexpected event RETURN_PSEUDO_RANDOM"));
}

TEST_F(SyncTest, NotifyFromTheMasterReachesOnlyItsOwnSync) {
    // No mount point has this Sync; a matching one is needed for code 0.
    auto call = [&](uint32_t from, const std::string& mrid, const std::string& id) {
        protocol::RPCARGS_notify args;
        args.mountId = mrid;
        args.id = id;
        socketio::RPC_ProcedureCall_Data data;
        data.function = gridsat::kNotify;
        data.caller_gid = from;
        data.args = grpc::encode(args);
        // env.sent keeps growing over the calls, so the search begins behind the events of earlier
        // ones.
        const std::size_t before = env.sent.size();
        handle(queues::event_of<queues::RPC_PROCEDURECALL>(0, ++env.serial, data));
        for (std::size_t i = before; i < env.sent.size(); ++i)
            if (env.sent[i]->type == queues::RPC_PROCEDURECALLREPLY) {
                auto& reply =
                    static_cast<queues::event_of<queues::RPC_PROCEDURECALLREPLY>&>(*env.sent[i]);
                auto v = grpc::parseRpcValue(reply.payload.retval);
                auto* r = dynamic_cast<protocol::RPCRET_notify*>(v.get());
                return r == nullptr ? -1 : r->error;
            }
        return -2;
    };
    // The ids are well formed but no Sync is found for them, which is code 1. Code 2 below means
    // that the ids themselves were refused.
    EXPECT_EQ(call(kMaster, "5.7", "5.10"), 1);
    EXPECT_TRUE(env.hasLog("No Sync object for GID:0a:00:00:02,MRID:5.7 (for id 5.10)"));
    EXPECT_EQ(call(kMaster, "5.7.1", "5.10"), 2);
    EXPECT_TRUE(env.hasLog("Ignoring malformed id/mrid pair: (5.10/5.7.1) from 0a:00:00:02"));
    // A mount id must have exactly two numbers: 5.7.1 has one too many and 5 one too few. For the
    // object id, letters and four numbers are refused.
    EXPECT_EQ(call(kMaster, "5", "5.10"), 2);
    EXPECT_EQ(call(kMaster, "5.7", "x.y"), 2);
    EXPECT_EQ(call(kMaster, "5.7", "1.2.3.4"), 2);
}

}  // namespace
}  // namespace gridsattest
