// The report generator's two calendar rules: when a Report is generated
// next, and which period one generation covers. All arithmetic is wall-clock
// arithmetic in a zone: a time is broken down in the zone, its fields are
// changed and it is composed again with daylight saving decided by the zone,
// so a day later keeps the local time of day across a change.
#pragma once

#include <cstdint>

#include "common/select_tree.h"
#include "common/time_zone.h"

namespace reporter {

// Recurrence codes of a Report's `date`.
enum recurrence_t : int32_t {
    RECUR_NEVER = 0,
    RECUR_DAY = 1,
    RECUR_WEEK_DAY = 2,
    RECUR_MONTH_DAY = 3,
    RECUR_LAST_DAY_OF_MONTH = 4,
    RECUR_LAST_DAY_OF_QUARTER = 5,
};

// Period codes of a Report's `period`.
enum report_period_code : uint32_t {
    PERIOD_YESTERDAY = 1,
    PERIOD_LAST_WEEK = 2,
    PERIOD_LAST_MONTH = 3,
    PERIOD_LAST_YEAR = 4,
    PERIOD_ALL_TIME = 5,
    PERIOD_LAST_QUARTER = 6,
};

// Enumeration type words of the Report's enumerated settings.
constexpr uint32_t kRecurrenceDayEnum = 0x10011;
constexpr uint32_t kReportPeriodEnum = 0x1000A;
constexpr uint32_t kReportTypeEnum = 0x1001E;

// The next generation after `last`, or 0 when the report does not recur.
// `timeOfDay` is seconds after local midnight; `day` is the weekday (Monday
// 0) for a week day, the day of the month for a month day. A month day of 0
// or less is logged and taken as 1. A recurrence outside 0 to 5 is stored
// data that this process cannot schedule: error::EFatal, the Report is not
// scheduled. A result not later than `last` is an assertion.
int64_t calc_next_generation_time(int64_t last, int32_t recurrence, int64_t timeOfDay, int32_t day,
                                  const TimeZone& zone);

// The analysis settings of one generation.
struct IssueSettings {
    int32_t reportType = 0;
    bool graphs = true;
    bool summary = true;
    bool incidents = true;
    bool periodic = false;
    uint32_t hideLevel = 0xffffffffu;
    double hideThreshold = 0.0;
    int64_t periodStart = 0;
    // For "All time" this is the end of the period (the generation time).
    int64_t periodLength = 0;
};

class Report {
  public:
    // The settings of generating `report` (a Report with its properties) at
    // time `t`. A `type` or `period` of another enumeration type is
    // errors::tql; a period code outside 1 to 6 or a period the zone cannot
    // compose is error::EFatal with the reason, failing this generation only.
    static void resolveIssue(const tql::select_result_t& report, int64_t t, IssueSettings& out,
                             const TimeZone& zone);
};

}  // namespace reporter
