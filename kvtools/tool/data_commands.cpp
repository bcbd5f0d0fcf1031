#include "kvtools/tool/data_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "cgi/data_queries.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "common/text_parse.h"
#include "kvtools/tool/object_path.h"
#include "kvtools/tool/tool_output.h"
#include "kvtools/tool/whole_number.h"

namespace kvtool {

namespace {

const std::vector<std::string> kSeriesClasses{"Check", "Node", "DomainExport", "CheckAccumulation"};

std::string twoDigits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

bool allDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

template <typename R>
using RequestHandle = std::unique_ptr<R, ReleaseRequest>;

// The local broken-down time of t in the zone applied last (applyTimeZone);
// false where the run time has none (before 1970).
bool localOf(int64_t t, std::tm& local) {
    const std::time_t seconds = static_cast<std::time_t>(t);
    return t >= 0 && ::localtime_r(&seconds, &local) != nullptr;
}

// The fields of t's local time match these (the seconds 0) and its offset
// is off.
bool readsAs(int64_t t, int64_t off, const std::tm& fields) {
    std::tm local{};
    if (!localOf(t, local)) return false;
    return local.tm_gmtoff == off && local.tm_year == fields.tm_year &&
           local.tm_mon == fields.tm_mon && local.tm_mday == fields.tm_mday &&
           local.tm_hour == fields.tm_hour && local.tm_min == fields.tm_min && local.tm_sec == 0;
}

// The offset at t of the zone applied last.
std::optional<int64_t> offsetAt(int64_t t) {
    std::tm local{};
    if (!localOf(t, local)) return std::nullopt;
    return local.tm_gmtoff;
}

constexpr int64_t kDaySeconds = 86400;

// Broken-down local time from the fields; 0 when one is out of range.
// Where the clock was set back the text reads twice: the earlier instant
// is taken, the same at every call (the C library's choice would depend on
// the conversions before). A time the clock skipped is none.
int64_t composeLocal(int year, int month, int day, int hour, int minute, int second,
                     const TimeZone& zone) {
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 61)
        return 0;
    const LocalReadings r = localReadings(year, month, day, hour, minute, second, zone);
    if (r.count == 0)
        throw error::EParseError("No such local time, the clock skipped it: " +
                                 quoteEscaped(std::to_string(year) + "-" + twoDigits(month) + "-" +
                                              twoDigits(day) + " " + twoDigits(hour) + ":" +
                                              twoDigits(minute) + ":" + twoDigits(second)));
    return r.earliest;
}

bool leapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A date that the calendar has and a time of day; the seconds go to 61,
// as the C library's broken-down time allows for leap seconds.
bool validCalendarTime(int year, int month, int day, int hour, int minute, int second) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1900 || month < 1 || month > 12 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 61)
        return false;
    const int days = kDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
    return day >= 1 && day <= days;
}

enum class Kind { Incident, Sawtooth, Enum, Continuous, Unknown };

Kind kindOf(const protocol::DataInterval& interval) {
    const protocol::BerValue* record = interval.data.get();
    if (dynamic_cast<const protocol::DataIntervalIncident*>(record)) return Kind::Incident;
    if (dynamic_cast<const protocol::DataIntervalSawtooth*>(record)) return Kind::Sawtooth;
    if (dynamic_cast<const protocol::DataIntervalEnum*>(record)) return Kind::Enum;
    if (dynamic_cast<const protocol::DataIntervalContinuous*>(record)) return Kind::Continuous;
    return Kind::Unknown;
}

int32_t time32(int64_t t) { return static_cast<int32_t>(static_cast<uint32_t>(t)); }

// "+01:00", "-03:30": an offset from UTC as a time of the CSV carries it.
std::string offsetText(int64_t offset) {
    const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    return (offset < 0 ? "-" : "+") + twoDigits(static_cast<int>(minutes / 60)) + ":" +
           twoDigits(static_cast<int>(minutes % 60));
}

// A request of the series that keeps the server's texts of a refusal.
template <typename Request>
class Worded : public Request {
  public:
    using Request::Request;
    void onError(int32_t, const std::list<std::string>& texts) override { texts_ = texts; }
    const std::list<std::string>& texts() const { return texts_; }

  private:
    std::list<std::string> texts_;
};

// The time-series server's word for a series that is not there, which is
// what a check switched off has: its history was deleted with it.
constexpr char kUnallocated[] = "Referenced unallocated check_id";

// What to say of target when the server's texts say it has no series.
std::optional<std::string> noSeriesText(const std::list<std::string>& texts,
                                        const std::string& className, const std::string& target) {
    for (const std::string& text : texts)
        if (text.find(kUnallocated) != std::string::npos)
            return className == "Check"
                       ? "the check " + target + " is switched off: it keeps no values"
                       : "the " + className + " " + target + " keeps no values: it has no series";
    return std::nullopt;
}

