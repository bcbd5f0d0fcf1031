/*
 * Turns an audit message into readable incident records. For each object named, the user and the
 * object are resolved, a table keyed by class decides whether the operation is logged, how it is
 * worded and which class of ancestor receives it, and the finished line is appended to that
 * ancestor's incident series, after which its subscribers are notified. Building the line needs
 * only the facts gathered in an AuditObject, so auditLine can be called without any stored object.
 */
#include "server/database/dbms/audit_events.h"

#include <iterator>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/property.h"
#include "common/utime.h"
#include "queues/data_interval.h"
#include "queues/messages.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbms/check_handlers.h"
#include "server/database/dbms/subscription_update.h"
#include "server/database/dbms/tsdb_bridge.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/object_handler.h"
#include "server/database/tqlengine/property_map.h"

namespace dbms {

namespace {

constexpr uint32_t kTsdbIncident = 2601;
constexpr int32_t kNewData = 3;
constexpr uint32_t kName = 51;
constexpr uint32_t kLongLabel = 54;
constexpr uint32_t kCheckType = 513;
constexpr uint32_t kEntryLabel = 2100;
constexpr uint32_t kEntry = 1100;
constexpr uint32_t kOrder = 2200;
constexpr uint32_t kActionCheck = 8;

// These are also positions in the word list of operationWord, so the numbers and that list must
// stay in step.
constexpr int32_t kCreate = 0;
constexpr int32_t kUpdate = 1;

enum class Logged { AllButCreate, All, UpdateOnly };
enum class Words { Node, Check, View, ViewEntry, ReportConfiguration, None, Selection, Comments };

// One row of the table: the class of the object acted on, the operations logged for it, the choice
// of wording, and the class of the ancestor that takes the record. A changed view entry, for
// example, is worded as a view box but recorded at its view.
struct AuditClass {
    uint32_t classNumber;
    Logged logged;
    Words words;
    uint32_t target;
};

// A class without a row is not audited at all. Rows are searched from the top and the first match
// wins, so a class should appear once.
constexpr AuditClass kAuditClasses[] = {
    {classid::Node, Logged::AllButCreate, Words::Node, classid::Node},
    {classid::Check, Logged::AllButCreate, Words::Check, classid::Node},
    {classid::View, Logged::All, Words::View, classid::View},
    {classid::ViewEntry, Logged::AllButCreate, Words::ViewEntry, classid::View},
    {classid::Report, Logged::UpdateOnly, Words::ReportConfiguration, classid::Report},
    {classid::ReportInstance, Logged::UpdateOnly, Words::None, classid::Report},
    {classid::ReportSelection, Logged::UpdateOnly, Words::Selection, classid::Report},
    {classid::ReportCheckSelection, Logged::UpdateOnly, Words::Selection, classid::Report},
    {classid::ReportResultFolder, Logged::UpdateOnly, Words::Comments, classid::Report},
    {classid::ReportResultRow, Logged::UpdateOnly, Words::Comments, classid::Report},
    {classid::ReportResultGraph, Logged::UpdateOnly, Words::Comments, classid::Report},
    {classid::ReportResultLog, Logged::UpdateOnly, Words::Comments, classid::Report},
};

const AuditClass* auditClass(uint32_t classNumber) {
    for (const AuditClass& c : kAuditClasses)
        if (c.classNumber == classNumber) return &c;
    return nullptr;
}

// Operation 2, for instance, passes AllButCreate and All but not UpdateOnly, which accepts
// operation 1 alone.
bool isLogged(Logged logged, int32_t operation) {
    switch (logged) {
        case Logged::AllButCreate:
            return operation != kCreate;
        case Logged::All:
            return true;
        case Logged::UpdateOnly:
            return operation == kUpdate;
    }
    return false;
}

// The words carry their own spaces because auditLine joins the parts without separators. A number
// outside 0 to 5 gives an empty text instead of reading past the list.
const char* operationWord(int32_t operation) {
    static constexpr const char* kWords[] = {
        " creating ", " updating ", " deleting ", " acknowledging ", " resetting score for ",
        " executing "};
    if (operation < 0 || operation >= int32_t(std::size(kWords))) return "";
    return kWords[operation];
}

// 0 means granted and 1 denied; any other result adds nothing to the line.
const char* resultWords(int32_t result) {
    if (result == 0) return ", access granted";
    if (result == 1) return ", access denied";
    return "";
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string objectWords(Words words, int32_t operation, const AuditObject& o) {
    switch (words) {
        case Words::Node:
            return operation == kUpdate ? "node configuration" : "entire node";
        case Words::Check:
            return o.label ? *o.label : "unknown check";
        case Words::View:
            return operation == kCreate ? "view box" : "view configuration";
        // Tries the most specific wording first: the entry's own label, then what it refers to. A
        // reference that no longer resolves reads "empty view box", while one that resolves to an
        // object without a label falls through to the plain "view box".
        case Words::ViewEntry:
            if (o.label && !o.label->empty()) return "view box " + quoted(*o.label);
            if (o.entryRefers) {
                if (!o.entryResolves) return "empty view box";
                if (o.entryLabel) return "view box containing " + quoted(*o.entryLabel);
            }
            return "view box";
        case Words::ReportConfiguration:
            return "report configuration";
        case Words::None:
            return "";
        case Words::Selection:
            return "report selection";
        case Words::Comments:
            return o.order ? "comments for report number " + std::to_string(*o.order)
                           : "comments for report";
    }
    return "";
}

// Separates an absent property (no value) from one that is present but empty, a difference the
// wording of checks and view entries depends on.
std::optional<std::string> stringOf(const tql::property_map& map, uint32_t id) {
    const auto* s = tql::presentValue<tql::property_string_t>(map, id);
    if (s == nullptr) return std::nullopt;
    return s->value;
}

// The facts of the object's words, read from the object.
AuditObject readObject(tqlengine::TqlObjectHandler& object, Words words) {
    AuditObject o;
    o.classNumber = object.classNumber();
    // Encodes just the properties the chosen wording uses; for the other kinds the remaining
    // fields keep their defaults.
    if (words == Words::Check) {
        const tql::property_map map = tqlengine::encodeProperties(object, {kLongLabel, kCheckType});
        o.label = stringOf(map, kLongLabel);
        if (const auto* e = tql::presentValue<tql::property_enum_t>(map, kCheckType))
            o.checkType = e->value;
    } else if (words == Words::ViewEntry) {
        const tql::property_map map = tqlengine::encodeProperties(object, {kEntryLabel, kEntry});
        o.label = stringOf(map, kEntryLabel);
        if (const auto* ref = tql::presentValue<tql::property_object_t>(map, kEntry)) {
            o.entryRefers = true;
            // The label comes from a second object, the one the entry shows, so it has to be
            // resolved and encoded separately.
            if (tqlengine::TqlObjectHandlerRef shown = tqlengine::resolveId(ref->value.id)) {
                o.entryResolves = true;
                o.entryLabel =
                    stringOf(tqlengine::encodeProperties(*shown, {kLongLabel}), kLongLabel);
            }
        }
    } else if (words == Words::Comments) {
        // The order number belongs to the report instance above the object, not to the object
        // itself. Without such an instance it stays unset.
        if (tqlengine::TqlObjectHandlerRef instance =
                object.acquireAncestor(classid::ReportInstance)) {
            const tql::property_map found = tqlengine::encodeProperties(*instance, {kOrder});
            if (const auto* u = tql::presentValue<tql::property_uint_t>(found, kOrder))
                o.order = u->value;
        }
    }
    return o;
}

// Records one object's event. A user or object that no longer resolves, or an operation its class
// does not log, ends it quietly with nothing written.
void ev_audit_event(const tql::id_t& userId, const std::string& comment, const tql::id_t& id,
                    int32_t operation, int32_t result) {
    tqlengine::TqlObjectHandlerRef user = tqlengine::resolveId(userId);
    if (!user) return;
    tqlengine::TqlObjectHandlerRef object = tqlengine::resolveId(id);
    if (!object) return;
    const AuditClass* c = auditClass(object->classNumber());
    // Tested before any property is encoded, so events that are not logged cost only the two
    // lookups. It also guarantees that c is not null below.
    if (c == nullptr || !isLogged(c->logged, operation)) return;
    const std::optional<std::string> name =
        stringOf(tqlengine::encodeProperties(*user, {kName}), kName);
    // Unlike the quiet returns above, a user that resolves but has no name is treated as a broken
    // assumption.
    if (!name) error::assertFail("Could not get username in ev_audit_event()");
    const std::optional<std::string> line =
        auditLine(*name, operation, readObject(*object, c->words), result, comment);
    if (!line) return;
    // Results of a report are logged only below one of its instances.
    if (c->words == Words::Comments && !object->acquireAncestor(classid::ReportInstance)) return;
    tqlengine::TqlObjectHandlerRef target = object->acquireAncestor(c->target);
    // The target is dereferenced from here on, so this test must stay ahead of the append.
    if (dbcache::asObjectHandler(target.get()) == nullptr) return;
    tsdb::data_interval_incident_t incident;
    incident.sev = 1;
    incident.msg = *line;
    incident.itime = utime_now().sec;
    // The append goes before the notice, since the notice announces the new data.
    appendSeriesRecord(target->tsdbProperty(kTsdbIncident), incident, 4);
    notifySimpleSubscribers(*target, kNewData);
}

}  // namespace

// Gives 0 for a class that is not audited, so callers must treat 0 as no target.
uint32_t auditTargetClass(uint32_t classNumber) {
    const AuditClass* c = auditClass(classNumber);
    return c == nullptr ? 0 : c->target;
}

// Repeats the table and operation tests because it can be called on its own. User ann, operation 2
// on a view, result 1 and comment "old" give "ann tried deleting view configuration, access
// denied", then "old" on a second line.
std::optional<std::string> auditLine(const std::string& user, int32_t operation,
                                     const AuditObject& object, int32_t result,
                                     const std::string& comment) {
    const AuditClass* c = auditClass(object.classNumber);
    if (c == nullptr || !isLogged(c->logged, operation)) return std::nullopt;
    std::string line;
    // A check of type 8 reads "tried executing" whatever the logged operation was, so
    // operationWord is bypassed.
    if (c->words == Words::Check && object.checkType == kActionCheck)
        line = user + " tried executing " + objectWords(c->words, operation, object);
    else
        line =
            user + " tried" + operationWord(operation) + objectWords(c->words, operation, object);
    line += resultWords(result);
    // The comment is kept as given; pages escape what they show.
    if (!comment.empty()) line += "\n" + comment;
    return line;
}

// Each object gets its own line with the same user, operation, result and comment; one that is
// skipped does not hold back those after it.
void ev_audit_events(queues::event& e) {
    const ::dbms::Audit_Event_Data& m = requestOf<queues::AUDIT_EVENT>(e).payload;
    for (const tql::id_t& id : m.objects)
        ev_audit_event(m.user, m.comment, id, m.operation, m.result);
}

}  // namespace dbms
