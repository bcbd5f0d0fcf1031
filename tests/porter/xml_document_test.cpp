// The writer against a golden document holding every property type and
// every data type; the reader over that document back to the same elements;
// the reader's refusals, its bounds, and a fixed-seed mutation run over it.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "cgi/data_queries.h"
#include "common/errors.h"
#include "porter/xml_export.h"
#include "porter/xml_import.h"
#include "tests/protocol/fuzz_mutate.h"
#include "tql/value_codec.h"

namespace porter {
namespace {

class StringOut : public OutStream {
  public:
    void write(std::string_view text) override { text_.append(text); }
    void finish() override {}
    std::string text_;
};

std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <typename T>
protocol::Property prop(const std::string& name, uint32_t type, T value) {
    protocol::Property p;
    tql::encode(p, name, type, value);
    return p;
}

// Properties in name order, one of each type the document carries.
std::vector<protocol::Property> everyType() {
    return {
        prop("aBool", 1, false),
        prop("bUnsigned", 2, uint32_t{7}),
        prop("cInteger", 3, int32_t{-12}),
        prop("dReal", 4, 2.5),
        prop("eDate", 5, int64_t{1267448709}),
        prop("fString", 6, std::string("a<b & \"c\"\n\xc3\xa9")),
        prop("gObject", 7, std::string("1.4")),
        prop("hObjectSet", 8, std::list<std::string>{"1.4", "1.9"}),
        prop("iStringList", 11, std::list<std::string>{"x", "y z"}),
        prop("jBlob", 12, std::vector<uint8_t>{0, 1, 0xFF}),
        prop("kGid", 13, uint32_t{0x0A0B0C0D}),
        prop("lGidList", 14, std::vector<uint32_t>{1, 0xFFFFFFFF}),
        prop("mOid", 15, std::string("1.3.6.1")),
        prop("nBigNum", 18, security::BigNum(4000000000u)),
        prop("oEnum", 0x20000 | 0x80000 | 0x10000 | 12, uint32_t{3}),
        prop("pComputed", 0x80000 | 6, std::string("")),
        prop("qNan", 4, std::nan("")),
    };
}

using Ptrs = std::vector<const protocol::DataInterval*>;

// The tree: a domain with its properties, four series and a child node
// without anything.
std::string writeGolden() {
    StringOut out;
    XMLExport factory(kElementObject);
    factory.setTimestamp(1267448709);
    factory.writeHeader(out);
    auto root = factory.newNode(kElementObject);
    root->setAttribute(kAttrId, "1.2");
    root->setAttribute(kAttrType, "Domain");
    root->writeBegin(out);
    for (const protocol::Property& p : everyType()) {
        auto element = factory.newNode(kElementProperty);
        EXPECT_EQ(element->setProperty(p), 0) << p.name;
        element->writeEmpty(out);
    }
    // Actions and negative dates are left out.
    auto skipped = factory.newNode(kElementProperty);
    protocol::Property action;
    tql::encode(action, "zAction", 9);
    EXPECT_EQ(skipped->setProperty(action), 1);
    EXPECT_EQ(skipped->setProperty(prop("zDate", 5, int64_t{-5})), 1);
    EXPECT_TRUE(skipped->attributes().empty());

    const auto series = [&](const char* name, int32_t type,
                            const std::vector<protocol::DataInterval>& rows) {
        auto element = factory.newNode(kElementObject);
        element->setAttribute(kAttrId, name);
        element->setAttribute(kAttrType, "Data");
        element->setAttribute(kAttrDatatype, dataTypeName(type));
        element->writeBegin(out);
        Ptrs ptrs;
        for (const auto& r : rows) ptrs.push_back(&r);
        element->writeRows(out, type, ptrs);
        element->writeEnd(out);
    };
    std::vector<protocol::DataInterval> c(3), s(1), e(2), i(2);
    dataquery::setContinuous(c[0], 0, 60, 5, 3, 1, 10, 2);
    dataquery::setContinuous(c[1], 120, 60, 5, 3, 1, 10, 2);  // end before start: no row
    dataquery::setContinuous(c[2], 60, 120, 1.0 / 0.0, -1.0 / 0.0, -0.5, 0, 4294967295u);
    dataquery::setSawtooth(s[0], 1267448709, 1267448769, 9, 8, 7, 1, 0);
    dataquery::setEnum(e[0], 0, 300, 0x29, 5, 2);
    dataquery::setEnum(e[1], 300, 600, 0, 1, 0);
    dataquery::setIncident(i[0], 1267448709, -3, "down, \"hard\" <now>");
    dataquery::setIncident(i[1], 1267448710, 2, "");
    series("tsdbIncident", kIncidents, i);
    series("tsdbIndex", kContinuous, c);
    series("tsdbIndexEnum", kEnum, e);
    series("tsdbIndexSaw", kSawtooth, s);
    auto child = factory.newNode(kElementObject);
    child->setAttribute(kAttrId, "1.7");
    child->setAttribute(kAttrType, "Node");
    child->writeBegin(out);
    child->writeEnd(out);
    root->writeEnd(out);
    factory.writeFooter(out);
    EXPECT_EQ(factory.depth(), 0);
    return out.text_;
}

TEST(XmlWriter, GoldenDocument) {
    const std::string written = writeGolden();
    EXPECT_EQ(written, readFile(PORTER_GOLDEN "/every_type.xml"));
    // The root's tag follows the Meta element on its line.
    EXPECT_NE(written.find("\n</Meta><Object id=\"1.2\" type=\"Domain\">\n"), std::string::npos);
}

TEST(XmlWriter, SmallCasesAndErrors) {
    StringOut out;
    XMLExport factory(kElementObject);
    auto object = factory.newNode(kElementObject);
    object->setAttribute(kAttrId, "5.1.7");
    object->setAttribute(kAttrType, "Node");
    object->writeBegin(out);
    object->writeEnd(out);
    EXPECT_EQ(out.text_, "<Object id=\"5.1.7\" type=\"Node\">\n</Object>\n");

    const auto error = [&](auto&& f) {
        try {
            f();
        } catch (const error::EFatal& e) {
            return e.toString();
        }
        return std::string("(nothing)");
    };
    out.text_.clear();
    EXPECT_EQ(error([&] { object->writeEmpty(out); }), "Cannot stream a container portnode. got 1");
    EXPECT_EQ(out.text_, "");
    EXPECT_EQ(error([&] { object->writeRows(out, 1, {}); }), "Got unknown datatype for rows [1]");
    EXPECT_EQ(error([&] { object->writeRows(out, 7, {}); }), "Got unknown datatype for rows [7]");
    auto element = factory.newNode(kElementProperty);
    EXPECT_EQ(error([&] { element->setProperty(prop("", 6, std::string("x"))); }),
              "Property resolved empty name");
    EXPECT_EQ(error([&] { element->setProperty(prop("big", 16, uint64_t{5})); }),
              "Unknown property 16 :  = ");
    // A row of another record than the series' type comes from the server.
    std::vector<protocol::DataInterval> rows(1);
    dataquery::setEnum(rows[0], 0, 1, 1, 1, 1);
    EXPECT_THROW(object->writeRows(out, kContinuous, {&rows[0]}), protocol::EBer);
}

// One tag as read: its kind and attribute table.
struct Tag {
    int32_t kind;
    std::map<uint32_t, std::string> attributes;
    bool operator==(const Tag&) const = default;
};

std::vector<Tag> readAll(const std::string& text, std::vector<protocol::Property>* properties,
                         std::vector<IntervalList>* series) {
    std::istringstream in(text);
    CPPInStream stream(in);
    XMLImport reader(kElementUnknown);
    std::vector<Tag> tags;
    int32_t dataType = -1;
    for (;;) {
        const int32_t kind = reader.readTag(stream);
        tags.push_back({kind, reader.attributes()});
        if (kind == kTagOpen) {
            std::string type;
            if (!reader.getAttribute(kAttrType, type) && type == "Data") {
                std::string name;
                reader.getAttribute(kAttrDatatype, name);
                dataType = dataTypeFromName(name);
                if (series) series->emplace_back();
            }
        } else if (kind == kTagProperty && properties) {
            protocol::Property p;
            reader.readPropertyValue(p, {{"1.4", "9.4"}});
            properties->push_back(p);
        } else if (kind == kTagData && series) {
            reader.readDataRow(series->back(), dataType);
        }
        if (kind == kTagClose && reader.openElements() == 0 && tags.size() > 3) break;
    }
    return tags;
}

TEST(XmlReader, ReadsTheGoldenDocumentBack) {
    const std::string golden = readFile(PORTER_GOLDEN "/every_type.xml");
    std::vector<protocol::Property> properties;
    std::vector<IntervalList> series;
    const std::vector<Tag> tags = readAll(golden, &properties, &series);
    ASSERT_GE(tags.size(), 4u);
    EXPECT_EQ(tags[0].kind, kTagDeclaration);
    EXPECT_EQ(tags[0].attributes, (std::map<uint32_t, std::string>{{kAttrVersion, "1.0"}}));
    EXPECT_EQ(tags[1].kind, kTagMeta);
    EXPECT_EQ(tags[1].attributes.at(kAttrTimestamp), "2010-03-01-T13:05:09");
    EXPECT_EQ(tags[3], (Tag{kTagOpen, {{kAttrId, "1.2"}, {kAttrType, "Domain"}}}));

    // Written again, each property gives the same element; the Object id is
    // translated and the ObjectSet kept.
    const std::vector<protocol::Property> original = everyType();
    ASSERT_EQ(properties.size(), original.size());
    XMLExport factory(kElementObject);
    for (std::size_t k = 0; k < original.size(); ++k) {
        auto a = factory.newNode(kElementProperty), b = factory.newNode(kElementProperty);
        a->setProperty(original[k]);
        b->setProperty(properties[k]);
        EXPECT_EQ(b->attributes().at(kAttrType), a->attributes().at(kAttrType));
        EXPECT_EQ(properties[k].type, original[k].type) << original[k].name;
        if (original[k].name == "gObject")
            EXPECT_EQ(b->attributes().at(kAttrValue), "9.4");
        else
            EXPECT_EQ(b->attributes().at(kAttrValue), a->attributes().at(kAttrValue))
                << original[k].name;
    }

    // The series read back as the rows that were written.
    ASSERT_EQ(series.size(), 4u);
    EXPECT_EQ(series[0].size(), 2u);
    const auto* incident =
        dynamic_cast<protocol::DataIntervalIncident*>(series[0].front()->data.get());
    ASSERT_NE(incident, nullptr);
    EXPECT_EQ(incident->text, "down, \"hard\" <now>");
    EXPECT_EQ(incident->severity, -3);
    EXPECT_EQ(series[1].size(), 2u);
    const auto* last =
        dynamic_cast<protocol::DataIntervalContinuous*>(series[1].back()->data.get());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->nbad, 4294967295u);
    EXPECT_TRUE(std::isinf(last->max));
    const auto* mask = dynamic_cast<protocol::DataIntervalEnum*>(series[2].front()->data.get());
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->mask, 0x29u);
    EXPECT_EQ(mask->ngood, 5u);
    EXPECT_EQ(mask->nbad, 2u);
    EXPECT_NE(dynamic_cast<protocol::DataIntervalSawtooth*>(series[3].front()->data.get()),
              nullptr);
}