// The text of a refused read or write of target's series: a check
// switched off is named so, any other text of the server is given as it
// is ("; " between two), and without one the result code's text.
std::string seriesRefusal(int32_t status, const std::list<std::string>& texts,
                          const std::string& className, const std::string& target) {
    if (const std::optional<std::string> none = noSeriesText(texts, className, target))
        return *none;
    std::string joined;
    for (const std::string& text : texts) joined += (joined.empty() ? "" : "; ") + text;
    return joined.empty() ? tql::errorText(status) : joined;
}

// The kind of the rows of a series of the data type (the time-series
// server's numbering).
Kind kindOfDataType(int32_t dataType) {
    switch (dataType) {
        case 2:
        case 6:
            return Kind::Sawtooth;
        case 3:
            return Kind::Enum;
        case 4:
            return Kind::Incident;
        case 5:
            return Kind::Continuous;
        default:
            return Kind::Unknown;
    }
}

void selectLast(Tool& tool, std::ostream& out, const TimeForm& form, const tqlquery::Object& object,
                const std::string& target) {
    RequestHandle<Worded<dataquery::GetLastData>> request(
        new Worded<dataquery::GetLastData>(object.id(), dataKindOf(object.className())));
    tool.session->send(*request);
    if (tool.session->await(*request) != 0) {
        if (const auto none = noSeriesText(request->texts(), object.className(), target))
            throw error::EFatal(*none);
        throw error::EFatal("Error retrieving result");
    }
    if (request->interval() == nullptr) return;
    writeCsvHeader(out, *request->interval());
    writeCsvRow(out, tool.err, form, tool.zone, *request->interval());
}

void selectRange(Tool& tool, std::ostream& out, int64_t start, int64_t end, const TimeForm& form,
                 int32_t firstN, int32_t lastM, const tqlquery::Object& object,
                 const std::string& target) {
    RequestHandle<Worded<dataquery::GetData>> request(new Worded<dataquery::GetData>(
        object.id(), dataKindOf(object.className()), time32(start), time32(end), 0, 0, true));
    tool.session->send(*request);
    // A refused request is no empty span: the user would take it for one.
    const int32_t status = tool.session->await(*request);
    if (status != 0)
        throw error::EFatal(seriesRefusal(status, request->texts(), object.className(), target));
    const auto& intervals = request->intervals();
    std::size_t from = 0, to = intervals.size();
    if (lastM > 0 && to > static_cast<std::size_t>(lastM))
        from = to - static_cast<std::size_t>(lastM);
    if (firstN > 0 && to - from > static_cast<std::size_t>(firstN))
        to = from + static_cast<std::size_t>(firstN);
    if (from == to) return;
    writeCsvHeader(out, *intervals[from]);
    for (std::size_t i = from; i < to; ++i)
        writeCsvRow(out, tool.err, form, tool.zone, *intervals[i]);
}

int32_t limitValue(const std::string& text, const char* refusal) {
    const int32_t value = parseInt(text);
    if (value <= 0) usageError(refusal);
    return value;
}

}  // namespace

LocalReadings localReadings(int year, int month, int day, int hour, int minute, int second,
                            const TimeZone& zone) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    // The minute is looked up; its seconds (up to 61, as the C library's
    // broken-down time allows) are added to each instant found.
    fields.tm_sec = 0;
    std::tm copy = fields;
    // The instant the fields name on a clock of UTC; each reading lies at
    // it less the offset in force then.
    const int64_t utc = static_cast<int64_t>(::timegm(&copy));
    LocalReadings r;
    if (utc - kDaySeconds < 0) {
        // Before the zone's table begins to be of use: the run time's own
        // composition, which refuses what lies before 1970.
        std::tm broken = fields;
        broken.tm_isdst = -1;
        r.count = 1;
        r.earliest = r.latest = mktime_tz(zone, broken);
    } else {
        // The offsets in force within a day either side; one alone (no
        // change of the clock near) gives at most one reading. The zone is
        // applied once for all the conversions below.
        applyTimeZone(zone);
        std::vector<int64_t> offsets;
        const auto note = [&](int64_t at) {
            const std::optional<int64_t> off = offsetAt(at);
            if (off && std::find(offsets.begin(), offsets.end(), *off) == offsets.end())
                offsets.push_back(*off);
        };
        note(utc - kDaySeconds);
        note(utc);
        note(utc + kDaySeconds);
        if (offsets.size() > 1)
            for (int64_t at = utc - kDaySeconds; at <= utc + kDaySeconds; at += 1800) note(at);
        std::vector<int64_t> found;
        for (const int64_t off : offsets)
            if (readsAs(utc - off, off, fields)) found.push_back(utc - off);
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        if (found.empty()) return r;
        r.count = found.size() > 1 ? 2 : 1;
        r.earliest = found.front();
        r.latest = found.back();
    }
    r.earliest += second;
    r.latest += second;
    return r;
}

