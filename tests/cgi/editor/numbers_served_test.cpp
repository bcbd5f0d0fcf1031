// Typed numbers and dates through the real index.cgi behind lighttpd on
// loopback against the real front end under kelvund, the forms laid out by
// the shipped layout file: every number field of an alert path's, a check's
// and a node's form refuses in the form's box, with the range, a value its
// type cannot hold and stores nothing, and stores what it can hold as its
// type reads it; the node form's downtime refuses an end past what a 32-bit
// date holds in its box and takes the last minute that fits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/query_requests.h"
#include "common/units.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/served_browser.h"
#include "tests/support/served_stack.h"

namespace {

namespace fs = std::filesystem;
using cgitest::has;
using servedbrowser::Browser;
using servedbrowser::Form;
using servedbrowser::formAt;
using servedbrowser::textOf;
using servedstack::fieldOf;
using servedstack::text;

const char* const kPassword = "typed-numbers";
constexpr uint32_t kServiceType = 0x10004;
const char* const kBugPage = "Exception caught";
const char* const kDateRange = "Date out of range (1970-01-01 to 2038-01-19 03:14:07 UTC)";

std::string plainText(const std::string& page) { return servedstack::unescape(textOf(page)); }

// A number as the messages write it: three decimals at most, trailing
// zeros dropped.
std::string decimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    std::string text = buffer;
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

// The part of an answer's text a failure names: the box from its title on,
// else the page's end.
std::string gist(const std::string& shown) {
    const std::size_t box = shown.find("Failed to");
    if (box != std::string::npos) return shown.substr(box, 600);
    return shown.size() > 600 ? shown.substr(shown.size() - 600) : shown;
}

// A number field of a served form: the base name of its fields, the
// property it edits and its type's name.
struct NumberField {
    std::string base;
    std::string property;
    std::string type;
};

// The fields of the number handlers in the form, read from what it posts:
// the plain numbers carry N + "type_str", the absolute-or-percent ones
// N + ".type".
std::vector<NumberField> numberFields(const Form& form) {
    std::vector<NumberField> out;
    for (const auto& [name, value] : form.fields) {
        for (const std::string suffix : {"type_str", ".type"}) {
            if (name.size() <= suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const std::string base = name.substr(0, name.size() - suffix.size());
            for (const auto& [other, property] : form.fields) {
                if (other == base + "attr") out.push_back({base, property, value});
            }
        }
    }
    return out;
}

class NumbersServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        if (!servedstack::Lighttpd::available()) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
        ASSERT_NO_FATAL_FAILURE(startServers(
            kPassword, {},
            {{"layout_conf", "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\""}}));
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword));
        const std::string root = session->rootId();
        user = firstBelow(root, ". > User{name=\"admin\"}");
        ASSERT_FALSE(user.empty());
        // The pages show and read dates in UTC whatever the machine's zone.
        create(user, "UserProfile", {servedstack::prop("timeZone", 3, int32_t{0})});
        node = create(root, "Node", {text("name", "10.9.8.7")});
        check = create(node + ".0", "Check",
                       {servedstack::enumeration("remoteType", kServiceType, 2),
                        text("remoteName", "127.0.0.1")});
        comquery::grantWrites(false);
        web =
            std::make_unique<servedstack::Lighttpd>("numbers", indextest::kIndex, serverAddress());
        ASSERT_NO_FATAL_FAILURE(web->start());
        admin = std::make_unique<Browser>(*web, "admin");
        ASSERT_NO_FATAL_FAILURE(admin->logIn("admin", kPassword, ""));
    }

    // The stored number, none when null.
    std::optional<double> stored(const std::string& id, const std::string& property) {
        const auto found = find(id, ".[" + property + "]");
        EXPECT_NE(found, nullptr) << id;
        if (found == nullptr || !found->has(property) || found->is_null(property))
            return std::nullopt;
        return found->get_number_opt(property, std::nan(""));
    }

    Form editorForm(const std::string& page) {
        Form form = formAt(page, "id=\"generic_form\"");
        EXPECT_FALSE(form.action.empty()) << "no editor form: " << plainText(page);
        return form;
    }

    // The page as served, screenshotted in Chromium beside the client files.
    void screenshot(const std::string& answer, const std::string& name) {
        servedstack::screenshotAnswer(*web, answer, name, "1024,900");
    }

    std::string user;
    std::string node;
    std::string check;
    std::unique_ptr<servedstack::Lighttpd> web;
    std::unique_ptr<Browser> admin;
};