// Tags one at a time: spellings the reader accepts and what it refuses.
TEST(XmlReader, TagsAndRefusals) {
    struct Case {
        std::string piece;
        int32_t kind;  // -1: refused
        std::map<uint32_t, std::string> attributes;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"\n  <Property type=\"String\" name=\"x\" value=\"a b\"/>",
              kTagProperty,
              {{kAttrType, "String"}, {kAttrName, "x"}, {kAttrValue, "a b"}},
              ""},
             {"<Property type = \"String\" name= x value =abc/>",
              kTagProperty,
              {{kAttrType, "String"}, {kAttrName, "x"}, {kAttrValue, "abc/"}},
              ""},
             {"<Class id=\"1\" type=\"Node\">",
              kTagOpen,
              {{kAttrId, "1"}, {kAttrType, "Node"}},
              ""},
             // An end tag closes the element open, and none is here.
             {"</Class>", -1, {}, "</Class> at line 1 closes no element"},
             {"<Object id=\"1\" id=\"2\">", -1, {}, "<Object> at line 1 gives id twice"},
             {"junk without a tag>", -1, {}, "Malformed xml tag (type 1)"},
             {"", -1, {}, "Malformed xml tag (type 1)"},
             {"<Object id>", -1, {}, "Malformed xml tag (type 3)"},
             {"<Object id value>", -1, {}, "Malformed xml tag (type 4)"},
             {"<Object id=  >", -1, {}, "Malformed xml tag (type 5)"},
             {"<Object id=\"1>", -1, {}, "Malformed xml tag (type 6)"},
             {"<Thing id=\"1\">", -1, {}, "Unknown XML tag 'Thing' read"},
             {"<Object colour=\"red\">", -1, {}, "Got unknown attrib type in str2attrib: colour"},
             {"<Object id=\"&amp;\">", -1, {}, "Error parsing: \"mp\""},
             {"<Object id=\"" + std::string(65536, 'a') + "\">",
              kTagOpen,
              {{kAttrId, std::string(65536, 'a')}},
              ""},
             {"<Object id=\"" + std::string(65537, 'a') + "\">", -1, {}, "Attribute too long"},
             {"<Object" + std::string(kMaxTagLength, ' ') + ">", -1, {}, "Attribute too long"},
         }) {
        std::string text = c.piece;
        if (!text.empty() && text.back() == '>') text.pop_back();
        text += ">";
        std::istringstream in(text);
        CPPInStream stream(in);
        XMLImport reader(kElementUnknown);
        try {
            EXPECT_EQ(reader.readTag(stream), c.kind) << c.piece.substr(0, 60);
            EXPECT_EQ(reader.attributes(), c.attributes) << c.piece.substr(0, 60);
        } catch (const error::Exception& e) {
            EXPECT_EQ(c.kind, -1) << c.piece.substr(0, 60);
            EXPECT_EQ(e.toString(), c.error) << c.piece.substr(0, 60);
        }
    }
}

