// reportdisplay's views of a stored report over a scripted session: the
// instance, the ordering of contents and sub-folders, logs newest first,
// the image links, a whole page, and the deep copy of result objects.
#include "cgi/reportdisplay/report_objects.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "common/time_zone.h"
#include "protocol/messages_data.h"
#include "protocol/messages_query.h"
#include "render/report_html/report_html.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

using test::O;
using reportdisplay::CgiReportFolder;
using reportdisplay::CgiReportInstance;

// Queues the reply to the request numbered serial, counted from 0 over the session, so a test
// scripts its answers first and runs the code afterwards. take() moves the message out of the
// builder, which must not be used again.
void answerSelect(test::MemoryPeer& peer, int32_t serial, O&& root) {
    auto* answer = new protocol::SelectResp;
    answer->objects.emplace_back(root.take());
    peer.answer(serial, answer);
}

// Leaves "generated" out on purpose: each caller adds it as a time, as a null, or not at all, and
// the three cases behave differently. The period runs from 1000 to 1000 + 3600 = 4600, the endtime
// that the graph links of the whole page carry.
O instanceObject(const char* id) {
    O i("ReportInstance", id);
    i.text("name", "Weekly <all>").time("startTime", 1000).time("duration", 3600);
    return i;
}

// A negative order leaves the property out altogether, which is not the same as order 0: children
// without an order are placed ahead of the ordered ones.
O folder(const char* id, const char* name, int type, int order) {
    O f("ReportResultFolder", id);
    f.text("name", name).enumeration("folderType", 0x10015, static_cast<uint32_t>(type));
    if (order >= 0) f.integer("order", order);
    return f;
}

// Turns a throw into a text to compare. A call that returns normally gives "(no exception)", so a
// comparison with an expected message fails visibly; exceptions of other types pass through to the
// test framework.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const error::Exception& e) {
        return e.text();
    }
    return "(no exception)";
}

// A null "generated" is a legal state and reads as 0, while an absent one is an error. The
// constructor makes the select, so its answer has to be queued before the instance is built.
TEST(ReportDisplay, InstanceValuesAndItsGeneratorAskedOnce) {
    test::MemoryPeer peer;
    O nullGenerated = instanceObject("1.5");
    nullGenerated.null("generated", 5);
    answerSelect(peer, 0, std::move(nullGenerated));
    CgiReportInstance instance("1.5", *peer.session);
    EXPECT_EQ(instance.getName(), "Weekly <all>");
    EXPECT_EQ(instance.periodStart(), 1000);
    EXPECT_EQ(instance.periodLength(), 3600);
    EXPECT_EQ(instance.generatedAt(), 0);
    (void)peer.sent();

    O cluster("");
    cluster.text("reportGenerator", "gen & co");
    answerSelect(peer, 1, std::move(cluster));
    // The generator comes back already escaped for HTML, unlike getName() above, which returns the
    // raw text with its angle brackets.
    EXPECT_EQ(instance.generatedBy(), "gen &amp; co");
    EXPECT_EQ(instance.generatedBy(), "gen &amp; co");
    // The requests sent so far were taken out just before, so the count covers the two calls
    // above: the first asks the server, the second uses the value that was kept.
    EXPECT_EQ(peer.sent().size(), 1u);

    // No startTime, or no generated at all, fails the page.
    O noStart("ReportInstance", "1.6");
    // Everything but startTime is present, so the message has to name exactly that property.
    noStart.text("name", "n").time("duration", 1).time("generated", 5);
    answerSelect(peer, 2, std::move(noStart));
    EXPECT_NE(failure([&] { CgiReportInstance("1.6", *peer.session); }).find("startTime"),
              std::string::npos);
    answerSelect(peer, 3, instanceObject("1.7"));
    EXPECT_NE(failure([&] { CgiReportInstance("1.7", *peer.session); }).find("generated"),
              std::string::npos);
    // An answer without objects, as for an instance that no longer exists, must also throw. Its
    // wording is left open.
    peer.answer(4, new protocol::SelectResp);
    EXPECT_NE(failure([&] { CgiReportInstance("1.8", *peer.session); }), "(no exception)");
}

