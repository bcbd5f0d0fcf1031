#include "cgi/index/road.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <utility>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/help_page.h"
#include "cgi/index/login.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "cgi/widgets/content.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/lazy.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/identifiers.h"
#include "common/utime.h"
#include "io/signal.h"
#include "tql/md5.h"

#ifndef KELVUN_SUPPORT_ADDRESS
#define KELVUN_SUPPORT_ADDRESS ""
#endif

namespace cgi {

namespace {

std::unique_ptr<comquery::Session>& sessionRecord() {
    static std::unique_ptr<comquery::Session> record;
    return record;
}

RoadSections& sections() {
    static RoadSections record;
    return record;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Whether the request carries the run's form token, as a URL parameter or
// a posted field.
bool carriesFormToken(const pagepath& path, const std::string& token) {
    if (token.empty()) return false;
    return path.getParameter("kvtoken") == token || getFormValue("kvtoken") == token;
}

// The session is known: its cookie, its form token and the grant of writes.
void establish(const pagepath& path) {
    comquery::Session& s = *session();
    web_configuration_t& config = webConfiguration();
    setServerClockOffset(s.clockOffset());
    const std::string cookieName = sessionCookieName();
    if (getCookie(cookieName) != config.session_id)
        thePage.setCookie(cookieName, config.session_id, 0);
    LinkSession link = linkSession();
    if (link.formToken.empty()) link.formToken = formTokenFor(config.session_id);
    setLinkSession(link);
    comquery::grantWrites(carriesFormToken(path, link.formToken));
}

int textMode(const pagepath& path) {
    try {
        if (path.element(0) == 2) {
            std::cout << "Content-Type: text/plain; charset=UTF-8\n\n";
            sections().plainTextOverview(path);
        } else {
            sections().minimalHtmlOverview(path);
        }
    } catch (const error::Exception& e) {
        std::cout << "A fatal error was encountered. The error message "
                  << "was: \"" << e.text() << "\"\n";
    } catch (const InconsistentAnswer& failed) {
        std::cout << "A fatal error was encountered. The error message "
                  << "was: \"" << failed.description << "\"\n";
    }
    std::cout.flush();
    destroySession();
    return 0;
}

}  // namespace

const char* supportAddress() { return KELVUN_SUPPORT_ADDRESS; }

web_configuration_t& webConfiguration() {
    static web_configuration_t config;
    return config;
}

comquery::Session* session() { return sessionRecord().get(); }
void setSession(std::unique_ptr<comquery::Session> s) { sessionRecord() = std::move(s); }
void destroySession() { sessionRecord().reset(); }

std::string sessionCookieName() { return "KelvunSession" + webConfiguration().current_server; }

std::string formTokenFor(const std::string& sessionIdText) {
    return security::md5Hex("kelvun-form-token:" + sessionIdText);
}

namespace {

// A page of one error box whose button leads to the target, then exit code
// 1.
[[noreturn]] void boxPage(const std::string& caption, const std::string& text,
                          const pagepath& target, int32_t buttonKind) {
    if (!hasPresetStyle()) presetStyle(kNormalStyle);
    page errorPage(webConfiguration().title + " - " + caption, 60);
    auto* box = new messagebox(caption, messagebox::error);
    box->add(new textfield(text, 0));
    box->setPrimaryButton(target, buttonKind);
    errorPage.add(box);
    errorPage.setRefresh(-1, "");
    errorPage.write(std::cout, pagepath());
    std::cout.flush();
    destroySession();
    std::exit(1);
}

// A page that writes as it loads, opened by a link without this session's
// form token (a bookmark, a link of an older page or of another login):
// the write was refused before anything was sent. OK leads to the
// overview, whose menu carries the token.
[[noreturn]] void stale_link_page() {
    boxPage("Link out of date",
            "The link did not carry this session's form token (it may be a bookmark, or come "
            "from an older page or another login), so nothing was done. Open the page again "
            "from the menu.",
            pagepath("1.1", pagepath()), 1);
}

}  // namespace

void error_page(const std::string& caption, const std::string& text) {
    boxPage(caption, text, pagepath(), 3);
}

void interface_error() {
    error_page("Interface error",
               std::string("The link you selected currently has no meaning in the user interface. "
                           "The \"path\" argument in the URL is simply pointing to a page that "
                           "doesn't exist. If you think this is a serious problem, contact ") +
                   supportAddress());
}

void not_found_error() {
    error_page("Interface error",
               std::string("The object that the link names was not found or not allowed for "
                           "this login. If you think this is a serious problem, contact ") +
                   supportAddress());
}

void consistency_error(const std::string& description) {
    error_page("Interface error",
               "A consistency check in the user interface failed. The error description is: " +
                   quoted(description) + ". If you think this is a serious problem, contact " +
                   supportAddress());
}

namespace {

bool namesNoObject(const error::Exception& e) {
    return dynamic_cast<const error::EParseError*>(&e) != nullptr &&
           e.text().rfind("Malformed object id", 0) == 0;
}

// The check type of the checks that run an action of their agent.
constexpr uint32_t kCheckTypeEnum = 0x10012;
constexpr uint32_t kAgentActionCheckType = 8;

bool isOfClass(const tqlquery::Object& object, const std::string& wanted) {
    if (wanted != kAgentActionKind) return object.className() == wanted;
    return object.className() == "Check" && object.has("checkType") &&
           !object.is_null("checkType") &&
           object.get_enum("checkType", kCheckTypeEnum) == kAgentActionCheckType;
}

struct Releaser {
    void operator()(tqlquery::Select* select) const { select->release(); }
};
using HeldSelect = std::unique_ptr<tqlquery::Select, Releaser>;

// An id in a typed parameter of the page must name an object of one of the
// parameter's classes that the login may see: an id of another class would
// lay out that object as if it were one the page shows, and run the page's
// actions on it. One that must lie below the page's object (its owner, also
// in the link) and lies elsewhere would be shown and changed as if it were
// the owner's. The selects go out together before the page runs. An empty
// or absent parameter is the page's to read (many mean the root or none by
// it).
void requireParameterClasses(const pagepath& path) {
    std::vector<std::pair<std::string, const parameter_classes*>> named;
    std::set<std::string> ids;
    const std::vector<parameter_classes> typings = sitemap_parameter_classes(path);
    for (const parameter_classes& typing : typings) {
        const std::string value = path.getParameter(typing.parameter);
        if (value.empty()) continue;
        if (!tql::id_t::fromString(value)) not_found_error();
        ids.insert(value);
        named.emplace_back(value, &typing);
    }
    if (ids.empty()) return;
    // The check type tells the agent actions; objects without one answer
    // without it.
    HeldSelect select(new tqlquery::Select(ids, ".[checkType]", 0u));
    session()->send(*select);
    // Each owned object is looked for among its owner's descendants: the
    // answer holds the owner only when it is there.
    std::vector<std::pair<std::string, HeldSelect>> owned;
    for (const auto& [id, typing] : named) {
        if (typing->owner.empty()) continue;
        const std::string owner = path.getParameter(typing->owner);
        if (owner.empty()) continue;
        if (!tql::id_t::fromString(owner)) not_found_error();
        HeldSelect below(
            new tqlquery::Select(owner, ". > .* > .{id = " + tqlquery::idLiteral(id) + "}", 0u));
        session()->send(*below);
        owned.emplace_back(owner, std::move(below));
    }
    const bool answered = session()->await(*select) == 0;
    bool belongs = true;
    for (auto& [owner, below] : owned)
        belongs = session()->await(*below) == 0 && below->find_result_opt(owner) && belongs;
    if (!answered || !belongs) not_found_error();
    for (const auto& [id, typing] : named) {
        const tqlquery::Object* object = select->find_result_opt(id);
        if (object == nullptr) not_found_error();
        bool matches = false;
        for (const std::string& wanted : typing->classes)
            matches = matches || isOfClass(*object, wanted);
        if (!matches) not_found_error();
    }
}

}  // namespace

int run_request(const pagepath& path, int retries) {
    if (path.depth() >= 1 && (path.element(0) == 2 || path.element(0) == 3)) return textMode(path);

    uint32_t writesBefore = session() ? session()->writesSent() : 0;
    try {
        web_configuration_t& config = webConfiguration();
        if (!config.image_url_prefix.empty() && config.image_url_prefix.back() != '/') {
            config.image_url_prefix += '/';
        }
        setImageDirectory(config.image_url_prefix);

        if (!session()) {
            std::unique_ptr<comquery::Session> fresh;
            try {
                fresh = web_login(path, config);
            } catch (const errors::connect_error&) {
                login_page(path, true);
            } catch (const error::Exception& e) {
                error_page("System Error",
                           "Error caught during login: " + quoted(e.text()) +
                               ". This is likely caused by wrong arguments for the cgi-program, "
                               "or a problem with its configuration.");
            }
            if (!fresh) login_page(path, false);
            setSession(std::move(fresh));
            writesBefore = session()->writesSent();
        }
        establish(path);

        if (path.hasParameter("goto")) {
            pagepath target = pagepath::fromQuery(path.getParameter("goto"));
            if (style().pda()) target.setParameter("PDA", "true");
            lazy::realizeAll();
            throw NewPage(target);
        }
        pagepath copy = path;
        bool redirect = false;
        if (copy.depth() <= 1) {
            copy = pagepath("1.1", path);
            redirect = true;
        }
        if (style().pda() && copy.getParameter("PDA").empty()) {
            copy.setParameter("PDA", "true");
            redirect = true;
        }
        if (redirect) throw NewPage(copy);
        // A path that no dispatcher serves would draw the page above the
        // unknown element as if the link named it.
        if (!sitemap_serves(copy)) interface_error();
        requireParameterClasses(copy);
        sections().mainView(copy);
        destroySession();
        std::cout.flush();
        std::exit(0);
    } catch (const InconsistentAnswer& failed) {
        consistency_error(failed.description);
    } catch (const errors::resultnotfound&) {
        // The server answered without the object: it is gone, or the
        // user's rights do not reach it. Asking again gives the same
        // answer, and the query text says nothing to the user.
        not_found_error();
    } catch (const NewPage& redirect) {
        thePage.setRefreshTarget(redirect.path);
        thePage.setRefresh(0, "");
        thePage.write(std::cout, redirect.path);
        std::cout.flush();
        return 0;
    } catch (const comquery::EWriteRefused&) {
        // Refused before anything was sent: nothing to repeat, nothing to
        // undo.
        stale_link_page();
    } catch (const error::Exception& e) {
        // A round that changed the server's data is not run again: the
        // repeat would make the same changes a second time.
        const bool wrote = session() && session()->writesSent() != writesBefore;
        // A link whose id is no object id (malformed, or none) names no
        // object the page can show: asking again gives the same answer.
        if (!wrote && namesNoObject(e)) not_found_error();
        if (retries == 0 || wrote) {
            error_page("Exception caught",
                       std::string("An error occured while communicating with the server. This "
                                   "might be caused by either a network error, or by a bug in "
                                   "Kelvun. If the problem persists please contact ") +
                           supportAddress() + ". The error message was: " + quoted(e.text()));
        }
        io::sleep(utime(0, 500));
        return run_request(path, retries - 1);
    }
}

void setRoadSections(const RoadSections& roadSections) { sections() = roadSections; }

int index_main(int argc, char** argv, const RoadSections& roadSections) {
    setRoadSections(roadSections);
    try {
        try {
            // Standard input is read byte for byte already: no text mode
            // to leave for a posted body.
            setKeptParameterHook(sitemap_keep_parameters);
            const bool testMode = argc == 5;
            if (testMode) {
                // The query text is cut where a 1024-byte environment entry
                // would end.
                const std::string query(argv[4], ::strnlen(argv[4], 1010));
                ::setenv("QUERY_STRING", query.c_str(), 1);
            }
            pagepath path = pagepath::fromRequest();
            if (path.hasParameter("purehelp")) {
                help_page(std::cout, path.getParameter("purehelp"));
                return 0;
            }
            if (testMode) {
                path.setParameter("username", argv[1]);
                path.setParameter("passwd", argv[2]);
                path.setParameter("tld", argv[3]);
            }
            web_configuration_loader(webConfiguration());
            detectStyle(path, webConfiguration().special_browsers);
            run_request(path, 10);
            return 0;
        } catch (const error::Exception& e) {
            error_page("System Error",
                       "A fatal error was encountered. The error message was: " + quoted(e.text()));
        }
    } catch (const error::Exception& e) {
        std::cerr << "Web interface error: " << e.text() << "\n";
        return 1;
    }
}

}  // namespace cgi
