// The check and accumulation edit frame (title, tabs, the chosen tab, the
// presets of the form) and the add and delete pages up to the generic
// editor: their queries, quoted sibling names, forged ids and the texts of
// a missing template.
#include "cgi/checks/check_edit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "cgi/checks/check_add_delete.h"
#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/table.h"
#include "common/errors.h"
#include "protocol/messages_query.h"
#include "tests/cgi/checks/check_pages_support.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/pattern_dump.h"
#include "tests/cgi/widgets/widget_test_support.h"
#include "tql/value_codec.h"

namespace {

using checkstest::contains;
using test::O;
using widgettest::body;

// Every path made here carries node=3.1, so a link that keeps the node has at least one parameter
// after its path. The tab test relies on that when it looks for an "&amp;".
cgi::pagepath path(const std::string& text) {
    return cgi::pagepath(text, cgi::pagepath()).setParameter("node", "3.1");
}

// Without a sixth element the first tab is chosen, and a seventh element, as in 1.2.2.4.2.3.1,
// changes nothing. The fifth element may be 2 or 8; the tabs work alike below both.
TEST(CheckEditTabs, TheSixthElementSelectsTheTab) {
    cgi::presetStyle(cgi::kNormalStyle);
    const struct {
        const char* path;
        const char* pressed;
        int selected;
    } cases[] = {
        {"1.2.2.4.2", "edit_check_down.png", 1},     {"1.2.2.4.2.1", "edit_check_down.png", 1},
        {"1.2.2.4.2.2", "dependencies_down.png", 2}, {"1.2.2.4.2.3.1", "actions_down.png", 3},
        {"1.2.2.4.8.3", "actions_down.png", 3},
    };
    for (const auto& c : cases) {
        const std::string html = body(check_edit_tabs(path(c.path)));
        // Nine characters are five one-digit elements with their four dots, so "1.2.2.4.2.3.1"
        // gives "1.2.2.4.2". A case with a two-digit element among the first five would need
        // another length.
        EXPECT_TRUE(contains(html, c.pressed)) << c.path << html;
        // The other tabs link to the five-element base with their number.
        const std::string base = std::string(c.path).substr(0, 9);
        for (int tab = 1; tab <= 3; ++tab) {
            // The "&amp;" closes the path, so that tab 1 is not found inside a longer path such as
            // one ending in ".1.1". The chosen tab must not link to itself, hence the comparison
            // with tab != c.selected.
            EXPECT_EQ(contains(html, "path=" + base + "." + std::to_string(tab) + "&amp;"),
                      tab != c.selected)
                << c.path << tab;
        }
        EXPECT_TRUE(contains(html, "Edit Check") && contains(html, "Dependencies") &&
                    contains(html, "Actions"));
    }
}

// Filled by recordCall and never emptied, so the exact comparison below holds only while a single
// test records into it, once.
std::vector<std::string> calls;
// The signature follows the three types bound by Bind3, passed as references. Only the first
// argument is kept, as it is enough to recognise the call.
void recordCall(std::string& a, std::list<std::string>&, std::string&) { calls.push_back(a); }

TEST(CheckConfigPage, TitleAndTheTabsBesideTheForm) {
    cgi::presetStyle(cgi::kNormalStyle);
    auto accumulation =
        nodeclasstest::object(O("CheckAccumulation", "2.1").text("longLabel", "load <sum>"));
    // The dependencies tab is built with a null callback, so that tab has to work without one. The
    // label contains angle brackets to show that the title is escaped.
    const std::string dependencies = body(check_config_page(
        *accumulation, path("1.2.2.4.8.2"), cgi::pagepath(5, path("1.2.2.4.8.2")), nullptr));
    EXPECT_TRUE(contains(dependencies, "Accumulation: load &lt;sum&gt;")) << dependencies;
    EXPECT_TRUE(contains(dependencies, "class=\"genericconfig\""));
    EXPECT_TRUE(contains(dependencies, "Dependencies are not part of this build."));

    auto check = nodeclasstest::object(O("Check", "2").text("longLabel", "disk"));
    // The callback is a local object passed by address. It has to outlive the page, which holds
    // here because body() renders the page within the same statement.
    Bind3<void, std::string, std::list<std::string>, std::string> callback(&recordCall, "shown", {},
                                                                           "");
    const std::string actions = body(check_config_page(
        *check, path("1.2.2.4.2.3"), cgi::pagepath(5, path("1.2.2.4.2.3")), &callback));
    EXPECT_TRUE(contains(actions, "Check: disk"));
    EXPECT_TRUE(contains(actions, "Actions are not part of this build."));
    // Exactly one entry means that building and rendering the actions tab ran the callback once,
    // with its bound argument.
    EXPECT_EQ(calls, (std::vector<std::string>{"shown"}));
}

// The page ends the process instead of throwing, so the call runs in a child process and its exit
// code 1 is checked. The empty pattern accepts whatever the child wrote to stderr.
TEST(CheckConfigPageDeathTest, AnotherTabNumberIsTheInterfaceError) {
    cgi::presetStyle(cgi::kNormalStyle);
    auto check = nodeclasstest::object(O("Check", "2").text("longLabel", "disk"));
    EXPECT_EXIT((void)check_config_page(*check, path("1.2.2.4.2.4"),
                                        cgi::pagepath(5, path("1.2.2.4.2.4")), nullptr),
                ::testing::ExitedWithCode(1), "");
}

// Tab 2 is a valid choice and needs no callback, so the absent longLabel is the only thing left
// that can raise the error.
TEST(CheckConfigPage, MissingLabelIsTheObjectError) {
    auto check = nodeclasstest::object(O("Check", "2"));
    EXPECT_THROW((void)check_config_page(*check, path("1.2.2.4.2.2"),
                                         cgi::pagepath(5, path("1.2.2.4.2.2")), nullptr),
                 errors::objecterror);
}

// Writes the presets in list order as "name=true;" or "name=false;", so one string comparison
// covers names, values, order and number. An empty result means that the form forces nothing.
std::string presetsText(const std::list<protocol::Property>& presets) {
    std::string out;
    for (const protocol::Property& p : presets) {
        bool value = false;
        tql::decode(p, 1, value);
        out += p.name + "=" + (value ? "true" : "false") + ";";
    }
    return out;
}

// check_edit_presets has two effects to check: the list it returns, and the "active" value it may
// change in the object passed to it. Each case therefore looks at both where the object has that
// value.
TEST(CheckEditPresets, ClassConfigurationsAndActivation) {
    const cgi::pagepath plain = path("1.2.2.4.2");
    const cgi::pagepath activate = path("1.2.2.4.2").setParameter("activate", "yes");

    auto fresh = nodeclasstest::object(O("NodeClassCheckConfig", "9.1")
                                           .boolean("hasConfiguration", false)
                                           .boolean("active", false));
    // A class configuration that has none yet is given hasConfiguration=true, while "active"
    // changes only in the object and is not among the presets.
    EXPECT_EQ(presetsText(check_edit_presets(*fresh, activate)), "hasConfiguration=true;");
    // It opens with "active" set.
    EXPECT_TRUE(fresh->get_bool("active"));

    auto configured = nodeclasstest::object(O("NodeClassCheckConfig", "9.2")
                                                .boolean("hasConfiguration", true)
                                                .boolean("active", false));
    // Without the activate parameter the preset is still returned, but the object's "active" stays
    // false. The preset thus depends on the class of the object, and the activation on the path.
    EXPECT_EQ(presetsText(check_edit_presets(*configured, plain)), "hasConfiguration=true;");
    EXPECT_FALSE(configured->get_bool("active"));

    // [Add] opens an inactive check with its box ticked and forces nothing:
    // OK saves what the box then says.
    auto inactive = nodeclasstest::object(O("Check", "2").boolean("active", false));
    EXPECT_EQ(presetsText(check_edit_presets(*inactive, activate)), "");
    EXPECT_TRUE(inactive->get_bool("active"));
    auto edited = nodeclasstest::object(O("Check", "3").boolean("active", false));
    EXPECT_EQ(presetsText(check_edit_presets(*edited, plain)), "");
    EXPECT_FALSE(edited->get_bool("active"));
    // A check that has no "active" value at all must not make the activation fail; it simply
    // yields no presets.
    auto noActive = nodeclasstest::object(O("Check", "2"));
    EXPECT_EQ(presetsText(check_edit_presets(*noActive, activate)), "");
}

// Runs the page functions against a scripted session. Unlike a fixture that counts for itself,
// each test names the serial of the request it answers, starting at 0.
class CheckPagesPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        cgi::setRequestSession(peer.session.get());
        cgi::presetStyle(cgi::kNormalStyle);
    }
    void TearDown() override { cgi::setRequestSession(nullptr); }

    void answer(int32_t serial, O& root) {
        auto* response = new protocol::SelectResp;
        response->objects.push_back(root.take());
        peer.answer(serial, response);
    }
    // Inside this overload root has a name and is therefore an lvalue, so the call goes to the O&
    // version and does not recurse.
    void answer(int32_t serial, O&& root) { answer(serial, root); }
    // The one select sent: its roots and its pattern.
    std::pair<std::vector<std::string>, std::string> sentSelect() {
        // Returns an empty pair when no select was sent, so a comparison then fails with readable
        // output instead of dereferencing null. The pattern is turned into text because that is
        // what the tests compare.
        const auto* select = peer.sentBody<protocol::SelectReq>();
        if (select == nullptr) return {};
        return {std::vector<std::string>(select->rootIds.begin(), select->rootIds.end()),
                test::dumpPattern(*select->pattern)};
    }
    // Expected patterns are written as query text and pass through the same parser and dump as the
    // ones sent. Spacing differences such as "hasInherits = false" and "hasInherits=false"
    // therefore do not matter.
    static std::string pattern(const std::string& text) {
        return test::dumpPattern(*tqlquery::parseQuery(text));
    }

    test::MemoryPeer peer;
};