TEST(XmlReader, NestingIsBounded) {
    const auto open = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += "<Object id=\"" + std::to_string(i) + "\" type=\"Domain\">\n";
        return text;
    };
    std::istringstream in(open(65));
    CPPInStream stream(in);
    XMLImport reader(kElementUnknown);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(reader.readTag(stream), kTagOpen);
    try {
        reader.readTag(stream);
        ADD_FAILURE() << "65 levels read";
    } catch (const error::EParseError& e) {
        EXPECT_EQ(e.toString(), "Document nesting too deep");
        EXPECT_TRUE(reader.attributes().empty());
    }
    // Closed elements make room again.
    std::istringstream again(open(64) + "</Object>\n" + open(1));
    CPPInStream second(again);
    XMLImport other(kElementUnknown);
    for (int i = 0; i < 66; ++i) other.readTag(second);
    EXPECT_EQ(other.openElements(), 64);
}

TEST(XmlReader, PropertyValues) {
    const auto read = [](const std::string& type, const std::string& value, bool* final = nullptr) {
        std::istringstream in("<Property type=\"" + type + "\" name=\"p\" value=\"" + value +
                              "\"/>");
        CPPInStream stream(in);
        XMLImport reader(kElementUnknown);
        reader.readTag(stream);
        protocol::Property p;
        const bool done = reader.readPropertyValue(p, {{"1.4", "9.4"}});
        if (final) *final = done;
        return p;
    };
    EXPECT_TRUE(tql::holdsNull(read("Unsigned Integer", "")));
    uint32_t u = 0;
    tql::decode(read("Unsigned Integer", "42"), 2, u);
    EXPECT_EQ(u, 42u);
    EXPECT_EQ(read("Const Computed Integer", "5").type, 0x20000u | 0x80000u | 3u);
    bool b = false;
    tql::decode(read("Boolean", "TRUE"), 1, b);
    EXPECT_TRUE(b);
    tql::decode(read("Boolean", "yes"), 1, b);
    EXPECT_FALSE(b);
    double r = 0;
    tql::decode(read("Real", "nan"), 4, r);
    EXPECT_TRUE(std::isnan(r));
    std::list<std::string> list;
    tql::decode(read("StringList", "a,,b"), 11, list);
    EXPECT_EQ(list, (std::list<std::string>{"a", "b"}));
    bool final = true;
    std::string id;
    tql::decode(read("Object", " 1.4", &final), 7, id);
    EXPECT_EQ(id, "9.4");
    EXPECT_TRUE(final);
    tql::decode(read("Object", "1.5", &final), 7, id);
    EXPECT_EQ(id, "1.5");
    EXPECT_FALSE(final);
    tql::decode(read("Object", "0.2", &final), 7, id);
    EXPECT_EQ(id, "0.2");
    EXPECT_TRUE(final);
    EXPECT_TRUE(tql::holdsNull(read("Object", "", &final)));
    EXPECT_FALSE(final);
    read("ObjectSet", "1.4", &final);
    EXPECT_FALSE(final);
    read("Action", "", &final);
    EXPECT_FALSE(final);
    EXPECT_EQ(read("Enumeration(12)", "3").type, 0x1000Cu);
    EXPECT_THROW(read("Colour", "red"), error::EFatal);
    EXPECT_THROW(read("Gid", "1:2:3"), error::EParseError);
    // A date travels in 32 bits: the last second that fits is read, the
    // next is refused rather than cut to a date in 1901.
    int64_t t = 0;
    tql::decode(read("Date", "2038-01-19-T03:14:07"), 5, t);
    EXPECT_EQ(t, 2147483647);
    EXPECT_THROW(read("Date", "2038-01-19-T03:14:08"), error::ERange);
    EXPECT_THROW(read("Date", "5138-11-16-T09:46:39"), error::ERange);
}

