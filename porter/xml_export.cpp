/*
 * Writes the nodes and data rows of an export as indented XML to an OutStream. setProperty decodes
 * a property into type, name and value attributes, which writeTag later prints; writeRows goes
 * from data records straight to text, without nodes. A node made by newNode shares the depth
 * counter and the timestamp with its maker, so the level raised by writeBegin holds for whatever
 * is written until the matching writeEnd. Calls must therefore nest as the elements do.
 */
#include "porter/xml_export.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <iostream>
#include <list>

#include "common/errors.h"
#include "common/identifiers.h"
#include "common/numbers.h"
#include "porter/base64.h"
#include "protocol/ber_value.h"
#include "tql/value_codec.h"

namespace porter {

namespace {

// Flags above the low 16 bits, which hold the type number or, with kEnumerationBit, the number
// shown in "Enumeration(n)". Type 0x30005 reads "Const Enumeration(5)", and 0x80003 reads
// "Computed Integer".
constexpr uint32_t kEnumerationBit = 0x10000;
constexpr uint32_t kConstBit = 0x20000;
constexpr uint32_t kComputedBit = 0x80000;

void indent(OutStream& out, int depth) {
    if (depth > 0) out.write(std::string(static_cast<std::size_t>(depth) * 2, ' '));
}

std::string joined(const std::list<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += ',';
        text += part;
    }
    return text;
}

std::string real(double value) { return double2str(value, -1, -1); }

// double2str(value, -1, -1) appended without a temporary.
void appendReal(std::string& out, double value) {
    // to_chars has its own spelling for these values, so double2str writes them to keep the two
    // forms alike.
    if (std::isnan(value) || std::isinf(value)) {
        out += double2str(value, -1, -1);
        return;
    }
    // Room for the longest double in this form: a sign, 309 digits, the point and 6 decimals make
    // 317 characters. 0.5 becomes 0.500000.
    char buffer[512];
    const auto r =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    if (r.ec != std::errc()) {
        out += double2str(value, -1, -1);
        return;
    }
    out.append(buffer, r.ptr);
}

void appendNumber(std::string& out, int64_t value) {
    // The longest int64_t, the lowest one, takes 20 characters, so the conversion cannot run out
    // of room and its error code is not looked at. A uint32_t argument widens without loss and
    // never prints as negative.
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, r.ptr);
}

// A span of no length (start equal to end) is valid; a negative time on either side is not.
bool validSpan(int32_t start, int32_t end) { return start >= 0 && end >= 0 && end >= start; }

// Raised when a record's class does not fit the data type of the rows. An interval without a
// record ends here too, since dynamic_cast of a null pointer gives null.
[[noreturn]] void wrongRecord() { throw protocol::EBer("Error in data format"); }

}  // namespace

// A tree starts here with its own counter at depth 0 and a timestamp of -1, which stands for none
// given.
XMLExport::XMLExport(int32_t kind)
    : XMLExport(kind, std::make_shared<int>(0), std::make_shared<int64_t>(-1)) {}

XMLExport::XMLExport(int32_t kind, std::shared_ptr<int> depth, std::shared_ptr<int64_t> timestamp)
    : ExportBase(kind), depth_(std::move(depth)), timestamp_(std::move(timestamp)) {}

std::unique_ptr<ExportBase> XMLExport::newNode(int32_t kind) const {
    return std::unique_ptr<ExportBase>(new XMLExport(kind, depth_, timestamp_));
}

