// The response of one request: header lines, a blank line and the HTML
// document that frames the top-level widgets (or, for text/plain, the
// widgets' text alone). cgi::thePage serves the ordinary pages; the error
// page builds one of its own.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi {

class page {
  public:
    struct Cookie {
        std::string name;
        std::string value;
        int64_t maxAge = 0;  // seconds; 0 = a session cookie
        bool removed = false;
    };

    page();
    page(std::string title, int32_t refresh);
    virtual ~page();

    void setTitle(const std::string& text) { title_ = text; }
    void setBodyClass(const std::string& text) { bodyClass_ = text; }
    void setRefresh(int32_t seconds, const std::string& formId);
    void setRefreshCounter(bool flag) { refreshCounter_ = flag; }
    void setRefreshTarget(const pagepath& path);
    void addStartupScript(const std::string& text) { startupScript_ += text; }
    void addUnloadScript(const std::string& text) { unloadScript_ += text; }
    void setContentType(const std::string& type) { contentType_ = type; }
    void add(content* widget) { widgets_.push_back(widget); }
    void setCookie(const std::string& name, const std::string& value, int64_t maxAge);
    void removeCookie(const std::string& name);
    // Whether Set-Cookie lines carry "; Secure" (the site is served over
    // HTTPS); HTTPS=on in the environment sets it when the page is made.
    void setSecureCookies(bool flag) { secureCookies_ = flag; }

    void write(std::ostream& out, const pagepath& currentPath);
    // The header lines and the blank line; whether the refresh counter is
    // wanted.
    bool writeHeaders(std::ostream& out, const pagepath& currentPath);
    void writeFrame(std::ostream& out, const pagepath& currentPath, bool counterWanted);

    int32_t refresh() const { return refresh_; }
    const std::string& startupScript() const { return startupScript_; }
    const std::string& title() const { return title_; }

  private:
    void writeCookie(std::ostream& out, const Cookie& cookie, int versions) const;

    pagepath refreshTarget_;
    bool refreshTargetSet_ = false;
    bool refreshCounter_ = true;
    std::string title_;
    int32_t refresh_ = 60;
    std::string submitFormId_;
    std::string bodyClass_ = "ui";
    std::vector<content*> widgets_;
    std::vector<Cookie> cookies_;
    std::string startupScript_;
    std::string unloadScript_;
    std::string contentType_ = "text/html";
    bool secureCookies_ = false;
};

extern page thePage;

// Thrown below the page frame's section dispatch to send the browser to
// another page (a 303).
class NewPage {
  public:
    explicit NewPage(pagepath target) : path(std::move(target)) {}
    pagepath path;
};

// Thrown by a section to answer with one widget alone instead of the framed
// page: the frame, its tabs and boxes are dropped, widgets the section put on
// thePage directly stay. An empty title keeps the configured one.
class ReplaceContent {
  public:
    ReplaceContent(content* widget, std::string title, std::string bodyClass)
        : widget(widget), title(std::move(title)), bodyClass(std::move(bodyClass)) {}
    content* widget;
    std::string title;
    std::string bodyClass;
};

// Thrown where a server's answer (or a URL naming objects it does not
// hold) does not have the shape a page needs, by code that sits below the
// request road: the road answers with its consistency error page, so that
// remote input ends the request and never the process.
class InconsistentAnswer {
  public:
    explicit InconsistentAnswer(std::string text) : description(std::move(text)) {}
    std::string description;
};

// The cookie date of an instant: "Thu, 01-Jan-1970 00:00:00" (GMT).
std::string cookieDate(int64_t seconds);

}  // namespace cgi
