#include "porter/xml_import.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/bignum_text.h"
#include "common/errors.h"
#include "common/hex_parse.h"
#include "common/numbers.h"
#include "common/text.h"
#include "common/text_parse.h"
#include "porter/base64.h"
#include "tql/value_codec.h"

namespace porter {

namespace {

constexpr uint32_t kConstBit = 0x20000;
constexpr uint32_t kComputedBit = 0x80000;
constexpr std::size_t kMaxAttributes = 32;

[[noreturn]] void malformed(int type) {
    throw error::EFatal("Malformed xml tag (type " + std::to_string(type) + ")");
}

// str2double for the texts the writer makes ("-12.500000"): up to 15
// digits with at most 22 after the point are an integer over a power of ten,
// both exact as doubles, and IEEE division rounds their quotient correctly,
// as strtod does. Anything else goes to str2double.
double readReal(const std::string& text) {
    static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++i;
    uint64_t mantissa = 0;
    int digits = 0, decimals = 0;
    bool point = false;
    const std::size_t first = i;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
            if (++digits > 15) return str2double(text);
            if (point) ++decimals;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return str2double(text);
        }
    }
    if (digits == 0 || i == first || decimals > 22) return str2double(text);
    const double value = static_cast<double>(mantissa) / kPowers[decimals];
    return negative ? -value : value;
}

// Whether the number in a text that parseUnsigned or parseInt reads (blanks
// before it, a sign) lies within low to high. Both would cut a number
// beyond their range to its end, and parseUnsigned takes "-1" as
// 4294967295: a value stored as some other one without a word.
bool within(std::string_view text, int64_t low, int64_t high) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Held just past every range asked for.
    constexpr int64_t kCeiling = int64_t{1} << 40;
    int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        magnitude = std::min(kCeiling, magnitude * 10 + (text[i] - '0'));
    const int64_t value = negative ? -magnitude : magnitude;
    return value >= low && value <= high;
}

[[noreturn]] void beyond(const std::string& what, const std::string& text, const std::string& of) {
    throw error::ERange(what + " " + text + " of " + of +
                        " does not fit the 32 bits it is sent in");
}

// A text that is no number raises the parser's own error; one that is
// beyond the 32 bits is refused, naming what it was given for.
uint32_t unsigned32(const std::string& text, const std::string& what, const std::string& of) {
    const uint32_t value = parseUnsigned(text);
    if (!within(text, 0, std::numeric_limits<uint32_t>::max())) beyond(what, text, of);
    return value;
}

// An enumeration's 32 bits, written signed by the exporter: both readings
// of them are taken, so that an exported value imports again.
uint32_t enumeration32(const std::string& text, const std::string& of) {
    if (!within(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<uint32_t>::max()))
        beyond("Enumeration value", text, of);
    const std::size_t sign = text.find_first_not_of(" \t\n\v\f\r");
    if (sign != std::string::npos && text[sign] == '-')
        return static_cast<uint32_t>(parseInt(text));
    return parseUnsigned(text);
}

int32_t signed32(const std::string& text, const std::string& what, const std::string& of) {
    const int32_t value = parseInt(text);
    if (!within(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()))
        beyond(what, text, of);
    return value;
}

// A row's time as the wire carries it: refused beyond its 32 bits, where
// cutting would store some other time.
int32_t rowTime(const std::string& text, const std::string& attribute) {
    if (!isoTimeExists(text))
        throw error::ERange("Date " + text + " of row attribute " + attribute +
                            " is no such date and time");
    const int64_t t = iso_str2time(text);
    if (t < std::numeric_limits<int32_t>::min() || t > std::numeric_limits<int32_t>::max())
        throw error::ERange("Date " + std::to_string(t) + " of row attribute " + attribute +
                            " is beyond the 32 bits a date is sent in");
    return static_cast<int32_t>(t);
}

struct TagName {
    std::string_view name;
    int32_t element;
    int32_t result;
};

