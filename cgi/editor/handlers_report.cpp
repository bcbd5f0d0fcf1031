/*
 * Edits report and graph settings in which one form field stands for several properties: three
 * graph periods, a period or a start and duration, and a recurrence with its frequency. Each
 * createFieldsEx reads the group from the object and from the inherit source, if there is one, and
 * draws the choices. It also leaves a hidden field named with "attr" that tells getPostedField
 * which property was edited. getPostedField checks that name, parses the input and encodes the
 * group together, so that the properties stay consistent with each other. Input that does not
 * parse becomes a message in errors.
 */
#include "cgi/editor/handlers_report.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "cgi/editor/requests.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/time_text.h"
#include "common/time_zone.h"
#include "tql/value_codec.h"

namespace {

// Type codes under which the values are read and encoded. The report handlers also compare theirs
// with the property's type word under kCodeMask, so flag bits outside the mask do not matter.
constexpr uint32_t kGraphPeriod = 0x10019;
constexpr uint32_t kReportPeriod = 0x1000A;
constexpr uint32_t kRecurrence = 0x10011;
// Marks an unused second or third place in a combination. It is not sent as a value:
// getPostedField encodes such a place as null.
constexpr uint32_t kNoPeriod = 6;

using Combination = std::array<uint32_t, 3>;
// The form posts an index into this table, so the order of the rows fixes both the order of the
// options and the meaning of a posted number. Index 7 is {7, 5, 6}: first period 7, second 5, no
// third. The first place of every row is a real period.
constexpr std::array<Combination, 18> kGraphIntervals = {{
    {7, 6, 6},
    {5, 6, 6},
    {4, 6, 6},
    {3, 6, 6},
    {2, 6, 6},
    {1, 6, 6},
    {0, 6, 6},
    {7, 5, 6},
    {5, 4, 6},
    {4, 3, 6},
    {3, 2, 6},
    {2, 1, 6},
    {1, 0, 6},
    {7, 5, 4},
    {5, 4, 3},
    {4, 3, 2},
    {3, 2, 1},
    {2, 1, 0},
}};

// Joins the periods in use with " / ". {7, 5, 6} gives the names of 7 and 5, and {7, 6, 6} the
// name of 7 alone.
std::string intervalLabel(const Combination& c) {
    std::string label = period2str(static_cast<int32_t>(c[0]));
    for (std::size_t i = 1; i < 3; ++i) {
        if (c[i] != kNoPeriod) label += " / " + period2str(static_cast<int32_t>(c[i]));
    }
    return label;
}

void addHidden(FieldRows& hiddenRows, const std::string& name, const std::string& value) {
    hiddenRows.emplace_back(nullptr, new cgi::GenericHidden(name, value, ""), nullptr);
}

// The posted property name, which must be one of the edited object's.
std::string postedName(const FieldContext& field, const std::string& name) {
    // The name came back through a hidden field and is checked against the edited object; with no
    // object in the context it is returned as posted.
    if (field.object != nullptr && !field.object->has(name)) throw EWrongEncoding("Wrong encoding");
    return name;
}

// Accepts an optional sign and decimal digits only. Empty text and a lone sign are refused, as no
// digit is left after the sign.
int32_t parseSigned(const std::string& text) {
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    // The longest value that fits, "-2147483648", has 11 characters. The limit also keeps stoll
    // from overflowing, so the range test below sees the true number.
    if (at == text.size() || text.size() > 11 ||
        text.find_first_not_of("0123456789", at) != std::string::npos) {
        throw error::EParseError("Error parsing: \"" + text + "\"");
    }
    const long long value = std::stoll(text);
    if (value < INT32_MIN || value > INT32_MAX)
        throw error::EParseError("Error parsing: \"" + text + "\"");
    return static_cast<int32_t>(value);
}

// Ten digits are enough for 4294967295 and cannot overflow stoull; "4294967296" passes the length
// test and fails the comparison. The tests run from left to right, so stoull is called on pure
// digits only.
uint32_t parseUnsignedText(const std::string& text) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(text) > 0xFFFFFFFFu) {
        throw error::EParseError("Error parsing: \"" + text + "\"");
    }
    return static_cast<uint32_t>(std::stoull(text));
}