// Every number field of the three forms, fed the values of the table one
// at a time: a value its type cannot hold (after the factor of the unit the
// form shows) is refused in the form's box with the range and
// the stored value stays; one it can hold is stored as the type reads it
// ("" as 0, a fraction truncated toward zero for uint and int), unless the
// server's own bound of the property refuses it, which the box then says
// without the type's range.
TEST_F(NumbersServed, EveryNumberFieldStoresOnlyWhatItsTypeHolds) {
    comquery::grantWrites(false);
    {
        Form add =
            editorForm(admin->get("index.cgi?path=1.2.3.2.1.1&template=template:0&user=" + user));
        const std::string destination = fieldOf(add, "destination");
        ASSERT_FALSE(destination.empty());
        add.value(destination) = "ops@example.org";
        const std::string saved = admin->submit(add, "ok");
        EXPECT_FALSE(has(saved, kBugPage)) << plainText(saved);
    }
    const std::string path = firstBelow(user, ". > AlertPath{destination=\"ops@example.org\"}");
    ASSERT_FALSE(path.empty());

    struct Page {
        const char* name;
        std::string target;
        std::string object;
        // Number fields the form must have, with the labels their refusals name.
        std::map<std::string, std::string> labels;
    };
    const Page pages[] = {
        {"alert path",
         "index.cgi?path=1.2.3.2.1.2&path_id=" + path + "&user=" + user,
         path,
         {{"initialDelay", "Initial delay"}, {"repeatInterval", "Repeat interval"}}},
        {"check",
         "index.cgi?path=1.2.2.4.2&check=" + check + "&node=" + node,
         check,
         {{"goodScore", "Good score"}, {"frequency", "Frequency"}}},
        {"node",
         "index.cgi?path=1.2.2.2&node=" + node,
         node,
         {{"snmpPort", "SNMP port"}, {"checkinFrequency", "Check-in frequency"}}},
    };
    // The typed text and the number it stands for before the unit's factor
    // and the type's truncation.
    struct Typed {
        const char* text;
        double number;
    };
    const Typed typed[] = {
        {"-1", -1},
        {"4294967296", 4294967296.0},
        {"1e20", 1e20},
        {"2147483648", 2147483648.0},
        {"-2147483648", -2147483648.0},
        {"nan", std::nan("")},
        {"inf", HUGE_VAL},
        {"-inf", -HUGE_VAL},
        {"", 0},
        {"1.5", 1.5},
        {"4294967457", 4294967457.0},
    };
    bool shot = false;
    for (const Page& page : pages) {
        SCOPED_TRACE(page.name);
        const std::vector<NumberField> fields = numberFields(editorForm(admin->get(page.target)));
        for (const auto& [property, label] : page.labels) {
            bool found = false;
            for (const NumberField& f : fields) found = found || f.property == property;
            EXPECT_TRUE(found) << "no number field " << property;
        }
        for (const NumberField& field : fields) {
            SCOPED_TRACE(field.property + " (" + field.type + ")");
            for (const Typed& t : typed) {
                SCOPED_TRACE(std::string("typed \"") + t.text + "\"");
                const std::optional<double> before = stored(page.object, field.property);
                Form form = editorForm(admin->get(page.target));
                // What one of the unit the form shows (the selected one)
                // is in the unit the value is stored in.
                const double factor =
                    units::convertValue(1.0, units::Unit::fromHex(form.value(field.base + "unit")),
                                        units::Unit::fromHex(form.value(field.base + "orig")));
                form.value(field.base) = t.text;
                form.value(field.base + "on") = "on";
                const std::string answer = admin->submit(form, "ok");
                const std::string shown = plainText(answer);
                EXPECT_FALSE(has(shown, kBugPage)) << gist(shown);
                const std::optional<double> after = stored(page.object, field.property);
                const double value = t.number * factor;
                const double whole = field.type == "real" ? value : std::trunc(value);
                bool held = std::isfinite(whole);
                // The range as the message gives it, in the unit typed.
                std::string range = "(finite numbers only)";
                if (field.type == "uint") {
                    held = held && whole >= 0 && whole <= 4294967295.0;
                    range = "(0 to " + decimal(4294967295.0 / factor);
                } else if (field.type == "int") {
                    held = held && whole >= -2147483648.0 && whole <= 2147483647.0;
                    range = "(" + decimal(-2147483648.0 / factor) + " to " +
                            decimal(2147483647.0 / factor);
                }
                // A field held to less than its type names its own range
                // for what its type cannot hold as well.
                static const std::map<std::string, std::pair<double, double>> own = {
                    {"checkAttempts", {1, 32}},
                    {"checkinFrequency", {1, 86400}},
                    {"graphNo", {0, 20}},
                    {"logCheckLines", {0, 1000}},
                    {"snmpPort", {1, 65535}},
                    {"port", {1, 65535}},
                    {"hideSectionThreshold", {0, 100}}};
                const auto narrower = own.find(field.property);
                const std::string typeRange = range;
                if (narrower != own.end())
                    range = "(" + decimal(narrower->second.first / factor) + " to " +
                            decimal(narrower->second.second / factor);
                if (!held) {
                    EXPECT_TRUE(has(shown, "Failed to edit")) << gist(shown);
                    const auto label = page.labels.find(field.property);
                    const std::string named =
                        (label == page.labels.end() ? "" : label->second) + ": " + t.text;
                    EXPECT_TRUE(has(shown, named)) << named << "\n" << gist(shown);
                    EXPECT_TRUE(has(shown, "is out of range " + range)) << gist(shown);
                    EXPECT_EQ(after, before);
                    if (!shot && field.property == "initialDelay") {
                        screenshot(answer, "initial_delay_refused");
                        shot = true;
                    }
                    continue;
                }
                // Not the type's range; a field held to less says its own.
                EXPECT_FALSE(has(shown, "is out of range " + typeRange)) << gist(shown);
                // The server keeps a real to seven significant digits.
                const bool same =
                    after.has_value() &&
                    (field.type == "real" ? std::fabs(*after - whole) <= std::fabs(whole) * 1e-6
                                          : *after == whole);
                if (same) continue;
                // Not stored: the server's own bound, in the form's box.
                EXPECT_TRUE(has(shown, "Failed to edit")) << gist(shown);
                EXPECT_EQ(after, before) << gist(shown);
            }
        }
    }
    EXPECT_TRUE(shot);
}

