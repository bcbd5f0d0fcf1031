// "ExpectedPlan": planned periods with an absolute start and end, a comment
// and an active flag, stored as ExpectedEvent objects directly under the
// property's Plan. The list prefix is P itself; row i posts under P + i +
// ":". Dates and times are shown and read in the user's time zone.
#include <algorithm>
#include <string>
#include <vector>

#include "cgi/plans/plan_common.h"
#include "cgi/plans/plan_handlers.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/lazy.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "cgi/widgets/time_input.h"
#include "common/errors.h"
#include "common/time_text.h"

namespace plans {

namespace {


void addHidden(FieldRows& hidden, const std::string& name, const std::string& value) {
    hidden.emplace_back(nullptr, new cgi::GenericHidden(name, value, ""), nullptr);
}

struct Shown {
    std::string startDate = "yyyy/mm/dd";
    std::string startTime = "hh:mm";
    std::string endDate = "yyyy/mm/dd";
    std::string endTime = "hh:mm";
    std::string comment;
    bool active = true;
};

Shown shownOf(const tqlquery::Object& event) {
    Shown s;
    const TimeZone& zone = cgi::displayZone();
    const int64_t start =
        event.has("startTime") && !event.is_null("startTime") ? event.get_time("startTime") : 0;
    const int64_t end =
        event.has("endTime") && !event.is_null("endTime") ? event.get_time("endTime") : 0;
    try {
        s.startDate = datePart2str(start, zone);
        s.startTime = timePart2str(start, zone);
        s.endDate = datePart2str(end, zone);
        s.endTime = timePart2str(end, zone);
    } catch (const error::ERange&) {
        // A stored time before 1970 cannot be shown; the placeholders stay.
    }
    s.comment = event.get_string_opt("comment", "");
    s.active = event.get_bool_opt("active", true);
    return s;
}

int64_t dateTime(const std::string& r, const char* date, const char* time) {
    return str2date(cgi::getFormValue(r + date) + " " + cgi::getFormValue(r + time),
                    cgi::displayZone());
}

// The user who set an event: its longLabel once the page is evaluated.
cgi::content* userText(const tqlquery::Object& event) {
    if (!event.has("user") || event.is_null("user")) {
        return new cgi::textfield("Unknown/deleted user");
    }
    return new lazy::TextField(event.get_object("user"), "longLabel", "", "",
                               "Unknown/deleted user");
}

}  // namespace

std::string ExpectedPlanHandler::childQuery(const metainfo::PropertyLayout& entry) {
    return planChildQuery(entry.name);
}

void ExpectedPlanHandler::createFields(FieldRows& rows, FieldRows& hiddenRows,
                                       const working_objs_t& workingObjects,
                                       const FieldContext& field,
                                       const metainfo::PropertyLayout& entry, bool fromPost) {
    const working_obj_t& working = singleEntry(workingObjects);
    const tqlquery::Object* plan = findPlan(working.object.get(), entry.name);
    const tqlquery::Object* source = findPlan(working.inheritSource.get(), entry.name);
    rows.emplace_back(
        field.labelWidget != nullptr ? field.labelWidget : new cgi::textfield(field.label),
        new cgi::textfield("Enter start and end below"), nullptr);
    std::vector<const tqlquery::Object*> events;
    if (plan != nullptr) {
        for (const auto& child : plan->children()) {
            if (child->className() == "ExpectedEvent") events.push_back(child.get());
        }
    }
    auto startOf = [](const tqlquery::Object* e) {
        return e->has("startTime") && !e->is_null("startTime") ? e->get_time("startTime")
                                                               : INT64_MIN;
    };
    std::stable_sort(events.begin(), events.end(),
                     [&](const tqlquery::Object* a, const tqlquery::Object* b) {
                         return startOf(a) < startOf(b);
                     });
    const std::string& p = field.name;
    std::size_t added = 0;
    std::vector<std::string> order = rowOrderList(p, fromPost, events, added);
    addHidden(hiddenRows, p + ":order", writeOrderList(order));
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string& code = order[i];
        if (code.empty()) continue;
        const std::string r = rowPrefix(p, i);
        if (code[0] == 't') {
            renderExpectedRow(rows, hiddenRows, r, nullptr, nullptr, fromPost && i != added);
            continue;
        }
        if (code[0] != 'o' && code[0] != 'd') continue;
        const tqlquery::Object* event = ownEvent(plan, "ExpectedEvent", code.substr(1));
        if (event == nullptr) continue;
        addHidden(hiddenRows, r + "obj",
                  fromPost ? cgi::getFormValue(r + "obj") : event->id() + ":" + event->version());
        if (code[0] == 'o') {
            renderExpectedRow(rows, hiddenRows, r, event, templateEvent(*event, source), fromPost);
        }
    }
    rows.emplace_back(
        new cgi::nbsp,
        new cgi::GenericButton(p + ":create", &cgi::images::newIntervalButton, "New Interval"),
        nullptr);
    addHidden(hiddenRows, p + "attr", entry.name);
}

