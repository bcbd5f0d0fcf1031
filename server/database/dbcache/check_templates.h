// The ready-made agent checks that some agent check groups offer among their
// children: a process-presence check below the node's proc group and a
// forwarded-log check below the /forward group of its log group. Each is a
// computed object of class Check whose encoding is the complete set of
// preset values a client copies when it creates the check; it stands for
// the group that offers it (its id and version are the group's) and belongs
// to the one children listing it was made for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/database/tqlengine/computed_handler.h"
#include "server/database/tqlengine/object_handler.h"

namespace dbcache {

// The agentId (520) of a stored agent check group; none for any other
// handler and for a group stored without one.
std::optional<std::string> checkGroupAgentId(tqlengine::TqlObjectHandler* handler);
// Whether the handler sits directly in a node's group of agent checks.
bool inNodeGroup(tqlengine::TqlObjectHandler& handler);
// Whether the handler is the /forward group of a log group that sits
// directly in the node: the group whose checks take forwarded entries.
bool isForwardGroup(tqlengine::TqlObjectHandler* handler);

class TqlTemplateHandler : public tqlengine::TqlComputedObjectHandler {
  public:
    // Takes a reference of its own to the group.
    explicit TqlTemplateHandler(tqlengine::TqlObjectHandler& group);

    tql::id_t id() const override { return id_; }
    tql::version_t tqlVersion() const override { return version_; }
    uint32_t tqlFlags() const override { return tqlengine::kTemplateObject; }
    // The class number alone, as a computed object's.
    tqlengine::TqlInternalId tqlInternalId() const override;
    // A template has no parent to ask: an assertion.
    tqlengine::TqlObjectHandlerRef tqlParentHandler() override;
    // An empty origin of kind 33.
    tql::origin_t tqlOrigin() override;
    // Never shared: taking it up again is an assertion.
    void tqlAddRef() override;

    tqlengine::TqlObjectHandler& owner() const { return *owner_; }

  private:
    tql::id_t id_;
    tql::version_t version_;
    tqlengine::TqlObjectHandlerRef owner_;
};

// Every preset value, whatever the select asks for, then the state labels
// and actions of a process-presence check.
class TqlProcessPresenceTemplateHandler : public TqlTemplateHandler {
  public:
    using TqlTemplateHandler::TqlTemplateHandler;
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;
};

class TqlForwardLogTemplateHandler : public TqlTemplateHandler {
  public:
    using TqlTemplateHandler::TqlTemplateHandler;
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;
};

}  // namespace dbcache
