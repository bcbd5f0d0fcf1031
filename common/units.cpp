/*
 * Reads unit texts and binary blobs into two lists of tagged entries, numerator and denominator,
 * and converts and prints values between such units. A conversion pairs the types of the source
 * and the display unit through one static table, applies the factors found and then scales by the
 * prefixes. Unit::format prints through convertInto, while formatValue and RangeFormatter use the
 * free convertValue and convertAutoPrefix. On both paths the automatic prefix moves until a
 * positive number lies from 1 up to 1000, or 1024 for data, or a step is refused. Conversion
 * entries point into the table, so it must stay unchanged.
 */
#include "common/units.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/errors.h"
#include "common/hex_parse.h"
#include "common/numbers.h"
#include "common/text.h"

namespace units {

namespace {

// The longest text of Unit::format.
constexpr std::size_t kMaxFormatted = 127;

// The index of a row is its prefix code. names[1] is the spelling of short labels, and parseToken
// accepts the names from index 1 on. down and up are the codes to step to.
struct PrefixRow {
    std::vector<std::string> names;  // first = display spelling
    int exponent;
    uint8_t down;
    uint8_t up;
};

// Rows must keep their places, since blobs store the index as the code. Other rows do not step to
// c, d, h or 10, so an automatic prefix that starts from none moves by thousands.
const std::vector<PrefixRow>& prefixTable() {
    static const std::vector<PrefixRow> table = {
        {{"", " "}, 0, 7, 7},          {{"p", "p"}, -12, PREFIX_NO_STEP, 2},
        {{"n", "n"}, -9, 1, 3},        {{"u", "u"}, -6, 2, 4},
        {{"m", "m"}, -3, 3, 7},        {{"c", "0.01", "c"}, -2, 4, 7},
        {{"d", "d", "0.1"}, -1, 4, 7}, {{"1", "1"}, 0, 4, 9},
        {{"h", "h"}, 2, 7, 9},         {{"k", "k"}, 3, 7, 10},
        {{"M", "M"}, 6, 9, 11},        {{"G", "G"}, 9, 10, 12},
        {{"T", "T"}, 12, 11, 13},      {{"P", "P"}, 15, 12, PREFIX_NO_STEP},
        {{"10", "10"}, 1, 7, 9},
    };
    return table;
}

// The index of a row is the type code that blobs store, so rows cannot be reordered. The first
// name is for labels, the second for short labels, and parsing accepts the second and later ones:
// "A" and "Amp" both read as row 11.
const std::vector<std::vector<std::string>>& typeTable() {
    static const std::vector<std::vector<std::string>> table = {
        {"", ""},
        {"s", "s"},
        {"min", "min"},
        {"h", "h", "hour"},
        {"day", "day"},
        {"week", "week"},
        {"mon", "mon", "month"},
        {"year", "year"},
        {"b", "b", "bit"},
        {"B", "B", "byte"},
        {"V", "V", "Volt", "0.00V"},
        {"A", "A", "Amp"},
        {"W", "W", "Watt"},
        {"Hz", "Hz"},
        {"C", "C"},
        {"F", "F"},
        {"K", "K"},
        {"m", "m"},
        {"\"", "\"", "inch"},
        {"%", "%"},
        {"%", "1%", "pct"},
        {"rpm", "RPM", "rpm", "1.00RPM"},
    };
    return table;
}

// Seconds per unit of the time types 1 (s) to 7 (year).
constexpr double kSecondsOf[8] = {0, 1, 60, 3600, 86400, 604800, 2678400, 31536000};

// A factor turns a number of from units into a number of to units: hour to minute is 3600 / 60 =
// 60, so 2 h become 120 min. The overrides come in pairs, one for each direction, so that a value
// converted there and back stays the same apart from rounding.
std::vector<Conversion> buildConversions() {
    std::vector<Conversion> table;
    for (uint8_t from = 1; from <= 7; ++from) {
        for (uint8_t to = 1; to <= 7; ++to) {
            if (from == to) continue;
            double factor = kSecondsOf[from] / kSecondsOf[to];
            // A month is four weeks and a year twelve months or 53 weeks,
            // not their length in seconds.
            if (from == 6 && to == 5) factor = 4;
            if (from == 5 && to == 6) factor = 0.25;
            if (from == 7 && to == 5) factor = 53;
            if (from == 5 && to == 7) factor = 1.0 / 53;
            if (from == 7 && to == 6) factor = 12;
            if (from == 6 && to == 7) factor = 1.0 / 12;
            table.push_back({from, to, factor});
        }
    }
    table.push_back({TYPE_BIT, TYPE_BYTE, 0.125});
    table.push_back({TYPE_BYTE, TYPE_BIT, 8});
    table.push_back({TYPE_METRE, TYPE_INCH, 39.37007874});
    table.push_back({TYPE_INCH, TYPE_METRE, 0.0254});
    table.push_back({TYPE_PERCENT, TYPE_FRACTION, 0.01});
    table.push_back({TYPE_FRACTION, TYPE_PERCENT, 100});
    // Temperature scales differ by an offset as well as a factor, so these pairs carry factor 0 as
    // a mark, and applyConversion calls convertTemperature for them. The loops need the three type
    // codes to be consecutive.
    for (uint8_t from = TYPE_CELSIUS; from <= TYPE_KELVIN; ++from)
        for (uint8_t to = TYPE_CELSIUS; to <= TYPE_KELVIN; ++to)
            if (from != to) table.push_back({from, to, 0});
    return table;
}

// Built on first use and constant afterwards. findConversion gives out addresses of its elements,
// and entries keep and compare those addresses, so the vector must not be returned by value or
// grow later.
const std::vector<Conversion>& conversionTable() {
    static const std::vector<Conversion> table = buildConversions();
    return table;
}

// A code outside the table reads as row 0, the empty prefix, so an unknown code from a blob gives
// an empty name and not a read past the end.
const PrefixRow& prefixRow(uint8_t code) {
    const auto& table = prefixTable();
    return table[code < table.size() ? code : 0];
}

bool contains(std::string_view token, std::string_view part) {
    return token.find(part) != std::string_view::npos;
}

// One token of a unit text as entries: prefix and type, type alone, prefix
// alone or a string.
void parseToken(const std::string& token, std::vector<UnitEntry>& side) {
    const auto& types = typeTable();
    const auto& prefixes = prefixTable();
    // Types are tried from the last row to the first, so row 0, which stands for a prefix alone,
    // comes last. That is why "m" reads as metre and "h" as hour, while "k" finds no type and ends
    // as a prefix.
    for (int t = static_cast<int>(types.size()) - 1; t >= 0; --t) {
        const auto& typeNames = types[t];
        for (std::size_t s = 1; s < typeNames.size(); ++s) {
            const std::string& typeName = typeNames[s];
            // A cheap filter before the prefix loop. The empty name of row 0 is found in any
            // token, so a lone prefix still gets through.
            if (!contains(token, typeName)) continue;
            for (uint8_t p = 1; p < prefixes.size(); ++p) {
                const auto& prefixNames = prefixes[p].names;
                for (std::size_t ps = 1; ps < prefixNames.size(); ++ps) {
                    if (t == TYPE_NONE) {
                        if (token == prefixNames[ps]) {
                            side.push_back(UnitEntry::makePrefix(p));
                            return;
                        }
                    } else if (p == PREFIX_ONE) {
                        // Prefix one stands for a type without a prefix, so its spelling is not
                        // joined on: "V" is a type, but "1V" matches no row and becomes a string.
                        if (token == typeName) {
                            side.push_back(UnitEntry::makeType(static_cast<uint8_t>(t)));
                            return;
                        }
                    } else if (token == prefixNames[ps] + typeName) {
                        side.push_back(UnitEntry::makePrefix(p));
                        side.push_back(UnitEntry::makeType(static_cast<uint8_t>(t)));
                        return;
                    }
                }
            }
        }
    }
    // Unknown text does not make parsing fail. It stays as a string entry, which compatible()
    // matches only against the same text.
    side.push_back(UnitEntry::makeString(token));
}

// Writes a side's terms joined by the joiner: a prefix directly followed
// by a type is one term, every other entry a term of its own.
void appendSideLabel(std::string& out, const std::vector<UnitEntry>& side, std::size_t spelling,
                     bool omitOne, bool binary, const char* joiner) {
    for (std::size_t i = 0; i < side.size(); ++i) {
        const UnitEntry& e = side[i];
        // The entries m, V, s give "mV*s": no joiner goes between a prefix and the type behind it.
        bool sameTerm =
            i > 0 && e.tag() == UnitEntry::TYPE && side[i - 1].tag() == UnitEntry::PREFIX;
        if (i > 0 && !sameTerm) out += joiner;
        switch (e.tag()) {
            case UnitEntry::PREFIX: {
                uint8_t code = e.prefix();
                if (code == PREFIX_ONE && omitOne) break;
                const auto& names = Unit::prefixNames(code);
                const std::string& name = names[spelling < names.size() ? spelling : 0];
                // Data labels mark the 1024 steps with an "i" after the prefix. The empty prefix
                // and one have exponent 0, scale nothing and get no mark.
                if (binary && Unit::prefixExponent(code) != 0)
                    out += toUpper(name) + "i";
                else
                    out += name;
                break;
            }
            case UnitEntry::TYPE: {
                const auto& names = Unit::typeNames(e.type());
                out += names[spelling < names.size() ? spelling : 0];
                break;
            }
            case UnitEntry::STRING:
                out.append(reinterpret_cast<const char*>(e.payload()), e.length());
                break;
            // A conversion from hours to minutes prints as "(h/min)".
            case UnitEntry::CONVERSION:
                out += "(" + Unit::typeNames(e.conversion().from)[0] + "/" +
                       Unit::typeNames(e.conversion().to)[0] + ")";
                break;
            default:
                throw error::EParseError("Version tag encountered in getLabel");
        }
    }
}

// Denominator terms are joined by "/" as well, so "m/s/s" reads back through the text constructor
// as two seconds in the denominator. An empty numerator gives "1/s", or "/s" when the one is
// omitted. The data spelling is for the numerator alone, as the 1024 scale is.
std::string labelOf(const Unit& u, std::size_t spelling, bool omitOne, bool binary) {
    std::string out;
    appendSideLabel(out, u.numerator(), spelling, omitOne, binary, "*");
    if (!u.denominator().empty()) {
        if (u.numerator().empty() && !omitOne) out += "1";
        out += "/";
        appendSideLabel(out, u.denominator(), spelling, omitOne, false, "/");
    }
    return out;
}

// The scale of each prefix code, decimal and binary, computed once.
struct PrefixScales {
    double decimal[PREFIX_COUNT];
    double binary[PREFIX_COUNT];
    PrefixScales() {
        for (uint8_t code = 0; code < PREFIX_COUNT; ++code) {
            int e = Unit::prefixExponent(code);
            decimal[code] = std::pow(10, e);
            // k is 1024, M is 1048576 and m is 1/1024. An exponent that is no multiple of 3, such
            // as -2 for c, has no matching power of 1024 and keeps its decimal scale.
            binary[code] = e % 3 == 0 ? std::pow(1024, e / 3) : decimal[code];
        }
    }
};

// The scale of one prefix: 10 to its exponent, or 1024 to exponent / 3 on
// the numerator of a data unit.
double prefixScale(uint8_t code, bool dataNumerator) {
    static const PrefixScales scales;
    // An unknown code leaves the value as it is, and the check keeps the index inside the arrays.
    if (code >= PREFIX_COUNT) return 1;
    return dataNumerator ? scales.binary[code] : scales.decimal[code];
}

// Marks of the entries of a list that a target type took: inline for the
// short lists that units have, on the heap for a longer one.
class TakenMarks {
  public:
    // capacity must cover the first entries and all later inserts, because the marks do not grow.
    // Up to 32 of them live in inline_ and heap_ stays empty, which is how marks() tells the two
    // stores apart.
    explicit TakenMarks(std::size_t capacity) : heap_(capacity > kInline ? capacity : 0) {}
    bool taken(std::size_t i) const { return marks()[i] != 0; }
    void take(std::size_t i) { marks()[i] = 1; }
    // A taken entry inserted at i into a list of size entries.
    void insertTaken(std::size_t i, std::size_t size) {
        uint8_t* m = marks();
        // The marks from i on move up one place, as the entries do in the list itself. size is the
        // length before the insert, so the buffer needs room for size + 1 marks.
        std::memmove(m + i + 1, m + i, size - i);
        m[i] = 1;
    }