const TagName kTagNames[] = {
    {"Object", kElementObject, kTagOpen},         {"Class", kElementObject, kTagOpen},
    {"/Object", kElementObject, kTagClose},       {"/Class", kElementObject, kTagClose},
    {"Property", kElementProperty, kTagProperty}, {"Meta", kElementMeta, kTagMeta},
    {"/Meta", kElementMeta, kTagClose},           {"Data", kElementData, kTagData},
    {"?xml", kElementUnknown, kTagDeclaration},
};

// The text up to the first blank or "(".
std::string firstWord(const std::string& text) { return text.substr(0, text.find_first_of(" (")); }

// Drops the first word and the character that ended it.
std::string afterFirstWord(const std::string& text) {
    const std::size_t end = text.find_first_of(" (");
    return end == std::string::npos ? std::string() : text.substr(end + 1);
}

}  // namespace

std::unique_ptr<ImportBase> XMLImport::newNode(int32_t kind) const {
    return std::make_unique<XMLImport>(kind);
}

void XMLImport::parseAttributes(const std::string& text, std::size_t pos, std::string_view name) {
    // Scanned by hand: the standard finds call memchr once per byte and set.
    const char* const piece = text.data();
    const std::size_t size = text.size();
    std::size_t count = 0;
    // A name given twice would leave one of its values unread, unsaid.
    std::string_view seen[kMaxAttributes];
    for (;;) {
        while (pos < size && (piece[pos] == ' ' || piece[pos] == '/' || piece[pos] == '?')) ++pos;
        if (pos == size) return;
        std::size_t nameEnd = pos;
        while (nameEnd < size && piece[nameEnd] != ' ' && piece[nameEnd] != '=') ++nameEnd;
        if (nameEnd == size) malformed(3);
        const std::string_view attributeName(piece + pos, nameEnd - pos);
        std::size_t equals = nameEnd;
        while (equals < size && piece[equals] != '=') ++equals;
        if (equals == size) malformed(4);
        pos = equals + 1;
        while (pos < size && piece[pos] == ' ') ++pos;
        if (pos == size) malformed(5);
        std::string_view raw;
        if (piece[pos] == '"') {
            const void* close = std::memchr(piece + pos + 1, '"', size - pos - 1);
            if (close == nullptr) malformed(6);
            const std::size_t end =
                static_cast<std::size_t>(static_cast<const char*>(close) - piece);
            raw = std::string_view(piece + pos + 1, end - pos - 1);
            pos = end + 1;
        } else {
            std::size_t end = pos;
            while (end < size && piece[end] != ' ') ++end;
            raw = std::string_view(piece + pos, end - pos);
            pos = end;
        }
        if (++count > kMaxAttributes)
            throw error::EFatal("To many attributes for tag : " + std::string(name));
        for (std::size_t i = 0; i + 1 < count; ++i)
            if (seen[i] == attributeName)
                throw DocumentError("<" + std::string(name) + "> at line " + std::to_string(line_) +
                                    " gives " + std::string(attributeName) + " twice");
        seen[count - 1] = attributeName;
        const uint32_t number = str2attrib(attributeName);
        std::string& value = slot(number);
        xmlUnescapeInto(raw, value);
        if (value.size() > kMaxAttributeLength) throw error::EParseError("Attribute too long");
        if (pos >= size) return;
    }
}

void XMLImport::endOfData(const InStream& in, std::size_t open) const {
    const int64_t last = atLineStart_ && lines_ > 0 ? lines_ : lines_ + 1;
    const auto ends = [&](const std::string& where) {
        throw DocumentError("the document ends " + where + " at line " + std::to_string(last) +
                            (in.endNote().empty() ? "" : " (" + in.endNote() + ")"));
    };
    if (!open_.empty()) ends("inside <" + open_.back() + ">");
    if (open == std::string::npos) {
        if (piece_.find_first_not_of(" \t\r\n") != std::string::npos) return;
        // A compressed file whose check fails in the block that held all of
        // it yields none of its data, only the decompressor's text.
        if (lastTag_.empty())
            throw DocumentError(in.endNote().empty()
                                    ? "the document is empty"
                                    : "the document's file is damaged, and nothing of it could "
                                      "be read (" +
                                          in.endNote() + ")");
        if (lastTag_ == "?xml") ends("after its XML declaration");
        // Past the end of the outermost element: no tag is what it is.
        return;
    }
    // A tag cut short, outside every element: the document's head.
    const std::string_view cut = std::string_view(piece_).substr(open + 1);
    if (lastTag_.empty() || cut.starts_with("?")) ends("inside its XML declaration");
    const std::string_view name = cut.substr(0, cut.find_first_of(" \t\r\n/"));
    for (const TagName& t : kTagNames)
        if (t.name == name && cut.size() > name.size()) ends("inside <" + std::string(name) + ">");
    ends("inside a tag");
}