// Reads startTime and also duration, which are stored under the same type code. Callers test for
// null first.
int64_t timeOf(const tqlquery::Object& o, const std::string& name) {
    int64_t t = 0;
    tql::decode(o.property(name), 5, t);
    return t;
}

}  // namespace

// Gives the calendar day on which t falls in the display zone, so the same moment can yield
// different dates in different zones.
std::string dateToText(int64_t t) {
    std::tm broken{};
    localtime_tz(cgi::displayZone(), broken, t);
    // Large enough for any three int values: 11 characters each, two slashes and the terminator
    // make 36.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04i/%02i/%02i", broken.tm_year + 1900, broken.tm_mon + 1,
                  broken.tm_mday);
    return buffer;
}

// The one reader of typed dates, so that a report's interval holds the days
// and the last date a downtime does.
int64_t textToDate(const std::string& text) { return str2day(text, cgi::displayZone()); }

// ---- graph intervals ----

void GraphIntervalsHandler::createFieldsEx(FieldRows& rows, FieldRows& hiddenRows,
                                           const tqlquery::Object& object,
                                           const tqlquery::Object* inheritSource,
                                           const FieldContext& field,
                                           const metainfo::PropertyLayout& entry, bool) {
    const std::string& p = entry.name;
    // The handler is named by the server's layout, for any property.
    if (p.empty() || p.back() != '1') throw cgi::InconsistentAnswer("Property name must end on 1");
    // The layout names the first property of the group; the others differ in the last digit. "x1"
    // gives the base "x" and the properties x1, x2 and x3.
    const std::string base = p.substr(0, p.size() - 1);
    auto combination = [&](const tqlquery::Object& o) {
        // The first period is read without a test for null; the second and third may be null and
        // then keep kNoPeriod, which makes the result comparable with the table's rows.
        Combination c{o.get_enum(base + "1", kGraphPeriod), kNoPeriod, kNoPeriod};
        for (int i = 2; i <= 3; ++i) {
            const std::string name = base + std::to_string(i);
            if (!o.is_null(name))
                c[static_cast<std::size_t>(i - 1)] = o.get_enum(name, kGraphPeriod);
        }
        return c;
    };
    const Combination current = combination(object);
    // {0, 0, 0} is not in the table, so without a usable source no option is marked as the
    // inherited one.
    const Combination inherited = inheritSource != nullptr && inheritSource->has(p)
                                      ? combination(*inheritSource)
                                      : Combination{0, 0, 0};
    auto* list = new cgi::GenericComboBox(field.name);
    for (std::size_t i = 0; i < kGraphIntervals.size(); ++i) {
        list->addOption(intervalLabel(kGraphIntervals[i]), std::to_string(i));
        // An object whose periods match no row leaves the list without a selection set here.
        if (kGraphIntervals[i] == current) list->setSelected(std::to_string(i));
        if (kGraphIntervals[i] == inherited) list->setNcValue(std::to_string(i));
    }
    rows.emplace_back(field.labelWidget, list, nullptr);
    // Holds the base, not the full name: getPostedField appends the digits itself.
    addHidden(hiddenRows, field.name + "attr", base);
}

