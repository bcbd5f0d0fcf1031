// Reading values out of the server's answers for graphs: the numeric getter
// with a default, the display texts of property values, the interval
// readers, and the graph parameters of a request.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/graphimage/graph_request.h"
#include "cgi/graphimage/graphimage.h"
#include "cgi/graphimage/interval_readers.h"
#include "cgi/result_object.h"
#include "common/units.h"
#include "protocol/ber_value.h"
#include "tests/cgi/object_builder.h"
#include "tql/value_codec.h"
#include "tql/value_text.h"

namespace {

// Encodes through the codec, so type and value have to fit each other. Tests that need a mismatch
// change the property afterwards.
template <class T>
protocol::Property prop(const std::string& name, uint32_t type, const T& value) {
    protocol::Property p;
    tql::encode(p, name, type, value);
    return p;
}

// Encoding without a value gives a property that has a name and a type but is null.
protocol::Property nullProp(const std::string& name, uint32_t type) {
    protocol::Property p;
    tql::encode(p, name, type);
    return p;
}

std::vector<uint8_t> unitBlob(const std::string& text) {
    const std::string blob = units::Unit(text).toBlob();
    return {blob.begin(), blob.end()};
}

TEST(ValueToString, TextOfEveryType) {
    const std::list<std::string> two{"a", "b"};
    // The rows fix details that are easy to lose. An enumeration is shown as a signed number, so
    // 4294967295 becomes -1, while the plain unsigned type keeps it. Quotes inside a text are not
    // escaped. An empty list of type 8 still reads Objects(), one of type 11 is an empty text.
    struct Case {
        // The name matters as well as the type: a blob called unit or preferredUnit is read as a
        // unit, while the same bytes under another name are just (Blob).
        protocol::Property property;
        // The exact text expected, which also serves as the label of a failing row. The type 13
        // value 0x0A0B0C01 is written with its highest byte first: 0a:0b:0c:01.
        std::string text;
    } cases[] = {
        {nullProp("x", 2), "Null"},
        {nullProp("x", 0x10005), "Null"},
        {prop("x", 1, true), "true"},
        {prop("x", 1, false), "false"},
        {prop("x", 2, uint32_t{4294967295u}), "4294967295"},
        {prop("x", 0x10003, uint32_t{4294967295u}), "Enumeration(-1)"},
        {prop("x", 3, int32_t{-7}), "-7"},
        {prop("x", 4, 2.5), "2.500000"},
        {prop("x", 4, std::nan("")), "nan"},
        {prop("x", 5, int64_t{86400}), "Date(86400)"},
        {prop("x", 6, std::string("say \"hi\"")), "\"say \"hi\"\""},
        {prop("x", 15, std::string("1.2")), "\"1.2\""},
        {prop("x", 7, std::string("1.2")), "Object(\"1.2\")"},
        {prop("x", 8, two), "Objects(\"a\", \"b\")"},
        {prop("x", 8, std::list<std::string>{}), "Objects()"},
        {prop("x", 11, two), "\"a\", \"b\""},
        {prop("x", 11, std::list<std::string>{}), ""},
        {prop("x", 10, uint32_t{12}), "Index(12)"},
        {prop("x", 12, std::vector<uint8_t>{1, 2}), "(Blob)"},
        {prop("unit", 12, unitBlob("ms")), "Unit(\"ms\")"},
        {prop("preferredUnit", 12, unitBlob("kB")), "Unit(\"kB\")"},
        {prop("other", 12, unitBlob("ms")), "(Blob)"},
        {prop("x", 13, uint32_t{0x0A0B0C01}), "0a:0b:0c:01"},
        {prop("x", 19, std::vector<uint8_t>{1}), "(Lob)"},
    };
    for (const Case& c : cases) EXPECT_EQ(tql::valueToString(c.property), c.text) << c.text;

    // Filled in by hand instead of through prop, with a value present. The text then ends in the
    // number of the type, 17.
    protocol::Property unknown;
    unknown.name = "x";
    unknown.type = 17;
    unknown.data.reset(new protocol::SignedInt64Prop);
    EXPECT_EQ(tql::valueToString(unknown), "(Unknown type)17");
    // A value that does not match its type is the codec's error.
    protocol::Property wrong = prop("x", 6, std::string("t"));
    // Only the type is changed after encoding, so the property claims to be a number while it
    // still holds a text.
    wrong.type = 2;
    EXPECT_THROW((void)tql::valueToString(wrong), errors::tql);
}

TEST(GetNumberOpt, NumbersOnlyElseTheDefault) {
    test::O o("Check", "1.5");
    // The largest 32-bit unsigned number has to come back positive; read as signed it would be -1.
    // A double holds it exactly.
    o.unsignedValue("u", 4294967295u)
        .integer("i", -3)
        .boolean("b", true)
        .text("t", "12")
        .null("n", 4);
    // The real number and the enumeration are appended straight to the message taken from the
    // builder, before the object is made from it.
    auto m = o.take();
    m->properties.emplace_back(std::make_unique<protocol::Property>(prop("r", 4, 2.5)));
    m->properties.emplace_back(
        std::make_unique<protocol::Property>(prop("e", 0x10002, uint32_t{2})));
    const tqlquery::Object object(*m);
    EXPECT_EQ(object.get_number_opt("u", 0), 4294967295.0);
    EXPECT_EQ(object.get_number_opt("i", 0), -3.0);
    EXPECT_EQ(object.get_number_opt("r", 0), 2.5);
    // The default 7 differs from what is stored, so a conversion would show: the text holds 12,
    // the enumeration 2 and the boolean true. A null property and a missing one give the default
    // as well.
    for (const char* name : {"b", "t", "n", "e", "absent"})
        EXPECT_EQ(object.get_number_opt(name, 7), 7.0) << name;
    // NaN is not equal to itself, so the default is checked with isnan and not with EXPECT_EQ.
    EXPECT_TRUE(std::isnan(object.get_number_opt("absent", std::nan(""))));
}

// The interval takes over the value. Passed on as a temporary it is gone after the call, so the
// tests look at the filled record afterwards and no longer at the pointer.
protocol::DataInterval holding(protocol::BerValue* value) {
    protocol::DataInterval interval;
    interval.data.reset(value);
    return interval;
}

TEST(IntervalReaders, FieldsAndWidening) {
    // Each field gets a number of its own, so two fields mixed up by the reader would be noticed.
    // The start of -1 checks that the sign survives.
    auto* e = new protocol::DataIntervalEnum;
    e->start = -1;
    e->end = 60;
    e->mask = 5;
    e->ngood = 10;
    e->nbad = 3;
    grapher::EnumRecord er{};
    dataquery::decode_interval_enum(holding(e), er);
    EXPECT_EQ(er.start, -1);
    EXPECT_EQ(er.mask, 5u);
    EXPECT_EQ(er.ngood, 10u);
    EXPECT_EQ(er.nbad, 3u);

    auto* s = new protocol::DataIntervalSawtooth;
    s->start = -1;
    s->end = 100;
    s->max = 3;
    s->avg = 2;
    s->min = 1;
    s->ngood = 4;
    s->nbad = 1;
    // Zeroed before the call; a field the reader left out would stay 0 and differ from the
    // expected numbers, none of which is 0.
    grapher::ContinuousRecord64 sr{};
    dataquery::decode_interval_sawtooth(holding(s), sr);
    EXPECT_EQ(sr.start, -1);  // sign-extended, not 4294967295
    EXPECT_EQ(sr.end, 100);
    EXPECT_EQ(sr.max, 3);
    EXPECT_EQ(sr.min, 1);

    auto* c = new protocol::DataIntervalContinuous;
    c->start = 10;
    c->end = 70;
    c->max = 9;
    c->avg = 5;
    c->min = 1;
    c->ngood = 6;
    c->nbad = 0;
    grapher::ContinuousRecord cr{};
    dataquery::decode_interval_continuous(holding(c), cr);
    EXPECT_EQ(cr.start, 10);
    EXPECT_EQ(cr.avg, 5);
    EXPECT_EQ(cr.ngood, 6);
}

// The intervals come from the server: a class the reader does not expect
// fails the request instead of ending the program.
TEST(IntervalReaders, AnotherIntervalClassIsAnError) {
    // The readers are each given a class meant for another one. The records are only there to be
    // passed and are not looked at afterwards.
    grapher::ContinuousRecord cr{};
    grapher::EnumRecord er{};
    grapher::ContinuousRecord64 sr{};
    try {
        dataquery::decode_interval_continuous(holding(new protocol::DataIntervalEnum), cr);
        // Reached only if the reader did not throw, which would otherwise go unnoticed in a try
        // block.
        ADD_FAILURE();
    } catch (const protocol::EBer& e) {
        EXPECT_EQ(e.message(), "Error in data format");
    }
    EXPECT_THROW(dataquery::decode_interval_enum(holding(new protocol::DataIntervalContinuous), er),
                 protocol::EBer);
    try {
        dataquery::decode_interval_sawtooth(holding(new protocol::DataIntervalEnum), sr);
        ADD_FAILURE();
    } catch (const protocol::EBer& e) {
        // Position 0 means that the message begins with this text. Only its fixed pieces are
        // compared, not the whole message.
        EXPECT_EQ(e.message().rfind("checked_cast failed, ", 0), 0u) << e.message();
        EXPECT_NE(e.message().find("DataIntervalEnum should have been "), std::string::npos)
            << e.message();
    }
    // An interval without any value raises the same class of error as one with the wrong value.
    EXPECT_THROW(dataquery::decode_interval_sawtooth(protocol::DataInterval{}, sr), protocol::EBer);
}

TEST(GraphParameters, AtoiReading) {
    // Leading blanks and a sign are accepted, and reading stops at the first character that is no
    // digit: "  -17x" gives -17 and "12 34" gives 12. Text without digits gives 0 and raises
    // nothing.
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{"", 0}, {"42", 42}, {"  -17x", -17}, {"+5", 5}, {"abc", 0}, {"12 34", 12}};
    for (const Case& c : cases) EXPECT_EQ(graphimage::atoiValue(c.text), c.value) << c.text;
}

