// "WeeklyPlan": a weekly schedule, for every day a list of intervals from
// "hh:mm" to "hh:mm", stored as Event objects (startTime = seconds after
// midnight, duration = seconds) under Plan > WeekPlanner > DayPlanner. A
// day's list prefix L is P + ":" + day; row i posts under L + i + ":".
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cgi/editor/child_handlers.h"
#include "cgi/plans/plan_common.h"
#include "cgi/plans/plan_handlers.h"
#include "cgi/request.h"
#include "cgi/style.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "cgi/widgets/time_input.h"
#include "common/errors.h"
#include "common/text.h"

namespace plans {

namespace {

// These lower-case names serve three ends: they are part of the form field names, they are the
// names DayPlanners are looked up and created under, and dayLabel turns them into headings. Their
// order is the order of the rows, and apply pairs lists[d] with kDays[d].
constexpr const char* kDays[] = {"monday", "tuesday",  "wednesday", "thursday",
                                 "friday", "saturday", "sunday"};

// Upper-cases the first letter by ASCII arithmetic, so the text must be non-empty and begin with a
// to z: "monday" gives "Monday".
std::string dayLabel(const std::string& day) {
    std::string label = day;
    label[0] = static_cast<char>(label[0] - 'a' + 'A');
    return label;
}

std::string listPrefix(const std::string& p, const std::string& day) { return p + ":" + day; }

// A missing and a null time both count as 0, so an event without a duration shows an end equal to
// its start.
int64_t timeOrZero(const tqlquery::Object& object, const char* name) {
    if (!object.has(name) || object.is_null(name)) return 0;
    return object.get_time(name);
}

void addHidden(FieldRows& hidden, const std::string& name, const std::string& value) {
    hidden.emplace_back(nullptr, new cgi::GenericHidden(name, value, ""), nullptr);
}

}  // namespace

// Turns "hh:mm" into seconds after midnight, or throws EParseError. It sets no limit at the day's
// end: "24:00" gives 86400, and what lies beyond is left to validate and apply.
int64_t parseTimeOfDay(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        const std::size_t end = colon == std::string::npos ? text.size() : colon;
        // Empty pieces are dropped, so "8::30" still yields two fields, while "8" or "8:30:00"
        // fails the count below.
        if (end > start) fields.push_back(text.substr(start, end - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (fields.size() != 2) throw error::EParseError("Invalid time format (" + text + ")");
    unsigned long long value[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const char* begin = fields[i].c_str();
        char* end = nullptr;
        // A number too large for the type comes back as the largest value, which the bound below
        // refuses along with empty conversions and trailing characters.
        value[i] = std::strtoull(begin, &end, 10);
        // The conversion takes a minus sign and wraps the number round: a
        // negative time would reach the server as a huge one.
        if (end == begin || *end != '\0' || fields[i].find('-') != std::string::npos ||
            value[i] > 1000000) {
            throw error::EParseError("Error parsing: " + quoteEscaped(fields[i]));
        }
    }
    // "08:30" becomes (8 * 60 + 30) * 60 = 30600. With both values at most 1000000 the result
    // stays far inside 64 bits.
    return static_cast<int64_t>((value[0] * 60 + value[1]) * 60);
}

std::string WeeklyPlanHandler::childQuery(const metainfo::PropertyLayout& entry) {
    return planChildQuery(entry.name);
}

// Draws the rows of all seven days from two parallel trees: the object's own plan and that of the
// object it inherits from. The second only supplies the values to compare with; rows come from own
// events and from the posted order list.
void WeeklyPlanHandler::createFields(FieldRows& rows, FieldRows& hiddenRows,
                                     const working_objs_t& workingObjects,
                                     const FieldContext& field,
                                     const metainfo::PropertyLayout& entry, bool fromPost) {
    const working_obj_t& working = singleEntry(workingObjects);
    const tqlquery::Object* own = findWeekPlanner(findPlan(working.object.get(), entry.name));
    const tqlquery::Object* source =
        findWeekPlanner(findPlan(working.inheritSource.get(), entry.name));
    rows.emplace_back(
        field.labelWidget != nullptr ? field.labelWidget : new cgi::textfield(field.label),
        new cgi::textfield("Intervals during the week from hh:mm to hh:mm."), nullptr);
    for (const char* day : kDays) {
        renderDayRows(rows, hiddenRows, day, field.name, findDayPlanner(own, day),
                      findDayPlanner(source, day), fromPost);
    }
    // apply gets no PropertyLayout, so the plan's name travels through the form and is read back
    // from here.
    addHidden(hiddenRows, field.name + "attr", entry.name);
}

// Draws one day: a row for each live code in the order list, then the button for a new interval. A
// code's first letter is the row's fate ('o' keep, 'd' delete, 't' new) and the rest names the
// event.
void WeeklyPlanHandler::renderDayRows(FieldRows& rows, FieldRows& hiddenRows,
                                      const std::string& day, const std::string& p,
                                      const tqlquery::Object* own, const tqlquery::Object* source,
                                      bool redisplay) {
    const std::string l = listPrefix(p, day);
    std::vector<const tqlquery::Object*> events;
    if (own != nullptr) {
        for (const auto& child : own->children()) {
            if (child->className() == "Event") events.push_back(child.get());
        }
    }
    // Events that compare equal keep the order they have among the planner's children, so their
    // rows do not swap places between displays.
    std::stable_sort(events.begin(), events.end(),
                     [](const tqlquery::Object* a, const tqlquery::Object* b) {
                         return eventEndsBefore(*a, *b);
                     });
    std::size_t added = 0;
    std::vector<std::string> order = rowOrderList(l, redisplay, events, added);
    // validate and apply learn from this list alone which rows exist and what each one means, so
    // it has to match the row prefixes used below.
    addHidden(hiddenRows, l + ":order", writeOrderList(order));

    cgi::content* label = new cgi::textfield(dayLabel(day));
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string& code = order[i];
        // An empty code still uses up its index. Renumbering the rows here would part the field
        // names from the positions that validate and apply count.
        if (code.empty()) continue;
        const std::string r = rowPrefix(l, i);
        if (code[0] == 't') {
            // The row at index added shows the defaults even on a redisplay; other new rows show
            // what was posted for them.
            renderWeeklyRow(rows, hiddenRows, r, nullptr, nullptr, redisplay && i != added, label);
            continue;
        }
        if (code[0] != 'o' && code[0] != 'd') continue;
        const tqlquery::Object* event = ownEvent(own, "Event", code.substr(1));
        if (event == nullptr) continue;
        // A redisplay passes on the posted id and version instead of fresh ones, so the form still
        // stands for the event as first shown. Rows marked 'd' carry this field too, though
        // nothing visible is drawn for them.
        addHidden(hiddenRows, r + "obj",
                  redisplay ? cgi::getFormValue(r + "obj") : event->id() + ":" + event->version());
        if (code[0] == 'o') {
            renderWeeklyRow(rows, hiddenRows, r, event, templateEvent(*event, source), redisplay,
                            label);
        }
    }
    // The label is whatever the rows above left over: the day's name if none was drawn, otherwise
    // a blank.
    rows.emplace_back(label, nullptr, nullptr);
    rows.back().value =
        new cgi::GenericButton(l + ":create", &cgi::images::newIntervalButton, "New Interval");
}

// Draws one interval. The event is null for a new row, and a source may be given only together
// with an event, whose inherited flags are then read. The label is used up by the row and replaced
// for the next one.
void WeeklyPlanHandler::renderWeeklyRow(FieldRows& rows, FieldRows& hiddenRows,
                                        const std::string& r, const tqlquery::Object* event,
                                        const tqlquery::Object* source, bool usePosted,
                                        cgi::content*& label) {
    // A new interval starts out as the whole day, enabled.
    std::string start = "00:00";
    std::string end = "24:00";
    bool active = true;
    if (event != nullptr) {
        const int64_t from = timeOrZero(*event, "startTime");
        start = formatTimeOfDay(from);
        // Events store a duration but the form shows an end: start 28800 and duration 5400 give
        // 34200, half past nine.
        end = formatTimeOfDay(from + timeOrZero(*event, "duration"));
        active = event->get_bool_opt("active", true);
    }
    std::string sourceStart;
    std::string sourceEnd;
    bool sourceActive = true;
    bool overridden = true;
    if (source != nullptr) {
        const int64_t from = timeOrZero(*source, "startTime");
        sourceStart = formatTimeOfDay(from);
        sourceEnd = formatTimeOfDay(from + timeOrZero(*source, "duration"));
        sourceActive = source->get_bool_opt("active", true);
        // One value of the event's own among the three is enough to make the row count as
        // overridden.
        overridden = !(event->is_inherited("startTime") && event->is_inherited("duration") &&
                       event->is_inherited("active"));
    }
    const bool pda = cgi::style().pda();
    auto* table = new cgi::tabular(false, "");
    table->add((new cgi::GenericTimeOfDayEdit(r + "start",
                                              usePosted ? cgi::getFormValue(r + "start") : start))
                   ->setNcValue(sourceStart));
    table->add(new cgi::textfield("to"));
    if (pda) table->add(new cgi::NewLine);
    table->add(
        (new cgi::GenericTimeOfDayEdit(r + "end", usePosted ? cgi::getFormValue(r + "end") : end))
            ->setNcValue(sourceEnd));
    cgi::GenericCheckBox* override = nullptr;
    if (source != nullptr) {
        if (pda) table->add(new cgi::NewLine);
        table->add(new cgi::textfield("enabled"));
        // Browsers leave an unchecked box out of the post, so the presence of the field is its
        // state.
        table->add((new cgi::GenericCheckBox(r + "act", "on"))
                       ->setChecked(usePosted ? cgi::hasFormValue(r + "act") : active)
                       ->setNcValue(sourceActive));
        override = (new cgi::GenericCheckBox(r + "ovr", "on"))
                       ->setClass("ovr")
                       ->setChecked(usePosted ? cgi::getFormValue(r + "ovr") == "on" : overridden);
    } else {
        table->add(new cgi::GenericButton(r + "del", &cgi::images::deleteButton, "Delete"));
        // Without a source there are no check boxes. These hidden fields take their place, so
        // validate and apply read the row's times and apply stores it as enabled without having to
        // know the difference.
        addHidden(hiddenRows, r + "ovr", "on");
        addHidden(hiddenRows, r + "act", "on");
    }
    rows.emplace_back(label, table, nullptr);
    rows.back().override = override;
    // The old widget now belongs to the row just added, so the next row needs one of its own; this
    // way the day's name appears only once.
    label = new cgi::nbsp;
}

// Returns true as soon as a create or delete button turns out to be pressed, leaving later rows
// unchecked, and false otherwise. Times are checked only in rows that are overridden and not
// marked for deletion, as apply reads no others.
bool WeeklyPlanHandler::validate(MessageList& errors, const working_objs_t&,
                                 const FieldContext& field) {
    for (const char* day : kDays) {
        const std::string l = listPrefix(field.name, day);
        const std::vector<std::string> order = readOrderList(l + ":order");
        if (cgi::buttonPressed(l + ":create")) return true;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::string& code = order[i];
            if (code.empty()) continue;
            const std::string r = rowPrefix(l, i);
            if ((code[0] == 'o' || code[0] == 't') && cgi::getFormValue(r + "ovr") == "on") {
                // Stays -1 when the start cannot be parsed, so a start already reported does not
                // also fail the day's end check.
                int64_t start = -1;
                for (const char* which : {"start", "end"}) {
                    try {
                        const int64_t value = parseTimeOfDay(cgi::getFormValue(r + which));
                        if (which[0] == 's') start = value;
                    } catch (const error::EParseError& e) {
                        errors.push_back("Invalid time format: " + e.text());
                    }
                }
                // The end is cut at the day's end; a start beyond it would
                // make an interval of negative length, which the server
                // refuses after the form is gone.
                if (start >= 86400) {
                    errors.push_back("Invalid time format: " + cgi::getFormValue(r + "start") +
                                     " is past the end of the day");
                }
            }
            if (cgi::buttonPressed(r + "del")) return true;
        }
    }
    return false;
}

// Saves the rows day by day, creating Plan, WeekPlanner and DayPlanner on the way down where they
// are missing, each under the one before it.
void WeeklyPlanHandler::apply(MessageList& errors, working_objs_t& workingObjects,
                              const FieldContext& field) {
    working_obj_t& working = singleEntry(workingObjects);
    if (!working.object) return;
    std::vector<std::vector<std::string>> lists;
    bool any = false;
    for (const char* day : kDays) {
        lists.push_back(readOrderList(listPrefix(field.name, day) + ":order"));
        for (const std::string& code : lists.back()) any = any || !code.empty();
    }
    // All lists are read before anything is created, so a form without rows leaves no empty Plan
    // behind. A row marked for deletion counts as a row.
    if (!any) return;

    tqlquery::Object& object = *working.object;
    const std::string name = cgi::getFormValue(field.name + "attr");
    tqlquery::Object* plan = findPlan(&object, name);
    if (plan == nullptr) {
        plan =
            &createMirrored(object, "Plan", {stringProperty("name", name, false)}, "Creating Plan");
    }
    tqlquery::Object* week = findWeekPlanner(plan);
    if (week == nullptr) week = &createMirrored(*plan, "WeekPlanner", {}, "Creating WeekPlanner");
    for (std::size_t d = 0; d < std::size(kDays); ++d) {
        const std::vector<std::string>& order = lists[d];
        // True for an empty list as well, so a day without rows gets no DayPlanner.
        if (std::all_of(order.begin(), order.end(),
                        [](const std::string& code) { return code.empty(); })) {
            continue;
        }
        tqlquery::Object* planner = findDayPlanner(week, kDays[d]);
        if (planner == nullptr) {
            planner =
                &createMirrored(*week, "DayPlanner", {stringProperty("name", kDays[d], false)},
                                "Creating DayPlanner");
        }
        const std::string l = listPrefix(field.name, kDays[d]);
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::string& code = order[i];
            if (code.empty()) continue;
            const Mode mode = code[0] == 'd'   ? Mode::remove
                              : code[0] == 'o' ? Mode::update
                              : code[0] == 't' ? Mode::create
                                               : Mode::none;
            if (mode == Mode::none) continue;
            // A row that is turned down adds its message to errors and the loop goes on, so the
            // other rows are still saved.
            applyWeeklyRow(errors, *planner, mode, rowPrefix(l, i), code.substr(1));
        }
    }
}

