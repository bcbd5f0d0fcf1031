// The export document's shared texts: attribute names and numbers, data
// type names, the time format, the enumeration mask and the character
// escapes of attribute values, and PortBase, the attribute table and kind
// of the one element that the writer or the reader holds.
//
// The document is a dialect of XML of its own, made and read only by
// kelvun-exporter and kelvun-importer:
//
//   <?xml version="1.0"?>
//   <Meta version="1.0" description="Kelvun exported database" timestamp="...">
//   </Meta><Object id="1.2" type="Domain">
//     <Property type="String" name="name" value="Backbone"/>
//     <Object id="tsdbIndex" type="Data" datatype="continuous">
//       <Data start="..." end="..." max="..." avg="..." min="..." ngood="1" nbad="0"/>
//     </Object>
//     <Object id="1.7" type="Node">
//     </Object>
//   </Object>
//
// Every tag stands on a line of its own and is indented by two blanks per
// level; values are always quoted; only "&#N;" references are used, so no
// ">" ever stands inside a value and the reader can cut tags at ">".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace porter {

// Attribute numbers; a tag written from a table lists them ascending.
enum Attribute : uint32_t {
    kAttrId = 0,
    kAttrType = 1,
    kAttrDatatype = 2,
    kAttrName = 3,
    kAttrValue = 4,
    kAttrVersion = 5,
    kAttrExporter = 6,
    kAttrStart = 7,
    kAttrEnd = 8,
    kAttrMax = 9,
    kAttrAvg = 10,
    kAttrMin = 11,
    kAttrNgood = 12,
    kAttrNbad = 13,
    kAttrTime = 14,
    kAttrSeverity = 15,
    kAttrMessage = 16,
    kAttrDescription = 17,
    kAttrTimestamp = 18,
    kAttrMask = 19,
};

enum ElementKind : int32_t {
    kElementProperty = 0,
    kElementObject = 1,
    kElementMeta = 2,
    kElementUnknown = 3,
    kElementData = 4,
};

// The tag name of an element kind ("Property" ... "Data").
const char* elementName(int32_t kind);

// The time-series data types of the document.
enum DataType : int32_t {
    kRawDeprecated = 0,
    kContinuousDeprecated = 1,
    kSawtooth = 2,
    kEnum = 3,
    kIncidents = 4,
    kContinuous = 5,
    kAccumulation = 6,
};

// Bounds the reader puts on what a document can make it hold: open
// elements, the decoded value of one attribute, and one tag as read (the
// longest value fully escaped, six bytes per byte, plus the rest of a tag).
constexpr int kMaxNesting = 64;
constexpr std::size_t kMaxAttributeLength = 65536;
constexpr std::size_t kMaxTagLength = 6 * kMaxAttributeLength + 4096;
constexpr uint32_t kAttributeCount = 20;

// Number to name; above 19 error::EFatal "Got unknown attrib type in
// attrib2str: <n>".
std::string attrib2str(uint32_t attribute);
// Exact name to number; else error::EFatal "Got unknown attrib type in
// str2attrib: <name>".
uint32_t str2attrib(std::string_view name);

// 0..6 to name; else error::EParseError "Tried to get name of invalid
// datatype: <n>".
std::string dataTypeName(int32_t type);
// Else error::EParseError "Tried to get datatype of invalid name: <name>".
int32_t dataTypeFromName(std::string_view name);

// UTC as "YYYY-MM-DD-THH:MM:SS". A negative time is an assertion failure
// "iso_time2str(): Parameter less than 0": callers leave such times out.
std::string iso_time2str(int64_t time);
// Exactly 20 characters, else error::EParseError "string not in
// iso_format"; the separators are not examined; a field out of range gives
// the time 0; a field that is no number raises parseInt's error.
int64_t iso_str2time(std::string_view text);
// Whether the fields iso_str2time reads name a time of the calendar: a
// day past its month's end, which iso_str2time carries into the next
// month, a month 13 or a leap second, which it reads as another time or
// as 0, are not. Raises as iso_str2time does for a text it cannot read.
bool isoTimeExists(std::string_view text);

// "&" as "&#38;"; the blank and the bytes 33..126 other than the double
// quote, "<" and ">" as they are; every other byte as "&#N;".
std::string xmlEscape(std::string_view text);
// The same appended to out.
void xmlEscapeInto(std::string_view text, std::string& out);
// The inverse, reading "&?N;" whatever the byte after "&" is. A reference of
// more than eight bytes raises error::EFatal "Tried to decode characted of
// length greater than 8..."; its number goes through parseInt, so "&amp;"
// raises the parsing error; a value outside 0..255 raises
// error::EParseError "Character value out of range".
std::string xmlUnescape(std::string_view text);
// The same into out, which loses what it held.
void xmlUnescapeInto(std::string_view text, std::string& out);
// iso_time2str appended to out.
void appendIsoTime(std::string& out, int64_t time);

// The set bits of an enumeration interval's mask, ascending, joined by
// "." ("0.3.5" for 0x29; empty for 0).
std::string maskText(uint32_t mask);
// Parts read with parseUnsigned; a bit number above 31 raises
// error::EFatal "Error: got enum values data bigger that 31".
uint32_t maskFromText(std::string_view text);

// The attribute table and kind of the element a writer or reader holds:
// attribute number to text, iterated in ascending number.
class PortBase {
  public:
    explicit PortBase(int32_t kind) : kind_(kind) {}
    virtual ~PortBase();

    int32_t kind() const { return kind_; }
    // A number above 19 raises attrib2str's error.
    void setAttribute(uint32_t attribute, std::string text);
    // True when the attribute is missing; else false and its text.
    bool getAttribute(uint32_t attribute, std::string& text) const;
    // The text, or null when missing.
    const std::string* findAttribute(uint32_t attribute) const {
        return attribute < kAttributeCount && (present_ & (1u << attribute)) != 0
                   ? &values_[attribute]
                   : nullptr;
    }
    bool hasAttributes() const { return present_ != 0; }
    // A copy of the table.
    std::map<uint32_t, std::string> attributes() const;

  protected:
    void clearAttributes() { present_ = 0; }
    // The slot of an attribute, marked present; its old text stays for the
    // caller to replace.
    std::string& slot(uint32_t attribute) {
        present_ |= 1u << attribute;
        return values_[attribute];
    }
    uint32_t present() const { return present_; }
    const std::string& value(uint32_t attribute) const { return values_[attribute]; }

    int32_t kind_;

  private:
    std::array<std::string, kAttributeCount> values_;
    uint32_t present_ = 0;
};

}  // namespace porter
