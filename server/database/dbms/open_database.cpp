#include "server/database/dbms/open_database.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/logging.h"
#include "common/syserror.h"
#include "queues/qdialog.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/storage.h"

namespace dbms {

namespace {

// Property numbers of the root record.
constexpr uint32_t kIdProperty = 0;
constexpr uint32_t kVersionProperty = 1;
constexpr uint32_t kParentIdProperty = 2;
constexpr uint32_t kNodeTypeProperty = 3;
constexpr uint32_t kNameProperty = 51;
constexpr uint32_t kInfoUrlProperty = 512;
constexpr dbcache::node_type_t kDomainNodeType = 1;

mdb::ObjectRef writeRootObject() {
    mdb::SerializationCache& cache = mdb::engine().serializationCache;
    cache.reset();
    mdb::PropertyNodeId(kIdProperty, kRootObject).serialize(cache);
    mdb::PropertyNodeId(kParentIdProperty, mdb::NodeId{}).serialize(cache);
    mdb::PropertySomething32<unsigned int, 1>(kVersionProperty, 0).serialize(cache);
    mdb::PropertyEnum<dbcache::node_type_t>(kNodeTypeProperty, kDomainNodeType).serialize(cache);
    mdb::PropertyString(kNameProperty, "Root domain").serialize(cache);
    mdb::PropertyString(kInfoUrlProperty, "").serialize(cache);
    return mdb::storeSerialized(mdb::ObjectRef{});
}

mdb::ObjectRef findRoot() { return mdb::uniqueLookup(0, kRootObject); }

// Builds a missing index from the root, between its two log lines.
void buildMissing(uint32_t index, const char* name, mdb::ObjectRef root) {
    log_message(std::string(name) + " index is missing from your database - will build...", 0);
    mdb::reindexTree(root, index);
    log_message(std::string(name) + " index construction complete. Resuming operations.", 0);
}

}  // namespace

mdb::ObjectRef checkRootAndIndexes(const DatabaseInfo& info) {
    mdb::ObjectRef root;
    try {
        root = findRoot();
    } catch (const mdb::error_nomatch&) {
        log_message("No root object found - will create.", 0);
        root = writeRootObject();
    }

    if (mdb::initOptionalIndex(kActiveParentIdIndex)) {
        buildMissing(kActiveParentIdIndex, "Active ParentId", root);
    } else if (mdb::indexHasAliasing(kActiveParentIdIndex)) {
        log_message("Active parent ID index pointer aliasing detected. Will correct.", 0);
        // Only the root block goes: the aliased pointers below it may name
        // blocks that are not the index's. What the index owned is freed as
        // unreachable when it is created again.
        mdb::dropIndex(kActiveParentIdIndex, false);
        log_message("Will re-create active parent ID index without pointer aliasing.", 0);
        root = findRoot();
        if (!mdb::initOptionalIndex(kActiveParentIdIndex)) {
            log_message(
                "Odd... We just removed the active parent id index, but it does not need "
                "re-creation.",
                0);
            throw error::syserror("Deleted index not deleted.");
        }
        mdb::reindexTree(root, kActiveParentIdIndex);
        log_message("Active parent ID index pointer aliasing issue corrected.", 0);
    }
    if (mdb::initOptionalIndex(kInheritsIndex)) buildMissing(kInheritsIndex, "Inherits", root);
    if (mdb::initOptionalIndex(kMasterIdIndex)) buildMissing(kMasterIdIndex, "MasterId", root);
    if (mdb::initOptionalIndex(kAlertNotifyObjectIndex)) {
        if (info.formatNumber >= kFormat7) {
            buildMissing(kAlertNotifyObjectIndex, "AlertNotifyObject", root);
        } else {
            log_message("AlertNotifyObject index is missing from your database - creating empty",
                        0);
            // Older formats hold no such references: the empty index is
            // complete as it is.
            mdb::indexStore().publishIndexRoot(kAlertNotifyObjectIndex);
        }
    }
    return root;
}

std::vector<uint32_t> heldSeries() {
    // The property numbers first, from every class: a record is then read
    // without its class's schema, so that an object of a class this server
    // no longer knows still keeps its series.
    std::set<uint32_t> numbers;
    for (dbcache::node_type_t t = 0; t < dbcache::kNodetypeCount; ++t)
        if (const dbcache::NodetypeSchema* schema = dbcache::nodetypeSchema(t))
            for (const dbcache::PropertyEntry& e : schema->properties())
                if (e.schema->isTsdbProperty()) numbers.insert(e.number);
    std::vector<uint32_t> held;
    for (mdb::FullIndexIterator it = mdb::beginFullIndex(dbcache::kIdIndex); !it.atEnd(); ++it) {
        const mdb::ObjectBuffer record = mdb::ObjectBuffer::load(it.value());
        mdb::forEachEntry(record.record(), it.value(), [&](const uint8_t* entry, uint32_t length) {
            const uint32_t type = mdb::format::get32(entry + mdb::entry::kTypeAt);
            if (numbers.count(mdb::format::get32(entry + mdb::entry::kNumberAt)) != 0 &&
                (type & mdb::entry::kNullBit) == 0 && length >= mdb::entry::kValueAt + 4) {
                const uint32_t series = mdb::format::get32(entry + mdb::entry::kValueAt);
                if (series != dbcache::kNoSeries) held.push_back(series);
            }
            return true;
        });
    }
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    return held;
}

DatabaseInfo openDatabase(const StorageSettings& settings,
                          std::span<const dbcache::ClassFactory> factories,
                          const ServerVariables& ask) {
    dbcache::initClassSchemas(factories);
    // The schemas create their series with these layouts: they are in
    // place before the conversions and the first request write objects.
    const DefaultLayouts& layouts = defaultLayouts();
    dbcache::StandardLayouts& standard = dbcache::standardLayouts();
    standard.continuous = layouts.type1;
    standard.state = layouts.type2;
    standard.uptime = layouts.type3;
    standard.incident = layouts.incident;
    standard.incidentOther = layouts.largeIncident;
    mdb::setBufferCacheCapacity(settings.bufferBlocks);
    mdb::openBlockFile(settings.blockFile);
    mdb::readHeader(settings.journalFile.empty() ? nullptr : settings.journalFile.c_str());
    // Nothing is written before the files are checked, nor before every
    // other store's checks have passed.
    mdb::checkStorage();
    queues::storesChecked();
    mdb::initStorage();
    mdb::initIndexes();
    DatabaseInfo info = readDatabaseInfo(ask);
    checkRootAndIndexes(info);
    return info;
}

}  // namespace dbms