int32_t XMLImport::readTag(InStream& in) {
    kind_ = kElementUnknown;
    tagKind_ = kTagDeclaration;
    clearAttributes();
    in.getline(piece_, '>', kMaxTagLength);
    const std::size_t open = piece_.find('<');
    const auto lineEnds = [&](std::size_t end) {
        return static_cast<int64_t>(std::count(piece_.begin(), piece_.begin() + end, '\n'));
    };
    line_ = lines_ + 1 + lineEnds(open == std::string::npos ? piece_.size() : open);
    lines_ += lineEnds(piece_.size());
    if (!piece_.empty()) atLineStart_ = piece_.back() == '\n';
    // The tail of data that stopped without the ">" of a tag: whatever it
    // holds, the open elements end nowhere.
    if (in.ended()) endOfData(in, open);
    // The ">" that ended the piece.
    atLineStart_ = false;
    if (open == std::string::npos) malformed(1);
    const std::size_t blank = piece_.find(' ', open + 1);
    const std::string_view name = std::string_view(piece_).substr(
        open + 1, blank == std::string::npos ? std::string::npos : blank - open - 1);
    const TagName* found = nullptr;
    for (const TagName& t : kTagNames)
        if (t.name.size() == name.size() && t.name == name) found = &t;
    if (found == nullptr) throw error::EFatal("Unknown XML tag '" + std::string(name) + "' read");
    // Nothing of an element too deep is read.
    if ((found->result == kTagOpen || found->result == kTagMeta) &&
        static_cast<int>(open_.size()) >= kMaxNesting)
        throw error::EParseError("Document nesting too deep");
    if (blank != std::string::npos) {
        try {
            parseAttributes(piece_, blank, name);
        } catch (...) {
            clearAttributes();
            throw;
        }
    }
    kind_ = found->element;
    tagKind_ = found->result;
    lastTag_ = found->name;
    if (tagKind_ == kTagOpen || tagKind_ == kTagMeta) open_.emplace_back(found->name);
    if (tagKind_ == kTagClose) {
        // An end tag of another element would end the one open with it.
        const std::string_view closes = std::string_view(found->name).substr(1);
        if (open_.empty())
            throw DocumentError("<" + lastTag_ + "> at line " + std::to_string(line_) +
                                " closes no element");
        if (open_.back() != closes)
            throw DocumentError("<" + lastTag_ + "> at line " + std::to_string(line_) +
                                " does not close <" + open_.back() + ">");
        open_.pop_back();
    }
    return tagKind_;
}

