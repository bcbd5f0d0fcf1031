/*
 * Works out, in a given zone, when a report is due next and which settings and time span a
 * generation at a given moment uses. Both calculations break a time down to its local midnight,
 * change calendar fields and compose them again, leaving overflowing fields to be carried over. No
 * state is kept between calls, and the current clock is not read, so the same arguments describe
 * the same schedule. Stored values that cannot be used end in an exception instead of a guessed
 * date.
 */
#include "server/report/schedule.h"

#include <ctime>
#include <string>

#include "common/errors.h"
#include "common/logging.h"
#include "common/property.h"
#include "common/time_text.h"

namespace reporter {

namespace {

constexpr int32_t kDebug = 0x1000;

// Report properties read here.
constexpr uint32_t kStartTime = 305;
constexpr uint32_t kDuration = 306;
constexpr uint32_t kPeriod = 307;
constexpr uint32_t kFormSummary = 331;
constexpr uint32_t kFormGraph = 332;
constexpr uint32_t kIncludeConfig = 335;
constexpr uint32_t kHideSectionLevel = 337;
constexpr uint32_t kHideSectionThreshold = 338;
constexpr uint32_t kType = 500;
constexpr uint32_t kGoodScore = 504;
constexpr uint32_t kWarnScore = 505;
constexpr uint32_t kAlertScore = 506;

std::tm brokenDown(int64_t t, const TimeZone& zone) {
    std::tm broken{};
    localtime_tz(zone, broken, t);
    return broken;
}

// The fields as they are, daylight saving left to the zone.
int64_t compose(std::tm broken, const TimeZone& zone) {
    // The flag copied from the original time may be wrong once the fields have moved across a
    // daylight saving change, and would then shift the result by an hour. Callers also pass fields
    // out of range, such as month 12 or day 0, and rely on their being normalised.
    broken.tm_isdst = -1;
    return mktime_tz(zone, broken);
}

std::tm midnightOf(int64_t t, const TimeZone& zone) {
    std::tm broken = brokenDown(t, zone);
    broken.tm_hour = 0;
    broken.tm_min = 0;
    broken.tm_sec = 0;
    return broken;
}

// Weekday counted from Monday = 0.
int weekdayFromMonday(const std::tm& broken) { return (broken.tm_wday + 6) % 7; }

// A flag of the form: a missing, null or mistyped value counts as set.
bool flagOrTrue(const tql::select_result_t& report, uint32_t property) {
    const tql::property_t* p = report.findProperty(property);
    if (p == nullptr || p->is_null || p->type() != tql::property_boolean_t::code_) return true;
    return static_cast<const tql::property_boolean_t*>(p)->value;
}

}  // namespace

// The candidate is the day of `last` at the wanted time of day. The comparisons with `last` are
// strict, so a generation that ran exactly when due moves on to the next one. With a daily report
// and `last` at 10:00, 43200 gives today 12:00 and 21600 gives tomorrow 06:00.
int64_t calc_next_generation_time(int64_t last, int32_t recurrence, int64_t timeOfDay, int32_t day,
                                  const TimeZone& zone) {
    if (recurrence == RECUR_NEVER) return 0;
    if (recurrence < RECUR_NEVER || recurrence > RECUR_LAST_DAY_OF_QUARTER)
        throw error::EFatal("Unknown recurrence " + std::to_string(recurrence));
    // A time of day outside one day would let the arithmetic below fall
    // behind `last`; it is stored data, so it fails this Report only.
    if (timeOfDay < 0 || timeOfDay >= 86400)
        throw error::EFatal("Time of day out of range: " + std::to_string(timeOfDay));

    const std::tm lastDay = midnightOf(last, zone);
    const int64_t midnight = compose(lastDay, zone);
    int64_t candidate = midnight + timeOfDay;
    int64_t result = 0;

    switch (recurrence) {
        case RECUR_DAY:
            result = candidate > last ? candidate : nextDay(candidate, zone);
            break;
        case RECUR_WEEK_DAY: {
            // Stored data: a day that names no weekday would move the
            // date by years, past what the calendar can compose.
            if (day < 0 || day > 6)
                throw error::EFatal("Week day out of range: " + std::to_string(day));
            const int w = weekdayFromMonday(lastDay);
            if (w == day && candidate > last) {
                result = candidate;
                break;
            }
            // From a Thursday (3) to Monday (0), d is -3 and 7 - 3 adds 4 days; to Saturday (5), d
            // is 2 and is added as it is. d is 0 only when today's time has already passed, and
            // then a full week is added.
            const int64_t d = static_cast<int64_t>(day) - w;
            const int64_t add = d > 0 ? d : 7 - ((-d) % 7);
            result = addDays(candidate, static_cast<int32_t>(add), zone);
            break;
        }
        case RECUR_MONTH_DAY: {
            if (day <= 0) {
                log_message("Corrected old frequency=" + std::to_string(day), 0);
                day = 1;
            }
            // The day is set within the month of `last`: for day 25 and `last` on 20 March this
            // gives 25 March, for day 5 it gives 5 March, which has passed, so nextMonth moves it
            // on.
            std::tm moved = brokenDown(candidate, zone);
            moved.tm_mday = day;
            candidate = compose(moved, zone);
            result = candidate > last ? candidate : nextMonth(candidate, zone);
            break;
        }
        case RECUR_LAST_DAY_OF_MONTH: {
            // The result is the first day of the month after `last`, so 14 May leads to 1 June. In
            // December tm_mon becomes 12 and is carried into January of the next year.
            std::tm first = lastDay;
            first.tm_mday = 1;
            first.tm_mon += 1;
            result = compose(first, zone) + timeOfDay;
            break;
        }
        case RECUR_LAST_DAY_OF_QUARTER: {
            std::tm first = lastDay;
            first.tm_mday = 1;
            // Months count from 0 and the integer division finds the quarter's first month: May is
            // 4, giving 3 + 3 = 6, 1 July; November is 10, giving 12, 1 January.
            first.tm_mon = (first.tm_mon / 3) * 3 + 3;
            result = compose(first, zone) + timeOfDay;
            break;
        }
        default:
            break;
    }
    // Checked once for all rules, so it also covers what the calendar helpers return.
    if (result <= last)
        error::assertFail("calc_next_generation_time about to return non-increasing time");
    return result;
}

// Fills `out` step by step, settings first and period last, so an exception on the way leaves it
// partly written.
void Report::resolveIssue(const tql::select_result_t& report, int64_t t, IssueSettings& out,
                          const TimeZone& zone) {
    uint32_t type = 0;
    report.getProperty(kType).getEnum(type, kReportTypeEnum);
    out.reportType = static_cast<int32_t>(type);
    out.graphs = flagOrTrue(report, kFormGraph);
    out.summary = flagOrTrue(report, kFormSummary);
    // Missing flags count as set, so incidents are off only when all four are stored as false.
    out.incidents = flagOrTrue(report, kGoodScore) || flagOrTrue(report, kWarnScore) ||
                    flagOrTrue(report, kAlertScore) || flagOrTrue(report, kIncludeConfig);

    // The default is written before the lookup, so an absent, null or mistyped property yields it
    // and no earlier content of `out` survives.
    out.hideLevel = 0xffffffffu;
    if (const tql::property_t* p = report.findProperty(kHideSectionLevel);
        p != nullptr && !p->is_null && p->type() == tql::property_uint_t::code_)
        out.hideLevel = static_cast<const tql::property_uint_t*>(p)->value;
    out.hideThreshold = 0.0;
    if (const tql::property_t* p = report.findProperty(kHideSectionThreshold);
        p != nullptr && !p->is_null && p->type() == tql::property_real_t::code_)
        out.hideThreshold = static_cast<const tql::property_real_t*>(p)->value;

    if (logEnabled(kDebug)) {
        log_message("Summary: " + std::to_string(out.summary ? 1 : 0) +
                        ", graph: " + std::to_string(out.graphs ? 1 : 0),
                    kDebug);
        log_message("Level: " + std::to_string(out.hideLevel), kDebug);
    }

    const std::tm today = midnightOf(t, zone);

    const tql::property_t* period = report.findProperty(kPeriod);
    // An absent period and a null one differ: absent means no period at all, null means that the
    // report carries its own start and duration.
    if (period == nullptr) {
        out.periodic = false;
        out.periodStart = 0;
        out.periodLength = 0;
        return;
    }
    out.periodic = true;
    if (period->is_null) {
        int64_t value = 0;
        out.periodStart = report.getProperty(kStartTime).getDate(value);
        out.periodLength = report.getProperty(kDuration).getDate(value);
        return;
    }

    uint32_t code = 0;
    period->getEnum(code, kReportPeriodEnum);
    // Used only in the error text below. It stays null for all time, whose branch composes nothing
    // and so cannot reach that text. Unknown codes are rejected here, which leaves all time as the
    // only case for the later default.
    const char* what = nullptr;
    switch (code) {
        case PERIOD_YESTERDAY:
            what = "yesterday";
            break;
        case PERIOD_LAST_WEEK:
            what = "week";
            break;
        case PERIOD_LAST_MONTH:
            what = "month";
            break;
        case PERIOD_LAST_YEAR:
            what = "year";
            break;
        case PERIOD_LAST_QUARTER:
            what = "quarter";
            break;
        case PERIOD_ALL_TIME:
            break;
        default:
            throw error::EFatal("Error got unknown period in Report::resolveIssue");
    }

    try {
        std::tm start = today;
        std::tm end = today;
        switch (code) {
            case PERIOD_YESTERDAY:
                start.tm_mday -= 1;
                out.periodStart = compose(start, zone);
                out.periodLength = 86400;
                break;
            case PERIOD_LAST_WEEK:
                // Back to this week's Monday and then seven days more: on a Wednesday (2) that is
                // 9 days.
                start.tm_mday -= 7 + weekdayFromMonday(today);
                out.periodStart = compose(start, zone);
                out.periodLength = 604800;
                break;
            case PERIOD_LAST_MONTH:
                start.tm_mday = 1;
                // January gives month -1, carried to December of the year before. Taking the
                // length as the difference of two composed midnights accounts for months of 28 to
                // 31 days and for a daylight saving change within them.
                start.tm_mon -= 1;
                end.tm_mday = 1;
                out.periodStart = compose(start, zone);
                out.periodLength = compose(end, zone) - out.periodStart;
                break;
            case PERIOD_LAST_YEAR:
                start.tm_mday = 1;
                start.tm_mon = 0;
                start.tm_year -= 1;
                end.tm_mday = 1;
                end.tm_mon = 0;
                out.periodStart = compose(start, zone);
                out.periodLength = compose(end, zone) - out.periodStart;
                break;
            case PERIOD_LAST_QUARTER:
                start.tm_mday = 1;
                // In May (4) the period runs from month 0 to month 3, January to the end of March.
                // In February (1) the start is -3, October of the previous year, and the end is 1
                // January.
                start.tm_mon = (today.tm_mon / 3) * 3 - 3;
                end.tm_mday = 1;
                end.tm_mon = (today.tm_mon / 3) * 3;
                out.periodStart = compose(start, zone);
                out.periodLength = compose(end, zone) - out.periodStart;
                break;
            default:  // all time
                out.periodStart = 0;
                out.periodLength = t;
                break;
        }
    } catch (const error::ESystemError&) {
        throw error::EFatal(std::string("Cannot calculate the report period for ") + what);
    }

    if (logEnabled(kDebug))
        log_message("Time interval: " + time2str(out.periodStart, zone) + " to " +
                        time2str(out.periodStart + out.periodLength, zone),
                    kDebug);
}

}  // namespace reporter
