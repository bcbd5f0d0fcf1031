// What names an object below a node's "snmpchecks" group during a scan: its
// MIB object's identifier, its table row and its tag; and what the flow
// control of the database requests remembers of a scan's creation.
#pragma once

#include <compare>
#include <string>

#include "common/identifiers.h"
#include "server/snmp/wire/obj_id.h"

namespace snmp {

struct CellKey {
    // The MIB object's identifier, without instance.
    ObjId column;
    // The instance suffix; empty for scalars.
    ObjId row;
    std::string text;
    friend auto operator<=>(const CellKey&, const CellKey&) = default;
    friend bool operator==(const CellKey&, const CellKey&) = default;
};

// A creation of a scan, sent or held: whose job, and which cell.
struct PendingCreation {
    tql::id_t node;
    CellKey key;
};

}  // namespace snmp