std::string dataKindOf(const std::string& className) {
    return className == "Node" ? "tsdbIncident" : "tsdbIndex";
}

std::string formatTime(int64_t time, const std::string& format, const TimeZone& zone) {
    if (format == "%s") return std::to_string(static_cast<uint32_t>(time));
    std::tm broken{};
    localtime_tz(zone, broken, time);
    char buffer[256];
    const std::size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &broken);
    // An expansion beyond the buffer writes nothing.
    return std::string(buffer, n);
}

std::string formatCsvTime(int64_t time, const TimeForm& form, const TimeZone& zone) {
    std::string text = formatTime(time, form.format, zone);
    if (!form.offsetWhereRepeated || form.format == "%s") return text;
    // The text alone would name two instants: insert could not tell which
    // pass of the hour the row belongs to. Every other time is written as
    // it always was, so that every other file stays the same.
    std::tm local{};
    localtime_tz(zone, local, time);
    const LocalReadings r = localReadings(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                          local.tm_hour, local.tm_min, local.tm_sec, zone);
    if (r.count == 2) text += offsetText(local.tm_gmtoff);
    return text;
}

int64_t parseTimeArgument(const std::string& text, const TimeZone& zone) {
    if (allDigits(text)) return parseUnsigned(text);
    return parseIsoTime(text, zone);
}

int64_t parseIsoTime(const std::string& text, const TimeZone& zone) {
    // The offset select writes where a time reads twice names its pass.
    const bool withOffset = text.size() == 26;
    if (text.size() != 20 && !withOffset) throw error::EParseError("string not in iso_format");
    // Read as the line of a file is, so that a start or end and a row say
    // the same of one time; the messages name the text as it was given.
    const std::string line = text.substr(0, 10) + " " + text.substr(12);
    try {
        if (withOffset) return parseCsvTime(line, zone);
        // A field that is no number is named by itself; one outside its
        // range reads as no time, which the caller refuses as the option's.
        const int year = parseInt(text.substr(0, 4)), month = parseInt(text.substr(5, 2)),
                  day = parseInt(text.substr(8, 2)), hour = parseInt(text.substr(12, 2)),
                  minute = parseInt(text.substr(15, 2)), second = parseInt(text.substr(18, 2));
        // A day within 1 to 31 past its month's end is no date at all.
        if (day >= 1 && day <= 31 && validCalendarTime(year, month, 1, hour, minute, second) &&
            !validCalendarTime(year, month, day, hour, minute, second))
            throw error::EParseError("No such date and time: " + quoteEscaped(text));
        // A time of the repeated hour without its offset is its first pass.
        return composeLocal(year, month, day, hour, minute, second, zone);
    } catch (const error::EParseError& e) {
        std::string message = e.message();
        const std::string quoted = quoteEscaped(line);
        const std::size_t at = message.find(quoted);
        if (at != std::string::npos) message.replace(at, quoted.size(), quoteEscaped(text));
        throw error::EParseError(message);
    }
}

