// The tool browser and the sound applet page: what the applet and the page
// script receive, the forms and confirmations around them, and request
// values that try to leave their script literals.
#include "cgi/admin/tool_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/style.h"
#include "tests/cgi/admin/window_page_fixture.h"

namespace {

using statustest::count;
using statustest::has;
using statustest::inOrder;

class ToolPages : public admintest::WindowPageTest {
  protected:
    static std::string tools(const std::string& query) {
        return window("path=" + query, admin::tool_browser);
    }
    // The body of the page's startup function.
    static std::string startup(const std::string& page) {
        const std::size_t from = page.find("function startup() {");
        if (from == std::string::npos) return "";
        return page.substr(from, page.find("//--></script>", from) - from);
    }
};

TEST_F(ToolPages, ListPageHandsTheAppletTheNodeAndTheLinks) {
    const std::string out = tools(
        "1.25&la_node=web1.example&la_label=Web%20one&la_domain=Top.Eu"
        "&la_username=ada&toolidx=3&autolaunch=x");
    EXPECT_TRUE(has(out, "<title>Browser Tools</title>")) << out;
    EXPECT_TRUE(has(out, "class=\"tools\"")) << out;
    EXPECT_FALSE(has(out, "update_refresh_counter")) << out;
    EXPECT_TRUE(inOrder(
        out, {"class=\"header\">web1.example<", "id=\"feedback\"", "Please wait, loading applet...",
              "<applet code=\"com.quorvane.kelvun.toolapplet.ToolApplet\" "
              "width=\"1\" height=\"1\"",
              "class=\"tooltab\"", "add_tool.png", "alt=\"Add tool\""}))
        << out;
    EXPECT_TRUE(has(out, "archive=\"toolapplet.jar\"")) << out;
    EXPECT_TRUE(has(out, "id=\"lapplet\"") && has(out, "name=\"lapplet\"")) << out;
    const std::string script = startup(out);
    EXPECT_TRUE(inOrder(
        script,
        {"ensure_applet_running_win('lapplet', appletwait, 1, self, getById('feedback'), '');",
         "lapplet_launch_node = \"web1.example\";\n", "lapplet_launch_label = \"Web one\";\n",
         "lapplet_launch_domain = \"Top.Eu\";\n", "lapplet_launch_username = \"ada\";\n",
         "lapplet_editurl = \"index.cgi?path=1.25.2", "lapplet_deleteurl = \"index.cgi?path=1.25.4",
         "lapplet_ackurl = \"index.cgi?path=1.25.3", "add_tools_from_applet('tooltab');"}))
        << script;
    // The links are made without the index and the one-shot actions, in
    // their HTML form.
    EXPECT_TRUE(has(script, "&amp;la_node=web1.example")) << script;
    EXPECT_FALSE(has(script, "toolidx=3")) << script;
    EXPECT_FALSE(has(script, "autolaunch")) << script;
    EXPECT_FALSE(has(script, "launch_tool(")) << script;
    // Add tool opens the form for a new tool.
    const std::string add = out.substr(out.find("<a href=\"index.cgi?path=1.25.2"), 200);
    EXPECT_TRUE(has(add, "la_node=web1.example")) << add;
    EXPECT_TRUE(has(add, "toolidx=%2D1\"")) << add;
}

TEST_F(ToolPages, WithoutLaunchParametersTheAssignmentsAreEmpty) {
    const std::string out = tools("1.25");
    EXPECT_TRUE(has(out, "class=\"header\"><")) << out;
    const std::string script = startup(out);
    for (const char* name : {"lapplet_launch_node", "lapplet_launch_label", "lapplet_launch_domain",
                             "lapplet_launch_username"}) {
        EXPECT_TRUE(has(script, std::string(name) + " = \"\";\n")) << name << script;
    }
    EXPECT_EQ(count(script, " = \""), 7) << script;
}

TEST_F(ToolPages, LaunchAndDeleteRunOnlyForDecimalNumbers) {
    const struct {
        const char* query;
        const char* expected;  // "" when neither call is written
    } cases[] = {
        {"&autolaunch=2", "launch_tool('n1', 'L', 'D', 'u', 2);"},
        {"&autolaunch=-1", "launch_tool('n1', 'L', 'D', 'u', -1);"},
        {"&autolaunch=1);alert(1", ""},
        {"&autolaunch=", ""},
        {"&autolaunch=0x10", ""},
        {"&autolaunch=1234567890", ""},
        {"&autodelete=4", "delete_tool(4, 'index.cgi?path=1.25&la_"},
        {"&autodelete=4;alert(1)", ""},
    };
    for (const auto& c : cases) {
        const std::string script = startup(
            tools(std::string("1.25&la_node=n1&la_label=L&la_domain=D&la_username=u") + c.query));
        if (*c.expected == '\0') {
            EXPECT_FALSE(has(script, "launch_tool(") || has(script, "delete_tool(")) << c.query;
            EXPECT_FALSE(has(script, "alert(1")) << c.query << script;
        } else {
            EXPECT_TRUE(has(script, c.expected)) << c.query << script;
        }
    }
}

TEST_F(ToolPages, HostileTextsStayInsideTheirLiterals) {
    // '); alert(1);//</script> in every launch parameter.
    const std::string hostile = "%27%29%3B%20alert%281%29%3B%2F%2F%3C%2Fscript%3E";
    const std::string out = tools("1.25&la_node=" + hostile + "&la_label=" + hostile +
                                  "&la_domain=a%22b%5C&la_username=" + hostile + "&autolaunch=1");
    const std::string head = out.substr(0, out.find("</head>"));
    // The only script ends are those of the page's own script elements.
    EXPECT_EQ(count(head, "</script>"), count(head, "<script"));
    const std::string script = startup(out);
    EXPECT_TRUE(has(script, "lapplet_launch_node = \"\\'); alert(1);//\\x3c/script>\";")) << script;
    EXPECT_TRUE(has(script, "lapplet_launch_domain = \"a\\\"b\\\\\";")) << script;
    EXPECT_TRUE(has(script, "launch_tool('\\'); alert(1);//\\x3c/script>', '\\'); alert(1);//"))
        << script;
    // In the body the node is text.
    EXPECT_TRUE(has(out, "&#39;); alert(1);//&lt;/script&gt;")) << out;
}

TEST_F(ToolPages, EditFormForANewAndAnExistingTool) {
    const std::string add = tools("1.25.2&la_node=n1&toolidx=-1&autolaunch=3");
    EXPECT_TRUE(has(add, "Add new tool")) << add;
    EXPECT_FALSE(has(add, "fill_tool_form(")) << add;
    EXPECT_FALSE(has(add, "add_tools_from_applet")) << add;
    EXPECT_TRUE(has(add, "<title>Browser Tools</title>")) << add;
    EXPECT_TRUE(inOrder(add, {"<form method=\"post\" action=\"index.cgi?path=1.25&amp;",
                              "id=\"toolform\"",
                              "Add new tool",
                              ">Label<",
                              "value=\"test\" name=\"label\"",
                              ">Command<",
                              "name=\"command\"",
                              ">Run in console<",
                              "name=\"console\"",
                              ">Requires confirmation<",
                              "name=\"confirm\"",
                              "href=\"javascript:save_tool_form(-1); getById(&#39;toolform&#39;)."
                              "submit();\"",
                              "ok.png",
                              "Save the tool information",
                              "href=\"javascript:getById(&#39;toolform&#39;).submit();\"",
                              "cancel.png",
                              "</form>",
                              "The following substitutions are available for command strings:",
                              ">%h<",
                              ">Node DNS or IP address<",
                              ">%l<",
                              ">Node label<",
                              ">%d<",
                              ">Domain<",
                              ">%u<",
                              ">Kelvun User name<",
                              ">%U<",
                              ">Browsing user name<"}))
        << add;
    // The post goes back to the list without repeating the launch.
    const std::string action = add.substr(add.find("<form"), 200);
    EXPECT_FALSE(has(action.substr(0, action.find('>')), "autolaunch")) << action;
    EXPECT_TRUE(has(add, "id=\"confirm\"")) << add;
    EXPECT_TRUE(has(add.substr(add.find("name=\"confirm\"") - 80, 200), "checked")) << add;
    EXPECT_FALSE(has(add.substr(add.find("name=\"console\"") - 80, 160), "checked")) << add;

    const std::string edit = tools("1.25.2&toolidx=7");
    EXPECT_TRUE(has(edit, "Edit tool")) << edit;
    EXPECT_TRUE(has(startup(edit), "fill_tool_form(7);")) << edit;
    EXPECT_TRUE(has(edit, "javascript:save_tool_form(7);")) << edit;

    // An index that is no number never reaches the scripts.
    const std::string forged = tools("1.25.2&toolidx=1);alert(1");
    EXPECT_TRUE(has(forged, "Edit tool")) << forged;
    EXPECT_TRUE(has(startup(forged), "fill_tool_form();")) << forged;
    EXPECT_TRUE(has(forged, "javascript:save_tool_form();")) << forged;
    EXPECT_FALSE(has(forged, "alert(1")) << forged;
}

TEST_F(ToolPages, ConfirmationsCarryTheIndexOnlyOnOk) {
    const std::string launch = tools("1.25.3&la_node=n1&toolidx=5");
    EXPECT_TRUE(has(launch, "Launch the tool?")) << launch;
    EXPECT_FALSE(has(launch, "add_tools_from_applet")) << launch;
    EXPECT_TRUE(has(launch, "path=1.25&amp;autolaunch=5&amp;la_node=n1\"")) << launch;

    const std::string remove = tools("1.25.4&la_node=n1&toolidx=5");
    EXPECT_TRUE(has(remove, "Delete the tool?")) << remove;
    const std::size_t ok = remove.find("alt=\"Ok\"");
    const std::size_t cancel = remove.find("alt=\"Cancel\"");
    ASSERT_NE(ok, std::string::npos);
    ASSERT_NE(cancel, std::string::npos);
    const std::string okLink = remove.substr(remove.rfind("<a href=", ok), 120);
    const std::string cancelLink = remove.substr(remove.rfind("<a href=", cancel), 120);
    EXPECT_TRUE(has(okLink, "autodelete=5")) << okLink;
    EXPECT_FALSE(has(okLink, "toolidx")) << okLink;
    EXPECT_FALSE(has(cancelLink, "autodelete") || has(cancelLink, "toolidx")) << cancelLink;
    EXPECT_TRUE(has(cancelLink, "path=1.25&amp;la_node=n1\"")) << cancelLink;
}

TEST_F(ToolPages, AnUnknownSubPageShowsTheList) {
    const std::string out = tools("1.25.5&la_node=n1");
    EXPECT_TRUE(has(out, "class=\"tooltab\"")) << out;
    EXPECT_TRUE(has(out, "add_tools_from_applet('tooltab');")) << out;
}

TEST_F(ToolPages, HandheldLinksAreTextLinks) {
    cgi::presetStyle(cgi::kPdaStyle);
    const std::string list = tools("1.25&PDA=true");
    EXPECT_TRUE(has(list, "[Add tool]</a>")) << list;
    EXPECT_FALSE(has(list, "add_tool.png")) << list;
    const std::string confirm = tools("1.25.4&PDA=true&toolidx=1");
    EXPECT_TRUE(has(confirm, "[Ok]</a>") && has(confirm, "[Cancel]</a>")) << confirm;
}

TEST_F(ToolPages, SoundAppletPage) {
    const std::string out = window("path=1.26", admin::misc_tools_page);
    EXPECT_TRUE(has(out, "<title>Misc tools</title>")) << out;
    EXPECT_TRUE(has(out, "class=\"misctools\"")) << out;
    EXPECT_TRUE(has(out, "onunload=\"close_child_window()\"")) << out;
    EXPECT_FALSE(has(out, "update_refresh_counter")) << out;
    EXPECT_TRUE(has(out,
                    "ensure_applet_running_win('papplet', appletwait, 1, self, "
                    "getById('feedback'), 'Kelvun Sound Applet running');"))
        << out;
    EXPECT_TRUE(inOrder(out, {"id=\"feedback\"", "Please wait, loading Kelvun Sound Applet...",
                              "<applet", "id=\"papplet\"", "id=\"state\""}))
        << out;
    EXPECT_TRUE(has(out, "name=\"papplet\"")) << out;
}

}  // namespace