// The clock is a parameter with a fixed default, so a window that ends now can be compared with an
// exact number.
graphimage::GraphParameters parsed(const std::string& query, int64_t now = 1000000) {
    return graphimage::parseGraphParameters(cgi::pagepath::fromQuery(query), now);
}

TEST(GraphParameters, WindowObjectsZoneAndSize) {
    // The window is counted back from its end: 5000 - 600 = 4400. Without gs the size is 1, and
    // without tz the zone is a marker of its own, since 0 is a zone a request can ask for.
    graphimage::GraphParameters p = parsed("checks=+12+34&endtime=5000&span=600");
    EXPECT_EQ(p.checks, (std::vector<std::string>{"12", "34"}));
    EXPECT_EQ(p.request.end, 5000);
    EXPECT_EQ(p.request.start, 4400);
    EXPECT_EQ(p.request.size, 1u);
    EXPECT_EQ(p.timeZone, graphimage::kNoTimeZone);
    EXPECT_FALSE(p.request.withForecast || p.request.reportMode || p.request.autoscale);

    // endtime 0 and none both end at the server's now; no span: an empty
    // window.
    for (const char* q : {"check=1.5&endtime=0", "check=1.5"}) {
        p = parsed(q);
        EXPECT_EQ(p.request.end, 1000000) << q;
        EXPECT_EQ(p.request.start, 1000000) << q;
    }
    // A single check wins over a list, which is then left empty. The empty autoscale counts as
    // set, so its presence is enough.
    p = parsed("check=1.5&checks=+12&tz=0&gs=2&sfc=yes&report=true&autoscale=");
    EXPECT_EQ(p.check, "1.5");
    EXPECT_TRUE(p.checks.empty());
    EXPECT_EQ(p.timeZone, 0);
    EXPECT_EQ(p.request.size, 2u);
    EXPECT_TRUE(p.request.withForecast && p.request.reportMode && p.request.autoscale);
    // An empty gs means the normal size, just like a missing one; other text that is not a number
    // raises an error.
    EXPECT_EQ(parsed("check=1.5&gs=").request.size, 1u);
    // sfc is switched by its value, so no leaves the forecast off although the parameter is
    // present.
    EXPECT_EQ(parsed("check=1.5&sfc=no&report=yes").request.withForecast, false);
}

