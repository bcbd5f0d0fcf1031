// Addresses a person can type or change by hand, through the real index.cgi
// behind lighttpd on loopback against the real front end under kelvund,
// with the scheduler, the network checker and the alarm keeper running an
// HTTP check of a loopback port where nothing listens, so that the check
// goes red and its node and the alert list show it. As the administrator
// and as a user who may only read: the add pages of a template that is not
// there and of a report text of no known kind are the not-found page; the
// selection action page opened without a button, and the history page with
// one of its own link's numbers changed, answer in their own boxes; never
// the interface's failure page. A user who may only read is shown no link
// to a page that is refused to it (the menu's Configure, Reset all scores,
// the check lists' rows that add and their rescan), and a refusal of the
// server is said. A scan opened by a link without the session's form token
// says the link is out of date and starts nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/query_requests.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/program_run.h"
#include "tests/cgi/served_browser.h"
#include "tests/support/loopback_port.h"
#include "tests/support/served_stack.h"

namespace {

namespace fs = std::filesystem;
using cgitest::has;
using kelvund::daemontest::waitFor;
using servedbrowser::Browser;
using servedbrowser::Form;
using servedbrowser::formAt;
using servedbrowser::linkTo;
using servedbrowser::textOf;
using servedstack::fieldOf;

const char* const kPassword = "typed-addresses";
const char* const kUserPassword = "Viewer-pass1";
// The texts of the interface's failure page and of its not-found page.
const char* const kBugPage = "Exception caught";
const char* const kNotFound = "not found or not allowed";
constexpr uint32_t kStatusType = 0x10005;

// The page's text as a person reads it.
std::string plainText(const std::string& page) { return servedstack::unescape(textOf(page)); }

// The address with the parameter set to the value, added when it has none.
std::string withParameter(const std::string& target, const std::string& name,
                          const std::string& value) {
    const std::regex present("([?&])" + name + "=[^&#]*");
    if (std::regex_search(target, present))
        return std::regex_replace(target, present, "$1" + name + "=" + value);
    return target + "&" + name + "=" + value;
}

class TypedAddressesServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        if (!servedstack::Lighttpd::available()) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
        // The checker that the scheduler starts.
        d.linkReal("kelvun-netcheck");
        ASSERT_NO_FATAL_FAILURE(startServers(
            kPassword, {"kelvun-scheduler", "kelvun-remcheck", "kelvun-alarm"},
            {{"layout_conf", "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\""},
             {"alert_defer_at_boot", "0"}}));
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword));
        comquery::grantWrites(true);
        lab = create(session->rootId(), "Domain", {servedstack::text("name", "Lab")});
        node = create(lab, "Node", {servedstack::text("name", "127.0.0.1")});
        comquery::grantWrites(false);
        ASSERT_FALSE(HasFailure());
        web = std::make_unique<servedstack::Lighttpd>("typed-addresses", indextest::kIndex,
                                                      serverAddress());
        ASSERT_NO_FATAL_FAILURE(web->start());
        admin = std::make_unique<Browser>(*web, "admin");
        ASSERT_NO_FATAL_FAILURE(admin->logIn("admin", kPassword, ""));
        ASSERT_NO_FATAL_FAILURE(addCheck());
        ASSERT_NO_FATAL_FAILURE(addReader());
        reader = std::make_unique<Browser>(*web, "viewer");
        ASSERT_NO_FATAL_FAILURE(reader->logIn("viewer", kUserPassword, "Lab"));
    }

    Form editorForm(const std::string& page) {
        Form form = formAt(page, "id=\"generic_form\"");
        EXPECT_FALSE(form.action.empty()) << "no editor form: " << plainText(page);
        return form;
    }
    void fill(Form& form, const std::string& property, const std::string& value) {
        const std::string name = fieldOf(form, property);
        ASSERT_FALSE(name.empty()) << "no field for " << property;
        form.value(name) = value;
    }

    // An HTTP check of a port where nothing listens, made with its node's
    // "Add HTTP Check" form: it fails at every run, each failure enough
    // to alert.
    void addCheck() {
        const std::string list =
            admin->get("index.cgi?path=1.2.2.4&chkroot=" + node + ".0&node=" + node + "&tree=yes");
        const std::string add =
            linkTo(list, "1\\.2\\.2\\.4\\.1&amp;[^\"]*template=HTTP&amp;[^\"]*");
        ASSERT_FALSE(add.empty()) << plainText(list);
        Form form = editorForm(admin->get(add));
        ASSERT_NO_FATAL_FAILURE(fill(form, "httpUrl", "/"));
        ASSERT_NO_FATAL_FAILURE(fill(form, "port", std::to_string(closed.port())));
        ASSERT_NO_FATAL_FAILURE(fill(form, "frequency", "1"));
        ASSERT_NO_FATAL_FAILURE(fill(form, "alertScore", "1000"));
        const std::string saved = admin->submit(form, "ok");
        const auto made =
            find(node + ".0", ". > Check{port = " + std::to_string(closed.port()) + "}");
        ASSERT_TRUE(made != nullptr && !made->children().empty()) << plainText(saved);
        check = made->children().front()->id();
    }

    // A user of the lab who may read and nothing more.
    void addReader() {
        Form form = editorForm(admin->get("index.cgi?path=1.2.3.1&domain=" + lab));
        ASSERT_NO_FATAL_FAILURE(fill(form, "name", "viewer"));
        ASSERT_NO_FATAL_FAILURE(fill(form, "realName", "Vera Viewer"));
        ASSERT_NO_FATAL_FAILURE(fill(form, "password", kUserPassword));
        form.value(fieldOf(form, "password") + "again") = kUserPassword;
        ASSERT_NO_FATAL_FAILURE(fill(form, "capRead", "on"));
        const std::string saved = admin->submit(form, "ok");
        const auto made = find(lab, ". > User{name=\"viewer\"}");
        ASSERT_TRUE(made != nullptr && !made->children().empty()) << plainText(saved);
        reader_ = made->children().front()->id();
    }

    // Waits until the check is red on its node's page.
    void awaitRed() {
        const std::string target = "index.cgi?path=1.1.1&node=" + node;
        std::string page;
        ASSERT_TRUE(waitFor(
            [&] {
                page = admin->get(target);
                return has(page, "Status not good for:");
            },
            120))
            << plainText(page) << d.log();
    }

    // The state the server keeps of the check's score: its status and when
    // it entered its warning and its alert ("never" for a time not set).
    std::string scoreOf() {
        const auto found = find(check, ". > ScoreInfo[status, enteredWarn, enteredAlert]");
        if (found == nullptr || found->children().empty()) return "";
        const tqlquery::Object& info = *found->children().front();
        const auto time = [&](const char* name) {
            return info.is_null(name) ? std::string("never") : std::to_string(info.get_time(name));
        };
        return std::to_string(info.get_enum("status", kStatusType)) + " " + time("enteredWarn") +
               " " + time("enteredAlert");
    }

    // The page as served, screenshotted in Chromium beside the client files.
    void screenshot(const std::string& answer, const std::string& name) {
        servedstack::screenshotAnswer(*web, answer, name, "1024,700");
    }

    testsupport::LoopbackPort closed;
    std::unique_ptr<servedstack::Lighttpd> web;
    std::unique_ptr<Browser> admin;
    std::unique_ptr<Browser> reader;
    std::string lab, node, check, reader_;
};

