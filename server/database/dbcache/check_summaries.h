// The latest results and states as clients see them: computed children of
// the monitored objects, made afresh for each query from the in-memory
// tables (check_states.h). A check has a CheckSummary (class 19) with its
// latest result, the result and explanation texts and the encoded result;
// checks, nodes, check accumulations and domain exports have a ScoreInfo
// (class 20) with their state and score status. The node summary's
// helpers (the latest service and SNMP result of a node, its last
// check-in, its bad and unknown checks) read the same tables.
#pragma once

#include <cstdint>
#include <optional>

#include "common/identifiers.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/tqlengine/computed_handler.h"
#include "server/database/tqlengine/object_handler.h"

namespace dbcache {

// A computed object that describes one other object: it holds a reference
// to that object's handler, which is its parent, and carries its origin.
class DescribingHandler : public tqlengine::TqlComputedObjectHandler {
  public:
    DescribingHandler(uint32_t classNumber, tqlengine::TqlObjectHandlerRef described)
        : TqlComputedObjectHandler(classNumber), described_(std::move(described)) {}

    tqlengine::TqlObjectHandlerRef tqlParentHandler() override { return described_; }
    tql::origin_t tqlOrigin() override { return described_->tqlOrigin(); }

    tqlengine::TqlObjectHandler& described() const { return *described_; }

  private:
    tqlengine::TqlObjectHandlerRef described_;
};

// The summary of a check: lastCheck (700), nextCheck (701), result (702),
// explanation (703), the null dates lastGood, lastWarn and lastAlert (704
// to 706) and the encoded result as tag (1600). The result is the one the
// table holds when the handler is made.
template <class Result>
class CheckSummaryHandler : public DescribingHandler {
  public:
    explicit CheckSummaryHandler(tqlengine::TqlObjectHandlerRef check);
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;

  private:
    std::optional<Result> result_;
};

// A network check's summary; a check without frequency ends the encoding
// with mdb::error_nullprop.
class NetCheckSummaryHandler : public CheckSummaryHandler<NetCheckResult> {
  public:
    using CheckSummaryHandler::CheckSummaryHandler;
};

// The same for an SNMP check; its time is the measurement's start.
class SnmpCheckSummaryHandler : public CheckSummaryHandler<SnmpCheckResult> {
  public:
    using CheckSummaryHandler::CheckSummaryHandler;
};

// The same for an agent check: a result text over 80 characters is cut
// to 77 and "...", and a check without frequency has no nextCheck.
class AgentCheckSummaryHandler : public CheckSummaryHandler<AgentCheckResult> {
  public:
    using CheckSummaryHandler::CheckSummaryHandler;
};

// The state (808) and score status (800) of an object with the times it
// entered warning (806) and alert (807); state 1 and status 0 for an
// object that has no state record.
class ScoreInfoHandler : public DescribingHandler {
  public:
    explicit ScoreInfoHandler(tqlengine::TqlObjectHandlerRef object);
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;

  private:
    std::optional<CheckStateRecord> record_;
};

// The kinds of check that have a summary.
enum class SummaryKind { net, snmp, agent };

// A check's computed children, as its class lists them: its CheckSummary
// when the step reaches class 19, then its ScoreInfo when it reaches 20.
// True when the step asks for one of the two alone (nothing else is to be
// listed).
bool checkSummaryChildren(SummaryKind kind, tqlengine::TqlObjectHandler& check,
                          tqlengine::TqlObjectHandlerList& out, const tql::select_node_t& step);
// The ScoreInfo alone, for the other objects that keep a state.
bool scoreInfoChild(tqlengine::TqlObjectHandler& object, tqlengine::TqlObjectHandlerList& out,
                    const tql::select_node_t& step);

// The reference (id and origin) to a stored object; EDeleted when nothing
// resolves.
tql::object_ref_t object_reference(const tql::id_t& id);

// lastService (1502) and lastServiceRef (1504) of a node, when the step
// wants any of 1502 to 1505: the check under the node whose network
// result is the latest (of equal times the first record made), a null
// date and reference for none. A check that no longer resolves loses its
// result and gives a null reference.
void latest_service_result(const tql::id_t& node, const tql::select_node_t& step,
                           tql::property_map& map);
// The same for lastSnmp (1506) and lastSnmpRef (1507) over the SNMP
// results, when the step wants any of 1506 to 1509.
void latest_snmp_result(const tql::id_t& node, const tql::select_node_t& step,
                        tql::property_map& map);
// The node's last check-in time; 0 when it has none.
int64_t last_checkin_time(const tql::id_t& node);
// The node's objects by score status: 4, 5, 10 and 11 unknown, any other
// above 5 bad. An object that no longer resolves is left out and loses its
// network and SNMP results.
void bad_and_unknown_checks(const tql::id_t& node, tql::object_set_t& bad,
                            tql::object_set_t& unknown);

}  // namespace dbcache
