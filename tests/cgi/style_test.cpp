// The request's presentation style from its user agent, the handheld
// profiles and the URL; URL templates of configured links; the help pages.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "cgi/help_page.h"
#include "cgi/pagepath.h"
#include "cgi/request.h"
#include "cgi/style.h"
#include "cgi/web_configuration.h"
#include "common/errors.h"

namespace {

// A width or height of 0 means that no screen size is known; kind is 1 where the handheld style is
// expected and 0 otherwise.
struct StyleCase {
    const char* userAgent;
    const char* query;
    int32_t width;
    int32_t height;
    int32_t kind;
    uint8_t msie;
};

// Passes the user agent through the environment, as a web server does for a CGI program, and
// returns a copy of the resulting style, so a later call can't change a result already taken.
cgi::Style detect(const char* userAgent, const char* query,
                  const std::vector<special_browser_t>& profiles) {
    ::setenv("HTTP_USER_AGENT", userAgent, 1);
    cgi::detectStyle(cgi::pagepath::fromQuery(query), profiles);
    ::unsetenv("HTTP_USER_AGENT");
    return cgi::style();
}

TEST(StyleDetection, UserAgentsParametersAndSizes) {
    // The default configuration's profiles have no expressions: none matches.
    const std::vector<special_browser_t> defaults = {{240, 320, "", "", ""},
                                                     {176, 208, "", "", ""}};
    // Windows CE or Symbian in the user agent gives the handheld kind, and the match is
    // case-sensitive: with "windows ce" the 176x220 isn't read either. A size of 640x480 is not
    // taken over and ends at 240x320, as when no size is given. The URL outranks the user agent:
    // PDA=false drops the handheld kind with its size, while w and h replace only their own side,
    // so PDA=true&w=200 gives 200x320. On their own, w and h leave the kind at 0.
    const StyleCase cases[] = {
        {"Mozilla/5.0 (X11; Linux x86_64)", "", 0, 0, 0, 0},
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", "", 0, 0, 0, 1},
        {"Mozilla/4.0 (compatible; MSIE 4.01; Windows CE; 176x220)", "", 176, 220, 1, 1},
        {"Mozilla/4.0 (compatible; Windows CE; 640x480)", "", 240, 320, 1, 0},
        {"Mozilla/4.0 (compatible; Windows CE; Maxthon)", "", 240, 320, 1, 0},
        {"Nokia6600/1.0 (Symbian; 176X208 )", "", 176, 208, 1, 0},
        {"Mozilla/4.0 (compatible; windows ce; 176x220)", "", 0, 0, 0, 0},
        {"Mozilla/4.0 (compatible; Windows CE; 176x220)", "PDA=false", 0, 0, 0, 0},
        {"Mozilla/5.0 (X11)", "PDA=true", 240, 320, 1, 0},
        {"Mozilla/5.0 (X11)", "w=800&h=600", 800, 600, 0, 0},
        {"Mozilla/5.0 (X11)", "PDA=true&w=200", 200, 320, 1, 0},
    };
    for (const StyleCase& c : cases) {
        const cgi::Style s = detect(c.userAgent, c.query, defaults);
        EXPECT_EQ(s.screenWidth, c.width) << c.userAgent << " " << c.query;
        EXPECT_EQ(s.screenHeight, c.height) << c.userAgent << " " << c.query;
        EXPECT_EQ(s.kind, c.kind) << c.userAgent << " " << c.query;
        EXPECT_EQ(s.msie, c.msie) << c.userAgent << " " << c.query;
        if (c.width) {
            // The content area is 15 less than the screen on each side, so a width of 176 leaves
            // 161. It is checked only where a size is known.
            EXPECT_EQ(s.contentWidth, c.width - 15);
        }
        if (c.height) {
            EXPECT_EQ(s.contentHeight, c.height - 15);
        }
        EXPECT_EQ(s.reserved2, s.kind == 1 ? -2 : 0) << c.userAgent;
    }
    // The failure line is reached only when detect returns normally; an exception of another type
    // isn't caught here and fails the test as well.
    try {
        detect("Mozilla/5.0 (X11)", "w=wide", defaults);
        ADD_FAILURE() << "a width that is no number";
    } catch (const error::EParseError&) {
    }
}

TEST(StyleDetection, ProfilesCaptureTheirSizes) {
    // The profiles are tried in order and the first match wins: "Phone/2 W=200 H=300" fits the
    // second and the third, and the second decides. The first has an expression that can't be
    // compiled, which must be passed over without ending the search. "Old Phone W=5" fails the
    // second because Phone isn't at the start of a line, so it gets the third's fixed 111x222 and
    // its W=5 goes unused.
    const std::vector<special_browser_t> profiles = {
        {100, 100, "", "", "Broken(["},
        {320, 480, "W=([0-9]+)", "H=([0-9]*)", "^Phone/[0-9]"},
        {111, 222, "", "", "Phone"},
    };
    struct Case {
        const char* userAgent;
        int32_t width;
        int32_t height;
    };
    // Width and height are settled separately: "A\nPhone/3 W=99" takes 99 from the text but, with
    // no H= to capture, the profile's fixed height of 480.
    const Case cases[] = {
        {"Phone/2 W=200 H=300", 200, 300},
        {"Phone/2 W=0 H=", 320, 480},        // 0 and an empty capture take the fixed sizes
        {"Phone/2", 320, 480},
        {"phone/2 W=200", 0, 0},             // case-sensitive: nothing matches
        {"A\nPhone/3 W=99", 99, 480},        // newline-sensitive: ^ after a line end
        {"Old Phone W=5", 111, 222},
    };
    for (const Case& c : cases) {
        const cgi::Style s = detect(c.userAgent, "", profiles);
        EXPECT_EQ(s.screenWidth, c.width) << c.userAgent;
        EXPECT_EQ(s.screenHeight, c.height) << c.userAgent;
        EXPECT_EQ(s.kind, c.width ? 1 : 0) << c.userAgent;
    }
    // The URL outranks a matching profile too.
    EXPECT_EQ(detect("Phone/2 W=200", "PDA=false", profiles).kind, 0);
    EXPECT_FALSE(cgi::styleRegexMatches("", ""));
}

TEST(UrlTemplates, SubstitutionsAreEncoded) {
    ::setenv("QUERY_STRING", "path=1.1&node=a%26b%3Dc+d&empty=", 1);
    // Posted fields live outside the test, next to the query string; the templates below draw on
    // both.
    cgi::formFields().emplace("posted", "x/y");
    cgi::formFields().emplace("blank", "");
    struct Case {
        const char* text;
        const char* expanded;
    };
    // Values are decoded and then encoded again: the node is "a&b=c d" in between and comes out as
    // a%26b%3Dc+d, so its & can't start a new parameter. The posted "x/y" becomes x%2Fy between
    // the outer x and y. A doubled $ stands for one. A blank posted field just vanishes from the
    // text, but a blank query parameter, an unknown name or an unclosed $ empties the whole
    // result.
    const Case cases[] = {
        {"http://host/cgi?n=$node$&v=$version$", "http://host/cgi?n=a%26b%3Dc+d&v=3.8.0"},
        {"x$posted$y", "xx%2Fyy"},
        {"cost $$5", "cost $5"},
        {"a$blank$b", "ab"},
        {"a$empty$b", ""},
        {"a$unknown$b", ""},
        {"unclosed $node", ""},
        {"plain", "plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(cgi::expandUrlTemplate(c.text), c.expanded) << c.text;
    ::unsetenv("QUERY_STRING");
}

TEST(UrlTemplates, ExampleLinkEndsWithTheFormToken) {
    cgi::pagepath path("1.2.6", cgi::pagepath());
    path.setParameter("domain", "a b").setParameter("node", "7");
    // The link session is kept outside the path and is added to links built afterwards, so the
    // test clears it at the end to keep it out of others.
    cgi::setLinkSession({true, "srv:3241", "S", false, "0123abcd"});
    // The link is meant for markup, hence &amp; between the parameters, and the space in "a b" is
    // sent as a plus sign.
    EXPECT_EQ(cgi::pageLink(path, true),
              "index.cgi?path=1.2.6&amp;domain=a+b&amp;node=7&amp;server=srv:3241&amp;session_id=S"
              "&amp;kvtoken=0123abcd");
    cgi::setLinkSession({});
}

TEST(HelpPage, KeysAndTheExactDocument) {
    std::ostringstream out;
    cgi::help_page(out, "logindomain");
    // The comparison covers the whole output, including the header and the blank line after it, so
    // a change of a single character in the page fails here.
    EXPECT_EQ(out.str(),
              "Content-Type: text/html; charset=UTF-8\r\n\r\n"
              "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">"
              "<html><head><title>About Kelvun Domain</title>"
              "<link rel=\"stylesheet\" type=\"text/css\" href=\"kelvun.css\"></head>"
              "<body class=\"help\"><h2 class=\"help\">About Kelvun Domain</h2>"
              "<p class=\"help\">The Kelvun Domain to login to. This is <b>not</b> a Windows NT "
              "Domain, but a Kelvun specific domain. '.' is the root domain.</p></body></html>");
    // Keys are case-sensitive: "LoginDomain" is unknown although "logindomain" has a page. Unknown
    // keys still get a full page.
    for (const char* unknown : {"", "LoginDomain", "nosuch"}) {
        std::ostringstream page;
        cgi::help_page(page, unknown);
        EXPECT_NE(page.str().find("<title>Unknown page</title>"), std::string::npos) << unknown;
        EXPECT_NE(page.str().find("The page referred to does not exist in system."),
                  std::string::npos);
    }
    std::ostringstream user;
    cgi::help_page(user, "loginusername");
    EXPECT_NE(user.str().find("Default username : admin"), std::string::npos);
    // The page may name the default user but must not mention a default password.
    EXPECT_EQ(user.str().find("Default password"), std::string::npos);
    std::ostringstream classes;
    cgi::help_page(classes, "nodeclassmultiplechecknames");
    EXPECT_NE(classes.str().find("<title>NodeClasses</title>"), std::string::npos);
}

}  // namespace
