// Time values: a point in time chosen with the downtime selector, a time of
// day typed as "hh:mm", and a time-zone offset from whole and half hours
// between -12:00 and +12:00.
#pragma once

#include <cstdint>
#include <string>

#include "cgi/editor/handlers_basic.h"

// "%02u:%02u" of the hours and minutes; a day or more gives 24 and above.
std::string timeOfDayToText(int64_t seconds);
// "h:m" with at most two digits each, blanks before them skipped and text
// after the minutes ignored; error::EParseError "Invalid time format ..."
// otherwise.
int64_t textToTimeOfDay(const std::string& text);
// "-12:00" ... "+12:00"; "" for an offset that is no whole or half hour in
// that range.
std::string timeZoneLabel(int32_t offset);

class TimeFromNowHandler : public PropertyHandlerTemplate<int64_t> {
  public:
    explicit TimeFromNowHandler(std::string name) : PropertyHandlerTemplate(std::move(name), 5) {}
    KELVUN_VALUE_HANDLER_OPS(int64_t)
};

class TimeOfDayHandler : public PropertyHandlerTemplate<int64_t> {
  public:
    explicit TimeOfDayHandler(std::string name) : PropertyHandlerTemplate(std::move(name), 5) {}
    KELVUN_VALUE_HANDLER_OPS(int64_t)
};

class TimeZoneHandler : public PropertyHandlerTemplate<int32_t> {
  public:
    explicit TimeZoneHandler(std::string name) : PropertyHandlerTemplate(std::move(name), 3) {}
    KELVUN_VALUE_HANDLER_OPS(int32_t)
};