// An enumeration is written signed: every one of its 32 bits' values,
// however it is stored, reads back as itself after an export.
TEST(XmlReader, EnumerationsReadBackAsExported) {
    for (const uint32_t stored : {0u, 3u, 2147483647u, 2147483648u, 4294967294u, 4294967295u}) {
        XMLExport factory(kElementObject);
        auto element = factory.newNode(kElementProperty);
        ASSERT_EQ(element->setProperty(prop("kind", 0x10000 | 12, stored)), 0);
        StringOut out;
        element->writeEmpty(out);
        std::istringstream in(out.text_);
        CPPInStream stream(in);
        XMLImport reader(kElementUnknown);
        reader.readTag(stream);
        protocol::Property p;
        reader.readPropertyValue(p, {});
        EXPECT_EQ(p.type, 0x1000Cu) << out.text_;
        uint32_t read = 0;
        tql::decode(p, p.type, read);
        EXPECT_EQ(read, stored) << out.text_;
    }
    // Either reading of the bits is taken as given.
    for (const char* text : {"4294967295", "-1", "-2147483648", "2147483648"}) {
        std::istringstream in(
            std::string("<Property type=\"Enumeration(12)\" name=\"kind\" value=\"") + text +
            "\"/>");
        CPPInStream stream(in);
        XMLImport reader(kElementUnknown);
        reader.readTag(stream);
        protocol::Property p;
        EXPECT_NO_THROW(reader.readPropertyValue(p, {})) << text;
    }
}