// The target of the top menu's Configure, unescaped; "" when the menu has
// none.
std::string configureLink(const std::string& page) {
    std::smatch m;
    static const std::regex link("href=\"(index\\.cgi\\?path=[^\"]*)\" accesskey=\"c\"");
    return std::regex_search(page, m, link) ? servedstack::unescape(m[1]) : "";
}

// What the answer is: the failure page, the not-found page, or another.
std::string kindOf(const std::string& answer) {
    if (has(answer, kBugPage)) return "the failure page";
    if (has(answer, kNotFound)) return "the not-found page";
    return "a page";
}

// Addresses of pages that add, or act on what is ticked, typed with what
// names nothing there: as the administrator and as the user who may only
// read, each is the not-found page or the page with its own box, never the
// failure page.
TEST_F(TypedAddressesServed, TypedAddressesAreTheNotFoundPageOrTheirBox) {
    struct Case {
        std::string target;
        const char* box;  // null: the not-found page
    };
    const std::string nodeQuery = "&node=" + node;
    const Case cases[] = {
        // A check without accumulations, a check group, a domain.
        {"1.2.2.4.7" + nodeQuery + "&inchk=" + check, nullptr},
        {"1.2.2.4.7" + nodeQuery + "&inchk=" + node + ".0", nullptr},
        {"1.2.2.4.7" + nodeQuery + "&inchk=" + lab, nullptr},
        {"1.2.2.4.1" + nodeQuery + "&chkgrp=" + node + ".0&template=", nullptr},
        {"1.2.2.4.1" + nodeQuery + "&chkgrp=" + node + ".0", nullptr},
        {"1.2.2.4.1" + nodeQuery + "&chkgrp=" + node + ".0&template=NoSuchCheck", nullptr},
        {"1.2.1.5.1&cfgdomain=" + lab + "&type=", nullptr},
        {"1.2.1.5.1&cfgdomain=" + lab + "&type=zz", nullptr},
        {"1.2.1.5.1&cfgdomain=" + lab, nullptr},
        // The selection action page by its address alone.
        {"1.1.1.2" + nodeQuery, "This page acts on the checks ticked in a list of a status page"},
        {"1.1.2.2" + nodeQuery, "It was opened without one, so nothing was done."},
        {"1.6.2", "It was opened without one, so nothing was done."},
        // This station on a server that has neither its configuration nor
        // the configuration's template.
        {"1.5.2", nullptr},
    };
    for (Browser* user : {admin.get(), reader.get()}) {
        const std::string who = user == admin.get() ? "admin: " : "reader: ";
        for (const Case& c : cases) {
            const std::string answer = user->get("index.cgi?path=" + c.target);
            const std::string text = plainText(answer);
            EXPECT_NE(kindOf(answer), "the failure page") << who << c.target << "\n" << text;
            if (c.box == nullptr) {
                EXPECT_EQ(kindOf(answer), "the not-found page") << who << c.target << "\n" << text;
            } else {
                EXPECT_EQ(kindOf(answer), "a page") << who << c.target << "\n" << text;
                EXPECT_TRUE(has(text, "No action chosen")) << who << c.target << "\n" << text;
                EXPECT_TRUE(has(text, c.box)) << who << c.target << "\n" << text;
            }
        }
    }
}

