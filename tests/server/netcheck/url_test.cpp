// Url: the parts a text splits into, what it writes back, and the texts it
// refuses.
#include "server/netcheck/url.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/errors.h"

namespace netcheck {
namespace {

struct Parsed {
    std::string text;
    std::string scheme;
    std::string host;
    uint16_t port;
    std::vector<std::string> path;
    bool relative;
    std::map<std::string, std::string> query;
    std::string fragment;
    std::string written;
};

TEST(Url, SplitsAndWritesBack) {
    const std::vector<Parsed> cases = {
        {"x://h:8080/a/b?y=2&x=1#f",
         "x",
         "h",
         8080,
         {"a", "b"},
         false,
         {{"x", "1"}, {"y", "2"}},
         "f",
         "x://h:8080/a/b?x=1&y=2#f"},
        {"x://h", "x", "h", 0, {}, false, {}, "", "x://h/"},
        {"x://h:", "x", "h", 0, {}, false, {}, "", "x://h/"},
        {"x://h:65535/", "x", "h", 65535, {""}, false, {}, "", "x://h:65535/"},
        {"/a//b/", "", "", 0, {"a", "", "b", ""}, false, {}, "", "/a//b/"},
        {"/a/?q=1", "", "", 0, {"a"}, false, {{"q", "1"}}, "", "/a?q=1"},
        {"page?x=1", "", "", 0, {"page"}, true, {{"x", "1"}}, "", "page?x=1"},
        {"page", "", "", 0, {"page"}, false, {}, "", "/page"},
        {"?a=&=b&c=d=e&&f",
         "",
         "",
         0,
         {},
         true,
         {{"a", ""}, {"b", ""}, {"f", ""}},
         "",
         "?a=&b=&f="},
        {"x://h?q=1#top", "x", "h", 0, {}, false, {{"q", "1"}}, "top", "x://h/?q=1#top"},
        {"x://h#top", "x", "h", 0, {}, false, {}, "top", "x://h/#top"},
        {"x://h/a?k=1&k=2", "x", "h", 0, {"a"}, false, {{"k", "2"}}, "", "x://h/a?k=2"},
        {"x://h/%41+b?%20=+#%7e",
         "x",
         "h",
         0,
         {"%41+b"},
         false,
         {{"%20", "+"}},
         "%7e",
         "x://h/%41+b?%20=+#%7e"},
        {"mailto:me", "mailto", "", 0, {"me"}, true, {}, "", "mailto:me"},
    };
    for (const Parsed& c : cases) {
        const Url u(c.text);
        EXPECT_EQ(u.getScheme(), c.scheme) << c.text;
        EXPECT_EQ(u.getHost(), c.host) << c.text;
        EXPECT_EQ(u.getPort(), c.port) << c.text;
        EXPECT_EQ(u.getPath(), c.path) << c.text;
        EXPECT_EQ(u.isRelative(), c.relative) << c.text;
        EXPECT_EQ(u.getQuery(), c.query) << c.text;
        EXPECT_EQ(u.getFragment(), c.fragment) << c.text;
        EXPECT_EQ(u.toString(), c.written) << c.text;
    }
}

TEST(Url, RequestTargetAfterClearingTheAuthority) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x://h/a?q=1", "/a?q=1"},
        {"x://h", "/"},
        {"http://h:81/d/i.html#x", "/d/i.html#x"},
    };
    for (const auto& [text, target] : cases) {
        Url u(text);
        u.setScheme("");
        u.setHost("");
        u.setPort(0);
        u.setRelative(false);
        EXPECT_EQ(u.toString(), target) << text;
    }
}

TEST(Url, RefusesAnEmptyAuthorityAndABadPort) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x://", "Cannot parse authority part of url when not present."},
        {"//", "Cannot parse authority part of url when not present."},
        {"x://h:p", "Error parsing: \"p\""},
        {"x://h:80x/a", "Error parsing: \"80x\""},
        // Past 16 bits a port is no port, not the one its low bits name.
        {"x://h:70000/", "Port 70000 is not a port (1 to 65535)"},
        {"x://h:65536/", "Port 65536 is not a port (1 to 65535)"},
        {"x://h:0/", "Port 0 is not a port (1 to 65535)"},
    };
    for (const auto& [text, message] : cases) {
        try {
            Url u(text);
            ADD_FAILURE() << text << " was accepted";
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.message(), message) << text;
        }
    }
}

}  // namespace
}  // namespace netcheck