// A port is 1 to 65535: the box of a TCP check's "Port" and of the node's
// "SNMP port" gives the server's refusal of 0 and of a number past 16 bits
// with the field's label and that range, and nothing is stored; 65535 is
// stored and shown.
TEST_F(NumbersServed, APortIsRefusedOutside1To65535InTheBox) {
    comquery::grantWrites(true);
    const std::string tcp =
        create(node + ".0", "Check",
               {servedstack::enumeration("remoteType", kServiceType, 6),
                text("remoteName", "127.0.0.1"), servedstack::prop("port", 2, uint32_t{8080})});
    struct Page {
        const char* name;
        std::string target;
        std::string object;
        const char* property;
        const char* label;
    };
    const Page pages[] = {
        {"TCP check", "index.cgi?path=1.2.2.4.2&check=" + tcp + "&node=" + node, tcp, "port",
         "Port"},
        {"node", "index.cgi?path=1.2.2.2&node=" + node, node, "snmpPort", "SNMP port"},
    };
    bool shot = false;
    for (const Page& page : pages) {
        SCOPED_TRACE(page.name);
        for (const std::string typed : {"0", "65536", "89626", "-1", "4294967296", "65535"}) {
            SCOPED_TRACE(typed);
            Form form = editorForm(admin->get(page.target));
            const std::string field = fieldOf(form, page.property);
            ASSERT_FALSE(field.empty()) << plainText(admin->get(page.target));
            const std::optional<double> before = stored(page.object, page.property);
            form.value(field) = typed;
            form.value(field + "on") = "on";
            const std::string answer = admin->submit(form, "ok");
            const std::string shown = plainText(answer);
            EXPECT_FALSE(has(shown, kBugPage)) << gist(shown);
            if (typed == "65535") {
                EXPECT_FALSE(has(shown, "Failed to edit")) << gist(shown);
                EXPECT_EQ(stored(page.object, page.property), 65535.0);
                EXPECT_EQ(editorForm(admin->get(page.target)).value(field), "65535");
                continue;
            }
            EXPECT_TRUE(has(shown, "Failed to edit")) << gist(shown);
            // What the type cannot hold the form refuses itself, naming the
            // number; the rest the server refuses by the field's range.
            const bool typeRefuses = typed == "-1" || typed == "4294967296";
            EXPECT_TRUE(has(shown, std::string(page.label) + (typeRefuses ? ": " + typed : "") +
                                       " is out of range (1 to 65535)"))
                << gist(shown);
            EXPECT_FALSE(has(shown, "Value for ")) << gist(shown);
            EXPECT_EQ(stored(page.object, page.property), before);
            if (!shot) {
                screenshot(answer, "port_refused");
                shot = true;
            }
        }
    }
}