// Walks one report down three steps on the same session: the top level, the contents of one
// folder, then its sub-folders. Each step makes its own select, hence the serials 1, 2 and 3 after
// the constructor's 0.
TEST(ReportDisplay, ContentsAndSubfoldersInDisplayOrder) {
    test::MemoryPeer peer;
    O withGenerated = instanceObject("1.5");
    withGenerated.time("generated", 9000);
    answerSelect(peer, 0, std::move(withGenerated));
    CgiReportInstance instance("1.5", *peer.session);
    EXPECT_EQ(instance.generatedAt(), 9000);

    // Top level: by order, the children without one first in the server's
    // order; a folder of any type, texts, nothing else.
    O top = instanceObject("1.5");
    // The children arrive as order 5, none, 2, none and a foreign class. Sorted, that gives the
    // texts "first" and "second", then "early" (2) and "late" (5); the fifth child is dropped.
    top.child(folder("1.10", "late", 1, 5))
        .child(O("ReportText", "1.11").text("comment", "first"))
        .child(folder("1.12", "early", 0, 2))
        .child(O("ReportText", "1.13").text("comment", "second"))
        .child(O("Other", "1.14"));
    answerSelect(peer, 1, std::move(top));
    std::vector<std::unique_ptr<report::ReportFolderContent>> items;
    instance.contents(items);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]->comment(), "first");
    EXPECT_EQ(items[1]->comment(), "second");
    EXPECT_EQ(dynamic_cast<CgiReportFolder&>(*items[2]).title(), "early");
    EXPECT_EQ(dynamic_cast<CgiReportFolder&>(*items[3]).title(), "late");

    // The folder is moved out because the same vector is filled again below. Left inside, the
    // object that node refers to would be destroyed while its own contents() runs or right after
    // it.
    const std::unique_ptr<report::ReportFolderContent> kept = std::move(items[3]);
    // Casting to a reference throws std::bad_cast when the object is of another class, so a wrong
    // type fails the test instead of giving a null pointer.
    auto& node = dynamic_cast<CgiReportFolder&>(*kept);
    O row("ReportResultRow", "1.20");
    // The null originNode here and the reference in the next row are the two cases of
    // anchorLink(): an empty string against the id "1.40".
    row.integer("order", 3).text("name", "Up <time>").text("text", "99%").null("originNode", 7);
    O linked("ReportResultRow", "1.21");
    linked.integer("order", 1).text("name", "n").text("text", "t").ref("originNode", "1.40");
    linked.null("comment", 6);
    // Type 4 is the one folder type that contents() shows among the rows here; subfolders() leaves
    // the same type out, so a folder is not printed twice.
    O inner = folder("1.22", "group", 4, 2);
    // Built by hand since folder() sets a type in every case. It is a lambda because the object is
    // needed twice, once for the contents and once for the sub-folders.
    auto noType = [] {
        O f("ReportResultFolder", "1.23");
        f.text("name", "untyped").integer("order", 0);
        return f;
    };
    // The property is there but null, which has to be treated like a missing type: this folder
    // must show up in neither list.
    auto nullType = [] {
        O f("ReportResultFolder", "1.24");
        f.text("name", "null").null("folderType", 0x10015).integer("order", 0);
        return f;
    };
    O contents("ReportResultFolder", "1.10");
    // Six children go in and three are expected. The untyped, the null and the type 3 folder have
    // order 0, so if one slipped through it would stand first and shift every index checked below.
    contents.child(row).child(linked).child(inner).child(noType()).child(nullType())
        .child(folder("1.25", "check", 3, 0));
    answerSelect(peer, 2, std::move(contents));
    node.contents(items);
    // The vector still had four slots from the top level. A size of 3 shows that contents()
    // replaces what it is given and does not append.
    ASSERT_EQ(items.size(), 3u);
    // By order the rows come out as 1 (linked), 2 (the grouping folder) and 3 (row), although row
    // was sent first.
    const auto& first = dynamic_cast<reportdisplay::CgiReportRow&>(*items[0]);
    EXPECT_EQ(first.anchorLink(), "1.40");
    EXPECT_EQ(first.comment(), "");
    EXPECT_EQ(dynamic_cast<CgiReportFolder&>(*items[1]).title(), "group");
    const auto& third = dynamic_cast<reportdisplay::CgiReportRow&>(*items[2]);
    EXPECT_EQ(third.anchorLink(), "");
    // title() is meant for the page and is escaped; name() gives the stored text unchanged.
    EXPECT_EQ(third.title(), "Up &lt;time&gt;");
    EXPECT_EQ(third.name(), "Up <time>");

    // Sub-folders: by type descending, then name; no grouping, none untyped.
    O subs("ReportResultFolder", "1.10");
    // Every order is 0, so it cannot decide anything. The types 3, 2, 1, 1, 0 give check, domain,
    // the two nodes and none; the nodes are sent with b first, so their place shows the sorting by
    // name.
    subs.child(folder("1.30", "b node", 1, 0))
        .child(folder("1.31", "domain", 2, 0))
        .child(folder("1.32", "a node", 1, 0))
        .child(folder("1.33", "none", 0, 0))
        .child(folder("1.34", "grouping", 4, 0))
        .child(folder("1.35", "check", 3, 0))
        .child(noType())
        .child(nullType());
    answerSelect(peer, 3, std::move(subs));
    std::vector<std::unique_ptr<report::ReportFolder>> folders;
    node.subfolders(folders);
    std::vector<std::string> names;
    for (const auto& f : folders) names.push_back(f->title());
    EXPECT_EQ(names, (std::vector<std::string>{"check", "domain", "a node", "b node", "none"}));
}

