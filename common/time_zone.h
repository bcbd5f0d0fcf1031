// Time zones and calendar steps. A zone is chosen for the whole process by
// setting TZ before each conversion, so every broken-down conversion here
// first applies its zone again: a program that works with several zones
// (reports of several time zones) switches TZ before each one. The zone
// state is process-wide and unguarded: only the process's event-loop thread
// converts times.
//
// Times are seconds since 1970-01-01 00:00 UTC. Times before 1970 are
// refused by the conversions, as the run time of the system's first
// platform did, so that every platform gives the same texts.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// A signed offset from UTC in seconds, positive east of Greenwich, or
// TimeZone::OWN_ZONE for the server's own zone.
class TimeZone {
  public:
    static constexpr int32_t OWN_ZONE = 0xFFFFFF;

    // The first time-zone value of the process saves the process's own TZ
    // text (none when TZ is not set); the own zone returns to it.
    explicit TimeZone(int32_t value);

    bool isLocal() const { return value_ == OWN_ZONE; }
    // The stored value as it is, the own-zone marker included.
    int32_t offset() const { return value_; }

  private:
    int32_t value_;
};

TimeZone timezone_init(int32_t value);

// Sets TZ for the process and resets the run time's zone state. The own
// zone restores the saved TZ text, or removes TZ when none was saved (the
// system's zone); an offset becomes a POSIX zone such as "GMT-1" (3600),
// "GMT5:30" (-19800) or "GMT-0". Throws ESystemError "Couldn't set TZ
// environment variable" when the environment refuses it.
void applyTimeZone(const TimeZone& zone);

// The local broken-down time of t in the zone. ESystemError "Couldn't get
// localtime for time <t>" when t cannot be converted.
void localtime_tz(const TimeZone& zone, std::tm& out, int64_t t);
// Composes a local broken-down time of the zone (out-of-range fields are
// normalised). ESystemError "Couldn't compose time from tm: (s:..." with
// every field when it cannot be composed.
int64_t mktime_tz(const TimeZone& zone, const std::tm& broken);
// The same composition, but a local time before 1970 UTC is given back as
// the negative time it is instead of being refused: for callers that judge
// it themselves (a date that a user typed). Only a time that the run time
// cannot compose at all raises mktime_tz's error.
int64_t compose_tz(const TimeZone& zone, const std::tm& broken);

// The same local clock time one day, some days or one month later; a day
// that the next month lacks rolls over (31 January + 1 month = 3 March).
int64_t nextDay(int64_t t, const TimeZone& zone);
int64_t addDays(int64_t t, int32_t days, const TimeZone& zone);
int64_t nextMonth(int64_t t, const TimeZone& zone);

// The local date as year-month-day without leading zeros ("2011-3-7"); not
// date2str of common/time_text.h, the pages' date and time by span.
std::string date2str_ymd(int64_t t, const TimeZone& zone);

// The name of a report period code ("1 year" ... "1 hour"); an unknown code
// is an assertion failure.
std::string period2str(int32_t code);
