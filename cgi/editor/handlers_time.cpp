#include "cgi/editor/handlers_time.h"

#include <cstdio>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "cgi/request.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/text.h"
#include "cgi/widgets/time_input.h"
#include "common/time_text.h"
#include "tql/value_codec.h"

namespace {

bool inheritedNull(const protocol::Property* p) { return p == nullptr || tql::holdsNull(*p); }

void addHidden(FieldRows& hiddenRows, const std::string& name, const std::string& value) {
    hiddenRows.emplace_back(nullptr, new cgi::GenericHidden(name, value, ""), nullptr);
}

constexpr const char* kReadOnlyDate = "Unhandled type: Const Date";
constexpr const char* kNoTime = "hh:mm";

// At most two decimal digits after optional blanks; false when none.
bool readTwoDigits(const std::string& text, std::size_t& at, unsigned& out) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
    std::size_t digits = 0;
    out = 0;
    while (at < text.size() && digits < 2 && text[at] >= '0' && text[at] <= '9') {
        out = out * 10 + static_cast<unsigned>(text[at] - '0');
        ++at;
        ++digits;
    }
    return digits > 0;
}

}  // namespace

std::string timeOfDayToText(int64_t seconds) {
    const int64_t hours = seconds / 3600;
    const int64_t minutes = seconds / 60 - hours * 60;
    char buffer[20];
    std::snprintf(buffer, sizeof buffer, "%02u:%02u", static_cast<unsigned>(hours),
                  static_cast<unsigned>(minutes));
    return buffer;
}

int64_t textToTimeOfDay(const std::string& text) {
    const std::string lead = "Invalid time format \"" + text + "\"";
    std::size_t at = 0;
    unsigned hours = 0;
    unsigned minutes = 0;
    const bool parsed = readTwoDigits(text, at, hours) && at < text.size() && text[at++] == ':' &&
                        readTwoDigits(text, at, minutes);
    if (!parsed) throw error::EParseError(lead + ": Unable to parse time.");
    if (hours > 23) throw error::EParseError(lead + ": Hour out of range (0-23)");
    if (minutes > 59) throw error::EParseError(lead + ": Minutes out of range (0-59)");
    return static_cast<int64_t>(hours) * 3600 + static_cast<int64_t>(minutes) * 60;
}

std::string timeZoneLabel(int32_t offset) {
    if (offset < -43200 || offset > 43200 || offset % 1800 != 0) return "";
    const int32_t magnitude = std::abs(offset);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 3600,
                  (magnitude % 3600) / 60);
    return buffer;
}

// ---- a point in time ----

void TimeFromNowHandler::createValueFields(FieldRows& rows, FieldRows&, const tqlquery::Object&,
                                           const protocol::Property& property,
                                           const int64_t& value, const tqlquery::Object*,
                                           const protocol::Property* inheritProperty,
                                           const int64_t& inheritValue, const FieldContext& field,
                                           const metainfo::PropertyLayout&, bool fromPost) {
    if (readOnlyKind(property.type)) {
        rows.emplace_back(field.labelWidget, new cgi::textfield(kReadOnlyDate), nullptr);
        return;
    }
    int64_t t = value;
    if (fromPost) {
        try {
            t = cgi::read_time_selection(field.name, nullptr);
        } catch (const error::EParseError&) {
            // The failure box already says why; the selector starts empty.
            t = 0;
        }
    }
    if (t < -1) t = 0;
    auto* selector = new cgi::DowntimeSelector(field.name, t);
    selector->setOriginalTime(inheritedNull(inheritProperty) ? 0 : inheritValue);
    rows.emplace_back(field.labelWidget, new cgi::NoBreak(selector), nullptr);
}

void TimeFromNowHandler::getPostedValue(int64_t& value, bool& isNull, MessageList& errors,
                                        const FieldContext& field, uint32_t) {
    try {
        const int64_t t = cgi::read_time_selection(field.name, nullptr);
        if (t == 0) return;
        // A date is sent in 32 bits: one past them is refused here, in the
        // form's box, instead of failing the whole request when encoded.
        if (t < INT32_MIN || t > kLastDate) throw error::EParseError(kDateRangeText);
        value = t;
        isNull = false;
    } catch (const error::EParseError& e) {
        errors.push_back(e.text());
    }
}

