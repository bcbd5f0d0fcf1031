// Measurement units of check values: a product and quotient of unit types
// with decimal (or binary) prefixes, parsed from texts such as "kB/s", kept
// with a check as a compact byte string (the unit blob), converted between
// each other and printed with an automatically chosen prefix.
//
// The unit blob is a sequence of entries, each one header byte followed by
// its payload:
//
//   header = (tag / 16) << 4 | payload length      (length 0 to 15)
//   tag 0 prefix, 16 type, 32 operator: one payload byte, the code
//   tag 48 string: 0 to 15 characters
//   tag 80 version: one byte, only as the first entry
//
// The entries follow the version entry in postfix order (operands before
// their operator; operator 1 multiplies, 2 divides): the denominator product
// (when there is a denominator), the numerator product (the prefix 7, "one",
// when the numerator is empty), then a divide (when there is a
// denominator). A product e1 ... en is written en, en-1, times, en-2, times,
// ..., e1, times:
//   "B/s"  = 51 01 | 11 01 | 11 09 | 21 02
//   "kB"   = 51 01 | 11 09 | 01 09 | 21 01
//   "kB*s" = 51 01 | 11 01 | 11 09 | 21 01 | 01 09 | 21 01
// A blob of version 2 or higher is kept as it is and never interpreted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace units {

// Codes of the prefix table.
constexpr uint8_t PREFIX_NONE_EMPTY = 0;
constexpr uint8_t PREFIX_CENTI = 5;
constexpr uint8_t PREFIX_ONE = 7;  // stands for "no prefix" when scaling
constexpr uint8_t PREFIX_NO_STEP = 15;
constexpr uint8_t PREFIX_COUNT = 15;

// Codes of the unit-type table.
constexpr uint8_t TYPE_NONE = 0;
constexpr uint8_t TYPE_SECOND = 1;
constexpr uint8_t TYPE_BIT = 8;
constexpr uint8_t TYPE_BYTE = 9;
constexpr uint8_t TYPE_VOLT = 10;
constexpr uint8_t TYPE_AMP = 11;
constexpr uint8_t TYPE_WATT = 12;
constexpr uint8_t TYPE_HERTZ = 13;
constexpr uint8_t TYPE_CELSIUS = 14;
constexpr uint8_t TYPE_FAHRENHEIT = 15;
constexpr uint8_t TYPE_KELVIN = 16;
constexpr uint8_t TYPE_METRE = 17;
constexpr uint8_t TYPE_INCH = 18;
constexpr uint8_t TYPE_PERCENT = 19;
constexpr uint8_t TYPE_FRACTION = 20;
constexpr uint8_t TYPE_COUNT = 22;

constexpr uint8_t OP_MULTIPLY = 1;
constexpr uint8_t OP_DIVIDE = 2;

// One pair of the conversion table: multiply a from-value by factor to get
// the to-value; factor 0 means the temperature formulas apply.
struct Conversion {
    uint8_t from;
    uint8_t to;
    double factor;
};

// The conversion for a pair of types, or null when the table has none.
const Conversion* findConversion(uint8_t from, uint8_t to);

class UnitEntry {
  public:
    enum Tag : uint32_t {
        PREFIX = 0,
        TYPE = 16,
        OPERATOR = 32,
        STRING = 48,
        CONVERSION = 64,
        VERSION = 80,
    };

    UnitEntry() = default;
    static UnitEntry makePrefix(uint8_t code);
    static UnitEntry makeType(uint8_t code);
    static UnitEntry makeOperator(uint8_t code);
    static UnitEntry makeString(const std::string& text);  // first 15 characters
    static UnitEntry makeConversion(const Conversion* conversion);
    static UnitEntry makeVersion(uint8_t version);

    uint32_t tag() const { return tag_; }
    uint8_t length() const { return length_; }
    const uint8_t* payload() const { return payload_; }

    // The payload of an entry of that tag; another tag is an assertion failure.
    uint8_t prefix() const;
    uint8_t type() const;
    uint8_t operator_() const;
    std::string string() const;
    const Conversion& conversion() const;

    friend bool operator==(const UnitEntry& a, const UnitEntry& b);

  private:
    uint32_t tag_ = PREFIX;
    uint8_t length_ = 0;
    uint8_t payload_[15] = {};
    const Conversion* conversion_ = nullptr;
};

// Appends one entry to a unit blob. A conversion or version entry is an
// assertion failure.
void entryToBlob(const UnitEntry& entry, std::string& out);

struct ValueWithUnit;

// Which way a prefix steps: towards larger or towards smaller prefixes.
enum class PrefixStep { up, down };

