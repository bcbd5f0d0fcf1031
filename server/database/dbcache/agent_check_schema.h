// The class schema of the checks an agent runs on its host. An agent check
// lives below an agent check group of a node; its check type selects one of
// seven subtypes, each with the properties it needs:
//
//   0  integer measurement        4  advanced log check
//   1  floating-point measurement 5  advanced log check taking the entries
//   2  one of up to 32 states        forwarded to the node's /forward group
//   3  an action the agent runs   6  uptime
//
// An active check owns a series of its type's layout in kelvun-tsdb (and a
// forecast series when a measurement forecasts); activation and
// deactivation reset its state and ask the node's agent to fetch its
// configuration again. Deleting an active check only deactivates it, except
// in the /forward group.
//
// The property schemas come from the class tables; the schema adds the 32
// state actions, bound to its own state rule, and the per-subtype split of
// acknowledgeAlerts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/database/dbcache/check_schema.h"
#include "server/database/dbcache/state_action.h"

namespace dbcache {

struct PropertyRegistration {
    std::unique_ptr<PropertySchema> schema;
    int32_t subtype;
    bool determinesSubtype;
};
using PropertyRegistrations = std::vector<PropertyRegistration>;

// The highest check type: 13 to 15 are state checks without a name.
inline constexpr uint32_t kMaxAgentCheckType = 15;

// The subtype of a check type; forwarded: the check's parent is the forward
// group. A type above 15 is errors::tql code 14 "AgentCheckSchema::
// getSubtype invariant".
int32_t agentCheckSubtype(uint32_t checkType, bool forwarded);

// The threshold rules of new values: an absolute threshold and its percent
// twin not both set, code 10 "Cannot set both <absolute> and <percent>";
// then the thresholds in order, code 10 "Cannot set '<higher> (pct)' lower
// or equal to '<lower> (pct)". A percent threshold counts as low + (high -
// low) * pct / 100 when both ends of the range are given, else not at all.
void checkThresholdRules(const NodetypeSchema& schema, ValueVector& values, int32_t subtype,
                         std::optional<double> low, std::optional<double> high);

class AgentCheckSchema : public CheckSchema {
  public:
    static constexpr node_type_t kNodetype = 11;

    // Which states an agent check has: its type's named states (none for a
    // log check).
    class SnmpCheckStateEnumeration : public PropertyStateActionSchema::StateEnumeration {
      public:
        bool stateExists(InheritanceChain& chain, uint32_t index) const override;
    };

    // The check base's properties, then the class's own (registered in the
    // order given), the state actions for subtype 2, acknowledgeAlerts
    // split over the subtypes without the two advanced-log ones, the
    // forecast properties of the measurements and the plot rule.
    AgentCheckSchema(CheckBaseProperties base, PropertyRegistrations own);
    ~AgentCheckSchema() override;

    void encodeComputed(ObjectHandler& handler, InheritanceChain& chain,
                        const tql::select_node_t& selection, tql::property_map& result) override;
    bool childrenHandlers(ObjectHandler& handler, tqlengine::TqlObjectHandlerList& out,
                          const tql::select_node_t& step) override;
    // The base's key check; then, for the measurements, the thresholds: an
    // absolute one and its percent twin not both, and the effective values
    // in order.
    void checkConstraints(ObjectHandler& handler, ValueVector& values) override;
    // fire with executeAction; the series an active check needs, allocated
    // or freed; the state reset on an activation change; whether the agent
    // is to reconfigure.
    void beforeStore(ObjectHandler& handler, const tql::version_t& version,
                     ValueVector& values) override;
    void afterStore(ObjectHandler& handler) override;
    // An active check outside the forward group is deactivated instead:
    // errors::tql_dont_delete after the update.
    void checkDelete(ObjectHandler& handler, const tql::version_t& version, int32_t flags) override;
    int32_t tsdbGetDataType(ObjectHandler& handler, uint32_t propertyId) override;
    int32_t storedSubtypeOf(InheritanceChain& chain) override;
    // Never valid without the object: error::EFatal.
    int32_t getSubtype(const ValueVector& values) override;
    int32_t subtypeOf(const ValueVector& values, ObjectHandler& handler) override;
    int32_t templateSubtypeOf(const ValueVector& values,
                              tqlengine::TqlObjectHandler& templateHandler) override;

    const SnmpCheckStateEnumeration& states() const { return states_; }

  private:
    // The new checkType; null is code 10.
    uint32_t newCheckType(const ValueVector& values) const;

    SnmpCheckStateEnumeration states_;
};

}  // namespace dbcache