// The node form's downtime: an end past the last date 32 bits hold, typed
// or chosen as a duration, is refused in the form's box and nothing is
// stored; the last minute that fits is stored as typed.
TEST_F(NumbersServed, TheNodeFormsDowntimeEndsWithinThe32BitDates) {
    struct Case {
        const char* selection;
        const char* date;
        const char* time;
        bool taken;
    };
    const Case cases[] = {
        // 35,791,394 minutes from now reach past 2038 whenever the test runs.
        {"35791395", "", "", false},
        {"2147483647", "", "", false},
        {"until", "2038/01/19", "03:15", false},
        {"until", "2039/01/01", "00:00", false},
        {"until", "2038/01/19", "03:14", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.selection) + " " + c.date + " " + c.time);
        Form form = editorForm(admin->get("index.cgi?path=1.2.2.2&node=" + node));
        const std::string plan = fieldOf(form, "unexpected");
        ASSERT_FALSE(plan.empty()) << plainText(admin->get("index.cgi?path=1.2.2.2&node=" + node));
        form.value(plan + "endsel") = c.selection;
        if (*c.date != '\0') {
            form.value(plan + "enddate") = c.date;
            form.value(plan + "endtime") = c.time;
        }
        const std::string answer = admin->submit(form, "ok");
        const std::string shown = plainText(answer);
        EXPECT_FALSE(has(shown, kBugPage)) << gist(shown);
        const auto events = find(node, ". > Plan{name=\"unexpected\"} > UnexpectedEvent[endTime]");
        const std::size_t count = events == nullptr || events->children().empty()
                                      ? 0
                                      : events->children().front()->children().size();
        if (!c.taken) {
            EXPECT_TRUE(has(shown, "Failed to edit")) << gist(shown);
            EXPECT_TRUE(has(shown, kDateRange)) << gist(shown);
            EXPECT_EQ(count, 0u);
            continue;
        }
        ASSERT_EQ(count, 1u) << gist(shown);
        EXPECT_EQ(events->children().front()->children().front()->get_time("endTime"), 2147483640);
    }
}

// The report's first step reads its interval's dates as the downtime does:
// a day the month lacks is refused with the month's days, not moved into
// the next month; the last day a 32-bit date starts is taken, the next
// refused with the range.
TEST_F(NumbersServed, ReportDatesTakeTheDowntimesDays) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        const char* refusal;  // "" when taken
    };
    const Case cases[] = {
        {"Thirtieth", "2031/02/30", "2031/03/05",
         "Invalid date format \"2031/02/30\": Day of month out of range (1-28)"},
        {"Past the end", "2038/01/18", "2038/01/20",
         "Invalid date format \"2038/01/20\": Date out of range (1970-01-01 to 2038-01-19 "
         "03:14:07 UTC)"},
        {"Last day", "2038/01/18", "2038/01/19", ""},
    };
    const std::string root = session->rootId();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = "index.cgi?path=1.2.5.1&template=availability&domain=" + root;
        Form form = editorForm(admin->get(target));
        const std::string name = fieldOf(form, "name");
        const std::string period = fieldOf(form, "period");
        ASSERT_FALSE(name.empty() || period.empty()) << plainText(admin->get(target));
        form.value(name) = c.name;
        form.value(period + "int") = "on";
        form.value(period + "from") = c.from;
        form.value(period + "to") = c.to;
        const std::string shown = plainText(admin->submit(form, "ok"));
        EXPECT_FALSE(has(shown, kBugPage)) << gist(shown);
        const std::string made =
            firstBelow(root, ". > Report{name=\"" + std::string(c.name) + "\"}");
        if (*c.refusal != '\0') {
            EXPECT_TRUE(has(shown, "Failed to create")) << gist(shown);
            EXPECT_TRUE(has(shown, c.refusal)) << gist(shown);
            EXPECT_EQ(made, "");
            continue;
        }
        ASSERT_FALSE(made.empty()) << gist(shown);
        const auto interval = find(made, ".[startTime, duration]");
        ASSERT_NE(interval, nullptr);
        EXPECT_EQ(interval->get_time("startTime"), 2147385600);
        EXPECT_EQ(interval->get_time("duration"), 86400);
    }
}