  private:
    static constexpr std::size_t kInline = 32;
    uint8_t* marks() { return heap_.empty() ? inline_ : heap_.data(); }
    const uint8_t* marks() const { return heap_.empty() ? inline_ : heap_.data(); }
    std::vector<uint8_t> heap_;
    uint8_t inline_[kInline] = {};
};

// Matches the type terms of the target side against the source side:
// the first source type with a conversion to a target type becomes that
// conversion followed by the target type.
void matchSide(std::vector<UnitEntry>& source, const std::vector<UnitEntry>& target,
               bool percentAsFraction) {
    // A target side without types, such as a lone prefix, leaves the source as it is.
    bool targetHasType = false;
    for (const auto& t : target) targetHasType = targetHasType || t.tag() == UnitEntry::TYPE;
    if (!targetHasType) return;
    // Each target type inserts at most one conversion.
    TakenMarks used(source.size() + target.size());
    for (const auto& t : target) {
        if (t.tag() != UnitEntry::TYPE) continue;
        uint8_t want = t.type();
        uint8_t lookup = (percentAsFraction && want == TYPE_PERCENT) ? TYPE_FRACTION : want;
        // The first free source type that equals the wanted type or converts to it is taken, in
        // list order. A target type without a partner is passed over silently, so a return from
        // here does not prove that the units fit.
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (used.taken(i) || source[i].tag() != UnitEntry::TYPE) continue;
            uint8_t have = source[i].type();
            if (have == want) {
                used.take(i);
                break;
            }
            const Conversion* c = findConversion(have, lookup);
            if (c == nullptr) continue;
            // For source h and target min, entry 0 becomes min and the conversion goes in before
            // it. The mark has to be inserted first, while source still has its old size. Both
            // entries end up taken, so a later target type cannot match them again.
            source[i] = UnitEntry::makeType(want);
            used.insertTaken(i, source.size());
            source.insert(source.begin() + static_cast<std::ptrdiff_t>(i),
                          UnitEntry::makeConversion(c));
            used.take(i + 1);
            break;
        }
    }
}

// forward is for the numerator; a denominator needs the inverse. A value of 60 per hour shown per
// minute meets the hour to minute factor 60 and becomes 60 / 60 = 1.
double applyConversion(const UnitEntry& e, double value, bool forward) {
    if (e.tag() != UnitEntry::CONVERSION)
        error::assertFail("Can only apply conversions using unit conversion nodes");
    const Conversion& c = e.conversion();
    // Factor 0 marks a temperature pair and must be caught here, before the last line would
    // multiply or divide by it.
    if (c.factor == 0) {
        return forward ? convertTemperature(c.from, c.to, value)
                       : convertTemperature(c.to, c.from, value);
    }
    return forward ? value * c.factor : value / c.factor;
}

int countPrefixes(const std::vector<UnitEntry>& side) {
    int n = 0;
    for (const auto& e : side)
        if (e.tag() == UnitEntry::PREFIX) ++n;
    return n;
}

bool hasCenti(const std::vector<UnitEntry>& side) {
    for (const auto& e : side)
        if (e.tag() == UnitEntry::PREFIX && e.prefix() == PREFIX_CENTI) return true;
    return false;
}

// Index of the first type entry of the numerator, or -1.
int firstType(const std::vector<UnitEntry>& side) {
    for (std::size_t i = 0; i < side.size(); ++i)
        if (side[i].tag() == UnitEntry::TYPE) return static_cast<int>(i);
    return -1;
}

// The prefix code of the numerator's first type term (7 when it has none).
uint8_t scalingPrefix(const Unit& u) {
    int t = firstType(u.numerator());
    // A prefix counts only when it stands directly before that type; one elsewhere in the
    // numerator is ignored.
    if (t > 0 && u.numerator()[t - 1].tag() == UnitEntry::PREFIX)
        return u.numerator()[t - 1].prefix();
    return PREFIX_ONE;
}

// Writes what scalingPrefix reads. Prefix one is stored as no entry at all, so that the label is
// "V" and not "1V". A numerator without a type is left alone.
void setScalingPrefix(Unit& u, uint8_t code) {
    auto& num = u.numerator();
    int t = firstType(num);
    if (t < 0) return;
    bool has = t > 0 && num[t - 1].tag() == UnitEntry::PREFIX;
    if (code == PREFIX_ONE) {
        if (has) num.erase(num.begin() + (t - 1));
    } else if (has) {
        num[t - 1] = UnitEntry::makePrefix(code);
    } else {
        num.insert(num.begin() + t, UnitEntry::makePrefix(code));
    }
}

// The prefixes that a numerator's base type allows. A code outside the
// table reads as type 0, which restricts nothing.
Unit::PrefixRanges typeRange(uint8_t type) {
    // Seconds go down to ms but not up to ks, while bits, bytes and hertz only go up. Volt, amp,
    // watt and metre go both ways. Known types not listed, such as min or %, take no prefix.
    switch (type) {
        case TYPE_SECOND:
            return {true, false};
        case TYPE_BIT:
        case TYPE_BYTE:
        case TYPE_HERTZ:
            return {false, true};
        case TYPE_VOLT:
        case TYPE_AMP:
        case TYPE_WATT:
        case TYPE_METRE:
            return {true, true};
        default:
            return type > TYPE_NONE && type < TYPE_COUNT ? Unit::PrefixRanges{false, false}
                                                         : Unit::PrefixRanges{true, true};
    }
}

// A step of the automatic prefix of formatValue: no step at all when one
// of the types forbids every prefix.
bool stepAllowed(const Unit& u, uint8_t next) {
    if (next == PREFIX_NO_STEP) return false;
    if (firstType(u.numerator()) < 0 || hasCenti(u.numerator())) return false;
    int e = Unit::prefixExponent(next);
    for (const auto& entry : u.numerator()) {
        if (entry.tag() != UnitEntry::TYPE) continue;
        Unit::PrefixRanges r = typeRange(entry.type());
        // The first condition refuses even a step to exponent 0, which the other two let through.
        // Unit::stepPrefix differs here: it accepts that step whatever the types are.
        if ((!r.small && !r.large) || (e > 0 && !r.large) || (e < 0 && !r.small)) return false;
    }
    return true;
}

// The prefix term of a list (code PREFIX_ONE and -1 when it has none);
// false when it has two.
bool prefixOf(const std::vector<UnitEntry>& side, uint8_t& code, int& at) {
    // Both outputs are set before the search, so they are valid without a prefix too. After a
    // false return they describe the first of the two prefixes.
    code = PREFIX_ONE;
    at = -1;
    for (std::size_t i = 0; i < side.size(); ++i) {
        if (side[i].tag() != UnitEntry::PREFIX) continue;
        if (at >= 0) return false;
        code = side[i].prefix();
        at = static_cast<int>(i);
    }
    return true;
}

// Puts the display prefix into a source list in place of its own prefix
// (removed when there is no display prefix; put in front when the source
// had none). Returns the source's prefix, or false when it has two.
bool replacePrefix(std::vector<UnitEntry>& side, bool hasDisplay, uint8_t display,
                   uint8_t& source) {
    // The position is looked up again here, because dropping conversion terms may have moved the
    // prefix since the caller last saw it.
    int at = -1;
    if (!prefixOf(side, source, at)) return false;
    if (at >= 0) {
        if (hasDisplay)
            side[at] = UnitEntry::makePrefix(display);
        else
            side.erase(side.begin() + at);
    } else if (hasDisplay) {
        side.insert(side.begin(), UnitEntry::makePrefix(display));
    }
    return true;
}

// Applies the conversion terms of a list to the value and removes them.
double applyAndDropConversions(std::vector<UnitEntry>& side, double value, bool forward) {
    // Compacts in place: kept does not pass i, so an entry only overwrites one already handled.
    // The value runs through the conversions in list order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < side.size(); ++i) {
        if (side[i].tag() == UnitEntry::CONVERSION)
            value = applyConversion(side[i], value, forward);
        else
            side[kept++] = side[i];
    }
    side.resize(kept);
    return value;
}

