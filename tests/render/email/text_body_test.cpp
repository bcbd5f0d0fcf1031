/*
 * Pins mail bodies to exact output, first the line reflow alone, then whole bodies. The reflow
 * tests push text through the stream buffer and compare the wrapped result. The body tests add
 * quoted-printable encoding: plain text goes through both steps, HTML through the encoder only. A
 * change in wrapping can therefore show in the plain-text body test as well.
 */
#include "render/email/text_body.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

std::string reflowed(const std::string& text) {
    std::ostringstream out;
    {
        // The inner scope destroys the buffer before out is read, so text held back until then,
        // such as a last word, is included. Nothing here flushes the stream by hand.
        email::LinebreakStreambuf reflow(out);
        std::ostream in(&reflow);
        in << text;
    }
    return out.str();
}

std::string repeat(const std::string& word, int count, const std::string& separator = " ") {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? separator : "") + word;
    return out;
}

struct Reflow {
    const char* label;
    std::string in;
    std::string out;
};

TEST(LinebreakStreambuf, ReflowsAtSeventyCodePoints) {
    const std::string nine = "abcdefghi";
    const std::string umlauts = repeat("\xc3\xa4", 9, "");  // nine code points, 18 bytes
    // Seven words of nine take 7 * 9 + 6 = 69 code points; an eighth would make 79, so it wraps.
    // With umlauts the same 69 code points are 132 bytes.
    for (const Reflow& c : std::vector<Reflow>{
             {"eight words of nine letters", repeat(nine, 8), repeat(nine, 7) + "\n" + nine},
             {"71 characters without a blank", std::string(71, 'x'), std::string(71, 'x')},
             {"a word longer than a line stands alone", "a " + std::string(80, 'y') + " b",
              "a\n" + std::string(80, 'y') + "\nb"},
             {"exactly 70 stays", std::string(60, 'x') + " " + nine,
              std::string(60, 'x') + " " + nine},
             {"CR LF becomes LF", "a\r\nb", "a\nb"},
             {"trailing blanks vanish, leading stay", "a  \n  b\t \n", "a\n  b\n"},
             {"blanks at the end vanish", "a b   ", "a b"},
             {"the line length starts again after a line feed",
              repeat(nine, 7) + "\n" + repeat(nine, 7), repeat(nine, 7) + "\n" + repeat(nine, 7)},
             {"code points count, not bytes", repeat(umlauts, 7), repeat(umlauts, 7)},
             {"eight words of umlauts wrap", repeat(umlauts, 8),
              repeat(umlauts, 7) + "\n" + umlauts},
             {"empty", "", ""},
         }) {
        EXPECT_EQ(reflowed(c.in), c.out) << c.label;
    }
}

std::string contentOf(email::TextMimeBody& body) {
    std::ostringstream out;
    std::string stem = "1";
    int32_t counter = 1;
    body.write(out, stem, counter);
    return out.str();
}

TEST(TextMimeBody, PlainTextIsReflowedAndQuotedPrintable) {
    const std::string nine = "abcdefghi";
    email::TextMimeBody body(repeat(nine, 8) + "\r\nx=y", "text/plain");
    EXPECT_EQ(body.transferEncoding(), "quoted-printable");
    EXPECT_EQ(body.disposition(), "");
    std::string stem = "1";
    int32_t counter = 1;
    EXPECT_EQ(body.contentType(stem, counter), "text/plain;\r\n\tcharset=\"UTF-8\"");
    // The CR LF turns into LF in the reflow and is CR LF again after encoding; the last line has
    // no line feed and so ends in a soft break.
    EXPECT_EQ(contentOf(body), repeat(nine, 7) + "\r\n" + nine + "\r\nx=3Dy=\r\n");
}

TEST(TextMimeBody, HtmlGoesInUnchanged) {
    // With "<p>" in front, the 72 letters make 75 characters, so the soft break falls right before
    // the blanks.
    const std::string line = std::string(72, 'x') + "   \n";
    email::TextMimeBody body("<p>" + line + "</p>", "text/html");
    std::string stem = "1";
    int32_t counter = 1;
    EXPECT_EQ(body.contentType(stem, counter), "text/html;\r\n\tcharset=\"UTF-8\"");
    // Not reflowed: the long line is only broken softly by the encoder, and
    // the blanks before the line end survive (escaped).
    EXPECT_EQ(contentOf(body), "<p>" + std::string(72, 'x') + "=\r\n  =20\r\n</p>=\r\n");
}

}  // namespace