// A number beyond the 32 bits its property is sent in is refused, naming
// the property and the value, rather than cut to the end of the range or,
// below zero, wrapped to some large unsigned value; the ends themselves
// are read.
TEST(XmlReader, NumbersBeyondTheirWidthAreRefused) {
    const auto read = [](const std::string& type, const std::string& value) {
        std::istringstream in("<Property type=\"" + type + "\" name=\"limit\" value=\"" + value +
                              "\"/>");
        CPPInStream stream(in);
        XMLImport reader(kElementUnknown);
        reader.readTag(stream);
        protocol::Property p;
        reader.readPropertyValue(p, {});
        return p;
    };
    uint32_t u = 0;
    tql::decode(read("Unsigned Integer", "4294967295"), 2, u);
    EXPECT_EQ(u, 4294967295u);
    tql::decode(read("Index", "0"), 10, u);
    EXPECT_EQ(u, 0u);
    int32_t i = 0;
    tql::decode(read("Integer", "-2147483648"), 3, i);
    EXPECT_EQ(i, std::numeric_limits<int32_t>::min());
    const std::string huge(400, '9');
    struct Case {
        const char* type;
        std::string value;
        const char* word;
    };
    for (const Case& c : std::vector<Case>{
             {"Unsigned Integer", "4294967296", "Unsigned value"},
             {"Unsigned Integer", "-1", "Unsigned value"},
             {"Unsigned Integer", huge, "Unsigned value"},
             {"Const Unsigned Integer", "99999999999", "Unsigned value"},
             {"Index", "4294967296", "Index value"},
             {"Enumeration(12)", "4294967296", "Enumeration value"},
             {"Enumeration(12)", "-2147483649", "Enumeration value"},
             {"Integer", "2147483648", "Integer value"},
             {"Integer", "-2147483649", "Integer value"},
             {"Integer", "-" + huge, "Integer value"},
         }) {
        try {
            read(c.type, c.value);
            ADD_FAILURE() << c.type << " " << c.value << " was read";
        } catch (const error::ERange& e) {
            EXPECT_EQ(e.toString(), std::string(c.word) + " " + c.value +
                                        " of property limit does not fit the 32 bits it is "
                                        "sent in");
        }
    }
    // A text that is no number keeps the parser's own error.
    EXPECT_THROW(read("Unsigned Integer", "12x"), error::EParseError);
}