// Returns 0 once the three attributes are set, or 1 when the property is to be left out, with no
// attribute touched. Values are decoded into locals first, so an exception on the way leaves the
// node as it was too.
int XMLExport::setProperty(const protocol::Property& property) {
    const uint32_t type = property.type;
    std::string typeName;
    std::string value;
    if ((type & kConstBit) != 0) typeName = "Const ";
    if ((type & kComputedBit) != 0) typeName += "Computed ";
    if ((type & kEnumerationBit) != 0) {
        uint32_t number = 0;
        // Decoded with the whole type word, flags included, whereas the cases below pass the bare
        // type number.
        tql::decode(property, type, number);
        // Shown as signed: a decoded 0xFFFFFFFF becomes -1.
        value = std::to_string(static_cast<int32_t>(number));
        typeName += "Enumeration(" + std::to_string(static_cast<int32_t>(type & 0xFFFF)) + ")";
    } else {
        switch (type & 0xFFFF) {
            case 1: {
                bool flag = false;
                tql::decode(property, 1, flag);
                value = flag ? "true" : "false";
                typeName += "Boolean";
                break;
            }
            case 2: {
                uint32_t number = 0;
                tql::decode(property, 2, number);
                value = std::to_string(number);
                typeName += "Unsigned Integer";
                break;
            }
            case 3: {
                int32_t number = 0;
                tql::decode(property, 3, number);
                value = std::to_string(number);
                typeName += "Integer";
                break;
            }
            case 4: {
                double number = 0;
                tql::decode(property, 4, number);
                value = real(number);
                typeName += "Real";
                break;
            }
            case 5: {
                int64_t date = 0;
                tql::decode(property, 5, date);
                if (date < 0) {
                    // The note goes to std::cerr, since the document itself may be going to
                    // standard output.
                    std::cerr << "(ignoring date less than zero)" << std::flush;
                    return 1;
                }
                value = iso_time2str(date);
                typeName += "Date";
                break;
            }
            case 6:
            case 7:
            case 15:
                // The text is kept as decoded; writeTag escapes it when the tag is written.
                tql::decode(property, type & 0xFFFF, value);
                typeName += (type & 0xFFFF) == 6   ? "String"
                            : (type & 0xFFFF) == 7 ? "Object"
                                                   : "SnmpOid";
                break;
            case 8:
            case 11: {
                std::list<std::string> parts;
                tql::decode(property, type & 0xFFFF, parts);
                value = joined(parts);
                typeName += (type & 0xFFFF) == 8 ? "ObjectSet" : "StringList";
                break;
            }
            case 9:
                // This type has no form in the document, so the property is skipped without a
                // note.
                return 1;
            case 10: {
                uint32_t number = 0;
                tql::decode(property, 10, number);
                value = std::to_string(number);
                typeName += "Index";
                break;
            }
            case 12: {
                std::vector<uint8_t> bytes;
                tql::decode(property, 12, bytes);
                value = base64Encode(bytes);
                typeName += "Blob";
                break;
            }
            case 13: {
                uint32_t gid = 0;
                tql::decode(property, 13, gid);
                value = tql::gidToString(gid);
                typeName += "Gid";
                break;
            }
            case 14: {
                std::list<uint32_t> gids;
                tql::decode(property, 14, gids);
                for (const uint32_t gid : gids) {
                    if (!value.empty()) value += ',';
                    value += tql::gidToString(gid);
                }
                typeName += "GidList";
                break;
            }
            case 18: {
                security::BigNum number;
                tql::decode(property, 18, number);
                value = number.toString();
                typeName += "BigNum";
                break;
            }
            default:
                // The message carries the full type word with its flags; typeName holds at most
                // the "Const " and "Computed " prefixes here, and value is still empty.
                throw error::EFatal("Unknown property " + std::to_string(type) + " : " + typeName +
                                    " = " + value);
        }
    }
    if (typeName.empty()) throw error::EFatal("Property resolved empty type");
    if (property.name.empty()) throw error::EFatal("Property resolved empty name");
    setAttribute(kAttrType, std::move(typeName));
    setAttribute(kAttrName, property.name);
    setAttribute(kAttrValue, std::move(value));
    return 0;
}

// Prints the attributes in the order of their numbers, whatever order they were set in. The bit in
// present() decides, not the text: a present attribute with an empty value is written as "". The
// shift of 1u limits kAttributeCount to 32.
void XMLExport::writeTag(OutStream& out, const char* end) {
    indent(out, *depth_);
    std::string tag = "<";
    tag += elementName(kind_);
    for (uint32_t number = 0; number < kAttributeCount; ++number) {
        if ((present() & (1u << number)) == 0) continue;
        tag += ' ';
        tag += attrib2str(number);
        tag += "=\"";
        xmlEscapeInto(value(number), tag);
        tag += '"';
    }
    tag += end;
    out.write(tag);
}

void XMLExport::writeBegin(OutStream& out) {
    writeTag(out, ">\n");
    // Raised only after the tag is out, so the element stands at the old depth and its children
    // two spaces further in.
    ++*depth_;
}

void XMLExport::writeEnd(OutStream& out) {
    // Lowered before the indent, which puts the end tag under its start tag. A missing or surplus
    // call would shift all later output, because the counter is shared.
    --*depth_;
    indent(out, *depth_);
    out.write(std::string("</") + elementName(kind_) + ">\n");
}

