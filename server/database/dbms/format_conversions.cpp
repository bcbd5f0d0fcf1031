/*
 * Brings an older database up to the current format, one step at a time. convertDatabase compares
 * the stored format number with each step's target, runs the step and then writes the new number,
 * so an interrupted step runs again at the next start. The 3.2.1 step builds the mark indexes; the
 * 3.4 step walks the object tree from the root and gives each view it reaches an incident time
 * series. Rebuilding mark indexes that are explicitly null comes last, whatever the format was.
 */
#include "server/database/dbms/format_conversions.h"

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "common/property.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/mark_index.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/prop_update.h"
#include "server/database/dbcache/record_entries.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/transaction_lists.h"
#include "server/database/dbms/sync_requests.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/storage.h"

namespace dbms {

namespace {

constexpr int32_t kDomainNodeType = 1;
constexpr int32_t kViewNodeType = 3;
constexpr uint32_t kNameProperty = 51;
constexpr uint32_t kIncidentSeriesProperty = 2601;

int32_t nodeTypeOf(const mdb::ObjectBuffer& record) {
    mdb::PropertyEnum<int32_t> nodeType(dbcache::kNodeTypeProperty);
    nodeType.load(record);
    return nodeType.value;
}

// Gathers the children into a vector first, so no index iterator is open while the caller converts
// them and stores records.
std::vector<mdb::ObjectRef> childrenOf(const mdb::ObjectBuffer& record) {
    mdb::PropertyNodeId id(dbcache::kIdProperty);
    id.load(record);
    std::vector<mdb::ObjectRef> out;
    for (mdb::IndexIterator it = mdb::findNonUnique(dbcache::kParentIndex, id.value); it.onEntry();
         ++it)
        out.push_back(it.value());
    return out;
}

// A view's transaction: aborted unless it was committed. The commit does
// not wait for the disk: a view whose commit a crash takes back is simply
// converted again at the next start.
class ViewTransaction {
  public:
    ViewTransaction() { mdb::beginTransaction(); }
    ~ViewTransaction() {
        if (open_) mdb::abortTransaction();
    }
    void commit() {
        // Cleared before the transaction is ended, so the destructor does not abort a transaction
        // that endTransaction has already been asked to end.
        open_ = false;
        mdb::endTransaction(true);
    }
    ViewTransaction(const ViewTransaction&) = delete;
    ViewTransaction& operator=(const ViewTransaction&) = delete;

  private:
    bool open_ = true;
};

// The record at ref with the series property set, through the object's
// handler when the cache holds one.
void storeSeries(mdb::ObjectRef ref, uint32_t series) {
    dbcache::StoredSeries value(kIncidentSeriesProperty, series);
    if (dbcache::ObjectHandler* cached = dbcache::cacheFindByRef(ref)) {
        dbcache::PropUpdate::put(std::make_unique<dbcache::StoredSeries>(value)).commit(*cached);
        return;
    }
    mdb::ObjectBuffer record = mdb::Object::beginUpdate(ref);
    record.setProperty(value, true);
    mdb::storeObject(record);
}

void convertView(mdb::ObjectRef ref, const mdb::ObjectBuffer& record) {
    mdb::PropertyString name(kNameProperty);
    name.load(record);
    log_message("Converting view " + name.value, 0);
    // A view that already has the property is left alone. This makes the step repeatable: if a run
    // stopped after 40 of 100 views, the next one creates series for the remaining 60 only.
    if (dbcache::valueEntry(record, kIncidentSeriesProperty) != nullptr) return;
    // One transaction for each view, so a failure takes back the current view and keeps those
    // committed before it.
    ViewTransaction transaction;
    const uint32_t series = createTimeseries(defaultLayouts().incident);
    // Should the view's transaction not commit, its series goes again.
    dbcache::onAbort([series] { deleteTimeseries(series); });
    // Comes after the abort action is registered, so an exception thrown here also removes the new
    // series.
    storeSeries(ref, series);
    transaction.commit();
}

// Recurses through domains only. A view is converted and not searched further, and any other node
// type ends its branch, so a view is reached only if every node above it is a domain.
void convertViewsBelow(mdb::ObjectRef ref) {
    const mdb::ObjectBuffer record = mdb::ObjectBuffer::load(ref);
    const int32_t nodeType = nodeTypeOf(record);
    if (nodeType == kViewNodeType) {
        convertView(ref, record);
        return;
    }
    if (nodeType != kDomainNodeType) return;
    for (mdb::ObjectRef child : childrenOf(record)) convertViewsBelow(child);
}

}  // namespace

void convertTo321() {
    log_message("Converting database format to 3.2.1, this may take a while..", 0);
    dbcache::buildMarkIndex(dbcache::kActiveMarkProperty);
    dbcache::buildMarkIndex(dbcache::kInheritsMarkProperty);
    log_message("Conversion done", 0);
    // Both indexes must have been built before they are verified.
    dbcache::verifyMarkIndexes();
}

void convertTo34() {
    log_message("Converting database format to 3.4", 0);
    convertViewsBelow(mdb::uniqueLookup(dbcache::kIdIndex, kRootObject));
    log_message("Conversion done", 0);
}

// Tells three states of the root's index property apart: a value that loads means the index
// exists, an implicit null leaves it as it is, and only an explicit null falls out of the try
// block to the rebuild.
void recreateMarkIndexes() {
    for (uint32_t m : {dbcache::kActiveMarkProperty, dbcache::kInheritsMarkProperty}) {
        // Looked up and loaded anew for each mark, so the second pass does not work on a copy read
        // before the first rebuild.
        const mdb::ObjectBuffer root =
            mdb::ObjectBuffer::load(mdb::uniqueLookup(dbcache::kIdIndex, kRootObject));
        mdb::PropertyMarkIndex value(m);
        try {
            value.load(root);
            continue;
        } catch (const mdb::error_explicit_nullprop&) {
        } catch (const mdb::error_implicit_nullprop&) {
            continue;
        }
        const std::string name = tql::propertyName(m);
        log_message("Recreating index " + name + ", this may take a while...", 0);
        dbcache::buildMarkIndex(m);
        log_message("Finished recreating index " + name, 0);
    }
}

void convertDatabase(DatabaseInfo& info) {
    // Refused before anything is written, so the database stays as it was.
    if (info.formatNumber < kOldestFormat)
        throw error::EFatal(
            "Database format older than 3.0.3, please upgrade to Kelvun 3.0.3 first.");
    // This step converts no data and only raises the number.
    if (info.formatNumber < kFormat7) {
        info.formatNumber = kFormat7;
        writeDatabaseInfo(info);
    }
    // The tests are separate and not an else chain: a database below kFormat321 passes through
    // this step and the next in the same call.
    if (info.formatNumber < kFormat321) {
        convertTo321();
        // The number is raised only after the conversion returns; written earlier, it would make
        // the next start skip a conversion that had not finished.
        info.formatNumber = kFormat321;
        writeDatabaseInfo(info);
    }
    if (info.formatNumber < kCurrentFormat) {
        convertTo34();
        info.formatNumber = kCurrentFormat;
        writeDatabaseInfo(info);
    }
    recreateMarkIndexes();
}

}  // namespace dbms