TEST(XmlReader, DataRows) {
    const auto row = [](int32_t type, const std::string& attributes) {
        std::istringstream in("<Data " + attributes + "/>");
        CPPInStream stream(in);
        XMLImport reader(kElementUnknown);
        reader.readTag(stream);
        IntervalList list;
        reader.readDataRow(list, type);
        return std::move(list.front());
    };
    const std::string span = "start=\"1970-01-01-T00:00:10\" end=\"1970-01-01-T00:01:40\" ";
    const auto summary = [&](const std::string& reals) {
        auto interval = row(kContinuous, span + reals + " ngood=\"1\" nbad=\"0\"");
        return *dynamic_cast<protocol::DataIntervalContinuous*>(interval->data.get());
    };
    const auto high = summary("max=\"5\" avg=\"7\" min=\"1\"");
    EXPECT_EQ(high.avg, 5);
    EXPECT_EQ(high.end, 100);
    EXPECT_EQ(summary("max=\"5\" avg=\"0\" min=\"1\"").avg, 1);
    // A row whose end lies before its start is refused, where it was kept
    // as a point at its start; one of no length is a row still. A count
    // beyond its width is named first.
    const std::string backwards = "start=\"1970-01-01-T00:01:40\" end=\"1970-01-01-T00:00:10\" ";
    const std::string point = "start=\"1970-01-01-T00:01:40\" end=\"1970-01-01-T00:01:40\" ";
    const std::string reals3 = "max=\"5\" avg=\"3\" min=\"1\" ";
    struct Order {
        int32_t type;
        std::string attributes;
        std::string error;  // empty: read
    };
    for (const Order& c : std::vector<Order>{
             {kContinuous, backwards + reals3 + "ngood=\"1\" nbad=\"0\"", "End before Begin"},
             {kSawtooth, backwards + reals3 + "ngood=\"1\" nbad=\"0\"", "End before Begin"},
             {kEnum, backwards + "mask=\"1\" ngood=\"1\" nbad=\"0\"", "End before Begin"},
             {kContinuous, point + reals3 + "ngood=\"1\" nbad=\"0\"", ""},
             {kEnum, point + "mask=\"1\" ngood=\"1\" nbad=\"0\"", ""},
             {kContinuous, backwards + reals3 + "ngood=\"4294967296\" nbad=\"0\"",
              "Count 4294967296 of row attribute ngood does not fit the 32 bits it is sent in"},
         }) {
        try {
            row(c.type, c.attributes);
            EXPECT_EQ(c.error, "") << c.attributes;
        } catch (const RowRefused& e) {
            EXPECT_EQ(e.toString(), c.error) << c.attributes;
        } catch (const error::ERange& e) {
            EXPECT_EQ(e.toString(), c.error) << c.attributes;
            EXPECT_EQ(dynamic_cast<const RowRefused*>(&e), nullptr);
        }
    }
    try {
        row(kSawtooth, span + "max=\"5\" avg=\"7\" min=\"1\" ngood=\"1\"");
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.toString(), "Couln't find needed attribute 'nbad' in data row");
    }
    EXPECT_THROW(row(1, span), error::EFatal);
    EXPECT_THROW(row(kEnum, span + "mask=\"40\" ngood=\"1\" nbad=\"1\""), error::EFatal);

    // Times and counts beyond the 32 bits of the wire are refused, naming
    // the attribute and the value, rather than cut to some other time or
    // count; the last second and the largest count that fit are read.
    const std::string last = "start=\"2038-01-19-T03:14:07\" end=\"2038-01-19-T03:14:07\" ";
    auto top =
        row(kContinuous, last + "max=\"1\" avg=\"1\" min=\"1\" ngood=\"4294967295\" nbad=\"0\"");
    const auto& edge = *dynamic_cast<protocol::DataIntervalContinuous*>(top->data.get());
    EXPECT_EQ(edge.start, 2147483647);
    EXPECT_EQ(edge.ngood, 4294967295u);
    const std::string reals = "max=\"1\" avg=\"1\" min=\"1\" ";
    struct Case {
        int32_t type;
        std::string attributes;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {kContinuous,
              "start=\"2038-01-19-T03:14:08\" end=\"2038-01-19-T03:14:08\" " + reals +
                  "ngood=\"1\" nbad=\"0\"",
              "Date 2147483648 of row attribute start is beyond the 32 bits a date is sent in"},
             {kSawtooth,
              "start=\"2038-01-19-T03:14:07\" end=\"5138-11-16-T09:46:39\" " + reals +
                  "ngood=\"1\" nbad=\"0\"",
              "Date 99999999999 of row attribute end is beyond the 32 bits a date is sent in"},
             {kEnum,
              "start=\"1901-12-13-T20:45:51\" end=\"1970-01-01-T00:00:10\" mask=\"1\" ngood=\"1\" "
              "nbad=\"1\"",
              "Date -2147483649 of row attribute start is beyond the 32 bits a date is sent in"},
             {kIncidents, "time=\"2100-01-01-T00:00:00\" severity=\"1\" message=\"m\"",
              "Date 4102444800 of row attribute time is beyond the 32 bits a date is sent in"},
             {kContinuous, span + reals + "ngood=\"4294967296\" nbad=\"0\"",
              "Count 4294967296 of row attribute ngood does not fit the 32 bits it is sent in"},
             {kEnum, span + "mask=\"1\" ngood=\"1\" nbad=\"-1\"",
              "Count -1 of row attribute nbad does not fit the 32 bits it is sent in"},
             {kIncidents, "time=\"1970-01-01-T00:00:10\" severity=\"2147483648\" message=\"m\"",
              "Severity 2147483648 of row attribute severity does not fit the 32 bits it is sent "
              "in"},
         }) {
        try {
            row(c.type, c.attributes);
            ADD_FAILURE() << c.attributes << " was read";
        } catch (const error::ERange& e) {
            EXPECT_EQ(e.toString(), c.error);
        }
    }
}

