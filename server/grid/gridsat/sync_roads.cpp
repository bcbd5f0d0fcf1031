// The roads of a running synchronisation: stage I's walk over the master's
// objects beside the local mirrors, the fetches of master objects into
// mirrors (GET), the propagation of local objects to the master (PUT),
// local deletes, and the time series and check-ins sent to the master.
#include <algorithm>
#include <utility>

#include "common/class_names.h"
#include "common/errors.h"
#include "protocol/ber_value.h"
#include "protocol/messages_grid.h"
#include "queues/qdialog.h"
#include "queues/queue_names.h"
#include "server/grid/gridsat/sync.h"
#include "tql/grid_objects.h"
#include "tql/interval_codec.h"
#include "tql/property_helpers.h"

namespace gridsat {

namespace {

// Calls of one kind outstanding at a time, and the ready-queue length up to
// which stage I asks the master for more.
constexpr std::size_t kMaxCalls = 40;
constexpr std::size_t kMaxReady = 40;
// Objects asked for per getNext call. The next batch is not requested until pumpRequests finds
// both ready queues below kMaxReady, so this also sets how many new fetches one reply can add at
// once.
constexpr uint32_t kBatchSize = 128;
// Bytes of an encoded time series that travel in one tsdbAppend call. A series of 40000 bytes goes
// as 16384, 16384 and 7232.
constexpr std::size_t kChunkSize = 16384;
// Properties with this flag stay on their station.
constexpr int32_t kLocalOnly = 0x80000;
// Classes from this number on cannot be created here. checkGetBlocking tests it just before a
// create; a record that already has a mirror takes the update road and does not reach the test.
constexpr int32_t kFirstUnknownClass = 95;

std::string text(const tql::id_t& id) { return tql::id_t::toString(id); }

tql::property_ptr reference(uint32_t property, const tql::id_t& id) {
    tql::object_ref_t ref;
    ref.id = id;
    return tql::property_ptr(std::make_unique<tql::property_object_t>(property, ref));
}

tql::property_ptr versionProperty(uint32_t property, const tql::version_t& v) {
    return tql::property_ptr(std::make_unique<tql::property_version_t>(property, v));
}

// The synchronisation's own bookkeeping, index and action values never
// travel between the stations.
bool neverCopied(const tql::property_t& p, bool parentTravels) {
    // Any one of the three tests is enough to hold a property back. The flag is a bit in
    // modifiers, so it is masked out and not compared as a whole.
    if ((p.modifiers & kLocalOnly) != 0) return true;
    if (dynamic_cast<const tql::property_index_t*>(&p) != nullptr) return true;
    if (dynamic_cast<const tql::property_action_t*>(&p) != nullptr) return true;
    switch (p.name) {
        // preparePut lets the parent through and replaces it with the translated one. For a fetch
        // it stays out: the parent goes into the create request itself, or is appended to the
        // update for classes that may change parent.
        case prop::parentId:
            return !parentTravels;
        // These values describe the link between a mirror and its master object as this station
        // sees it. checkGetBlocking and putReply write their own, so a copied value would
        // contradict them.
        case prop::masterId:
        case prop::copyVersion:
        case prop::masterVersion:
        case prop::masterBuild:
        case prop::slaveBuild:
            return true;
        default:
            return false;
    }
}

// Looks the name up in the class table and gives -1 when it is not there. Callers must handle the
// -1: getReply raises it to 0 before adapting the properties, and checkGetBlocking refuses to
// create such an object.
int32_t classIdOf(const std::string& name) {
    for (const class_name_entry_t& c : classNameTable)
        if (name == c.name) return static_cast<int32_t>(c.id);
    return -1;
}

// Time since start, or zero when the clock was set back in between. With start at 10 s 500 us and
// now at 10 s 200 us the result is zero, so the meters are not fed a negative or wrapped duration.
utime elapsedSince(Environment& env, const utime& start) {
    const utime now = env.now();
    if (now.sec < start.sec || (now.sec == start.sec && now.usec < start.usec)) return utime();
    return utime_diff(now, start);
}

// The interval kinds share no time field, so the concrete type decides which one is read. A
// further kind has to be added here, or it ends in the exception below.
int64_t recordTime(const tsdb::data_interval_t& r) {
    if (auto* c = dynamic_cast<const tsdb::data_interval_continuous_t*>(&r)) return c->start;
    if (auto* e = dynamic_cast<const tsdb::data_interval_enum_t*>(&r)) return e->start;
    if (auto* i = dynamic_cast<const tsdb::data_interval_incident_t*>(&r)) return i->itime;
    throw error::EFatal("Unknown data interval type");
}

}  // namespace

// --- stage I --------------------------------------------------------------

void Sync::issueGetNext(const tql::id_t& after) {
    // Asks the master for the objects that follow after. Whichever of the three callbacks runs, it
    // clears getnext_rpc_active and samples the duration; while the flag is set, pumpRequests
    // sends no second getNext.
    protocol::RPCARGS_getNext args;
    args.mountId = nodeText(mountpoint_.masterRootId);
    args.count = kBatchSize;
    args.after = text(after);
    getnext_started = satellite_.env().now();
    getnext_rpc_active = true;
    // The callbacks hold a bare pointer to this Sync, so the call must be answered or cancelled
    // before the Sync is destroyed.
    getnext_rpc_handle = satellite_.call<protocol::RPCARGS_getNext, protocol::RPCRET_getNext>(
        mountpoint_.gid, kGetNext, args,
        [this](int32_t h, const protocol::RPCRET_getNext& r) { getNextReply(h, r); },
        [this](int32_t h, int32_t code) { getNextFailed(h, grpc::errorText(code)); },
        [this](int32_t, const std::string& error) {
            getnext_rpc_active = false;
            getNexts.sample(elapsedSince(satellite_.env(), getnext_started));
            fail("RNS: " + error);
        });
}

void Sync::getNextFailed(int32_t, const std::string& error) {
    getnext_rpc_active = false;
    getNexts.sample(elapsedSince(satellite_.env(), getnext_started));
    fail("GetNext call failed for mount \"" + mountpoint_.name + "\": " + error);
}

// Turns one batch into work: the entries are parsed into getnext_batch, merged with the local
// cursor until none is left, and the requests that come out of it are sent. An empty batch ends
// stage I.
void Sync::getNextReply(int32_t, const protocol::RPCRET_getNext& result) {
    getnext_rpc_active = false;
    getNexts.sample(elapsedSince(satellite_.env(), getnext_started));
    auto* list = dynamic_cast<const protocol::GetNextSuccessList*>(result.result.get());
    if (list == nullptr) {
        fail("GetNext call failed");
        return;
    }
    satellite_.trace("Begin GetNext batch result processing");
    try {
        for (const auto& entry : list->entries) {
            satellite_.trace("Got ID: " + entry->id + " version " + entry->version);
            ++getNextObjs;
            const tql::id_t id = parseDottedNumbers(entry->id);
            // A three-part identifier has no mirror of its own and cannot be a NodeId here, so it
            // is skipped before the conversion. An entry 1.20.3 is logged and left out, 1.20 is
            // queued.
            if (id.size() == 3) {
                satellite_.log("Got synthetic GetNext object MID:" + entry->id +
                               " from master; ignoring.");
                continue;
            }
            getnext_batch.push_back(BatchEntry{toNodeId(id), tql::parseVersion(entry->version)});
        }
    } catch (const error::Exception& e) {
        // A master's batch that cannot be read fails this synchronisation,
        // never the satellite.
        getnext_batch.clear();
        fail("RNS: " + e.message());
        return;
    }
    // The cursor runs in ascending master order, so what it still holds lies beyond the last
    // object the master listed and no longer exists there. Each of these mirrors is deleted, and
    // the delete is started before the cursor moves because advancing replaces local_lid.
    if (getnext_batch.empty()) {
        satellite_.trace("Master has no more objects - no more GetNext");
        while (!local_lid.null()) {
            satellite_.trace("Object deleted on master");
            deleteLocal(local_lid);
            advanceLocalCursor();
        }
        enterStageTwo();
        return;
    }
    // Taken before the merge, since mergeStep removes the entries. The last identifier is where
    // the next batch starts; from here on, a pumpRequests reached through enqueueGet during the
    // merge may already ask for it.
    getnext_after = toId(getnext_batch.back().mid);
    while (!getnext_batch.empty()) mergeStep();
    // A merge that only deletes or inspects objects sends nothing by itself. Without this call the
    // next getNext would not be issued and the walk would stop.
    pumpRequests();
    satellite_.trace("End GetNext batch result processing");
}

// One step of a merge of two ascending lists, the batch and the local mirrors. With master 5, 9
// and mirrors 5, 7 the steps are: 5 is compared by version, 7 is deleted, and 9 is fetched because
// the cursor has run out. It needs a batch that is not empty, and both lists in the order of
// NodeId's comparison.
void Sync::mergeStep() {
    const BatchEntry m = getnext_batch.front();
    satellite_.trace("Our next: " + nodeText(local_mid) + " master next: " + nodeText(m.mid));
    auto advanceMaster = [&](const char* also) {
        satellite_.trace("Advancing on master (" + std::to_string(getnext_batch.size()) +
                         " left in batch)" + also);
        getnext_batch.pop_front();
    };
    // A null cursor means there are no mirrors left, so the rest of the batch is new here.
    if (local_lid.null() || m.mid < local_mid) {
        satellite_.trace("Object created on master, unknown to satellite");
        NodeId lid;
        tql::version_t version;
        // The mapping is asked even though the cursor did not show the object. When it answers,
        // the fetch starts from the local identifier and version it gives; otherwise the object is
        // queued with force, which also lifts an earlier mark in cannot_get_ids.
        if (masterToLocalId(m.mid, false, lid, version))
            queueRefetch(m.mid, lid, version);
        else
            enqueueGet(m.mid, true);
        advanceMaster("");
        return;
    }
    // The master would have listed this object before m if it still had it. The batch entry stays
    // in place, since it has yet to be compared with the next mirror.
    if (local_mid < m.mid) {
        satellite_.trace("Object deleted on master");
        deleteLocal(local_lid);
        satellite_.trace("Advancing on satellite");
        advanceLocalCursor();
        return;
    }
    const tql::id_t lid = toId(local_lid);
    if (m.mid == mountpoint_.masterRootId) setMountedDomain(lid);
    // The version tests come before the test for local changes, so the master wins when both sides
    // changed. A mirror based on version 7, modified here while the master went on to 9, is
    // fetched and not propagated.
    if (tql::versionLess(local_master_version, m.version)) {
        satellite_.trace("Object updated on master");
        queueRefetch(m.mid, local_lid, local_copy_version);
    } else if (tql::versionLess(m.version, local_master_version)) {
        // The master has an older version than the mirror was made from. Its state still counts,
        // and the mirror is brought back to it.
        satellite_.trace("Master lost the update, on which satellites copy was based");
        queueRefetch(m.mid, local_lid, local_copy_version);
    } else if (local_locally_modified) {
        satellite_.trace("Object updated on satellite");
        propagate(local_lid, true);
        inspectLocalObject(lid);
    } else if (local_master_build != 0 && local_master_build != master_build) {
        satellite_.trace("Master has been updatede since duplication");
        propagate(local_lid, true);
        inspectLocalObject(lid);
    } else if (local_slave_build != 0 && local_slave_build != kBuildNumber) {
        satellite_.trace("Satellite has been updatede since duplication");
        queueRefetch(m.mid, local_lid, local_copy_version);
        inspectLocalObject(lid);
    } else {
        satellite_.trace("Master and satellite has identical copies");
        inspectLocalObject(lid);
    }
    // Both sides showed the same object, so both move on. The cursor goes last because the
    // branches above still read local_lid and the versions beside it.
    advanceMaster(" and satellite");
    advanceLocalCursor();
}

// The one place that starts calls to the master for fetches, puts and the next batch. It may be
// called after any event: with empty queues or no free call slot it changes nothing.
void Sync::pumpRequests() {
    Environment& env = satellite_.env();
    while (!get_ready.empty() && get_rpcs.size() < kMaxCalls) {
        const NodeId mid = get_ready.front();
        get_ready.pop_front();
        // An identifier in get_ready must have its record in get_queue_handles. A missing record
        // means the two have come apart, which is treated as a programming error and not skipped.
        auto it = get_queue_handles.find(mid);
        if (it == get_queue_handles.end()) error::assertFail("Did not find GET record");
        // Drops what an earlier reply left in the record; getReply fills it from the new answer.
        it->second.properties.clear();
        protocol::RPCARGS_get args;
        args.mountId = nodeText(mountpoint_.masterRootId);
        args.id = nodeText(mid);
        const int32_t handle = satellite_.call<protocol::RPCARGS_get, protocol::RPCRET_get>(
            mountpoint_.gid, kGet, args,
            [this](int32_t h, const protocol::RPCRET_get& r) { getReply(h, r); },
            [this](int32_t h, int32_t code) {
                get_rpcs.erase(h);
                fail("Get request to master failed: " + grpc::errorText(code));
            },
            [this](int32_t h, const std::string& error) {
                get_rpcs.erase(h);
                fail("Get request to master failed: " + error);
            });
        // The entry links the reply to its object and takes up one of the kMaxCalls slots. The
        // reply handler and both failure callbacks erase it, which frees the slot again.
        get_rpcs[handle] = {mid, env.now()};
    }
    while (!put_ready.empty() && put_rpcs.size() < kMaxCalls) {
        const NodeId lid = put_ready.front();
        // Removed before startPut, because startPut can end the record at once when the object
        // cannot be encoded.
        put_ready.pop_front();
        auto it = put_queue_handles.find(lid);
        if (it == put_queue_handles.end()) error::assertFail("Did not find PUT record");
        startPut(it->second);
    }
    if (!getnext_after.empty() && !getnext_rpc_active && get_ready.size() < kMaxReady &&
        put_ready.size() < kMaxReady) {
        // Cleared before the call, so that a later pumpRequests does not ask for the same batch
        // again. getNextReply sets it anew when the reply brings objects.
        const tql::id_t after = getnext_after;
        getnext_after = tql::id_t{};
        issueGetNext(after);
        satellite_.trace("Initiated asynchronous GetNext(after=" + text(after) +
                         ") call to master");
    }
}

// --- fetching master objects ---------------------------------------------

void Sync::enqueueGet(const NodeId& mid, bool force) {
    // Queues a fetch of an object without a known local identifier. With force the caller knows of
    // news on the master: an old failure mark is lifted, and a fetch under way is repeated
    // afterwards. Without force the caller just needs the object to arrive, and a record that
    // exists is enough.
    if (force) cannot_get_ids.erase(mid);
    // There is one record per master identifier. Since std::map does not move its elements,
    // references that callers hold to other records stay valid across this insertion.
    auto [it, inserted] = get_queue_handles.try_emplace(mid);
    if (!inserted) {
        if (force) {
            satellite_.trace("Queued re-fetching MID:" + nodeText(mid) + " with no local id");
            it->second.refetch = true;
        }
        return;
    }
    it->second.mid = mid;
    satellite_.trace("Begining getting MID:" + nodeText(mid));
    get_ready.push_back(mid);
    pumpRequests();
}

// Handles the answer to one get. The object is either unavailable, and its mirror is deleted, or
// it is decoded into the record and passed to checkGetBlocking. An error value of 1, an unknown
// reply, a wrong identifier or unreadable contents fail the whole synchronisation.
void Sync::getReply(int32_t handle, const protocol::RPCRET_get& result) {
    auto call = get_rpcs.find(handle);
    if (call == get_rpcs.end()) error::assertFail("RPC get handle not found");
    gets.sample(elapsedSince(satellite_.env(), call->second.second));
    // Copied before the erase, which invalidates call.
    const NodeId mid = call->second.first;
    get_rpcs.erase(call);
    auto it = get_queue_handles.find(mid);
    if (it == get_queue_handles.end()) error::assertFail("Did not find GET queue handle");
    GetRecord& record = it->second;

    if (auto* failure = dynamic_cast<const protocol::GetFailure*>(result.result.get())) {
        // A reply with fewer than three fields carries its error in type, a longer one in error.
        // With fieldsRead at 2 the value tested below is therefore type.
        const bool old = failure->fieldsRead < 3;
        uint32_t value = failure->type;
        if (old) {
            satellite_.trace("Fetch error: type=" + std::to_string(failure->type) +
                             " code=" + std::to_string(failure->code));
        } else {
            satellite_.trace("Fetch error: " + std::to_string(failure->error) + ", " +
                             std::to_string(failure->code));
            value = static_cast<uint32_t>(failure->error);
        }
        if (value == 1) {
            fail(old ? "Error fetching objects from old master"
                     : "Error fetching objects from master");
            return;
        }
        satellite_.trace("Master object " + nodeText(mid) + " cannot be fetched");
        // A mirror whose original cannot be had is deleted under the version last known for it.
        // The answer comes to localGetReply as RETURN_TQL_DELETE with retiring unset, which tells
        // it apart from a retirement.
        if (!record.localId.null()) {
            sendGetRequest(record, queues::event_of<queues::TQL_DELETE>(
                                       kDatabase, 0,
                                       dbms::Tql_Delete_Data{toId(record.localId),
                                                             record.knownVersion, {}, true}));
        } else {
            cannotGet(record, "Object deleted on master");
        }
        pumpRequests();
        return;
    }
    auto* success = dynamic_cast<const protocol::GetSuccess*>(result.result.get());
    if (success == nullptr) {
        fail("Get request to master failed: Unknown reply");
        return;
    }
    const tql::id_t received = parseDottedNumbers(success->id);
    // The length is tested first, so toNodeId sees just two-part identifiers. Storing an object
    // under an identifier that was not asked for would break the link between record and mirror.
    if (received.size() != 2 || toNodeId(received) != mid) {
        fail("Asked for MID:" + nodeText(mid) + " but received " + success->id);
        return;
    }
    try {
        record.className = success->className;
        record.classId = classIdOf(success->className);
        record.masterVersion = tql::parseVersion(success->version);
        record.parent = parseDottedNumbers(success->parentId);
        tql::property_vector decoded = gridobj::decodeProperties(success->properties);
        tql::property_map map;
        for (auto& p : decoded)
            if (p) map[p->name] = std::move(p);
        // An unknown class has the id -1, which would become a huge number as uint32_t; it is
        // passed as 0 instead.
        gridobj::adaptIncomingObject(static_cast<uint32_t>(std::max(record.classId, 0)), map,
                                     mountpoint_.gid);
        record.properties.clear();
        for (auto& [id, p] : map) record.properties.push_back(std::move(p));
    } catch (const error::Exception& e) {
        // Properties the master sent that cannot be read fail this
        // synchronisation; the satellite goes on.
        fail("Protocol error decoding properties of " + success->className + " MID:" +
             nodeText(mid) + ": " + e.message());
        return;
    }
    checkGetBlocking(record);
    pumpRequests();
}

// Tells whether waiter waits for target, directly or through others. If A waits for B and B for C,
// the question A to C finds B, goes on from there and answers true. The multimap is keyed by the
// blocker, so each level scans it for entries of this waiter.
bool Sync::getWaitsFor(const NodeId& waiter, const NodeId& target,
                       std::set<NodeId>& seen) const {
    // A record already visited adds nothing new. This also ends the walk if the waits form a
    // circle that does not contain the target.
    if (!seen.insert(waiter).second) return false;
    for (const auto& [blocker, w] : get_blocked) {
        if (w != waiter) continue;
        const NodeId b = toNodeId(blocker, true);
        if (b == target || getWaitsFor(b, target, seen)) return true;
    }
    return false;
}

void Sync::releaseWaits(const NodeId& waiter) {
    auto it = get_queue_handles.find(waiter);
    if (it == get_queue_handles.end()) return;
    for (auto b = get_blocked.begin(); b != get_blocked.end();) {
        if (b->second == waiter) {
            b = get_blocked.erase(b);
            // Each entry in get_blocked was counted once in blocking_count, so the two must be
            // changed together.
            --it->second.blocking_count;
        } else {
            ++b;
        }
    }
    // The caller has established through getWaitsFor that there was at least one wait, so zero
    // here means that the last one has just gone. On the new reply translateForMirror sees the
    // circle and stores the object without the reference that caused it.
    if (it->second.blocking_count == 0) get_ready.push_back(waiter);
}

// Has three results. True with an identifier is a translation; true with an empty one means the
// reference is to be stored as null or dropped; false with blocked set means the record now waits
// for the target to be fetched.
bool Sync::translateForMirror(GetRecord& record, const tql::id_t& mid, tql::id_t& lid,
                              bool& blocked) {
    tql::version_t version;
    blocked = false;
    if (masterToLocalId(mid, false, lid, version)) return true;
    const NodeId target = toNodeId(mid, true);
    std::set<NodeId> seen;
    if (target == record.mid || getWaitsFor(target, record.mid, seen)) {
        // The object refers to itself, or to an object that waits for this
        // one: waiting would never end. It is stored without the reference
        // and fetched once more, when the other side has its mirror.
        record.refetch = true;
        lid = tql::id_t{};
        return true;
    }
    enqueueGet(target, false);
    // The wait and its count are made together. An object that names the same missing target twice
    // gets two entries and a count of 2, and each has to be taken back.
    get_blocked.emplace(toId(target), record.mid);
    ++record.blocking_count;
    blocked = true;
    return false;
}

// Turns the fetched object into a local create or update, once its parent and all it refers to
// have mirrors. It must start with no wait outstanding, because it looks at the parent and every
// reference afresh and would count old waits twice.
void Sync::checkGetBlocking(GetRecord& record) {
    if (record.blocking_count != 0)
        error::assertFail("blocking_count != 0 upon entry to checkGetBlocking");
    const NodeId mid = record.mid;
    tql::id_t localParent;
    tql::version_t parentVersion;
    const bool parentKnown = masterToLocalId(record.parent, true, localParent, parentVersion);
    // Known but empty means that there will be no local parent. The object then has no place in
    // the tree and is given up, unlike a plain reference, which can be stored as null.
    if (parentKnown && localParent.empty()) {
        cannotGet(record, "Cannot get parent MID: " + text(record.parent));
        return;
    }
    if (!parentKnown) {
        const NodeId parent = toNodeId(record.parent, true);
        // A parent that waits for this object through one of its references
        // would never be stored: it stops waiting, and is fetched again
        // without that reference.
        std::set<NodeId> seen;
        if (getWaitsFor(parent, mid, seen)) releaseWaits(parent);
        // The parent is fetched and waited for, but the references below are still gone through.
        // Their targets are then queued in the same round and not one after another.
        enqueueGet(parent, false);
        get_blocked.emplace(record.parent, mid);
        ++record.blocking_count;
    }

    tql::property_vector out;
    // These four properties are the mirror's own bookkeeping. neverCopied keeps the master's
    // values for them out of the list, so they occur once.
    out.push_back(reference(prop::masterId, toId(mid)));
    out.push_back(versionProperty(prop::masterVersion, record.masterVersion));
    out.push_back(tql::property_ptr(
        std::make_unique<tql::property_uint_t>(prop::slaveBuild, kBuildNumber)));
    out.push_back(versionProperty(prop::copyVersion, tql::version_t{}));
    for (const auto& p : record.properties) {
        // False because the parent is handled apart: as parent_id in a create, or through
        // localParent in an update.
        if (!p || neverCopied(*p, false)) continue;
        if (auto* ref = dynamic_cast<const tql::property_object_t*>(p.get()); ref && !ref->is_null) {
            tql::id_t lid;
            bool blocked = false;
            // The property is missing from out when its target is awaited. That does no harm,
            // because the whole list is thrown away below while blocking_count is not zero.
            if (!translateForMirror(record, ref->value.id, lid, blocked)) continue;
            auto copy = std::make_unique<tql::property_object_t>(*ref);
            // Without a translation the reference stays in the list as a null value.
            if (lid.empty()) {
                copy->is_null = true;
                copy->value = tql::object_ref_t{};
            } else {
                copy->value.id = lid;
            }
            out.emplace_back(std::move(copy));
        } else if (auto* set = dynamic_cast<const tql::property_object_set_t*>(p.get());
                   set && !set->is_null) {
            auto copy = std::make_unique<tql::property_object_set_t>(*set);
            copy->value.clear();
            for (const tql::object_ref_t& element : set->value) {
                tql::id_t lid;
                bool blocked = false;
                // An element that cannot be translated is dropped and the rest of the set is kept.
                // Of two elements where one has no mirror to be had, the stored set holds the
                // other.
                if (!translateForMirror(record, element.id, lid, blocked) || lid.empty()) continue;
                tql::object_ref_t local = element;
                local.id = lid;
                copy->value.insert(local);
            }
            out.emplace_back(std::move(copy));
        } else {
            out.emplace_back(p->clone());
        }
    }
    // The properties were cloned and not moved out of the record, so a later round, such as the
    // one deleteDone starts, can translate them again without asking the master.
    if (record.blocking_count != 0) return;
    if (!record.localId.null()) {
        // The class must be known before the cast, since -1 would turn into a large unsigned
        // number. For classes outside the set the update leaves the parent as it is.
        if (record.classId >= 0 &&
            satellite_.reparentableClasses.count(static_cast<uint32_t>(record.classId)) != 0)
            out.push_back(reference(prop::parentId, localParent));
        sendGetRequest(record, queues::event_of<queues::TQL_UPDATE>(
                                   kDatabase, 0,
                                   dbms::Tql_Update_Data{toId(record.localId), record.knownVersion,
                                                         std::move(out), 8, {}}));
        return;
    }
    satellite_.trace("Creating mirror of MID:" + nodeText(mid) + " as child of LID:" +
                     text(localParent));
    // Tested only now because an update needs no class number, but a create does. cannotGet ends
    // the record instead of asking the database for a class this station does not have.
    if (record.classId < 0 || record.classId >= kFirstUnknownClass) {
        satellite_.log("Got unsupported object (bad class) from master, upgrade this station");
        cannotGet(record, "Unknown class");
        return;
    }
    dbms::Tql_Create_Data create;
    create.parent_id = localParent;
    create.class_ = static_cast<uint32_t>(record.classId);
    create.properties = std::move(out);
    create.flags = 8;
    sendGetRequest(record, queues::event_of<queues::TQL_CREATE>(kDatabase, 0, std::move(create)));
}

// Sends a request to the database and files the serial number under which the answer will come.
// The entry keeps the MID and not the record, so localGetReply looks the record up again when the
// answer arrives.
void Sync::sendGetRequest(GetRecord& record, queues::event&& request) {
    request.inresponse = satellite_.env().nextSerial();
    request.dest = kDatabase;
    satellite_.env().send(request);
    satellite_.getReplies[request.inresponse] = ReplyEntry{this, record.mid};
}

// Takes the database's answers for one fetch. Each branch ends the record, sends a further request
// or leaves it waiting for a delete. Where getDone is called it comes last, so that nothing uses
// the record after it.
void Sync::localGetReply(const NodeId& mid, queues::event& e) {
    auto it = get_queue_handles.find(mid);
    if (it == get_queue_handles.end()) error::assertFail("Did not find GET queue handle");
    GetRecord& record = it->second;
    const std::string m = nodeText(mid);
    switch (e.type) {
        case queues::RETURN_TQL_CREATE: {
            const auto& r = static_cast<queues::event_of<queues::RETURN_TQL_CREATE>&>(e).payload;
            // Status 16 counts as success: the object was stored, and the properties this station
            // does not know are merely reported.
            if (r.status == 0 || r.status == 16) {
                if (r.status == 16)
                    satellite_.log(
                        "Got unsupported object (unknown prop) in create from master, upgrade "
                        "this station. " +
                        joinMessages(tql::messageTexts(r.details)));
                satellite_.trace("Created local copy with LID:" + text(r.new_id) +
                                 " mirror of MID:" + m);
                if (r.new_id.size() > 2) error::assertFail("Got synthetic ID in local get reply");
                if (mid == mountpoint_.masterRootId) setMountedDomain(r.new_id);
                // The new identifier and version go into the record before getDone, so that they
                // are there for whatever getDone does with it.
                record.localId = toNodeId(r.new_id, true);
                record.knownVersion = r.new_version;
                inspectLocalObject(r.new_id);
                getDone(record);
            } else if (r.status == 4) {
                removeLocalObstacle(tql::messageTexts(r.details), mid);
            } else {
                satellite_.log("Error creating local copy of MID:" + m + ": " +
                               errors::tql(r.status, joinMessages(tql::messageTexts(r.details)))
                                   .text());
                satellite_.trace("Inserting MID:" + m +
                                 " on cannot_get_ids list because of TQL_CREATE status " +
                                 std::to_string(r.status));
                // The mark outlives the record. enqueueGet removes it when called with force.
                cannot_get_ids.insert(mid);
                getDone(record);
            }
            return;
        }
        case queues::RETURN_TQL_UPDATE: {
            const auto& r = static_cast<queues::event_of<queues::RETURN_TQL_UPDATE>&>(e).payload;
            const std::string lid = nodeText(record.localId);
            switch (r.status) {
                case 16:
                    satellite_.log(
                        "Got unsupported object (unknown prop) in update from master, upgrade "
                        "this station. " +
                        joinMessages(tql::messageTexts(r.details)));
                    [[fallthrough]];
                case 0:
                    inspectLocalObject(toId(record.localId));
                    getDone(record);
                    return;
                case 1:
                    // The mirror is no longer there to be updated, and its deletion record has to
                    // go first. The answer to this request is of the same type as that to a
                    // delete, and the flag tells localGetReply which of the two it is reading.
                    record.retiring = true;
                    sendGetRequest(record, queues::event_of<queues::RETIRE_DELETED>(
                                               kDatabase, 0,
                                               dbms::Retire_Deleted_Data{toId(record.localId),
                                                                         record.knownVersion}));
                    return;
                // The mirror changed after its version was noted. Nothing is deleted here: the
                // current version is read and the fetched properties are written again on top of
                // it. If yet another change comes in between, this branch runs again.
                case 3: {
                    satellite_.trace("Concurrent update: Will delete local object " + lid +
                                     " and re-fetch from master");
                    std::unique_ptr<tql::select_result_t> current = tqlutil::selectOne(
                        toId(record.localId), tql::select_node_t::create(cls::any, 0), 0,
                        satellite_.env().database());
                    if (!current) {
                        // Gone meanwhile: the mirror is made anew.
                        record.localId = NodeId{};
                        record.knownVersion = tql::version_t{};
                    } else {
                        record.knownVersion = current->version;
                    }
                    checkGetBlocking(record);
                    return;
                }
                case 4:
                    removeLocalObstacle(tql::messageTexts(r.details), mid);
                    return;
                // A property that cannot be changed has a new value, so the mirror must be made
                // anew. With localId cleared, the checkGetBlocking that follows the delete takes
                // the create road. The delete is started first because it still needs the
                // identifier.
                case 8:
                    satellite_.trace("Const-property update failure: Will delete local object " +
                                     lid + " and re-fetch from master");
                    deleteLocal(record.localId).waiting.insert(mid);
                    record.localId = NodeId{};
                    record.knownVersion = tql::version_t{};
                    return;
                default:
                    satellite_.log("Error updating local object " + lid + ": " +
                                   errors::tql(r.status,
                                               joinMessages(tql::messageTexts(r.details)))
                                       .text());
                    satellite_.trace("Inserting MID:" + m +
                                     " on cannot_get_ids list because of TQL_UPDATE status " +
                                     std::to_string(r.status));
                    cannot_get_ids.insert(mid);
                    getDone(record);
                    return;
            }
        }
        case queues::RETURN_TQL_DELETE: {
            const auto& r = static_cast<queues::event_of<queues::RETURN_TQL_DELETE>&>(e).payload;
            if (record.retiring) {
                // An error is logged but does not stop the record: in both cases the mirror is now
                // treated as missing and created again.
                if (r.status > 1)
                    satellite_.log("Error while retiring local replica LID:" +
                                   nodeText(record.localId) + " of MID:" + m + ": " +
                                   joinMessages(tql::messageTexts(r.details)));
                else
                    satellite_.log("Successfully retired object in the way");
                // Must be reset before going on, or the answer to a later delete for this record
                // would be taken for a retirement.
                record.retiring = false;
                record.localId = NodeId{};
                record.knownVersion = tql::version_t{};
                checkGetBlocking(record);
                return;
            }
            if (r.status == 0) {
                getDone(record);
            } else if (r.status == 3) {
                // The version given in the delete was out of date. It is read again and the delete
                // repeated, until it matches or the object is gone.
                satellite_.trace("Concurrent update while deleting " + nodeText(record.localId));
                std::unique_ptr<tql::select_result_t> current =
                    tqlutil::selectOne(toId(record.localId), tql::select_node_t::create(cls::any, 0),
                                       0, satellite_.env().database());
                if (current) {
                    record.knownVersion = current->version;
                    sendGetRequest(record, queues::event_of<queues::TQL_DELETE>(
                                               kDatabase, 0,
                                               dbms::Tql_Delete_Data{toId(record.localId),
                                                                     record.knownVersion, {}, true}));
                } else {
                    // Gone already: the delete is done, and the object is
                    // asked for once more.
                    record.localId = NodeId{};
                    record.refetch = true;
                    getDone(record);
                }
            } else {
                satellite_.trace("Inserting MID:" + m +
                                 " on cannot_get_ids list because of TQL_DELETE status " +
                                 std::to_string(r.status));
                cannot_get_ids.insert(mid);
                getDone(record);
            }
            return;
        }
        default:
            throw error::EFatal("localGetReply got unexpected event " +
                                queues::eventTypeName(e.type));
    }
}

void Sync::removeLocalObstacle(const std::vector<std::string>& details, const NodeId& waiting) {
    // The first detail that names an existing object decides, and those after it are not looked
    // at. If that is not the last obstacle, the repeated create or update reports the next one.
    for (const std::string& d : details) {
        tql::id_t id = gridobj::parseExistsClause(d);
        if (id.empty()) continue;
        // A longer identifier is cut to its first two numbers, so 1.20.3 becomes 1.20 and that
        // object is what gets removed.
        if (id.size() > 2) {
            satellite_.log("Synthetic master ID (" + text(id) + ") in local obstacle removal");
            id.resize(2);
        }
        auto it = get_queue_handles.find(waiting);
        if (it == get_queue_handles.end()) error::assertFail("Did not find GET queue handle");
        // A master may only make room below its own mount point: what stands
        // in the way elsewhere stays, and the mirror is not stored.
        if (!belowMountPoint(id)) {
            const std::string reason = "Obstacle outside mount point: " + text(id);
            satellite_.logToStation(mountpoint_.gid,
                                    "Cannot store the mirror of MID:" + nodeText(waiting) +
                                        " (" + reason + ")",
                                    4);
            cannotGet(it->second, reason);
            return;
        }
        satellite_.log("Removing object " + text(id) +
                       " because it is in the way of an object received from the master");
        // Several fetches can wait for the same delete, hence a set in the delete record.
        deleteLocal(toNodeId(id, true)).waiting.insert(waiting);
        return;
    }
    // Reached when no detail could be read. The fetch cannot go on without knowing what is in its
    // way.
    throw error::EFatal("Malformed input to removeLocalObstacle");
}

// Looks for the mount point among the entries of the object's trace, leaving out the last one.
// With the trace 1.1, 1.5, 1.9 a mount point 1.5 gives true, but 1.9 gives false. Writing i + 1 on
// the left keeps an empty trace from wrapping below zero.
bool Sync::belowMountPoint(const tql::id_t& id) {
    const dbms::Return_ID_Data trace = satellite_.env().getTrace(id);
    for (std::size_t i = 0; i + 1 < trace.id_trace.size(); ++i)
        if (trace.id_trace[i].id == mountpoint_.id) return true;
    return false;
}

// --- local deletes --------------------------------------------------------

DeleteRecord& Sync::deleteLocal(const NodeId& lid) {
    // Starts the delete of a local object, or joins one already under way. The returned reference
    // lets the caller add itself to waiting; it is valid until deleteDone erases the record.
    auto [it, inserted] = delete_queue_handles.try_emplace(lid);
    if (inserted) {
        it->second.lid = lid;
        startDeleteRead(it->second);
    }
    return it->second;
}

// A delete goes in two steps: the object is read for its current version, then deleted under that
// version. Status 3 says it changed in between, and the read starts over.
void Sync::localDeleteReply(const NodeId& lid, queues::event& e) {
    auto it = delete_queue_handles.find(lid);
    if (it == delete_queue_handles.end()) error::assertFail("Did not find DELETE queue handle");
    switch (e.type) {
        case queues::RETURN_TQL_SELECT: {
            const auto& r = static_cast<queues::event_of<queues::RETURN_TQL_SELECT>&>(e).payload;
            tql::throwIfError(r.status, r.details);
            // Already gone, which is what was wanted; those who wait are released just the same.
            if (r.res.empty()) {
                deleteDone(it->second);
                return;
            }
            if (r.res.size() > 1) error::assertFail("More than one result");
            const int32_t serial = satellite_.env().nextSerial();
            satellite_.env().send(queues::event_of<queues::TQL_DELETE>(
                kDatabase, serial,
                dbms::Tql_Delete_Data{r.res[0]->id, r.res[0]->version, {}, true}));
            satellite_.deleteReplies[serial] = ReplyEntry{this, lid};
            return;
        }
        case queues::RETURN_TQL_DELETE: {
            const auto& r = static_cast<queues::event_of<queues::RETURN_TQL_DELETE>&>(e).payload;
            // Status 1 is taken like 0 and ends the delete.
            if (r.status == 0 || r.status == 1)
                deleteDone(it->second);
            else if (r.status == 3)
                startDeleteRead(it->second);
            else
                throw error::EFatal("Error deleting object: " +
                                    joinMessages(tql::messageTexts(r.details)));
            return;
        }
        default:
            throw error::EFatal("localDeleteReply got unexpected event " +
                                queues::eventTypeName(e.type));
    }
}

void Sync::deleteDone(DeleteRecord& record) {
    // Copied because the erase destroys the record, and the reference with it. The erase comes
    // before the loop so that a checkGetBlocking which runs into the same object again gets a
    // fresh delete and not the finished one.
    const std::set<NodeId> waiting = record.waiting;
    delete_queue_handles.erase(record.lid);
    for (const NodeId& mid : waiting) {
        auto it = get_queue_handles.find(mid);
        if (it == get_queue_handles.end()) error::assertFail("Did not find GET queue handle");
        checkGetBlocking(it->second);
    }
}

// --- propagating local objects --------------------------------------------

void Sync::propagate(const NodeId& lid, bool force) {
    // Starts the put of a local object. With force the object is known to have changed: an earlier
    // mark in noput_ids is lifted, and a put under way is noted for repetition. Without force, a
    // caller that merely waits for the object is content with the record that exists.
    if (force) noput_ids.erase(lid);
    auto [it, inserted] = put_queue_handles.try_emplace(lid);
    if (inserted) {
        it->second.lid = lid;
        startPutRead(it->second);
    } else if (force) {
        it->second.modifiedAgain = true;
    }
}

void Sync::markForPropagation(const NodeId& lid) {
    satellite_.trace("Local object " + nodeText(lid) + " should be propagated to master");
    propagate(lid, true);
}

// The counterpart of getWaitsFor for puts, on local identifiers: it follows put_blockers from
// waiter and reports whether target is reached.
bool Sync::putWaitsFor(const NodeId& waiter, const NodeId& target, std::set<NodeId>& seen) const {
    if (!seen.insert(waiter).second) return false;
    for (const auto& [blocker, w] : put_blockers) {
        if (w != waiter) continue;
        const NodeId b = toNodeId(blocker, true);
        if (b == target || putWaitsFor(b, target, seen)) return true;
    }
    return false;
}

// Translates a reference of a local object for the put. False: leave the
// reference out (no translation, or a wait that would never end).
bool Sync::translateForPut(PutRecord& record, const tql::id_t& lid, tql::id_t& mid,
                           const char* where) {
    tql::version_t version;
    if (localToMasterId(lid, false, mid, version)) {
        // An answer without an identifier means the target has no place on the master. Waiting
        // would not help, so the reference is dropped and logged.
        if (!mid.empty()) return true;
        satellite_.log("Ignoring ID (" + text(lid) + ") with no translation in " + where +
                       " in local object " + nodeText(record.lid));
        return false;
    }
    const NodeId target = toNodeId(lid, true);
    std::set<NodeId> seen;
    if (target == record.lid || putWaitsFor(target, record.lid, seen)) {
        // Sent once without it, and again when the other object is on the
        // master.
        record.modifiedAgain = true;
        return false;
    }
    // Unlike translateForMirror, this gives false for a wait as well. The caller skips the
    // reference either way and learns from blocking_count whether the put has to be held back.
    propagate(target, false);
    put_blockers.emplace(toId(target), record.lid);
    ++record.blocking_count;
    return false;
}

void Sync::preparePut(PutRecord& record) {
    const NodeId lid = record.lid;
    // Without an object there is nothing to translate, so the record goes straight to the ready
    // queue.
    if (!record.object) {
        readyPut(lid);
        pumpRequests();
        return;
    }
    const tql::select_result_t& object = *record.object;
    tql::id_t parent;
    if (const tql::property_t* p = object.findProperty(prop::parentId); p && !p->is_null)
        if (auto* ref = dynamic_cast<const tql::property_object_t*>(p)) parent = ref->value.id;
    tql::id_t parentMid;
    tql::version_t parentVersion;
    if (localToMasterId(parent, false, parentMid, parentVersion)) {
        // The parent will not be on the master, so the object cannot be either. The mark in
        // noput_ids keeps that on record until a forced propagate lifts it.
        if (parentMid.empty()) {
            satellite_.trace("Unable to translate parent id " + text(parent) + " for object " +
                             nodeText(lid) + " - will skip propagation");
            noput_ids.insert(lid);
            putDone(record);
            return;
        }
        record.parentMid = parentMid;
    } else {
        // The parent must reach the master first. The references are still examined below, so that
        // their targets set out in the same pass.
        propagate(toNodeId(parent, true), false);
        put_blockers.emplace(parent, lid);
        ++record.blocking_count;
        satellite_.trace("No MID for parent_id LID " + text(parent) + ". Enqueued parent (LID " +
                         text(parent) + ") put and continuing our own put");
    }
    tql::property_map map;
    // Builds the master's view of the object, with each local reference replaced by its master
    // identifier. It works on a separate map, because the pass may end in a wait and then has to
    // be done again from the unchanged object.
    for (const auto& [id, p] : object.properties) {
        if (!p || neverCopied(*p, true)) continue;
        if (id == prop::parentId) {
            if (!record.parentMid.empty())
                map[id] = reference(prop::parentId, record.parentMid);
            continue;
        }
        if (auto* ref = dynamic_cast<const tql::property_object_t*>(p.get()); ref && !ref->is_null) {
            tql::id_t mid;
            // An untranslated reference is left out of the put altogether, where a fetch would
            // store it as null.
            if (!translateForPut(record, ref->value.id, mid, "ID property")) continue;
            auto copy = std::make_unique<tql::property_object_t>(*ref);
            copy->value.id = mid;
            map[id] = tql::property_ptr(std::move(copy));
        } else if (auto* set = dynamic_cast<const tql::property_object_set_t*>(p.get());
                   set && !set->is_null) {
            auto copy = std::make_unique<tql::property_object_set_t>(*set);
            copy->value.clear();
            for (const tql::object_ref_t& element : set->value) {
                tql::id_t mid;
                if (!translateForPut(record, element.id, mid, "ID set")) continue;
                tql::object_ref_t master = element;
                master.id = mid;
                copy->value.insert(master);
            }
            map[id] = tql::property_ptr(std::move(copy));
        } else {
            map[id] = p;
        }
    }
    // The map is dropped while something is awaited. When the last blocker is on the master,
    // putReply calls preparePut again, and the translations that were missing are looked up anew.
    if (record.blocking_count != 0) return;
    record.properties = std::move(map);
    readyPut(lid);
    pumpRequests();
}

// Sends one prepared record to the master as a delete, an update or a create. An update is chosen
// when a master identifier is known from an earlier reply in this record or from the object
// itself; otherwise the object is created below parentMid.
void Sync::startPut(PutRecord& record) {
    const NodeId lid = record.lid;
    protocol::RPCARGS_put args;
    args.mountId = nodeText(mountpoint_.masterRootId);
    if (record.deletion) {
        auto del = std::make_unique<protocol::PutDelete>();
        if (record.deleted) {
            del->id = text(record.deleted->master_id);
            del->version = tql::versionToString(record.deleted->master_version);
        }
        args.which.reset(del.release());
    } else {
        const tql::select_result_t& object = *record.object;
        // A copy, because adapting for the master changes the map and the record keeps its own.
        tql::property_map map = record.properties;
        try {
            gridobj::adaptOutgoingProperties(object.class_, map, mountpoint_.gid);
            args.properties = gridobj::encodeProperties(map);
        } catch (const error::Exception& e) {
            // An object that cannot travel (too large for a put, say) is
            // given up until it changes again.
            satellite_.log("Cannot put LID:" + nodeText(lid) + " to master: " + e.message());
            noput_ids.insert(lid);
            putDone(record);
            return;
        }
        const tql::property_t* masterId = object.findProperty(prop::masterId);
        const tql::property_t* masterVersion = object.findProperty(prop::masterVersion);
        // An identifier from an earlier put in this record comes first. The object was read before
        // that put was answered, so its own masterId may be missing and its masterVersion out of
        // date.
        if (!record.mid.empty()) {
            auto update = std::make_unique<protocol::PutUpdate>();
            update->id = text(record.mid);
            update->version = tql::versionToString(record.version);
            satellite_.trace("Putting LID:" + nodeText(lid) + " as MID:" + update->id);
            args.which.reset(update.release());
        } else if (masterId != nullptr && !masterId->is_null) {
            auto update = std::make_unique<protocol::PutUpdate>();
            tql::object_ref_t ref;
            masterId->getObject(ref);
            update->id = text(ref.id);
            if (auto* v = dynamic_cast<const tql::property_version_t*>(masterVersion))
                update->version = tql::versionToString(v->value);
            satellite_.trace("Putting LID:" + nodeText(lid) + " as MID:" + update->id);
            args.which.reset(update.release());
        } else {
            auto create = std::make_unique<protocol::PutCreate>();
            create->parentId = text(record.parentMid);
            create->className = tql::className(object.class_);
            satellite_.trace("Putting LID:" + nodeText(lid) + " as child of MID:" +
                             create->parentId);
            args.which.reset(create.release());
        }
    }
    const int32_t handle = satellite_.call<protocol::RPCARGS_put, protocol::RPCRET_put>(
        mountpoint_.gid, kPut, args,
        [this](int32_t h, const protocol::RPCRET_put& r) { putReply(h, r); },
        [this](int32_t h, int32_t code) {
            put_rpcs.erase(h);
            fail("Put request to master failed: " + grpc::errorText(code));
        },
        [this](int32_t h, const std::string& error) {
            put_rpcs.erase(h);
            fail("Put request to master failed: " + error);
        });
    put_rpcs[handle] = {lid, satellite_.env().now()};
}

// Same scheme as sendGetRequest, with the reply filed in putReplies under the local identifier.
void Sync::sendPutRequest(PutRecord& record, queues::event&& request) {
    request.inresponse = satellite_.env().nextSerial();
    request.dest = kDatabase;
    satellite_.env().send(request);
    satellite_.putReplies[request.inresponse] = ReplyEntry{this, record.lid};
}

// Ends a put the master will not take. The object is left alone until propagate is called for it
// with force.
void Sync::giveUp(PutRecord& record) {
    noput_ids.insert(record.lid);
    putDone(record);
}

// Handles the master's answer to a put. Success is written back to the local object and frees
// those who waited; a failure leads to a fetch, a wait, a retirement, giving up or the end of the
// synchronisation, depending on error and code.
void Sync::putReply(int32_t handle, const protocol::RPCRET_put& result) {
    auto call = put_rpcs.find(handle);
    if (call == put_rpcs.end()) error::assertFail("RPC put handle not found");
    const NodeId lid = call->second.first;
    auto it = put_queue_handles.find(lid);
    if (it == put_queue_handles.end()) error::assertFail("Did not find PUT queue handle");
    puts.sample(elapsedSince(satellite_.env(), call->second.second));
    put_rpcs.erase(call);
    PutRecord& record = it->second;
    const std::string station = tql::gidToString(mountpoint_.gid);

    if (auto* success = dynamic_cast<const protocol::PutSuccess*>(result.result.get())) {
        satellite_.trace("Put of LID:" + nodeText(lid) + " to master " + station + " succeded");
        const tql::id_t mid = parseDottedNumbers(success->id);
        tql::version_t version;
        // Both the identifier and the version must be usable, since they are stored in the local
        // object and sent back with its next update.
        bool readable = mid.size() == 2;
        if (readable) {
            try {
                version = tql::parseVersion(success->version);
            } catch (const error::EParseError&) {
                readable = false;
            }
        }
        if (!readable) {
            fail("Notify Success got synthetic ID: " + success->id);
            return;
        }
        record.mid = mid;
        record.version = version;
        // There is no local object left to update after a delete. Its deletion record, which the
        // master now knows about, is retired instead.
        if (record.deletion) {
            sendPutRequest(record, queues::event_of<queues::RETIRE_DELETED>(
                                       kDatabase, 0,
                                       dbms::Retire_Deleted_Data{toId(lid), record.deleted
                                                                                ? record.deleted->version
                                                                                : tql::version_t{}}));
        } else {
            satellite_.trace(" MID:" + text(mid) + ", version:" + success->version);
            tql::property_vector values;
            values.push_back(versionProperty(prop::masterVersion, version));
            // The local version that was sent, so the mirror records which state the master
            // received. The update below names the same version: if the object has changed since,
            // it fails with status 3 and localPutReply asks for another put.
            values.push_back(versionProperty(prop::copyVersion, record.object->version));
            if (success->status == 16)
                values.push_back(tql::property_ptr(
                    std::make_unique<tql::property_uint_t>(prop::masterBuild, master_build)));
            values.push_back(reference(prop::masterId, mid));
            sendPutRequest(record, queues::event_of<queues::TQL_UPDATE>(
                                       kDatabase, 0,
                                       dbms::Tql_Update_Data{toId(lid), record.object->version,
                                                             std::move(values), 0, {}}));
            // Takes place in three steps: count down, erase the entries, then prepare. preparePut
            // can add new entries to put_blockers and change counts, so it must not run while the
            // range is being walked.
            auto [first, last] = put_blockers.equal_range(toId(lid));
            std::vector<NodeId> unblocked;
            for (auto b = first; b != last; ++b) {
                auto waiting = put_queue_handles.find(b->second);
                if (waiting == put_queue_handles.end())
                    error::assertFail("Did not find blocked PUT queue handle");
                // Counted down once per entry. An object that waited twice for this one drops from
                // 2 to 0 and is listed once; one that still waits for something else is left out.
                if (--waiting->second.blocking_count == 0) unblocked.push_back(b->second);
            }
            put_blockers.erase(first, last);
            for (const NodeId& w : unblocked) preparePut(put_queue_handles.at(w));
        }
        pumpRequests();
        return;
    }
    auto* failure = dynamic_cast<const protocol::PutFailure*>(result.result.get());
    if (failure == nullptr) throw error::EFatal("Got unhandled reply from RPC put");
    // A reply this short does not carry the error and code needed to choose among the cases below.
    if (failure->fieldsRead < 2) {
        giveUp(record);
        pumpRequests();
        return;
    }
    const std::string kind = record.object    ? tql::className(record.object->class_)
                             : record.deleted ? std::string("deleted")
                                              : std::string("<unknown>");
    satellite_.log("Regular put of " + kind + " LID:" + nodeText(lid) + " to master " + station +
                   " FAILED with error " + std::to_string(failure->error) + ", " +
                   tql::errorText(static_cast<int32_t>(failure->code)));
    // The master's object changed since the version this put was based on. The master's state
    // wins: the object is fetched over the local one, and the put ends without a retry.
    if (failure->error == 2 && failure->code == 3) {
        if (record.object) {
            const tql::property_t* masterId = record.object->findProperty(prop::masterId);
            // A version conflict needs an object on the master. If none is linked, the two sides
            // no longer agree on what exists.
            if (masterId == nullptr || masterId->is_null) {
                fail("Got ERR_CONCURRENT_UPDATE on creation");
                return;
            }
            tql::object_ref_t ref;
            masterId->getObject(ref);
            queueRefetch(toNodeId(ref.id, true), lid, record.object->version);
            putDone(record);
        } else if (record.deleted) {
            satellite_.trace("Locally deleted object (LID:" + nodeText(lid) +
                             ") updated on master (MID:" + text(record.deleted->master_id) +
                             "). Will retire");
            sendPutRequest(record,
                           queues::event_of<queues::RETIRE_DELETED>(
                               kDatabase, 0,
                               dbms::Retire_Deleted_Data{toId(lid), record.deleted->version}));
            record.modifiedAgain = false;
        } else {
            satellite_.log("Object not updated or deleted.");
            putDone(record);
        }
    } else if (failure->error == 2 && failure->code == 4 && !failure->conflictId.empty()) {
        resolveConflict(record, failure->conflictId);
    } else if (failure->error == 1) {
        fail("Synchronization lost during object propagation");
        return;
    } else {
        giveUp(record);
    }
    pumpRequests();
}

// Finds the local object behind the one that is in the way on the master and makes the put wait
// for it. The mapping is asked first, then the local deletions, because the conflicting object may
// have been deleted here while that delete has not reached the master.
void Sync::resolveConflict(PutRecord& record, const std::string& conflictText) {
    const NodeId lid = record.lid;
    const tql::id_t conflict = parseDottedNumbers(conflictText);
    satellite_.trace("Put conflicted with object mid:" + conflictText);
    NodeId blocker;
    tql::version_t version;
    if (conflict.size() == 2 && masterToLocalId(toNodeId(conflict), false, blocker, version) &&
        !blocker.null()) {
        satellite_.trace("Translated master id " + conflictText + " into local id " +
                         nodeText(blocker));
    } else {
        // Cleared because the lookup may have left something in it before the test failed.
        blocker = NodeId{};
        satellite_.trace("Unable to translate mid " + conflictText + " into a local id");
        try {
            const dbms::Return_Deleted_Data deleted = satellite_.env().getDeletedMasterId(
                dbms::Get_Deleted_MasterId_Data{conflict, mountpoint_.id});
            if (!deleted.id.empty()) {
                blocker = toNodeId(deleted.id, true);
                satellite_.trace("Conflicting object masterid " + conflictText +
                                 " is really locally deleted id " + nodeText(blocker));
            }
        } catch (const errors::remote_error& e) {
            satellite_.log("Cannot translate mid " + conflictText +
                           " to locally deleted object: " + e.message());
        }
    }
    // Waiting makes sense only for an object that is on its way to the
    // master itself; anything else would never release this one.
    if (blocker.null() || blocker == lid || put_queue_handles.count(blocker) == 0) {
        satellite_.log("Unable to find reason for conflict. Giving up on current object id " +
                       nodeText(lid));
        giveUp(record);
        return;
    }
    // With the wait in place the record stays in the queue unsent. When its count returns to zero
    // in putReply, preparePut translates and sends it again.
    put_blockers.emplace(toId(blocker), lid);
    ++record.blocking_count;
    satellite_.log("Marked local id " + nodeText(blocker) + " as blocking our current object id " +
                   nodeText(lid));
}

// Takes the database's answers for one put. The first is the read that decides the road: an object
// found is prepared for sending, none found means it was deleted and its deletion record is
// fetched. The later ones close the record after the master has answered.
void Sync::localPutReply(const NodeId& lid, queues::event& e) {
    auto it = put_queue_handles.find(lid);
    if (it == put_queue_handles.end()) error::assertFail("Did not find PUT queue handle");
    PutRecord& record = it->second;
    switch (e.type) {
        case queues::RETURN_TQL_SELECT: {
            const auto& r = static_cast<queues::event_of<queues::RETURN_TQL_SELECT>&>(e).payload;
            tql::throwIfError(r.status, r.details);
            if (r.res.size() > 1) error::assertFail("More than one result from select");
            if (r.res.size() == 1) {
                if (r.res[0]->id != toId(lid)) error::assertFail("Got wrong object");
                // Copied because the payload belongs to the event, while the object is needed
                // until the master has replied and may be prepared more than once.
                record.object = std::make_unique<tql::select_result_t>(*r.res[0]);
                preparePut(record);
                return;
            }
            satellite_.trace("Object " + nodeText(lid) + " is locally deleted");
            record.deletion = true;
            sendPutRequest(record, queues::event_of<queues::GET_DELETED>(
                                       kDatabase, 0,
                                       dbms::Get_Deleted_Data{toId(lid), mountpoint_.id}));
            return;
        }
        case queues::RETURN_DELETED:
            record.deleted = std::make_unique<dbms::Return_Deleted_Data>(
                static_cast<queues::event_of<queues::RETURN_DELETED>&>(e).payload);
            // The deletion record holds the master identifier and version that startPut sends, so
            // the put becomes ready only now.
            readyPut(lid);
            pumpRequests();
            return;
        case queues::RETURN_TQL_UPDATE: {
            const auto& r = static_cast<queues::event_of<queues::RETURN_TQL_UPDATE>&>(e).payload;
            // The object changed locally while the put was on its way, so what the master received
            // is already old. Other errors are logged and the record ends without a repetition.
            if (r.status == 3) {
                satellite_.trace("Final local update got temporary error");
                record.modifiedAgain = true;
            } else if (r.status != 0 && r.status != 16) {
                satellite_.log("Final local update got error \"" +
                               joinMessages(tql::messageTexts(r.details)) + "\"");
            }
            putDone(record);
            return;
        }
        case queues::RETURN_TQL_DELETE: {
            const auto& r = static_cast<queues::event_of<queues::RETURN_TQL_DELETE>&>(e).payload;
            if (r.status != 0)
                satellite_.log("Local retirement got error \"" +
                               joinMessages(tql::messageTexts(r.details)) + "\"");
            putDone(record);
            return;
        }
        case queues::MESSAGE_EXCEPTION: {
            const std::string& why = static_cast<queues::exevent&>(e).text;
            if (record.deletion)
                satellite_.trace("Error getting deleted grid object " + nodeText(lid) + ": " + why);
            else
                satellite_.log("Exception: " + why);
            // The record has nothing left to wait for; it ends here so that
            // a later change propagates it again.
            putDone(record);
            return;
        }
        default:
            throw error::EFatal("localPutReply got unexpected event " +
                                queues::eventTypeName(e.type));
    }
}

// --- time series -----------------------------------------------------------

void Sync::timeSeriesUpdated(const tql::id_t& id) { propagateOneTimeSeries(id); }

// Sends the whole local series of one object. Three gates come first: the id must be known, have
// no upload running and find a free slot. Then the records are read, encoded into one block of
// bytes and handed to sendTsdbChunk, whose replies drive the rest.
void Sync::propagateOneTimeSeries(const tql::id_t& id) {
    const std::string idText = text(id);
    auto known = timeseries_objects.find(id);
    if (known == timeseries_objects.end()) {
        if (sync_mode == 2) satellite_.log("propagateOneTimeSeries got unknown id " + idText);
        return;
    }
    // Two uploads of one series would mix their fragments. However many requests arrive meanwhile,
    // the set holds the id once and one more upload follows.
    if (ts_appends_active.count(id) != 0) {
        satellite_.trace("Received TSDB append request for id " + idText +
                         " while in progress - will re-issue upon completion");
        ts_appends_again.insert(id);
        return;
    }
    // A setting below 1 counts as 1. A limit of 0 would be reached with nothing running, and every
    // series would wait for good.
    const std::size_t limit =
        static_cast<std::size_t>(std::max<int64_t>(1, satellite_.config().satellite_tsdb_async));
    if (ts_appends_active.size() >= limit) {
        satellite_.trace("Received TSDB append request for id " + idText +
                         " but we are at our max. async limit");
        // A series that is waiting already is not listed twice; when its turn comes it reads the
        // data afresh, later records included.
        if (std::find(ts_appends_waiting.begin(), ts_appends_waiting.end(), id) ==
            ts_appends_waiting.end())
            ts_appends_waiting.push_back(id);
        return;
    }
    const uint32_t index = known->second.second;
    dbms::TSDB_Get_Data_Data request;
    request.id = id;
    request.index_property = index;
    request.flags = 2;
    request.raw = true;
    // From 0 to the largest signed 32-bit time, which takes in the complete series.
    request.start = 0;
    request.end = 2147483647;
    request.count = 0;
    request.offset = 0;
    dbms::Return_TSDB_Get_Data_Data data;
    try {
        data = satellite_.env().tsdbGetData(request);
    } catch (const errors::remote_error& e) {
        satellite_.log("Error getting time series from " + idText + ": " + e.message());
        return;
    }
    if (data.status != 0) {
        satellite_.log("Error getting time series from " + idText);
        return;
    }
    // One select brings the object with its children of classes 19, 2 and 20, each with the single
    // property the loop below reads.
    auto top = tql::select_node_t::create(cls::any, 4);
    top->addNext(tql::select_node_t::createWithProperties(19, {1600}, 0));
    top->addNext(tql::select_node_t::createWithProperties(2, {1600}, 0));
    top->addNext(tql::select_node_t::createWithProperties(20, {808}, 0));
    std::unique_ptr<tql::select_result_t> object =
        tqlutil::selectOne(id, std::move(top), 0, satellite_.env().database());
    if (!object) {
        satellite_.log("Could not fetch object " + idText + " in Sync::propagateOneTimeSeries()");
        return;
    }
    int32_t state = 0;
    std::string tag;
    // Children are told apart by class. When several carry a value for state or tag, the last one
    // stays; when none does, they remain 0 and empty.
    for (const auto& child : object->children) {
        if (!child) continue;
        if (child->class_ == 20) {
            if (const tql::property_t* s = child->findProperty(808); s && !s->is_null) {
                if (auto* e = dynamic_cast<const tql::property_enum_t*>(s))
                    state = static_cast<int32_t>(e->value);
                else if (auto* i = dynamic_cast<const tql::property_int_t*>(s))
                    state = i->value;
                else if (auto* u = dynamic_cast<const tql::property_uint_t*>(s))
                    state = static_cast<int32_t>(u->value);
            }
        } else if (child->class_ == 19 || child->class_ == 2) {
            if (const tql::property_t* t = child->findProperty(1600); t && !t->is_null)
                if (auto* s = dynamic_cast<const tql::property_string_t*>(t)) tag = s->value;
        }
    }
    satellite_.trace("Sending " + std::to_string(data.data.size()) + " records from " + idText +
                     " state " + std::to_string(state) + ": \"" + tag + "\"");
    append_data_t append;
    try {
        protocol::GridDataIntervalList list;
        tql::convert_out_data_intervals(list.intervals, data.data, data.data_type);
        // The series is encoded as one message and later cut by length, so a chunk may end in the
        // middle of a record and has no meaning alone.
        append.rest = protocol::encodeGridMessage(list);
        // Ends up as the time of the last record in the order they were returned, or 0 for an
        // empty series. tsdbAppendReply takes 0 to mean that there is nothing to purge.
        for (const auto& r : data.data)
            if (r) append.purgeTime = recordTime(*r);
    } catch (const protocol::EBer& e) {
        fail("Time series propagation got error: \"" + e.text() + "\"");
        return;
    }
    append.mid = text(known->second.first);
    append.index = index;
    append.dataType = data.data_type;
    append.sequence = 0;
    append.state = state;
    append.tag = tag;
    append.id = id;
    sendTsdbChunk(std::move(append));
    satellite_.trace("Initiated TSDB append for id " + idText);
}

// Sends the next piece of an upload and hands what is left to the reply callback. The argument is
// taken by value because it is cut here and then moved into that callback, which makes it the
// whole state of the upload.
void Sync::sendTsdbChunk(append_data_t append) {
    protocol::RPCARGS_tsdbAppend args;
    args.mountId = nodeText(mountpoint_.masterRootId);
    args.id = append.mid;
    args.dataType = append.dataType;
    // Exactly 16384 bytes still fit in one call. An empty series also sends one call, with no data
    // and last set.
    if (append.rest.size() <= kChunkSize) {
        args.data = std::move(append.rest);
        append.rest.clear();
    } else {
        args.data = append.rest.substr(0, kChunkSize);
        append.rest.erase(0, kChunkSize);
    }
    args.fragment = append.sequence;
    // Worked out after the cut. For 40000 bytes, fragments 0 and 1 have last unset and fragment 2
    // has it set.
    args.last = append.rest.empty();
    args.state = append.state;
    args.text = append.tag;
    args.propertyName = tql::propertyName(append.index);
    ++append.sequence;
    // Copied first, since append is moved into the first callback and the order in which the
    // arguments are evaluated is not fixed.
    const tql::id_t id = append.id;
    const int32_t handle =
        satellite_.call<protocol::RPCARGS_tsdbAppend, protocol::RPCRET_tsdbAppend>(
            mountpoint_.gid, kTsdbAppend, args,
            [this, append = std::move(append)](int32_t h, const protocol::RPCRET_tsdbAppend& r) {
                tsdbAppendReply(append, h, r);
            },
            [this, id](int32_t, int32_t code) { tsdbAppendFailed(id, grpc::errorText(code)); },
            [this, id](int32_t, const std::string& error) { tsdbAppendFailed(id, error); });
    // A later fragment replaces the handle under the same id. The map therefore counts series and
    // not calls, and a series keeps its slot until its last reply.
    ts_appends_active[id] = handle;
}

void Sync::tsdbAppendFailed(const tql::id_t& id, const std::string& error) {
    satellite_.log("TSDB append call issue failed completely: " + error);
    ts_appends_active.erase(id);
    fail("Time series migration to master failed.");
}

// Continues or ends an upload. While bytes remain, the next fragment is sent; after the last one
// the local records are purged and the slot is passed on. On a failure the remaining fragments are
// dropped, but the slot is still passed on unless the synchronisation itself is lost.
void Sync::tsdbAppendReply(const append_data_t& append, int32_t,
                           const protocol::RPCRET_tsdbAppend& result) {
    const std::string idText = text(append.id);
    // append.sequence was already raised when the fragment went out, so the number logged is that
    // of the fragment after the failed one.
    if (auto* failure = dynamic_cast<const protocol::TsdbAppendFailure*>(result.result.get())) {
        const std::string where = " before seq " + std::to_string(append.sequence) +
                                  " in TS ndx " + std::to_string(append.index) + " for object " +
                                  idText;
        if (failure->fieldsRead < 2) {
            satellite_.log("Append error: " + std::to_string(failure->code) + where);
        } else {
            satellite_.log("Append error: " + std::to_string(failure->error) + ", " +
                           std::to_string(failure->code) + where);
            if (failure->error == 1) {
                ts_appends_active.erase(append.id);
                fail("Synchronization lost during time series propagation");
                return;
            }
        }
    } else if (dynamic_cast<const protocol::TsdbAppendSuccess*>(result.result.get()) != nullptr) {
        if (!append.rest.empty()) {
            satellite_.trace("Partial TSDB append call completed, scheduling new for " + idText);
            sendTsdbChunk(append);
            return;
        }
        // With the last record at time 1000 the truncation is asked for 999.
        if (append.purgeTime != 0) {
            satellite_.trace("TSDB append completed for id " + idText +
                             " will purge local time series records");
            // The records of the last time sent stay (the truncation takes
            // those at or before its time): they go again with the next
            // upload, where the master leaves out what it holds already.
            truncateTimeSeries(append.id, append.index, append.purgeTime - 1);
        } else {
            satellite_.trace("TSDB append completed for id " + idText);
        }
    } else {
        error::assertFail("TSDB append neither failed nor succeeded?");
    }
    // Must come before the calls below. propagateOneTimeSeries would otherwise find the id still
    // active and put it back into ts_appends_again instead of sending it.
    ts_appends_active.erase(append.id);
    // The freed slot goes either to this series, if it was asked for again, or to the one that has
    // waited longest.
    if (ts_appends_again.erase(append.id) != 0) {
        satellite_.trace("TSDB append for object " + idText +
                         " was pending at completion, re-issuing right away");
        propagateOneTimeSeries(append.id);
    } else if (!ts_appends_waiting.empty()) {
        const tql::id_t next = ts_appends_waiting.front();
        ts_appends_waiting.pop_front();
        satellite_.trace("TSDB append for object " + text(next) +
                         " was rate limited - issuing now");
        propagateOneTimeSeries(next);
    }
}

// Failures are just logged: the records then stay in the local series and are sent again with the
// next upload.
void Sync::truncateTimeSeries(const tql::id_t& id, uint32_t index, int64_t time) {
    try {
        const dbms::Return_TSDB_Truncate_Old_Data_Data r =
            satellite_.env().truncateOldTsdbData(dbms::TSDB_Truncate_Old_Data_Data{id, index, time});
        if (r.status != 0) satellite_.log("Error truncating time series from " + text(id));
    } catch (const errors::remote_error& e) {
        satellite_.log("Error truncating time series from " + text(id) + ": " + e.message());
    }
}

// --- check-ins --------------------------------------------------------------

void Sync::propagateCheckin(const tql::id_t& id) {
    // Reports the last check-in time of one object to the master, behind the same gates as a time
    // series: one call per id and a limit on all. The limit is the same setting but counted
    // separately, so a value of 5 allows 5 uploads and 5 check-ins at once.
    const std::string idText = text(id);
    if (checkins_active.count(id) != 0) {
        satellite_.log("Received checkin notify request for id " + idText +
                       " while in progress - will re-issue upon completion");
        // Repeated requests collapse into one. The time is read from the database when the call is
        // made, so the single repetition carries the latest value.
        checkins_again.insert(id);
        return;
    }
    const std::size_t limit =
        static_cast<std::size_t>(std::max<int64_t>(1, satellite_.config().satellite_tsdb_async));
    if (checkins_active.size() >= limit) {
        satellite_.log("Received checkin notify request for id " + idText +
                       " but we are at our max. async limit");
        if (std::find(checkins_waiting.begin(), checkins_waiting.end(), id) ==
            checkins_waiting.end())
            checkins_waiting.push_back(id);
        return;
    }
    auto node = tql::select_node_t::createWithProperties(4, {prop::masterId}, 0);
    node->addNext(tql::select_node_t::createWithProperties(2, {prop::lastCheckin}, 0));
    std::unique_ptr<tql::select_result_t> object =
        tqlutil::selectOne(id, std::move(node), 0, satellite_.env().database());
    if (!object) {
        satellite_.log("Could not fetch object " + idText + " in Sync::propagateCheckin()");
        return;
    }
    if (object->children.empty() || !object->children.front())
        error::assertFail("Got unexpected TQL result in Sync::propagateCheckin()");
    const tql::property_t* last = object->children.front()->findProperty(prop::lastCheckin);
    if (last == nullptr || last->is_null) {
        satellite_.log("Last checkin time is NULL for " + idText + " in Sync::propagateCheckin()");
        return;
    }
    // Without a master identifier there is nothing to name the object by in the call, so the
    // check-in is not sent.
    const tql::property_t* masterId = object->findProperty(prop::masterId);
    if (masterId == nullptr || masterId->is_null) {
        satellite_.log("Property masterId is NULL for" + idText + " in Sync::propagateCheckin()");
        return;
    }
    tql::object_ref_t ref;
    masterId->getObject(ref);
    // Stays 0 if the property is neither a date nor an unsigned number.
    int64_t when = 0;
    if (auto* d = dynamic_cast<const tql::property_date_t*>(last))
        when = d->value;
    else if (auto* u = dynamic_cast<const tql::property_uint_t*>(last))
        when = u->value;
    protocol::RPCARGS_checkinNotify args;
    args.mountId = nodeText(mountpoint_.masterRootId);
    args.id = text(ref.id);
    args.checkinTime = static_cast<uint32_t>(when);
    const int32_t handle =
        satellite_.call<protocol::RPCARGS_checkinNotify, protocol::RPCRET_checkinNotify>(
            mountpoint_.gid, kCheckinNotify, args,
            [this, id](int32_t h, const protocol::RPCRET_checkinNotify& r) {
                checkinNotifyReply(id, h, r);
            },
            [this, id](int32_t, int32_t code) { checkinFailed(id, grpc::errorText(code)); },
            [this, id](int32_t, const std::string& error) { checkinFailed(id, error); });
    satellite_.trace("Initiated checkin notification for id " + idText);
    // The id may hold one handle at a time. Should one be filed already, that call is cancelled
    // and the new one takes its place.
    auto [it, inserted] = checkins_active.try_emplace(id, handle);
    if (!inserted) {
        satellite_.cancelCall(it->second);
        it->second = handle;
    }
}

void Sync::checkinFailed(const tql::id_t& id, const std::string& error) {
    satellite_.log("Checkin notification failed completely: " + error);
    checkins_active.erase(id);
    fail("Checkin notification to master failed.");
}

void Sync::checkinNotifyReply(const tql::id_t& id, int32_t,
                              const protocol::RPCRET_checkinNotify& result) {
    // Erased first, so that the repetition below is not taken for a request during a running call.
    checkins_active.erase(id);
    // A reply with fewer than two fields has no error to look at and counts as done. Error 1 ends
    // the synchronisation; others are logged, and the next check-in still gets its turn.
    if (result.fieldsRead >= 2 && result.error != 0) {
        satellite_.log("Checkin notification failed (err=" + std::to_string(result.error) + ", " +
                       std::to_string(result.code) + ")");
        if (result.error == 1) {
            fail("Synchronization lost during checkin propagation");
            return;
        }
    }
    if (checkins_again.erase(id) != 0) {
        propagateCheckin(id);
    } else if (!checkins_waiting.empty()) {
        const tql::id_t next = checkins_waiting.front();
        checkins_waiting.pop_front();
        propagateCheckin(next);
    }
}

}  // namespace gridsat
