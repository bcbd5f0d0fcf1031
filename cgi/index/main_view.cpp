/*
 * Turns the path of a logged-in request into a complete page. main_view sends the frame's queries
 * together, reads the user and profile, builds the menu, lets the second path element pick a
 * section, and puts that section's widget inside the frame. Sections are functions held in a table
 * that setSectionEntry fills; an empty slot yields a placeholder page, and a second table does the
 * same for pages under string keys. A section can throw ReplaceContent to drop the frame and show
 * its own widget. Both outcomes end in finish, which writes the page, closes the session and
 * exits, so entries must be installed before main_view runs.
 */
#include "cgi/index/main_view.h"

#include <array>
#include <cstdlib>
#include <iostream>
#include <list>
#include <map>
#include <string>

#include "cgi/comquery.h"
#include "cgi/index/breadcrumbs.h"
#include "cgi/index/login.h"
#include "cgi/index/road.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/section_links.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/lazy.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/logo.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/state_filter.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/time_zone.h"

namespace cgi {

namespace {

// What element 1 of a path leads to.
enum class Action : uint8_t {
    interfaceError,
    overview,
    configuration,
    views,
    logout,
    setup,
    alerts,
    search,
    tools,
    soundApplet,
    help,
};

// Element 1 minus 1 indexes the table; values outside 1 to 99 never reach it.
constexpr std::array<Action, 99> kDispatch = [] {
    std::array<Action, 99> table{};
    // Filling explicitly makes every number without an assignment below an interface error,
    // whatever order the enumerators stand in.
    table.fill(Action::interfaceError);
    table[0] = Action::overview;
    table[1] = Action::configuration;
    table[2] = Action::views;
    table[3] = Action::logout;
    table[4] = Action::setup;
    table[5] = Action::alerts;
    table[6] = Action::search;
    // The index is one less than the path element: 1.25 leads here, 1.26 to the sound applet and
    // 1.99 to help.
    table[24] = Action::tools;
    table[25] = Action::soundApplet;
    table[98] = Action::help;
    return table;
}();

// Section values index the table directly and unchecked, so each must stay below this bound.
constexpr std::size_t kSections = 100;

// The table is created on first use, so an entry can be installed even while another file's static
// objects are being initialised.
std::array<SectionEntry, kSections>& entries() {
    static std::array<SectionEntry, kSections> table;
    return table;
}

// A section that no page subsystem has installed: the page's title from
// the site map and a line saying the page is not built in.
content* placeholder(const pagepath& path) {
    std::string title = "Page";
    if (const sitemap_node* node = sitemap_lookup(path)) {
        title = node->title;
        // Only the first "%s" is replaced, by the path parameter that the node's object field
        // names; with no such field the marker is simply removed.
        if (const std::size_t at = title.find("%s"); at != std::string::npos) {
            title.replace(at, 2, node->object.empty() ? "" : path.getParameter(node->object));
        }
    }
    auto* body = new joined();
    body->add(new headerfield(title, 1));
    body->add(new Paragraph("This page is not part of this build."));
    return body;
}

// Sections that answer in a window of their own replace the frame.
content* windowPlaceholder(const pagepath& path) {
    // This never returns. The return type exists so that runSection can use the call in a
    // conditional expression; the exception is caught around main_view's switch.
    throw ReplaceContent(placeholder(path), "", "ui");
}

// An installed entry decides for itself whether to throw ReplaceContent; ownWindow matters only
// for the placeholder of an empty slot.
content* runSection(Section section, const pagepath& path, bool ownWindow) {
    const SectionEntry& entry = entries()[static_cast<std::size_t>(section)];
    if (entry) return entry(path);
    return ownWindow ? windowPlaceholder(path) : placeholder(path);
}

content* box(const std::string& title, content* body) {
    return leftBox(new textfield(title, 0), body);
}

// The profile of the user: the last UserProfile child with flag 2 clear,
// else the last with it set.
const tqlquery::Object* chooseProfile(const tqlquery::Object& user) {
    const tqlquery::Object* clear = nullptr;
    const tqlquery::Object* set = nullptr;
    // Later children overwrite earlier ones of the same kind. Profiles with flags 0, 2, 0 give the
    // third; flags 2, 2 give the second. A user without a UserProfile child gives null, which
    // callers must expect.
    for (const auto& child : user.children()) {
        if (child->className() != "UserProfile") continue;
        ((child->flags() & 2u) == 0 ? clear : set) = child.get();
    }
    return clear ? clear : set;
}

content* searchBox(const pagepath& path) {
    auto* table = new tabular(false, "");
    table->setSpacing(0, 1);
    table->add(new spacer(1, 1), 0);
    auto* edit = new GenericEdit("search", "Search");
    edit->cssClass = "searchfield";
    table->add(edit, 6);
    table->add(new GenericButton("submit", &images::searchButton, "Perform Search"), 6);
    // The form leads to element 7, which the dispatch table maps to the search section.
    return new GenericForm(table, pagepath("1.7", path));
}

// Null means there is no box to show: the root was not in the result, no links were collected, or
// every link was skipped for an empty URL. The select must have been awaited before the call.
content* quickLinksBox(const tqlquery::Select& quick, const std::string& sessionRoot,
                       const std::string& domain) {
    const tqlquery::Object* root = quick.find_result_opt(sessionRoot);
    if (!root) return nullptr;
    std::list<const tqlquery::Object*> links;
    if (!collect_quick_links(*root, domain, links)) return nullptr;
    const tqlquery::ObjectOrder byName("name", true);
    links.sort(
        [&](const tqlquery::Object* a, const tqlquery::Object* b) { return byName(*a, *b); });
    auto* table = new tabular(false, "100%");
    bool shown = false;
    for (const tqlquery::Object* link : links) {
        const std::string url = expandUrlTemplate(link->get_text("url"));
        if (url.empty()) continue;
        // Links open in a new window unless the object says otherwise.
        const std::string target = link->get_bool_opt("openInNewWindow", true) ? "_blank" : "";
        table->newLine();
        table->add(
            new OtherLink(url, new ConfinedText(link->get_text("name"), 18, false, 9), target), 1);
        shown = true;
    }
    // A table whose links were all skipped would leave a titled but empty box, hence the flag.
    return shown ? box("Quick links", table) : nullptr;
}

content* alertSoundBox(const pagepath& path) {
    auto* launch = new PersistentAppletLink(
        pagepath("1.26", path),
        new ToolTip(new MouseOverImage(&images::soundAppletLaunch, "Launch"),
                    "Launch sound applet. Used to play sounds upon alerts when on a view page."));
    launch->setId("soundbutton");
    auto* test = new OtherLink("#", new textfield("[Test sound]", 0));
    test->id = "testsound";
    auto* table = new tabular(false, "");
    table->add(launch, 0);
    table->add(test, 0);
    return box("Alert Sound", table);
}

// The selects of the frame stay until the process ends: the user and the
// profile are read from them by every page. The list is never destroyed,
// so that it still holds them when the process ends by exit.
tqlquery::Select* keptSelect(const std::string& root, const std::string& query) {
    static auto* kept = new std::list<tqlquery::Select*>();
    // The select is only created here; the caller sends it, and awaits it before reading results.
    kept->push_back(new tqlquery::Select(root, query, 0u));
    return kept->back();
}

// The order matters. Deferred widgets may still query the server, so they are realized while the
// session is open and before anything is written. The session is destroyed explicitly, after the
// output is flushed.
[[noreturn]] void finish(const pagepath& path) {
    lazy::realizeAll();
    thePage.write(std::cout, path);
    std::cout.flush();
    destroySession();
    std::exit(0);
}

}  // namespace

// Replaces whatever the section had; an empty function brings the placeholder back.
void setSectionEntry(Section section, SectionEntry entry) {
    entries()[static_cast<std::size_t>(section)] = std::move(entry);
}

const SectionEntry& sectionEntry(Section section) {
    return entries()[static_cast<std::size_t>(section)];
}

namespace {

std::map<std::string, SectionEntry>& pageEntries() {
    static std::map<std::string, SectionEntry> table;
    return table;
}

}  // namespace

void setPageEntry(const std::string& key, SectionEntry entry) {
    // An empty function removes the key instead of being stored, so hasPageEntry is true only for
    // keys that can be run and runPageEntry can call what it finds without a further test.
    if (entry) {
        pageEntries()[key] = std::move(entry);
    } else {
        pageEntries().erase(key);
    }
}

bool hasPageEntry(const std::string& key) { return pageEntries().count(key) != 0; }

content* runPageEntry(const std::string& key, const pagepath& current) {
    const auto found = pageEntries().find(key);
    if (found == pageEntries().end()) return placeholder(current);
    return found->second(current);
}

void main_view(const pagepath& path) {
    // Element 1 is read below without another check, so a shorter path is a caller's error and
    // stops the process.
    if (path.depth() < 2) {
        std::cerr << "Assertion failed: "
                  << "Pagepath not deep enough for main_view" << std::endl;
        std::abort();
    }
    // The caller must have established the session already; a null one is not handled here.
    comquery::Session& s = *session();
    // The runtime's helpers (breadcrumbs, counterparts, deferred texts) send
    // on the request's session.
    setRequestSession(&s);
    web_configuration_t& config = webConfiguration();
    theLogo = new logo(config.top_left_link, config.top_right_link);
    const bool pda = style().pda();

    const bool disableTop = path.getParameter("disabletop") == "yes";
    const bool first = path.element(0) == 1;
    const bool inViews = first && path.element(1) == 3;
    const bool inAlerts = first && path.element(1) == 6;
    const bool inConfiguration = first && path.element(1) == 2;
    bool viewHidesTop = false;
    if (inViews || inAlerts) {
        const pagepath view("1.3.4", path);
        viewHidesTop = view.getParameter("viewdisabletop") == "yes";
    }

    // Every select is on the wire before the first is awaited.
    tqlquery::Select* cluster = keptSelect("", "ClusterInfo!");
    s.send(*cluster);
    tqlquery::Select* candidates = nullptr;
    if (inConfiguration && !pda) {
        // Stays null outside the configuration section and in PDA mode; the await further down
        // tests for that.
        candidates = keptSelect(s.domainId(), "Domain* > CandidateNode");
        s.send(*candidates);
    }
    // The same domain goes into the quick link query and later into quickLinksBox, so that the
    // links collected match the objects fetched.
    std::string domain = path.getParameter("domain");
    if (domain.empty()) domain = s.domainId();
    tqlquery::Select* profiles = keptSelect(s.userId(), ".$! > (UserProfile! | UserProfile#!)");
    s.send(*profiles);
    tqlquery::Select* quick = keptSelect(
        s.rootId(), "Domain* > (QuickLink! | Domain{ id = " + tqlquery::idLiteral(domain) + " })");
    s.send(*quick);

    const pagepath statusTarget = status_counterpart_path(path);
    const pagepath alertsTarget = alerts_counterpart_path(path);
    const pagepath configTarget = config_counterpart_path(path);

    s.await(*profiles);
    s.await(*quick);
    const tqlquery::Object* user = profiles->find_result_opt(s.userId());
    // logout does not return: it throws NewPage, which passes through this function, so user is
    // not null from here on.
    if (!user) logout();
    const tqlquery::Object* profile = chooseProfile(*user);
    setCurrentUser(user, profile);
    if (profile && profile->has("timeZone") && !profile->is_null("timeZone")) {
        // The zone is set before the section runs, so that times it formats can use the user's
        // own.
        setDisplayZone(TimeZone(profile->get_int("timeZone")));
    }

    logo::MenuEntry* overviewTab = nullptr;
    if (disableTop || viewHidesTop) {
        theLogo->setFrame(false);
    } else {
        // The third argument is the number that setSelected takes in the switch below, not the
        // position: System Setup is 4 although it is added before Views, which is 2. The pointer
        // is used again after more entries are added, so the logo must keep its entries in place.
        overviewTab = &theLogo->addMenuEntry("Overview", statusTarget, 0, 0);
        overviewTab->addSubEntry(pda ? "Tree" : "Domain tree", statusTarget, 0, 'o');
        overviewTab->addSubEntry("Alert list", alertsTarget, 1, 'a');
        theLogo->addMenuEntry("Configure", configTarget, 1, 'c');
        if (user->get_bool_opt("capGridConf", false) ||
            user->get_bool_opt("capClusterConf", false)) {
            theLogo->addMenuEntry(pda ? "Setup" : "System Setup", pagepath("1.5", path), 4, 's');
        }
        theLogo->addMenuEntry("Views", pagepath("1.3", path), 2, 'v');
        theLogo->addMenuEntry("Logout", pagepath("1.4", path), 3, 0);
        theLogo->addMenuItem(searchBox(path), true);
        // Without a profile, or without the setting, the trail is shown.
        if (!(profile && profile->get_bool_opt("disableBreadCrumbs", false))) {
            theLogo->add(new align(build_breadcrumbs(path), 0));
        }
    }

    if (profile && !profile->get_bool_opt("showRefreshCounter", true)) {
        thePage.setRefreshCounter(false);
    }
    if (profile && profile->has("refreshInterval")) {
        // To the page a refresh of 0 is a redirect at once; stored as a
        // preference (the forms refuse it, a raw client need not) it would
        // send every page back to itself, so it and every other value below
        // 1 mean no refresh.
        const int32_t interval = profile->get_int("refreshInterval");
        thePage.setRefresh(interval > 0 ? interval : -1, "");
    }

    s.await(*cluster);
    const tqlquery::Object* clusterInfo = cluster->find_result_opt("");
    // No result for the cluster means that the user may not read objects. error_page must not
    // return, because clusterInfo is dereferenced below.
    if (!clusterInfo) {
        error_page("User does not have read access",
                   "The currently logged in user does not have rights to read objects from "
                   "Kelvun. The user is therefore denied access to the Kelvun Web-interface. If "
                   "this is a mistake, please ask the Kelvun administrator to enable readaccess "
                   "for the user.");
    }
    if (!pda) {
        if (!clusterInfo->get_bool("allUp")) {
            theLogo->addMenuItem(
                leftBox(new textcolor(new textfield("Warning", 0), 0),
                        new textfield("Not all Kelvun servers in the cluster are available!", 9)),
                false);
        }
        if (candidates) {
            s.await(*candidates);
            // The box needs both a result for the session's domain and a user with the capNodes
            // right.
            if (candidates->find_result_opt(s.domainId()) &&
                user->get_bool_opt("capNodes", false)) {
                auto* body = new joined();
                body->add(new textfield("A checkin from an unknown agent has occurred.", 9));
                body->add(new link(pagepath("1.2.11", path), new textfield("[setup node]", 9)));
                theLogo->addMenuItem(box("New nodes", body), false);
            }
        }
    }

    try {
        const uint32_t element = path.element(1);
        // The lower bound is tested first because element 0 minus 1 would wrap to a huge index. An
        // element of 7 reads slot 6, search; 100 is past the end and gives an interface error.
        const Action action = element >= 1 && element <= kDispatch.size() ? kDispatch[element - 1]
                                                                          : Action::interfaceError;
        content* body = nullptr;
        switch (action) {
            case Action::interfaceError:
                // There is no break, so this call must not return, or control would run on into
                // the overview.
                interface_error();
            case Action::overview:
                theLogo->setSelected(0);
                // The tab is null when the top of the page is hidden.
                if (overviewTab) overviewTab->setSelected(0);
                if (path.depth() == 2) theLogo->addMenuItem(new RygChooser(path, 255), false);
                body = runSection(Section::overview, path, false);
                break;
            case Action::configuration:
                theLogo->setSelected(1);
                body = runSection(Section::configuration, path, false);
                break;
            case Action::views:
                theLogo->setSelected(2);
                body = runSection(Section::views, path, false);
                break;
            case Action::logout:
                theLogo->setSelected(3);
                logout();
            case Action::setup:
                theLogo->setSelected(4);
                body = runSection(Section::setup, path, false);
                break;
            case Action::alerts:
                // Alerts have no tab of their own: they are sub-entry 1 of Overview, so both
                // selections are set.
                theLogo->setSelected(0);
                if (overviewTab) overviewTab->setSelected(1);
                theLogo->addMenuItem(
                    new RygChooser(path, kFilterRed | kFilterYellow | kFilterDowntime), false);
                body = runSection(Section::alerts, path, false);
                break;
            case Action::search:
                // Search has no menu entry, and -1 matches none of the numbers given to the tabs.
                theLogo->setSelected(-1);
                body = runSection(Section::search, path, false);
                break;
            case Action::tools:
                body = runSection(Section::tools, path, true);
                break;
            case Action::soundApplet:
                body = runSection(Section::soundApplet, path, true);
                break;
            case Action::help:
                body = runSection(Section::help, path, true);
                break;
        }
        // A section may return null; the frame is then written without a body.
        if (body) theLogo->add(body);
    } catch (const ReplaceContent& replaced) {
        // The widget goes straight onto the page and theLogo is never added, so the menu and boxes
        // built so far do not appear.
        if (replaced.widget) thePage.add(replaced.widget);
        thePage.setTitle(replaced.title.empty() ? config.title : replaced.title);
        thePage.setBodyClass(replaced.bodyClass);
        finish(path);
    }

    thePage.setTitle(config.title);
    if (!pda) {
        theLogo->addMenuItem(box("Logged in as", new textfield(user->get_text("name"), 9)), false);
        if (content* links = quickLinksBox(*quick, s.rootId(), domain)) {
            theLogo->addMenuItem(links, false);
        }
        // Element 3 is the views section, the only one that gets the sound box.
        if (config.show_sound_applet && path.element(1) == 3)
            theLogo->addMenuItem(alertSoundBox(path), false);
    }
    // The frame joins the page last, once the section and all side boxes are in it.
    thePage.add(theLogo);
    finish(path);
}

}  // namespace cgi