// Builds a series answer from pairs of time and severity. Each message holds its own time in angle
// brackets, which ties a text to its entry and makes missing escaping visible.
protocol::GetDataResp* incidents(const std::vector<std::pair<int32_t, int32_t>>& entries) {
    auto* a = new protocol::GetDataResp;
    a->dataType = 4;
    for (const auto& [time, severity] : entries) {
        auto interval = std::make_unique<protocol::DataInterval>();
        dataquery::setIncident(*interval, time, severity, "at <" + std::to_string(time) + ">");
        a->intervals.emplace_back(std::move(interval));
    }
    return a;
}

// Severities 2 and 4 keep their number, and the others tried here, 3, 0 and 7, become 1. The
// entries are sent oldest first, so the expected order is a plain reversal.
TEST(ReportDisplay, LogsComeNewestFirstWithTheirSeverityMapped) {
    test::MemoryPeer peer;
    peer.answer(0, incidents({{10, 3}, {20, 4}, {30, 2}, {40, 0}, {50, 7}}));
    O object("ReportResultLog", "1.9");
    object.text("name", "Incidents");
    // The series is fetched inside the constructor, so its answer is queued beforehand; the
    // refusal further down is thrown from the same place.
    reportdisplay::CgiReportLog log(std::make_unique<tqlquery::Object>(object.message()),
                                    *peer.session);
    std::vector<std::pair<int64_t, int>> seen;
    while (log.next()) seen.emplace_back(log.entryTime(), log.severity());
    // Traced from the input: 50 had 7 and gives 1, 40 had 0 and gives 1, 30 keeps 2, 20 keeps 4,
    // and 10 had 3 and gives 1.
    EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int>>{{50, 1}, {40, 1}, {30, 2}, {20, 4},
                                                         {10, 1}}));
    // The loop ended with next() returning false, yet the log still stands on its last entry, the
    // one of time 10. Running off the end does not clear it.
    EXPECT_EQ(log.message(), "at <10>");
    EXPECT_EQ(log.entryText(), "at &lt;10&gt;");
    // Asking again after the end stays false and does not start over.
    EXPECT_FALSE(log.next());

    // A series the server refuses fails the page instead of the program.
    auto* refused = new protocol::ErrorResp;
    refused->code = 1;
    peer.answer(1, refused);
    EXPECT_EQ(failure([&] {
                  reportdisplay::CgiReportLog(std::make_unique<tqlquery::Object>(object.message()),
                                              *peer.session);
              }),
              "Specified ID not found in database");
}

// An instance without a server behind it. The image generator takes the period for its links from
// here: span 3600 and endtime 1000 + 3600 = 4600.
class FixedInstance : public report::ReportInstance {
  public:
    std::string getName() const override { return "r"; }
    int64_t periodStart() const override { return 1000; }
    int64_t periodLength() const override { return 3600; }
    int64_t generatedAt() const override { return 0; }
    std::string generatedBy() const override { return ""; }
    void contents(std::vector<std::unique_ptr<report::ReportFolderContent>>&) override {}
};