// Whether a unit's label is exactly "s", without building it for the
// common units that cannot be.
bool labelIsSeconds(const Unit& u) {
    const auto& num = u.numerator();
    if (!u.denominator().empty() || num.empty()) return false;
    // One entry is decided by its tag and code. A longer list can still read "s", for instance the
    // empty prefix before seconds, so it builds the label.
    if (num.size() == 1) return num[0].tag() == UnitEntry::TYPE && num[0].type() == TYPE_SECOND;
    return u.label() == "s";
}

// Whether a unit's short label is "0.01": only the prefix c or a text term
// can spell it.
bool readsHundredth(const Unit& u) {
    if (!u.denominator().empty()) return false;
    // The prefix c alone is spelled "0.01", while c before volt gives "0.01V" and does not count.
    // Checking the entries first avoids building a label for other units.
    bool candidate = false;
    for (const auto& e : u.numerator())
        candidate = candidate || e.tag() == UnitEntry::STRING ||
                    (e.tag() == UnitEntry::PREFIX && e.prefix() == PREFIX_CENTI);
    return candidate && u.shortLabel() == "0.01";
}

std::string printed(const char* format, double value, const std::string& label, bool compact) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    std::string out = buf;
    if (!compact) out += " ";
    out += label;
    return out;
}

}  // namespace

