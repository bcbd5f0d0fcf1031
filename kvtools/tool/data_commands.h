// The commands that move time-series data: select writes the intervals of
// a check (or a domain export, a check accumulation) or a node's incident
// log as CSV, insert reads such a CSV back into the object's series.
//
// The CSV: a header line naming the columns, then one line per interval,
// fields separated by "," without blanks and only the incident text quoted
// (written as it is, so a text holding "," or a double quote does not read
// back as one field):
//
//   Time,Severity,Text                   incidents
//   Begin,End,Min,Avg,Max,ngood,nbad     sawtooth and continuous
//   Begin,End,Mask,ngood,nbad            enum
#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <string>

#include "common/time_zone.h"
#include "kvtools/tool/tool_frame.h"
#include "protocol/messages_data.h"

namespace kvtool {

void runSelect(Tool& tool, int argc, char** argv, int first);
void runInsert(Tool& tool, int argc, char** argv, int first);

// "tsdbIncident" for a Node, "tsdbIndex" for every other class.
std::string dataKindOf(const std::string& className);

// The instants whose local time in the zone reads as the fields: none
// (count 0) for a time the clock skipped when it was set forward, two for
// one it passed twice when it was set back (the earliest and the latest),
// one otherwise.
struct LocalReadings {
    int count = 0;
    int64_t earliest = 0;
    int64_t latest = 0;
};
LocalReadings localReadings(int year, int month, int day, int hour, int minute, int second,
                            const TimeZone& zone);

// "%s": the seconds since 1970; any other format through strftime on the
// local time of the zone, at most 255 characters.
std::string formatTime(int64_t time, const std::string& format, const TimeZone& zone);

// How select writes the times of its rows: a format as formatTime takes
// it, and whether a time the local clock shows twice (the hour it is set
// back) carries its offset from UTC, "+01:00" or "+02:00", after the
// text. Only the default form does: there alone insert knows the shape,
// and a format of the user's own is written as asked.
struct TimeForm {
    std::string format = "%Y-%m-%d %H:%M:%S";
    bool offsetWhereRepeated = true;
};
// formatTime with the form's format, and the offset where the form asks
// for it and the local time of the instant has two readings.
std::string formatCsvTime(int64_t time, const TimeForm& form, const TimeZone& zone);
// Digits only: seconds (parseUnsigned); else parseIsoTime.
int64_t parseTimeArgument(const std::string& text, const TimeZone& zone);
// YYYY-MM-DD-Thh:mm:ss in the zone's local time; exactly 20 characters, else
// error::EParseError "string not in iso_format"; a field out of range gives
// 0. A time the clock passed twice is the earlier instant; one it skipped
// raises error::EParseError "No such local time, the clock skipped it: "
// and the time.
int64_t parseIsoTime(const std::string& text, const TimeZone& zone);
// A CSV time: digits only are seconds (INT64_MAX beyond 64 bits), else
// YYYY-MM-DD hh:mm:ss at fixed positions in the zone's local time. A text
// too short for its positions or with a piece that is no number raises
// error::EParseError "Error parsing: " and the quoted text; a date the
// calendar does not have (a 30th of February, a month 13) or a time of day
// out of range raises error::EParseError "No such date and time: " and the
// quoted text. A time the clock skipped raises error::EParseError "No such
// local time, the clock skipped it: " and the quoted text.
//
// A time the clock passed twice is the reading that keeps the file in
// order: the later when the earlier lies before notBefore (the row above).
// Where both lie at notBefore or after, nothing tells which is meant:
// error::EParseError "ambiguous local time " and the quoted text, then
// "; give its offset or use -u". The text may end in the offset of the
// reading meant, "+HH:MM" or "-HH:MM" (as select writes such a time); it
// must be an offset the zone has at that local time, else
// error::EParseError "Not a local time of this zone: ", the quoted text and
// the offsets the zone has there.
int64_t parseCsvTime(const std::string& text, const TimeZone& zone, int64_t notBefore = INT64_MIN);

void writeCsvHeader(std::ostream& out, const protocol::DataInterval& interval);
// An interval of a kind not listed writes "Data of unknown type" to err
// and nothing to out.
void writeCsvRow(std::ostream& out, std::ostream& err, const TimeForm& form, const TimeZone& zone,
                 const protocol::DataInterval& interval);

// Reads the CSV (the header skipped) and stores its intervals in the
// object's series. Every line is checked first, so that nothing is sent
// when one fails (a malformed line, or a row the series cannot hold: a
// time outside 0 to 2^31 - 1, a count beyond its field, a row beginning
// before the one above it ended, a value beyond single precision or, with
// good samples, not finite or not Min <= Avg <= Max); each refusal begins
// "In line " and the line's number. A line may end in CR LF. Then
// the rows go out in requests of at most about 1 MiB; a request refused
// after others were stored raises its text followed by "; the last line
// stored is line " and that line's number.
//
// The kind of the rows is that of the series' first interval, or of the
// series' data type when it holds none yet (a check that has never
// measured); an empty series of no type known here raises error::EFatal
// with target (the object as the user named it) and " holds no values
// yet". A series the server has none of (a check switched off) raises
// error::EFatal "the check ", target and " is switched off: it keeps no
// values" (another class: "the <class> <target> keeps no values: it has no
// series"); any other refusal of a read or a write raises the server's
// texts ("; " between two), or without one the result code's.
void insertRows(Tool& tool, std::FILE* file, const std::string& objectId,
                const std::string& className, const std::string& target);

}  // namespace kvtool