void XMLImport::readEnd(InStream& in) {
    // Read to the end of the data, so that a cut or damaged file is said
    // and nothing after the outermost element passes unread.
    in.getline(piece_, '<', kMaxTagLength);
    const std::size_t text = piece_.find_first_not_of(" \t\r\n");
    const auto linesIn = [&](std::size_t end) {
        return static_cast<int64_t>(
            std::count(piece_.begin(), piece_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    };
    if (!in.ended() || text != std::string::npos)
        throw DocumentError(
            "content after the outermost element at line " +
            std::to_string(lines_ + 1 + linesIn(text == std::string::npos ? piece_.size() : text)));
    lines_ += linesIn(piece_.size());
    if (!in.endNote().empty())
        throw DocumentError("the document's file ends damaged after line " +
                            std::to_string(lines_) + " (" + in.endNote() + ")");
}

std::string XMLImport::attribute(uint32_t number) const {
    const std::string* found = findAttribute(number);
    return found == nullptr ? std::string() : *found;
}

const std::string& XMLImport::required(uint32_t number) const {
    const std::string* found = findAttribute(number);
    if (found == nullptr)
        throw error::EFatal("Couln't find needed attribute '" + attrib2str(number) +
                            "' in data row");
    return *found;
}

bool XMLImport::readPropertyValue(protocol::Property& property, const IdMap& ids) {
    std::string typeName = attribute(kAttrType);
    const std::string name = attribute(kAttrName);
    const std::string value = attribute(kAttrValue);
    uint32_t prefix = 0;
    if (firstWord(typeName) == "Const") {
        prefix |= kConstBit;
        typeName = afterFirstWord(typeName);
    }
    if (firstWord(typeName) == "Computed") {
        prefix |= kComputedBit;
        typeName = afterFirstWord(typeName);
    }
    const std::string word = firstWord(typeName);
    const auto nullOr = [&](uint32_t code, auto&& store) {
        if (value.empty())
            tql::encode(property, name, prefix | code);
        else
            store(prefix | code);
    };
    if (word == "Enumeration") {
        const std::size_t open = typeName.find('('), close = typeName.find(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            throw error::EFatal("Got unknown property type");
        const int32_t number = parseInt(typeName.substr(open + 1, close - open - 1));
        const uint32_t type = (static_cast<uint32_t>(number) & 0xFFFF) + 0x10000;
        tql::encode(property, name, prefix | type, enumeration32(value, "property " + name));
    } else if (word == "Boolean") {
        nullOr(1, [&](uint32_t t) {
            tql::encode(property, name, t, value == "True" || value == "true" || value == "TRUE");
        });
    } else if (word == "Unsigned") {
        nullOr(2, [&](uint32_t t) {
            tql::encode(property, name, t, unsigned32(value, "Unsigned value", "property " + name));
        });
    } else if (word == "Integer") {
        nullOr(3, [&](uint32_t t) {
            tql::encode(property, name, t, signed32(value, "Integer value", "property " + name));
        });
    } else if (word == "Real") {
        nullOr(4, [&](uint32_t t) { tql::encode(property, name, t, readReal(value)); });
    } else if (word == "Date") {
        nullOr(5, [&](uint32_t t) {
            // A day carried into the next month, or a month 13 read as no
            // date, would store another value than the one given.
            if (!isoTimeExists(value))
                throw error::ERange("Date value " + value + " of property " + name +
                                    " is no such date and time");
            tql::encode(property, name, t, iso_str2time(value));
        });
    } else if (word == "Index") {
        nullOr(10, [&](uint32_t t) {
            tql::encode(property, name, t, unsigned32(value, "Index value", "property " + name));
        });
    } else if (word == "String") {
        tql::encode(property, name, prefix | 6, value);
    } else if (word == "SnmpOid") {
        tql::encode(property, name, prefix | 15, value);
    } else if (word == "BigNum") {
        tql::encode(property, name, prefix | 18, security::fromString(value));
    } else if (word == "Gid") {
        tql::encode(property, name, prefix | 13, parse_gid(value));
    } else if (word == "Blob") {
        tql::encode(property, name, prefix | 12, base64Decode(value));
    } else if (word == "Object") {
        const std::size_t begin = value.find_first_not_of(' ');
        const std::string id = begin == std::string::npos
                                   ? std::string()
                                   : value.substr(begin, value.find(' ', begin) - begin);
        if (id == "0.2") {
            tql::encode(property, name, prefix | 7, id);
        } else {
            const auto found = ids.find(id);
            if (found == ids.end()) {
                if (id.empty())
                    tql::encode(property, name, prefix | 7);
                else
                    tql::encode(property, name, prefix | 7, id);
                return false;
            }
            tql::encode(property, name, prefix | 7, found->second);
        }
    } else if (word == "ObjectSet" || word == "StringList") {
        const std::vector<std::string> parts = splitToList(value, ',', false);
        tql::encode(property, name, prefix | (word == "ObjectSet" ? 8u : 11u),
                    std::list<std::string>(parts.begin(), parts.end()));
        if (word == "ObjectSet") return false;
    } else if (word == "GidList") {
        std::vector<uint32_t> gids;
        for (const std::string& part : splitToList(value, ',', false))
            gids.push_back(parse_gid(part));
        tql::encode(property, name, prefix | 14, gids);
    } else if (word == "Action") {
        return false;
    } else {
        throw error::EFatal("Got unknown property type");
    }
    return true;
}

void XMLImport::readDataRow(IntervalList& intervals, int32_t dataType) {
    auto interval = std::make_unique<protocol::DataInterval>();
    const auto timeOf = [&](uint32_t attribute) {
        return rowTime(required(attribute), attrib2str(attribute));
    };
    // Counts are unsigned 32-bit on the wire: a signed reading would cut
    // every count above 2^31 - 1 to that value.
    const auto count = [&](uint32_t attribute) {
        const std::string& text = required(attribute);
        // No count is no zero.
        if (text.find_first_not_of(" \t\n\v\f\r") == std::string::npos)
            throw error::ERange("Count \"" + text + "\" of row attribute " + attrib2str(attribute) +
                                " is no number");
        uint32_t value = 0;
        if (!text.empty() && text.size() < 10 &&
            text.find_first_not_of("0123456789") == std::string::npos) {
            for (const char c : text) value = value * 10 + static_cast<uint32_t>(c - '0');
            return value;
        }
        return unsigned32(text, "Count", "row attribute " + attrib2str(attribute));
    };
    if (dataType == kSawtooth || dataType == kAccumulation || dataType == kContinuous) {
        int32_t start = timeOf(kAttrStart);
        int32_t end = timeOf(kAttrEnd);
        const uint32_t ngood = count(kAttrNgood);
        const uint32_t nbad = count(kAttrNbad);
        // The series keeps single precision, and of an interval with good
        // samples only finite values: it passes over any other row without
        // a word.
        const auto real = [&](uint32_t attribute) {
            const std::string& text = required(attribute);
            // No value is no zero.
            if (text.find_first_not_of(" \t\n\v\f\r") == std::string::npos)
                throw error::ERange("Real value \"" + text + "\" of row attribute " +
                                    attrib2str(attribute) + " is no number");
            const double value = readReal(text);
            if (std::isfinite(value) ? std::fabs(value) > std::numeric_limits<float>::max()
                                     : ngood != 0)
                throw error::ERange("Real value " + text + " of row attribute " +
                                    attrib2str(attribute) + " is beyond what the series holds");
            return value;
        };
        const double max = real(kAttrMax);
        double avg = real(kAttrAvg);
        const double min = real(kAttrMin);
        // A minimum above the maximum leaves no average between them that
        // the series would keep: it would pass the row over without a word.
        if (min > max)
            throw error::ERange("Row attribute min " + required(kAttrMin) + " is above its max " +
                                required(kAttrMax));
        if (avg > max) avg = max;
        if (min > avg) avg = min;
        // The series would keep such a row as a point at its start.
        if (end < start) throw RowRefused("End before Begin");
        const auto fill = [&](auto* record) {
            record->start = start;
            record->end = end;
            record->max = max;
            record->avg = avg;
            record->min = min;
            record->ngood = ngood;
            record->nbad = nbad;
            interval->data.reset(record);
        };
        if (dataType == kContinuous)
            fill(new protocol::DataIntervalContinuous());
        else
            fill(new protocol::DataIntervalSawtooth());
    } else if (dataType == kEnum) {
        auto* record = new protocol::DataIntervalEnum();
        interval->data.reset(record);
        record->start = timeOf(kAttrStart);
        record->end = timeOf(kAttrEnd);
        record->mask = maskFromText(required(kAttrMask));
        record->ngood = count(kAttrNgood);
        record->nbad = count(kAttrNbad);
        if (record->end < record->start) throw RowRefused("End before Begin");
    } else if (dataType == kIncidents) {
        auto* record = new protocol::DataIntervalIncident();
        interval->data.reset(record);
        record->time = timeOf(kAttrTime);
        record->severity = signed32(required(kAttrSeverity), "Severity",
                                    "row attribute " + attrib2str(kAttrSeverity));
        record->text = required(kAttrMessage);
    } else {
        throw error::EFatal("Unsupported data type for row, during import");
    }
    intervals.emplace_back(std::move(interval));
}

}  // namespace porter