TEST(ReportDisplay, ImageLinks) {
    FixedInstance instance;
    reportdisplay::CgiImageGenerator images(instance);
    EXPECT_EQ(images.picture(0),
              "<img border='0' src=\"ok_lamp_small.png\" height=\"16\" width=\"16\" alt='Normal'>");
    EXPECT_EQ(images.picture(1), "<img border='0' src=\"warning_lamp_small.png\" height=\"16\" "
                                 "width=\"16\" alt='Warning'>");
    EXPECT_EQ(images.picture(3), "<img border='0' src=\"report_logo.png\" height=\"55\" "
                                 "width=\"270\" alt='Kelvun Server &amp; Network Monitoring'>");
    // A number without a picture, above or below the known ones, puts a visible text into the page
    // instead of throwing.
    EXPECT_EQ(images.picture(4), "Error!");
    EXPECT_EQ(images.picture(-1), "Error!");
    EXPECT_EQ(images.spacer(10, 1), "<img src='spacer.gif' border='0' width='10' height='1'>");

    // tail is what follows "report=true" in the address, up to the closing quote.
    struct Case {
        bool minmax, pktloss, table;
        const char* tail;
    };
    // A flag that is false adds no parameter at all, and those that are true keep one order:
    // show_minmax, show_pktloss, tablestyle. The separators are written as &amp; because the
    // address stands inside an HTML attribute.
    const Case cases[] = {
        {false, false, false, ""},
        {true, false, false, "&amp;show_minmax=true"},
        {false, true, true, "&amp;show_pktloss=true&amp;tablestyle=true"},
        {true, true, true, "&amp;show_minmax=true&amp;show_pktloss=true&amp;tablestyle=true"},
    };
    for (const Case& c : cases) {
        O g("ReportResultGraph", "1.77");
        g.text("name", "g").boolean("graphShowMinMax", c.minmax);
        g.boolean("graphShowNoResponse", c.pktloss).boolean("graphTabularUptime", c.table);
        reportdisplay::CgiReportGraph graph(std::make_unique<tqlquery::Object>(g.message()));
        // check is the graph's own id, while span and endtime come from the instance, so the same
        // graph gives another link under another period.
        EXPECT_EQ(images.graphImage(graph),
                  std::string("<img src='graphimage.cgi?check=1.77&amp;span=3600&amp;"
                              "endtime=4600&amp;getall=true&amp;report=true") +
                      c.tail + "' alt='Graph' border='0'>");
    }
    // A session out of a cookie goes with the picture, the form token not.
    cgi::setLinkSession({false, "", "ab12", false, "f00d"});
    O g("ReportResultGraph", "1.77");
    g.text("name", "g").boolean("graphShowMinMax", false);
    g.boolean("graphShowNoResponse", false).boolean("graphTabularUptime", false);
    reportdisplay::CgiReportGraph graph(std::make_unique<tqlquery::Object>(g.message()));
    const std::string tag = images.graphImage(graph);
    cgi::setLinkSession({});
    // The closing quote in the search text pins session_id as the last parameter. With the three
    // graph flags false, nothing stands between it and report=true.
    EXPECT_NE(tag.find("&amp;report=true&amp;session_id=ab12'"), std::string::npos) << tag;
    EXPECT_EQ(tag.find("kvtoken"), std::string::npos) << tag;
}