// The history page as the check's own link on its node's page addresses
// it, with one of its numbers changed at a time: a number it refuses is
// said in its box, one it only carries leaves the graphs drawn; never the
// failure page, for either user.
TEST_F(TypedAddressesServed, TheHistoryPageRefusesItsOwnNumbersChangedInItsBox) {
    ASSERT_NO_FATAL_FAILURE(awaitRed());
    const std::string nodePage = admin->get("index.cgi?path=1.1.1&node=" + node);
    const std::string history = linkTo(
        nodePage, "1\\.1\\.1\\.1&amp;check=" + std::regex_replace(check, std::regex("\\."), "\\.") +
                      "[^\"]*");
    ASSERT_FALSE(history.empty()) << plainText(nodePage);
    ASSERT_TRUE(has(admin->get(history), "graphimage.cgi?")) << history;
    struct Case {
        std::vector<std::pair<std::string, std::string>> changes;
        const char* box;  // null: the graphs are drawn
    };
    const Case cases[] = {
        {{{"endtime", "-5"}}, "The end time entered is out of bounds."},
        {{{"endtime", "0"}}, "The end time entered is out of bounds."},
        {{{"endtime", "abc"}}, "The end time entered is not a number."},
        {{{"endtime", "17e8"}}, "The end time entered is not a number."},
        {{{"endtime", "1700000000"}}, nullptr},
        // Beyond what a 32-bit time holds: read as its end.
        {{{"endtime", "99999999999"}}, nullptr},
        {{{"starttime", "abc"}}, "The start time entered is not a number."},
        {{{"starttime", "-5"}}, nullptr},
        {{{"period", "99"}}, "The period chosen is not one the page offers."},
        {{{"period", "-2"}}, "The period chosen is not one the page offers."},
        {{{"period", "abc"}}, nullptr},
        {{{"period", "1"}, {"periods", "abc"}}, "The number of graphs entered is not a number."},
        {{{"period", "1"}, {"periods", "-1"}}, "The number of graphs entered is out of bounds."},
        {{{"period", "1"}, {"periods", "1000"}}, "The number of graphs entered is out of bounds."},
        {{{"period", "1"}, {"periods", "3"}, {"endtime", "100000"}},
         "The end time entered is out of bounds."},
        {{{"period", "1"}, {"periods", "3"}}, nullptr},
        {{{"period", "custom"}, {"zstart", "abc"}, {"zend", "1700000000"}},
         "The zoomed time window is not a number."},
        {{{"period", "custom"}, {"zstart", "1700000000"}, {"zend", "abc"}},
         "The zoomed time window is not a number."},
        {{{"period", "custom"}, {"zstart", "-5"}, {"zend", "-3"}},
         "The start time entered is out of bounds."},
        {{{"period", "custom"}, {"starttime", "-5"}}, "The start time entered is out of bounds."},
        {{{"period", "custom"}, {"starttime", "1700000000"}, {"endtime", "-5"}},
         "The end time entered is out of bounds."},
        {{{"period", "custom"}, {"custom_pos", "zz"}},
         "The position of the custom time is not start, middle or end."},
        {{{"period", "custom"}, {"zstart", "1700000000"}, {"zend", "1700086400"}}, nullptr},
        // Carried for the graphs' zoom, not read by the page.
        {{{"zstart", "abc"}}, nullptr},
        {{{"zinterval", "abc"}}, nullptr},
        {{{"ztime", "-5"}}, nullptr},
        {{{"zpos", "abc"}}, nullptr},
        {{{"sfc", "abc"}}, nullptr},
        {{{"show_minmax", "abc"}}, nullptr},
        {{{"tableuptime", "-1"}}, nullptr},
        {{{"disabletop", "-1"}}, nullptr},
    };
    for (Browser* user : {admin.get(), reader.get()}) {
        const std::string who = user == admin.get() ? "admin: " : "reader: ";
        for (const Case& c : cases) {
            std::string target = history;
            for (const auto& [name, value] : c.changes) target = withParameter(target, name, value);
            const std::string answer = user->get(target);
            const std::string text = plainText(answer);
            EXPECT_EQ(kindOf(answer), "a page") << who << target << "\n" << text;
            if (c.box != nullptr) {
                EXPECT_TRUE(has(text, "Invalid input")) << who << target << "\n" << text;
                EXPECT_TRUE(has(text, c.box)) << who << target << "\n" << text;
                EXPECT_FALSE(has(answer, "graphimage.cgi?")) << who << target;
            } else {
                EXPECT_TRUE(has(answer, "graphimage.cgi?")) << who << target << "\n" << text;
            }
        }
    }
    std::string refused = withParameter(history, "endtime", "-5");
    screenshot(admin->get(refused), "history_end_time_refused");
}