// An interval whose end lies before its start is the server's refusal of
// the report's duration: the box names the interval as the page labels it
// and what it takes, not the property, and no report is made.
TEST_F(NumbersServed, AnIntervalEndingBeforeItsStartIsNamedByItsLabel) {
    const std::string root = session->rootId();
    const std::string target = "index.cgi?path=1.2.5.1&template=availability&domain=" + root;
    const std::string page = admin->get(target);
    // The interval's row as the page draws it.
    EXPECT_TRUE(has(plainText(page), "Interval")) << plainText(page);
    Form form = editorForm(page);
    const std::string name = fieldOf(form, "name");
    const std::string period = fieldOf(form, "period");
    ASSERT_FALSE(name.empty() || period.empty()) << plainText(page);
    form.value(name) = "Backwards";
    form.value(period + "int") = "on";
    form.value(period + "from") = "2031/03/05";
    form.value(period + "to") = "2031/03/01";
    const std::string answer = admin->submit(form, "ok");
    const std::string shown = plainText(answer);
    EXPECT_FALSE(has(shown, kBugPage)) << gist(shown);
    EXPECT_TRUE(has(shown, "Failed to create")) << gist(shown);
    EXPECT_TRUE(has(shown, "Interval is out of range (the end on or after the start)"))
        << gist(shown);
    EXPECT_FALSE(has(shown, "Value for duration")) << gist(shown);
    EXPECT_EQ(firstBelow(root, ". > Report{name=\"Backwards\"}"), "");
    screenshot(answer, "interval_backwards_refused");
}

// "Refresh interval" takes -1 (no refresh) and 1 up; 0, which the pages
// would take as a redirect at once, and values below -1 are refused in
// the box with the range. A 0 stored past the form draws the pages
// without a refresh, not a redirect back to themselves.
TEST_F(NumbersServed, ARefreshOfZeroIsRefusedAndDrawnAsNone) {
    const std::string target = "index.cgi?path=1.2.3.2.3&user=" + user;
    const auto profile = find(user, ". > UserProfile[refreshInterval]");
    ASSERT_TRUE(profile != nullptr && !profile->children().empty());
    const std::string profileId = profile->children().front()->id();
    struct Case {
        const char* typed;
        bool taken;
    };
    for (const Case& c : {Case{"0", false}, Case{"-2", false}, Case{"-2147483648", false},
                          Case{"2147483648", false}, Case{"-2147483649", false}, Case{"-1", true},
                          Case{"1", true}, Case{"0.5", false}}) {
        SCOPED_TRACE(c.typed);
        Form form = editorForm(admin->get(target));
        const std::string field = fieldOf(form, "refreshInterval");
        ASSERT_FALSE(field.empty()) << plainText(admin->get(target));
        const std::optional<double> before = stored(profileId, "refreshInterval");
        form.value(field) = c.typed;
        form.value(field + "on") = "on";
        const std::string answer = admin->submit(form, "ok");
        const std::string shown = plainText(answer);
        if (c.taken) {
            EXPECT_FALSE(has(shown, "is out of range")) << gist(shown);
            EXPECT_EQ(stored(profileId, "refreshInterval"), std::stod(c.typed));
            continue;
        }
        EXPECT_TRUE(has(shown, "Failed to edit")) << gist(shown);
        EXPECT_TRUE(has(shown, std::string("Refresh interval: ") + c.typed +
                                   " s is out of range (-1 (no refresh) or 1 to 2147483647 s)"))
            << gist(shown);
        EXPECT_EQ(stored(profileId, "refreshInterval"), before);
        if (std::string(c.typed) == "0") screenshot(answer, "refresh_zero_refused");
    }

    comquery::grantWrites(true);
    {
        tqlquery::PropertyList zero(1);
        zero[0] = servedstack::prop("refreshInterval", 3, int32_t{0});
        const std::string version = find(profileId, ".")->version();
        servedstack::Held<tqlquery::Update> update(profileId, version, zero);
        session->send(*update);
        ASSERT_EQ(session->await(*update), 0);
    }
    comquery::grantWrites(false);
    ASSERT_EQ(stored(profileId, "refreshInterval"), 0.0);
    // Followed as a browser follows it: a redirect to itself would end in
    // curl's limit of redirects and a failed run.
    for (const char* path : {"1.1", "1.1.1&node="}) {
        const std::string query = std::string(path) + (has(path, "node") ? node : "");
        SCOPED_TRACE(query);
        const std::string page = admin->get("index.cgi?path=" + query);
        EXPECT_FALSE(has(page, "\r\nLocation:")) << page.substr(0, 600);
        EXPECT_FALSE(has(page, "\r\nRefresh:")) << page.substr(0, 600);
    }
    const auto picture = servedstack::chromium(
        web->dir, "--screenshot=" + servedstack::screenshotPath("refresh_zero_stored.png"),
        web->url("index.cgi?path=1.1&session_id=" + admin->sessionId()), "1024,700");
    EXPECT_EQ(picture.status, 0) << picture.err;
    const auto dom = servedstack::chromium(
        web->dir, "--dump-dom", web->url("index.cgi?path=1.1&session_id=" + admin->sessionId()));
    EXPECT_FALSE(has(dom.out, "redirected you too many times")) << dom.out.substr(0, 600);
    EXPECT_TRUE(has(dom.out, "Logout")) << dom.out.substr(0, 600);
}