// Gives null when no pair exists, which includes a type paired with itself, so callers test for
// equal types first. The address stays valid for the life of the process.
const Conversion* findConversion(uint8_t from, uint8_t to) {
    for (const auto& c : conversionTable())
        if (c.from == from && c.to == to) return &c;
    return nullptr;
}

// --- UnitEntry ---

UnitEntry UnitEntry::makePrefix(uint8_t code) {
    // The code goes into the single payload byte and is not checked against the tables. makeType,
    // makeOperator and makeVersion build on this and change just the tag.
    UnitEntry e;
    e.tag_ = PREFIX;
    e.length_ = 1;
    e.payload_[0] = code;
    return e;
}

UnitEntry UnitEntry::makeType(uint8_t code) {
    UnitEntry e = makePrefix(code);
    e.tag_ = TYPE;
    return e;
}

UnitEntry UnitEntry::makeOperator(uint8_t code) {
    UnitEntry e = makePrefix(code);
    e.tag_ = OPERATOR;
    return e;
}

UnitEntry UnitEntry::makeString(const std::string& text) {
    UnitEntry e;
    e.tag_ = STRING;
    // A blob header has four bits for the length, so longer text is cut to 15 bytes here.
    e.length_ = static_cast<uint8_t>(text.size() < 15 ? text.size() : 15);
    for (uint8_t i = 0; i < e.length_; ++i) e.payload_[i] = static_cast<uint8_t>(text[i]);
    return e;
}

UnitEntry UnitEntry::makeConversion(const Conversion* conversion) {
    UnitEntry e;
    e.tag_ = CONVERSION;
    // Only the pointer is kept, so it must point into the static conversion table or something
    // that lives as long as the entry.
    e.conversion_ = conversion;
    return e;
}

UnitEntry UnitEntry::makeVersion(uint8_t version) {
    UnitEntry e = makePrefix(version);
    e.tag_ = VERSION;
    return e;
}

// The decoding methods assert on a wrong tag, so callers look at tag() first.
uint8_t UnitEntry::prefix() const {
    if (tag_ != PREFIX) error::assertFail("Tried to decode unit prefix, but entry is not a prefix");
    return payload_[0];
}

uint8_t UnitEntry::type() const {
    if (tag_ != TYPE) error::assertFail("Tried to decode unit type, but entry is not a type");
    return payload_[0];
}

uint8_t UnitEntry::operator_() const {
    if (tag_ != OPERATOR)
        error::assertFail("Tried to decode unit operator, but entry is not an operator");
    return payload_[0];
}

std::string UnitEntry::string() const {
    if (tag_ != STRING)
        error::assertFail("Tried to decode unit string, but entry is not an string");
    return std::string(reinterpret_cast<const char*>(payload_), length_);
}

const Conversion& UnitEntry::conversion() const {
    if (tag_ != CONVERSION || conversion_ == nullptr)
        error::assertFail(
            "Tried to decode conversion info, but entry does not contain a conversion info");
    return *conversion_;
}

bool operator==(const UnitEntry& a, const UnitEntry& b) {
    // Conversions are compared by address, which works because findConversion gives the same
    // element for the same pair. Payload bytes beyond the length are not compared.
    if (a.tag_ != b.tag_ || a.length_ != b.length_ || a.conversion_ != b.conversion_) return false;
    for (uint8_t i = 0; i < a.length_; ++i)
        if (a.payload_[i] != b.payload_[i]) return false;
    return true;
}

// --- Unit ---

Unit::Unit() = default;