// Carries out one row's removal, update or creation. The sibling name matters only for existing
// events; a new row ignores it.
void WeeklyPlanHandler::applyWeeklyRow(MessageList& errors, tqlquery::Object& planner, Mode mode,
                                       const std::string& r, const std::string& siblingName) {
    const tqlquery::Object* event = nullptr;
    if (mode != Mode::create) {
        event = checkedEvent(errors, &planner, "Event", siblingName, r);
        // Past this point the event is set for both remove and update, which dereference it.
        if (event == nullptr) return;
    }
    if (mode == Mode::remove) {
        deleteEvent(*event, "Setting schedule");
        return;
    }
    const bool overridden = cgi::getFormValue(r + "ovr") == "on";
    const bool active = cgi::hasFormValue(r + "act");
    // A row that is not overridden keeps these zeros. Its posted times are not even parsed, and
    // !overridden is passed along with each property below.
    int64_t start = 0;
    int64_t end = 0;
    if (overridden) {
        bool failed = false;
        for (const char* which : {"start", "end"}) {
            try {
                const int64_t value = parseTimeOfDay(cgi::getFormValue(r + which));
                (which[0] == 's' ? start : end) = value;
            } catch (const error::EParseError& e) {
                errors.push_back("Invalid time format: " + e.text());
                failed = true;
            }
        }
        // Both times are tried before giving up, so two bad entries yield two messages and nothing
        // is sent for the row.
        if (failed) return;
        // An interval ends at midnight at the latest: "22:00" to "30:00" is 79200 to 108000, cut
        // to 86400, which leaves a duration of 7200.
        end = std::min<int64_t>(end, 86400);
    }
    const PostedProperties properties = {timeProperty("startTime", start, !overridden),
                                         timeProperty("duration", end - start, !overridden),
                                         boolProperty("active", active, !overridden)};
    if (mode == Mode::update) {
        updateEvent(*event, properties, "Setting schedule");
    } else {
        createEvent(planner, "Event", properties, "Setting schedule");
    }
}

}  // namespace plans