// The span from the URL neither wraps nor reaches past ten years: the
// window, which the axis walks, stays bounded.
TEST(GraphParameters, TheSpanIsBoundedAndDoesNotWrap) {
    // Close enough to the largest 32-bit number, 2147483647, that a large negative span runs past
    // it, while the times in the other rows still fit.
    const int64_t end = 2000000000;
    // The limit is 3650 days of 86400 seconds, 315360000 in all, and the rows on either side of it
    // give the same start. 2147483648 would turn negative if cut to 32 bits, and 1099511627776,
    // two to the power of 40, would become 0; both have to end at the limit instead.
    const struct {
        const char* span;
        int64_t start;
    } cases[] = {
        {"3600", end - 3600},
        {"315360000", end - graphimage::kMaxGraphSpan},
        {"315360001", end - graphimage::kMaxGraphSpan},
        {"2147483647", end - graphimage::kMaxGraphSpan},
        {"2147483648", end - graphimage::kMaxGraphSpan},
        {"-600", end + 600},
        {"1099511627776", end - graphimage::kMaxGraphSpan},
        {"99999999999999999999999999", end - graphimage::kMaxGraphSpan},
        {"-99999999999999999999999999", INT32_MAX},  // past the end, held in range
    };
    // A negative span puts the start behind the end: -600 gives 2000000600. The end itself must
    // not move, whatever the span is.
    for (const auto& c : cases) {
        const graphimage::GraphParameters p =
            parsed("check=1.5&endtime=" + std::to_string(end) + "&span=" + c.span);
        EXPECT_EQ(p.request.end, end) << c.span;
        EXPECT_EQ(p.request.start, c.start) << c.span;
    }
    // An end near the bottom of the range keeps a start within it.
    EXPECT_EQ(parsed("check=1.5&endtime=-2147483000&span=100000").request.start, INT32_MIN);
}

