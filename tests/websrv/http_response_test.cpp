/*
 * Builds answers with Response and checks the bytes that getData produces, along with the helpers
 * for dates, status texts and MIME types. A test adds header fields and data, then calls getData,
 * and the moment of endData decides the framing: before the first getData the length is known and
 * sent, after it the body goes out in chunks. Errors in the fields a program sets surface in
 * getData and not when the field is added.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "websrv/mime_types.h"
#include "websrv/response.h"

namespace {

using http::invalid_http_error;
using http::Response;

// The field names of a header block, in order, and the status line.
std::vector<std::string> headerLines(const std::string& out) {
    // Returns whole lines, the status line first, and stops at the blank line. For
    // "A\r\nB\r\n\r\n" the start moves from 0 to 3 to 6, where the next line end is found at once
    // and the loop ends.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = out.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        lines.push_back(out.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The text must contain the blank line that ends the header, so this is meant for the first output
// of an answer and not for later chunks.
std::string bodyOf(const std::string& out) { return out.substr(out.find("\r\n\r\n") + 4); }

std::string nameOf(const std::string& line) { return line.substr(0, line.find(':')); }

// endData comes before getData, so the size of "abc" can stand in the header. The fields the
// server adds itself come ahead of the program's, and the length is last.
TEST(Writer, ContentLengthAnswerInFieldOrder) {
    Response r("S");
    r.addHeader("Content-Type", "text/plain");
    r.putData("abc");
    r.endData();
    std::string out;
    r.getData(out);
    const std::vector<std::string> lines = headerLines(out);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "HTTP/1.1 200 OK");
    // Only the name is compared, since the value follows the clock.
    EXPECT_EQ(nameOf(lines[1]), "Date");
    EXPECT_EQ(lines[2], "Server: S");
    EXPECT_EQ(lines[3], "Connection: close");
    EXPECT_EQ(lines[4], "Content-Type: text/plain");
    EXPECT_EQ(lines[5], "Content-Length: 3");
    EXPECT_EQ(bodyOf(out), "abc");
}

// A Server field of the program does not replace the server's own text but is put in front of it.
// With keepAlive set there is no Connection line, so the count is 6 again.
TEST(Writer, FileAnswerFieldOrder) {
    Response r("S");
    r.keepAlive = true;
    r.addHeader("Content-Type", "text/html");
    r.addHeader("Last-Modified", http::gmtDate(0));
    r.addHeader("Server", "mine");
    r.endData();
    std::string out;
    r.getData(out);
    const std::vector<std::string> lines = headerLines(out);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(nameOf(lines[1]), "Date");
    EXPECT_EQ(lines[2], "Server: mine, S");
    EXPECT_EQ(nameOf(lines[3]), "Content-Type");
    EXPECT_EQ(lines[4], "Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(lines[5], "Content-Length: 0");
}

// The header has to leave before the size is known. 26 letters are announced as 1a in hexadecimal,
// and the second getData yields just the closing chunk.
TEST(Writer, ChunkedWhenDataIsFetchedBeforeTheEnd) {
    Response r("S");
    r.addHeader("Content-Type", "text/plain");
    r.putData("abcdefghijklmnopqrstuvwxyz");
    std::string out;
    r.getData(out);
    EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(out.find("Content-Length"), std::string::npos);
    EXPECT_EQ(bodyOf(out), "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n");
    r.endData();
    std::string last;
    r.getData(last);
    EXPECT_EQ(last, "0\r\n\r\n");
}

struct StatusCase {
    std::string status;
    std::string statusLine;  // empty: the answer fails
    uint32_t error;
    std::string errorText;
};

// A code alone gets its standard text, and a text given by the program is kept. An unknown or
// unreadable code turns the answer into a 500.
TEST(Writer, StatusField) {
    const StatusCase cases[] = {
        {"404 Not Here", "HTTP/1.1 404 Not Here", 0, ""},
        {"404", "HTTP/1.1 404 Not Found", 0, ""},
        {"299", "", 500, "Unknown HTTP status code: 299"},
        {"x1", "", 500, "Unable to parse CGI programs status header: Error parsing: \"x1\""},
    };
    for (const StatusCase& c : cases) {
        Response r("S");
        r.addHeader("Content-Type", "text/plain");
        r.addHeader("Status", c.status);
        r.endData();
        std::string out;
        try {
            r.getData(out);
            EXPECT_EQ(headerLines(out)[0], c.statusLine);
            EXPECT_EQ(out.find("Status"), std::string::npos);
        } catch (const invalid_http_error& e) {
            EXPECT_EQ(e.status(), c.error) << c.status;
            EXPECT_EQ(e.text(), c.errorText);
            // The error comes before any output, so no part of the failed answer is left in the
            // buffer.
            EXPECT_TRUE(out.empty());
        }
    }
}

// A Location field forces the code to 302 but keeps the program's text, so "301 Moved" becomes
// "302 Moved". The data put so far gives way to a generated page, in which the address is escaped,
// while the header carries it as given.
TEST(Writer, LocationRedirects) {
    Response r("S");
    r.addHeader("Content-Type", "text/html");
    r.addHeader("Status", "301 Moved");
    r.addHeader("Location", "/x\"><script>");
    r.putData("dropped");
    std::string out;
    r.getData(out);
    EXPECT_EQ(headerLines(out)[0], "HTTP/1.1 302 Moved");
    EXPECT_NE(out.find("Location: /x\"><script>\r\n"), std::string::npos);
    const std::string body = bodyOf(out);
    EXPECT_EQ(body.find("dropped"), std::string::npos);
    EXPECT_NE(body.find("<a href=\"/x&quot;&gt;&lt;script&gt;\">here</a>"), std::string::npos);
    EXPECT_NE(body.find("<title>302 Found</title></head>"), std::string::npos);
    // Data put after the first getData is no longer replaced and goes out as a normal chunk of 5
    // bytes.
    r.putData("after");
    r.endData();
    std::string rest;
    r.getData(rest);
    EXPECT_EQ(rest, "5\r\nafter\r\n0\r\n\r\n");

    // Ended before it is fetched, so the length must count the generated page.
    Response ended("S");
    ended.addHeader("Content-Type", "text/html");
    ended.addHeader("Location", "/y");
    ended.endData();
    std::string whole;
    ended.getData(whole);
    EXPECT_NE(whole.find("Content-Length: " + std::to_string(bodyOf(whole).size()) + "\r\n"),
              std::string::npos);
}

TEST(Writer, NoContentTypeFails) {
    Response r("S");
    r.endData();
    std::string out;
    try {
        r.getData(out);
        // Reached only if getData did not throw.
        FAIL();
    } catch (const invalid_http_error& e) {
        EXPECT_EQ(e.status(), 500u);
        EXPECT_EQ(e.text(), "Didn't set a Content-Type");
    }
}

// Other repeated fields may be joined with commas, but a cookie's expiry date contains one, so
// each cookie needs its own line. The name is written in one spelling however it was added.
TEST(Writer, SetCookieFieldsStayApart) {
    Response r("S");
    r.keepAlive = true;
    r.addHeader("Content-Type", "text/html");
    r.addHeader("Set-Cookie", "a=1; expires=Thu, 01 Jan 2037 00:00:00 GMT");
    r.addHeader("set-cookie", "b=2");
    r.endData();
    std::string out;
    r.getData(out);
    EXPECT_NE(out.find("\r\nSet-Cookie: a=1; expires=Thu, 01 Jan 2037 00:00:00 GMT\r\n"
                       "Set-Cookie: b=2\r\n"),
              std::string::npos);
    EXPECT_EQ(out.find("Connection"), std::string::npos);
}

TEST(Writer, VersionAndDates) {
    Response r("S");
    r.setVersion({1, 0});
    r.addHeader("Content-Type", "text/plain");
    r.endData();
    std::string out;
    r.getData(out);
    EXPECT_EQ(headerLines(out)[0], "HTTP/1.0 200 OK");
    EXPECT_EQ(http::gmtDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// statusText itself throws EFatal for a code it does not know.
TEST(Writer, StatusTexts) {
    EXPECT_EQ(http::statusText(203), "203 Non Authorative Information");
    EXPECT_EQ(http::statusText(505), "505 Version Not Supported");
    EXPECT_EQ(http::statusText(431), "431 Request Header Fields Too Large");
    EXPECT_THROW(http::statusText(306), error::EFatal);
    EXPECT_TRUE(
        http::defaultServerString().starts_with("Kelvun Webserver v.3.8.0 build 5153 on Linux "));
}

// The cases agree with cutting the name at its dots, dropping empty parts and taking the last of
// at least two: "a.css.." leaves a and css, while "..html" leaves a single part and gets the
// default type. Case matters, so "JPG" is not known.
TEST(Mime, NamesByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "text/html"},
        {"report.txt", "text/plain; charset=utf-8"},
        {"a.tar.gz", "application/x-gzip"},
        {"PHOTO.JPG", "application/octetstream"},
        {"page.HTML", "application/octetstream"},
        {"noext", "application/octetstream"},
        {"noext.", "application/octetstream"},
        {".css", "application/octetstream"},
        {"a.css..", "text/css"},
        {"..html", "application/octetstream"},
        {"a..html", "text/html"},
        {"...", "application/octetstream"},
        {"x.au", "application/octetstream"},
        {"html/dir.d/file", "application/octetstream"},
        {"html/blue_line.png", "image/png"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(http::mimeType(name), type) << name;
}

}  // namespace