void ExpectedPlanHandler::renderExpectedRow(FieldRows& rows, FieldRows& hiddenRows,
                                            const std::string& r, const tqlquery::Object* event,
                                            const tqlquery::Object* source, bool usePosted) {
    const Shown own = event != nullptr ? shownOf(*event) : Shown();
    Shown from;
    from.startDate = from.startTime = from.endDate = from.endTime = "";
    bool overridden = true;
    if (source != nullptr) {
        from = shownOf(*source);
        overridden = !(event->is_inherited("startTime") && event->is_inherited("endTime") &&
                       event->is_inherited("comment") && event->is_inherited("active"));
    }
    auto posted = [&](const char* name, const std::string& stored) {
        return usePosted ? cgi::getFormValue(r + name) : stored;
    };
    const bool pda = cgi::style().pda();
    auto* table = new cgi::tabular(false, "");
    table->add(new cgi::textfield("from"));
    table->add((new cgi::GenericDateEdit(r + "startdate", posted("startdate", own.startDate)))
                   ->setNcValue(from.startDate));
    table->add((new cgi::GenericTimeOfDayEdit(r + "starttime", posted("starttime", own.startTime)))
                   ->setNcValue(from.startTime));
    table->add(new cgi::NewLine);
    table->add(new cgi::textfield("to"));
    table->add((new cgi::GenericDateEdit(r + "enddate", posted("enddate", own.endDate)))
                   ->setNcValue(from.endDate));
    table->add((new cgi::GenericTimeOfDayEdit(r + "endtime", posted("endtime", own.endTime)))
                   ->setNcValue(from.endTime));
    cgi::GenericCheckBox* override = nullptr;
    if (source != nullptr) {
        if (pda) table->add(new cgi::NewLine);
        table->add(new cgi::textfield("enabled"));
        table->add((new cgi::GenericCheckBox(r + "act", "on"))
                       ->setChecked(usePosted ? cgi::hasFormValue(r + "act") : own.active)
                       ->setNcValue(from.active));
        override = (new cgi::GenericCheckBox(r + "ovr", "on"))
                       ->setClass("ovr")
                       ->setAttribute("ovrlines", event != nullptr ? "3" : "2")
                       ->setChecked(usePosted ? cgi::getFormValue(r + "ovr") == "on" : overridden);
    } else {
        table->add(new cgi::GenericButton(r + "del", &cgi::images::deleteButton, "Delete"));
        addHidden(hiddenRows, r + "ovr", "on");
        addHidden(hiddenRows, r + "act", "on");
    }
    rows.emplace_back(new cgi::textfield("Interval"), table, nullptr);
    rows.back().override = override;
    if (event != nullptr) {
        rows.emplace_back(
            new cgi::textfield(source != nullptr && overridden ? "Overridden by" : "Set by"),
            userText(*event), nullptr);
    }
    rows.emplace_back(
        new cgi::textfield("Comment"),
        (new cgi::GenericTextArea(r + "comment", posted("comment", own.comment), 5, pda ? 30 : 60))
            ->setNcValue(from.comment),
        nullptr);
}