// A unit has three flags besides its terms: compact (no blank between a
// number and the label), binary (prefixes count in steps of 1024 when a
// value is converted with Unit::convertValue) and a third flag kept for the
// unit's owner (on in an empty unit). The binary flag is not the "is data"
// flag: "is data" is computed from the terms of a parsed or read unit and
// also makes the label spell binary prefixes (KiB); such a unit has the
// binary flag too. A unit built from a base type (Unit(type)) has the
// binary flag for bit and byte but spells its prefixes decimally (kB).
class Unit {
  public:
    // The empty unit of version 1.
    Unit();
    // Parses a unit text ("kB/s", "ms", "rpm" ...). A text that holds a NUL
    // byte cannot be split into tokens: error::EParseError "Tokenization
    // error".
    explicit Unit(const std::string& text);
    // The unit of one base type: compact off, the third flag on, the binary
    // flag set for bit (8) and byte (9).
    explicit Unit(uint8_t type);
    // A copy of the unit, flags included, with the prefix term put in front
    // of its numerator; then cancels.
    Unit(uint8_t prefix, const Unit& unit);
    // Reads a unit blob; a malformed blob is an error::EParseError.
    static Unit fromBlob(const std::string& blob);

    // The unit blob of this unit; the blob it was read from when that has a
    // version of 2 or more.
    std::string toBlob() const;
    // Appends the product of entries in the blob's order; nothing for an
    // empty list.
    static void termsToBlob(const std::vector<UnitEntry>& entries, std::string& out);

    // Removes the first entry of list equal to entry; false when there is
    // none.
    static bool removeFirstEqual(const UnitEntry& entry, std::vector<UnitEntry>& list);
    // Each numerator entry cancels the first equal denominator entry (at most
    // one), and both go.
    void cancel();
    // This unit divided by other: other's denominator joins this numerator,
    // other's numerator this denominator; then cancels.
    void divideBy(const Unit& other);
    // A base-type term appended to the denominator (numerator), then
    // cancelling; the flags stay.
    void divideByType(uint8_t type);
    void multiplyByType(uint8_t type);
    // True when the denominator holds the base type, or a term that the
    // conversion table can turn into it (tried in the denominator's order,
    // the unit unchanged). The numerator is not consulted.
    bool denominatorHasType(uint8_t type) const;

    // Which prefixes the numerator's base types allow: small ones (negative
    // exponents) for s; large ones for b, B and Hz; both for V, A, W and m;
    // neither for the other types of the table; a code outside 1 to 21
    // restricts nothing, and several types add their restrictions up. A
    // numerator without a base type, or with the prefix c, allows neither.
    struct PrefixRanges {
        bool small;
        bool large;
    };
    PrefixRanges prefixRanges() const;
    // A copy with the numerator's first prefix term (none when it has none)
    // stepped one prefix in the direction: up p n u m none k M G T P, c and
    // d to none, h and "10" to k; down the reverse, c and d to m, h and "10"
    // to none. A step to a positive (negative) exponent needs large (small)
    // prefixes allowed; a step to none is always allowed. None when no step
    // is possible.
    std::optional<Unit> nextPrefix(PrefixStep direction) const;

    // The value x of unit `from` in the display unit `to`: types converted
    // term by term, prefixes rescaled (in steps of 1024 for a unit with the
    // binary flag), and with autoPrefix the display prefix stepped until the
    // value lies in [1, 1000) (1024 for a binary display unit) or no step is
    // possible. A unit with two prefix terms in one list leaves the value
    // unconverted in the source unit. The result's unit holds the converted
    // terms with the display unit's compact and binary flags and the
    // source's third flag.
    static ValueWithUnit convertValue(const Unit& from, double x, const Unit& to, bool autoPrefix);
    // The text of x, measured in `from`, shown in `to`: "nan", "inf", "-inf";
    // more than a minute of seconds (both labels "s") as a duration
    // ("25m 0s", "2h 5m", "1 days, 1h 1m", compact "1d 1h 1m"); any other
    // value converted into `to` without its prefixes, with an automatic
    // prefix unless `to` reads "0.01", and written with decimals by its
    // magnitude, then a blank (none for a compact `from`) and the label. At
    // most 127 characters.
    static std::string format(const Unit& from, double x, const Unit& to);

    // Whether a term list holds a unit-type term, or a term of the kind.
    static bool termsHaveType(const std::vector<UnitEntry>& terms);
    static bool termsHaveKind(uint32_t kind, const std::vector<UnitEntry>& terms);
    // Removes from terms every term that other holds too, and that term from
    // other (the first equal one). With adjustTypes a unit-type term also
    // cancels a unit-type term of other that the conversion table turns it
    // into (s and min, b and B, C and F), so that two units of one quantity
    // cancel whatever their scale.
    static void cancelTerms(std::vector<UnitEntry>& terms, std::vector<UnitEntry>& other,
                            bool adjustTypes);
    // Whether a and b measure the same kind of quantity: once their
    // numerators and their denominators have cancelled each other, no
    // unit-type or text term is left over. Prefixes, operators and conversion
    // terms do not count: km and m are compatible, m/s and km/h too, m and V
    // not.
    static bool compatible(const Unit& a, const Unit& b);
    // The unit blob as two lower-case hexadecimal digits a byte, for a form
    // field, and a unit from such a text (hex2uint of each pair; a last odd
    // digit is ignored; an empty text is an empty blob). A pair that is no
    // hexadecimal number and a blob that does not decode raise
    // error::EParseError.
    static std::string toHex(const Unit& unit);
    static Unit fromHex(std::string_view text);

