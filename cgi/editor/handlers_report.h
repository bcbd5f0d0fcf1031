// Values that span several properties: the graph intervals of a report (up
// to three periods offered as 18 combinations), the period of a report (an
// enumerated period or an explicit interval of two dates) and how a report
// recurs (with its weekday or month day).
#pragma once

#include <cstdint>
#include <string>

#include "cgi/editor/property_handler.h"

// The label of the report period's row of two dates.
inline constexpr const char* kIntervalLabel = "Interval";

// "%04i/%02i/%02i" of the time in the display zone.
std::string dateToText(int64_t t);
// A date "y/m/d" at 00:00 of the display zone, read as str2day reads it:
// error::EParseError "Invalid date format ..." for a day the month lacks or
// a time past what a 32-bit date holds.
int64_t textToDate(const std::string& text);

#define KELVUN_DIRECT_HANDLER(Class)                                                               \
    class Class : public PropertyHandler {                                                         \
      public:                                                                                      \
        explicit Class(std::string name) : PropertyHandler(std::move(name)) {}                     \
        void createFieldsEx(FieldRows& rows, FieldRows& hiddenRows,                                \
                            const tqlquery::Object& object, const tqlquery::Object* inheritSource, \
                            const FieldContext& field, const metainfo::PropertyLayout& entry,      \
                            bool fromPost) override;                                               \
        void getPostedField(PostedProperties& properties, MessageList& errors,                     \
                            const FieldContext& field) override;                                   \
    };

KELVUN_DIRECT_HANDLER(GraphIntervalsHandler)
KELVUN_DIRECT_HANDLER(ReportPeriodHandler)
KELVUN_DIRECT_HANDLER(ReportRecurrenceHandler)
