/*
 * Turns a seed and a step number into one operation on the object tree, runs it through the object
 * handlers, and applies its expected effect to an in-memory model that the stored records are
 * later checked against. The model and the database never exchange results: ids, names, versions
 * and series blocks are all computed from the step number, so both sides arrive at the same
 * values. crashStep depends on which objects are live, so applyToModel must have taken in step k
 * before step k+1 is chosen. openCrashWorld has to come before runStep and compareWithModel, which
 * use the resolver and the indexes.
 */
#include "tests/server/database/dbcache/object_crash_workload.h"

#include <random>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/mark_index.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/storage.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbcache/object_model_fixture.h"

namespace objtest {

namespace {

using tqlengine::TqlObjectHandlerRef;

// Indexed by CrashStep::seriesIndex and in the same order as ModelObject::series; runStep and
// compareWithModel both rely on that.
constexpr uint32_t kSeries[2] = {kTsdbIndex, kSecondSeries};
// The first block of a series that step k allocates.
uint32_t blockOf(uint64_t k) { return uint32_t(100000 + k); }
// A step creates at most one object, so its number is enough for a unique id: step 7 makes {1,
// 10007}. The offset keeps these ids clear of kCrashTop, {1, 500}.
NodeId newId(uint64_t k) { return {1, uint32_t(10000 + k)}; }
std::string nameOf(NodeId id) { return id == kCrashTop ? "top" : "o" + std::to_string(id.second); }
tql::version_t versionOf(uint64_t k) { return {9, int64_t(k)}; }

// The result follows the id order of the map, which makes a random position in it mean the same
// object on every replay.
std::vector<NodeId> ofType(const CrashModel& m, uint32_t nodeType) {
    std::vector<NodeId> out;
    for (const auto& [id, o] : m.live)
        if (o.nodeType == nodeType) out.push_back(id);
    return out;
}

bool hasChildren(const CrashModel& m, NodeId id) {
    for (const auto& [child, o] : m.live)
        if (o.parent == id) return true;
    return false;
}

// The nodes below a domain, the domains between included.
uint32_t nodesBelow(const CrashModel& m, NodeId domain) {
    // Checks hang below nodes and are not counted. A domain with one node and a subdomain with two
    // nodes gives 3. The recursion ends because steps move nodes only, so domains cannot form a
    // cycle.
    uint32_t n = 0;
    for (const auto& [id, o] : m.live) {
        if (o.parent != domain) continue;
        if (o.nodeType == kNodeType) ++n;
        if (o.nodeType == kDomainType) n += nodesBelow(m, id);
    }
    return n;
}

template <class T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& from) {
    // The list must not be empty, as the remainder by zero is undefined. Raw engine output is used
    // because the standard fixes its values, which it does not do for the distributions.
    return from[rng() % from.size()];
}

ModelObject made(NodeId parent, uint32_t nodeType) {
    ModelObject o;
    o.parent = parent;
    o.nodeType = nodeType;
    return o;
}

TqlObjectHandlerRef handlerOf(NodeId id) { return dbtest::resolver().getHandler(id); }

tql::property_vector named(NodeId id) {
    return {tql::property_string_t::create(kName, nameOf(id))};
}

// Runs on the parent's handler and sets only the name, so a new object starts without comment or
// series, as made() has it in the model.
void create(NodeId parent, uint32_t tqlClass, uint64_t k) {
    handlerOf(parent)->tqlCreate(mdb::toId(newId(k)), tqlClass, versionOf(k), named(newId(k)), 0);
}

void update(NodeId id, tql::property_ptr value, uint64_t k) {
    TqlObjectHandlerRef h = handlerOf(id);
    h->setWatched(true);
    try {
        h->tqlUpdate(h->tqlVersion(), versionOf(k), {std::move(value)}, 0);
    } catch (...) {
        // The flag is taken back on the failing path too, before the error goes on to the caller.
        h->setWatched(false);
        throw;
    }
    h->setWatched(false);
}

tql::property_ptr parentOf(NodeId parent) {
    tql::object_ref_t ref;
    ref.id = mdb::toId(parent);
    return tql::property_object_t::create(kParentId, ref);
}

// Tells an absent property (false) from a stored one; any other error passes through to the
// caller.
template <class Stored>
bool loadOf(const mdb::ObjectBuffer& record, Stored& value) {
    try {
        value.load(record);
        return true;
    } catch (const mdb::error_nullprop&) {
        return false;
    }
}

}  // namespace