TEST_F(CheckPagesPeer, AddPagesNeedExactlyOneTemplate) {
    // Two templates of one name: the server's answer cannot be.
    O group("CheckGroup", "1.5");
    // The name contains a quote, a closing brace and a pipe. Pasted into the query without
    // quoting, it would end the literal and the filter and continue as different query text.
    const std::string sibling = "1a\"} | Node";
    for (int i = 0; i < 2; ++i)
        group.child(checkstest::templateOf("Check", "7." + std::to_string(i), sibling, "t"));
    // The group is a named object, built up in the loop, so this takes the O& overload.
    answer(0, group);
    try {
        (void)check_add_page(
            path("1.2.2.4.1").setParameter("chkgrp", "1.5").setParameter("template", sibling));
        FAIL();
    } catch (const error::EFatal& e) {
        // The message shows the sibling name as it is, without escaping its inner quote; only the
        // query uses the quoted literal.
        EXPECT_EQ(e.message(), "Got 2 templates with siblingName = \"1a\"} | Node\"");
    }
    // The sibling name is a quoted literal of the query.
    EXPECT_EQ(sentSelect(),
              std::make_pair(std::vector<std::string>{"1.5"},
                             pattern(". > Check#! { siblingName = " + tql_quote_literal(sibling) +
                                     " }")));
}

