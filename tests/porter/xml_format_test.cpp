// The document's texts: escapes both ways, the time format, the enumeration
// mask and the name tables with their errors.
#include "porter/xml_format.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "porter/base64.h"

namespace porter {
namespace {

template <typename E, typename F>
std::string raised(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.toString();
    }
    return "(nothing raised)";
}

TEST(XmlFormat, EscapesRoundTrip) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    for (const Case& c : std::vector<Case>{
             {"a<b & \"c\"\n", "a&#60;b &#38; &#34;c&#34;&#10;"},
             {"\xff", "&#255;"},
             {"it's >", "it's &#62;"},
             {"\t\r\x01", "&#9;&#13;&#1;"},
             // UTF-8 passes byte by byte.
             {"\xc3\xa9t\xc3\xa9", "&#195;&#169;t&#195;&#169;"},
             {"", ""},
             {std::string("\0x", 2), "&#0;x"},
         }) {
        EXPECT_EQ(xmlEscape(c.text), c.escaped);
        EXPECT_EQ(xmlUnescape(c.escaped), c.text) << c.escaped;
    }
    // Every byte survives.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(xmlUnescape(xmlEscape(all)), all);
    EXPECT_EQ(xmlEscape(all).find_first_of("<>\""), std::string::npos);
}

TEST(XmlFormat, UnescapeReadsAnyMarkAndRefusesTheRest) {
    EXPECT_EQ(xmlUnescape("&#65;"), "A");
    EXPECT_EQ(xmlUnescape("&x65;"), "A");
    EXPECT_EQ(xmlUnescape("x&#66"), "xB");  // a reference that runs to the end
    EXPECT_EQ(raised<error::EParseError>([] { xmlUnescape("&amp;"); }), "Error parsing: \"mp\"");
    EXPECT_EQ(raised<error::EFatal>([] { xmlUnescape("ab&#123456789;"); }),
              "Tried to decode characted of length greater than 8\nfirst chars are: 'ab'");
    EXPECT_EQ(raised<error::EParseError>([] { xmlUnescape("&#256;"); }),
              "Character value out of range");
    EXPECT_EQ(raised<error::EParseError>([] { xmlUnescape("&#-1;"); }),
              "Character value out of range");
    EXPECT_EQ(raised<error::EParseError>([] { xmlUnescape("&;"); }), "Error parsing: \"\"");
}

TEST(XmlFormat, TimeFormat) {
    EXPECT_EQ(iso_time2str(0), "1970-01-01-T00:00:00");
    EXPECT_EQ(iso_time2str(1267448709), "2010-03-01-T13:05:09");
    EXPECT_EQ(iso_str2time("2010-03-01-T13:05:09"), 1267448709);
    // The separators are not looked at.
    EXPECT_EQ(iso_str2time("2010x03x01xx13x05x09"), 1267448709);
    for (const char* outOfRange :
         {"2010-13-01-T00:00:00", "1899-01-01-T00:00:00", "2010-01-32-T00:00:00",
          "2010-01-01-T24:00:00", "2010-01-01-T00:60:00", "2010-01-01-T00:00:62"})
        EXPECT_EQ(iso_str2time(outOfRange), 0) << outOfRange;
    for (const char* badLength : {"2010-03-01T13:05:09", "2010-03-01-T13:05:090", ""})
        EXPECT_EQ(raised<error::EParseError>([&] { iso_str2time(badLength); }),
                  "string not in iso_format");
    EXPECT_EQ(raised<error::EParseError>([] { iso_str2time("20x0-03-01-T13:05:09"); }),
              "Error parsing: \"20x0\"");
}

TEST(XmlFormat, MaskAndNames) {
    EXPECT_EQ(maskText(0x29), "0.3.5");
    EXPECT_EQ(maskText(0), "");
    EXPECT_EQ(maskFromText("0.3.5"), 0x29u);
    EXPECT_EQ(maskFromText(""), 0u);
    EXPECT_EQ(maskFromText(maskText(0xFFFFFFFF)), 0xFFFFFFFFu);
    EXPECT_EQ(raised<error::EFatal>([] { maskFromText("1.32"); }),
              "Error: got enum values data bigger that 31");
    for (uint32_t a = 0; a <= 19; ++a) EXPECT_EQ(str2attrib(attrib2str(a)), a);
    EXPECT_EQ(attrib2str(19), "mask");
    EXPECT_EQ(raised<error::EFatal>([] { attrib2str(20); }),
              "Got unknown attrib type in attrib2str: 20");
    EXPECT_EQ(raised<error::EFatal>([] { str2attrib("Id"); }),
              "Got unknown attrib type in str2attrib: Id");
    for (int32_t t = 0; t <= 6; ++t) EXPECT_EQ(dataTypeFromName(dataTypeName(t)), t);
    EXPECT_EQ(dataTypeName(4), "incidents");
    EXPECT_EQ(raised<error::EParseError>([] { dataTypeName(7); }),
              "Tried to get name of invalid datatype: 7");
    EXPECT_EQ(raised<error::EParseError>([] { dataTypeFromName("Enum"); }),
              "Tried to get datatype of invalid name: Enum");
}

TEST(XmlFormat, Base64) {
    for (const std::string& text : {std::string(), std::string("f"), std::string("fo"),
                                    std::string("foo"), std::string("foob\xff\x00", 6)}) {
        const std::vector<uint8_t> bytes(text.begin(), text.end());
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    }
    EXPECT_EQ(base64Encode({'f', 'o'}), "Zm8=");
    for (const char* bad : {"Zm8", "Z=8=", "Zm=8", "Zm8=Zm8=", "Zm8*"})
        EXPECT_EQ(raised<error::EParseError>([&] { base64Decode(bad); }), "Malformed Base64 text")
            << bad;
}

}  // namespace
}  // namespace porter