// A date the calendar lacks, a real beyond what the series holds and a
// count left empty are refused naming the value, where the date would be
// carried into the next month or read as no date, the row passed over by
// the series, and the count stored as 0.
TEST(XmlReader, ValuesThatWouldBeStoredAsOthersAreRefused) {
    const auto property = [](const std::string& value) {
        std::istringstream in("<Property type=\"Date\" name=\"lastChange\" value=\"" + value +
                              "\"/>");
        CPPInStream stream(in);
        XMLImport reader(kElementUnknown);
        reader.readTag(stream);
        protocol::Property p;
        reader.readPropertyValue(p, {});
        return p;
    };
    const auto row = [](int32_t type, const std::string& attributes) {
        std::istringstream in("<Data " + attributes + "/>");
        CPPInStream stream(in);
        XMLImport reader(kElementUnknown);
        reader.readTag(stream);
        IntervalList list;
        reader.readDataRow(list, type);
        return std::move(list.front());
    };
    const auto refusal = [](auto&& f) {
        try {
            f();
        } catch (const error::ERange& e) {
            return e.toString();
        }
        return std::string("(read)");
    };
    for (const char* date : {"2023-02-30-T00:00:00", "2023-13-01-T00:00:00", "2023-02-29-T00:00:00",
                             "2023-04-31-T10:00:00", "2023-06-01-T24:00:00", "2023-06-01-T10:00:60",
                             "1899-12-31-T00:00:00"})
        EXPECT_EQ(
            refusal([&] { property(date); }),
            std::string("Date value ") + date + " of property lastChange is no such date and time");
    // The last days of months, a leap day and a date before 1970 read.
    int64_t t = 0;
    tql::decode(property("2024-02-29-T23:59:59"), 5, t);
    EXPECT_EQ(t, 1709251199);
    tql::decode(property("2023-12-31-T00:00:00"), 5, t);
    EXPECT_EQ(t, 1703980800);
    tql::decode(property("1950-01-01-T00:00:00"), 5, t);
    EXPECT_EQ(t, -631152000);

    const std::string span = "start=\"2023-06-01-T10:00:00\" end=\"2023-06-01-T10:05:00\" ";
    struct Case {
        int32_t type;
        std::string attributes;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {kContinuous,
              "start=\"2023-02-30-T10:00:00\" end=\"2023-06-01-T10:05:00\" max=\"1\" avg=\"1\" "
              "min=\"1\" ngood=\"1\" nbad=\"0\"",
              "Date 2023-02-30-T10:00:00 of row attribute start is no such date and time"},
             {kIncidents, "time=\"2023-13-01-T00:00:00\" severity=\"1\" message=\"m\"",
              "Date 2023-13-01-T00:00:00 of row attribute time is no such date and time"},
             // No real is no zero, and a minimum above the maximum leaves no
             // average the series would keep.
             {kContinuous, span + "max=\"\" avg=\"1\" min=\"1\" ngood=\"1\" nbad=\"0\"",
              "Real value \"\" of row attribute max is no number"},
             {kContinuous, span + "max=\"1\" avg=\"3\" min=\"5\" ngood=\"1\" nbad=\"0\"",
              "Row attribute min 5 is above its max 1"},
             {kContinuous, span + "max=\"1e400\" avg=\"1\" min=\"1\" ngood=\"1\" nbad=\"0\"",
              "Real value 1e400 of row attribute max is beyond what the series holds"},
             {kSawtooth, span + "max=\"1\" avg=\"1\" min=\"-1e39\" ngood=\"0\" nbad=\"2\"",
              "Real value -1e39 of row attribute min is beyond what the series holds"},
             {kContinuous, span + "max=\"1\" avg=\"nan\" min=\"1\" ngood=\"3\" nbad=\"0\"",
              "Real value nan of row attribute avg is beyond what the series holds"},
             {kContinuous, span + "max=\"1\" avg=\"1\" min=\"1\" ngood=\"1\" nbad=\"\"",
              "Count \"\" of row attribute nbad is no number"},
             {kEnum, span + "mask=\"1\" ngood=\" \" nbad=\"0\"",
              "Count \" \" of row attribute ngood is no number"},
         })
        EXPECT_EQ(refusal([&] { row(c.type, c.attributes); }), c.error) << c.attributes;
    // Of an interval without good samples an infinite value is what the
    // exporter wrote, and reads back.
    auto none =
        row(kContinuous, span + "max=\"inf\" avg=\"-inf\" min=\"-0.5\" ngood=\"0\" nbad=\"4\"");
    const auto& empty = *dynamic_cast<protocol::DataIntervalContinuous*>(none->data.get());
    EXPECT_TRUE(std::isinf(empty.max));
    EXPECT_EQ(empty.nbad, 4u);
}

