#include "server/database/dbms/cluster_objects.h"

#include "common/errors.h"
#include "common/property.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbms/database_info.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/storage.h"

namespace dbms {

namespace {

constexpr uint32_t kVersionProperty = 1;
constexpr uint32_t kNodeTypeProperty = 3;

// What the id index holds under id before the object is made: nothing, or
// the record a deletion left, which must be older than the new object. That
// record gives way to the object (inside the caller's transaction): the id
// index holds one record per id.
void clearRemains(mdb::NodeId id, const tql::version_t& version) {
    mdb::ObjectRef at;
    try {
        at = mdb::uniqueLookup(0, id);
    } catch (const mdb::error_nomatch&) {
        return;
    }
    const mdb::ObjectBuffer record = mdb::ObjectBuffer::load(at);
    mdb::PropertyEnum<int32_t> type(kNodeTypeProperty);
    type.load(record);
    if (type.value != 0)
        error::assertFail("Object with id " + mdb::toString(id) +
                          " neither deleted nor found in all_ids maps");
    mdb::PropertyVersion stored(kVersionProperty);
    try {
        stored.load(record);
    } catch (const mdb::error_nullprop&) {
        stored.value = {};
    }
    if (!tql::versionLess(stored.value, version)) error::assertFail("Non-increasing version");
    mdb::deleteObject(at, true);
}

void ensureObject(mdb::NodeId id, mdb::NodeId parent, int32_t nodeType,
                  const tql::version_t& version, const tql::property_vector& values,
                  const std::string& className) {
    if (dbcache::idResolver().resolveNode(id)) return;
    mdb::beginTransaction();
    try {
        clearRemains(id, version);
        dbcache::createObject(parent, id, nodeType, version, values, 0);
        if (!dbcache::idResolver().resolveNode(id))
            error::assertFail(className + " not found after creation");
        mdb::endTransaction(false);
    } catch (...) {
        mdb::abortTransaction();
        throw;
    }
}

}  // namespace

void ensureClusterObjects(const tql::version_t& version, const std::string& hostName) {
    ensureObject(kClusterConfig, kRootObject, kClusterConfigType, version, {}, "ClusterConfig");
    tql::property_vector server;
    server.push_back(tql::property_string_t::create(kNameProperty, hostName));
    server.push_back(tql::property_uint_t::create(kServerNumberProperty, 1));
    ensureObject(kClusterServerConfig, kClusterConfig, kClusterServerConfigType, version, server,
                 "ClusterServerConfig");
}

}  // namespace dbms
