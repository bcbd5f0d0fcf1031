// A check for the classes that hang below checks, before the check
// classes themselves are at hand: an object of class Check with a label,
// a polling frequency and a unit, whose longLabel is its label, the MIB
// object an SNMP check reads with the older judgement masks, and which
// holds accumulations, the forecasting server's objects and, in place of
// a node, SNMP check groups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/database/mdb/object_ref.h"

namespace schematest {

struct StandInCheck {
    std::string label = "Web traffic";
    // Left out when none.
    std::optional<uint32_t> frequency = 30;
    // A unit text ("B/s"); none stores no unit.
    std::optional<std::string> unit = "B/s";
    // The MIB object (mibObject) and the masks of the values that warn
    // (warnBitmap) and alert (alertBitmap); each left out when none.
    std::optional<mdb::NodeId> mibObject = {};
    std::optional<uint32_t> warnBitmap = {};
    std::optional<uint32_t> alertBitmap = {};
};

// The schema world of openSchemaWorld with the stand-in in place of the
// tables' class of its node type, and one stand-in check stored below the
// world's domain.
mdb::NodeId openStandInCheck(const StandInCheck& check = {});
// Only the check, below the parent.
mdb::NodeId storeStandInCheck(mdb::NodeId parent, const StandInCheck& check);

}  // namespace schematest
