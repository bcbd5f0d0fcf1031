// The name tables and result tables of the status pages' rows: built from
// result objects alone, no server.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/status/node_pages.h"
#include "cgi/style.h"
#include "cgi/widgets/lazy.h"
#include "protocol/messages_query.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

using test::O;

using cgitest::has;
using cgitest::count;
using cgitest::render;

// Builds result objects in memory, passes them to the table builders of the status rows and
// searches the rendered markup for icons, labels and links. No select is needed for the rows
// themselves; the peer is there because a downtime's user name is a deferred text that is fetched
// through the request session. That session must therefore be registered before a table is built,
// and the name's answer queued before the deferred texts are realized.
class NameTables : public ::testing::Test {
  protected:
    void SetUp() override {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::presetStyle(cgi::kNormalStyle);
        // The downtime's user name is a deferred text on the session.
        cgi::setRequestSession(peer.session.get());
    }
    // The registered session is a plain pointer into peer, which is destroyed with the fixture, so
    // it is cleared here.
    void TearDown() override { cgi::setRequestSession(nullptr); }
    // An empty label leaves the choice to the table, which then shows the object's tree label. The
    // object is a local, so the table is rendered before it goes out of scope.
    std::string table(const O& o, const std::string& label = "") {
        const tqlquery::Object object(o.message());
        return render(cgi::status::name_table(object, current, hierarchy, label, nullptr, nullptr,
                                              nullptr));
    }
    const cgi::pagepath current = cgi::pagepath::fromQuery("path=1.1.3&node=1.30&checkgroup=1.31");
    const NodeClassHierarchy hierarchy;
    test::MemoryPeer peer;
    int32_t serial = 0;
};

O check(const std::string& id) {
    O c("Check", id);
    // The two labels differ so that the output shows which one a table picked.
    c.text("treeLabel", "C:").text("longLabel", "Disk C:");
    return c;
}

TEST_F(NameTables, IconsOnlyForValuesThatAreThere) {
    struct Case {
        const char* what;
        std::function<void(O&)> set;
        bool comment;
        bool info;
    };
    // A property that is absent, empty or null must give no icon. Each case sets at most one of
    // the two properties, so the icons are seen to be independent of each other.
    const Case cases[] = {
        {"bare", [](O&) {}, false, false},
        {"empty comment", [](O& o) { o.text("comment", ""); }, false, false},
        {"null comment", [](O& o) { o.null("comment", 6); }, false, false},
        {"comment", [](O& o) { o.text("comment", "on *rack 4*"); }, true, false},
        {"empty url", [](O& o) { o.text("infoUrl", ""); }, false, false},
        {"null url", [](O& o) { o.null("infoUrl", 6); }, false, false},
        {"url", [](O& o) { o.text("infoUrl", "http://wiki.example/c"); }, false, true},
    };
    for (const Case& c : cases) {
        O o = check("1.40");
        c.set(o);
        const std::string out = table(o);
        EXPECT_EQ(has(out, "note_small.png"), c.comment) << c.what << out;
        EXPECT_EQ(has(out, "link_small.gif"), c.info) << c.what << out;
        EXPECT_TRUE(has(out, "class=\"nametable\"")) << out;
        EXPECT_TRUE(has(out, ">C:<")) << c.what << out;
    }
    O commented = check("1.40");
    commented.text("comment", "on rack 4");
    // The comment's link carries the id of the commented object, 1.40, and not the node or check
    // group of the current path.
    EXPECT_TRUE(has(table(commented), "path=1.1.9&amp;obj=1.40")) << table(commented);
    O linked = check("1.40");
    linked.text("infoUrl", "http://wiki.example/c");
    EXPECT_TRUE(has(table(linked), "href=\"http://wiki.example/c\"  target=\"_blank\""));
}