TEST(GraphParameters, MalformedValuesRaise) {
    // Messages are given by their beginning only. The last row has a good first id and a bad
    // second one, so checking just the first entry of a list would not be enough.
    struct Case {
        const char* query;
        const char* message;
    } cases[] = {
        {"checks=12+34", "String does not contain delimiter as first character"},
        {"check=1.5&gs=1x", "Error parsing: \"1x\""},
        {"check=1.5%0D%0AX:%20y", "Malformed object id: "},
        {"checks=+1.5+%3Cb%3E", "Malformed object id: "},
    };
    for (const Case& c : cases) {
        try {
            (void)parsed(c.query);
            // Reached only when parsing succeeded. An exception of another class is not caught
            // below and fails the test by itself.
            ADD_FAILURE() << c.query;
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << c.query << ": " << e.message();
        }
    }
}

}  // namespace

namespace {

// The layout of a drawn graph as its stored description, and the XML of
// such a tree: properties in name order, children indented, attribute
// values escaped although a description holds only numbers.
TEST(LayoutXml, DescriptionAndItsXml) {
    // The four numbers of a part are read by the kind of graph. Here the first two are yStart and
    // yHeight, so {10, 100, 0, 0} becomes yStart 10 and yHeight 100, and the last two do not
    // appear in the XML.
    grapher::GraphInfo cartesian;
    cartesian.canZoom = true;
    cartesian.start = 40;
    cartesian.length = 520;
    cartesian.timeStart = 1000;
    cartesian.timeEnd = 4600;
    cartesian.parts = {{10, 100, 0, 0}, {130, 30, 0, 0}};
    std::ostringstream out;
    // The last argument is the indentation in blanks; each level of children gets one more, so the
    // parts stand one blank to the right of their graph.
    graphimage::writeObjectXml(out, tqlquery::Object(*graphimage::describeLayout(cartesian)), 0);
    EXPECT_EQ(out.str(),
              "<CartesianGraph canZoom=\"true\" timeEnd=\"4600\" timeStart=\"1000\" xStart=\"40\" "
              "xWidth=\"520\">\n"
              " <Part yHeight=\"100\" yStart=\"10\" />\n"
              " <Part yHeight=\"30\" yStart=\"130\" />\n"
              "</CartesianGraph>\n");

    // For a table the same four numbers are xStart, xWidth, span and usedLength. The element's own
    // attributes change too, to yStart and yHeight, and members that were not set are written as 0
    // or false.
    grapher::GraphInfo table;
    table.tabular = true;
    table.parts = {{5, 50, 86400, 70}};
    // Empties the stream; otherwise the next comparison would still see the XML written before.
    out.str("");
    graphimage::writeObjectXml(out, tqlquery::Object(*graphimage::describeLayout(table)), 0);
    EXPECT_EQ(out.str(),
              "<TabularGraph canZoom=\"false\" timeEnd=\"0\" timeStart=\"0\" yHeight=\"0\" "
              "yStart=\"0\">\n"
              " <Part span=\"86400\" usedLength=\"70\" xStart=\"5\" xWidth=\"50\" />\n"
              "</TabularGraph>\n");

    // The value would close its attribute and its element if it were written as it stands. This
    // object has an id, which is written as an attribute, while the layout objects above show
    // none.
    test::O hostile("Part", "1.5");
    hostile.text("note", "\"><script>x</script>");
    out.str("");
    graphimage::writeObjectXml(out, tqlquery::Object(hostile.message()), 2);
    EXPECT_EQ(out.str(),
              "  <Part id=\"1.5\" note=\"&quot;&gt;&lt;script&gt;x&lt;/script&gt;\" />\n");
}

}  // namespace