// No template there: a typed address, a template name the group lacks or a
// check without accumulations names no page, and is the not-found page.
TEST_F(CheckPagesPeer, AddPagesWithoutTheirTemplateAreTheNotFoundPage) {
    // In this style the child starts the test program afresh and runs this test again up to the
    // statement under test, rather than continuing from a fork of the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* what;
        bool emptyAnswer;  // the server leaves out the root below which nothing matched
        std::function<void()> page;
    } cases[] = {
        {"a name the group lacks", false,
         [] {
             (void)check_add_page(
                 path("1.2.2.4.1").setParameter("chkgrp", "1.5").setParameter("template", "1disk"));
         }},
        {"no name", true,
         [] {
             (void)check_add_page(
                 path("1.2.2.4.1").setParameter("chkgrp", "1.5").setParameter("template", ""));
         }},
        {"no accumulation below the check", false,
         [] { (void)accumulation_add_page(path("1.2.2.4.7").setParameter("inchk", "2.5")); }},
        {"the root left out", true,
         [] { (void)accumulation_add_page(path("1.2.2.4.7").setParameter("inchk", "2.6")); }},
    };
    // Each round can answer serial 0 again because the page, and with it the request, runs only in
    // the child. The session in the parent never sends anything and so never advances.
    for (const auto& c : cases) {
        if (c.emptyAnswer) {
            peer.answer(0, new protocol::SelectResp);
        } else {
            // The root comes back without children: the object exists, but nothing below it
            // matched. Together with the empty response this covers both forms of "no template".
            answer(0, O("CheckGroup", "1.5"));
        }
        // The exit check reads only stderr, whereas the page goes to stdout. The child therefore
        // redirects descriptor 1 to descriptor 2 before it calls the page, so that the not-found
        // text can be matched.
        EXPECT_EXIT(
            {
                ::dup2(2, 1);
                c.page();
            },
            ::testing::ExitedWithCode(1), "not found or not allowed")
            << c.what;
        // The parent did not read the answer it queued. Left in the stream, it would stand before
        // the next round's answer with the same serial.
        peer.stream().input.clear();
    }
}