Unit::Unit(const std::string& text) {
    if (text.find('\0') != std::string::npos) throw error::EParseError("Tokenization error");
    bool inDenominator = false;
    std::size_t i = 0;
    // A slash puts the tokens after it into the denominator until a star switches back: "V/s*A" is
    // V and A over s. Blanks end a token but keep the side.
    while (i < text.size()) {
        char c = text[i];
        if (c == '/') {
            inDenominator = true;
            ++i;
            continue;
        }
        if (c == '*') {
            inDenominator = false;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        std::size_t end = text.find_first_of("*/ \t", i);
        if (end == std::string::npos) end = text.size();
        parseToken(text.substr(i, end - i), inDenominator ? denominator_ : numerator_);
        i = end;
    }
    // A text of separators alone, such as "/", yields no token. It is kept whole as a string
    // entry, so the unit does not come out empty.
    if (numerator_.empty() && denominator_.empty() && !text.empty())
        numerator_.push_back(UnitEntry::makeString(text));
    computeIsData();
}

Unit::Unit(uint8_t type) : binary_(type == TYPE_BIT || type == TYPE_BYTE) {
    numerator_.push_back(UnitEntry::makeType(type));
}

Unit::Unit(uint8_t prefix, const Unit& unit) : Unit(unit) {
    // The new prefix cancels against an equal one in the denominator: k put on B/km leaves B/m.
    numerator_.insert(numerator_.begin(), UnitEntry::makePrefix(prefix));
    cancel();
}

Unit Unit::fromBlob(const std::string& blob) {
    Unit u;
    std::size_t pos = 0;
    u.version_ = 0;
    // A first byte with 5 in its upper half announces the format version in the second byte. A
    // blob without it counts as version 0.
    if (blob.size() > 1 && (static_cast<uint8_t>(blob[0]) >> 4) == 5) {
        u.version_ = static_cast<uint8_t>(blob[1]);
        pos = 2;
    }
    if (u.version_ >= 2) {
        // Versions from 2 on are not decoded. Their bytes are kept and toBlob gives them back
        // unchanged, so storing such a unit again loses nothing.
        u.raw_ = blob;
        return u;
    }

    std::vector<UnitEntry> entries;
    while (pos < blob.size()) {
        // The upper half of the header byte is the kind of entry, the lower half the payload
        // length, 0 to 15. The length is checked against the end of the blob before the payload is
        // used.
        uint8_t header = static_cast<uint8_t>(blob[pos]);
        uint8_t length = header & 0x0f;
        uint8_t tagNibble = header >> 4;
        if (pos + 1 + length > blob.size()) throw error::EParseError("entryFromBlob met eod");
        const char* payload = blob.data() + pos + 1;
        pos += 1 + length;
        switch (tagNibble) {
            case 0:
            case 1:
            case 2: {
                if (length != 1)
                    throw error::EParseError("Wrong length for entry when decoding blob");
                uint8_t code = static_cast<uint8_t>(payload[0]);
                entries.push_back(tagNibble == 0   ? UnitEntry::makePrefix(code)
                                  : tagNibble == 1 ? UnitEntry::makeType(code)
                                                   : UnitEntry::makeOperator(code));
                break;
            }
            case 3:
                entries.push_back(UnitEntry::makeString(std::string(payload, length)));
                break;
            case 4:
            case 5:
                throw error::EParseError("Unexpected unit type in entryFromBlob: " +
                                         uintToHex(header, 0));
            // The empty prefix takes the entry's place, so an operator that counts on this operand
            // still finds one and the rest of the unit can be read.
            default:
                // Entries of later formats are skipped.
                entries.push_back(UnitEntry::makePrefix(0));
                break;
        }
    }

    // The entries in reverse are the unit in prefix order. Each pending slot
    // of the stack takes one operand; a divide operator parses its second
    // operand with numerator and denominator swapped.
    std::vector<bool> slots;  // true = sides swapped
    // An empty blob or a bare version header opens no slot, or the check after the loop would
    // report missing data for an empty unit.
    if (!entries.empty()) slots.push_back(false);
    // m/s is stored as s, m, divide. Read backwards, divide replaces the open slot by a swapped
    // one for s and, on top of it, one for m. So m lands in the numerator and s in the
    // denominator.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (slots.empty()) throw error::EParseError("Error parsing blob, extra input");
        bool swapped = slots.back();
        slots.pop_back();
        const UnitEntry& e = *it;
        switch (e.tag()) {
            case UnitEntry::PREFIX:
            case UnitEntry::TYPE:
            case UnitEntry::STRING:
                (swapped ? u.denominator_ : u.numerator_).push_back(e);
                break;
            case UnitEntry::OPERATOR:
                if (e.operator_() == OP_MULTIPLY) {
                    slots.push_back(swapped);
                    slots.push_back(swapped);
                } else if (e.operator_() == OP_DIVIDE) {
                    // The slot pushed last is filled first, so the divisor's slot goes in below.
                    // Flipping the side, and not just setting it, brings a divisor inside a
                    // divisor back to the numerator.
                    slots.push_back(!swapped);
                    slots.push_back(swapped);
                } else {
                    throw error::EParseError("Unexpected operator: " + uintToHex(e.operator_(), 0));
                }
                break;
            default:
                throw error::EParseError("Met unexpected unit tag: " + uintToHex(e.tag(), 0));
        }
    }
    // An open slot here means that an operator lacked an operand.
    if (!slots.empty()) throw error::EParseError("Error parsing blob, out of data");
    u.computeIsData();
    return u;
}

void entryToBlob(const UnitEntry& e, std::string& out) {
    switch (e.tag()) {
        case UnitEntry::PREFIX:
        case UnitEntry::TYPE:
        case UnitEntry::OPERATOR:
        case UnitEntry::STRING:
            out.push_back(static_cast<char>((e.tag() / 16) << 4 | e.length()));
            out.append(reinterpret_cast<const char*>(e.payload()), e.length());
            return;
        // Conversion entries hold a pointer, which means nothing outside the process, so they end
        // in this assertion.
        default:
            error::assertFail("Unexpected type in entryToBlob: " + uintToHex(e.tag(), 0));
    }
}

// Writes postfix with the last entry first: k, B becomes B, k, multiply. fromBlob reads from the
// end, so the terms come back in their old order.
void Unit::termsToBlob(const std::vector<UnitEntry>& entries, std::string& out) {
    for (std::size_t n = 0; n < entries.size(); ++n) {
        entryToBlob(entries[entries.size() - 1 - n], out);
        if (n > 0) entryToBlob(UnitEntry::makeOperator(OP_MULTIPLY), out);
    }
}

std::string Unit::toBlob() const {
    if (version_ >= 2) return raw_;
    std::string out;
    out.push_back(static_cast<char>(0x51));
    out.push_back(static_cast<char>(0x01));
    if (empty()) return out;
    // The denominator is written first because the reader starts at the end and meets the
    // numerator before it.
    termsToBlob(denominator_, out);
    // Divide takes two operands, so an empty numerator is written as prefix one. Read back, 1/s
    // has an entry that it lacked before: operator== tells the two apart, sameAs does not.
    if (numerator_.empty())
        entryToBlob(UnitEntry::makePrefix(PREFIX_ONE), out);
    else
        termsToBlob(numerator_, out);
    if (!denominator_.empty()) entryToBlob(UnitEntry::makeOperator(OP_DIVIDE), out);
    return out;
}

