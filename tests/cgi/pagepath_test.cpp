// Page paths and their links: dotted texts, query strings, derived paths and
// the relative links with the session's parameters.
#include "cgi/pagepath.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace {

std::string dotted(const cgi::pagepath& path) {
    std::string out;
    for (int i = 0; i < path.depth(); ++i) out += (i ? "." : "") + std::to_string(path.element(i));
    return out;
}

TEST(PagePath, DottedTextsAndTheirErrors) {
    const cgi::pagepath root;
    EXPECT_EQ(dotted(root), "1");
    EXPECT_EQ(dotted(cgi::pagepath("1.2.6.9", root)), "1.2.6.9");
    EXPECT_EQ(dotted(cgi::pagepath("1.", root)), "1");
    EXPECT_EQ(cgi::pagepath("", root).depth(), 0);
    EXPECT_EQ(dotted(cgi::pagepath("01.002", root)), "1.2");
    EXPECT_EQ(dotted(cgi::pagepath("1.4294967295", root)), "1.4294967295");
    struct Bad {
        const char* text;
        const char* message;
    };
    for (const Bad& bad : {Bad{"1..2", "Malformed pagepath"}, Bad{".1", "Malformed pagepath"},
                           Bad{"1a", "Invalid pagepath"}, Bad{"1.2 ", "Invalid pagepath"},
                           // Beyond 32 bits an element would wrap to another page.
                           Bad{"1.1.4294967297", "Invalid pagepath"},
                           Bad{"1.99999999999999999999999", "Invalid pagepath"}}) {
        try {
            cgi::pagepath path(bad.text, root);
            ADD_FAILURE() << bad.text;
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.message(), bad.message) << bad.text;
        }
    }
}

TEST(PagePath, QueryStringsAndDerivedPaths) {
    const cgi::pagepath path = cgi::pagepath::fromQuery("path=1.2.6&domain=a+b&node=7&node=8&x");
    EXPECT_EQ(dotted(path), "1.2.6");
    EXPECT_EQ(path.getParameter("domain"), "a b");
    EXPECT_EQ(path.getParameter("node"), "8");
    EXPECT_FALSE(path.hasParameter("x"));
    EXPECT_EQ(dotted(path.prefix(1)), "1.2");
    EXPECT_EQ(path.prefix(1).getParameter("node"), "8");
    EXPECT_EQ(path.prefix(3).depth(), 0);
    EXPECT_EQ(dotted(path.prefix(4)), "1");
    EXPECT_FALSE(path.prefix(4).hasParameter("node"));
    EXPECT_EQ(dotted(path.child(4)), "1.2.6.4");
    EXPECT_THROW(cgi::pagepath::fromQuery("path=1&a=%4"), error::EParseError);
}

TEST(PagePath, LinksCarryParametersSessionAndAnchor) {
    cgi::pagepath path("1.2.6", cgi::pagepath());
    path.setParameter("domain", "a b").setParameter("node", "7");
    cgi::setLinkSession({true, "srv:3241", "S", false, ""});
    EXPECT_EQ(
        cgi::pageLink(path, true),
        "index.cgi?path=1.2.6&amp;domain=a+b&amp;node=7&amp;server=srv:3241&amp;session_id=S");
    cgi::setLinkSession({false, "srv:3241", "S", true, "tok"});
    path.setParameter("session_id", "old").setParameter("passwd", "secret").setAnchor("focus 1");
    EXPECT_EQ(cgi::pageLink(path, false),
              "index.cgi?path=1.2.6&domain=a+b&node=7&kvtoken=tok#focus+1");
    cgi::pagepath empty("", cgi::pagepath());
    EXPECT_EQ(cgi::pageLink(empty, true), "index.cgi?kvtoken=tok");
    cgi::setLinkSession({});
    EXPECT_EQ(cgi::pageLink(empty, true), "index.cgi");
    EXPECT_EQ(cgi::urlEncode("a.b!c:d e/\xff"), "a.b!c:d+e%2F%FF");
}

// A picture's address carries what the browser needs to fetch it, the
// server and a session kept out of a cookie, but never the form token: the
// address ends up in logs, Referer headers and mails.
TEST(PagePath, PictureAddressesCarryTheSessionButNeverTheFormToken) {
    struct Case {
        cgi::LinkSession session;
        const char* html;
        const char* plain;
    };
    const Case cases[] = {
        {{true, "srv:3241", "S", false, "tok"},
         "&amp;server=srv:3241&amp;session_id=S",
         "&server=srv:3241&session_id=S"},
        {{false, "srv:3241", "S", true, "tok"}, "", ""},
        {{true, "srv:3241\r\n", "S\n", false, "tok"},
         "&amp;server=srv:3241%0D%0A&amp;session_id=S%0A",
         "&server=srv:3241%0D%0A&session_id=S%0A"},
        {{}, "", ""},
    };
    for (const Case& c : cases) {
        cgi::setLinkSession(c.session);
        EXPECT_EQ(cgi::image_link_parameters(true), c.html);
        EXPECT_EQ(cgi::image_link_parameters(false), c.plain);
        // Page links keep the token.
        if (!c.session.formToken.empty()) {
            EXPECT_NE(cgi::session_link_parameters(false).find("kvtoken=tok"), std::string::npos);
        }
    }
    cgi::setLinkSession({});
}

// A "goto" value is decoded and then read as a query: whatever its names
// and values hold, the links made of it stay one header line and keep
// their names.
TEST(PagePath, LinksOfAQueryFromTheRequestStayOneLine) {
    cgi::setLinkSession({true, "srv:3241\r\nX: 1", "S\n", false, "t\r"});
    const cgi::pagepath path = cgi::pagepath::fromQuery(
        "path=1.2&x\r\nSet-Cookie: kvsession=planted=1&node_id=7&a%3Db=c%26d&%0D%0AY=2");
    for (const bool html : {true, false}) {
        const std::string link = cgi::pageLink(path, html);
        EXPECT_EQ(link.find_first_of("\r\n"), std::string::npos) << link;
        EXPECT_EQ(link.find("Set-Cookie: "), std::string::npos) << link;
    }
    EXPECT_EQ(cgi::pageLink(path, false),
              "index.cgi?path=1.2&%0D%0AY=2&a%3Db=c%26d&node_id=7"
              "&x%0D%0ASet-Cookie:+kvsession=planted%3D1"
              "&server=srv:3241%0D%0AX:+1&session_id=S%0A&kvtoken=t%0D");
    // Read back, the link gives the same parameters.
    const std::string back = cgi::pageLink(path, false).substr(std::string("index.cgi?").size());
    const cgi::pagepath again = cgi::pagepath::fromQuery(back);
    EXPECT_EQ(again.parameters().size(), path.parameters().size() + 3);
    EXPECT_EQ(again.getParameter("node_id"), "7");
    EXPECT_EQ(again.getParameter("a=b"), "c&d");
    cgi::setLinkSession({});
}

}  // namespace
