/*
 * Turns values into the texts of the export document and back: attribute and data type names, UTC
 * times, enumeration masks and escaped characters. The free functions share no changing state; the
 * name tables are constant, and a name's position in its table is its number. PortBase keeps one
 * element's attributes in fixed slots, where a bit per slot tells whether its text counts. The
 * appending forms add to the caller's string, but xmlUnescapeInto replaces what it held.
 */
#include "porter/xml_format.h"

#include "common/errors.h"
#include "common/text.h"
#include "common/text_parse.h"

namespace porter {

namespace {

// The position is the number in enum Attribute, and str2attrib returns it, so a new name must go
// in at its enum value.
const char* const kAttributeNames[] = {"id",       "type",     "datatype",    "name",      "value",
                                       "version",  "exporter", "start",       "end",       "max",
                                       "avg",      "min",      "ngood",       "nbad",      "time",
                                       "severity", "message",  "description", "timestamp", "mask"};
// Catches a missing or surplus name, but not two names in the wrong order.
static_assert(sizeof kAttributeNames / sizeof kAttributeNames[0] == kAttributeCount);

// Indexed by enum DataType. The bound 6 is written out in dataTypeName and dataTypeFromName and
// must grow with this table.
const char* const kDataTypeNames[] = {
    "rawDEPRECATED", "continuousDEPRECATED", "sawtooth",    "enum",
    "incidents",     "continuous",           "accumulation"};

const char* const kElementNames[] = {"Property", "Object", "Meta", "Unknown", "Data"};

void appendTwoDigits(std::string& out, unsigned value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and the inverse
// (H. Hinnant's algorithms): the arithmetic timegm and gmtime do, without
// their locks and their time-zone state. Out-of-range days and seconds
// carry over as they do there.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last in its year.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year from March 1, starting at 0. For 1970-01-01 the year is now 1969 and m + 9
    // is 10, giving 1532 / 5 + 0 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters on the final day of an
    // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March: 0 is March, 9 December, 10 January and 11 February.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// A field of the time text: digits read directly, anything else as parseInt
// reads it (its sign, blanks and errors).
int32_t timeField(std::string_view text) {
    // The fields passed in have two or four characters, so the sum cannot overflow.
    int32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return parseInt(text);
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

PortBase::~PortBase() = default;

void PortBase::setAttribute(uint32_t attribute, std::string text) {
    // Called only for the error it raises; slot checks nothing and would shift and index out of
    // range.
    if (attribute >= kAttributeCount) attrib2str(attribute);
    slot(attribute) = std::move(text);
}

bool PortBase::getAttribute(uint32_t attribute, std::string& text) const {
    const std::string* found = findAttribute(attribute);
    if (found == nullptr) return true;
    text = *found;
    return false;
}

std::map<uint32_t, std::string> PortBase::attributes() const {
    std::map<uint32_t, std::string> table;
    for (uint32_t a = 0; a < kAttributeCount; ++a)
        if ((present_ & (1u << a)) != 0) table.emplace(a, values_[a]);
    return table;
}

// A kind outside 0 to 4 is named "Unknown" and raises no error.
const char* elementName(int32_t kind) {
    return kind >= 0 && kind <= 4 ? kElementNames[kind] : kElementNames[kElementUnknown];
}

std::string attrib2str(uint32_t attribute) {
    if (attribute >= kAttributeCount)
        throw error::EFatal("Got unknown attrib type in attrib2str: " + std::to_string(attribute));
    return kAttributeNames[attribute];
}

uint32_t str2attrib(std::string_view name) {
    // By length and first byte first: one comparison for the names a
    // document holds, called for every attribute of every tag.
    static const auto kViews = [] {
        // Built once, on the first call, so that the lengths are not measured again for each
        // lookup.
        std::array<std::string_view, kAttributeCount> views;
        for (uint32_t i = 0; i < kAttributeCount; ++i) views[i] = kAttributeNames[i];
        return views;
    }();
    if (!name.empty())
        for (uint32_t i = 0; i < kAttributeCount; ++i)
            if (kViews[i].size() == name.size() && kViews[i][0] == name[0] &&
                std::char_traits<char>::compare(kViews[i].data(), name.data(), name.size()) == 0)
                return i;
    throw error::EFatal("Got unknown attrib type in str2attrib: " + std::string(name));
}

std::string dataTypeName(int32_t type) {
    if (type < 0 || type > 6)
        throw error::EParseError("Tried to get name of invalid datatype: " + std::to_string(type));
    return kDataTypeNames[type];
}

int32_t dataTypeFromName(std::string_view name) {
    for (int32_t i = 0; i <= 6; ++i)
        if (name == kDataTypeNames[i]) return i;
    throw error::EParseError("Tried to get datatype of invalid name: " + std::string(name));
}

void appendIsoTime(std::string& out, int64_t time) {
    // Must come before the division: a negative time would leave a negative remainder, which the
    // cast to unsigned turns into a huge one.
    if (time < 0) error::assertFail("iso_time2str(): Parameter less than 0");
    int64_t year = 0;
    unsigned month = 0, day = 0;
    // 1054461600 is 12204 whole days and 36000 seconds, which gives "2003-06-01-T10:00:00".
    civilFromDays(time / 86400, year, month, day);
    const auto seconds = static_cast<unsigned>(time % 86400);
    out += std::to_string(year);
    out += '-';
    appendTwoDigits(out, month);
    out += '-';
    appendTwoDigits(out, day);
    out += "-T";
    appendTwoDigits(out, seconds / 3600);
    out += ':';
    appendTwoDigits(out, seconds / 60 % 60);
    out += ':';
    appendTwoDigits(out, seconds % 60);
}

std::string iso_time2str(int64_t time) {
    std::string text;
    appendIsoTime(text, time);
    return text;
}

namespace {

// The six fields of an ISO time as the writer makes it
// ("2003-06-01-T10:00:00").
struct IsoFields {
    int32_t year, month, day, hour, minute, second;
};

IsoFields isoFields(std::string_view text) {
    // With the length fixed, every substr below lies inside the text.
    if (text.size() != 20) throw error::EParseError("string not in iso_format");
    return {timeField(text.substr(0, 4)),  timeField(text.substr(5, 2)),
            timeField(text.substr(8, 2)),  timeField(text.substr(12, 2)),
            timeField(text.substr(15, 2)), timeField(text.substr(18, 2))};
}

}  // namespace

int64_t iso_str2time(std::string_view text) {
    const IsoFields f = isoFields(text);
    // Looser than isoTimeExists: day 31 passes in every month and seconds run to 61. The 0
    // returned for a bad field is also the time 1970-01-01, so a caller that must tell them apart
    // asks isoTimeExists first.
    if (f.year < 1900 || f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour < 0 ||
        f.hour > 23 || f.minute < 0 || f.minute > 59 || f.second < 0 || f.second > 61)
        return 0;
    // The calendar time in UTC; a day the month lacks carries into the next.
    return daysFromCivil(f.year, static_cast<unsigned>(f.month), 1) * 86400 +
           int64_t{f.day - 1} * 86400 + int64_t{f.hour} * 3600 + int64_t{f.minute} * 60 + f.second;
}

bool isoTimeExists(std::string_view text) {
    const IsoFields f = isoFields(text);
    if (f.year < 1900 || f.month < 1 || f.month > 12 || f.hour < 0 || f.hour > 23 || f.minute < 0 ||
        f.minute > 59 || f.second < 0 || f.second > 59)
        return false;
    static const int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
    // The month was checked above, so the index stays within the table. 2000 is a leap year, 1900
    // is not.
    return f.day >= 1 && f.day <= kDays[f.month - 1] + (f.month == 2 && leap ? 1 : 0);
}

std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    xmlEscapeInto(text, out);
    return out;
}

void xmlEscapeInto(std::string_view text, std::string& out) {
    for (const char c : text) {
        // Where char is signed, a byte above 127 would otherwise print as a negative number.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '&') {
            out += "&#38;";
        } else if ((byte == ' ' || (byte >= 33 && byte <= 126)) && byte != '"' && byte != '<' &&
                   byte != '>') {
            out += c;
        } else {
            // Line breaks and bytes above 126 end here too: a newline becomes "&#10;", and the two
            // bytes C3 A4 become "&#195;&#164;".
            out += "&#";
            out += std::to_string(byte);
            out += ';';
        }
    }
}

std::string xmlUnescape(std::string_view text) {
    std::string out;
    xmlUnescapeInto(text, out);
    return out;
}

void xmlUnescapeInto(std::string_view text, std::string& out) {
    // Cleared before text is read, so text must not be a view into out.
    out.clear();
    if (text.find('&') == std::string_view::npos) {
        out.assign(text);
        return;
    }
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        std::size_t j = amp + 1;
        std::string collected;
        while (j < text.size() && text[j] != ';') {
            // Tested before adding, so eight bytes pass and a ninth raises the error.
            if (collected.size() == 8)
                throw error::EFatal(
                    "Tried to decode characted of length greater than 8\nfirst chars are: '" + out +
                    "'");
            collected += text[j++];
        }
        if (j < text.size()) ++j;  // the ";"
        // The byte after "&" is the "#" of "&#N;", whatever it holds.
        const std::string number = collected.empty() ? std::string() : collected.substr(1);
        // "&;" and "&#;" both end here with an empty number.
        if (number.empty()) throw error::EParseError("Error parsing: " + quoteEscaped(number));
        const int32_t value = parseInt(number);
        if (value < 0 || value > 255) throw error::EParseError("Character value out of range");
        out += static_cast<char>(value);
        // Continues behind the reference, so decoded bytes are not decoded again: "&#38;#60;"
        // gives "&#60;", not "<".
        i = j;
    }
}

std::string maskText(uint32_t mask) {
    std::string text;
    for (int bit = 0; bit < 32; ++bit) {
        // The unsigned one keeps the shift to bit 31 well defined.
        if ((mask & (uint32_t{1} << bit)) == 0) continue;
        if (!text.empty()) text += '.';
        text += std::to_string(bit);
    }
    return text;
}

uint32_t maskFromText(std::string_view text) {
    uint32_t mask = 0;
    for (const std::string& part : splitToList(text, '.', false)) {
        const uint32_t bit = parseUnsigned(part);
        // Must precede the shift, which is undefined for 32 and above. Parts may repeat or come in
        // any order, as the bits are joined by OR: "5.0.5" gives 33.
        if (bit > 31) throw error::EFatal("Error: got enum values data bigger that 31");
        mask |= uint32_t{1} << bit;
    }
    return mask;
}

}  // namespace porter