// One match is erased per call, so powers cancel one at a time: s*s over s leaves s.
bool Unit::removeFirstEqual(const UnitEntry& entry, std::vector<UnitEntry>& list) {
    auto it = std::find(list.begin(), list.end(), entry);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

// Prefixes and types cancel separately, so kB/km becomes B/m. Types that merely convert into each
// other, such as h over min, both stay.
void Unit::cancel() {
    std::vector<UnitEntry> kept;
    for (const UnitEntry& e : numerator_)
        if (!removeFirstEqual(e, denominator_)) kept.push_back(e);
    numerator_ = std::move(kept);
}

bool Unit::termsHaveType(const std::vector<UnitEntry>& terms) {
    return termsHaveKind(UnitEntry::TYPE, terms);
}

bool Unit::termsHaveKind(uint32_t kind, const std::vector<UnitEntry>& terms) {
    return std::any_of(terms.begin(), terms.end(),
                       [kind](const UnitEntry& e) { return e.tag() == kind; });
}

void Unit::cancelTerms(std::vector<UnitEntry>& terms, std::vector<UnitEntry>& other,
                       bool adjustTypes) {
    // terms and other must be different lists, since entries are erased from other while terms is
    // read. An equal entry is used up first; with adjustTypes a convertible type is the second
    // choice.
    std::vector<UnitEntry> kept;
    for (const UnitEntry& e : terms) {
        if (removeFirstEqual(e, other)) continue;
        if (adjustTypes && e.tag() == UnitEntry::TYPE) {
            auto convertible = std::find_if(other.begin(), other.end(), [&e](const UnitEntry& o) {
                return o.tag() == UnitEntry::TYPE && findConversion(e.type(), o.type()) != nullptr;
            });
            if (convertible != other.end()) {
                other.erase(convertible);
                continue;
            }
        }
        kept.push_back(e);
    }
    terms = std::move(kept);
}

bool Unit::compatible(const Unit& a, const Unit& b) {
    // Copies, because cancelTerms uses up both lists. Prefixes left over do not matter, but types
    // and strings do: kB/s fits MB/min, while kB does not fit kB/s.
    std::vector<UnitEntry> aUp = a.numerator_, aDown = a.denominator_;
    std::vector<UnitEntry> bUp = b.numerator_, bDown = b.denominator_;
    cancelTerms(aUp, bUp, true);
    cancelTerms(aDown, bDown, true);
    for (const auto* terms : {&aUp, &aDown, &bUp, &bDown})
        if (termsHaveType(*terms) || termsHaveKind(UnitEntry::STRING, *terms)) return false;
    return true;
}

std::string Unit::toHex(const Unit& unit) {
    std::string text;
    for (char byte : unit.toBlob()) text += uintToHex(static_cast<uint8_t>(byte), 2);
    return text;
}

Unit Unit::fromHex(std::string_view text) {
    std::string blob;
    // Two digits make one byte; a single digit left at the end is ignored.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        blob.push_back(static_cast<char>(hex2uint(text.substr(i, 2)) & 0xFF));
    return fromBlob(blob);
}

void Unit::divideBy(const Unit& other) {
    // Copies first: other may be this unit.
    std::vector<UnitEntry> up = other.denominator_;
    std::vector<UnitEntry> down = other.numerator_;
    numerator_.insert(numerator_.end(), up.begin(), up.end());
    denominator_.insert(denominator_.end(), down.begin(), down.end());
    if (!numerator_.empty() || !denominator_.empty()) cancel();
}

bool Unit::sameAs(const Unit& other) const {
    // The quotient may keep nothing but prefix one. So m*s/s is the same as m and the order of
    // terms does not matter, but km and m differ by the k left over.
    Unit quotient = *this;
    quotient.divideBy(other);
    const UnitEntry one = UnitEntry::makePrefix(PREFIX_ONE);
    for (auto* side : {&quotient.numerator_, &quotient.denominator_})
        side->erase(std::remove(side->begin(), side->end(), one), side->end());
    return quotient.empty();
}

void Unit::divideByType(uint8_t type) {
    denominator_.push_back(UnitEntry::makeType(type));
    cancel();
}

void Unit::multiplyByType(uint8_t type) {
    numerator_.push_back(UnitEntry::makeType(type));
    cancel();
}

// Convertible types count too, so B/h is reported as having s. The answer does not tell which of
// them is there.
bool Unit::denominatorHasType(uint8_t type) const {
    for (const auto& e : denominator_)
        if (e.tag() == UnitEntry::TYPE && e.type() == type) return true;
    for (const auto& e : denominator_)
        if (e.tag() == UnitEntry::TYPE && findConversion(e.type(), type) != nullptr) return true;
    return false;
}

// The types of the numerator must all allow a prefix: V*s takes small ones only and B*s takes
// none. A centi prefix or a numerator without types rules out both kinds as well.
Unit::PrefixRanges Unit::prefixRanges() const {
    PrefixRanges allowed{true, true};
    bool anyType = false;
    for (const auto& e : numerator_) {
        if (e.tag() == UnitEntry::PREFIX && e.prefix() == PREFIX_CENTI) return {false, false};
        if (e.tag() != UnitEntry::TYPE) continue;
        anyType = true;
        PrefixRanges r = typeRange(e.type());
        allowed.small = allowed.small && r.small;
        allowed.large = allowed.large && r.large;
    }
    if (!anyType) return {false, false};
    return allowed;
}

// The refusals all return before the numerator is changed, and convertInto relies on that when it
// returns the unit after a failed step.
bool Unit::stepPrefix(PrefixStep direction) {
    uint8_t current = PREFIX_ONE;
    int at = -1;
    for (std::size_t i = 0; i < numerator_.size() && at < 0; ++i) {
        if (numerator_[i].tag() != UnitEntry::PREFIX) continue;
        current = numerator_[i].prefix();
        at = static_cast<int>(i);
    }
    // The empty prefix steps as no prefix does.
    if (current == PREFIX_NONE_EMPTY) current = PREFIX_ONE;
    uint8_t next = direction == PrefixStep::up ? prefixUp(current) : prefixDown(current);
    if (next == PREFIX_NO_STEP) return false;
    int e = prefixExponent(next);
    // A step to exponent 0 only takes a prefix away, so it is not checked against the types.
    if (e != 0) {
        PrefixRanges allowed = prefixRanges();
        if (e > 0 ? !allowed.large : !allowed.small) return false;
    }
    if (next == PREFIX_ONE) {
        if (at >= 0) numerator_.erase(numerator_.begin() + at);
    } else if (at >= 0) {
        numerator_[at] = UnitEntry::makePrefix(next);
    } else {
        numerator_.insert(numerator_.begin(), UnitEntry::makePrefix(next));
    }
    return true;
}

std::optional<Unit> Unit::nextPrefix(PrefixStep direction) const {
    Unit stepped = *this;
    if (!stepped.stepPrefix(direction)) return std::nullopt;
    return stepped;
}

ValueWithUnit Unit::convertValue(const Unit& from, double x, const Unit& to, bool autoPrefix) {
    return convertInto(from, x, to, autoPrefix);
}

ValueWithUnit Unit::convertInto(const Unit& from, double x, Unit target, bool autoPrefix) {
    // A side with two prefixes has no single one to replace, so the value then goes back
    // unconverted under its source unit.
    uint8_t pT = PREFIX_ONE, pTd = PREFIX_ONE;
    int atT = -1, atTd = -1;
    if (!prefixOf(target.numerator_, pT, atT) || !prefixOf(target.denominator_, pTd, atTd))
        return ValueWithUnit(x, Unit(from));

    // The source's terms made to hold the display unit's types, and the
    // value through their conversions. Neither depends on the display
    // prefix, so a step of the automatic prefix only rescales.
    // Room for a conversion per display type and a prefix, so that each
    // list is allocated once.
    std::vector<UnitEntry> n;
    std::vector<UnitEntry> d;
    n.reserve(from.numerator_.size() + target.numerator_.size() + 1);
    d.reserve(from.denominator_.size() + target.denominator_.size() + 1);
    n.assign(from.numerator_.begin(), from.numerator_.end());
    d.assign(from.denominator_.begin(), from.denominator_.end());
    matchSide(n, target.numerator_, autoPrefix);
    matchSide(d, target.denominator_, autoPrefix);
    uint8_t pU = PREFIX_ONE, pUd = PREFIX_ONE;
    int atU = -1, atUd = -1;
    if (!prefixOf(n, pU, atU) || !prefixOf(d, pUd, atUd)) return ValueWithUnit(x, Unit(from));
    // Numerator conversions run forward and denominator ones backward, then the source prefixes
    // are multiplied out: 2 h shown in min gives 120. The value left is free of prefixes, so a
    // step below needs one division and no new matching.
    double converted = applyAndDropConversions(n, x, true);
    converted = applyAndDropConversions(d, converted, false);
    converted *= prefixScale(pU, from.binary_);
    converted /= prefixScale(pUd, false);

    // Each step moves one prefix along a finite table; the bound only
    // guards against a table that would lead back.
    for (int steps = 0;; ++steps) {
        // With autoPrefix a centi prefix counts as none, so that no "1"
        // appears in the label.
        bool hasT = atT >= 0 && !(autoPrefix && pT == PREFIX_CENTI);
        double v = converted / prefixScale(hasT ? pT : PREFIX_ONE, target.binary_);
        v *= prefixScale(pTd, false);

        // For 1536 B shown in B, the first round gives 1536, which is at least 1024. The display
        // unit steps to k, and the next round gives 1536 / 1024 = 1.5 and ends. Zero and negative
        // values meet neither condition and are not stepped.
        if (autoPrefix && steps < 2 * PREFIX_COUNT) {
            double upper = target.binary_ ? 1024 : 1000;
            std::optional<PrefixStep> step;
            if (v >= upper)
                step = PrefixStep::up;
            else if (v > 0 && v < 1)
                step = PrefixStep::down;
            if (step) {
                // With no further step the value stands under the prefix reached so far: 5000 s
                // cannot go to ks and stays 5000.
                if (!target.stepPrefix(*step)) return ValueWithUnit(v, std::move(target));
                prefixOf(target.numerator_, pT, atT);
                continue;
            }
        }

        // The result keeps the source's own terms, so a type that found no partner in the display
        // unit still shows in the label. Both sides were checked for a second prefix above, so the
        // return values can be ignored. The lists are moved out next, which is possible only
        // because this round returns.
        replacePrefix(n, hasT, pT, pU);
        replacePrefix(d, atTd >= 0, pTd, pUd);
        Unit result;
        result.numerator_ = std::move(n);
        result.denominator_ = std::move(d);
        result.compact_ = target.compact_;
        result.binary_ = target.binary_;
        result.isData_ = target.isData_;
        result.display_ = from.display_;
        return ValueWithUnit(v, std::move(result));
    }
}

std::string Unit::format(const Unit& from, double x, const Unit& to) {
    // NaN and infinity have no whole-second value, so they leave before the integer cast below.
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char text[128];
    // More than 60 whole seconds.
    if (x >= 61 && labelIsSeconds(to) && labelIsSeconds(from)) {
        // The bound keeps the cut inside the integer range.
        long long s = x < 1e18 ? static_cast<long long>(x) : 1000000000000000000LL;
        // The limits are strict and use whole seconds: 3600 gives "60m 0s" and 86400 gives "24h
        // 0m". 90061 gives "1 days, 1h 1m", or "1d 1h 1m" when compact.
        if (s > 86400)
            std::snprintf(text, sizeof text, "%lld%s %lldh %lldm", s / 86400,
                          from.compact_ ? "d" : " days,", s % 86400 / 3600, s % 3600 / 60);
        else if (s > 3600)
            std::snprintf(text, sizeof text, "%lldh %lldm", s / 3600, s % 3600 / 60);
        else
            std::snprintf(text, sizeof text, "%lldm %llds", s / 60, s % 60);
        return text;
    }

    // The display unit without its numerator prefixes, with room for the
    // prefix that the automatic choice may put in.
    Unit display;
    display.numerator_.reserve(to.numerator_.size() + 1);
    // Prefixes of the numerator go, so the automatic choice starts from the bare types. Those of
    // the denominator stay and are scaled in convertInto.
    for (const UnitEntry& e : to.numerator_)
        if (e.tag() != UnitEntry::PREFIX) display.numerator_.push_back(e);
    display.denominator_ = to.denominator_;
    display.display_ = to.display_;
    display.compact_ = to.compact_;
    display.isData_ = to.isData_;
    display.binary_ = to.binary_;
    display.version_ = to.version_;
    display.raw_ = to.raw_;
    ValueWithUnit shown = convertInto(from, x, std::move(display), !readsHundredth(to));
    double v = shown.value;
    // A finite input can still overflow to infinity during conversion, so the result is tested
    // again.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Signed: every negative value gets the five decimals of the smallest.
    int n = v == 0 ? std::snprintf(text, sizeof text, "0")
                   : std::snprintf(text, sizeof text, decimalsFormat(v), v);
    // snprintf returns the length that the full text would need, which for 1e300 is more than the
    // buffer, so the count is limited to what was written.
    std::string out(text, static_cast<std::size_t>(std::min(n, int(sizeof text) - 1)));
    if (!from.compact_) out += ' ';
    out += shown.unit.label();
    if (out.size() > kMaxFormatted) out.resize(kMaxFormatted);
    return out;
}

std::string Unit::label(bool omitOne) const { return labelOf(*this, 0, omitOne, isData_); }

std::string Unit::shortLabel() const { return labelOf(*this, 1, true, false); }

Unit Unit::withoutPrefixes() const {
    Unit u = *this;
    for (auto* side : {&u.numerator_, &u.denominator_}) {
        std::vector<UnitEntry> kept;
        for (std::size_t i = 0; i < side->size(); ++i) {
            const UnitEntry& e = (*side)[i];
            // A prefix that stands alone is a term of its own and stays. format is stricter and
            // drops such a prefix from the numerator too.
            bool prefixOfType = e.tag() == UnitEntry::PREFIX && i + 1 < side->size() &&
                                (*side)[i + 1].tag() == UnitEntry::TYPE;
            if (!prefixOfType) kept.push_back(e);
        }
        *side = std::move(kept);
    }
    return u;
}

// Only the numerator decides, so s/B uses steps of 1000. Parsing calls this after the lists are
// filled, because scaling and labels depend on both flags.
void Unit::computeIsData() {
    isData_ = false;
    for (const auto& e : numerator_)
        if (e.tag() == UnitEntry::TYPE && (e.type() == TYPE_BIT || e.type() == TYPE_BYTE))
            isData_ = true;
    binary_ = isData_;
}

const std::vector<std::string>& Unit::typeNames(uint8_t code) {
    const auto& table = typeTable();
    return table[code < table.size() ? code : 0];
}

const std::vector<std::string>& Unit::prefixNames(uint8_t code) { return prefixRow(code).names; }

int Unit::prefixExponent(uint8_t code) {
    return code < PREFIX_COUNT ? prefixRow(code).exponent : 0;
}

// An unknown code has no neighbour. Without the check prefixRow would read it as row 0, whose
// steps lead to 7.
uint8_t Unit::prefixDown(uint8_t code) {
    return code < PREFIX_COUNT ? prefixRow(code).down : PREFIX_NO_STEP;
}

uint8_t Unit::prefixUp(uint8_t code) {
    return code < PREFIX_COUNT ? prefixRow(code).up : PREFIX_NO_STEP;
}

bool operator==(const Unit& a, const Unit& b) {
    // Strict equality: the order of terms, the blob version and the raw bytes count, so B*s
    // differs from s*B. The compact and data flags are not compared.
    return a.numerator_ == b.numerator_ && a.denominator_ == b.denominator_ &&
           a.version_ == b.version_ && a.raw_ == b.raw_;
}

// --- conversions ---

double convertTemperature(uint8_t from, uint8_t to, double value) {
    // Other pairs go through Celsius: 212 Fahrenheit is (212 - 32) / 1.8 = 100 Celsius, or 373.15
    // Kelvin. Equal types return before the switches, which throw for a type that is no
    // temperature.
    if (from == to) return value;
    double celsius;
    switch (from) {
        case TYPE_CELSIUS:
            celsius = value;
            break;
        case TYPE_FAHRENHEIT:
            celsius = (value - 32) / 1.8;
            break;
        case TYPE_KELVIN:
            celsius = value - 273.15;
            break;
        default:
            throw error::EParseError("Unknown in temperature type: " + std::to_string(from));
    }
    switch (to) {
        case TYPE_CELSIUS:
            return celsius;
        case TYPE_FAHRENHEIT:
            return celsius * 1.8 + 32;
        case TYPE_KELVIN:
            return celsius + 273.15;
        default:
            throw error::EParseError("Unknown out temperature type: " + std::to_string(to));
    }
}

double convertValue(double value, const Unit& from, const Unit& to, bool centiIsPrefix) {
    // The value comes back unchanged here, and the caller gets no sign that nothing was converted.
    if (countPrefixes(to.numerator()) > 1 || countPrefixes(to.denominator()) > 1) return value;
    Unit a = from;
    matchSide(a.numerator(), to.numerator(), !centiIsPrefix);
    matchSide(a.denominator(), to.denominator(), !centiIsPrefix);
    // 90 km/h shown in m/s: the denominator conversion h to s divides by 3600 and gives 0.025,
    // then the source prefix k multiplies by 1000 and gives 25.
    for (const auto& e : a.numerator())
        if (e.tag() == UnitEntry::CONVERSION) value = applyConversion(e, value, true);
    for (const auto& e : a.denominator())
        if (e.tag() == UnitEntry::CONVERSION) value = applyConversion(e, value, false);

    // Every source prefix is applied, even several on one side, where convertInto would give up.
    for (const auto& e : from.numerator())
        if (e.tag() == UnitEntry::PREFIX) value *= prefixScale(e.prefix(), from.isData());
    for (const auto& e : from.denominator())
        if (e.tag() == UnitEntry::PREFIX) value /= prefixScale(e.prefix(), false);
    for (const auto& e : to.numerator()) {
        if (e.tag() != UnitEntry::PREFIX) continue;
        if (e.prefix() == PREFIX_CENTI && !centiIsPrefix) continue;
        value /= prefixScale(e.prefix(), to.isData());
    }
    for (const auto& e : to.denominator())
        if (e.tag() == UnitEntry::PREFIX) value *= prefixScale(e.prefix(), false);
    return value;
}

double convertAutoPrefix(double value, const Unit& from, Unit& to, bool centiIsPrefix) {
    double result = convertValue(value, from, to, centiIsPrefix);
    double upper = to.isData() ? 1024 : 1000;
    // Each step moves one prefix along a finite table; the bound only
    // guards against a table that would lead back.
    for (int steps = 0; steps < 2 * PREFIX_COUNT; ++steps) {
        // The loop leaves to with the prefix that fits, for the caller's label. 1500 V steps to k
        // and gives 1.5; 0.02 A steps to m and gives 20. Negative values and zero keep the prefix
        // they came with.
        uint8_t current = scalingPrefix(to);
        uint8_t next;
        if (result >= upper)
            next = Unit::prefixUp(current);
        else if (result > 0 && result < 1)
            next = Unit::prefixDown(current);
        else
            break;
        if (!stepAllowed(to, next)) break;
        setScalingPrefix(to, next);
        // Converts the original value again and not the last result, so rounding errors do not add
        // up over several steps.
        result = convertValue(value, from, to, centiIsPrefix);
    }
    return result;
}

const char* decimalsFormat(double magnitude) {
    // Keeps about three significant digits: 5.678 gives 5.68, 56.78 gives 56.8 and 567.8 gives
    // 568. A negative argument falls into this first case whatever its size, so callers that want
    // fitting decimals pass the absolute value.
    if (magnitude < 0.01) return "%0.5f";
    if (magnitude < 0.1) return "%0.4f";
    if (magnitude < 1) return "%0.3f";
    if (magnitude < 10) return "%1.2f";
    if (magnitude < 100) return "%2.1f";
    return "%.0f";
}

RangeFormatter::RangeFormatter(const Unit& unit, double minimum, double maximum)
    : unit_(unit), display_(unit.withoutPrefixes()), centi_(unit.shortLabel() == "0.01") {
    // Called for its change to display_; the returned number is not needed. The midpoint picks one
    // prefix for the whole range: 0 to 4000 W has midpoint 2000 and is shown in kW.
    convertAutoPrefix((minimum + maximum) / 2, unit_, display_, centi_);
    double lo = std::fabs(convertValue(minimum, unit_, display_, centi_));
    double hi = std::fabs(convertValue(maximum, unit_, display_, centi_));
    // The larger end fixes the decimals, so values of the range line up. In the range of 0 to 4000
    // W it is 4, which gives two decimals, and 500 W prints as "0.50".
    format_ = decimalsFormat(lo > hi ? lo : hi);
}

std::string RangeFormatter::format(double value) const {
    double v = convertValue(value, unit_, display_, centi_);
    // Zero prints without decimals, whatever the range's format is.
    if (v == 0) return "0";
    char buf[16];
    std::snprintf(buf, sizeof buf, format_, v);
    return buf;
}

std::string formatValue(double value, const Unit& unit) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The limits compare the unrounded value, where Unit::format uses whole seconds: 60.5 already
    // gives "1m 0s" here, and 86400.5 gives days.
    if (unit.shortLabel() == "s" && value > 60) {
        long long total = static_cast<long long>(value);
        int days = static_cast<int>(total / 86400);
        int hours = static_cast<int>(total % 86400 / 3600);
        int minutes = static_cast<int>(total % 3600 / 60);
        int seconds = static_cast<int>(total % 60);
        char buf[64];
        if (value > 86400)
            std::snprintf(buf, sizeof buf, "%d%s %ih %im", days, unit.compact() ? "d" : " days,",
                          hours, minutes);
        else if (value > 3600)
            std::snprintf(buf, sizeof buf, "%ih %im", static_cast<int>(total / 3600), minutes);
        else
            std::snprintf(buf, sizeof buf, "%im %is", static_cast<int>(total / 60), seconds);
        return buf;
    }
    bool centi = unit.shortLabel() == "0.01";
    // With its prefixes gone the display unit starts from the bare type, and convertAutoPrefix
    // chooses the prefix afresh.
    Unit display = unit.withoutPrefixes();
    display.setCompact(unit.compact());
    double v = convertAutoPrefix(value, unit, display, centi);
    std::string label = display.label();
    // decimalsFormat would print zero as "0.00000". Passing a plain 0 also keeps the sign of a
    // negative zero out of the text.
    if (v == 0) return printed("%.0f", 0, label, unit.compact());
    // The absolute value picks the decimals, so -12 prints as "-12.0", with as many as 12 would
    // get.
    return printed(decimalsFormat(std::fabs(v)), v, label, unit.compact());
}

}  // namespace units
