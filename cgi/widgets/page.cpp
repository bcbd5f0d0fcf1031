/*
 * Turns the collected settings and widgets into one CGI response. Setters only store state;
 * write() then sends the header lines and either the bare widgets for text/plain or the HTML
 * frame. The headers decide whether a refresh counter is wanted, and that answer is handed on to
 * the frame, which adds the matching script and element. In the frame the widgets are rendered
 * twice, first for script text in the head and then for the body. Titles, cookies and refresh
 * settings must be in place before write(), since headers cannot be changed once sent.
 */
#include "cgi/widgets/page.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cgi/request.h"
#include "cgi/runtime.h"
#include "common/errors.h"
#include "render/kvml/kvml.h"

namespace cgi {

// Constructed during static initialisation, so HTTPS is read from the environment before main()
// runs.
page thePage;

namespace {
// Exactly "on", "ON" and "1" count as HTTPS; an unset variable or another value gives false.
bool httpsOn() {
    const char* https = std::getenv("HTTPS");
    return https && (std::strcmp(https, "on") == 0 || std::strcmp(https, "ON") == 0 ||
                     std::strcmp(https, "1") == 0);
}
}  // namespace

page::page() : secureCookies_(httpsOn()) {}

// The body class is set to empty on purpose of the initialiser list, replacing the default "ui",
// so the body tag has no class attribute unless setBodyClass() is called.
page::page(std::string title, int32_t refresh)
    : title_(std::move(title)), refresh_(refresh), bodyClass_(), secureCookies_(httpsOn()) {}

page::~page() = default;

// A negative value means no refresh, 0 an immediate redirect and a positive one a reload after
// that many seconds. A form id replaces all three by submitting that form on load. Both values are
// overwritten on each call, so an empty id cancels an earlier one.
void page::setRefresh(int32_t seconds, const std::string& formId) {
    refresh_ = seconds;
    submitFormId_ = formId;
}

// The flag records that a target was given; without it a timed refresh stays on the current page.
// A redirect always uses the target, so set one before writing a page whose refresh is 0.
void page::setRefreshTarget(const pagepath& path) {
    refreshTarget_ = path;
    refreshTargetSet_ = true;
}

// Entries are appended, not replaced: setting the same name twice sends two header lines in the
// order of the calls.
void page::setCookie(const std::string& name, const std::string& value, int64_t maxAge) {
    cookies_.push_back(Cookie{name, value, maxAge, false});
}

void page::removeCookie(const std::string& name) { cookies_.push_back(Cookie{name, "", 0, true}); }

// Day and month names come from fixed tables, so the locale cannot change them. The zone is left
// to the caller: 86400 gives "Fri, 02-Jan-1970 00:00:00", and writeCookie() adds " GMT".
std::string cookieDate(int64_t seconds) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d-%s-%04d %02d:%02d:%02d", kDays[parts.tm_wday],
                  parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    return text;
}

// versions is a bit set: 1 writes Set-Cookie, 2 writes Set-Cookie2, and 3 writes both. A session
// cookie gets no expiry in either form. A maxAge of 3600 becomes a date one hour after the request
// in the first and Max-Age=3600 in the second.
void page::writeCookie(std::ostream& out, const Cookie& cookie, int versions) const {
    const bool session = !cookie.removed && cookie.maxAge == 0;
    if (versions & 1) {
        out << "Set-Cookie: " << cookie.name << '=';
        if (!cookie.removed) out << cookie.value;
        if (!session) {
            // A removed cookie expires at instant 0, a date long past, which makes the browser
            // drop it.
            const int64_t expiry = cookie.removed ? 0 : requestTime() + cookie.maxAge;
            out << "; expires=" << cookieDate(expiry) << " GMT";
        }
        if (!cookie.removed) {
            // Scripts of the page never need the session cookie, and a
            // page of another site must not post with it.
            out << "; HttpOnly; SameSite=Lax";
            if (secureCookies_) out << "; Secure";
        }
        out << "\r\n";
    }
    if (versions & 2) {
        out << "Set-Cookie2: " << cookie.name << "=\"" << (cookie.removed ? "" : cookie.value)
            << "\"; Version=\"1\"";
        if (!session) out << "; Max-Age=" << (cookie.removed ? 0 : cookie.maxAge);
        out << "\r\n";
    }
}

bool page::writeHeaders(std::ostream& out, const pagepath& currentPath) {
    if (contentType_.empty()) error::assertFail("No contentType");
    out << "Content-Type: " << contentType_ << "; charset=UTF-8\r\n";
    out << "Expires: Sun, 10 Feb 2000 16:00:00 GMT\r\n";
    out << "Cache-Control: no-cache, no-store\r\n";
    bool counterWanted = false;
    // No refresh header is sent when a form is to be submitted instead, or when the URL carries
    // "norefresh".
    if (refresh_ >= 0 && submitFormId_.empty() && !currentPath.hasParameter("norefresh")) {
        if (refresh_ > 0) {
            out << "Refresh: " << refresh_;
            if (refreshTargetSet_) out << "; URL=" << pageLink(refreshTarget_, false);
            out << "\r\n";
            counterWanted = refreshCounter_;
        } else {
            // Status is a CGI header: the web server turns it into the status of the HTTP
            // response.
            out << "Status: 303 Redirecting\r\n";
            out << "Location: " << pageLink(refreshTarget_, false) << "\r\n";
        }
    }
    if (!cookies_.empty()) {
        // The syntax is learnt when the request's cookie header is parsed; a
        // header that does not parse still tells it.
        try {
            (void)cookies();
        } catch (const error::EParseError&) {
        }
        const int versions = cookieVersion();
        for (const Cookie& cookie : cookies_) writeCookie(out, cookie, versions);
    }
    // The blank line ends the headers, so anything written after it belongs to the document.
    out << "\r\n";
    return counterWanted;
}