// The menu's Configure on a check's history page leads to its editor for
// the administrator and to the check list for the user who may only read;
// on the history page of no node, to the domain's configuration: never to
// the not-found page.
TEST_F(TypedAddressesServed, ConfigureLeadsWhereTheUserMayGo) {
    const std::string history = "index.cgi?path=1.1.1.1&node=" + node + "&check=" + check;
    const std::string adminEdit = configureLink(admin->get(history));
    EXPECT_TRUE(has(adminEdit, "path=1.2.2.4.2&")) << adminEdit;
    EXPECT_TRUE(has(admin->get(adminEdit), "id=\"generic_form\"")) << adminEdit;
    const std::string readerConfigure = configureLink(reader->get(history));
    EXPECT_FALSE(readerConfigure.empty());
    EXPECT_FALSE(has(readerConfigure, "path=1.2.2.4.2&")) << readerConfigure;
    const std::string list = reader->get(readerConfigure);
    EXPECT_EQ(kindOf(list), "a page") << readerConfigure << "\n" << plainText(list);
    EXPECT_TRUE(has(plainText(list), "Checks on 127.0.0.1")) << plainText(list);
    // The list offers that user no editor of the check either.
    EXPECT_FALSE(has(list, "path=1.2.2.4.2&amp;")) << list;
    EXPECT_FALSE(has(plainText(list), "[Edit]")) << plainText(list);
    for (const std::string& page :
         {std::string("index.cgi?path=1.1.1.1&check="), "index.cgi?path=1.1.1.1&checks=" + check,
          "index.cgi?path=1.1.2.1&check=" + check}) {
        for (Browser* user : {admin.get(), reader.get()}) {
            const std::string configure = configureLink(user->get(page));
            ASSERT_FALSE(configure.empty()) << page;
            const std::string answer = user->get(configure);
            EXPECT_EQ(kindOf(answer), "a page") << page << " -> " << configure << "\n"
                                                << plainText(answer);
        }
    }
}

