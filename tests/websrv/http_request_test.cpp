/*
 * Feeds raw request bytes to a Request and checks either the exact error that comes out or the
 * fields, body and leftover bytes the parser ends up with. Refusals are rows of tables: one
 * parameterised test pushes each through feedAll, which turns a thrown invalid_http_error into a
 * plain value to compare. Accepted input is checked through the accessors of the same Request
 * after the last feed. A Request carries its state from one feed to the next, so tests that need a
 * clean start make a new one. Error texts are mostly compared to the letter, so a reworded message
 * must be changed here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websrv/request.h"

namespace {

using http::invalid_http_error;
using http::Method;
using http::Request;

// Feeds the whole text; the status and text of the error, or 0 and "".
struct Outcome {
    uint32_t status = 0;
    std::string text;
};

// Takes the Request by reference, so a test can call this several times to deliver one request in
// pieces and then look at what was parsed, even after a refusal. An exception of another type is
// not caught and fails the test.
Outcome feedAll(Request& r, const std::string& bytes) {
    try {
        r.feed(bytes);
    } catch (const invalid_http_error& e) {
        return {e.status(), e.text()};
    }
    // Status 0 says only that nothing was refused. Input that stops in the middle of a body gives
    // it too, which is why tests of accepted requests also ask bodyComplete().
    return {};
}

// One refused input. The name becomes part of the test's name, so it must be unique within its
// table and hold only letters, digits and underscores. The input is a std::string, not a C string,
// so that it can carry a NUL byte.
struct Rejected {
    const char* name;
    std::string input;
    uint32_t status;
    std::string text;
};

// Shared by the three tables below; a new group of refusals needs only another instantiation, with
// a prefix of its own.
class RequestRejects : public ::testing::TestWithParam<Rejected> {};

// An input that is accepted by mistake shows up as status 0 and an empty text, which no row
// expects, so the test needs no separate check that an error was thrown.
TEST_P(RequestRejects, WithStatusAndText) {
    Request r;
    const Outcome o = feedAll(r, GetParam().input);
    EXPECT_EQ(o.status, GetParam().status);
    EXPECT_EQ(o.text, GetParam().text);
}

// A valid Host field without the blank line that ends the header. Rows add it so that the parser
// gets past the missing-host check and reaches the rule under test; each row must supply the rest
// of the header itself.
const std::string kHost = "Host: h\r\n";

// Many inputs stop right after the offending line, since the error must come then and not at the
// end of the header. Where two things are wrong the row fixes which is reported: "FETCH /
// HTTP/1.0" is a 501 for the method, not a 505 for the version. Limits are tried just past the
// edge: port 65536, and a Content-Length of 16777217, which is 16 * 1024 * 1024 + 1. Chunk size
// ffffffff fits in 32 bits and is a 413, while 1ffffffff does not fit and is a 400. The overlong
// request line and header have no line end, so the limits must also hold for a line still being
// received.
INSTANTIATE_TEST_SUITE_P(
    Parser, RequestRejects,
    ::testing::Values(
        Rejected{"TwoFields", "GET /\r\n", 400, "Unable to parse request line: GET /"},
        Rejected{"FourFields", "GET  / HTTP/1.1 x\r\n", 400,
                 "Unable to parse request line: GET  / HTTP/1.1 x"},
        Rejected{"OnlyBlanks", "   \r\n", 400, "Unable to parse request line:    "},
        Rejected{"LeadingSpace", " GET /favicon.ico HTTP/1.1\r\n", 400,
                 "Unable to parse request line:  GET /favicon.ico HTTP/1.1"},
        Rejected{"LeadingTab", "\tGET /favicon.ico HTTP/1.1\r\n", 400,
                 "Control character in request line: \\tGET /favicon.ico HTTP/1.1"},
        Rejected{"LowerCaseMethod", "get / HTTP/1.1\r\n", 501, "Unsupported method: get"},
        Rejected{"MethodBeforeVersion", "FETCH / HTTP/1.0\r\n", 501, "Unsupported method: FETCH"},
        Rejected{"Version10", "GET / HTTP/1.0\r\n", 505, "Unsupported HTTP version: 1.0"},
        Rejected{"LowerCaseProtocol", "GET / http/1.1\r\n", 501, "Unknown protocol: http"},
        Rejected{"VersionNotNumber", "GET / HTTP/1.x\r\n", 400,
                 "Unable to parse protocol version: Error parsing: \"x\""},
        Rejected{"VersionThreeParts", "GET / HTTP/1.1.1\r\n", 505,
                 "Unsupported HTTP version: 1.1.1"},
        Rejected{"ProtocolOnePart", "GET / HTTP\r\n", 400, "Unable to parse protocol type: HTTP"},
        Rejected{"FtpScheme", "GET ftp://h/p HTTP/1.1\r\n", 501, "Unknown protocol: ftp"},
        Rejected{"BadPort", "GET http://h:x/p HTTP/1.1\r\n", 400, "Unable to parse port number"},
        Rejected{"PortTooLarge", "GET http://h:65536/p HTTP/1.1\r\n", 400,
                 "Unable to parse port number"},
        Rejected{"PortZero", "GET http://h:0/p HTTP/1.1\r\n", 400, "Unable to parse port number"},
        Rejected{"BadEscape", "GET /a%2 HTTP/1.1\r\n", 400, "Unable to parse requested path"},
        Rejected{"NoHost", "GET / HTTP/1.1\r\n\r\n", 400,
                 "When using HTTP 1.1 the hostname must be specified in the header."},
        Rejected{"NoHostAbsolute", "GET http://h/ HTTP/1.1\r\n\r\n", 400,
                 "When using HTTP 1.1 the hostname must be specified in the header."},
        Rejected{"EmptyHost", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 400,
                 "When using HTTP 1.1 the hostname must be specified in the header."},
        Rejected{"HostList", "GET / HTTP/1.1\r\nHost: x, y\r\n\r\n", 400,
                 "More than one Host field"},
        Rejected{"HostPortBad", "GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", 400,
                 "Invalid header (Error parsing: \"b\")"},
        Rejected{"HostPortZero", "GET / HTTP/1.1\r\nHost: a:0\r\n\r\n", 400,
                 "Invalid header (Port out of range: 0)"},
        Rejected{"HostPortTooLarge", "GET / HTTP/1.1\r\nHost: a:65536\r\n\r\n", 400,
                 "Invalid header (Port out of range: 65536)"},
        Rejected{"ChunkExtension",
                 "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\n", 400,
                 "Unable to read chunk size:Unexpected character: \";\" in hex string "
                 "\"5;x=y\""},
        Rejected{"ChunkSizeEmpty",
                 "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n\n", 400,
                 "Unable to read chunk size: empty"},
        Rejected{
            "ChunkNotClosed",
            "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n",
            400, "Unexpected data at end of chunk: \"X\""},
        Rejected{"ChunkBeyond32Bits",
                 "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n1ffffffff\r\n",
                 400, "Unable to read chunk size:Value \"1ffffffff\" out of range"},
        Rejected{"ChunkOver16MiB",
                 "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\nffffffff\r\n",
                 413, "Request body too large"},
        // Framing that a proxy in front could read otherwise: each would let
        // a body pass as a request of its own.
        Rejected{"BlankBeforeColon", "POST / HTTP/1.1\r\n" + kHost + "Content-Length : 40\r\n\r\n",
                 400, "Blank in header field name"},
        Rejected{"TabInName", "GET / HTTP/1.1\r\n" + kHost + "X\tY: 1\r\n\r\n", 400,
                 "Blank in header field name"},
        Rejected{"FieldWithoutColon", "GET / HTTP/1.1\r\n" + kHost + "junk\r\n\r\n", 400,
                 "Header field without a colon"},
        Rejected{"TwoTransferEncodings",
                 "POST / HTTP/1.1\r\n" + kHost +
                     "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
                 400, "More than one Transfer-Encoding field"},
        Rejected{"CodingListEndingInChunked",
                 "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501,
                 "Unsupported transfer coding: gzip, chunked"},
        Rejected{"UnknownCoding",
                 "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: identity\r\n\r\n", 501,
                 "Unsupported transfer coding: identity"},
        Rejected{"ChunkedWithBlank",
                 "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked \r\n\r\n", 501,
                 "Unsupported transfer coding: chunked "},
        Rejected{"ChunkSizeOnlyCarriageReturn",
                 "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n\r\r\n", 400,
                 "Unable to read chunk size:Unexpected character: \"\\r\" in hex string "
                 "\"\\r\""},
        Rejected{"ChunkSizeLeadingBlank",
                 "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n 5\r\n", 400,
                 "Unable to read chunk size:Unexpected character: \" \" in hex string \" 5\""},
        Rejected{"ChunkSizeHexPrefix",
                 "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n0x5\r\n", 400,
                 "Unable to read chunk size:Unexpected character: \"x\" in hex string \"0x5\""},
        Rejected{"ChunkSizeNegative",
                 "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n-1\r\n", 400,
                 "Unable to read chunk size:Unexpected character: \"-\" in hex string \"-1\""},
        Rejected{
            "TrailerWithoutColon",
            "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n0\r\njunk\r\n\r\n",
            400, "Header field without a colon"},
        Rejected{"LengthWithChunked",
                 "POST / HTTP/1.1\r\n" + kHost +
                     "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
                 400, "Content-Length together with chunked transfer coding"},
        Rejected{"LengthNotNumber", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 5x\r\n\r\n",
                 400, "Invalid Content-Length: 5x"},
        Rejected{"LengthTwice",
                 "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
                 400, "Invalid Content-Length: 5, 6"},
        Rejected{"LengthOver16MiB",
                 "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 16777217\r\n\r\n", 413,
                 "Request body too large"},
        Rejected{"RequestLineOver8KiB", "GET /" + std::string(8200, 'a'), 414,
                 "Request line too long"},
        Rejected{"HeaderOver64KiB", "GET / HTTP/1.1\r\n" + kHost + "X: " + std::string(70000, 'a'),
                 431, "Request header too large"},
        Rejected{"HeaderOver100Fields",
                 [] {
                     // The 101 lines come to 799 bytes (10 of 7, 90 of 8 and one of 9, plus the
                     // request line), far below the size limit for a header, so it is the number
                     // of fields that trips. There is no blank line either, so the count is
                     // checked before the header ends and before the Host field is missed.
                     std::string s = "GET / HTTP/1.1\r\n";
                     for (int i = 0; i < 101; ++i) s += "X" + std::to_string(i) + ": v\r\n";
                     return s;
                 }(),
                 431, "Too many header fields"}),
    [](const auto& info) { return std::string(info.param.name); });

// Field lines that a proxy in front could end, or name, otherwise than the
// server: a NUL, a CR that does not end the line, any other control byte
// but a tab, and a name that is not a token each refuse the request, in the
// header, in a continued line and in a chunked body's trailer alike.
const std::string kControl = "Control character in header field";
// Refused names that hold no control byte and no blank; those two have texts of their own, so a
// row here also shows which check comes first.
const std::string kNotToken = "Header field name is not a token";
// Ends right after the Host field, so a row appends its own field line and then the blank line.
const std::string kPost = "POST / HTTP/1.1\r\n" + kHost;

// Inputs with a NUL give their length, because a plain literal would end at the NUL:
// "Content-Length" is 14 bytes, the NUL 1, ": 5" 3 and the two line ends 4, together 22. Some
// literals are split after a hex escape, since "\x0b5" would be read as one longer escape. The row
// with a continued line expects the control-character text, so that check wins over the refusal of
// folded lines. In "b\r\r\n" just one CR belongs to the line end and the other counts as a control
// byte.
INSTANTIATE_TEST_SUITE_P(
    FieldLines, RequestRejects,
    ::testing::Values(
        Rejected{"NulInName", kPost + std::string("Content-Length\0: 5\r\n\r\n", 22), 400,
                 kControl},
        Rejected{"NulInValue", kPost + std::string("X-A: a\0b\r\n\r\n", 12), 400, kControl},
        Rejected{"BareCarriageReturnInValue", kPost + "X-A: b\rContent-Length: 5\r\n\r\nhello", 400,
                 kControl},
        Rejected{"BareCarriageReturnInName", kPost + "X\rY: 1\r\n\r\n", 400, kControl},
        Rejected{"TwoCarriageReturnsBeforeTheLineFeed", kPost + "X-A: b\r\r\n\r\n", 400, kControl},
        Rejected{"CarriageReturnLineEndInside", kPost + "X-A: b\r\r\nContent-Length: 5\r\n\r\n",
                 400, kControl},
        Rejected{"Escape", kPost + "X-A: a\x1b[2Jb\r\n\r\n", 400, kControl},
        Rejected{"Delete", kPost + "X-A: a\x7f\r\n\r\n", 400, kControl},
        Rejected{"VerticalTab",
                 kPost + "X-A:\x0b"
                         "5\r\n\r\n",
                 400, kControl},
        Rejected{"FormFeedInName", kPost + "Content-Length\x0c: 5\r\n\r\n", 400, kControl},
        Rejected{"ControlInAContinuedLine",
                 kPost + "X-A: a\r\n \x01"
                         "b\r\n\r\n",
                 400, kControl},
        Rejected{"ControlInATrailer",
                 kPost + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-A: a\x01\r\n\r\n", 400,
                 kControl},
        Rejected{"EmptyName", kPost + ": 5\r\n\r\n", 400, kNotToken},
        Rejected{"ParenthesisInName", kPost + "Content-Length(a): 5\r\n\r\n", 400, kNotToken},
        Rejected{"QuoteInName", kPost + "Content-Length\": 5\r\n\r\n", 400, kNotToken},
        Rejected{"SlashInName", kPost + "Content/Length: 5\r\n\r\n", 400, kNotToken},
        Rejected{"EqualsInName", kPost + "Content-Length=5: 5\r\n\r\n", 400, kNotToken},
        Rejected{"BracketInName", kPost + "[Content-Length]: 5\r\n\r\n", 400, kNotToken},
        Rejected{"EightBitByteInName", kPost + "Content-L\xe9ngth: 5\r\n\r\n", 400, kNotToken}),
    [](const auto& info) { return std::string(info.param.name); });

// The request line is held to the field lines' rule: any control byte but
// the CR that ends it, in the target or between the fields, refuses it (a
// proxy that ends a line at a bare CR would read the rest as a field line),
// and the error quotes it escaped.
const std::string kLineControl = "Control character in request line: ";

// The escaped form depends on the byte: CR and tab become \r and \t, others three octal digits, so
// 0x1b is quoted as \033, 0x7f as \177 and NUL as \000. The NUL row again gives its length: 21
// bytes before the NUL, the NUL itself, 9 for the version with its blank and 2 for the line end
// make 33. The last two rows concern the Host field: it may appear once, whatever the case of its
// name and even if both values are equal.
INSTANTIATE_TEST_SUITE_P(
    RequestLine, RequestRejects,
    ::testing::Values(
        Rejected{"BareCarriageReturnInTarget",
                 "POST /index.cgi?path=1\rX HTTP/1.1\r\n" + kHost + "\r\n", 400,
                 kLineControl + "POST /index.cgi?path=1\\rX HTTP/1.1"},
        Rejected{"NulInTarget", std::string("GET /index.cgi?path=1\0 HTTP/1.1\r\n", 33) + kHost,
                 400, kLineControl + "GET /index.cgi?path=1\\000 HTTP/1.1"},
        Rejected{"EscapeInTarget", "GET /index.cgi?path=\x1b[31m HTTP/1.1\r\n" + kHost, 400,
                 kLineControl + "GET /index.cgi?path=\\033[31m HTTP/1.1"},
        Rejected{"TabInTarget", "GET /index.cgi?a\tb HTTP/1.1\r\n" + kHost, 400,
                 kLineControl + "GET /index.cgi?a\\tb HTTP/1.1"},
        Rejected{"TabBetweenFields", "GET\t/ HTTP/1.1\r\n" + kHost, 400,
                 kLineControl + "GET\\t/ HTTP/1.1"},
        Rejected{"DeleteInTarget", "GET /a\x7f HTTP/1.1\r\n" + kHost, 400,
                 kLineControl + "GET /a\\177 HTTP/1.1"},
        Rejected{"TwoCarriageReturnsAtTheEnd", "GET /index.cgi HTTP/1.1\r\r\n" + kHost, 400,
                 kLineControl + "GET /index.cgi HTTP/1.1\\r"},
        Rejected{"TwoHostFields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
                 "More than one Host field"},
        Rejected{"TwoEqualHostFields", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400,
                 "More than one Host field"}),
    [](const auto& info) { return std::string(info.param.name); });

// What an error quotes of a client's text is a short escaped prefix: a
// client that sends a field of 60 kB gets a line of a few hundred bytes.
TEST(Parser, ErrorsQuoteAShortPrefixOfTheClientsText) {
    // 60000 bytes stay under the header's size limit, and the 8000 used for request lines under
    // that line's limit. Longer texts would be refused for their size and never reach the errors
    // that quote them.
    const std::string longText(60000, 'x');
    // Each start is the fixed part of the message; what follows it is the client's text, which is
    // not compared in full.
    const struct {
        const char* what;
        std::string input;
        std::string start;
    } cases[] = {
        {"transfer coding",
         "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: " + longText + "\r\n\r\n",
         "Unsupported transfer coding: "},
        {"content length",
         "POST / HTTP/1.1\r\n" + kHost + "Content-Length: " + longText + "\r\n\r\n",
         "Invalid Content-Length: "},
        {"request line", "GET /" + std::string(8000, 'x') + " HTTP/1.1 x\r\n",
         "Unable to parse request line: "},
        {"method", std::string(8000, 'M') + " / HTTP/1.1\r\n", "Unsupported method: "},
        {"chunk size",
         "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n" +
             std::string(8000, 'f') + "\r\n",
         "Unable to read chunk size:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Request for each case, since the one before has been refused.
        Request r;
        const Outcome o = feedAll(r, c.input);
        EXPECT_NE(o.status, 0u);
        // Searching backwards from position 0 can match only at the very beginning, so this is a
        // test for a prefix.
        EXPECT_EQ(o.text.rfind(c.start, 0), 0u) << o.text.substr(0, 100);
        // The 40 leaves room for the three dots and for words that some errors put around the
        // quote, such as the 7 characters of 'Value "' and the 14 of '" out of range'. The inputs
        // are letters that need no escaping, so one byte quoted is one character here.
        EXPECT_LT(o.text.size(), c.start.size() + http::kMostQuotedBytes + 40) << o.text.size();
        // The dots mark a cut text. No input contains three dots in a row, so they can come only
        // from the shortening.
        EXPECT_NE(o.text.find("..."), std::string::npos);
    }
    // Control bytes in what is quoted are escaped, and a text within the
    // bound is quoted whole.
    EXPECT_EQ(http::clientText("a\x1b[2J\r\n"), "a\\033[2J\\r\\n");
    // So are the bytes above 0x7F, which are no text of a known coding here.
    EXPECT_EQ(http::clientText("/\xc3\xa4\x9b"
                               "1m\xff"),
              "/\\303\\244\\2331m\\377");
    // The two sides of the bound: 200 bytes are quoted whole, and of 201 the first 200 are kept
    // and the dots added, which makes 203 characters.
    EXPECT_EQ(http::clientText(std::string(200, 'y')), std::string(200, 'y'));
    EXPECT_EQ(http::clientText(std::string(201, 'y')), std::string(200, 'y') + "...");
}

// What a field line may hold: every token byte in a name, tabs and bytes
// above 127 in a value, a line ended by LF alone, and a block ended by a
// line of CRs.
TEST(Parser, FieldLinesThatAreAccepted) {
    // Header and body arrive in one feed. The line "\r\r\n" must end the header although a field
    // line with two CRs is refused: it holds nothing but CRs.
    Request r;
    ASSERT_EQ(feedAll(r,
                      "POST / HTTP/1.1\r\nHost: h\r\n"
                      "Az09!#$%&'*+-.^_`|~: v\r\n"
                      "X-A: a\tb \xe9\xff\r\n"
                      "X-B: c\n"
                      "Content-Length: 2\r\n"
                      "\r\r\n"
                      "ok")
                  .status,
              0u);
    // True only if the line of CRs was taken as the end of the header and the length of 2 was
    // applied to "ok".
    EXPECT_TRUE(r.bodyComplete());
    EXPECT_EQ(r.getHeader("Az09!#$%&'*+-.^_`|~"), "v");
    EXPECT_EQ(r.getHeader("X-A"), "a\tb \xe9\xff");
    EXPECT_EQ(r.getHeader("X-B"), "c");
    EXPECT_EQ(r.body(), "ok");
}

// A folded field line of a client is refused, in the header and in a
// trailer, wherever the fold stands (a proxy in front may read the
// continuation as a field of its own); a program's header keeps the
// continuation line as it came.
TEST(Parser, FoldedFieldLinesAreRefusedOfClientsAndJoinedOfPrograms) {
    // Every case but the first two hides something a lenient reader could take differently: a line
    // of blanks that is not the end of the header, a Content-Length in the continuation, a fold
    // before there is any field to continue, and a fold after the last chunk.
    const struct {
        const char* what;
        std::string request;
    } cases[] = {
        {"a tab", "GET / HTTP/1.1\r\n" + kHost + "X-A: a\r\n\tb\r\n\r\n"},
        {"blanks on both sides", "GET / HTTP/1.1\r\n" + kHost + "X-A: a\t \r\n \t\tb\r\n\r\n"},
        {"a line of blanks", "GET / HTTP/1.1\r\n" + kHost + "X-A: a\r\n\t\r\nX-B: 1\r\n\r\n"},
        {"a length behind the fold",
         "GET / HTTP/1.1\r\n" + kHost + "X-A: b\r\n Content-Length: 5\r\n\r\nhello"},
        {"the first field", "GET / HTTP/1.1\r\n Host: h\r\n\r\n"},
        {"a trailer", "POST / HTTP/1.1\r\n" + kHost +
                          "Transfer-Encoding: chunked\r\n\r\n0\r\nX-A: a\r\n b\r\n\r\n"},
    };
    for (const auto& c : cases) {
        Request r;
        const Outcome o = feedAll(r, c.request);
        EXPECT_EQ(o.status, 400u) << c.what;
        EXPECT_EQ(o.text, "Folded header field line") << c.what;
    }
    // The same kind of text read as a program's output, by readHeaderLines directly and not
    // through a Request. It returns true for this block, which includes its closing blank line.
    http::HeaderMap program;
    std::string lastName;
    std::string output = "X-A: a\t\r\n\tb\r\n\r\n";
    ASSERT_TRUE(http::readHeaderLines(output, program, lastName));
    // The line break goes and nothing is put in its place: "a\t" followed by "\tb" gives a, two
    // tabs, b. Blanks at the joint are neither trimmed nor folded into one.
    EXPECT_EQ(program.get("X-A"), "a\t\tb");
}

// Runs of blanks between the three fields count as one separator. The target names no host, so
// host and port of the URL come from the Host field. With neither a length nor a transfer coding
// the body is complete as soon as the header is, and without a Connection field the connection is
// kept.
TEST(Parser, RequestLineFieldsAndHost) {
    Request r;
    ASSERT_EQ(feedAll(r, "GET  /index.html   HTTP/1.1\r\nHost: a:8080\r\n\r\n").status, 0u);
    EXPECT_TRUE(r.headerParsed());
    EXPECT_TRUE(r.bodyComplete());
    EXPECT_EQ(r.method(), Method::GET);
    EXPECT_EQ(r.methodText(), "GET");
    EXPECT_EQ(r.url().host, "a");
    EXPECT_EQ(r.url().portNumber, 8080);
    EXPECT_EQ(r.url().path, "/index.html");
    EXPECT_EQ(r.url().queryString, "");
    EXPECT_TRUE(r.keepAlive());
}

// A request target as sent, then what url() must hold after the request has been parsed with the
// field "Host: h".
struct Target {
    std::string raw;
    std::string host;
    uint16_t port;
    std::string path;
    std::string query;
};

TEST(Parser, Targets) {
    const Target cases[] = {
        {"/a%20b+c?x=%41", "h", 80, "/a b c", "x=%41"},
        {"HTTP://x:81/p?q", "x", 81, "/p", "q"},
        {"http://x/p", "x", 80, "/p", ""},
        {"http://x", "x", 80, "/", ""},
        {"/p?u=http://x/y", "h", 80, "/p", "u=http://x/y"},
        {"/..%2Fx", "h", 80, "/../x", ""},
    };
    for (const Target& t : cases) {
        Request r;
        // The odd version is deliberate: empty parts between the separators are skipped, so
        // "HTTP//1..1" reads as HTTP and 1.1.
        ASSERT_EQ(feedAll(r, "GET " + t.raw + " HTTP//1..1\r\nHost: h\r\n\r\n").status, 0u)
            << t.raw;
        EXPECT_EQ(r.rawTarget(), t.raw);
        EXPECT_EQ(r.url().host, t.host) << t.raw;
        EXPECT_EQ(r.url().portNumber, t.port) << t.raw;
        EXPECT_EQ(r.url().path, t.path) << t.raw;
        EXPECT_EQ(r.url().queryString, t.query) << t.raw;
    }
}

// Every line of the first request ends in LF alone, and each lookup spells the name in another
// case than the client did.
TEST(Parser, HeaderFields) {
    Request r;
    ASSERT_EQ(feedAll(r,
                      "GET / HTTP/1.1\n"
                      "host: h\n"
                      "Accept: a\n"
                      "Accept: b\n"
                      "X-A: a  b\n"
                      "Empty:\n"
                      "Cookie: s=1\n"
                      "Connection: keep-alive, close\n"
                      "\n")
                  .status,
              0u);
    EXPECT_EQ(r.getHeader("Host"), "h");
    // Repeated fields are joined with ", " in the order they came, so a caller sees one value.
    EXPECT_EQ(r.getHeader("ACCEPT"), "a, b");
    EXPECT_EQ(r.getHeader("x-a"), "a  b");
    // An empty field is still present, which has() tells although the value is "".
    EXPECT_TRUE(r.headers().has("Empty"));
    EXPECT_EQ(r.getHeader("empty"), "");
    EXPECT_EQ(r.cookie(), "s=1");
    EXPECT_TRUE(r.keepAlive());

    Request closing;
    ASSERT_EQ(feedAll(closing, "GET / HTTP/1.1\r\nHost: h\r\nConnection: cLoSe\r\n\r\n").status,
              0u);
    EXPECT_FALSE(closing.keepAlive());
}

// The same bytes in one call and in one call per byte must give the same request. Cutting
// everywhere parts each CR from its LF and splits chunk sizes and chunk data, so nothing may rely
// on a whole line being in one feed. The chunks hold 5 and 3 bytes, together "helloabc".
TEST(Parser, OneByteAtATimeParsesTheSame) {
    const std::string text =
        "POST /x.cgi?a=1 HTTP/1.1\r\nHost: h:9\r\nX-A: a b\r\nTransfer-Encoding: "
        "chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\nGET";
    Request whole, bytewise;
    ASSERT_EQ(feedAll(whole, text).status, 0u);
    for (char c : text) ASSERT_EQ(feedAll(bytewise, std::string(1, c)).status, 0u);
    for (Request* r : {&whole, &bytewise}) {
        EXPECT_TRUE(r->bodyComplete());
        EXPECT_EQ(r->url().portNumber, 9);
        EXPECT_EQ(r->url().queryString, "a=1");
        EXPECT_EQ(r->getHeader("X-A"), "a b");
        EXPECT_EQ(r->body(), "helloabc");
        // The bytes after the last chunk's blank line are kept back, also when they arrive in
        // calls made after the body was complete.
        EXPECT_EQ(r->takeLeftover(), "GET");
    }
}

// The coding's name is matched without regard to case, and a size may use upper-case digits: "A"
// announces the 10 bytes 0123456789, after a size line that ends in LF alone.
TEST(Parser, ChunkSizesWithAndWithoutCarriageReturn) {
    Request r;
    ASSERT_EQ(feedAll(r,
                      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n"
                      "A\n0123456789\r\n0\r\n\r\n")
                  .status,
              0u);
    EXPECT_TRUE(r.bodyComplete());
    EXPECT_EQ(r.body(), "ab0123456789");
}

// A body is exactly as long as its Content-Length; what follows is the next
// request, and a request without a body takes none of it.
TEST(Parser, PipelinedBytesStayForTheNextRequest) {
    // The first feed brings 3 of the 5 body bytes. The second brings the missing "lo" and the 16
    // bytes of a next request line, which must be neither added to the body nor parsed here.
    Request post;
    ASSERT_EQ(
        feedAll(post, "POST /a.cgi HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhel").status,
        0u);
    EXPECT_FALSE(post.bodyComplete());
    ASSERT_EQ(feedAll(post, "loGET / HTTP/1.1\r\n").status, 0u);
    EXPECT_TRUE(post.bodyComplete());
    std::string body;
    // Moves the body out of the request, so body() is empty afterwards.
    post.readBodyBytes(body);
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(post.body(), "");
    EXPECT_EQ(post.takeLeftover(), "GET / HTTP/1.1\r\n");

    Request get;
    ASSERT_EQ(feedAll(get, "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\n").status, 0u);
    EXPECT_TRUE(get.bodyComplete());
    EXPECT_EQ(get.body(), "");
    EXPECT_EQ(get.takeLeftover(), "GET /b HTTP/1.1\r\n");
}

// The list is in the order of the enumerators, since the index is cast to a Method. A method
// inserted into the enumeration shifts all names after it and needs its place here.
TEST(Parser, MethodNames) {
    const std::vector<std::string> names = {"OPTIONS", "GET",   "HEAD",    "POST",   "PUT",
                                            "DELETE",  "TRACE", "CONNECT", "UNKNOWN"};
    for (uint32_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(http::methodName(static_cast<Method>(i)), names[i]);
}

// A request that was refused can still be read, for instance to log it. Method and target come
// before the version in the line and are already set; the refused 1.0 is not stored, so the minor
// version still reads 1.
TEST(Parser, FieldsBeforeTheFailureKeepTheirValues) {
    Request r;
    EXPECT_EQ(feedAll(r, "GET /x?y HTTP/1.0\r\n").status, 505u);
    EXPECT_EQ(r.rawTarget(), "/x?y");
    EXPECT_EQ(r.method(), Method::GET);
    EXPECT_EQ(r.version().minor, 1u);
}

}  // namespace