// Runs the writer over a complete small report. The answers are tied to serials, so a change in
// the order of its requests would hand it the wrong objects.
TEST(ReportDisplay, AWholePageWithItsStyleSheetAndGraphLinks) {
    test::MemoryPeer peer;
    O withGenerated = instanceObject("1.5");
    withGenerated.time("generated", 9000);
    answerSelect(peer, 0, std::move(withGenerated));
    CgiReportInstance instance("1.5", *peer.session);
    O cluster("");
    cluster.text("reportGenerator", "Kelvun");
    O top = instanceObject("1.5");
    top.child(folder("1.10", "Main <domain>", 2, 1));
    O g("ReportResultGraph", "1.77");
    g.text("name", "Load").integer("order", 1).boolean("graphShowMinMax", true);
    g.boolean("graphShowNoResponse", false).boolean("graphTabularUptime", false);
    O contents("ReportResultFolder", "1.10");
    contents.child(g);
    // The writer's order of asking: header, top level, the folder's
    // contents, its sub-folders.
    answerSelect(peer, 1, std::move(cluster));
    answerSelect(peer, 2, std::move(top));
    answerSelect(peer, 3, std::move(contents));
    // The folder is asked for a second time, now for its sub-folders. An answer without children
    // ends the descent there.
    answerSelect(peer, 4, O("ReportResultFolder", "1.10"));
    reportdisplay::CgiImageGenerator images(instance);
    std::ostringstream page;
    report::html::writeReport(page, instance, reportdisplay::kHeadText, images,
                              TimeZone(0), true);
    const std::string html = page.str();
    const std::size_t sheet = html.find(reportdisplay::kHeadText);
    ASSERT_NE(sheet, std::string::npos) << html;
    // Searching again from one place further on shows that the style sheet is written once; the
    // check after it puts it inside the head.
    EXPECT_EQ(html.find(reportdisplay::kHeadText, sheet + 1), std::string::npos);
    EXPECT_LT(sheet, html.find("</head>"));
    EXPECT_NE(html.find("graphimage.cgi?check=1.77&amp;span=3600&amp;endtime=4600"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("Main &lt;domain&gt;"), std::string::npos);
    EXPECT_EQ(html.find("<domain>"), std::string::npos);
}

// A refusal or a lost connection while a folder is read ends the writing
// with the page so far; the road appends the error after it.
TEST(ReportDisplay, AServerFailureInTheMiddleEndsThePage) {
    // With refused, request 3, the folder's contents, gets an error answer. Otherwise nothing is
    // queued for it, and the writer has to cope with no reply.
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused);
        test::MemoryPeer peer;
        O generated = instanceObject("1.5");
        generated.time("generated", 9000);
        answerSelect(peer, 0, std::move(generated));
        CgiReportInstance instance("1.5", *peer.session);
        O cluster("");
        cluster.text("reportGenerator", "Kelvun");
        answerSelect(peer, 1, std::move(cluster));
        O top = instanceObject("1.5");
        top.child(folder("1.10", "Main", 2, 1));
        answerSelect(peer, 2, std::move(top));
        if (refused) {
            auto* error = new protocol::ErrorResp;
            error->code = 14;
            peer.answer(3, error);
        }
        reportdisplay::CgiImageGenerator images(instance);
        std::ostringstream page;
        const std::string text = failure([&] {
            report::html::writeReport(page, instance, reportdisplay::kHeadText, images,
                                      TimeZone(0), true);
        });
        EXPECT_EQ(text.empty(), false);
        if (refused) {
            EXPECT_EQ(text, "Backend error");
        }
        // The folder's title is written before its contents are asked for, so it is in the stream
        // when the request fails. The missing end tag shows that the page was cut off there and
        // not closed on the way out.
        EXPECT_NE(page.str().find("Main"), std::string::npos) << page.str();
        EXPECT_EQ(page.str().find("</html>"), std::string::npos);
    }
}

// The tree is A with the children B and E, and B with C and D, deep enough to tell a real deep
// copy from one that copies the top level and shares the rest.
TEST(ResultObject, DeepCopySharesNothingWithItsSource) {
    O leaf("C", "1.3");
    leaf.text("name", "leaf");
    O middle("B", "1.2");
    middle.child(leaf).child(O("D", "1.4"));
    O root("A", "1.1");
    root.text("x", "y").child(middle).child(O("E", "1.5"));
    auto source = std::make_unique<tqlquery::Object>(root.message());
    auto copy = source->deepCopy();
    ASSERT_EQ(copy->children().size(), 2u);
    // Values alone could not show sharing, so addresses are compared, at the first level and again
    // one below it.
    EXPECT_NE(copy->children()[0].get(), source->children()[0].get());
    EXPECT_NE(copy->children()[0]->children()[0].get(), source->children()[0]->children()[0].get());
    EXPECT_EQ(copy->children()[0]->children()[1]->id(), "1.4");
    EXPECT_EQ(copy->get_text("x"), "y");
    // The count covers the direct children B and E, not the two objects under B.
    EXPECT_EQ(copy->toMessage()->children.size(), 2u);
    // Sorting one leaves the other's order alone; each lives on alone.
    copy->sort_children({"id", false});
    // The source is destroyed before the copy is read again, so the name of the inner object has
    // to come from the copy's own tree.
    source.reset();
    EXPECT_EQ(copy->children()[0]->children()[0]->get_text("name"), "leaf");
    // An object without children is the other end of the recursion: it must give an empty list and
    // keep its class name.
    auto plain = tqlquery::Object(O("Z", "9").message()).deepCopy();
    EXPECT_TRUE(plain->children().empty());
    EXPECT_EQ(plain->className(), "Z");
}

}  // namespace
