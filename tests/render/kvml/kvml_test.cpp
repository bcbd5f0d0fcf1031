/*
 * Runs small kvml texts through the HTML conversion, the text conversion and the syntax check, and
 * fixes what comes out. The tables of well-formed and faulty input send each row through the three
 * functions, so these cannot drift apart on what they accept. Both conversions append to the
 * caller's string, and a fault leaves there what was written before it. The remaining tests cover
 * link targets, the choice of URLs that become anchors, and the escaping functions.
 */
#include "render/kvml/kvml.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"

namespace {

struct Converted {
    std::string kvml;
    std::string html;
    std::string text;
};

TEST(Kvml, ConvertsToHtmlAndText) {
    // In plain text an hr tag becomes a line of 72 dashes with a line break on either side.
    const std::string rule(72, '-');
    // Plain text shows b, and u as well, by upper case for ASCII letters; the byte \xe9 is left as
    // it is. Nesting counts: in <b><b>x</b>y</b> the y is still inside one b after the inner tag
    // closes, so the result is XY. Outside links a carriage return is dropped and a line feed
    // alone makes the break.
    for (const Converted& c : {
             Converted{"", "", ""},
             Converted{"plain > \"quoted\" 'text'", "plain > \"quoted\" 'text'",
                       "plain > \"quoted\" 'text'"},
             Converted{"one\r\ntwo", "one<br>\ntwo", "one\ntwo"},
             Converted{"one\ntwo", "one<br>\ntwo", "one\ntwo"},
             Converted{"one\rtwo", "onetwo", "onetwo"},
             Converted{"<b>Bold</b> rest", "<b>Bold</b> rest", "BOLD rest"},
             Converted{"<b>a<i>b</i>c</b>d", "<b>a<i>b</i>c</b>d", "ABCd"},
             Converted{"<u >x</u  >", "<u>x</u>", "X"},
             Converted{"<b><b>x</b>y</b>", "<b><b>x</b>y</b>", "XY"},
             Converted{"<b>\xe9t\xe9</b>", "<b>\xe9t\xe9</b>", "\xe9T\xe9"},
             Converted{"a<hr>b", "a<hr>b", "a\n" + rule + "\nb"},
             Converted{"<hr  >", "<hr>", "\n" + rule + "\n"},
             Converted{"<link url=\"http://h/?a=1&b=2\">",
                       "<a href=\"http://h/?a=1&amp;b=2\">http://h/?a=1&amp;b=2</a>",
                       "http://h/?a=1&b=2"},
             // Apostrophes may hold double quotes, and blanks around "=" pass.
             Converted{"<link url = 'https://h/\"x\"' >",
                       "<a href=\"https://h/&quot;x&quot;\">https://h/&quot;x&quot;</a>",
                       "https://h/\"x\""},
             Converted{"<link url=\"h<x>\">", "<a href=\"h&lt;x&gt;\">h&lt;x&gt;</a>", "h<x>"},
             Converted{"<link url='a\r\nb'>", "<a href=\"a&#13;&#10;b\">a<BR>\nb</a>",
                       "a\r\nb"},
             Converted{"<b><link url='mailto:x@y'></b>",
                       "<b><a href=\"mailto:x@y\">mailto:x@y</a></b>", "mailto:x@y"},
         }) {
        // Text already in the string must survive, which shows that the conversions append and do
        // not overwrite.
        std::string html = "kept:";
        kvml::toHtml(html, c.kvml, "");
        EXPECT_EQ(html, "kept:" + c.html) << c.kvml;
        std::string text = "kept:";
        kvml::toText(text, c.kvml);
        EXPECT_EQ(text, "kept:" + c.text) << c.kvml;
        EXPECT_NO_THROW(kvml::checkSyntax(c.kvml));
    }
}

TEST(Kvml, LinkTargetPrecedesHref) {
    std::string html;
    kvml::toHtml(html, "<link url='ftp://h/f'>", "_blank");
    EXPECT_EQ(html, "<a target=\"_blank\" href=\"ftp://h/f\">ftp://h/f</a>");
    // Without this the second link would be appended to the first.
    html.clear();
    kvml::toHtml(html, "<link url='x'>", "a\"b");
    EXPECT_EQ(html, "<a target=\"a&quot;b\" href=\"x\">x</a>");
}

// A link that could run script in the reader's browser is shown as text.
TEST(Kvml, OnlyHarmlessSchemesBecomeAnchors) {
    struct Url {
        std::string url;
        bool anchor;
    };
    // The scheme is compared without regard to case, and leading blanks or control characters, or
    // a tab or line feed inside the word, do not hide it. A colon after a question mark or a hash
    // does not make a scheme, so page.html?x=a:b stays an anchor.
    for (const Url& u : {
             Url{"http://h", true},
             Url{"HTTPS://h", true},
             Url{"ftp://h", true},
             Url{"mailto:a@b", true},
             Url{"page.html?x=a:b", true},
             Url{"/cgi/view#a:b", true},
             Url{"", true},
             Url{"javascript:alert(1)", false},
             Url{"JavaScript:alert(1)", false},
             Url{" \x01javascript:alert(1)", false},
             Url{"java\tscr\nipt:alert(1)", false},
             Url{"data:text/html,<script>", false},
             Url{"vbscript:x", false},
         }) {
        EXPECT_EQ(kvml::isSafeLinkUrl(u.url), u.anchor) << u.url;
    }
    std::string html;
    // A refused URL raises no fault: its escaped text is written without an a element, and the
    // target goes unused.
    kvml::toHtml(html, "<link url='javascript:alert(\"x\")'>", "_blank");
    EXPECT_EQ(html, "javascript:alert(&quot;x&quot;)");
}

struct Fault {
    std::string kvml;
    std::string message;
    std::string htmlBefore;  // what the HTML conversion appended before the fault
};

TEST(Kvml, FaultsRaiseTheirMessage) {
    // Output before a fault depends on when the tag is written. A known tag is appended before its
    // closing bracket is looked for, so "<b x>" leaves "<b>", while an unknown name leaves
    // nothing. Names are case-sensitive, and a tag left open is reported by the innermost name:
    // "<i><u>x" names u. A missing closing quote makes the value run to the end of the text, and
    // the link is still written.
    for (const Fault& f : {
             Fault{"a & b", "& (ampersand) not allowed", "a "},
             Fault{"<b>x</i>", "Mismatched tags", "<b>x"},
             Fault{"</b>", "Mismatched tags", ""},
             Fault{"<i><b>x</i></b>", "Mismatched tags", "<i><b>x"},
             Fault{"<hr></hr>", "Mismatched tags", "<hr>"},
             Fault{"<b></>", "Mismatched tags", "<b>"},
             Fault{"<b>x", "Unterminated b-tag", "<b>x"},
             Fault{"<i><u>x", "Unterminated u-tag", "<i><u>x"},
             Fault{"<B>", "Unrecognized tag: B", ""},
             Fault{"<bold>", "Unrecognized tag: bold", ""},
             Fault{"< b>", "Unrecognized tag: ", ""},
             Fault{"<", "Unrecognized tag: ", ""},
             Fault{"<hr/>", "Improperly terminated tag", "<hr>"},
             Fault{"<b x>", "Improperly terminated tag", "<b>"},
             Fault{"<b", "Improperly terminated tag", "<b>"},
             Fault{"<link href='x'>", "Unrecognized attribute to link: href", ""},
             Fault{"<link>", "Unrecognized attribute to link: ", ""},
             Fault{"<link url>", "Expected = after url", ""},
             Fault{"<link url", "Expected = after url", ""},
             Fault{"<link url=x>", "Expected \" after =", ""},
             Fault{"<link url=", "Expected \" after =", ""},
             Fault{"<link url=\"x'>", "Improperly quoted attribute", "<a href=\"x&#39;&gt;\">x&#39;&gt;</a>"},
             Fault{"<link url='x' y>", "Improperly terminated tag", "<a href=\"x\">x</a>"},
         }) {
        std::string html;
        try {
            kvml::toHtml(html, f.kvml, "");
            ADD_FAILURE() << "no fault in " << f.kvml;
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.message(), f.message) << f.kvml;
        }
        // Checked after the catch because the conversion does not roll back: a caller that catches
        // the error still holds the partial output.
        EXPECT_EQ(html, f.htmlBefore) << f.kvml;
        std::string text;
        EXPECT_THROW(kvml::toText(text, f.kvml), error::EParseError) << f.kvml;
        EXPECT_THROW(kvml::checkSyntax(f.kvml), error::EParseError) << f.kvml;
    }
}

TEST(HtmlEscapes, EscapeMarkupQuotesAndControls) {
    EXPECT_EQ(kvml::escapeHtml("\"&<>\t'\x7f\xe9"), "&quot;&amp;&lt;&gt;&#9;&#39;\x7f\xe9");
    // The length is passed since the text begins with a zero byte, where a plain C string would
    // end.
    EXPECT_EQ(kvml::escapeHtml(std::string("\0\r\n", 3)), "&#0;&#13;&#10;");
    // Here a line feed becomes <BR> plus a line feed and a carriage return vanishes, whereas
    // escapeHtml() turns both into numeric references. The tab is a reference in either.
    EXPECT_EQ(kvml::escapeHtmlLines("a\r\nb\rc\td"), "a<BR>\nbc&#9;d");
    EXPECT_EQ(kvml::escapeHtmlLines("\r"), "");
    // The result carries its own surrounding double quotes; both kinds of quote inside are
    // escaped.
    EXPECT_EQ(htmlQuote("a'b\"c"), "\"a&#39;b&quot;c\"");
    EXPECT_EQ(htmlQuote(""), "\"\"");
}

}  // namespace