// An alert path's "Number of graphs" and "Log lines" hold what one mail
// carries: past it, the box refuses with the range and nothing is stored.
TEST_F(NumbersServed, GraphsAndLogLinesHoldWhatAMailCarries) {
    {
        Form add =
            editorForm(admin->get("index.cgi?path=1.2.3.2.1.1&template=template:0&user=" + user));
        const std::string destination = fieldOf(add, "destination");
        ASSERT_FALSE(destination.empty());
        add.value(destination) = "bounds@example.org";
        admin->submit(add, "ok");
    }
    const std::string path = firstBelow(user, ". > AlertPath{destination=\"bounds@example.org\"}");
    ASSERT_FALSE(path.empty());
    const std::string target = "index.cgi?path=1.2.3.2.1.2&path_id=" + path + "&user=" + user;
    struct Case {
        const char* property;
        const char* typed;
        const char* refusal;  // "" when taken
    };
    const Case cases[] = {
        {"graphNo", "21", "Number of graphs: 21 is out of range (0 to 20)"},
        {"graphNo", "2147483647", "Number of graphs: 2147483647 is out of range (0 to 20)"},
        {"graphNo", "20", ""},
        {"logCheckLines", "1001", "Log lines: 1001 is out of range (0 to 1000)"},
        {"logCheckLines", "4294967295", "Log lines: 4294967295 is out of range (0 to 1000)"},
        {"logCheckLines", "1000", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.property) + " " + c.typed);
        Form form = editorForm(admin->get(target));
        const std::string field = fieldOf(form, c.property);
        ASSERT_FALSE(field.empty());
        const std::optional<double> before = stored(path, c.property);
        form.value(field) = c.typed;
        form.value(field + "on") = "on";
        const std::string shown = plainText(admin->submit(form, "ok"));
        if (*c.refusal == '\0') {
            EXPECT_EQ(stored(path, c.property), std::stod(c.typed)) << gist(shown);
            continue;
        }
        EXPECT_TRUE(has(shown, "Failed to edit")) << gist(shown);
        EXPECT_TRUE(has(shown, c.refusal)) << gist(shown);
        EXPECT_EQ(stored(path, c.property), before);
    }
}

// The server's own bound of a node's check-in frequency is said in the box
// with the field's label and its range, not the property's name.
TEST_F(NumbersServed, TheServersBoundIsNamedByLabelAndRange) {
    const std::string target = "index.cgi?path=1.2.2.2&node=" + node;
    Form form = editorForm(admin->get(target));
    const std::string field = fieldOf(form, "checkinFrequency");
    ASSERT_FALSE(field.empty());
    const std::optional<double> before = stored(node, "checkinFrequency");
    form.value(field + "unit") = form.value(field + "orig");
    form.value(field) = "86401";
    form.value(field + "on") = "on";
    const std::string shown = plainText(admin->submit(form, "ok"));
    EXPECT_TRUE(has(shown, "Failed to edit")) << gist(shown);
    EXPECT_TRUE(has(shown, "Check-in frequency is out of range (1 to 86400 s)")) << gist(shown);
    EXPECT_FALSE(has(shown, "Value for checkinFrequency")) << gist(shown);
    EXPECT_EQ(stored(node, "checkinFrequency"), before);

    // A check's own frequency, both past its top and at 0.
    comquery::grantWrites(true);
    const std::string tcp =
        create(node + ".0", "Check",
               {servedstack::enumeration("remoteType", kServiceType, 6),
                text("remoteName", "127.0.0.1"), servedstack::prop("port", 2, uint32_t{8080})});
    const std::string check = "index.cgi?path=1.2.2.4.2&check=" + tcp + "&node=" + node;
    for (const char* typed : {"99999999", "0"}) {
        SCOPED_TRACE(typed);
        Form edit = editorForm(admin->get(check));
        const std::string frequency = fieldOf(edit, "frequency");
        ASSERT_FALSE(frequency.empty()) << plainText(admin->get(check));
        const std::optional<double> was = stored(tcp, "frequency");
        edit.value(frequency + "unit") = edit.value(frequency + "orig");
        edit.value(frequency) = typed;
        edit.value(frequency + "on") = "on";
        const std::string answer = plainText(admin->submit(edit, "ok"));
        EXPECT_TRUE(has(answer, "Failed to edit")) << gist(answer);
        EXPECT_TRUE(has(answer, "Frequency is out of range (1 to 86400 s)")) << gist(answer);
        EXPECT_FALSE(has(answer, "Value for frequency")) << gist(answer);
        EXPECT_EQ(stored(tcp, "frequency"), was);
    }
}