// The user who may only read is offered no Reset all scores on the red
// check's node; the administrator's confirmation posted anyway in that
// user's session says the refusal in its box, and the check's score is
// left as it was, while the administrator's own OK resets it.
TEST_F(TypedAddressesServed, AResetTheUserMayNotMakeIsNotOfferedAndItsRefusalIsSaid) {
    ASSERT_NO_FATAL_FAILURE(awaitRed());
    const std::string target = "index.cgi?path=1.1.1&node=" + node;
    EXPECT_FALSE(has(reader->get(target), "Reset all scores"));
    const std::string resetLink = linkTo(admin->get(target), "1\\.1\\.1\\.3&amp;[^\"]*");
    ASSERT_FALSE(resetLink.empty());
    // Once in its alert the check stays there until its score is reset.
    std::string before;
    ASSERT_TRUE(
        waitFor([&] { return (before = scoreOf()).find("never") == std::string::npos; }, 60))
        << before;
    Form ok = formAt(admin->get(resetLink), "name=\"comment\"");
    ASSERT_FALSE(ok.action.empty());
    Form asReader = ok;
    const std::string token = cgi::formTokenFor(reader->sessionId());
    asReader.action =
        std::regex_replace(asReader.action, std::regex("kvtoken=[0-9a-f]*"), "kvtoken=" + token);
    for (auto& [name, value] : asReader.fields)
        if (name == "kvtoken") value = token;
    const std::string refused = reader->submit(asReader);
    const std::string text = plainText(refused);
    EXPECT_TRUE(has(text, "Scores not reset")) << text;
    EXPECT_TRUE(has(text, "This login may not reset the scores of 127.0.0.1")) << text;
    EXPECT_EQ(kindOf(refused), "a page") << text;
    screenshot(refused, "reset_scores_refused");
    EXPECT_EQ(scoreOf(), before);
    // The same OK of the administrator resets the score: the check enters
    // its warning anew.
    admin->submit(ok);
    std::string after;
    EXPECT_TRUE(waitFor([&] { return (after = scoreOf()) != before; }, 60)) << before;
}

// Show Graphs with nothing ticked says so in its box, on the alert list
// and on the node's page, for either user; with the check ticked the node's
// page opens the graphs of it.
TEST_F(TypedAddressesServed, ShowGraphsWithNothingTickedSaysSoInItsBox) {
    ASSERT_NO_FATAL_FAILURE(awaitRed());
    for (Browser* user : {admin.get(), reader.get()}) {
        for (const std::string& list :
             {std::string("index.cgi?path=1.6"), "index.cgi?path=1.1.1&node=" + node}) {
            const std::string page = user->get(list);
            Form form = formAt(page, "name=\"show_graphs\"");
            ASSERT_FALSE(form.action.empty()) << list << plainText(page);
            std::erase_if(form.fields, [](const auto& f) { return f.first == "ids"; });
            const std::string none = user->submit(form, "show_graphs");
            const std::string text = plainText(none);
            EXPECT_EQ(kindOf(none), "a page") << list << "\n" << text;
            EXPECT_TRUE(has(text, "No checks selected")) << list << "\n" << text;
            EXPECT_TRUE(has(text,
                            "Nothing was ticked: tick the checks whose graphs you want to "
                            "see, then press Show Graphs."))
                << list << "\n"
                << text;
            if (user == admin.get() && list == "index.cgi?path=1.6") {
                screenshot(none, "show_graphs_nothing_ticked");
            }
        }
        // With the check ticked, on the alert list as on the node page,
        // the graphs open.
        for (const std::string& list :
             {std::string("index.cgi?path=1.6"), "index.cgi?path=1.1.1&node=" + node}) {
            Form form = formAt(user->get(list), "name=\"show_graphs\"");
            std::erase_if(form.fields, [](const auto& f) { return f.first == "ids"; });
            form.fields.emplace_back("ids", check);
            const std::string graphs = user->submit(form, "show_graphs");
            EXPECT_EQ(kindOf(graphs), "a page") << list << "\n" << plainText(graphs);
            EXPECT_TRUE(has(graphs, "graphimage.cgi?")) << list << "\n" << plainText(graphs);
            // A node's row alone has no graph of its own: the box says so.
            std::erase_if(form.fields, [](const auto& f) { return f.first == "ids"; });
            form.fields.emplace_back("ids", node);
            const std::string noCheck = plainText(user->submit(form, "show_graphs"));
            EXPECT_TRUE(has(noCheck, "None of the rows ticked is a check")) << list << "\n"
                                                                            << noCheck;
        }
    }
}

