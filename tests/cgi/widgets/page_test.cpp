// The page writer: header lines, refresh and redirect, cookies in the
// request's own syntax, the frame around the two passes.
#include "cgi/widgets/page.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cgi/widgets/text.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace {

// Declares a script variable in the head pass and writes a text in the body.
class Declaring : public cgi::content {
  public:
    // Called once for each pass, with state.pass telling which one. Each text belongs to a single
    // pass, so its place in a response, or its absence, shows which passes the page ran and where
    // their output went.
    void render(std::ostream& out, cgi::RenderState& state, const cgi::Style&) override {
        if (state.pass == cgi::kHeadPass) out << "var declared = 1;\n";
        if (state.pass == cgi::kBodyPass) out << "<p>body</p>\n";
    }
};

// page.write() takes no style, so the style is preset first. This happens on every call, the
// default included, so that a handheld test does not leave its style behind for the next one.
std::string written(cgi::page& page, const cgi::pagepath& current = cgi::pagepath(),
                    const cgi::Style& style = cgi::kNormalStyle) {
    cgi::presetStyle(style);
    std::ostringstream out;
    page.write(out, current);
    return out.str();
}

// Returns the header block with its closing blank line; the 4 covers the two CRLF pairs. Without a
// blank line, npos + 4 wraps round to 3, and the three characters returned cannot match any
// expected block.
std::string headers(const std::string& response) {
    return response.substr(0, response.find("\r\n\r\n") + 4);
}

// Begins each expected HTML response below. The past expiry date and the cache directives keep a
// browser from showing a stored copy.
constexpr const char* kFixedHeaders =
    "Content-Type: text/html; charset=UTF-8\r\n"
    "Expires: Sun, 10 Feb 2000 16:00:00 GMT\r\n"
    "Cache-Control: no-cache, no-store\r\n";

// A negative refresh writes no line, zero redirects with status 303, and a positive one gives a
// Refresh header and the counter. A form id or a norefresh parameter in the current path
// suppresses both of the latter.
TEST(PageWriter, RefreshAndRedirectTable) {
    cgi::pagepath noRefresh;
    noRefresh.setParameter("norefresh", "1");
    cgi::pagepath target("1.2", cgi::pagepath());
    struct Case {
        int32_t refresh;
        const char* formId;
        const cgi::pagepath* current;
        // Null leaves the target unset: a redirect then goes to the current path, and a refresh
        // names no URL.
        const cgi::pagepath* target;
        const char* lines;  // after the fixed lines, before the blank line
        bool counter;
    };
    const cgi::pagepath root;
    const Case cases[] = {
        {-1, "", &root, nullptr, "", false},
        {0, "", &root, nullptr, "Status: 303 Redirecting\r\nLocation: index.cgi?path=1\r\n", false},
        {0, "", &root, &target, "Status: 303 Redirecting\r\nLocation: index.cgi?path=1.2\r\n",
         false},
        {30, "", &root, nullptr, "Refresh: 30\r\n", true},
        {30, "", &root, &target, "Refresh: 30; URL=index.cgi?path=1.2\r\n", true},
        {30, "", &noRefresh, nullptr, "", false},
        {30, "f1", &root, nullptr, "", false},
    };
    for (const Case& c : cases) {
        // A new page for each case, so no target or refresh carries over from the one before.
        cgi::page page;
        page.setRefresh(c.refresh, c.formId);
        if (c.target) page.setRefreshTarget(*c.target);
        page.add(new Declaring);
        const std::string response = written(page, *c.current);
        // Compares the whole block, so a surplus header fails as well as a missing one.
        EXPECT_EQ(headers(response), std::string(kFixedHeaders) + c.lines + "\r\n") << c.refresh;
        EXPECT_EQ(response.find("update_refresh_counter(") != std::string::npos, c.counter);
        // One place for the counter at the foot, not two.
        std::size_t places = 0;
        // The pattern stops before the closing quote, so it counts every div whose id starts with
        // "refresh".
        for (std::size_t at = response.find("<div id=\"refresh"); at != std::string::npos;
             at = response.find("<div id=\"refresh", at + 1))
            ++places;
        EXPECT_EQ(places, c.counter ? 1u : 0u) << c.refresh;
        // The body is written also for a redirect.
        EXPECT_NE(response.find("<p>body</p>"), std::string::npos);
    }
}

TEST(PageWriter, SubmitFormIdRunsFromTheStartupFunction) {
    cgi::page page;
    // With a form id the 30 seconds appear in neither a header nor a timer; the form is submitted
    // by startup() as soon as the page has loaded.
    page.setRefresh(30, "postme");
    const std::string response = written(page);
    EXPECT_NE(response.find("function startup() {\n\tgetById('postme').submit();\n}\n"),
              std::string::npos);
    // startup() has to be called from onload, ahead of Behaviour.apply(), or the function in the
    // head would never run.
    EXPECT_NE(response.find("<body onload=\"startup();Behaviour.apply();\"  class=\"ui\" >"),
              std::string::npos);
}