void GraphIntervalsHandler::getPostedField(PostedProperties& properties, MessageList& errors,
                                           const FieldContext& field) {
    const std::string base = cgi::getFormValue(field.name + "attr");
    // Called for its check alone; a base that does not lead to a property of the object throws.
    postedName(field, base + "1");
    int32_t index = 0;
    try {
        index = parseSigned(cgi::getFormValue(field.name));
    } catch (const error::EParseError& e) {
        errors.push_back(e.message());
        return;
    }
    // The index must be checked before it is cast and used on the table; a negative one would turn
    // into a huge size_t.
    if (index < 0 || index >= static_cast<int32_t>(kGraphIntervals.size())) {
        errors.emplace_back("Period out of bounds");
        return;
    }
    const Combination& c = kGraphIntervals[static_cast<std::size_t>(index)];
    // All three properties are posted every time. Changing from {7, 5, 4} to {7, 6, 6} therefore
    // sets the second and third to null instead of leaving the old periods in place.
    for (std::size_t i = 0; i < 3; ++i) {
        protocol::Property& out = properties.emplace_back();
        const std::string name = base + std::to_string(i + 1);
        if (i > 0 && c[i] == kNoPeriod) {
            tql::encode(out, name, kGraphPeriod);
        } else {
            tql::encode(out, name, kGraphPeriod, c[i]);
        }
    }
}

// ---- report period ----

void ReportPeriodHandler::createFieldsEx(FieldRows& rows, FieldRows& hiddenRows,
                                         const tqlquery::Object& object,
                                         const tqlquery::Object* inheritSource,
                                         const FieldContext& field,
                                         const metainfo::PropertyLayout& entry, bool fromPost) {
    const std::string& p = entry.name;
    const std::string& n = field.name;
    if (!object.has(p)) throw errors::unhandled("Could not find property " + p);
    if ((object.property(p).type & typeword::kCodeMask) != kReportPeriod) {
        throw errors::unhandled("ReportPeriodHandler got wrong type");
    }
    const std::map<uint32_t, std::string> names =
        metainfo::enumNames(kReportPeriod, editorSession());
    // These two names are fixed, whatever the period property is called, so the object has to
    // bring them along.
    for (const char* name : {"startTime", "duration"}) {
        if (!object.has(name))
            throw errors::unhandled(std::string("Could not find property ") + name);
    }
    // The form shows an end date where the object stores a duration. If either property is null,
    // the fields start with one day (86400 seconds) from the time of the request.
    auto interval = [](const tqlquery::Object& o, int64_t& start, int64_t& end) {
        if (!o.is_null("startTime") && !o.is_null("duration")) {
            start = timeOf(o, "startTime");
            end = start + timeOf(o, "duration");
        } else {
            start = cgi::requestTime();
            end = start + 86400;
        }
    };
    int64_t start = 0;
    int64_t end = 0;
    interval(object, start, end);
    // A null period means that the report uses the explicit interval. The radio buttons below
    // depend on this, and getPostedField writes it the same way.
    const bool periodNull = object.is_null(p);
    const uint32_t period = periodNull ? 0 : object.get_enum(p, kReportPeriod);
    int64_t inheritedStart = 0;
    int64_t inheritedEnd = 0;
    uint32_t inheritedPeriod = 0;
    bool inheritedNull = false;
    if (inheritSource != nullptr) {
        for (const char* name : {"startTime", "duration"}) {
            if (!inheritSource->has(name)) {
                throw errors::unhandled(std::string("Could not find ncp property ") + name);
            }
        }
        interval(*inheritSource, inheritedStart, inheritedEnd);
        // A source without the period counts as one whose period is unset.
        inheritedNull = !inheritSource->has(p) || inheritSource->is_null(p);
        if (!inheritedNull) inheritedPeriod = inheritSource->get_enum(p, kReportPeriod);
    }
    auto* list = new cgi::GenericComboBox(n);
    for (const auto& [value, name] : names) list->addOption(name, std::to_string(value));
    list->setSelected(fromPost ? cgi::getFormValue(n) : std::to_string(period));
    list->setNcValue(std::to_string(inheritedPeriod));
    rows.emplace_back(field.labelWidget, list, nullptr);
    // The posted radio value is "on" for the interval and empty for the period.
    const bool intervalChosen = fromPost ? cgi::getFormValue(n + "int") == "on" : periodNull;
    // Both radio buttons share one name, so the browser lets just one be chosen; their ids differ
    // to tell them apart.
    auto* byPeriod = new cgi::GenericRadioButton(n + "int", "");
    byPeriod->setId(n + "cmb")->setChecked(!intervalChosen)->setNcValue(!inheritedNull);
    // Attaches the button to the row added last, so it has to come before the next emplace_back.
    rows.back().choice = byPeriod;

    // After a post the typed text is shown again as it was, so a date that could not be read can
    // be corrected.
    auto* from = new cgi::GenericEdit(n + "from",
                                      fromPost ? cgi::getFormValue(n + "from") : dateToText(start));
    // Without an inherit source the time is still 0, and the inherited date is the day of the
    // epoch in the display zone.
    from->setSize(10)->setNcValue(dateToText(inheritedStart));
    auto* to =
        new cgi::GenericEdit(n + "to", fromPost ? cgi::getFormValue(n + "to") : dateToText(end));
    to->setSize(10)->setNcValue(dateToText(inheritedEnd));
    rows.emplace_back(new cgi::textfield(kIntervalLabel),
                      new cgi::joined{from, new cgi::textfield(" - "), to}, nullptr);
    auto* byInterval = new cgi::GenericRadioButton(n + "int", "on");
    byInterval->setId(n + "int")->setChecked(intervalChosen)->setNcValue(inheritedNull);
    rows.back().choice = byInterval;
    addHidden(hiddenRows, n + "attr", p);
}