TEST_F(NameTables, OneActionsIconForAnyNumberOfConnections) {
    O o = check("1.40");
    // Three connections must still give one icon, and its link names the check rather than a
    // single connection.
    o.child(O("ActionConnection", "1.41"))
        .child(O("ActionConnection", "1.42"))
        .child(O("ActionConnection", "1.43"));
    const std::string out = table(o);
    EXPECT_EQ(count(out, "hammer_small.png"), 1) << out;
    EXPECT_TRUE(has(out, "path=1.1.3.20&amp;check=1.40")) << out;
    EXPECT_FALSE(has(table(check("1.40")), "hammer_small.png"));
}

TEST_F(NameTables, AccumulationArrowAndCheckRows) {
    O accumulation("CheckAccumulation", "1.50");
    accumulation.text("treeLabel", "Weekly sum");
    EXPECT_TRUE(has(table(accumulation), "smallarrow.png"));
    // The arrow goes with the accumulation's own tree label; a label given by the caller replaces
    // the text and drops the arrow.
    EXPECT_FALSE(has(table(accumulation, "Given label"), "smallarrow.png"));
    EXPECT_TRUE(has(table(accumulation, "Given label"), ">Given label<"));

    struct Case {
        std::function<O()> make;
        bool treeLabel;
        std::vector<std::string> pieces;
        std::vector<std::string> absent;
    };
    // For a check the flag chooses between "C:" when true and "Disk C:" when false. The
    // accumulation shows its tree label even with false. The status value 12 is expected as
    // "Warning" and 1 as "OK", and a check or accumulation without a ScoreInfo child as "Unknown".
    const Case cases[] = {
        // A check's own lamp; no score yet is "Unknown".
        {[] { return check("1.40"); }, false, {"alt=\"Unknown\"", ">Disk C:<"}, {"smallarrow"}},
        {[] {
             O c = check("1.40");
             O score("ScoreInfo", "");
             score.enumeration("status", 0x10005, 12);
             c.child(std::move(score));
             return c;
         },
         true, {"alt=\"Warning\"", ">C:<"}, {}},
        // An accumulation: arrow and lamp, its tree label.
        {[] {
             O a("CheckAccumulation", "1.50");
             a.text("treeLabel", "Weekly sum").text("longLabel", "long");
             return a;
         },
         false, {"smallarrow.png", "alt=\"Unknown\"", ">Weekly sum<"}, {}},
        // A multi-check: its icon only.
        {[] {
             O m("MultiCheck", "1.60");
             m.text("longLabel", "Both disks");
             return m;
         },
         false, {"multicheck_small.png", ">Both disks<"}, {"alt=\"Unknown\""}},
        // The node's own row: "Checkin", its score lamp, no class tree.
        {[] {
             O n("Node", "1.30");
             O score("ScoreInfo", "");
             score.enumeration("status", 0x10005, 1);
             n.child(std::move(score));
             return n;
         },
         false, {">Checkin<", "alt=\"OK\""}, {"nodeclass"}},
    };
    for (const Case& c : cases) {
        const O o = c.make();
        const tqlquery::Object object(o.message());
        const std::string out =
            render(cgi::status::check_name_table(object, c.treeLabel, current));
        for (const std::string& piece : c.pieces) EXPECT_TRUE(has(out, piece)) << piece << out;
        for (const std::string& piece : c.absent) EXPECT_FALSE(has(out, piece)) << piece << out;
    }
}

