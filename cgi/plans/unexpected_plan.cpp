// "UnexpectedPlan": until when one or several objects are down, and why.
// Each object keeps at most one UnexpectedEvent under the property's Plan.
// Editing several objects sets one end and one comment on all of them;
// values that differ show as "various" and stay unless the user sets them.
// P + "obj" ties a save to the events as they were shown: any event made,
// changed or removed on any of the objects in between fails the whole save.
#include <string>
#include <vector>

#include "cgi/editor/requests.h"
#include "cgi/plans/plan_common.h"
#include "cgi/plans/plan_handlers.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/widgets/content.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/lazy.h"
#include "cgi/widgets/text.h"
#include "cgi/widgets/time_input.h"
#include "common/errors.h"
#include "common/time_text.h"
#include "render/kvml/kvml.h"
#include "tql/value_codec.h"

namespace plans {

namespace {

constexpr const char* kVariousComments = "Various comments";
constexpr const char* kContext = "Setting unexpected downtime";
// The bound the server keeps on a comment's bytes.
constexpr std::size_t kMaxCommentBytes = 1000;

void addHidden(FieldRows& hidden, const std::string& name, const std::string& value) {
    hidden.emplace_back(nullptr, new cgi::GenericHidden(name, value, ""), nullptr);
}

// The event of one object's plan. More than one comes from stored data:
// the page fails rather than the process.
tqlquery::Object* onlyEvent(tqlquery::Object* plan) {
    tqlquery::Object* found = nullptr;
    if (plan == nullptr) return nullptr;
    for (const auto& child : plan->children()) {
        if (child->className() != "UnexpectedEvent") continue;
        if (found != nullptr) throw error::EFatal("Multiple UnexpectedEvents");
        found = child.get();
    }
    return found;
}

struct Entry {
    tqlquery::Object* object;
    tqlquery::Object* plan;
    tqlquery::Object* event;
};

std::vector<Entry> entries(const working_objs_t& workingObjects, const std::string& name) {
    if (workingObjects.objects.empty()) error::assertFail("No objects");
    std::vector<Entry> out;
    for (const working_obj_t& each : workingObjects.objects) {
        tqlquery::Object* plan = findPlan(each.object.get(), name);
        out.push_back({each.object.get(), plan, onlyEvent(plan)});
    }
    return out;
}

std::string signature(const std::vector<Entry>& list) {
    std::vector<const tqlquery::Object*> events;
    for (const Entry& e : list) events.push_back(e.event);
    return eventVersionSignature(events);
}

int64_t currentEnd(const tqlquery::Object* event) {
    if (event == nullptr || !event->get_bool_opt("active", false)) return 0;
    return event->has("endTime") && !event->is_null("endTime") ? event->get_time("endTime") : 0;
}

// An end the user chose that has already passed would be stored as a
// downtime that never was; one that every object already has (a lapsed
// downtime saved with the rest of the form) is no choice of the user's.
// A typed end at the epoch itself is such an end too, though the time 0
// stands for "not down" as well: never one that the objects have.
bool endLiesInThePast(int64_t end, const std::vector<Entry>& list, bool typed) {
    if (typed && end == 0) return true;
    if (end <= 0 || end >= cgi::requestTime()) return false;
    for (const Entry& e : list)
        if (currentEnd(e.event) != end) return true;
    return false;
}

// Whether the posted selector's end is a typed date.
bool typedEnd(const std::string& prefix) { return cgi::getFormValue(prefix + "sel") == "until"; }

// The end the posted selector chose. One a date sent in 32 bits cannot
// hold (a duration reaching past 2038, or one taken back before 1970) is
// refused as a mistyped end is, before anything is sent.
int64_t postedEnd(const std::string& prefix) {
    const int64_t end = cgi::read_time_selection(prefix, nullptr);
    if (end < -1 || end > kLastDate) throw error::EParseError(kDateRangeText);
    return end;
}

std::string pastEndText(int64_t end) {
    return "The end of the downtime, " + date2str(end, 0, cgi::displayZone()) +
           ", lies in the past";
}

}  // namespace

std::string UnexpectedPlanHandler::childQuery(const metainfo::PropertyLayout& entry) {
    return planChildQuery(entry.name);
}

void UnexpectedPlanHandler::createFields(FieldRows& rows, FieldRows& hiddenRows,
                                         const working_objs_t& workingObjects,
                                         const FieldContext& field,
                                         const metainfo::PropertyLayout& entry, bool fromPost) {
    const std::vector<Entry> list = entries(workingObjects, entry.name);
    const std::string& p = field.name;
    addHidden(hiddenRows, p + "obj", fromPost ? cgi::getFormValue(p + "obj") : signature(list));

    int64_t end = currentEnd(list.front().event);
    MultiValue user;
    MultiValue comment;
    for (const Entry& e : list) {
        if (currentEnd(e.event) != end) end = -1;
        user.add(e.event != nullptr && e.event->has("user") && !e.event->is_null("user")
                     ? e.event->get_object("user")
                     : "");
        comment.add(e.event != nullptr ? e.event->get_string_opt("comment", "") : "");
    }
    if (fromPost) {
        try {
            end = cgi::read_time_selection(p + "end", nullptr);
        } catch (const error::EParseError&) {
            // The form shows the stored end again; the save reports it.
        }
    }
    // A posted or stored end before 1970 shows as not down: the selector
    // knows no such time.
    if (end < -1) end = 0;
    rows.emplace_back(
        field.labelWidget != nullptr ? field.labelWidget : new cgi::textfield(field.label),
        new cgi::NoBreak(new cgi::DowntimeSelector(p + "end", end)), nullptr);
    if (user.single() && !user.value().empty()) {
        rows.emplace_back(
            new cgi::textfield("Set by"),
            new lazy::TextField(user.value(), "longLabel", "", "", "Unknown/deleted user"),
            nullptr);
    }
    const std::string shown = fromPost           ? cgi::getFormValue(p + "comment")
                              : comment.single() ? comment.value()
                                                 : std::string(kVariousComments);
    rows.emplace_back(
        new cgi::textfield("Comment"),
        new cgi::GenericTextArea(p + "comment", shown, 5, cgi::style().pda() ? 30 : 60), nullptr);
    addHidden(hiddenRows, p + "attr", entry.name);
}

bool UnexpectedPlanHandler::validate(MessageList& errors, const working_objs_t& workingObjects,
                                     const FieldContext& field) {
    try {
        const int64_t end = postedEnd(field.name + "end");
        if (endLiesInThePast(end, entries(workingObjects, cgi::getFormValue(field.name + "attr")),
                             typedEnd(field.name + "end")))
            errors.push_back(pastEndText(end));
    } catch (const error::EParseError& e) {
        errors.push_back("Error in time format: " + e.text());
    }
    // The server refuses a comment it could not show; the downtime is
    // stored after the form's other values, so its refusal comes here,
    // before anything is stored, and the form keeps what was typed.
    const std::string comment = cgi::getFormValue(field.name + "comment");
    if (comment != kVariousComments) {
        if (comment.size() > kMaxCommentBytes) {
            errors.emplace_back("[comment]: Value of property comment too long");
        } else {
            try {
                kvml::checkSyntax(comment);
            } catch (const error::EParseError& e) {
                errors.push_back("[comment]: " + e.text());
            }
        }
    }
    return false;
}

void UnexpectedPlanHandler::apply(MessageList& errors, working_objs_t& workingObjects,
                                  const FieldContext& field) {
    const std::string& p = field.name;
    const std::string name = cgi::getFormValue(p + "attr");
    std::vector<Entry> list = entries(workingObjects, name);
    if (cgi::getFormValue(p + "obj") != signature(list)) {
        report_concurrent_edit(errors);
        return;
    }
    int64_t end = 0;
    try {
        end = postedEnd(p + "end");
    } catch (const error::EParseError& e) {
        errors.push_back("Error in time format: " + e.text());
        return;
    }
    if (endLiesInThePast(end, list, typedEnd(p + "end"))) {
        errors.push_back(pastEndText(end));
        return;
    }
    const std::string comment = cgi::getFormValue(p + "comment");
    PostedProperties common;
    if (end != -1) {
        common.push_back(timeProperty("endTime", end, false));
        common.push_back(boolProperty("active", end != 0, false));
    }
    if (comment != kVariousComments) common.push_back(stringProperty("comment", comment, false));

    for (Entry& e : list) {
        if (e.object == nullptr) continue;
        if (e.event != nullptr) {
            const tqlquery::Object& event = *e.event;
            const bool inherits = event.has("inherits") && !event.is_null("inherits");
            const bool unchanged = event.has("endTime") && !event.is_null("endTime") &&
                                   event.get_time("endTime") == end &&
                                   event.get_string_opt("comment", "") == comment &&
                                   event.get_bool_opt("active", false);
            if (unchanged) continue;
            if (!inherits && end == 0) {
                deleteEvent(event, kContext);
                continue;
            }
            PostedProperties properties = common;
            if (inherits) {
                protocol::Property source;
                tql::encode(source, "inherits", kObjectId, event.get_object("inherits"));
                properties.push_back(std::move(source));
            }
            updateEvent(event, properties, kContext);
            continue;
        }
        if (end == 0) continue;
        if (e.plan == nullptr) {
            e.plan = &createMirrored(*e.object, "Plan", {stringProperty("name", name, false)},
                                     "Creating Plan");
        }
        createEvent(*e.plan, "UnexpectedEvent", common, kContext);
    }
}

}  // namespace plans