void ReportPeriodHandler::getPostedField(PostedProperties& properties, MessageList& errors,
                                         const FieldContext& field) {
    const std::string& n = field.name;
    const std::string p = postedName(field, cgi::getFormValue(n + "attr"));
    try {
        if (cgi::getFormValue(n + "int") == "on") {
            // Both dates are parsed before anything is encoded, so an unreadable one leaves no
            // half-written group in properties.
            const int64_t from = textToDate(cgi::getFormValue(n + "from"));
            const int64_t to = textToDate(cgi::getFormValue(n + "to"));
            // The period goes out as null together with the two times. From 1000000 to 1086400
            // gives a duration of 86400, from which createFieldsEx works out the end again.
            tql::encode(properties.emplace_back(), p, kReportPeriod);
            tql::encode(properties.emplace_back(), "startTime", 5, from);
            tql::encode(properties.emplace_back(), "duration", 5, to - from);
        } else {
            const int32_t v = parseSigned(cgi::getFormValue(n));
            tql::encode(properties.emplace_back(), p, kReportPeriod, static_cast<uint32_t>(v));
            // Choosing a period clears the interval, so the object does not hold both.
            tql::encode(properties.emplace_back(), "startTime", 5);
            tql::encode(properties.emplace_back(), "duration", 5);
        }
    } catch (const error::EParseError& e) {
        errors.push_back(e.message());
    }
}

// ---- report recurrence ----

