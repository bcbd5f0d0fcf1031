// Audit lines: each attempt of a person to change, delete, acknowledge,
// reset or execute something, reported by the front end, becomes one
// readable line per object in the incident log of the object the line
// belongs to (the node of a check, the view of a view box, the report of a
// report part).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "queues/event.h"

namespace dbms {

// What the words of an object's line are made of, read from the object.
struct AuditObject {
    uint32_t classNumber = 0;
    // A check's longLabel, a view entry's label.
    std::optional<std::string> label;
    uint32_t checkType = 0;
    // A view entry's entry: whether it refers to an object, whether that
    // resolves, and the object's longLabel.
    bool entryRefers = false;
    bool entryResolves = false;
    std::optional<std::string> entryLabel;
    // The order of the nearest report instance of a report result.
    std::optional<uint32_t> order;
};

// The class of the object whose log gets the line of an object of the
// class (the object itself or its nearest ancestor of that class); 0 for
// a class that is not audited.
uint32_t auditTargetClass(uint32_t classNumber);

// The line, or none when the operation is not logged for the class.
std::optional<std::string> auditLine(const std::string& user, int32_t operation,
                                     const AuditObject& object, int32_t result,
                                     const std::string& comment);

// AUDIT_EVENT: one line per object, in list order.
void ev_audit_events(queues::event& e);

}  // namespace dbms