// Plain text skips the frame and the head pass. Each widget starts with a fresh RenderState, so
// nothing carries over from one top-level widget to the next.
void page::write(std::ostream& out, const pagepath& currentPath) {
    const bool counterWanted = writeHeaders(out, currentPath);
    if (contentType_ == "text/plain") {
        const Style chosen = style();
        for (content* widget : widgets_) {
            RenderState state{kBodyPass, 0, false, 0};
            widget->render(out, state, chosen);
        }
    } else {
        writeFrame(out, currentPath, counterWanted);
    }
    out.flush();
}

void page::writeFrame(std::ostream& out, const pagepath& currentPath, bool counterWanted) {
    const Style chosen = style();
    out << "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><html>\n<head>\n";
    out << "<link rel=\"stylesheet\" type=\"text/css\" href=\""
        << (chosen.kind == 1 ? "kelvun_pda.css" : "kelvun.css") << "\">\n";
    out << "<link rel=\"icon\" href=\"favicon.ico\" type=\"image/x-icon\">\n";
    out << "<link rel=\"shortcut icon\" href=\"favicon.ico\" type=\"image/x-icon\">\n";
    out << "<title>" << kvml::escapeHtml(title_) << "</title>\n";
    static const char* const kScripts[] = {"boost.js",   "kelvun.js",    "toolapplet.js",
                                           "signal.js",  "behaviour.js", "behaviour_style.js",
                                           "calendar.js"};
    for (const char* script : kScripts) {
        out << "<script type=\"text/javascript\" src=\"" << script << "\"></script>\n";
    }
    out << "<script language=\"JavaScript\">document.write(getCalendarStyles());</script>\n";
    out << "<script type=\"text/javascript\">\n<!-- \n";
    // Head pass: the output goes inside the open script element, so widgets may write only script
    // text here.
    for (content* widget : widgets_) {
        RenderState state{kHeadPass, 0, false, 0};
        widget->render(out, state, chosen);
    }
    // Copied after the head pass, so startup text added during that pass is still included, while
    // text added in the body pass comes too late.
    std::string body = startupScript_;
    if (!submitFormId_.empty()) {
        body += "\tgetById('" + escapeScriptText(submitFormId_) + "').submit();\n";
    }
    if (counterWanted) {
        const std::string link = pageLink(refreshTargetSet_ ? refreshTarget_ : currentPath, false);
        body += scriptLine("page_load_time = new Date();");
        body += scriptLine("update_refresh_counter(" + std::to_string(refresh_) + ",\"" +
                           escapeScriptText(link) + "\");");
        // These timers back up the Refresh header if the browser has not moved on by itself. A
        // refresh of 60 fires them at 62000 and 64000 ms. The product is computed in 64 bits
        // because 32 would overflow above 2147483 seconds.
        body += scriptLine("setTimeout(\"window.location.href=window.location.href\"," +
                           std::to_string(int64_t{refresh_} * 1000 + 2000) + ");");
        body += scriptLine("setTimeout(\"window.location.reload(true)\"," +
                           std::to_string(int64_t{refresh_} * 1000 + 4000) + ");");
    }
    // The function and its call in onload depend on the same flag; calling an undefined startup()
    // would stop the handler before Behaviour.apply().
    const bool startup = !body.empty();
    if (startup) out << "function startup() {\n" << body << "}\n";
    out << "//--></script>\n</head>\n";
    out << "<body onload=\"" << (startup ? "startup();" : "") << "Behaviour.apply();\"";
    if (!unloadScript_.empty()) out << " onunload=\"" << kvml::escapeHtml(unloadScript_) << '"';
    if (!bodyClass_.empty()) {
        out << ' ';
        writeAttribute(out, "class", bodyClass_);
    }
    out << ">\n";
    // The table opened here is closed after the widgets under the same condition, so both must
    // change together.
    if (chosen.contentWidth != 0) {
        out << "<table border='0' width='" << chosen.contentWidth << "'><tr><td>\n";
    }
    for (content* widget : widgets_) {
        RenderState state{kBodyPass, 0, false, 0};
        widget->render(out, state, chosen);
    }
    if (chosen.contentWidth != 0) out << "</td></tr></table>\n";
    // One place at the foot: the script fills every element it names, and
    // two side by side showed the counter twice.
    if (counterWanted) out << "<div id=\"refreshbottom\"></div>\n";
    out << "<span id=\"dbg\"></span></body>\n</html>\n";
}

}  // namespace cgi