void ReportRecurrenceHandler::createFieldsEx(FieldRows& rows, FieldRows& hiddenRows,
                                             const tqlquery::Object& object,
                                             const tqlquery::Object* inheritSource,
                                             const FieldContext& field,
                                             const metainfo::PropertyLayout& entry, bool) {
    const std::string& p = entry.name;
    const std::string& n = field.name;
    if (!object.has(p)) throw errors::unhandled("Could not find property " + p);
    if ((object.property(p).type & typeword::kCodeMask) != kRecurrence) {
        throw errors::unhandled("ReportRecurrenceHandler got wrong type");
    }
    if (!object.has("frequency")) throw errors::unhandled("Could not find property frequency");
    // A null frequency counts as 0. It is read only as a list value for recurrences 2 and 3.
    auto frequencyOf = [](const tqlquery::Object& o) {
        return o.is_null("frequency") ? 0u : o.get_unsigned("frequency");
    };
    // A null recurrence is shown like 0, "Never recur".
    const uint32_t r = object.is_null(p) ? 0 : object.get_enum(p, kRecurrence);
    uint32_t ir = 0;
    uint32_t inheritedFrequency = 0;
    if (inheritSource != nullptr) {
        if (!inheritSource->has("frequency"))
            throw errors::unhandled("Could not find property frequency");
        // The source must have a frequency but may lack the recurrence, which then counts as 0.
        if (inheritSource->has(p) && !inheritSource->is_null(p))
            ir = inheritSource->get_enum(p, kRecurrence);
        inheritedFrequency = frequencyOf(*inheritSource);
    }
    const uint32_t frequency = frequencyOf(object);

    auto* weekday = new cgi::GenericComboBox(n + "whichweekday");
    const char* const days[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                "Friday", "Saturday", "Sunday"};
    for (int i = 0; i < 7; ++i) weekday->addOption(days[i], std::to_string(i));
    // The frequency means a weekday counted from 0 for Monday if the recurrence is 2, and a day
    // from 1 to 31 if it is 3. With recurrence 2 and frequency 4 this list shows Friday, while the
    // month day list stays at 1.
    weekday->setSelected(r == 2 ? std::to_string(frequency) : "0");
    weekday->setNcValue(ir == 2 ? std::to_string(inheritedFrequency) : "0");
    auto* monthday = new cgi::GenericComboBox(n + "whichmonthday");
    for (int i = 1; i <= 31; ++i) monthday->addOption(std::to_string(i), std::to_string(i));
    monthday->setSelected(r == 3 ? std::to_string(frequency) : "1");
    monthday->setNcValue(ir == 3 ? std::to_string(inheritedFrequency) : "1");

    // The rows appear in this order, but each button posts its number, so rows can be moved
    // without changing what is stored. Each widget goes into exactly one row.
    const struct {
        const char* label;
        cgi::content* value;
        uint32_t number;
    } choices[] = {
        {"Never recur", new cgi::textfield(""), 0},
        {"Last day of month", new cgi::textfield(""), 4},
        {"Last day of quarter", new cgi::textfield(""), 5},
        {"Every day", new cgi::textfield(""), 1},
        {"Every week day", weekday, 2},
        {"Every month day", monthday, 3},
    };
    for (const auto& choice : choices) {
        rows.emplace_back(new cgi::textfield(choice.label), choice.value, nullptr);
        auto* radio = new cgi::GenericRadioButton(n, std::to_string(choice.number));
        // The six buttons share the name n, so one recurrence is posted. A stored number that is
        // not in the table leaves them all unchecked.
        radio->setChecked(r == choice.number)->setNcValue(ir == choice.number);
        rows.back().choice = radio;
    }
    addHidden(hiddenRows, n + "attr", p);
}

void ReportRecurrenceHandler::getPostedField(PostedProperties& properties, MessageList& errors,
                                             const FieldContext& field) {
    const std::string& n = field.name;
    const std::string p = postedName(field, cgi::getFormValue(n + "attr"));
    try {
        const uint32_t r = parseUnsignedText(cgi::getFormValue(n));
        uint32_t f = 0;
        // Both lists are posted whichever button is chosen, so only the one that belongs to the
        // recurrence is read. It is parsed before the first encode, so that a bad number adds no
        // property.
        if (r == 2) f = parseUnsignedText(cgi::getFormValue(n + "whichweekday"));
        if (r == 3) f = parseUnsignedText(cgi::getFormValue(n + "whichmonthday"));
        tql::encode(properties.emplace_back(), p, kRecurrence, r);
        // Other recurrences do not use a frequency, and none is posted for them.
        if (r == 2 || r == 3) tql::encode(properties.emplace_back(), "frequency", 2, f);
    } catch (const error::EParseError& e) {
        errors.push_back(e.message());
    }
}