// The links of a node's check lists that add a check or a multi-check, or
// rescan the node: the administrator is offered them, the user who may
// only read none, on each tab, as a list and as a tree.
TEST_F(TypedAddressesServed, AUserWhoMayOnlyReadIsOfferedNoLinkToAddOrRescan) {
    struct Case {
        const char* tab;
        std::vector<const char*> adminLinks;  // the pages whose links the administrator has
    };
    const Case cases[] = {
        {".0", {"1.2.2.4.1", "1.2.2.4.11"}},
        {".1", {"1.2.2.4.11"}},
        {".2", {"1.2.2.4.11", "1.2.2.4.5"}},
    };
    const char* const offered[] = {"1.2.2.4.1", "1.2.2.4.11", "1.2.2.4.4", "1.2.2.4.5"};
    for (const Case& c : cases) {
        for (const char* tree : {"yes", "no"}) {
            const std::string target = "index.cgi?path=1.2.2.4&chkroot=" + node + c.tab +
                                       "&node=" + node + "&tree=" + tree;
            const std::string asAdmin = admin->get(target);
            for (const char* page : c.adminLinks)
                EXPECT_TRUE(has(asAdmin, std::string("path=") + page + "&amp;"))
                    << "admin: " << page << " on " << target << "\n"
                    << plainText(asAdmin);
            const std::string asReader = reader->get(target);
            EXPECT_EQ(kindOf(asReader), "a page") << target << "\n" << plainText(asReader);
            EXPECT_TRUE(has(plainText(asReader), "127.0.0.1")) << target;
            for (const char* page : offered)
                EXPECT_FALSE(has(asReader, std::string("path=") + page + "&amp;"))
                    << "reader: " << page << " on " << target << "\n"
                    << plainText(asReader);
            EXPECT_FALSE(has(plainText(asReader), "Add HTTP Check")) << target;
            EXPECT_FALSE(has(plainText(asReader), "Rescan")) << target;
        }
    }
    screenshot(
        reader->get("index.cgi?path=1.2.2.4&chkroot=" + node + ".0&node=" + node + "&tree=no"),
        "reader_check_list");
}

// The pages that scan a node as they load, opened by a bookmark (no form
// token) or a link of another session: for either user the box of an
// out-of-date link, never the failure page, and no scan is started; the
// administrator's own link from the check list starts one.
TEST_F(TypedAddressesServed, AScanByALinkWithoutTheSessionsTokenSaysSoAndDoesNothing) {
    const auto scans = [&] { return find(node, ". > SnmpScan"); };
    const auto scanCount = [&] {
        const auto found = scans();
        return found == nullptr ? std::size_t{0} : found->children().size();
    };
    ASSERT_EQ(scanCount(), 0u);
    for (Browser* user : {admin.get(), reader.get()}) {
        const std::string who = user == admin.get() ? "admin: " : "reader: ";
        for (const char* page : {"1.2.2.4.5", "1.2.2.4.4"}) {
            for (const char* token : {"", "&kvtoken=0123"}) {
                const std::string target =
                    std::string("index.cgi?path=") + page + "&node=" + node + token;
                const std::string answer = user->get(target);
                const std::string text = plainText(answer);
                EXPECT_NE(kindOf(answer), "the failure page") << who << target << "\n" << text;
                if (std::string(page) == "1.2.2.4.5") {
                    EXPECT_TRUE(has(text, "Link out of date")) << who << target << "\n" << text;
                    EXPECT_TRUE(has(text, "so nothing was done")) << who << target << "\n" << text;
                    // Its OK leads to the overview, whose menu is the way on.
                    const Form ok = formAt(answer, "id=\"msgbox\"");
                    ASSERT_FALSE(ok.action.empty()) << who << target << "\n" << text;
                    const std::string overview = user->submit(ok);
                    EXPECT_EQ(kindOf(overview), "a page") << who << plainText(overview);
                    EXPECT_TRUE(has(overview, "accesskey=\"c\"")) << who << plainText(overview);
                }
                if (user == admin.get() && std::string(page) == "1.2.2.4.5" && *token == 0)
                    screenshot(answer, "scan_link_out_of_date");
            }
        }
    }
    EXPECT_EQ(scanCount(), 0u);
    const std::string list =
        admin->get("index.cgi?path=1.2.2.4&chkroot=" + node + ".2&node=" + node + "&tree=no");
    const std::string rescan = linkTo(list, "1\\.2\\.2\\.4\\.5&amp;[^\"]*");
    ASSERT_FALSE(rescan.empty()) << plainText(list);
    const std::string started = admin->get(rescan);
    EXPECT_NE(kindOf(started), "the failure page") << plainText(started);
    EXPECT_EQ(scanCount(), 1u) << plainText(started);
}

}  // namespace
