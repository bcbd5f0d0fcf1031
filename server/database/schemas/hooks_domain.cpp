// The special bodies of domains and quick links: their origins and the
// domain's status child.
#include "common/class_names.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/property.h"
#include "server/database/schemas/hooks.h"
#include "server/database/tqlengine/computed_handler.h"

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
    void tqlEncode(const tql::select_node_t&, tql::property_map&) override {}

  private:
    tqlengine::TqlObjectHandlerRef domain_;
};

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