bool ExpectedPlanHandler::validate(MessageList& errors, const working_objs_t&,
                                   const FieldContext& field) {
    const std::string& p = field.name;
    const std::vector<std::string> order = readOrderList(p + ":order");
    if (cgi::buttonPressed(p + ":create")) return true;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string& code = order[i];
        if (code.empty()) continue;
        const std::string r = rowPrefix(p, i);
        if ((code[0] == 'o' || code[0] == 't') && cgi::getFormValue(r + "ovr") == "on") {
            validateExpectedRow(errors, r);
        }
        if (cgi::buttonPressed(r + "del")) return true;
    }
    return false;
}

void ExpectedPlanHandler::validateExpectedRow(MessageList& errors, const std::string& r) {
    if (cgi::getFormValue(r + "ovr") != "on") return;
    try {
        (void)dateTime(r, "startdate", "starttime");
        (void)dateTime(r, "enddate", "endtime");
    } catch (const error::EParseError& e) {
        errors.push_back("Error in time format: " + e.text());
    }
}

void ExpectedPlanHandler::apply(MessageList& errors, working_objs_t& workingObjects,
                                const FieldContext& field) {
    working_obj_t& working = singleEntry(workingObjects);
    if (!working.object) return;
    const std::string& p = field.name;
    const std::vector<std::string> order = readOrderList(p + ":order");
    if (std::all_of(order.begin(), order.end(), [](const std::string& c) { return c.empty(); })) {
        return;
    }
    const std::string name = cgi::getFormValue(p + "attr");
    tqlquery::Object* plan = findPlan(working.object.get(), name);
    if (plan == nullptr) {
        plan = &createMirrored(*working.object, "Plan", {stringProperty("name", name, false)},
                               "Creating Plan");
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string& code = order[i];
        if (code.empty()) continue;
        const Mode mode = code[0] == 'd'   ? Mode::remove
                          : code[0] == 'o' ? Mode::update
                          : code[0] == 't' ? Mode::create
                                           : Mode::none;
        if (mode != Mode::none)
            applyExpectedRow(errors, *plan, mode, rowPrefix(p, i), code.substr(1));
    }
}

void ExpectedPlanHandler::applyExpectedRow(MessageList& errors, tqlquery::Object& plan, Mode mode,
                                           const std::string& r, const std::string& siblingName) {
    const tqlquery::Object* event = nullptr;
    if (mode != Mode::create) {
        event = checkedEvent(errors, &plan, "ExpectedEvent", siblingName, r);
        if (event == nullptr) return;
    }
    if (mode == Mode::remove) {
        deleteEvent(*event, "Setting schedule");
        return;
    }
    const bool overridden = cgi::getFormValue(r + "ovr") == "on";
    int64_t start = 0;
    int64_t end = 0;
    std::string comment;
    if (overridden) {
        try {
            start = dateTime(r, "startdate", "starttime");
            end = dateTime(r, "enddate", "endtime");
        } catch (const error::EParseError& e) {
            errors.push_back("Error in time format: " + e.text());
            return;
        }
        comment = cgi::getFormValue(r + "comment");
    }
    const PostedProperties properties = {
        timeProperty("startTime", start, !overridden), timeProperty("endTime", end, !overridden),
        stringProperty("comment", comment, !overridden),
        boolProperty("active", cgi::hasFormValue(r + "act"), !overridden)};
    if (mode == Mode::update) {
        updateEvent(*event, properties, "Setting schedule");
    } else {
        createEvent(plan, "ExpectedEvent", properties, "Setting schedule");
    }
}

}  // namespace plans
