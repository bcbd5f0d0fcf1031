#include "server/database/dbcache/node_helpers.h"

#include <optional>
#include <string>

#include "common/class_names.h"
#include "common/logging.h"
#include "queues/queue_names.h"
#include "server/database/dbcache/errors.h"
#include "server/database/dbcache/fake_handler.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/request_state.h"
#include "server/database/dbcache/server_port.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/object_handler.h"
#include "server/database/tqlengine/property_map.h"
#include "server/database/tqlengine/update_watcher.h"

namespace dbcache {

namespace {

constexpr uint32_t kDebug = 2;
constexpr uint32_t kLongLabel = 54;
constexpr uint32_t kAgentReconfig = 216;
constexpr queues::queue_t kGridSatellite = 19;
constexpr queues::queue_t kFrontEnd = 4;

// "label (id)", or the id alone for an object without longLabel.
std::string describe(tqlengine::TqlObjectHandler& h) {
    const tql::property_map values = tqlengine::encodeProperties(h, {kLongLabel});
    const std::string id = tql::id_t::toString(h.id());
    if (const auto* s = tql::presentValue<tql::property_string_t>(values, kLongLabel))
        return s->value + " (" + id + ")";
    return id;
}

}  // namespace

void translateNodeClassRefs(mdb::NodeId target, bool wouldBe, const tql::id_t& nodeClass,
                            const std::vector<mdb::NodeId>& references,
                            std::vector<std::vector<mdb::NodeId>>& result) {
    tqlengine::TqlObjectHandlerRef handler =
        wouldBe ? tqlengine::TqlObjectHandlerRef(new FakeObjectHandler({}, target))
                : tqlengine::resolveId(mdb::toId(target));
    if (!handler) return;
    std::optional<HandlerChain> inheriting;
    HandlerChain templates;
    try {
        for (mdb::NodeId reference : references) {
            result.emplace_back();
            if (!inheriting) {
                inheriting = InheritanceChain::chainToNode(handler.get());
                tqlengine::TqlObjectHandlerRef owner =
                    nodeClass == mdb::toId(kRootId) ? nullptr : tqlengine::resolveId(nodeClass);
                templates = InheritanceChain::chainToNode(owner.get());
            }
            InheritanceChain::translateReference(result.back(), reference, *inheriting, templates);
        }
    } catch (const ENotInNodeOrNodeClass&) {
    }
}

void touchNodeConfig(tqlengine::TqlObjectHandler& object) {
    const queues::queue_t sender = requestSender();
    if (sender == kGridSatellite) return;
    tqlengine::TqlObjectHandlerRef node = object.acquireAncestor(classid::Node);
    if (!node) return;
    const tqlengine::TqlObjectHandlerList children =
        tqlengine::childrenOfClass(*node, classid::NodeAgentStatus);
    if (children.empty()) return;
    tqlengine::TqlObjectHandler* status = children.back().get();
    tql::property_vector updates;
    tql::addBooleanProperty(updates, kAgentReconfig, true, 0);
    {
        // The status is another object than the one being written: its
        // change is watched like any other, so that its subscribers hear of
        // it (and the object model accepts the change at all).
        std::optional<tqlengine::TqlUpdateWatcher> watch;
        if (!status->watched()) watch.emplace(status, false);
        status->tqlUpdate(status->tqlVersion(), serverPort().newVersion(), updates, 0);
    }
    if (!logEnabled(kDebug)) return;
    const std::string n = describe(*node);
    const std::string c = node.get() == &object ? n : describe(object) + " on " + n;
    const std::string p =
        sender == kFrontEnd ? std::string() : ". Process: " + queues::queueName(sender);
    log_message("Touched config for node " + n + " because of " + c + p, kDebug);
}

}  // namespace dbcache