    // Whether both denote the same unit: the order of terms does not matter,
    // prefixes count as terms of their own, the prefix "one" counts as none.
    bool sameAs(const Unit& other) const;

    // The unit as text with the display spellings: with omitOne clear, the
    // prefix "1" is written and an empty numerator over a denominator reads
    // "1"; with it set both are left out. Data units get binary prefixes.
    std::string label(bool omitOne = false) const;
    // The unit with the second spellings, "1" left out.
    std::string shortLabel() const;

    const std::vector<UnitEntry>& numerator() const { return numerator_; }
    const std::vector<UnitEntry>& denominator() const { return denominator_; }
    std::vector<UnitEntry>& numerator() { return numerator_; }
    std::vector<UnitEntry>& denominator() { return denominator_; }
    bool isData() const { return isData_; }
    bool binary() const { return binary_; }
    void setBinary(bool binary) { binary_ = binary; }
    uint8_t version() const { return version_; }
    bool compact() const { return compact_; }
    void setCompact(bool compact) { compact_ = compact; }
    bool display() const { return display_; }
    void setDisplay(bool display) { display_ = display; }
    bool empty() const { return numerator_.empty() && denominator_.empty(); }

    // The same unit without any prefix entry.
    Unit withoutPrefixes() const;

    // Recomputes the "is data" flag (numerator holds the type b or B) and
    // gives the binary flag the same value.
    void computeIsData();

    static const std::vector<std::string>& typeNames(uint8_t code);
    static const std::vector<std::string>& prefixNames(uint8_t code);
    static int prefixExponent(uint8_t code);
    static uint8_t prefixDown(uint8_t code);
    static uint8_t prefixUp(uint8_t code);

    friend bool operator==(const Unit& a, const Unit& b);

  private:
    // Steps the numerator's first prefix in place as nextPrefix does; false,
    // with the unit unchanged, when no step is possible.
    bool stepPrefix(PrefixStep direction);
    // convertValue on a display unit of its own, which it steps in place.
    static ValueWithUnit convertInto(const Unit& from, double x, Unit target, bool autoPrefix);

    std::vector<UnitEntry> numerator_;
    std::vector<UnitEntry> denominator_;
    bool display_ = true;  // the third flag
    bool compact_ = false;
    bool isData_ = false;
    bool binary_ = false;
    uint8_t version_ = 1;
    std::string raw_;  // only for version 2 and higher
};

// A value and the unit it is measured in. It takes the unit over: the unit
// given to it is left empty.
struct ValueWithUnit {
    ValueWithUnit(double v, Unit&& source) : value(v), unit(std::move(source)) { source = Unit(); }

    double value;
    Unit unit;
};

// Converts between the temperature types 14 C, 15 F and 16 K; another type
// is an error::EParseError.
double convertTemperature(uint8_t from, uint8_t to, double value);

// Converts a value of unit `from` into unit `to`. centiIsPrefix is false
// unless the formatting unit's short label is "0.01": a centi prefix of the
// target then counts as no prefix and a percentage term of the target is
// looked up as a fraction.
double convertValue(double value, const Unit& from, const Unit& to, bool centiIsPrefix = false);

// Converts value into `to` and steps the numerator prefix of `to` up or down
// until the value lies in range (below 1000, or 1024 for data units, and not
// below 1) or no further step is allowed; returns the converted value.
double convertAutoPrefix(double value, const Unit& from, Unit& to, bool centiIsPrefix = false);

// Formats the values of a series between minimum and maximum: one display
// unit with a prefix chosen for the middle of the range, one number of
// decimals for the whole range.
class RangeFormatter {
  public:
    RangeFormatter(const Unit& unit, double minimum, double maximum);
    // The value in the display unit, without the label; at most 15 characters.
    std::string format(double value) const;
    const Unit& displayUnit() const { return display_; }

  private:
    Unit unit_;
    Unit display_;
    bool centi_ = false;
    const char* format_ = "%.0f";
};

// One value with its unit: "nan", "inf", "-inf"; seconds above a minute as a
// duration ("1h 23m", "1 days, 1h 0m", compact "1d 1h 0m"); any other value
// converted to an automatic prefix and followed by the unit's label.
std::string formatValue(double value, const Unit& unit);

// The printf form for the decimals of a value of that magnitude.
const char* decimalsFormat(double magnitude);

}  // namespace units