// Mutated documents either read or raise an error of the family: never a
// crash, a hang or a bound passed.
TEST(XmlReader, MutatedDocumentsFailCleanly) {
    const std::string golden = readFile(PORTER_GOLDEN "/every_type.xml");
    const std::vector<uint8_t> seed(golden.begin(), golden.end());
    std::mt19937 rng(20270101);
    for (int round = 0; round < 3000; ++round) {
        const std::vector<uint8_t> mutated = protocol::test::mutate(seed, rng);
        const std::string text(mutated.begin(), mutated.end());
        std::istringstream in(text);
        CPPInStream stream(in);
        XMLImport reader(kElementUnknown);
        IntervalList rows;
        int32_t dataType = kContinuous;
        try {
            for (int tags = 0; tags < 200; ++tags) {
                const int32_t kind = reader.readTag(stream);
                std::string name;
                if (kind == kTagOpen && !reader.getAttribute(kAttrDatatype, name))
                    dataType = dataTypeFromName(name);
                if (kind == kTagProperty) {
                    protocol::Property p;
                    reader.readPropertyValue(p, {});
                }
                if (kind == kTagData) reader.readDataRow(rows, dataType);
                ASSERT_LE(reader.openElements(), kMaxNesting);
            }
        } catch (const error::Exception&) {
        }
    }
}

}  // namespace
}  // namespace porter
