// The help window: which request each parameter combination sends, what it
// shows of the answer, and markup that may or may not reach the browser.
#include "cgi/admin/help_page.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "tests/cgi/admin/window_page_fixture.h"

namespace {

using statustest::has;
using test::O;

class HelpPage : public admintest::WindowPageTest {
  protected:
    std::string help(const std::string& query) {
        return window("path=1.99" + query, admin::help_page);
    }
    // The layout answer: MetaInfo > ClassLayout > GroupLayout > the
    // property layouts given.
    static O layout(O&& property) {
        O group("GroupLayout", "0.3");
        group.child(std::move(property));
        O cls("ClassLayout", "0.2");
        cls.child(std::move(group));
        O top("MetaInfo", "");
        top.child(O("MetaInfo", "0.1").child(std::move(cls)));
        return top;
    }
    static O property(const char* label, const char* description) {
        O p("PropertyLayout", "0.4");
        if (label) p.text("label", label);
        if (description) p.text("description", description);
        return p;
    }
    static std::string heading(const std::string& out) {
        const std::size_t at = out.find("<h2 class=\"help\">");
        if (at == std::string::npos) return "?";
        const std::size_t from = at + 17;
        std::string text = out.substr(from, out.find("</h2>", from) - from);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.erase(0, 1);
        return text;
    }
};

TEST_F(HelpPage, PropertyHelpQueriesTheLayoutWithLiterals) {
    const struct {
        const char* query;
        const char* cn;
        const char* pn;
    } cases[] = {
        {"&cn=Node&pn=name", "\"Node\"", "\"name\""},
        {"&cn=Node", "\"Node\"", "\"\""},  // no pn: a property with an empty name
        {"&cn=Node&pn=name&mib_object=1.50", "\"Node\"", "\"name\""},  // cn wins
        // a"} > User[password] {name="\ stays one literal each
        {"&cn=a%22%7D%20%3E%20User%5Bpassword%5D%20%7Bname%3D%22%5C&pn=x%5C",
         "\"a\\\"} > User[password] {name=\\\"\\\\\"", "\"x\\\\\""},
    };
    for (const auto& c : cases) {
        answer(layout(property("The name", "What <b>it</b> is")));
        const std::string out = help(c.query);
        const auto sent = selects();
        ASSERT_EQ(sent.size(), 1u) << c.query;
        EXPECT_EQ(sent[0].roots, std::vector<std::string>{""});
        EXPECT_EQ(sent[0].pattern,
                  pattern(std::string("MetaInfo > ClassLayout { name = ") + c.cn +
                          " } > GroupLayout > PropertyLayout[description, label] { name = " + c.pn +
                          " } "))
            << c.query;
        EXPECT_EQ(heading(out), "The name") << out;
        // The layout file's description is the server's own markup.
        EXPECT_TRUE(has(out, "<p class=\"help\">") && has(out, "What <b>it</b> is")) << out;
        EXPECT_TRUE(has(out, "<title>Kelvun Help</title>")) << out;
        EXPECT_TRUE(has(out, "class=\"help\"")) << out;
        EXPECT_FALSE(has(out, "update_refresh_counter")) << out;
    }
}

TEST_F(HelpPage, MissingTextsAreNoHelp) {
    const std::string sorry = "Sorry, no help on this topic";
    answer(layout(property("Interval", nullptr)));
    std::string out = help("&cn=Node&pn=interval");
    EXPECT_EQ(heading(out), "Interval");
    EXPECT_TRUE(has(out, sorry)) << out;

    O nullDescription("PropertyLayout", "0.4");
    nullDescription.text("label", "Null").null("description", 6);
    answer(layout(std::move(nullDescription)));
    EXPECT_TRUE(has(help("&cn=Node&pn=x"), sorry));

    // Nothing matched: heading and text both.
    answer(O("MetaInfo", ""));
    out = help("&cn=Nothing&pn=x");
    EXPECT_EQ(heading(out), sorry) << out;
    EXPECT_TRUE(has(out.substr(out.find("</h2>")), sorry)) << out;

    answer(layout(property("!GraphIntervals", "d")));
    EXPECT_EQ(heading(help("&cn=Check&pn=graphIntervals")), "Graph Intervals");
}

// A layout that names the property in two groups is the server's
// inconsistency: the URL gets the error page, the process is not aborted.
TEST_F(HelpPage, APropertyInTwoGroupsGetsTheErrorPage) {
    EXPECT_EXIT(
        {
            O cls("ClassLayout", "0.2");
            cls.child(O("GroupLayout", "0.3").child(property("a", "b")))
                .child(O("GroupLayout", "0.5").child(property("a", "b")));
            O top("MetaInfo", "");
            top.child(std::move(cls));
            answer(std::move(top));
            help("&cn=Node&pn=name");
        },
        ::testing::ExitedWithCode(1), "");
}

// The MIB object's identifier comes as the server keeps it, an OID.
constexpr uint32_t kOid = 15;

TEST_F(HelpPage, MibObjectHelpEscapesTheImportedDescription) {
    O mib("MibObject", "1.50");
    mib.text("name", "ifInOctets<i>")
        .typed("snmpId", kOid, std::string("1.3.6.1.2.1.2.2.1.10"))
        .text("description", "<script>x</script> & more");
    answer(std::move(mib));
    const std::string out = help("&mib_object=1.50");
    const auto sent = selects();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.50"});
    EXPECT_EQ(sent[0].pattern, pattern(".[name, snmpId, description]"));
    EXPECT_EQ(heading(out), "ifInOctets&lt;i&gt; (1.3.6.1.2.1.2.2.1.10)") << out;
    EXPECT_TRUE(has(out, "&lt;script&gt;x&lt;/script&gt; &amp; more")) << out;
    EXPECT_FALSE(has(out, "<script>x")) << out;

    O bare("MibObject", "1.51");
    bare.text("name", "sysName")
        .typed("snmpId", kOid, std::string("1.3.6.1.2.1.1.5"))
        .null("description", 6);
    answer(std::move(bare));
    EXPECT_TRUE(has(help("&mib_object=1.51"), "Sorry, no help on this topic"));
}

TEST_F(HelpPage, MibObjectErrors) {
    // A malformed id sends nothing.
    EXPECT_THROW(help("&mib_object=1.2%22%7D%7CDomain*%7Bid%3D%221"), error::EParseError);
    EXPECT_TRUE(selects().empty());
    // Without snmpId the object's error; an unknown id the select's.
    O noId("MibObject", "1.50");
    noId.text("name", "x");
    answer(std::move(noId));
    EXPECT_THROW(help("&mib_object=1.50"), error::Exception);
    answer(std::vector<O>{});
    EXPECT_THROW(help("&mib_object=1.52"), error::Exception);
}

TEST_F(HelpPage, WithoutParametersBothStayEmpty) {
    const std::string out = help("");
    EXPECT_TRUE(selects().empty());
    EXPECT_EQ(heading(out), "");
    EXPECT_TRUE(has(out, "<p class=\"help\">")) << out;
}

}  // namespace
