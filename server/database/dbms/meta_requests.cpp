/*
 * Fills the query engine's registries at start-up and answers requests that read names, class
 * numbers or the records left by deleted objects. Each handler takes a generic event, checks its
 * dynamic type, and sends a reply that carries over the request's dest and inresponse. The two
 * deleted-object handlers find records through an index, read them with the small property
 * helpers, and take node type 0 as the mark of a deleted object. They send a reply only once their
 * checks and reads have passed, and otherwise leave by exception.
 */
#include "server/database/dbms/meta_requests.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "server/database/dbcache/agent_check_states.h"
#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbms/subscription_update.h"
#include "server/database/dbms/tql_requests.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/property.h"
#include "server/database/tqlengine/engine.h"
#include "server/database/tqlengine/layout.h"
#include "server/database/tqlengine/meta_info.h"

namespace dbms {

namespace {

// The pointer form of dynamic_cast yields null on a mismatch instead of throwing, so the failure
// can name both the actual and the expected type. The result refers to e itself, so a payload
// reference taken from it is valid only as long as e.
template <queues::event_t Type>
queues::event_of<Type>& checkedEvent(queues::event& e) {
    auto* m = dynamic_cast<queues::event_of<Type>*>(&e);
    if (m == nullptr)
        error::assertFail("checked_cast failed, " + queues::eventTypeName(e.type) +
                          " should have been " + queues::eventTypeName(Type));
    return *m;
}

// The same type check for requests whose payload the handlers do not read, hence no typed
// reference is returned.
template <queues::event_t Type>
void checkNameRequest(queues::event& e) {
    if (dynamic_cast<queues::event_of<Type>*>(&e) == nullptr)
        error::assertFail("dynamic cast failed");
}

// Turns a null property into the error type that the lookups raise for their other failures. Being
// noreturn, it lets the helpers' catch blocks end here without a value to return.
[[noreturn]] void missingProperties() {
    throw errors::db_anomaly("Deleted object not containing needed properties");
}

// What a lookup reads of a record.
struct DeletedRecord {
    int32_t nodeType = 0;
    mdb::NodeId id;
    mdb::NodeId mountPoint;
    mdb::NodeId masterId;
    tql::version_t version;
    tql::version_t masterVersion;
};

// Read apart from the other properties because the callers decide on it first. A null node type
// raises an error and is never taken for 0, so an incomplete record cannot pass as a deleted one.
int32_t nodeTypeOf(const mdb::ObjectBuffer& record) {
    mdb::PropertyEnum<int32_t> nodeType(dbcache::kNodeTypeProperty);
    try {
        nodeType.load(record);
    } catch (const mdb::error_nullprop&) {
        missingProperties();
    }
    return nodeType.value;
}

// The callers ask for this only after the node type proved to be 0, so a live record is never
// rejected for lacking a mount point.
mdb::NodeId mountPointOf(const mdb::ObjectBuffer& record) {
    mdb::PropertyNodeId mountPoint(dbcache::kMountPointProperty);
    try {
        mountPoint.load(record);
    } catch (const mdb::error_nullprop&) {
        missingProperties();
    }
    return mountPoint.value;
}

// id, version, masterId and masterVersion of a record.
DeletedRecord remainsOf(const mdb::ObjectBuffer& record) {
    DeletedRecord r;
    mdb::PropertyNodeId id(dbcache::kIdProperty);
    mdb::PropertyVersion version(dbcache::kVersionProperty);
    mdb::PropertyNodeId masterId(dbcache::kMasterIdProperty);
    mdb::PropertyVersion masterVersion(dbcache::kMasterVersionProperty);
    // One null property among the four rejects the whole record. The result is filled after the
    // last load, so no half-read record reaches a caller.
    try {
        id.load(record);
        version.loadCompat(record);
        masterId.load(record);
        masterVersion.loadCompat(record);
    } catch (const mdb::error_nullprop&) {
        missingProperties();
    }
    r.id = id.value;
    r.version = version.value;
    r.masterId = masterId.value;
    r.masterVersion = masterVersion.value;
    return r;
}

}  // namespace

void buildMetaInformation(const std::string& layoutPath, const std::string& reportGenerator) {
    tqlengine::initEngine();
    (new tqlengine::ClusterInfoHandler(reportGenerator))->registerSingleton();
    (new tqlengine::MetaInfoHandler())->registerSingleton();
    installSimpleSubscriptionHooks();
    // Emptied before the loop, so that the registry starts from nothing if the build runs more
    // than once in a process.
    tqlengine::clearEnumerationRegistry();
    for (const dbcache::EnumerationInfo& info : dbcache::enumerations()) {
        // An entry without a name has nothing to be published under; its values are passed over
        // with it.
        if (info.name == nullptr) continue;
        // The handler gets all its values before it is registered. Nothing here deletes it or
        // keeps the pointer afterwards.
        auto* handler = new tqlengine::EnumerationHandler(info.code, info.name);
        for (const dbcache::EnumerationValue& v : info.values) handler->addValue(v.value, v.text);
        tqlengine::registerEnumeration(handler);
    }
    dbcache::initAgentCheckStateTexts();
    // The layout file is read whatever the log level; only the message about the count depends on
    // kLogDbmsDebug.
    const size_t classes = tqlengine::readLayoutFile(layoutPath);
    if (logEnabled(kLogDbmsDebug))
        log_message("Found " + std::to_string(classes) + " class layout definitions",
                    kLogDbmsDebug);
}

void ev_get_tql_class_names(queues::event& e) {
    checkNameRequest<queues::GET_TQL_CLASS_NAMES>(e);
    queues::event_of<queues::RETURN_TQL_CLASS_NAMES> r(e.dest, e.inresponse);
    std::vector<std::string> names;
    tqlengine::copyClassNames(names);
    r.payload.names.assign(names.begin(), names.end());
    sendMessage(r);
}

void ev_get_tql_property_names(queues::event& e) {
    checkNameRequest<queues::GET_TQL_PROPERTY_NAMES>(e);
    queues::event_of<queues::RETURN_TQL_PROPERTY_NAMES> r(e.dest, e.inresponse);
    std::vector<std::pair<uint32_t, std::string>> names;
    tqlengine::copyPropertyNames(names);
    // Bound by non-const reference so that each string can be moved into the reply. The local
    // vector holds moved-from names afterwards and is not used again.
    for (auto& [id, name] : names) {
        dbms::Tql_Property_Name n;
        n.id = id;
        n.name = std::move(name);
        r.payload.names.push_back(std::move(n));
    }
    sendMessage(r);
}

void ev_get_tql_reparentable_classes(queues::event& e) {
    checkNameRequest<queues::GET_TQL_REPARENTABLE_CLASSES>(e);
    queues::event_of<queues::RETURN_TQL_REPARENTABLE_CLASSES> r(e.dest, e.inresponse);
    // Here the payload is itself the container, with no names member as in the two replies above.
    for (uint32_t c : dbcache::reparentableClasses()) r.payload.insert(c);
    sendMessage(r);
}

// The order of the checks decides which error the requester sees: the record must exist, then be
// deleted, then belong to the given mount point, and only then must its remaining properties be
// present.
void ev_get_deleted(queues::event& e) {
    const auto& request = checkedEvent<queues::GET_DELETED>(e).payload;
    const std::string idText = tql::id_t::toString(request.id);
    const mdb::NodeId id = mdb::toNodeId(request.id);
    mdb::ObjectRef ref;
    try {
        ref = mdb::uniqueLookup(dbcache::kIdIndex, id);
    } catch (const mdb::error_nomatch&) {
        throw errors::db_anomaly("Given ID not found");
    }
    // Absence can show in two ways, as error_nomatch from the lookup or as a null reference; both
    // end before a load is tried.
    if (ref.isNull()) throw errors::db_anomaly("Given ID " + idText + " not found");
    const mdb::ObjectBuffer record = mdb::ObjectBuffer::load(ref);
    const int32_t nodeType = nodeTypeOf(record);
    // A non-zero type means the record itself was not marked deleted. If the resolver still finds
    // the node, the object is alive: type 1 gives "does not refer to a deleted object, but 1". If
    // it does not, the record is still stored but its node no longer resolves, which is reported
    // as a cascading delete.
    if (nodeType != 0) {
        if (dbcache::idResolver().resolveNode(id))
            throw errors::db_anomaly("Given ID " + idText +
                                     " does not refer to a deleted object, but " +
                                     std::to_string(nodeType));
        throw errors::db_anomaly("Given ID " + idText + " not found (cascading delete)");
    }
    if (mountPointOf(record) != mdb::toNodeId(request.mountpoint))
        throw errors::db_anomaly("Deleted object " + idText + " belongs to other MountPoint than " +
                                 tql::id_t::toString(request.mountpoint));
    const DeletedRecord remains = remainsOf(record);
    queues::event_of<queues::RETURN_DELETED> r(e.dest, e.inresponse);
    // The request's id was the lookup key, so it is sent back as it came.
    r.payload.id = request.id;
    r.payload.version = remains.version;
    r.payload.master_id = mdb::toId(remains.masterId);
    r.payload.master_version = remains.masterVersion;
    sendMessage(r);
}

// Several records can share a master id, so this walks the matching index entries and answers with
// the first that is deleted and under the requested mount point. At most one reply is sent.
void ev_get_deleted_masterid(queues::event& e) {
    const auto& request = checkedEvent<queues::GET_DELETED_MASTERID>(e).payload;
    const mdb::NodeId masterId = mdb::toNodeId(request.master_id);
    const mdb::NodeId mountPoint = mdb::toNodeId(request.mountpoint);
    std::optional<mdb::IndexIterator> it;
    try {
        it.emplace(mdb::findNonUnique(dbcache::kMasterIdIndex, masterId));
    } catch (const mdb::error_nomatch&) {
        throw errors::db_anomaly("Given masterId not found");
    }
    // The walk ends at the first entry with another key or at the end of the index. With three
    // matches of type 7, type 0 under another mount point, and type 0 under the right one, the
    // first two are skipped and the third is answered.
    for (; it->onEntry() && it->key() == masterId; ++*it) {
        const mdb::ObjectBuffer record = mdb::ObjectBuffer::load(it->value());
        // A live object or a foreign mount point is no error here, unlike in ev_get_deleted, since
        // a later entry may still fit.
        if (nodeTypeOf(record) != 0) continue;
        if (mountPointOf(record) != mountPoint) continue;
        const DeletedRecord remains = remainsOf(record);
        queues::event_of<queues::RETURN_DELETED> r(e.dest, e.inresponse);
        r.payload.id = mdb::toId(remains.id);
        r.payload.version = remains.version;
        r.payload.master_id = request.master_id;
        r.payload.master_version = remains.masterVersion;
        sendMessage(r);
        return;
    }
    // Reached when no entry fitted. The message is the same whether the matches were live or
    // deleted under another mount point.
    throw errors::db_anomaly("Given masterId " + tql::id_t::toString(request.master_id) +
                             " does not refer to a deleted object");
}

}  // namespace dbms