// A downtime until 1970/01/01 00:00 lies in the past as 00:01 does: the
// box says so and the downtime the node has stays.
TEST_F(NumbersServed, ADowntimeUntilTheEpochLiesInThePast) {
    const auto post = [&](const char* date, const char* time) {
        Form form = editorForm(admin->get("index.cgi?path=1.2.2.2&node=" + node));
        const std::string plan = fieldOf(form, "unexpected");
        EXPECT_FALSE(plan.empty());
        form.value(plan + "endsel") = "until";
        form.value(plan + "enddate") = date;
        form.value(plan + "endtime") = time;
        return plainText(admin->submit(form, "ok"));
    };
    const auto ends = [&] {
        std::vector<int64_t> out;
        const auto events =
            find(node, ". > Plan{name=\"unexpected\"} > UnexpectedEvent[endTime, active]");
        if (events == nullptr || events->children().empty()) return out;
        for (const auto& e : events->children().front()->children())
            if (e->get_bool_opt("active", false)) out.push_back(e->get_time("endTime"));
        return out;
    };
    const std::string kept = post("2038/01/19", "03:14");
    ASSERT_EQ(ends(), std::vector<int64_t>{2147483640}) << gist(kept);
    for (const char* time : {"00:00", "00:01"}) {
        SCOPED_TRACE(time);
        const std::string shown = post("1970/01/01", time);
        EXPECT_TRUE(has(shown, "Failed to edit")) << gist(shown);
        EXPECT_TRUE(has(shown, std::string("The end of the downtime, 1970/01/01 ") + time +
                                   ", lies in the past"))
            << gist(shown);
        EXPECT_EQ(ends(), std::vector<int64_t>{2147483640});
    }
}

// A user who may only read is told, where the node page's buttons lead,
// that the selected checks' alerts are not acknowledged nor their scores
// reset, rather than asked to confirm what the server refuses.
TEST_F(NumbersServed, AReadersSelectedActionsSayTheRefusal) {
    const std::string root = session->rootId();
    {
        Form form = editorForm(admin->get("index.cgi?path=1.2.3.1&domain=" + root));
        form.value(fieldOf(form, "name")) = "viewer";
        form.value(fieldOf(form, "realName")) = "Vera Viewer";
        form.value(fieldOf(form, "password")) = kPassword;
        form.value(fieldOf(form, "password") + "again") = kPassword;
        form.value(fieldOf(form, "capRead")) = "on";
        const std::string saved = admin->submit(form, "ok");
        ASSERT_FALSE(firstBelow(root, ". > User{name=\"viewer\"}").empty()) << plainText(saved);
    }
    Browser reader(*web, "reader");
    ASSERT_NO_FATAL_FAILURE(reader.logIn("viewer", kPassword, ""));
    const std::string version = find(check, ".")->version();
    struct Case {
        const char* button;
        std::string path;
        std::vector<std::pair<std::string, std::string>> fields;
        const char* refusal;
    };
    const Case cases[] = {
        {"ack_sel", "1.1.1.2", {{"ids", check}}, "This login may not acknowledge these alerts"},
        {"reset_sel", "1.1.1.2", {{"ids", check}}, "This login may not reset these scores"},
        {"",
         "1.1.1.2.1",
         {{"ids", check + "," + version}, {"comment", "seen"}},
         "This login may not acknowledge these alerts"},
        {"",
         "1.1.1.2.2",
         {{"ids", check + "," + version}, {"comment", "seen"}},
         "This login may not reset these scores"},
    };
    const std::string nodePage = reader.get("index.cgi?path=1.1.1&node=" + node);
    const Form list = formAt(nodePage, "path=1.1.1.2&amp;");
    ASSERT_FALSE(list.action.empty()) << plainText(nodePage);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.button);
        Form form = list;
        form.action = "index.cgi?path=" + c.path + "&node=" + node;
        for (const auto& field : c.fields) form.fields.push_back(field);
        const std::string shown = plainText(reader.submit(form, c.button));
        EXPECT_TRUE(has(shown, c.refusal)) << gist(shown);
        EXPECT_FALSE(has(shown, "Are you sure")) << gist(shown);
    }
}

