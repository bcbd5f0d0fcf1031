// A check for the classes that hang below checks, before the check
// classes themselves are at hand: an object of class Check with a label,
// a polling frequency and a unit, whose longLabel is its label, the MIB
// object an SNMP check reads with the older judgement masks, and which
// holds accumulations and the forecasting server's objects.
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

// The tables' classes with the stand-in in place of the tables' own class
// of its node type, registered afresh as openSchemaWorld does, and one
// stand-in check stored below a domain of its own.
mdb::NodeId openStandInCheck(const StandInCheck& check = {});
// Only the check, below the parent.
mdb::NodeId storeStandInCheck(mdb::NodeId parent, const StandInCheck& check);

}  // namespace schematest
