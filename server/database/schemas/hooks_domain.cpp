// The special bodies of domains and quick links: their origins and the
// domain's status child.
#include <algorithm>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/utime.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/metrics.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/property.h"
#include "server/database/schemas/hooks.h"
#include "server/database/tqlengine/computed_handler.h"
#include "server/database/tqlengine/id_resolver.h"

namespace schemas {

namespace {

constexpr uint32_t kVisibleInSubdomains = 3701;
// The origin kinds of a link shown in the subdomains too, and of one shown
// only where it is.
constexpr int32_t kSharedLink = 24;
constexpr int32_t kLocalLink = 25;
constexpr int32_t kDomainKind = 0;

// The summary of the states inside a domain, listed as the domain's
// computed StatusInfo child. Its parent is the domain, whose origin it
// carries.
class DomainStatusInfoHandler : public tqlengine::TqlComputedObjectHandler {
  public:
    explicit DomainStatusInfoHandler(tqlengine::TqlObjectHandlerRef domain)
        : TqlComputedObjectHandler(classid::StatusInfo), domain_(std::move(domain)) {}

    tqlengine::TqlObjectHandlerRef tqlParentHandler() override { return domain_; }
    tql::origin_t tqlOrigin() override { return domain_->tqlOrigin(); }
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;

  private:
    tqlengine::TqlObjectHandlerRef domain_;
};

constexpr int32_t kWarning = 12;
constexpr int32_t kAlert = 13;

// A node's summary merged into a domain's: the node counts by its worst
// value, the first node of the worst value stays the worst node.
void merge(StatusSummary& into, const StatusSummary& node) {
    const int32_t worst = node.worst();
    if (worst >= 0) {
        if (worst < kWarning) ++into.countOK;
        if (worst == kWarning) ++into.countWarn;
        if (worst == kAlert) ++into.countAlert;
    }
    if (into.node.empty() || into.worst() < worst) into.node = node.node;
    into.warnHolders += node.warnHolders;
    into.downtimeHolders += node.downtimeHolders;
    into.network = std::max(into.network, node.network);
    into.checkin = std::max(into.checkin, node.checkin);
    into.system = std::max(into.system, node.system);
}

// A domain export is its own state's owner; it counts among the holders
// only, as a node's checks do.
void mergeExport(StatusSummary& into, const tql::id_t& exported) {
    auto found = dbcache::state_index().find(exported);
    if (found == dbcache::state_index().end()) return;
    const int32_t status = found->second->second.status;
    if (status == kWarning) ++into.warnHolders;
    if (inDowntime(status)) ++into.downtimeHolders;
}

// The nodes and exports anywhere below a domain, depth first in their
// listing order.
void accumulate(tqlengine::TqlObjectHandler& domain, StatusSummary& summary) {
    tql::select_node_t step;
    step.class_ = tqlengine::kAnyClass;
    tqlengine::TqlObjectHandlerList children;
    domain.tqlChildrenHandlres(children, step);
    for (const tqlengine::TqlObjectHandlerRef& child : children) {
        if (dbcache::asObjectHandler(child.get()) == nullptr) continue;
        if (child->classNumber() == classid::Domain) accumulate(*child, summary);
        if (child->classNumber() == classid::Node) merge(summary, computeNodeStatus(child->id()));
        if (child->classNumber() == classid::DomainExport) mergeExport(summary, child->id());
    }
}

void addReference(tql::property_map& map, uint32_t id, tqlengine::TqlObjectHandler* object) {
    tql::object_ref_t ref;
    if (object != nullptr) ref = {object->id(), object->tqlOrigin()};
    auto value = tql::property_object_t::create(id, ref, dbcache::pflag::nullable);
    value->is_null = object == nullptr;
    map[id] = std::move(value);
}

void DomainStatusInfoHandler::tqlEncode(const tql::select_node_t& step, tql::property_map& map) {
    const utime start = utime_now();
    StatusSummary s;
    accumulate(*domain_, s);
    const auto took = utime_diff(utime_now(), start);
    dbcache::domainStatusInfoTime().sample(took);
    if (domain_->id() == mdb::toId(dbcache::kRootId))
        dbcache::rootDomainStatusInfoTime().sample(took);
    if (wants(step, kCheckin)) addStatus(map, kCheckin, s.checkin);
    if (wants(step, kSystem)) addStatus(map, kSystem, s.system);
    if (wants(step, kNetwork)) addStatus(map, kNetwork, s.network);
    if (wants(step, kWorst)) addStatus(map, kWorst, s.worst());
    if (wants(step, kCountOK)) map[kCountOK] = tql::property_uint_t::create(kCountOK, s.countOK, 0);
    if (wants(step, kCountWarn))
        map[kCountWarn] = tql::property_uint_t::create(kCountWarn, s.countWarn, 0);
    if (wants(step, kCountAlert))
        map[kCountAlert] = tql::property_uint_t::create(kCountAlert, s.countAlert, 0);
    if (wants(step, kWarnHolders))
        map[kWarnHolders] = tql::property_uint_t::create(kWarnHolders, s.warnHolders, 0);
    if (wants(step, kDowntimeHolders))
        map[kDowntimeHolders] =
            tql::property_uint_t::create(kDowntimeHolders, s.downtimeHolders, 0);
    if (!wants(step, kWorstNode) && !wants(step, kWorstDomain)) return;
    tqlengine::TqlObjectHandlerRef node =
        s.node.empty() ? tqlengine::TqlObjectHandlerRef() : tqlengine::resolveId(s.node);
    tqlengine::TqlObjectHandlerRef parent;
    if (node) {
        parent = node->tqlParentHandler();
        if (!parent) error::assertFail("worstNode has no parent");
    }
    if (wants(step, kWorstNode)) addReference(map, kWorstNode, node.get());
    if (wants(step, kWorstDomain)) addReference(map, kWorstDomain, parent.get());
}

}  // namespace

tql::origin_t domainOrigin(dbcache::ObjectHandler& handler) {
    tql::origin_t origin;
    origin.domain_id = handler.id();
    origin.type = kDomainKind;
    return origin;
}

tql::origin_t quickLinkOrigin(dbcache::ObjectHandler& handler) {
    tql::origin_t origin;
    if (handler.parentId() != mdb::kNullNodeId) origin.domain_id = mdb::toId(handler.parentId());
    origin.type = kSharedLink;
    try {
        dbcache::InheritanceChain chain(handler.storageRef());
        mdb::PropertyBool visible(kVisibleInSubdomains);
        visible.load(chain.level(0));
        if (!visible.value) origin.type = kLocalLink;
    } catch (const mdb::error_nullprop&) {
    } catch (const mdb::error_nullobj&) {
    }
    return origin;
}

bool domainStatusChild(dbcache::ObjectHandler& handler, tqlengine::TqlObjectHandlerList& out,
                       const tql::select_node_t& step) {
    if (step.class_ != classid::StatusInfo && step.class_ != tqlengine::kAnyClass) return false;
    out.emplace_back(
        new DomainStatusInfoHandler(tqlengine::TqlObjectHandlerRef::acquire(&handler)));
    return step.class_ == classid::StatusInfo;
}

}  // namespace schemas