// The server lets a node's alerts be acknowledged and its scores reset by
// a login that may change nodes, a check's by one that may change checks
// (and both by one that may acknowledge alerts): the selected actions
// refuse what the server refuses, and ask to confirm and then do what it
// does.
TEST_F(NumbersServed, TheSelectedActionsRefuseWhatTheServerRefuses) {
    const std::string root = session->rootId();
    const auto addUser = [&](const char* name, const char* capability) {
        Form form = editorForm(admin->get("index.cgi?path=1.2.3.1&domain=" + root));
        form.value(fieldOf(form, "name")) = name;
        form.value(fieldOf(form, "realName")) = std::string("Keeper of ") + capability;
        form.value(fieldOf(form, "password")) = kPassword;
        form.value(fieldOf(form, "password") + "again") = kPassword;
        form.value(fieldOf(form, "capRead")) = "on";
        form.value(fieldOf(form, capability)) = "on";
        const std::string saved = admin->submit(form, "ok");
        ASSERT_FALSE(firstBelow(root, ". > User{name=\"" + std::string(name) + "\"}").empty())
            << plainText(saved);
    };
    ASSERT_NO_FATAL_FAILURE(addUser("nodekeeper", "capNodes"));
    ASSERT_NO_FATAL_FAILURE(addUser("checkkeeper", "capChecks"));
    struct Case {
        const char* login;
        std::string object;
        const char* what;
        bool refused;
    };
    const Case cases[] = {
        {"nodekeeper", check, "check", true},
        {"nodekeeper", node, "node", false},
        {"checkkeeper", check, "check", false},
        {"checkkeeper", node, "node", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.login) + " on the " + c.what);
        Browser browser(*web, std::string(c.login) + "-" + c.what);
        ASSERT_NO_FATAL_FAILURE(browser.logIn(c.login, kPassword, ""));
        const std::string nodePage = browser.get("index.cgi?path=1.1.1&node=" + node);
        const Form list = formAt(nodePage, "path=1.1.1.2&amp;");
        ASSERT_FALSE(list.action.empty()) << plainText(nodePage);
        for (const bool acknowledging : {true, false}) {
            SCOPED_TRACE(acknowledging ? "acknowledge" : "reset");
            const char* refusal = acknowledging ? "This login may not acknowledge these alerts"
                                                : "This login may not reset these scores";
            Form asked = list;
            asked.action = "index.cgi?path=1.1.1.2&node=" + node;
            asked.fields.emplace_back("ids", c.object);
            const std::string confirmation =
                plainText(browser.submit(asked, acknowledging ? "ack_sel" : "reset_sel"));
            EXPECT_EQ(has(confirmation, refusal), c.refused) << gist(confirmation);
            EXPECT_EQ(has(confirmation, "Are you sure"), !c.refused) << gist(confirmation);

            Form posted = list;
            posted.action = std::string("index.cgi?path=1.1.1.2.") + (acknowledging ? "1" : "2") +
                            "&node=" + node;
            const std::string version = find(c.object, ".")->version();
            posted.fields.emplace_back("ids", c.object + "," + version);
            posted.fields.emplace_back("comment", "seen");
            const std::string done = plainText(browser.submit(posted, ""));
            EXPECT_EQ(has(done, refusal), c.refused) << gist(done);
            EXPECT_FALSE(has(done, kBugPage)) << gist(done);
            // An acknowledgement the server made stamps the object anew.
            if (acknowledging) {
                EXPECT_EQ(find(c.object, ".")->version() == version, c.refused);
            }
        }
    }
}

}  // namespace