// ---- a time of day ----

void TimeOfDayHandler::createValueFields(FieldRows& rows, FieldRows& hiddenRows,
                                         const tqlquery::Object&,
                                         const protocol::Property& property, const int64_t& value,
                                         const tqlquery::Object*,
                                         const protocol::Property* inheritProperty,
                                         const int64_t& inheritValue, const FieldContext& field,
                                         const metainfo::PropertyLayout&, bool fromPost) {
    const std::string& n = field.name;
    if (readOnlyKind(property.type)) {
        rows.emplace_back(field.labelWidget, new cgi::textfield(kReadOnlyDate), nullptr);
        return;
    }
    const bool null = tql::holdsNull(property);
    const bool inheritedSet = !inheritedNull(inheritProperty);
    const std::string original = inheritedSet ? timeOfDayToText(inheritValue) : kNoTime;
    const std::string text =
        fromPost ? cgi::getFormValue(n) : (null ? std::string(kNoTime) : timeOfDayToText(value));
    auto* edit = new cgi::GenericEdit(n, text);
    edit->setNcValue(original);
    rows.emplace_back(field.labelWidget, edit, nullptr);
    if (allowsNull(property.type) && !field.nullText.empty()) {
        const bool on = fromPost ? cgi::getFormValue(n + "on") == "on" : !null;
        addNullSwitch(rows, field, on, inheritedSet, !on, !inheritedSet);
    } else {
        addHidden(hiddenRows, n + "on", "on");
    }
}

void TimeOfDayHandler::getPostedValue(int64_t& value, bool& isNull, MessageList& errors,
                                      const FieldContext& field, uint32_t) {
    const std::string text = cgi::getFormValue(field.name);
    if (cgi::getFormValue(field.name + "on") != "on" || text == kNoTime) return;
    try {
        value = textToTimeOfDay(text);
        isNull = false;
    } catch (const error::EParseError&) {
        errors.push_back("Error parsing time: " + text);
    }
}

// ---- a time-zone offset ----

void TimeZoneHandler::createValueFields(FieldRows& rows, FieldRows& hiddenRows,
                                        const tqlquery::Object&, const protocol::Property& property,
                                        const int32_t& value, const tqlquery::Object*,
                                        const protocol::Property* inheritProperty,
                                        const int32_t& inheritValue, const FieldContext& field,
                                        const metainfo::PropertyLayout&, bool fromPost) {
    const std::string& n = field.name;
    const bool null = tql::holdsNull(property);
    if (readOnlyKind(property.type)) {
        std::string text;
        if (null) {
            text = field.nullText;
            addHidden(hiddenRows, n, "");
        } else {
            text = timeZoneLabel(value);
            addHidden(hiddenRows, n, std::to_string(value));
        }
        rows.emplace_back(field.labelWidget, new cgi::textfield(text), nullptr);
        return;
    }
    auto* list = new cgi::GenericComboBox(n);
    if (allowsNull(property.type)) list->addOption(field.nullText, "");
    for (int32_t offset = -43200; offset <= 43200; offset += 1800) {
        list->addOption(timeZoneLabel(offset), std::to_string(offset));
    }
    list->setSelected(fromPost ? cgi::getFormValue(n) : (null ? "" : std::to_string(value)));
    list->setNcValue(inheritedNull(inheritProperty) ? "" : std::to_string(inheritValue));
    rows.emplace_back(field.labelWidget, list, nullptr);
}

void TimeZoneHandler::getPostedValue(int32_t& value, bool& isNull, MessageList&,
                                     const FieldContext& field, uint32_t) {
    const std::string text = cgi::getFormValue(field.name);
    if (text.empty()) return;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX) {
        throw error::EParseError("Error parsing: \"" + text + "\"");
    }
    value = static_cast<int32_t>(parsed);
    isNull = false;
}