TEST_F(NameTables, ResultTablesAndDowntime) {
    const cgi::pagepath graph = cgi::pagepath::fromQuery("path=1.1.3.1&node=1.30&check=1.40");
    // Builds both tables, realizes any deferred text and renders them, in that order. The
    // rendering happens in here because object ends with the lambda.
    const auto tables = [&](const O& o, const std::vector<const tqlquery::Object*>& plans = {}) {
        const tqlquery::Object object(o.message());
        cgi::tabular* explanation = nullptr;
        cgi::tabular* result = nullptr;
        cgi::status::check_result_tables(object, graph, plans, explanation, result);
        // An answer is queued just when something is pending. Queued without a request to match,
        // it would use up a serial and put later answers out of step.
        if (lazy::pendingCount() > 0) {
            // The user's name, asked for with the page's other deferred texts.
            auto* answer = new protocol::SelectResp;
            O user("User", "1.3");
            user.text("name", "Ada");
            answer->objects.emplace_back(user.take());
            peer.answer(serial++, answer);
            lazy::realizeAll();
        }
        return std::pair{render(explanation), render(result)};
    };
    O withData = check("1.40");
    O summary("CheckSummary", "");
    summary.text("result", "71 %").text("explanation", "Disk usage");
    withData.child(std::move(summary));
    auto [explained, result] = tables(withData);
    EXPECT_TRUE(has(explained, ">Disk usage<")) << explained;
    EXPECT_TRUE(has(result, ">71 %<")) << result;
    EXPECT_TRUE(has(result, "graph.png"));
    // The graph's link is expected twice, with check ahead of node although the current query has
    // them the other way round.
    EXPECT_EQ(count(result, "path=1.1.3.1&amp;check=1.40&amp;node=1.30"), 2) << result;

    O nullExplanation = check("1.40");
    O half("CheckSummary", "");
    // The result has a text, but the null explanation alone must turn both tables into "No data
    // present".
    half.text("result", "71 %").null("explanation", 6);
    nullExplanation.child(std::move(half));
    auto [noData, noResult] = tables(nullExplanation);
    EXPECT_TRUE(has(noData, ">No data present<")) << noData;
    EXPECT_TRUE(has(noResult, ">No data present<"));

    // A multi-check has no summary here either, yet it is offered its graph instead of the
    // missing-data text.
    O multi("MultiCheck", "1.60");
    auto [multiExplanation, multiResult] = tables(multi);
    EXPECT_FALSE(has(multiExplanation, "No data present")) << multiExplanation;
    EXPECT_TRUE(has(multiResult, ">Click to see graph<"));

    // In downtime: until when, and the event's user and comment as tool tip.
    const int64_t now = cgi::requestTime();
    struct Case {
        bool user;
        std::string comment;
        bool tip;
        std::string text;
    };
    // Either a user or a comment is enough for the tool tip. With both, the name and a colon come
    // first; a user alone gets "No comment", and a comment alone stands without a name. For "Patch
    // *day*" only the word before the asterisks is compared.
    const Case cases[] = {
        {false, "", false, ""},
        {true, "", true, "Ada: No comment"},
        {false, "Patch *day*", true, "Patch"},
        {true, "Patch day", true, "Ada: Patch day"},
    };
    for (const Case& c : cases) {
        O event("UnexpectedEvent", "1.70.1");
        // The window runs from a minute before the request's time to two hours after it, so it
        // covers the present.
        event.boolean("active", true).time("startTime", now - 60).time("endTime", now + 7200);
        if (c.user) event.ref("user", "1.3");
        // An empty string here means the property is left out altogether, not set to an empty
        // text.
        if (!c.comment.empty()) event.text("comment", c.comment);
        O plan("Plan", "1.70");
        plan.child(std::move(event));
        const tqlquery::Object planObject(plan.message());
        auto [down, downResult] = tables(check("1.40"), {&planObject});
        EXPECT_TRUE(has(down, ">Down until ")) << down;
        EXPECT_EQ(has(down, "note_small.png"), c.tip) << down;
        if (c.tip) {
            EXPECT_TRUE(has(down, c.text)) << down;
            // The link must name the event, 1.70.1, and not the plan around it, 1.70.
            EXPECT_TRUE(has(down, "obj=1.70.1")) << down;
        }
        // The check has no summary, so its result stays "No data present" while the downtime takes
        // over the explanation.
        EXPECT_TRUE(has(downResult, ">No data present<"));
    }
    // Outside any window: the plain explanation.
    O ended("UnexpectedEvent", "1.71.1");
    // The event is still flagged active, but its end lies a minute back, so the time window has to
    // decide.
    ended.boolean("active", true).time("startTime", now - 7200).time("endTime", now - 60);
    O plan("Plan", "1.71");
    plan.child(std::move(ended));
    const tqlquery::Object planObject(plan.message());
    EXPECT_FALSE(has(tables(check("1.40"), {&planObject}).first, "Down until"));
}

}  // namespace
