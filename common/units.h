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
#include <string>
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

class Unit {
  public:
    // The empty unit of version 1.
    Unit();
    // Parses a unit text ("kB/s", "ms", "rpm" ...).
    explicit Unit(const std::string& text);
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
    uint8_t version() const { return version_; }
    bool compact() const { return compact_; }
    void setCompact(bool compact) { compact_ = compact; }
    bool display() const { return display_; }
    void setDisplay(bool display) { display_ = display; }
    bool empty() const { return numerator_.empty() && denominator_.empty(); }

    // The same unit without any prefix entry.
    Unit withoutPrefixes() const;

    // Recomputes the "is data" flag (numerator holds the type b or B).
    void computeIsData();

    static const std::vector<std::string>& typeNames(uint8_t code);
    static const std::vector<std::string>& prefixNames(uint8_t code);
    static int prefixExponent(uint8_t code);
    static uint8_t prefixDown(uint8_t code);
    static uint8_t prefixUp(uint8_t code);

    friend bool operator==(const Unit& a, const Unit& b);

  private:
    std::vector<UnitEntry> numerator_;
    std::vector<UnitEntry> denominator_;
    bool display_ = false;
    bool compact_ = false;
    bool isData_ = false;
    uint8_t version_ = 1;
    std::string raw_;  // only for version 2 and higher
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