TEST(PageWriter, CounterScriptLines) {
    cgi::page page;
    page.setRefresh(30, "");
    const std::string response = written(page);
    // The timers run at 32000 and 34000 ms, two and four seconds after the 30 second refresh, so
    // they act only if the page has not been replaced by then. The second forces a reload.
    EXPECT_NE(response.find("function startup() {\n"
                            "\tpage_load_time = new Date();\n"
                            "\tupdate_refresh_counter(30,\"index.cgi?path=1\");\n"
                            "\tsetTimeout(\"window.location.href=window.location.href\",32000);\n"
                            "\tsetTimeout(\"window.location.reload(true)\",34000);\n}\n"),
              std::string::npos)
        << response;
    // The same page is written again with its refresh still at 30; only the counter is switched
    // off.
    page.setRefreshCounter(false);
    EXPECT_EQ(written(page).find("update_refresh_counter"), std::string::npos);
}

TEST(PageWriter, WholeFrameWithoutScriptsOrRefresh) {
    cgi::page page;
    // With -1 there is no startup function either, and onload holds Behaviour.apply() alone.
    page.setRefresh(-1, "");
    page.setTitle("Kelvun <Status> & \"more\"");
    page.add(new Declaring);
    const std::string response = written(page);
    const std::string expected =
        std::string(kFixedHeaders) + "\r\n" +
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><html>\n"
        "<head>\n"
        "<link rel=\"stylesheet\" type=\"text/css\" href=\"kelvun.css\">\n"
        "<link rel=\"icon\" href=\"favicon.ico\" type=\"image/x-icon\">\n"
        "<link rel=\"shortcut icon\" href=\"favicon.ico\" type=\"image/x-icon\">\n"
        "<title>Kelvun &lt;Status&gt; &amp; &quot;more&quot;</title>\n"
        "<script type=\"text/javascript\" src=\"boost.js\"></script>\n"
        "<script type=\"text/javascript\" src=\"kelvun.js\"></script>\n"
        "<script type=\"text/javascript\" src=\"toolapplet.js\"></script>\n"
        "<script type=\"text/javascript\" src=\"signal.js\"></script>\n"
        "<script type=\"text/javascript\" src=\"behaviour.js\"></script>\n"
        "<script type=\"text/javascript\" src=\"behaviour_style.js\"></script>\n"
        "<script type=\"text/javascript\" src=\"calendar.js\"></script>\n"
        "<script language=\"JavaScript\">document.write(getCalendarStyles());</script>\n"
        "<script type=\"text/javascript\">\n<!-- \n"
        "var declared = 1;\n"
        "//--></script>\n"
        "</head>\n"
        "<body onload=\"Behaviour.apply();\"  class=\"ui\" >\n"
        "<p>body</p>\n"
        "<span id=\"dbg\"></span></body>\n"
        "</html>\n";
    // Full equality fixes the order of the parts: the head pass lands inside the inline script
    // block, after the script files, and the body pass directly after the body tag.
    EXPECT_EQ(response, expected);
}

TEST(PageWriter, HandheldStyleWrapsTheBodyAndTakesItsStyleSheet) {
    cgi::page page("Error", -1);
    page.addUnloadScript("bye();");
    page.add(new Declaring);
    const std::string response = written(page, cgi::pagepath(), cgi::kPdaStyle);
    EXPECT_NE(response.find("href=\"kelvun_pda.css\""), std::string::npos);
    // Unlike the normal style, the handheld body tag has no class, and a table 225 wide encloses
    // the body pass. The unload script goes into the onunload attribute.
    EXPECT_NE(response.find("<body onload=\"Behaviour.apply();\" onunload=\"bye();\">\n"
                            "<table border='0' width='225'><tr><td>\n<p>body</p>\n"
                            "</td></tr></table>\n"),
              std::string::npos)
        << response;
}

TEST(PageWriter, PlainTextWritesTheBodyPassAlone) {
    cgi::page page;
    page.setRefresh(-1, "");
    page.setContentType("text/plain");
    page.add(new Declaring);
    // The charset is still appended to the type, but no markup surrounds the body, and the head
    // pass text "var declared" is missing.
    EXPECT_EQ(written(page),
              "Content-Type: text/plain; charset=UTF-8\r\n"
              "Expires: Sun, 10 Feb 2000 16:00:00 GMT\r\n"
              "Cache-Control: no-cache, no-store\r\n\r\n<p>body</p>\n");
}

