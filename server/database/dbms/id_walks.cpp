/*
 * Serves the requests that step through stored objects by id or by master id, one reply per
 * request. The id handlers turn an index key into a trace through pathToRoot, and answerWithObject
 * then adds origin and version. The walking handlers pass over keys whose trace comes out empty,
 * while a trace request treats a cycle of parents as an error. The master id handlers differ only
 * in where their iterator starts, and answerMasterId does the rest, falling back on the raw record
 * when no object resolves.
 */
#include "server/database/dbms/id_walks.h"

#include <optional>
#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbms/database_info.h"
#include "server/database/dbms/tql_requests.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/property.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/object_handler.h"
#include "server/database/tqlengine/parent_walk.h"
#include "server/database/tqlengine/property_map.h"

namespace dbms {

namespace {

// Stored through a cast to uint32_t, so an entry holds 4294967295 until pathToRoot writes the real
// class number.
constexpr int32_t kUnknownClass = -1;
constexpr uint32_t kMountPointIdProperty = 63;
constexpr uint32_t kMasterBuildProperty = 3804;
constexpr uint32_t kSlaveBuildProperty = 3805;

// The result refers into the event itself, so it may be used only while the event lives.
template <queues::event_t Type>
const typename queues::event_of<Type>::payload_type& requestOf(queues::event& e) {
    auto* m = dynamic_cast<queues::event_of<Type>*>(&e);
    if (m == nullptr) error::assertFail("dynamic cast failed");
    return m->payload;
}

// The trace's path from the root down to its one entry (empty when that
// names no object); the text of the refusal when the entry's parents form
// a cycle.
std::optional<std::string> pathToRoot(IdTrace& trace) {
    // trace.back() on an empty vector is undefined, so this test has to come before the first use.
    if (trace.empty()) error::assertFail("Empty ID given to fillin_id_path_to_root");
    // Tested before the resolve, so this id is not looked up at all and looks to the callers like
    // an object that cannot be reported.
    if (trace.back().id == mdb::toId(kDatabaseInfo)) {
        trace.clear();
        return std::nullopt;
    }
    try {
        tqlengine::TqlObjectHandlerRef h = tqlengine::resolveId(trace.back().id);
        if (!h) {
            trace.clear();
            return std::nullopt;
        }
        // The object's own class is filled in here because the loop below adds only what walk.up()
        // reaches, which are the ancestors.
        trace.back().class_ = h->classNumber();
        tqlengine::ParentWalk walk(*h);
        while (walk.up()) {
            dbms::trace_entry_t entry;
            entry.id = walk.current().id();
            entry.class_ = walk.current().classNumber();
            // Inserting at the front turns the upward walk into root-first order: for C below B
            // below A the trace grows as [C], [B, C], [A, B, C].
            trace.insert(trace.begin(), std::move(entry));
        }
        // A cycle ends the loop just as reaching the top does, so it is told apart afterwards. The
        // ancestors gathered so far are dropped, and the text goes back as a value so that each
        // caller can choose between throwing and skipping.
        if (walk.cycled()) {
            trace.clear();
            return walk.cycleText();
        }
        return std::nullopt;
    } catch (const errors::tql& x) {
        // Only query errors are translated; they leave as an exception even on the paths that skip
        // cycles, so they end a walk.
        throw errors::db_anomaly("Cannot Get_First_ID; TQL: " + x.message());
    }
}

// A trace of the index key, completed; empty when the key names nothing
// to report, as when its parents form a cycle.
IdTrace traceOf(mdb::NodeId key) {
    // The cycle text is discarded below because the cleared trace already tells the caller that
    // there is nothing to report.
    IdTrace trace(1);
    trace[0].id = mdb::toId(key);
    trace[0].class_ = uint32_t(kUnknownClass);
    (void)pathToRoot(trace);
    return trace;
}

// The first entry of the id index above key whose object can be
// reported, its trace in trace; false when the entries run out first.
bool firstReportableAfter(mdb::NodeId key, IdTrace& trace) {
    // The key moves on to each entry found, so every round searches past the last one and the loop
    // ends with the index. With keys 10, 12 and 15, a start at 10 and 12 in a cycle, the first
    // round rejects 12 and the second returns 15.
    for (;;) {
        mdb::FullIndexIterator it = mdb::uniqueFindAfter(dbcache::kIdIndex, key);
        // A further round starts only after an empty trace, so on false the trace is empty
        // provided the caller passed an empty one.
        if (it.atEnd()) return false;
        key = it.key();
        trace = traceOf(key);
        if (!trace.empty()) return true;
    }
}

// The trace must not be empty, since its last entry names the object whose version is read.
void answerWithObject(dbms::Return_ID_Data& answer, IdTrace trace) {
    // The parameter is moved from here, so the id below has to be read from the answer and not
    // from trace.
    answer.id_trace = std::move(trace);
    IdVersionOutputs out;
    out.origin = &answer.origin;
    answer.obj_ver = get_id_version(answer.id_trace.back().id, out);
}

// An iterator over the whole of a non-unique index at the first entry
// whose key is above k.
mdb::FullIndexIterator firstKeyAbove(uint32_t index, mdb::NodeId k) {
    mdb::IndexIterator near = mdb::findNonUnique(index, k);
    mdb::LeafPosition position = std::move(near.position());
    // The leaf is tested first because blockKeys reads its data.
    if (!position.leaf || mdb::blockKeys(position.leaf.data.get(), true) == 0)
        return mdb::FullIndexIterator(mdb::indexStore(), mdb::LeafPosition{});
    // The search stands in the leaf where k belongs; entries of keys up to
    // k may come before and after it there.
    position.index = 0;
    // Starting at the front of the leaf and skipping makes duplicates harmless: with keys 3, 5, 5,
    // 8 and k = 5 the loop passes 3 and both 5s and stops at 8.
    mdb::FullIndexIterator it(mdb::indexStore(), std::move(position));
    while (!it.atEnd() && it.key() <= k) ++it;
    return it;
}

// The ids and versions are filled in only when nodeType is 0, so nodeType has to be tested before
// they are used.
struct RecordRemains {
    int32_t nodeType = -1;
    mdb::NodeId mountPoint;
    mdb::NodeId id;
    tql::version_t version;
    tql::version_t masterVersion;
};

// What the answer needs of a stored record that has no object.
RecordRemains remainsOf(mdb::ObjectRef ref) {
    const mdb::ObjectBuffer record = mdb::ObjectBuffer::load(ref);
    RecordRemains r;
    mdb::PropertyEnum<int32_t> nodeType(dbcache::kNodeTypeProperty);
    nodeType.load(record);
    r.nodeType = nodeType.value;
    // Any other node type is refused by the caller, so the remaining properties need not be read.
    if (r.nodeType != 0) return r;
    mdb::PropertyNodeId mountPoint(kMountPointIdProperty);
    mdb::PropertyNodeId id(dbcache::kIdProperty);
    mdb::PropertyVersion version(dbcache::kVersionProperty);
    mdb::PropertyVersion masterVersion(dbcache::kMasterVersionProperty);
    mountPoint.load(record);
    id.load(record);
    version.loadCompat(record);
    masterVersion.loadCompat(record);
    r.mountPoint = mountPoint.value;
    r.id = id.value;
    r.version = version.value;
    r.masterVersion = masterVersion.value;
    return r;
}

// The answer for the master id at the iterator, as far as it belongs to
// the mount point.
void answerMasterId(mdb::FullIndexIterator it, const tql::id_t& mountPointId,
                    queues::event_of<queues::RETURN_MASTERID>& reply) {
    auto& answer = reply.payload;
    // With no entry left the reply still goes out, its payload untouched, so the requester is not
    // left waiting.
    if (it.atEnd()) {
        sendMessage(reply);
        return;
    }
    // Copied out because the iterator moves on while the loop compares against this key. Several
    // copies can share one master id: if the first lies below mount point A and the second below
    // B, a request for B passes over the first and answers with the second.
    const mdb::NodeId master = it.key();
    answer.master_id = mdb::toId(master);
    const mdb::NodeId mountPoint = mdb::toNodeId(mountPointId, true);
    for (; !it.atEnd() && it.key() == master; ++it) {
        const mdb::ObjectRef ref = it.value();
        mdb::NodeId local;
        {
            // The entry names a record; the object behind it, if any, by
            // its id.
            mdb::PropertyNodeId id(dbcache::kIdProperty);
            id.load(mdb::ObjectBuffer::load(ref));
            local = id.value;
        }
        tqlengine::TqlObjectHandlerRef object = dbcache::idResolver().resolveNode(local);
        if (object) {
            tqlengine::TqlObjectHandlerRef mount = object->acquireAncestor(classid::MountPoint);
            if (!mount) {
                log_message("Object " + tql::id_t::toString(object->id()) +
                                " has masterId, but does not have MountPoint ancestor",
                            0);
                // Such an object cannot be assigned to a mount point, so the next entry of the
                // same key gets its turn.
                continue;
            }
            if (mount->id() != mountPointId) continue;
            answer.id = object->id();
            IdVersionOutputs out;
            out.locallyModified = &answer.locally_modified;
            out.masterVersion = &answer.master_ver;
            out.masterBuild = &answer.master_build;
            out.slaveBuild = &answer.slave_build;
            answer.obj_ver = get_id_version(answer.id, out);
            sendMessage(reply);
            return;
        }
        // Reached only when the id resolves to no object. There are no ancestors to ask then, so
        // the mount point comes from the record itself.
        const RecordRemains remains = remainsOf(ref);
        if (remains.nodeType != 0 || remains.mountPoint != mountPoint) continue;
        answer.id = mdb::toId(remains.id);
        answer.obj_ver = remains.version;
        answer.master_ver = remains.masterVersion;
        // Set outright, as there is no object from which get_id_version could read these values.
        answer.locally_modified = true;
        answer.master_build = 0;
        answer.slave_build = 0;
        sendMessage(reply);
        return;
    }
    // No copy with this key belongs to the mount point. The reply still carries master_id, so the
    // requester can ask for the next one from there.
    answer.skip_this = true;
    sendMessage(reply);
}

uint32_t unsignedOf(const tql::property_map& map, uint32_t id) {
    const auto* value = tql::presentValue<tql::property_uint_t>(map, id);
    return value != nullptr ? value->value : 0;
}

}  // namespace

void fillin_id_path_to_root(IdTrace& trace) {
    if (std::optional<std::string> cycle = pathToRoot(trace))
        throw errors::db_anomaly("Cannot Get_First_ID; TQL: " + *cycle);
}

tql::version_t get_id_version(const tql::id_t& id, const IdVersionOutputs& out) {
    tqlengine::TqlObjectHandlerRef h = tqlengine::resolveId(id);
    if (!h)
        error::assertFail("No object with id " + tql::id_t::toString(id) + " in get_id_version");
    if (out.origin != nullptr) *out.origin = h->tqlOrigin();
    // The properties are encoded only when one of these outputs is wanted; a caller that asks for
    // the origin alone is spared that work.
    if (out.locallyModified || out.masterVersion || out.masterBuild || out.slaveBuild) {
        const tql::property_map map = tqlengine::encodeProperties(
            *h, {dbcache::kCopyVersionProperty, dbcache::kMasterVersionProperty,
                 kMasterBuildProperty, kSlaveBuildProperty});
        if (out.locallyModified != nullptr) {
            // Looked up with find and not presentValue, because here the null flag itself is the
            // answer.
            auto copy = map.find(dbcache::kCopyVersionProperty);
            if (copy != map.end() && copy->second) *out.locallyModified = copy->second->is_null;
        }
        if (out.masterVersion != nullptr)
            if (const auto* v = tql::presentValue<tql::property_version_t>(
                    map, dbcache::kMasterVersionProperty))
                *out.masterVersion = v->value;
        if (out.masterBuild != nullptr) *out.masterBuild = unsignedOf(map, kMasterBuildProperty);
        if (out.slaveBuild != nullptr) *out.slaveBuild = unsignedOf(map, kSlaveBuildProperty);
    }
    return h->tqlVersion();
}

void ev_get_trace(queues::event& e) {
    const auto& request = requestOf<queues::GET_TRACE>(e);
    queues::event_of<queues::RETURN_TRACE> reply(e.dest, e.inresponse);
    IdTrace trace(1);
    trace[0].id = request.id;
    trace[0].class_ = uint32_t(kUnknownClass);
    fillin_id_path_to_root(trace);
    // An object that does not resolve is answered with an unfilled reply, not with an error.
    if (!trace.empty()) answerWithObject(reply.payload, std::move(trace));
    sendMessage(reply);
}

void ev_get_first_id(queues::event& e) {
    (void)requestOf<queues::GET_FIRST_ID>(e);
    queues::event_of<queues::RETURN_ID> reply(e.dest, e.inresponse);
    mdb::NodeId candidate;
    {
        mdb::FullIndexIterator it = mdb::beginFullIndex(dbcache::kIdIndex);
        // An empty index is an error here, whereas running out of entries in ev_get_next_id is the
        // normal end of the walk.
        if (it.atEnd()) throw errors::db_anomaly("Cannot Get_First_ID; invalid iterator");
        candidate = it.key();
    }
    // The first key is tried on its own because firstReportableAfter looks only at keys above the
    // one it is given.
    IdTrace trace = traceOf(candidate);
    if (trace.empty() && !firstReportableAfter(candidate, trace))
        throw errors::db_anomaly("No suitable first ID!");
    answerWithObject(reply.payload, std::move(trace));
    sendMessage(reply);
}

void ev_get_next_id(queues::event& e) {
    const auto& request = requestOf<queues::GET_NEXT_ID>(e);
    queues::event_of<queues::RETURN_ID> reply(e.dest, e.inresponse);
    IdTrace trace;
    // The requested id serves only as a position and is not resolved here. At the end of the index
    // the reply goes out without an object.
    if (firstReportableAfter(mdb::toNodeId(request.id), trace))
        answerWithObject(reply.payload, std::move(trace));
    sendMessage(reply);
}

void ev_get_first_masterid(queues::event& e) {
    const auto& request = requestOf<queues::GET_FIRST_MASTERID>(e);
    queues::event_of<queues::RETURN_MASTERID> reply(e.dest, e.inresponse);
    answerMasterId(mdb::beginFullIndex(dbcache::kMasterIdIndex), request.mountpoint_id, reply);
}

void ev_get_next_masterid(queues::event& e) {
    const auto& request = requestOf<queues::GET_NEXT_MASTERID>(e);
    queues::event_of<queues::RETURN_MASTERID> reply(e.dest, e.inresponse);
    const mdb::NodeId after = mdb::toNodeId(request.master_id);
    // Starting above the key steps over all copies that share the master id just answered, so each
    // request moves on by one master id.
    answerMasterId(firstKeyAbove(dbcache::kMasterIdIndex, after), request.mountpoint_id, reply);
}

}  // namespace dbms