int64_t parseCsvTime(const std::string& text, const TimeZone& zone, int64_t notBefore) {
    if (allDigits(text)) {
        // Beyond 64 bits it is past every range a caller holds.
        int64_t seconds = 0;
        return readWholeNumber(text, 0, INT64_MAX, seconds) ? seconds : INT64_MAX;
    }
    // The form select writes and nothing after it: a longer field would
    // have its end passed over without a word. A time the clock showed
    // twice may carry its offset, "+HH:MM" or "-HH:MM".
    std::optional<int64_t> offset;
    if (text.size() == 25 && (text[19] == '+' || text[19] == '-') && text[22] == ':') {
        for (const std::size_t at : {20, 21, 23, 24})
            if (text[at] < '0' || text[at] > '9')
                throw error::EParseError("Error parsing: " + quoteEscaped(text));
        const int64_t seconds =
            parseInt(text.substr(20, 2)) * 3600 + parseInt(text.substr(23, 2)) * 60;
        offset = text[19] == '-' ? -seconds : seconds;
    } else if (text.size() != 19) {
        throw error::EParseError("Error parsing: " + quoteEscaped(text));
    }
    // Each part is its digits alone: a sign or a blank inside one would be
    // read past and the row stored at another time than it reads.
    for (const std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (text[at] < '0' || text[at] > '9')
            throw error::EParseError("Error parsing: " + quoteEscaped(text));
    const int year = parseInt(text.substr(0, 4)), month = parseInt(text.substr(5, 2)),
              day = parseInt(text.substr(8, 2)), hour = parseInt(text.substr(11, 2)),
              minute = parseInt(text.substr(14, 2)), second = parseInt(text.substr(17, 2));
    // The C library would carry a day past its month's end into the next
    // month, and a month 13 would read as 1970.
    if (!validCalendarTime(year, month, day, hour, minute, second))
        throw error::EParseError("No such date and time: " + quoteEscaped(text));
    // A local time the zone cannot compose (one before 1970) is as
    // impossible for the series as a day past its month's end.
    LocalReadings r;
    try {
        r = localReadings(year, month, day, hour, minute, second, zone);
    } catch (const error::Exception&) {
        throw error::EParseError("No such date and time: " + quoteEscaped(text));
    }
    // Moved by an hour without a word, the row would be stored at a time
    // no clock showed.
    if (r.count == 0)
        throw error::EParseError("No such local time, the clock skipped it: " + quoteEscaped(text));
    if (offset) {
        // Each reading lies at the time the fields name on a clock of UTC
        // less the offset in force then.
        std::tm fields{};
        fields.tm_year = year - 1900, fields.tm_mon = month - 1, fields.tm_mday = day;
        fields.tm_hour = hour, fields.tm_min = minute, fields.tm_sec = second;
        const int64_t wall = static_cast<int64_t>(::timegm(&fields));
        if (wall - r.earliest == *offset) return r.earliest;
        if (wall - r.latest == *offset) return r.latest;
        throw error::EParseError(
            "Not a local time of this zone: " + quoteEscaped(text) +
            (r.count == 2 ? " (its offsets there are " + offsetText(wall - r.earliest) + " and " +
                                offsetText(wall - r.latest) + ")"
                          : " (its offset there is " + offsetText(wall - r.earliest) + ")"));
    }
    if (r.count == 1) return r.earliest;
    // The hour the clock was set back reads twice with the same texts: the
    // reading that keeps the file in order is the one meant. Where both do,
    // a guess would store the row an hour away from where it was.
    if (r.earliest >= notBefore)
        throw error::EParseError("ambiguous local time " + quoteEscaped(text) +
                                 "; give its offset or use -u");
    return r.latest;
}

void writeCsvHeader(std::ostream& out, const protocol::DataInterval& interval) {
    switch (kindOf(interval)) {
        case Kind::Incident:
            out << "Time,Severity,Text\n";
            break;
        case Kind::Sawtooth:
        case Kind::Continuous:
            out << "Begin,End,Min,Avg,Max"
                << ",ngood,nbad\n";
            break;
        case Kind::Enum:
            out << "Begin,End,Mask,ngood"
                << ",nbad\n";
            break;
        case Kind::Unknown:
            break;
    }
}

void writeCsvRow(std::ostream& out, std::ostream& err, const TimeForm& form, const TimeZone& zone,
                 const protocol::DataInterval& interval) {
    const protocol::BerValue* record = interval.data.get();
    switch (kindOf(interval)) {
        case Kind::Incident: {
            const auto& i = static_cast<const protocol::DataIntervalIncident&>(*record);
            out << formatCsvTime(i.time, form, zone) << ',' << i.severity << ",\"" << i.text
                << "\"\n";
            return;
        }
        case Kind::Sawtooth:
        case Kind::Continuous: {
            int32_t start, end;
            double max, avg, min;
            uint32_t ngood, nbad;
            if (const auto* s = dynamic_cast<const protocol::DataIntervalSawtooth*>(record)) {
                start = s->start, end = s->end, max = s->max, avg = s->avg, min = s->min;
                ngood = s->ngood, nbad = s->nbad;
            } else {
                const auto& c = static_cast<const protocol::DataIntervalContinuous&>(*record);
                start = c.start, end = c.end, max = c.max, avg = c.avg, min = c.min;
                ngood = c.ngood, nbad = c.nbad;
            }
            out << formatCsvTime(start, form, zone) << ',' << formatCsvTime(end, form, zone) << ','
                << min << ',' << avg << ',' << max << ',' << ngood << ',' << nbad << '\n';
            return;
        }
        case Kind::Enum: {
            const auto& e = static_cast<const protocol::DataIntervalEnum&>(*record);
            out << formatCsvTime(e.start, form, zone) << ',' << formatCsvTime(e.end, form, zone)
                << ',' << e.mask << ',' << e.ngood << ',' << e.nbad << '\n';
            return;
        }
        case Kind::Unknown:
            err << "Data of unknown type" << std::endl;
            return;
    }
}

void runSelect(Tool& tool, int argc, char** argv, int first) {
    int64_t start = 0;
    int64_t end = static_cast<int64_t>(std::time(nullptr));
    bool endGiven = false;
    TimeForm form;
    bool formatGiven = false;
    int32_t firstN = 0, lastM = 0;
    std::string id;
    bool byId = false;
    int index = first;
    for (; index < argc && isOptionWord(argv[index]); ++index) {
        const std::string argument = argv[index];
        const char letter = argument.size() == 2 ? argument[1] : '\0';
        if (letter == 'u') {
            if (formatGiven) usageError("Cannot use both -u and -t at the same time.");
            form = TimeForm{"%s", false};
            formatGiven = true;
            continue;
        }
        if (letter == '\0' || std::strchr("beinmt", letter) == nullptr)
            usageError("Unknown option " + argument);
        const std::string value = optionValue(argc, argv, index++);
        switch (letter) {
            case 'b':
                start = parseTimeArgument(value, tool.zone);
                if (start == 0) usageError("Cannot starttime.");
                break;
            case 'e':
                end = parseTimeArgument(value, tool.zone);
                if (end == 0) usageError("Cannot endtime.");
                endGiven = true;
                break;
            case 'i':
                id = value;
                byId = true;
                break;
            case 'n':
                if (lastM != 0) usageError("Cannot use both -n and -m at the same time.");
                firstN = limitValue(value, "Cannot limit first number entries.");
                break;
            case 'm':
                if (firstN != 0) usageError("Cannot use both -n and -m at the same time.");
                lastM = limitValue(value, "Cannot limit last number entries.");
                break;
            default:  // 't'
                if (formatGiven) usageError("Cannot use both -u and -t at the same time.");
                form = TimeForm{value, false};
                formatGiven = true;
                break;
        }
    }
    // The series counts seconds in 31 bits: a later bound, cut to them,
    // would ask for another span than the one given. Said before the order
    // of the bounds, which a late start alone breaks.
    if (start > INT32_MAX)
        usageError("Cannot read past 2038-01-19 03:14:07 UTC: the start time is too late.");
    if (end > INT32_MAX)
        usageError("Cannot read past 2038-01-19 03:14:07 UTC: the end time is too late.");
    if (start != 0 && end != 0 && start >= end) usageError("endtime must be higher than starttime");
    const std::string target = readTarget(argc, argv, index, byId ? &id : nullptr, false);
    connectToServer(tool);
    const ResolvedPath resolved = resolvePath(tool, target, byId, kSeriesClasses, "");
    Output output(tool);
    if (lastM == 1 && !endGiven)
        selectLast(tool, output.stream(), form, *resolved.object, target);
    else
        selectRange(tool, output.stream(), start, end, form, firstN, lastM, *resolved.object,
                    target);
    output.finish();
}

namespace {

// The longest line the tool reads: far more than any row needs (an
// incident's text holds at most 65536 characters on the wire, a number a
// few dozen), so that a line without its end in sight is refused before it
// is held whole, and no line's length runs the tool out of memory.
constexpr std::size_t kLongestLine = std::size_t{4} << 20;

// The insert's input, read twice: once to check every line, then to send
// the rows. A regular file is read again from where it started; any other
// input (a pipe, a terminal) is copied into an unnamed temporary file on
// the first reading, so that neither reading holds more than one line.
class InsertInput {
  public:
    explicit InsertInput(std::FILE* file) : file_(file) {
        struct stat st {};
        if (::fstat(::fileno(file), &st) == 0 && S_ISREG(st.st_mode)) start_ = ::ftello(file);
        if (start_ < 0) {
            spool_ = std::tmpfile();
            if (spool_ == nullptr) error::throwErrno("Cannot create a temporary copy of the input");
        }
    }
    ~InsertInput() {
        if (spool_ != nullptr) std::fclose(spool_);
    }
    InsertInput(const InsertInput&) = delete;
    InsertInput& operator=(const InsertInput&) = delete;

    // The next line without its line end; false at the end of the input.
    // A line longer than kLongestLine is refused as soon as it passes that
    // length, before more of it is held.
    bool next(std::string& line) {
        std::FILE* from = second_ && spool_ != nullptr ? spool_ : file_;
        line.clear();
        bool ended = false;
        for (int c; (c = ::getc_unlocked(from)) != EOF;) {
            if (c == '\n') {
                ended = true;
                break;
            }
            if (line.size() == kLongestLine)
                throw error::EFatal("In line " + std::to_string(number_ + 1) + ": Longer than " +
                                    std::to_string(kLongestLine) +
                                    " characters, more than any row needs");
            try {
                line.push_back(static_cast<char>(c));
            } catch (const std::bad_alloc&) {
                // Memory run out is no end of the input either.
                throw error::EFatal("In line " + std::to_string(number_ + 1) +
                                    ": Not enough memory to read the line");
            }
        }
        // A failed read (a directory given for the file) is no end of the
        // input: what was read would be stored as if it were all.
        if (!ended && std::ferror(from) != 0) error::throwErrno("Cannot read the input");
        if (!ended && line.empty()) return false;
        ++number_;
        if (!second_ && spool_ != nullptr &&
            (std::fwrite(line.data(), 1, line.size(), spool_) != line.size() ||
             std::fputc('\n', spool_) == EOF))
            error::throwErrno("Cannot write the temporary copy of the input");
        // A file written on Windows ends its lines with CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }

    // Back to the first line for the second reading.
    void rewind() {
        second_ = true;
        number_ = 0;
        std::FILE* from = spool_ != nullptr ? spool_ : file_;
        if (std::fflush(from) != 0 || ::fseeko(from, spool_ != nullptr ? 0 : start_, SEEK_SET) != 0)
            error::throwErrno("Cannot read the input again");
    }

  private:
    std::FILE* file_;
    std::FILE* spool_ = nullptr;
    off_t start_ = -1;
    bool second_ = false;
    uint64_t number_ = 0;
};

// Turns the lines of one object's CSV into intervals of its kind, refusing
// every line whose row the series cannot hold: the time-series server
// passes over such a row without a word, so it must not leave the tool.
class RowReader {
  public:
    RowReader(Kind kind, const TimeZone& zone) : kind_(kind), zone_(zone) {
        switch (kind) {
            case Kind::Incident:
                fields_ = 3, fieldText_ = ": number of fields not 3 as it should be for incidents";
                header_ = "Time,Severity,Text", kindName_ = "incident";
                break;
            case Kind::Sawtooth:
                fields_ = 7, fieldText_ = ": number of fields not 7 as it should be for sawtooth";
                header_ = "Begin,End,Min,Avg,Max,ngood,nbad", kindName_ = "sawtooth";
                break;
            case Kind::Enum:
                fields_ = 5, fieldText_ = ": number of fields not 5 as it should be for enum";
                header_ = "Begin,End,Mask,ngood,nbad", kindName_ = "enum";
                break;
            case Kind::Continuous:
                fields_ = 7, fieldText_ = ": number of fields not 7 as it should be for continuous";
                header_ = "Begin,End,Min,Avg,Max,ngood,nbad", kindName_ = "continuous";
                break;
            case Kind::Unknown:
                throw error::EFatal("Data of unknown type");
        }
    }

    // Back to the first row, for the second reading.
    void restart() { previous_.reset(); }

    // The first line of a file select wrote of this kind, its fields read
    // as a row's are; a file without it would lose its first row unseen.
    void checkHeader(const std::string& line) const {
        if (splitToList(line, ',', false) == splitToList(header_, ',', false)) return;
        // An editor's byte-order mark is invisible: the header looks right
        // on the screen, so the message names what is in front of it.
        std::string found;
        if (line.starts_with("\xEF\xBB\xBF"))
            found = ": the file begins with a UTF-8 byte-order mark";
        else if (line.starts_with("\xFF\xFE") || line.starts_with("\xFE\xFF"))
            found = ": the file begins with a UTF-16 byte-order mark";
        throw error::EFatal("In line 1: Not the header \"" + header_ + "\" of " + kindName_ +
                            " data" + found);
    }

    // The interval of line number; its encoded size. Whatever refuses the
    // line names it.
    std::size_t read(const std::string& line, uint64_t number, protocol::DataInterval& interval) {
        try {
            return convert(line, number, interval);
        } catch (const LineRefusal&) {
            throw;
        } catch (const error::Exception& e) {
            refuse(number, ": " + e.message());
        } catch (const std::bad_alloc&) {
            refuse(number, ": Not enough memory to check the line");
        } catch (const std::exception& e) {
            refuse(number, std::string(": ") + e.what());
        }
    }

  private:
    // A refusal that already names its line.
    struct LineRefusal : error::EFatal {
        using error::EFatal::EFatal;
    };

    std::size_t convert(const std::string& line, uint64_t number,
                        protocol::DataInterval& interval) {
        const std::vector<std::string> f = splitToList(line, ',', false);
        if (f.size() != fields_) refuse(number, fieldText_);
        // An ambiguous local time reads as the instant that keeps the rows
        // in order where one does.
        const int64_t after = previous_
                                  ? (kind_ == Kind::Incident ? previous_->first : previous_->second)
                                  : INT64_MIN;
        if (kind_ == Kind::Incident) {
            const int32_t t = time(f[0], number, "Time", after);
            inOrder(t, t, number, "Time");
            dataquery::setIncident(
                interval, t,
                static_cast<int32_t>(count(f[1], INT32_MIN, INT32_MAX, number, "Severity")), f[2]);
            return encodedSize(interval, number);
        }
        const int32_t begin = time(f[0], number, "Begin", after);
        // An End with the very text of a Begin read in the first pass of the
        // hour the clock was set back is the second pass: select writes a
        // row of that hour's length so (from 02:00 to 02:00), and a row of
        // no length is rare in a series.
        int32_t end = time(f[1], number, "End", static_cast<int64_t>(begin) + 1);
        if (end < begin) refuse(number, ": End before Begin");
        inOrder(begin, end, number, "Begin");
        if (kind_ == Kind::Enum) {
            const auto mask = static_cast<uint32_t>(count(f[2], 0, UINT32_MAX, number, "Mask"));
            const auto ngood = static_cast<uint32_t>(count(f[3], 0, UINT32_MAX, number, "ngood"));
            const auto nbad = static_cast<uint32_t>(count(f[4], 0, UINT32_MAX, number, "nbad"));
            dataquery::setEnum(interval, begin, end, mask, ngood, nbad);
            return encodedSize(interval, number);
        }
        // Counts are unsigned on the wire and in the CSV select writes.
        const double min = str2double(f[2]), avg = str2double(f[3]), max = str2double(f[4]);
        const auto ngood = static_cast<uint32_t>(count(f[5], 0, UINT32_MAX, number, "ngood"));
        const auto nbad = static_cast<uint32_t>(count(f[6], 0, UINT32_MAX, number, "nbad"));
        // The series keeps single-precision values, and of an interval with
        // good samples only finite ones in ascending order.
        const bool good = ngood != 0;
        const float low = real(min, good, number, "Min"), mean = real(avg, good, number, "Avg"),
                    high = real(max, good, number, "Max");
        if (good && !(low <= mean && mean <= high))
            refuse(number, ": Min, Avg and Max not in order");
        if (kind_ == Kind::Sawtooth)
            dataquery::setSawtooth(interval, begin, end, max, avg, min, ngood, nbad);
        else
            dataquery::setContinuous(interval, begin, end, max, avg, min, ngood, nbad);
        return encodedSize(interval, number);
    }

    // The series reads its records in time order and passes over one that
    // begins before the record it read last, and shortens one of two that
    // overlap: a file's rows must follow one another, each beginning where
    // the one before ended or later (incidents at the same time or later).
    void inOrder(int32_t begin, int32_t end, uint64_t number, const char* column) {
        if (previous_ && begin < (kind_ == Kind::Incident ? previous_->first : previous_->second))
            refuse(number, std::string(": ") + column + " before the " +
                               (kind_ == Kind::Incident ? "Time" : "End") + " of line " +
                               std::to_string(previousLine_));
        previous_.emplace(begin, end);
        previousLine_ = number;
    }

    // A count within what its field holds, never cut to the end of it.
    static int64_t count(const std::string& field, int64_t low, int64_t high, uint64_t number,
                         const char* column) {
        int64_t value = 0;
        if (!readWholeNumber(field, low, high, value))
            refuse(number, std::string(": ") + column + " out of range");
        return value;
    }

    [[noreturn]] static void refuse(uint64_t number, const std::string& why) {
        throw LineRefusal("In line " + std::to_string(number) + why);
    }

    // The series counts seconds from 1970 in 31 bits on the wire.
    int32_t time(const std::string& field, uint64_t number, const char* column,
                 int64_t notBefore) const {
        const int64_t t = parseCsvTime(field, zone_, notBefore);
        if (t < 0 || t > INT32_MAX) refuse(number, std::string(": ") + column + " out of range");
        return static_cast<int32_t>(t);
    }

    // A finite value beyond single precision would come back as another;
    // an infinite one or none is kept only where no sample counts.
    static float real(double value, bool good, uint64_t number, const char* column) {
        if (std::isfinite(value) ? std::fabs(value) > std::numeric_limits<float>::max() : good)
            refuse(number, std::string(": ") + column + " out of range");
        return static_cast<float>(value);
    }

    // A row the wire cannot carry (an incident text past its bound) is
    // refused by its encoding.
    static std::size_t encodedSize(const protocol::DataInterval& interval, uint64_t number) {
        try {
            return dataquery::PutSplitter::encodedSize(interval);
        } catch (const protocol::EBer& e) {
            refuse(number, ": " + e.message());
        }
    }

    Kind kind_;
    const TimeZone& zone_;
    std::optional<std::pair<int32_t, int32_t>> previous_;
    uint64_t previousLine_ = 0;
    std::size_t fields_ = 0;
    std::string fieldText_;
    std::string header_, kindName_;
};

}  // namespace

void insertRows(Tool& tool, std::FILE* file, const std::string& objectId,
                const std::string& className, const std::string& target) {
    const std::string series = dataKindOf(className);
    RequestHandle<Worded<dataquery::GetData>> stored(new Worded<dataquery::GetData>(
        objectId, series, 0, time32(static_cast<int64_t>(std::time(nullptr))), 0, 0, true));
    tool.session->send(*stored);
    const int32_t status = tool.session->await(*stored);
    if (status != 0) throw error::EFatal(seriesRefusal(status, stored->texts(), className, target));
    const int32_t dataType = stored->dataType();
    // A check that is on but has never measured holds nothing yet: its
    // series' data type, which the server takes from the check's class and
    // type, tells the kind of its rows.
    const bool empty = stored->intervals().empty();
    const Kind kind = empty ? kindOfDataType(dataType) : kindOf(*stored->intervals().front());
    if (empty && kind == Kind::Unknown)
        throw error::EFatal(target + " holds no values yet, and its series is of no data type " +
                            "the tool reads rows of (" + std::to_string(dataType) + ")");
    RowReader reader(kind, tool.zone);
    stored.reset();

    InsertInput input(file);
    std::string line;
    // Every line is checked before the first row is sent, so that a line
    // that fails sends nothing. An empty input (what select writes of a
    // span without data) stores nothing and succeeds.
    uint64_t lines = 0;
    if (!input.next(line)) return;
    ++lines;
    // A file whose lines end with CR alone (as old Macintosh programs
    // wrote) reads as one header line: it would store nothing and succeed.
    if (line.find('\r') != std::string::npos)
        throw error::EFatal("In line 1: Lines end with CR alone; end them with LF or CR LF");
    reader.checkHeader(line);
    {
        protocol::DataInterval interval;
        while (input.next(line)) (void)reader.read(line, ++lines, interval);
    }
    if (lines < 2) return;

    input.rewind();
    reader.restart();
    (void)input.next(line);
    uint64_t number = 1, lastStored = 0;
    // The rows go out in puts of a bounded size: the tool holds one put's
    // rows at a time, whatever the length of the input.
    dataquery::PutSplitter batch;
    const auto send = [&] {
        RequestHandle<Worded<dataquery::PutData>> put(
            new Worded<dataquery::PutData>(objectId, series, dataType, batch.take()));
        tool.session->send(*put);
        const int32_t status = tool.session->await(*put);
        if (status != 0)
            throw error::EFatal(seriesRefusal(status, put->texts(), className, target));
        lastStored = number;
    };
    try {
        // Only the lines checked are sent, should the file have grown since.
        while (number < lines && input.next(line)) {
            auto interval = std::make_unique<protocol::DataInterval>();
            const std::size_t size = reader.read(line, number + 1, *interval);
            if (batch.dueBefore(size)) send();
            batch.add(std::move(interval), size);
            ++number;
        }
        if (!batch.empty()) send();
    } catch (const error::Exception& e) {
        // The requests before were stored: the user learns where to go on.
        if (lastStored == 0) throw;
        throw error::EFatal(e.message() + "; the last line stored is line " +
                            std::to_string(lastStored));
    }
}

void runInsert(Tool& tool, int argc, char** argv, int first) {
    int index = first;
    if (index >= argc) usageError("No path specified. Either use -i or supply a path.");
    std::string target;
    bool byId = false;
    if (std::string(argv[index]) == "-i") {
        target = optionValue(argc, argv, index);
        byId = true;
        index += 2;
    } else {
        target = argv[index++];
    }
    if (index < argc) usageError("No arguments allowed after path specification.");
    connectToServer(tool);
    const ResolvedPath resolved = resolvePath(tool, target, byId, kSeriesClasses, "");
    const std::string& name = tool.settings.fileName;
    if (name.empty() || name == "-") {
        insertRows(tool, stdin, resolved.object->id(), resolved.object->className(), target);
        return;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(name.c_str(), "rb"),
                                                         &std::fclose);
    if (file == nullptr) usageError("Cannot create file \"" + name + "\"");
    insertRows(tool, file.get(), resolved.object->id(), resolved.object->className(), target);
}

}  // namespace kvtool
