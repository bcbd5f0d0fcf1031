// The request functions as a CGI program meets them: cgi-dump started with a
// CGI environment and the body on its standard input.
#include "cgi/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "tests/cgi/program_run.h"

namespace {

const std::string kDump = std::string(KELVUN_BIN_DIR) + "/cgi-dump";
// The header of a failure page names no charset while that of a dump does. Neither text is the
// start of the other, so the first bytes of the output tell which of the two the program wrote.
const std::string kHeader = "Content-Type: text/plain\r\n\r\n";
const std::string kDumpHeader = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
const std::string kUrlType = "CONTENT_TYPE=application/x-www-form-urlencoded";

// Runs one request and hands back what the program wrote together with the number of body bytes it
// left unread. Exit status 0 is expected of refused requests too, so a test tells a failure page
// from a dump by the output alone.
cgitest::RunResult dumpRequest(const std::vector<std::string>& env, const std::string& body = "") {
    auto result = cgitest::runProgram({kDump}, env, body);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.err;
    return result;
}

// The dump without its header and the identity line.
std::string items(const cgitest::RunResult& result) {
    std::string out = result.out;
    // Output that is no dump, such as a failure page, is returned behind a prefix instead of being
    // reported here. The comparison in the calling test then fails and its message shows what the
    // program wrote.
    if (out.rfind(kDumpHeader, 0) != 0) return "no dump: " + out;
    out.erase(0, kDumpHeader.size());
    const std::string identity = "identity \"++UNKNOWN++\"\n";
    // Only the identity of a request without remote variables is cut. A request that sets
    // REMOTE_ADDR or the like keeps its identity line in the result.
    if (const size_t at = out.find(identity); at != std::string::npos) {
        out.erase(at, identity.size());
    }
    const std::string version = "cookie-version 3\n";
    // The sizes are compared first because they are unsigned: with output shorter than the version
    // line the subtraction would wrap to a huge position and compare() would throw. Only version 3
    // at the very end is cut, which is what a request without cookies gives; versions 1 and 2 stay
    // for the cookie tests.
    if (out.size() >= version.size() &&
        out.compare(out.size() - version.size(), version.size(), version) == 0) {
        out.erase(out.size() - version.size());
    }
    return out;
}

// The page repeats the CONTENT_LENGTH as the request gave it, not as a parsed number: a length of
// 99999999999999999999999 comes back digit for digit. That is why the parameter is a string.
std::string failurePage(const std::string& line, const std::string& length) {
    return kHeader + line + "\nLength: " + length + "\n";
}

// Holds how the type and the length together decide whether the body is read, and how far. Without
// a usable length or a known type nothing is read and no field appears, which is no error. A
// length over the cap is refused before the first byte is read.
TEST(CgiBody, KindsAndLengths) {
    const std::string multipartBody =
        "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--\r\n";
    // The length cases are chosen so that a wrong conversion shows. 4294967299 is 2^32 + 3, so cut
    // to 32 bits it would be 3, just the size of "a=1", and the body would pass as a field. "
    // 3xyz" counts as 3, so of the seven bytes "a=1&b=2" four stay unread.
    const struct {
        const char* what;
        std::vector<std::string> env;
        std::string body;
        std::string items;  // or the failure page's line
        // Bytes of the body still in the pipe when the program ended. It tells a body refused
        // unread (3 of 3 left) from one that was read and then failed to parse (0 left), which the
        // output alone would not show.
        size_t unread;
        bool failure;
    } cases[] = {
        {"no length", {kUrlType}, "a=1", "", 3, false},
        {"length 0", {kUrlType, "CONTENT_LENGTH=0"}, "a=1", "", 3, false},
        {"length not a number", {kUrlType, "CONTENT_LENGTH=x3"}, "a=1", "", 3, false},
        {"negative length", {kUrlType, "CONTENT_LENGTH=-5"}, "a=1", "", 3, false},
        {"negative length, multipart",
         {"CONTENT_TYPE=multipart/form-data; boundary=b", "CONTENT_LENGTH=-1"},
         multipartBody,
         "Mime Parse error: Unexpected end of stream in line 0 column 0 parsing posted mime "
         "arguments",
         multipartBody.size(),
         true},
        {"no type", {"CONTENT_LENGTH=3"}, "a=1", "", 3, false},
        {"plain text", {"CONTENT_TYPE=text/plain", "CONTENT_LENGTH=3"}, "a=1", "", 3, false},
        {"url-encoded", {kUrlType, "CONTENT_LENGTH=3"}, "a=1", "field \"a\"=\"1\"\n", 0, false},
        {"type in capitals with a charset",
         {"CONTENT_TYPE=Application/X-WWW-Form-URLEncoded; charset=UTF-8", "CONTENT_LENGTH=3"},
         "a=1",
         "field \"a\"=\"1\"\n",
         0,
         false},
        {"multipart in capitals",
         {"CONTENT_TYPE=Multipart/Form-Data; boundary=b",
          "CONTENT_LENGTH=" + std::to_string(multipartBody.size())},
         multipartBody,
         "field \"a\"=\"1\"\n",
         0,
         false},
        {"length with leading blanks and a tail",
         {kUrlType, "CONTENT_LENGTH= 3xyz"},
         "a=1&b=2",
         "field \"a\"=\"1\"\n",
         4,
         false},
        {"short body",
         {kUrlType, "CONTENT_LENGTH=100"},
         "a=1&b=2",
         "field \"a\"=\"1\"\nfield \"b\"=\"2\"\n",
         0,
         false},
        {"truncated multipart",
         {"CONTENT_TYPE=multipart/form-data; boundary=b", "CONTENT_LENGTH=1000"},
         multipartBody.substr(0, 30),
         "Mime Parse error: HeaderField not terminated by CRLF in line 1 column 26 parsing posted "
         "mime arguments",
         0,
         true},
        {"over the cap",
         {kUrlType, "CONTENT_LENGTH=16777217"},
         "a=1",
         "Mime Parse error: Request body larger than 16777216 bytes",
         3,
         true},
        {"beyond every integer",
         {kUrlType, "CONTENT_LENGTH=99999999999999999999999"},
         "a=1",
         "Mime Parse error: Request body larger than 16777216 bytes",
         3,
         true},
        {"length that wraps a 32-bit integer",
         {kUrlType, "CONTENT_LENGTH=4294967299"},
         "a=1",
         "Mime Parse error: Request body larger than 16777216 bytes",
         3,
         true},
        {"undecodable url-encoded body",
         {kUrlType, "CONTENT_LENGTH=4"},
         "x=%4",
         "Mime Parse error: Unable to parse hexhex at \"%4\"",
         0,
         true},
        {"unknown multipart subtype",
         {"CONTENT_TYPE=multipart/form-data-x; boundary=b", "CONTENT_LENGTH=3"},
         "a=1",
         "Mime Parse error: unknown multipart subtype form-data-x parsing posted mime arguments",
         0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = dumpRequest(c.env, c.body);
        if (c.failure) {
            std::string length;
            for (const auto& v : c.env) {
                // 15 is the length of "CONTENT_LENGTH=", so the rest is the value as sent. Each
                // failure case sets this variable; without it the expected page would have an
                // empty length.
                if (v.rfind("CONTENT_LENGTH=", 0) == 0) length = v.substr(15);
            }
            EXPECT_EQ(result.out, failurePage(c.items, length));
        } else {
            EXPECT_EQ(items(result), c.items);
        }
        EXPECT_EQ(result.unread, c.unread);
    }
}

// The smaller body is 1 MiB with a single value, the larger one has exactly the greatest length
// allowed. Both must come back without a byte lost, and the two values of the larger one in the
// order they were posted.
TEST(CgiBody, LargeBodiesPassWholeUpToTheCap) {
    // A value over many reads of the pipe, and a body of exactly the cap
    // (two values, since one is bounded at half of it).
    const size_t cap = static_cast<size_t>(cgi::kMaxBodyBytes);
    // The 9 bytes are "big=" before the first value and "&big=" before the second. With a first
    // value of kMaxFieldBytes the parts add up to the cap: 4 + kMaxFieldBytes + 5 + (cap -
    // kMaxFieldBytes - 9).
    const std::string second = std::string(cap - cgi::kMaxFieldBytes - 9, 'y');
    for (const size_t size : {size_t{1} << 20, cap}) {
        const std::string body =
            size == cap ? "big=" + std::string(cgi::kMaxFieldBytes, 'x') + "&big=" + second
                        : "big=" + std::string(size - 4, 'x');
        // Guards the sums above: a body one byte off would no longer test the cap itself.
        ASSERT_EQ(body.size(), size);
        const auto result = dumpRequest({kUrlType, "CONTENT_LENGTH=" + std::to_string(size)}, body);
        const std::string expected =
            size == cap ? "field \"big\"=\"" + std::string(cgi::kMaxFieldBytes, 'x') +
                              "\"\nfield \"big\"=\"" + second + "\"\n"
                        : "field \"big\"=\"" + std::string(size - 4, 'x') + "\"\n";
        const std::string dumped = items(result);
        // The strings are compared inside EXPECT_TRUE because EXPECT_EQ would print both on a
        // failure, which here means megabytes. The first 200 characters are enough to see whether
        // a dump or an error came back.
        EXPECT_TRUE(dumped == expected) << dumped.substr(0, 200);
    }
}

// 100000 fields is the greatest number accepted; one more is refused, as
// FieldCountAndNameSizeAreBounded shows. All have the same name, so the dump must also keep the
// values in posting order, 0 to 99999.
TEST(CgiBody, FloodOfFields) {
    std::string body;
    std::string expected;
    for (int i = 0; i < 100000; ++i) {
        if (i != 0) body += '&';
        body += "f=" + std::to_string(i);
        expected += "field \"f\"=\"" + std::to_string(i) + "\"\n";
    }
    const auto result =
        dumpRequest({kUrlType, "CONTENT_LENGTH=" + std::to_string(body.size())}, body);
    EXPECT_EQ(items(result), expected);
}

// The dump lists fields sorted by name, and values of one name in posting order, so "a=1&b=&a=2"
// gives both a's before b. A name runs up to the next '=', whatever lies between: "a&b=1" is one
// field named "a&b", while "rest" at the end has no '=' and is dropped. Names and values are split
// before they are decoded, so %3D and %26 end up as plain characters of the text.
TEST(CgiBody, UrlEncodedFields) {
    const struct {
        const char* body;
        const char* items;
    } cases[] = {
        {"a=1&b=&a=2", "field \"a\"=\"1\"\nfield \"a\"=\"2\"\nfield \"b\"=\"\"\n"},
        {"a&b=1", "field \"a&b\"=\"1\"\n"},
        {"a=1&rest", "field \"a\"=\"1\"\n"},
        {"a=1&b=", "field \"a\"=\"1\"\nfield \"b\"=\"\"\n"},
        {"n+m%3D=x+y%26z%0D%0A", "field \"n m=\"=\"x y&z\\r\\n\"\n"},
        {"=v", "field \"\"=\"v\"\n"},
        {"a==b", "field \"a\"=\"=b\"\n"},
        {"u=%C3%A4%E2%82%AC", "field \"u\"=\"\xC3\xA4\xE2\x82\xAC\"\n"},
    };
    for (const auto& c : cases) {
        const std::string body = c.body;
        const auto result =
            dumpRequest({kUrlType, "CONTENT_LENGTH=" + std::to_string(body.size())}, body);
        EXPECT_EQ(items(result), c.items) << c.body;
    }
}

// Covers which parts become fields and what is left of their text. The line ends before a
// delimiter are dropped, all of them and not only the last, so "l1\r\nl2\r\n\r\n\r\n" gives
// "l1\r\nl2". A part needs a disposition of exactly form-data, in small letters, and a name that
// is not empty. The transfer encoding is matched in any case, and "=4G", being no valid escape,
// stays as it is.
TEST(CgiBody, MultipartFields) {
    const struct {
        const char* what;
        std::string body;
        std::string items;
    } cases[] = {
        {"two values of one name, then a file with CR LF lines",
         "--b\r\nContent-Disposition: form-data; name=\"list\"\r\n\r\none\r\n"
         "--b\r\nContent-Disposition: form-data; name=\"list\"\r\n\r\ntwo\r\n"
         "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.txt\"\r\n"
         "Content-Type: text/plain\r\n\r\nl1\r\nl2\r\n\r\n\r\n--b--\r\n",
         "field \"file\"=\"l1\\r\\nl2\"\nfield \"list\"=\"one\"\nfield \"list\"=\"two\"\n"},
        {"lone line feeds", "--b\nContent-Disposition: form-data; name=\"a\"\n\nx\ny\n\n--b--\n",
         "field \"a\"=\"x\\ny\"\n"},
        {"base64 and quoted-printable",
         "--b\r\nContent-Disposition: form-data; name=\"b64\"\r\n"
         "Content-Transfer-Encoding: BASE64\r\n\r\naGVsbG8=\r\n"
         "--b\r\nContent-Disposition: form-data; name=\"qp\"\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n=41=4a=4G\r\n--b--\r\n",
         "field \"b64\"=\"hello\"\nfield \"qp\"=\"AJ4G\"\n"},
        {"parts that are no form fields",
         "preamble\r\n--b\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\n1\r\n"
         "--b\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n2\r\n"
         "--b\r\nContent-Disposition: form-data; filename=\"f\"\r\n\r\n3\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\n4\r\n"
         "--b\r\nContent-Disposition:  form-data ; name=ok\r\n\r\n5\r\n"
         "--b\r\nContent-Disposition: Form-Data; name=case\r\n\r\n6\r\n--b--\r\nepilogue",
         "field \"ok\"=\"5\"\n"},
        {"a nested multipart part gives no field",
         "--b\r\nContent-Disposition: form-data; name=\"files\"\r\n"
         "Content-Type: multipart/mixed; boundary=in\r\n\r\n"
         "--in\r\nContent-Disposition: form-data; name=\"inner\"\r\n\r\nx\r\n--in--\r\n"
         "--b\r\nContent-Disposition: form-data; name=\"after\"\r\n\r\ny\r\n--b--\r\n",
         "field \"after\"=\"y\"\n"},
        {"two content types: the first makes the body",
         "--b\r\nContent-Disposition: form-data; name=\"t\"\r\nContent-Type: text/plain\r\n"
         "Content-Type: multipart/mixed; boundary=in\r\n\r\n--in\r\n\r\nx\r\n--b--\r\n",
         "field \"t\"=\"--in\\r\\n\\r\\nx\"\n"},
        {"UTF-8 passes byte for byte",
         "--b\r\nContent-Disposition: form-data; name=\"\xC3\xA4\"\r\n\r\n\xE2\x82\xAC "
         "\xF0\x9F\x98\x80\r\n--b--\r\n",
         "field \"\xC3\xA4\"=\"\xE2\x82\xAC \xF0\x9F\x98\x80\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The outer boundary is b in each case, so the bodies differ only in their parts. The
        // length is taken from the body itself, which keeps short reads and unread tails out of
        // this test.
        const auto result = dumpRequest({"CONTENT_TYPE=multipart/form-data; boundary=b",
                                         "CONTENT_LENGTH=" + std::to_string(c.body.size())},
                                        c.body);
        EXPECT_EQ(items(result), c.items);
    }
}

// The query variable form lists the names that the dump looks up among the posted fields. Each
// answer line has the first value, then 1 or 0 for whether the name was posted, then all its
// values. The flag is what tells "empty", posted without text, from "none"; it is no count, since
// list has two values and still shows 1. LIST finds nothing, so names are compared with their
// case.
TEST(CgiBody, LookupsOfPostedFields) {
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"list\"\r\n\r\ntwo\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"list\"\r\n\r\none\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n--b--\r\n";
    const auto result = dumpRequest(
        {"CONTENT_TYPE=multipart/form-data; boundary=b",
         "CONTENT_LENGTH=" + std::to_string(body.size()), "QUERY_STRING=form=list,empty,LIST,none"},
        body);
    const std::string out = items(result);
    EXPECT_NE(out.find("form list \"two\" 1 \"two\" \"one\"\n"
                       "form empty \"\" 1 \"\"\n"
                       "form LIST \"\" 0\n"
                       "form none \"\" 0\n"),
              std::string::npos)
        << out;
}

TEST(CgiBody, MimeErrorsGiveTheFailurePage) {
    const struct {
        std::string type;
        std::string body;
        std::string line;
    } cases[] = {
        {"multipart/form-data; boundary=b", "--b\r\nBad Name: x\r\n\r\n--b--\r\n",
         "Mime Parse error: Got invalid character ' ' in line 1 column 5 parsing posted mime "
         "arguments"},
        {"multipart/form-data; boundary=b", "--b--",
         "Mime Parse error: Unexpected end of stream in line 0 column 5 parsing posted mime "
         "arguments"},
        {"multipart/form-data", "--b\r\n\r\nx\r\n--b--\r\n",
         "Mime Parse error: Unexpected end of stream in line 4 column 0 parsing posted mime "
         "arguments"},
    };
    for (const auto& c : cases) {
        const std::string length = std::to_string(c.body.size());
        const auto result =
            dumpRequest({"CONTENT_TYPE=" + c.type, "CONTENT_LENGTH=" + length}, c.body);
        EXPECT_EQ(result.out, failurePage(c.line, length)) << c.body;
    }
}

// A body of tiny fields would cost many times its size in the field table:
// past the bounds it gets the failure page, within them it is read.
TEST(CgiBody, FieldCountAndNameSizeAreBounded) {
    // Each field is a name, '=' and a closing '&'. The trailing '&' lets a case append one more
    // field directly behind the result.
    auto manyFields = [](std::size_t n) {
        std::string body;
        for (std::size_t i = 0; i < n; ++i) body += "f" + std::to_string(i) + "=&";
        return body;
    };
    // All parts have the same name, so the bound is shown to count the values posted and not the
    // distinct names.
    auto manyParts = [](std::size_t n) {
        std::string body;
        for (std::size_t i = 0; i < n; ++i)
            body += "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n";
        return body + "--b--\r\n";
    };
    // The last body sits on both bounds at once: 99999 fields and one more make 100000, and that
    // last name has exactly 4096 bytes. The other three go one past a bound each.
    const struct {
        std::string type;
        std::string body;
        std::string line;  // "" when read
    } cases[] = {
        {"application/x-www-form-urlencoded", manyFields(100001),
         "Mime Parse error: More than 100000 form fields"},
        {"application/x-www-form-urlencoded", std::string(4097, 'n') + "=1",
         "Mime Parse error: A form field name longer than 4096 bytes"},
        {"multipart/form-data; boundary=b", manyParts(100001),
         "Mime Parse error: More than 100000 form fields parsing posted mime arguments"},
        {"application/x-www-form-urlencoded", manyFields(99999) + std::string(4096, 'n') + "=1",
         ""},
    };
    for (const auto& c : cases) {
        const std::string length = std::to_string(c.body.size());
        const auto result =
            dumpRequest({"CONTENT_TYPE=" + c.type, "CONTENT_LENGTH=" + length}, c.body);
        if (c.line.empty()) {
            // Only the absence of an error is checked here, since the dump of 100000 fields is
            // compared in full in FloodOfFields.
            EXPECT_EQ(result.out.find("Mime Parse error"), std::string::npos) << c.type;
        } else {
            EXPECT_EQ(result.out, failurePage(c.line, length)) << c.type;
        }
    }
}

// One part of a multipart body is bounded as it is read: a part at the
// bound (its value and the line end before the delimiter) is a field, one
// byte more, a line that never ends and a base64 part whose posted text is
// over the bound get the failure page; a body of two fields near the bound
// is read whole. The rest of a body is read either way.
TEST(CgiBody, OneMultipartFieldIsBounded) {
    const std::size_t bound = cgi::kMaxFieldBytes;
    // Ends behind the disposition line but without the blank line that closes the header, so that
    // a case can add a further header field such as the transfer encoding. part() puts the blank
    // line in.
    const std::string head = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n";
    auto part = [&](const std::string& value) { return head + "\r\n" + value + "\r\n"; };
    const std::string refused =
        "Mime Parse error: A part of more than " + std::to_string(bound) + " bytes in line ";
    const struct {
        const char* what;
        std::string body;
        std::string outcome;  // the start of the failure line, or the field a's value
        std::size_t fields;
    } cases[] = {
        {"a part at the bound", part(std::string(bound - 2, 'v')) + "--b--\r\n",
         std::string(bound - 2, 'v'), 1},
        {"one byte over it", part(std::string(bound - 1, 'v')) + "--b--\r\n",
         refused + "4 column 0", 0},
        {"a line that never ends",
         head + "\r\n" + std::string(static_cast<std::size_t>(cgi::kMaxBodyBytes) - 100, 'v'),
         refused + "3 column " + std::to_string(bound + 8), 0},
        {"a base64 part posted over it",
         head + "Content-Transfer-Encoding: base64\r\n\r\n" + std::string(bound, 'Q') +
             "\r\n--b--\r\n",
         refused + "5 column 0", 0},
        {"two fields near it, and an epilogue",
         part(std::string(bound - 100, 'v')) + part(std::string(bound - 100, 'w')) +
             "--b--\r\nepilogue",
         std::string(bound - 100, 'v'), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A body over the cap would be refused for its total length, and the bound of a single
        // part would not be tested at all.
        ASSERT_LE(c.body.size(), static_cast<std::size_t>(cgi::kMaxBodyBytes));
        const std::string length = std::to_string(c.body.size());
        const auto result = dumpRequest(
            {"CONTENT_TYPE=multipart/form-data; boundary=b", "CONTENT_LENGTH=" + length}, c.body);
        EXPECT_EQ(result.unread, 0u);
        if (c.fields == 0) {
            // Only the start of the page is compared, since the message goes on behind the
            // position.
            EXPECT_EQ(result.out.substr(0, kHeader.size() + c.outcome.size()), kHeader + c.outcome);
            continue;
        }
        const std::string dumped = items(result);
        // 11 is the length of the text before the value, field "a"=" with its quotes, and 2 stands
        // for the closing quote and the line feed. The first field is checked in full, the others
        // only by the count below.
        EXPECT_EQ(dumped.substr(0, 11 + c.outcome.size() + 2),
                  "field \"a\"=\"" + c.outcome + "\"\n");
        // The dump writes one line for each field and escapes line ends within values, so the
        // number of line feeds is the number of fields.
        std::size_t lines = 0;
        for (const char ch : dumped) lines += ch == '\n' ? 1 : 0;
        EXPECT_EQ(lines, c.fields);
    }
}

// One URL-encoded value or name is bounded as a multipart part is: a value
// at the bound (however it is written) is a field, one byte more gets the
// failure page, also when escapes make its posted text much longer or sit
// where the decoder reads it a piece at a time.
TEST(CgiBody, OneUrlEncodedFieldIsBounded) {
    const std::size_t bound = cgi::kMaxFieldBytes;
    const std::string refused =
        "Mime Parse error: A form field of more than " + std::to_string(bound) + " bytes";
    std::string escaped;
    // A quarter of the bound in escapes gives bound / 4 letters A from three times as many posted
    // bytes. Filled up with bound - bound / 4 plain letters the decoded value is exactly at the
    // bound, while its posted text is one and a half times as long.
    for (std::size_t i = 0; i < bound / 4; ++i) escaped += "%41";
    const struct {
        const char* what;
        std::string body;
        std::string line;   // the failure line, or "" when read
        std::string value;  // a's value when read
    } cases[] = {
        {"a value at the bound", "a=" + std::string(bound, 'v') + "&b=1", "",
         std::string(bound, 'v')},
        {"one byte over it", "a=" + std::string(bound + 1, 'v') + "&b=1", refused, ""},
        {"the last field, one byte over it", "b=1&a=" + std::string(bound + 1, 'v'), refused, ""},
        {"escaped, at the bound", "a=" + escaped + std::string(bound - bound / 4, 'v'), "",
         std::string(bound / 4, 'A') + std::string(bound - bound / 4, 'v')},
        {"escaped, one byte over it", "a=" + escaped + std::string(bound - bound / 4 + 1, 'v'),
         refused, ""},
        {"a name that never ends", std::string(bound + 1, 'n') + "=1",
         "Mime Parse error: A form field name longer than 4096 bytes", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.body.size(), static_cast<std::size_t>(cgi::kMaxBodyBytes));
        const std::string length = std::to_string(c.body.size());
        const auto result = dumpRequest({kUrlType, "CONTENT_LENGTH=" + length}, c.body);
        EXPECT_EQ(result.unread, 0u);
        if (!c.line.empty()) {
            EXPECT_EQ(result.out, failurePage(c.line, length));
            continue;
        }
        const std::string dumped = items(result);
        // The value is looked for instead of expected at the start, and 11 again skips the text
        // before it. Comparing the closing quote and line feed too makes sure that the value ends
        // there.
        const std::size_t at = dumped.find("field \"a\"=\"");
        ASSERT_NE(at, std::string::npos) << dumped.substr(0, 200);
        EXPECT_EQ(dumped.substr(at + 11, c.value.size() + 2), c.value + "\"\n");
    }
}

// The variable ask names what the dump looks up, separated by commas once decoded. A name has to
// match from its start: the "path=" inside "xpath=1" must not be taken for path. The first value
// wins, a missing variable reads as empty, and a bad escape gives an error line in the dump rather
// than a failure page.
TEST(CgiQuery, VariablesOfTheRawQueryString) {
    const struct {
        const char* query;
        const char* items;
    } cases[] = {
        {"ask=path&xpath=1&path=2", "query path=\"2\"\n"},
        {"ask=path&xpath=1", "query path=\"\"\n"},
        {"path=a+b%21&ask=path", "query path=\"a b!\"\n"},
        {"ask=path&path=x&path=y", "query path=\"x\"\n"},
        {"ask=path&path=", "query path=\"\"\n"},
        {"ask=path&path=%4", "query error Unable to parse hexhex at \"%4\"\n"},
        {"ask=path%2Cxpath&xpath=%41", "query path=\"\"\nquery xpath=\"A\"\n"},
    };
    for (const auto& c : cases) {
        const auto result = dumpRequest({std::string("QUERY_STRING=") + c.query});
        EXPECT_EQ(items(result), c.items) << c.query;
    }
    EXPECT_EQ(items(dumpRequest({})), "");
}

// The address comes before the host name and the host name before the user. A variable that is set
// counts even when it is empty, so REMOTE_ADDR= gives an empty identity and not the host. The uid
// is added only to an address, and only when its text is a short number or exactly "unknown"; a
// value with a parenthesis in it could otherwise write a second uid into the identity.
TEST(CgiQuery, RemoteIdentity) {
    const struct {
        std::vector<std::string> env;
        const char* identity;
    } cases[] = {
        {{"REMOTE_ADDR=127.0.0.1", "REMOTE_HOST=gate", "REMOTE_USER=u"}, "127.0.0.1"},
        {{"REMOTE_HOST=gate", "REMOTE_USER=u"}, "gate"},
        {{"REMOTE_ADDR=", "REMOTE_HOST=gate"}, ""},
        {{"REMOTE_USER=u"}, "u"},
        {{}, "++UNKNOWN++"},
        // The browser's owner on this host, as the web server tells it.
        {{"REMOTE_ADDR=127.0.0.1", "KELVUN_REMOTE_UID=65534"}, "127.0.0.1 (uid 65534)"},
        {{"REMOTE_ADDR=192.0.2.2", "KELVUN_REMOTE_UID=0"}, "192.0.2.2 (uid 0)"},
        {{"REMOTE_ADDR=127.0.0.1", "KELVUN_REMOTE_UID="}, "127.0.0.1"},
        {{"REMOTE_ADDR=127.0.0.1", "KELVUN_REMOTE_UID=0) (uid 1"}, "127.0.0.1"},
        {{"REMOTE_ADDR=127.0.0.1", "KELVUN_REMOTE_UID=12345678901"}, "127.0.0.1"},
        {{"REMOTE_HOST=gate", "KELVUN_REMOTE_UID=0"}, "gate"},
        // A browser of this host whose owner the web server could not tell.
        {{"REMOTE_ADDR=127.0.0.1", "KELVUN_REMOTE_UID=unknown"}, "127.0.0.1 (uid unknown)"},
        {{"REMOTE_ADDR=127.0.0.1", "KELVUN_REMOTE_UID=Unknown"}, "127.0.0.1"},
        {{"REMOTE_ADDR=127.0.0.1", "KELVUN_REMOTE_UID=unknown) (uid 0"}, "127.0.0.1"},
        {{"REMOTE_HOST=gate", "KELVUN_REMOTE_UID=unknown"}, "gate"},
    };
    for (const auto& c : cases) {
        const auto result = dumpRequest(c.env);
        // The whole output is searched because items() removes the line of the unknown identity,
        // which one of the cases expects.
        EXPECT_NE(result.out.find("identity \"" + std::string(c.identity) + "\"\n"),
                  std::string::npos)
            << result.out;
    }
}

// A leading $Version, in any case, selects the quoted syntax, shown as version 2; other headers
// are read plainly as version 1. Both keep the first of two cookies with one name. Plain reading
// keeps quotes and inner blanks as they are and takes a second ';' into the next name. In the
// quoted syntax names with '$' are left out, and an error keeps the cookies read before it, as
// "a=1; b" shows.
TEST(CgiCookies, BothSyntaxesAndTheirErrors) {
    const struct {
        const char* header;
        const char* items;
    } cases[] = {
        {"a=1; b=2, c=3",
         "cookie \"a\"=\"1\"\ncookie \"b\"=\"2\"\ncookie \"c\"=\"3\"\n"
         "cookie-version 1\n"},
        {"a=1; a=2", "cookie \"a\"=\"1\"\ncookie-version 1\n"},
        {"a = 1", "cookie \"a \"=\" 1\"\ncookie-version 1\n"},
        {"  s=x\"y;;t=",
         "cookie \";t\"=\"\"\ncookie \"s\"=\"x\\\"y\"\n"
         "cookie-version 1\n"},
        {"noequals", ""},
        {"", ""},
        {"$Version=1; s=\"a\\\"b\"; $Path=/", "cookie \"s\"=\"a\\\"b\"\ncookie-version 2\n"},
        {" $VERSION =\"1\", a=1, $Domain=x, b = \"q;r\" ; c=",
         "cookie \"a\"=\"1\"\ncookie \"b\"=\"q;r\"\ncookie \"c\"=\"\"\ncookie-version 2\n"},
        {"$Version=1; a=1; a=2", "cookie \"a\"=\"1\"\ncookie-version 2\n"},
        {"$Version=1", "cookie error No ; or , in the string\ncookie-version 2\n"},
        {"$Version=1; a=1; b",
         "cookie error No equal sign found\ncookie \"a\"=\"1\"\n"
         "cookie-version 2\n"},
        {"$Version=1; a=\"", "cookie error No data found after start-quote\ncookie-version 2\n"},
        {"$Version=1; a=\"x", "cookie error No end \" encountered\ncookie-version 2\n"},
        {"$Version=1; a=\"x\\", "cookie error No extra character after \\\ncookie-version 2\n"},
    };
    for (const auto& c : cases) {
        const auto result = dumpRequest({std::string("HTTP_COOKIE=") + c.header});
        EXPECT_EQ(items(result), c.items) << c.header;
    }
}

// The parsers themselves, on what the environment cannot carry.
TEST(CgiParsers, BytesTheEnvironmentCannotHold) {
    cgi::FormFields fields;
    // The length 12 is given because a string made from the literal alone would end at its NUL
    // byte. The body holds one zero byte as the escape %00 and one as itself, in the name of the
    // second field.
    cgi::parseUrlEncodedBody(std::string("a=%00b&c\0d=1", 12), fields);
    EXPECT_EQ(fields.find("a")->second, std::string("\0b", 2));
    EXPECT_EQ(fields.count(std::string("c\0d", 3)), 1u);

    // Values go behind what the map held, in posting order within a name.
    cgi::FormFields held{{"a", "0"}, {"z", "9"}};
    cgi::parseUrlEncodedBody("z=8&a=1&b=2&a=3&z=7", held);
    const cgi::FormFields expected{{"a", "0"}, {"a", "1"}, {"a", "3"}, {"b", "2"},
                                   {"z", "9"}, {"z", "8"}, {"z", "7"}};
    // Compared element by element, so the order within a name counts: z keeps the 9 it held before
    // the posted 8 and 7.
    EXPECT_EQ(std::vector(held.begin(), held.end()), std::vector(expected.begin(), expected.end()));

    cgi::CookieMap cookies;
    // Eight bytes, the last being the NUL that is the value of b. Control bytes and bytes over
    // 0x7F must pass unchanged.
    cgi::parsePlainCookies(std::string("a=\x01\xff;b=\0", 8), cookies);
    EXPECT_EQ(cookies.at("a"), "\x01\xff");
    EXPECT_EQ(cookies.at("b"), std::string("\0", 1));
}

}  // namespace