CrashModel startingModel() {
    CrashModel m;
    m.live[kCrashTop] = made(dbcache::kRootId, kDomainType);
    return m;
}

CrashStep crashStep(const CrashModel& m, uint64_t seed, uint64_t k) {
    // Each step gets its own generator, so its choices do not depend on how many numbers earlier
    // steps drew. Seed 1, step 5 starts from 1000008.
    std::mt19937_64 rng(seed * 1000003 + k);
    const std::vector<NodeId> domains = ofType(m, kDomainType);
    const std::vector<NodeId> nodes = ofType(m, kNodeType);
    const std::vector<NodeId> checks = ofType(m, kCheckType);
    const uint64_t r = rng() % 100;
    // The step stays an aborted one unless a branch below changes it. The top domain is never
    // removed, so there is always a domain to pick.
    CrashStep s{CrashOp::aborted, pick(rng, domains), {}, {}, 0};
    // A band whose condition fails falls through to the later ones: r = 5 with five domains
    // creates a node if there are fewer than 12. On the starting model r = 50 passes every branch,
    // finds no leaves and remains an aborted step.
    if (r < 8 && domains.size() < 5) {
        s.op = CrashOp::createDomain;
    } else if (r < 25 && nodes.size() < 12) {
        s.op = CrashOp::createNode;
    } else if (r < 45 && !nodes.empty() && checks.size() < 20) {
        s.op = CrashOp::createCheck;
        s.target = pick(rng, nodes);
    } else if (r < 60 && !nodes.empty()) {
        s.op = CrashOp::comment;
        // Once checks exist, two draws in three go to a check, because only there does the comment
        // affect the mark list.
        s.target = !checks.empty() && rng() % 3 != 0 ? pick(rng, checks) : pick(rng, nodes);
        static const char* const texts[] = {"marked", "plain", nullptr};
        const char* t = texts[rng() % 3];
        // The null entry stands for a text of the step's own, such as "c42" in step 42, while the
        // two fixed texts can repeat what the object already holds.
        s.text = t != nullptr ? t : "c" + std::to_string(k);
    } else if (r < 70 && !nodes.empty() && domains.size() > 1) {
        s.op = CrashOp::move;
        s.target = pick(rng, nodes);
        // Ends because there are at least two domains and the node's parent is just one of them.
        do s.other = pick(rng, domains);
        while (s.other == m.live.at(s.target).parent);
    } else if (r < 82) {
        // Only objects without children qualify, so erasing a single entry keeps the model
        // complete.
        std::vector<NodeId> leaves;
        for (const auto& [id, o] : m.live)
            if (id != kCrashTop && !hasChildren(m, id)) leaves.push_back(id);
        if (!leaves.empty()) {
            s.op = CrashOp::remove;
            s.target = pick(rng, leaves);
        }
    } else if (r < 94 && !checks.empty()) {
        s.op = CrashOp::series;
        s.target = pick(rng, checks);
        s.seriesIndex = int(rng() % 2);
    }
    // The aborted step changes an existing node or check besides.
    if (s.op == CrashOp::aborted && !nodes.empty()) s.other = pick(rng, nodes);
    return s;
}