// The ids are an otherwise valid one followed by query text, an empty one, and two with a single
// stray character. Each of the seven page functions has to refuse each of them.
TEST_F(CheckPagesPeer, ForgedIdsSendNothing) {
    for (const char* forged : {"1.5\"} | Node", "", "1}", "1|2"}) {
        EXPECT_THROW((void)check_add_page(path("1.2.2.4.1").setParameter("chkgrp", forged)),
                     error::EParseError);
        EXPECT_THROW((void)accumulation_add_page(path("1.2.2.4.7").setParameter("inchk", forged)),
                     error::EParseError);
        EXPECT_THROW((void)check_delete_page(path("1.2.2.4.3").setParameter("check", forged)),
                     error::EParseError);
        EXPECT_THROW(
            (void)accumulation_delete_page(path("1.2.2.4.9").setParameter("checkacc", forged)),
            error::EParseError);
        // The first id is valid and only the second is forged: one bad id refuses the whole
        // selection, and no request goes out for the good one.
        EXPECT_THROW((void)checks_delete_page(path("1.2.2.4"), {"2", forged}), error::EParseError);
        EXPECT_THROW((void)check_edit_page(path("1.2.2.4.2").setParameter("check", forged)),
                     error::EParseError);
        EXPECT_THROW(
            (void)accumulation_edit_page(path("1.2.2.4.8").setParameter("checkacc", forged)),
            error::EParseError);
    }
    // Checked once after the loop, so it covers every call above. A function that sent its request
    // before checking the id would show up here even though it threw.
    EXPECT_TRUE(peer.sent().empty());
}

// The four pages share one session and each sends one request, so the serials run from 0 to 3. An
// error from one page leaves the session usable for the next.
TEST_F(CheckPagesPeer, UnknownIdsAreSelectErrors) {
    peer.answer(0, new protocol::SelectResp);
    EXPECT_THROW((void)check_delete_page(path("1.2.2.4.3").setParameter("check", "2")),
                 errors::selecterror);
    EXPECT_EQ(sentSelect(), std::make_pair(std::vector<std::string>{"2"}, pattern(".[longLabel]")));
    // The edit page asks for far more than the delete page, which needs only the label: its
    // pattern also reaches down to rules and events below the check, filtered by their inheritance
    // and override values.
    peer.answer(1, new protocol::SelectResp);
    EXPECT_THROW((void)check_edit_page(path("1.2.2.4.2").setParameter("check", "2")),
                 errors::selecterror);
    EXPECT_EQ(
        sentSelect(),
        std::make_pair(std::vector<std::string>{"2"},
                       pattern(".$! > (LogCheckRule{hasInherits = false}|LogCheckRuleComment{"
                               "hasInherits=false}|Plan > .* > (Event{anyOverridden=true}|Event{"
                               "hasInherits=false}|ExpectedEvent{anyOverridden=true}))")));
    peer.answer(2, new protocol::SelectResp);
    EXPECT_THROW((void)accumulation_edit_page(path("1.2.2.4.8").setParameter("checkacc", "2.1")),
                 errors::selecterror);
    EXPECT_EQ(sentSelect(), std::make_pair(std::vector<std::string>{"2.1"}, pattern(".!")));
    peer.answer(3, new protocol::SelectResp);
    EXPECT_THROW((void)checks_delete_page(path("1.2.2.4"), {"2", "3"}), errors::selecterror);
    // Both ids travel as roots of a single select, in the order given, instead of one request per
    // check.
    EXPECT_EQ(sentSelect(),
              std::make_pair(std::vector<std::string>{"2", "3"},
                             pattern(".[longLabel,accumType,snmpType,remoteType,checkType]")));
}

// The answer lists 2 before 3 while the selection is 3, 2. The labels follow the selection, so
// "first" belongs to check 3, and a page that kept the server's order would fail.
TEST_F(CheckPagesPeer, SeveralChecksAreDeletedInTheOrderOfTheSelection) {
    auto* response = new protocol::SelectResp;
    response->objects.push_back(O("Check", "2").text("longLabel", "second").take());
    response->objects.push_back(O("Check", "3").text("longLabel", "first").take());
    peer.answer(0, response);
    const std::string html = body(checks_delete_page(path("1.2.2.4"), {"3", "2"}));
    EXPECT_TRUE(contains(html, "Delete 2 objects")) << html;
    const std::size_t first = html.find("first");
    const std::size_t second = html.find("second");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(first, second);
    // The ids go into the form as one value, separated by a space and again in the order of the
    // selection.
    EXPECT_TRUE(contains(html, "value=\"3 2\""));
}

TEST(AccumulationDeleteTarget, TheListWithoutTheOpenedCheckAfterTheChange) {
    const EditTarget target = accumulation_delete_target(
        path("1.2.2.4.9").setParameter("checkacc", "2.1").setParameter("inchk", "2"));
    EXPECT_EQ(target.successPage.depth(), 4);
    EXPECT_FALSE(target.successPage.hasParameter("inchk"));
    EXPECT_EQ(target.cancelPage.getParameter("inchk"), "2");
    EXPECT_TRUE(target.newIdArg.empty());
}

}  // namespace