TEST(PageWriterDeathTest, EmptyContentTypeIsAnAssertion) {
    cgi::page page;
    // Setting an empty type is accepted; the assertion fires only once the headers are written, so
    // just that call stands in the death check.
    page.setContentType("");
    std::ostringstream out;
    EXPECT_DEATH(page.writeHeaders(out, cgi::pagepath()), "Assertion failed: No contentType");
}

TEST(PageWriter, CookieDates) {
    EXPECT_EQ(cgi::cookieDate(0), "Thu, 01-Jan-1970 00:00:00");
    // 951868799 is the last second of 29 February 2000, which covers the leap day of a century
    // year. The result carries no zone; the cookie lines add " GMT" after it.
    EXPECT_EQ(cgi::cookieDate(951868799), "Tue, 29-Feb-2000 23:59:59");
}

// Cookie lines by the request's cookie syntax; each request is a process of
// its own, as the cookie header is read once.
TEST(PageWriter, CookiesInTheRequestsOwnSyntax) {
    struct Case {
        const char* httpCookie;  // nullptr: the request has none
        bool https;
        // The cookie lines alone, in the order of the calls: the removal first, then the session
        // cookie.
        const char* expected;
    };
    // Without a cookie header both syntaxes are written, as the browser's is not known. A plain
    // "a=1" selects Set-Cookie and a leading $Version selects Set-Cookie2. HTTPS adds Secure to
    // the cookie being set, not to the removal.
    const Case cases[] = {
        {nullptr, false,
         "Set-Cookie: gone=; expires=Thu, 01-Jan-1970 00:00:00 GMT\r\n"
         "Set-Cookie2: gone=\"\"; Version=\"1\"; Max-Age=0\r\n"
         "Set-Cookie: KelvunSession=abc; HttpOnly; SameSite=Lax\r\n"
         "Set-Cookie2: KelvunSession=\"abc\"; Version=\"1\"\r\n"},
        {"a=1", false,
         "Set-Cookie: gone=; expires=Thu, 01-Jan-1970 00:00:00 GMT\r\n"
         "Set-Cookie: KelvunSession=abc; HttpOnly; SameSite=Lax\r\n"},
        {"$Version=\"1\"; a=\"1\"", false,
         "Set-Cookie2: gone=\"\"; Version=\"1\"; Max-Age=0\r\n"
         "Set-Cookie2: KelvunSession=\"abc\"; Version=\"1\"\r\n"},
        {"a=1", true,
         "Set-Cookie: gone=; expires=Thu, 01-Jan-1970 00:00:00 GMT\r\n"
         "Set-Cookie: KelvunSession=abc; HttpOnly; SameSite=Lax; Secure\r\n"},
    };
    for (const Case& c : cases) {
        // The environment is changed inside the child, so neither HTTP_COOKIE nor HTTPS reaches
        // the next case.
        const std::string out = widgettest::inChild([&](std::ostream& stream) {
            if (c.httpCookie) {
                ::setenv("HTTP_COOKIE", c.httpCookie, 1);
            } else {
                ::unsetenv("HTTP_COOKIE");
            }
            if (c.https) ::setenv("HTTPS", "on", 1);
            cgi::page page;
            // Keeps refresh lines out, so that only cookie lines follow the fixed headers.
            page.setRefresh(-1, "");
            page.removeCookie("gone");
            // A lifetime of 0 makes a cookie for the browser session, with neither expires nor
            // Max-Age.
            page.setCookie("KelvunSession", "abc", 0);
            page.writeHeaders(stream, cgi::pagepath());
        });
        EXPECT_EQ(out, std::string(kFixedHeaders) + c.expected + "\r\n")
            << (c.httpCookie ? c.httpCookie : "none");
    }
}

TEST(PageWriter, ALastingCookieExpiresAfterItsMaxAge) {
    const std::string out = widgettest::inChild([](std::ostream& stream) {
        ::unsetenv("HTTP_COOKIE");
        cgi::page page;
        page.setRefresh(-1, "");
        page.setCookie("keep", "v", 3600);
        page.writeHeaders(stream, cgi::pagepath());
    });
    // The expiry date depends on the clock, so the text before and after it is matched and the
    // date itself left open. Set-Cookie2 gives the lifetime as a plain number, 3600, and can be
    // compared exactly.
    EXPECT_NE(out.find("Set-Cookie: keep=v; expires="), std::string::npos) << out;
    EXPECT_NE(out.find(" GMT; HttpOnly; SameSite=Lax\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Set-Cookie2: keep=\"v\"; Version=\"1\"; Max-Age=3600\r\n"),
              std::string::npos)
        << out;
}

}  // namespace