// k must be the number the step was made with, since new ids and blocks are derived from it.
void applyToModel(CrashModel& m, const CrashStep& s, uint64_t k) {
    switch (s.op) {
        case CrashOp::createDomain:
            m.live[newId(k)] = made(s.target, kDomainType);
            break;
        case CrashOp::createNode:
            m.live[newId(k)] = made(s.target, kNodeType);
            break;
        case CrashOp::createCheck:
            m.live[newId(k)] = made(s.target, kCheckType);
            break;
        case CrashOp::comment:
            m.live.at(s.target).comment = s.text;
            break;
        case CrashOp::move:
            m.live.at(s.target).parent = s.other;
            break;
        case CrashOp::remove:
            m.live.erase(s.target);
            // Remembered so that compareWithModel can notice a deleted object that is back in the
            // tree.
            m.deleted.insert(s.target);
            break;
        case CrashOp::series: {
            uint32_t& block = m.live.at(s.target).series[s.seriesIndex];
            // A series keeps its first block: stored in steps 12 and 30, it still has 100012.
            if (block == kNoBlock) block = blockOf(k);
            break;
        }
        case CrashOp::aborted:
            break;
    }
}

CrashModel modelAfter(uint64_t seed, uint64_t k) {
    CrashModel m = startingModel();
    // Replays from the start, as each choice needs the model its predecessors left; k = 0 gives
    // the starting model.
    for (uint64_t i = 1; i <= k; ++i) applyToModel(m, crashStep(m, seed, i), i);
    return m;
}

void openCrashWorld() {
    dbtest::openHandlerWorld(objectFactories());
    // The top domain is created only if the lookup fails, so reopening a database leaves its
    // objects as they are.
    try {
        mdb::uniqueLookup(dbcache::kIdIndex, kCrashTop);
    } catch (const mdb::error_nomatch&) {
        mdb::beginTransaction();
        handlerOf(dbcache::kRootId)
            ->tqlCreate(mdb::toId(kCrashTop), classid::Domain, versionOf(0), named(kCrashTop), 0);
        mdb::endTransaction(false);
    }
}

void runStep(const CrashStep& s, uint64_t k) {
    dbtest::FakeServerPort& port = dbtest::serverPort();
    // Set before the operation, so that a series allocated in this step gets the block number
    // applyToModel expects.
    port.nextSeries = blockOf(k);
    switch (s.op) {
        case CrashOp::createDomain:
            create(s.target, classid::Domain, k);
            break;
        case CrashOp::createNode:
            create(s.target, classid::Node, k);
            break;
        case CrashOp::createCheck:
            create(s.target, classid::Check, k);
            break;
        case CrashOp::comment:
            update(s.target, tql::property_string_t::create(kComment, s.text), k);
            break;
        case CrashOp::move:
            update(s.target, parentOf(s.other), k);
            break;
        case CrashOp::remove: {
            TqlObjectHandlerRef h = handlerOf(s.target);
            h->tqlDelete(h->tqlVersion(), versionOf(k), 0);
            // The resolver's queued work is run to its end within the step. A kill can still fall
            // in between, which is why compareWithModel accepts more than one state for a deleted
            // object.
            dbcache::idResolver().erase(h.release(), {});
            while (dbtest::resolver().hasWork()) dbtest::resolver().doWork();
            break;
        }
        case CrashOp::series: {
            TqlObjectHandlerRef h = handlerOf(s.target);
            h->setWatched(true);
            const uint32_t property = kSeries[s.seriesIndex];
            dbcache::asObjectHandler(h.get())->putDataSeries(
                property, dbtest::someIntervals(2, int64_t(k)), 5, nullptr);
            // Goes to the same series as the call before it; the model expects a single block for
            // both.
            dbcache::putTsdbRecord(*h, property, *dbtest::someIntervals(1, int64_t(k)).front(), 2);
            h->setWatched(false);
            break;
        }
        case CrashOp::aborted:
            // The outer transaction encloses both changes, so the abort must undo them together. A
            // surviving node would show up as an extra child of the target, a surviving update as
            // the comment "aborted".
            mdb::beginTransaction();
            create(s.target, classid::Node, k);
            if (s.other != mdb::kNullNodeId)
                update(s.other, tql::property_string_t::create(kComment, "aborted"), k);
            mdb::abortTransaction();
            break;
    }
    // What the fake port keeps would grow without end.
    port.answerPuts("");
    port.puts.clear();
    port.records.clear();
    port.syncDeletedSeries.clear();
    steps().clear();
}