void XMLExport::writeEmpty(OutStream& out) {
    // Only a property has an empty form; other kinds need writeBegin and writeEnd. The depth does
    // not change here.
    if (kind_ != kElementProperty)
        throw error::EFatal("Cannot stream a container portnode. got " + std::to_string(kind_));
    writeTag(out, "/>\n");
}

// Each row is written as soon as it is built, so when a later record raises, the rows before it
// are already in the stream. A record with an invalid time is passed over silently and does not
// stop the rest.
void XMLExport::writeRows(OutStream& out, int32_t dataType,
                          const std::vector<const protocol::DataInterval*>& intervals) {
    // The range test relies on the data types being numbered without gaps from kSawtooth to
    // kAccumulation.
    if (dataType < kSawtooth || dataType > kAccumulation)
        throw error::EFatal("Got unknown datatype for rows [" + std::to_string(dataType) + "]");
    const std::string pad(static_cast<std::size_t>(*depth_) * 2, ' ');
    std::string row;
    for (const protocol::DataInterval* interval : intervals) {
        const protocol::BerValue* record = interval->data.get();
        // Starts the row afresh, which also drops the indent left by a skipped record, while the
        // string keeps its memory from row to row.
        row.assign(pad);
        if (dataType == kEnum) {
            const auto* e = dynamic_cast<const protocol::DataIntervalEnum*>(record);
            if (e == nullptr) wrongRecord();
            if (!validSpan(e->start, e->end)) continue;
            row += "<Data start=\"";
            appendIsoTime(row, e->start);
            row += "\" end=\"";
            appendIsoTime(row, e->end);
            row += "\" mask=\"";
            row += maskText(e->mask);
            row += "\" ngood=\"";
            appendNumber(row, e->ngood);
            row += "\" nbad=\"";
            appendNumber(row, e->nbad);
            row += "\"/>\n";
        } else if (dataType == kIncidents) {
            const auto* i = dynamic_cast<const protocol::DataIntervalIncident*>(record);
            if (i == nullptr) wrongRecord();
            if (i->time < 0) continue;
            row += "<Data time=\"";
            appendIsoTime(row, i->time);
            row += "\" severity=\"";
            appendNumber(row, i->severity);
            row += "\" message=\"";
            xmlEscapeInto(i->text, row);
            row += "\"/>\n";
        } else {
            int32_t start, end;
            double max, avg, min;
            uint32_t ngood, nbad;
            if (dataType == kContinuous) {
                const auto* c = dynamic_cast<const protocol::DataIntervalContinuous*>(record);
                if (c == nullptr) wrongRecord();
                start = c->start, end = c->end, max = c->max, avg = c->avg, min = c->min;
                ngood = c->ngood, nbad = c->nbad;
            } else {
                // Types other than kEnum, kIncidents and kContinuous all arrive here and must
                // carry sawtooth records.
                const auto* s = dynamic_cast<const protocol::DataIntervalSawtooth*>(record);
                if (s == nullptr) wrongRecord();
                start = s->start, end = s->end, max = s->max, avg = s->avg, min = s->min;
                ngood = s->ngood, nbad = s->nbad;
            }
            if (!validSpan(start, end)) continue;
            row += "<Data start=\"";
            appendIsoTime(row, start);
            row += "\" end=\"";
            appendIsoTime(row, end);
            row += "\" max=\"";
            appendReal(row, max);
            row += "\" avg=\"";
            appendReal(row, avg);
            row += "\" min=\"";
            appendReal(row, min);
            row += "\" ngood=\"";
            appendNumber(row, ngood);
            row += "\" nbad=\"";
            appendNumber(row, nbad);
            row += "\"/>\n";
        }
        out.write(row);
    }
}

void XMLExport::writeHeader(OutStream& out) {
    out.write("<?xml version=\"1.0\"?>\n");
    out.write("<Meta version=\"1.0\" description=\"Kelvun exported database\" ");
    // A timestamp of 0 counts as given and yields 1970; only a negative one is replaced by the
    // current time.
    const int64_t now = *timestamp_ >= 0 ? *timestamp_ : static_cast<int64_t>(std::time(nullptr));
    out.write("timestamp=\"" + iso_time2str(now) + "\">\n");
    // No line break follows, so the next text written continues on this line unless it brings its
    // own.
    out.write("</Meta>");
}

}  // namespace porter