// Collects every difference instead of stopping at the first, so a failed check shows the whole
// picture.
std::string compareWithModel(const CrashModel& m) {
    std::string diff;
    auto differs = [&](NodeId id, const std::string& what) {
        diff += mdb::toString(id) + ": " + what + "\n";
    };
    std::set<NodeId> marked;
    for (const auto& [id, o] : m.live) {
        mdb::ObjectBuffer record;
        try {
            record = mdb::ObjectBuffer::load(mdb::uniqueLookup(dbcache::kIdIndex, id));
        } catch (const mdb::error_nomatch&) {
            differs(id, "missing");
            continue;
        }
        mdb::PropertyNodeId parent(kParentId);
        if (!loadOf(record, parent) || parent.value != o.parent)
            differs(id, "parent " + mdb::toString(parent.value));
        mdb::PropertyEnum<dbcache::node_type_t> type(3);
        if (!loadOf(record, type) || uint32_t(type.value) != o.nodeType)
            differs(id, "node type " + std::to_string(type.value));
        mdb::PropertyString name(kName);
        if (!loadOf(record, name) || name.value != nameOf(id)) differs(id, "name " + name.value);
        mdb::PropertyString comment(kComment);
        // An absent comment equals the model's empty one. Likewise, an absent series below reads
        // as kNoBlock and an absent count as 0.
        const std::string stored = loadOf(record, comment) ? comment.value : "";
        if (stored != o.comment) differs(id, "comment \"" + stored + "\"");
        if (o.nodeType == kCheckType) {
            // Nodes can carry the text "marked" as well, but only checks are expected on the list.
            if (o.comment == "marked") marked.insert(id);
            for (int i = 0; i < 2; ++i) {
                dbcache::StoredSeries block(kSeries[i]);
                const uint32_t held = loadOf(record, block) ? block.value : kNoBlock;
                if (held != o.series[i]) differs(id, "series " + std::to_string(held));
            }
        }
        if (o.nodeType == kDomainType) {
            dbcache::StoredCount count(kNodes);
            const uint32_t held = loadOf(record, count) ? count.value : 0;
            if (held != nodesBelow(m, id)) differs(id, "count " + std::to_string(held));
        }
        // Comparing the index with the model in both directions also finds stored objects the
        // model does not know, which the walk over live objects would pass by.
        std::set<NodeId> children, expected;
        for (mdb::IndexIterator c = mdb::findNonUnique(dbcache::kParentIndex, id); c.onEntry();
             ++c) {
            mdb::PropertyNodeId child(0);
            child.load(mdb::ObjectBuffer::load(c.value()));
            children.insert(child.value);
        }
        for (const auto& [child, co] : m.live)
            if (co.parent == id) expected.insert(child);
        if (children != expected) differs(id, "children");
    }
    // A deleted object may have no record at all; the empty handler below accepts that.
    for (NodeId id : m.deleted) {
        try {
            mdb::ObjectBuffer record =
                mdb::ObjectBuffer::load(mdb::uniqueLookup(dbcache::kIdIndex, id));
            mdb::PropertyNodeId parent(kParentId);
            // Queued for deletion, or remembered as deleted once the
            // background delete reached it.
            if (!loadOf(record, parent) ||
                (parent.value != dbcache::kDeletionQueue && parent.value != dbcache::kDeletedArea))
                differs(id, "deleted, but below " + mdb::toString(parent.value));
        } catch (const mdb::error_nomatch&) {
        }
    }
    // The error becomes a line of the result, so the caller can still go on to compare with the
    // state one step later.
    try {
        dbcache::verifyMarkIndexes();
    } catch (const error::Exception& e) {
        diff += "mark lists: " + e.message() + "\n";
    }
    tqlengine::TqlObjectHandlerList list;
    dbcache::markTraversal(list, kActiveMark, mdb::toId(kCrashTop));
    std::set<NodeId> onList;
    // Compared as sets, because the order of the traversal does not matter here.
    for (const auto& h : list) onList.insert(mdb::toNodeId(h->id()));
    if (onList != marked) diff += "active mark list differs\n";
    return diff;
}

}  // namespace objtest
