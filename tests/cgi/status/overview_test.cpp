// The status overview against a scripted server. The session's user is 1.3,
// its domain Main 1.2 below the root 1.1; Europe 1.20 lies below Main and
// Paris 1.21 below Europe.
#include "cgi/status/overview.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "common/errors.h"
#include "protocol/messages_query.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

using test::O;

// Renders one body pass into a string. The style is preset first, so code that asks cgi::style()
// while rendering sees the same one as the widget is given. It stays set after the call, so a
// caller that wants another style for later steps has to preset it again.
std::string render(cgi::content* widget, const cgi::Style& style) {
    cgi::presetStyle(style);
    std::ostringstream out;
    cgi::RenderState state{cgi::kBodyPass, 0, true, 0};
    widget->render(out, state, style);
    return out.str();
}

using cgitest::has;
using cgitest::count;

// The arguments follow the order network, checkin, system, and each becomes a lamp of the row.
// statusInfo(1, 1, 12) for example lights "System: Warning".
O statusInfo(uint32_t network, uint32_t checkin, uint32_t system) {
    O s("StatusInfo", "");
    s.enumeration("network", 0x10005, network)
        .enumeration("checkin", 0x10005, checkin)
        .enumeration("system", 0x10005, system);
    return s;
}

// Without infoUrl and comment, so a test can add these in the state it wants: null, empty or
// filled.
O domain(const std::string& id, const std::string& label) {
    O d("Domain", id);
    d.text("treeLabel", label).text("name", label);
    return d;
}

// The label differs from the name on purpose of comparison: node("1.30", "web01") has the label
// "web01 label", so output made from one cannot pass for the other.
O node(const std::string& id, const std::string& label) {
    O n("Node", id);
    n.text("treeLabel", label).text("name", label).text("label", label + " label");
    n.ids("nodeClasses", {});
    return n;
}

// Holds one scripted session for each test. Answers are numbered from 0 by a running serial, so
// they have to be laid down in the order in which the page sends its selects: first the overview
// itself, then the node classes. There is no user and no profile unless a test sets them.
class Overview : public ::testing::Test {
  protected:
    void SetUp() override {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::setRequestSession(peer.session.get());
        cgi::setCurrentUser(nullptr, nullptr);
    }
    void TearDown() override {
        // The session belongs to the peer, a member of this object. The global pointer is cleared
        // here, before the peer is destroyed.
        cgi::setRequestSession(nullptr);
        cgi::setCurrentUser(nullptr, nullptr);
    }

    void answer(O&& root) {
        auto* response = new protocol::SelectResp;
        response->objects.emplace_back(root.take());
        // The number goes up with every answer and is not set back within a test: a second page in
        // the same test goes on where the first ended.
        peer.answer(serial++, response);
    }
    void nothing() { peer.answer(serial++, new protocol::SelectResp); }
    // The node-class select's answer: the root without classes.
    void noClasses() { answer(O("Domain", "1.1")); }

    std::string page(const std::string& query) {
        return render(cgi::status::status_overview(cgi::pagepath::fromQuery(query)),
                      cgi::style());
    }
    // The root id and pattern of each select sent since the last call.
    std::vector<std::string> roots() {
        std::vector<std::string> out;
        for (const auto& message : peer.sent()) {
            const auto* request = dynamic_cast<const protocol::Request*>(message.get());
            // Other messages are passed over. A select without roots is kept as an empty string,
            // so the number of entries is still the number of selects; of several roots only the
            // first is kept.
            const auto* select =
                request ? dynamic_cast<const protocol::SelectReq*>(request->req.get()) : nullptr;
            if (select) out.push_back(select->rootIds.empty() ? "" : select->rootIds.front());
        }
        return out;
    }

    // The default peer has the ids named at the top. OverviewHints makes its own, as it needs
    // another domain.
    test::MemoryPeer peer;
    int32_t serial = 0;
};

// Compares the query as plain text, without a session. The match is exact, so the runs of spaces
// in the expected strings count as well.
TEST(OverviewQuery, TextsForEachFilter) {
    cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
    // Opens the path down to the selected domain; its two open brackets are closed by the tail
    // below. Domain 1.21 is the id passed to overview_query, not one taken from the query string.
    const std::string head =
        "Domain*[treeLabel, infoUrl, comment, name] > (Domain$[treeLabel, infoUrl, comment, name] "
        "{ id = \"1.21\" }    > (";
    // The form without a status filter: subdomains and nodes come with their status whatever it
    // is.
    const std::string plain =
        head +
        "Domain[treeLabel, comment, infoUrl] > StatusInfo!       | Node[treeLabel, infoUrl, "
        "comment, name, label, nodeClasses] > StatusInfo!       | DomainExport[treeLabel, comment, "
        "infoUrl] > ScoreInfo!       | NetworkScan#";
    const std::string tail = "       | StatusInfo!)     : StatusInfo!)";
    // The form with a filter. The condition w tests the worst status of a StatusInfo, s the status
    // of an export's ScoreInfo. A subdomain is then reached through the nodes below it, so it is
    // selected for a matching node and not for its own status.
    const auto filteredText = [&](const std::string& w, const std::string& s, bool reports) {
        return head + "Domain[treeLabel, comment, infoUrl] > Domain* > Node > StatusInfo" + w +
               "       | Node[treeLabel, comment, infoUrl, name, label, nodeClasses]         > "
               "StatusInfo!" +
               w + (reports ? " | Report[treeLabel]" : "") + " | NetworkScan[treeLabel]" +
               "       | DomainExport[treeLabel, comment, infoUrl]         > ScoreInfo!" + s + tail;
    };
    struct Case {
        std::string query;
        std::string text;
    };
    // Only the value off removes something: on and yes give the same text as no parameter.
    // reports=off drops the Report part but keeps the unfiltered form. Any status switched off
    // brings the filtered form, which also excludes ES_NA and ES_UNINITIALIZED. Yellow covers WARN
    // and UNKNOWN; downtime and dependent cover four states each. The order of the conditions is
    // fixed: dependent=off&green=off still lists ES_GOOD first.
    const Case cases[] = {
        {"path=1.1", plain + " | Report[treeLabel] | NetworkScan[treeLabel]" + tail},
        {"path=1.1&green=on&red=yes", plain + " | Report[treeLabel] | NetworkScan[treeLabel]" + tail},
        {"path=1.1&reports=off", plain + " | NetworkScan[treeLabel]" + tail},
        {"path=1.1&green=off",
         filteredText("{worst != ES_NA & worst != ES_UNINITIALIZED & worst != ES_GOOD}",
                      "{status != ES_NA & status != ES_UNINITIALIZED & status != ES_GOOD}", true)},
        {"path=1.1&yellow=off&reports=off",
         filteredText(
             "{worst != ES_NA & worst != ES_UNINITIALIZED & worst != ES_WARN & worst != ES_UNKNOWN}",
             "{status != ES_NA & status != ES_UNINITIALIZED & status != ES_WARN & status != "
             "ES_UNKNOWN}",
             false)},
        {"path=1.1&red=off&downtime=off",
         filteredText("{worst != ES_NA & worst != ES_UNINITIALIZED & worst != ES_ALERT & worst != "
                      "ES_DOWN_GOOD & worst != ES_DOWN_UNKNOWN & worst != ES_DOWN_WARN & worst != "
                      "ES_DOWN_ALERT}",
                      "{status != ES_NA & status != ES_UNINITIALIZED & status != ES_ALERT & status "
                      "!= ES_DOWN_GOOD & status != ES_DOWN_UNKNOWN & status != ES_DOWN_WARN & "
                      "status != ES_DOWN_ALERT}",
                      true)},
        {"path=1.1&dependent=off&green=off",
         filteredText("{worst != ES_NA & worst != ES_UNINITIALIZED & worst != ES_GOOD & worst != "
                      "ES_DEPEND_GOOD & worst != ES_DEPEND_UNKNOWN & worst != ES_DEPEND_WARN & "
                      "worst != ES_DEPEND_ALERT}",
                      "{status != ES_NA & status != ES_UNINITIALIZED & status != ES_GOOD & status "
                      "!= ES_DEPEND_GOOD & status != ES_DEPEND_UNKNOWN & status != ES_DEPEND_WARN "
                      "& status != ES_DEPEND_ALERT}",
                      true)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cgi::status::overview_query(cgi::pagepath::fromQuery(c.query), "1.21"), c.text)
            << c.query;
    }
}

TEST_F(Overview, AForgedDomainSendsNothing) {
    // Quotes, braces and letters are refused, and so is a blank after an otherwise good id. No
    // answer is laid down, since the id has to be checked before the first select.
    for (const char* forged : {"1%22%7D%7CDomain*", "1.2%20", "%3Cscript%3E", "1.2%7B", "a.b"}) {
        EXPECT_THROW(page(std::string("path=1.1&domain=") + forged), error::EParseError) << forged;
        EXPECT_TRUE(peer.sent().empty()) << forged;
    }
}

TEST_F(Overview, TheChainFromTheSessionsDomainAndTheSortedChildren) {
    O paris = domain("1.21", "Paris");
    // Given in an order that is not the expected one: web02 before alpha, and the subdomain Lyon
    // after both nodes. Only Lyon has a status other than 1, so the Warning lamp checked below
    // must be its own.
    paris.child(node("1.40", "web02"))
        .child(node("1.41", "alpha"))
        .child(std::move(domain("1.22", "Lyon").child(statusInfo(1, 1, 12))))
        .child(statusInfo(1, 1, 1));
    O europe = domain("1.20", "Europe");
    // Each domain on the chain has exactly two children, the next domain and its own status;
    // ChainShapeErrors tests what happens otherwise.
    europe.child(std::move(paris)).child(statusInfo(1, 1, 1));
    O main = domain("1.2", "Main");
    main.child(std::move(europe)).child(statusInfo(1, 1, 1));
    answer(std::move(main));
    noClasses();
    const std::string out = page("path=1.1&domain=1.21");
    // The first select starts at the session's domain, not at the root and not at the selected
    // domain; the one for the node classes starts at the root.
    EXPECT_EQ(roots(), (std::vector<std::string>{"1.2", "1.1"}));
    // The chain: Main and Europe linked, the selected Paris not.
    EXPECT_TRUE(has(out, "path=1.1&amp;domain=1.2\">Main</a>")) << out;
    EXPECT_TRUE(has(out, "path=1.1&amp;domain=1.20\">Europe</a>"));
    EXPECT_TRUE(has(out, "nowrap=\"nowrap\">Paris</td>"));
    // One open folder for each domain on the chain, the selected one included.
    EXPECT_EQ(count(out, "tree_folder_open.png"), 3);
    // Subdomains first, then the nodes by treeLabel.
    const size_t lyon = out.find(">Lyon<"), alpha = out.find(">alpha<"), web = out.find(">web02<");
    ASSERT_NE(lyon, std::string::npos) << out;
    EXPECT_LT(lyon, alpha);
    EXPECT_LT(alpha, web);
    EXPECT_TRUE(has(out, "alt=\"System: Warning\"")) << out;
    EXPECT_TRUE(has(out, ">Node/Domain<"));
    // Without a profile no Tools column.
    EXPECT_FALSE(has(out, ">Tools<"));
}

TEST_F(Overview, ChainShapeErrors) {
    O lonely = domain("1.2", "Main");
    // One child only, so the count is refused before the class matters.
    lonely.child(domain("1.20", "Europe"));  // no status object beside it
    answer(std::move(lonely));
    noClasses();
    try {
        page("path=1.1&domain=1.21");
        ADD_FAILURE() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Not two children in parent domain");
    }
    O noDomain = domain("1.2", "Main");
    // The count of two is right here, but neither child is a Domain, which gives the second error.
    // The answers go on with the serials 2 and 3.
    noDomain.child(node("1.30", "n")).child(statusInfo(1, 1, 1));
    answer(std::move(noDomain));
    noClasses();
    try {
        page("path=1.1&domain=1.21");
        ADD_FAILURE() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "No children of class Domain found");
    }
}

// An empty root domain: the session's domain is the root 1.1 itself.
TEST(OverviewHints, OfAnEmptyRootDomain) {
    cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
    cgi::presetStyle(cgi::kNormalStyle);
    struct Case {
        std::string query;
        bool candidate;
        int capNodes;  // -1: no user object
        bool scan;
        bool only256;
        std::string expected;  // "" for no hint
    };
    // The agent hint needs a candidate and the right capNodes; a missing user object counts as
    // having it. Without the right a scan still brings the discovery button, as the third case
    // shows, and with neither there is no hint. The domain 0.256 does not make the root count as
    // filled. reports=off leaves the hint in place, while the status filter green=off takes it
    // away.
    const Case cases[] = {
        {"path=1.1", true, 1, false, false, "A Kelvun agent has contacted this Kelvun server!"},
        {"path=1.1", true, -1, false, false, "A Kelvun agent has contacted this Kelvun server!"},
        {"path=1.1", true, 0, true, false, "auto-discovery.png"},
        {"path=1.1", true, 0, false, false, ""},
        {"path=1.1&reports=off", false, 1, true, true, "auto-discovery.png"},
        {"path=1.1&green=off", false, 1, true, false, ""},
    };
    for (const Case& c : cases) {
        // A new peer for each case, so the serials start at 0 again. The second and third id are
        // the same: the session's domain is the root.
        test::MemoryPeer peer("1.3", "1.1", "1.1");
        cgi::setRequestSession(peer.session.get());
        O user("User", "1.3");
        user.text("name", "Ada").boolean("capNodes", c.capNodes == 1);
        const tqlquery::Object userObject(user.message());
        // For -1 the user is built but not registered, which is the case without a user object.
        cgi::setCurrentUser(c.capNodes < 0 ? nullptr : &userObject, nullptr);
        O root = domain("1.1", "Root");
        root.child(statusInfo(1, 1, 1));
        if (c.scan) root.child(std::move(O("NetworkScan", "1.1.9").flags(2)));
        if (c.only256) root.child(domain("0.256", "special"));
        int32_t serial = 0;
        auto answer = [&](O&& o) {
            auto* response = new protocol::SelectResp;
            response->objects.emplace_back(o.take());
            peer.answer(serial++, response);
        };
        // Three answers in the order of the selects: the overview, the node classes and the
        // candidate nodes. Without a candidate the third is a response with no objects.
        answer(std::move(root));
        answer(O("Domain", "1.1"));
        O candidates("Domain", "1.1");
        candidates.child(O("CandidateNode", "1.1.50"));
        if (c.candidate) {
            answer(std::move(candidates));
        } else {
            peer.answer(serial++, new protocol::SelectResp);
        }
        const std::string out =
            render(cgi::status::status_overview(cgi::pagepath::fromQuery(c.query)),
                   cgi::kNormalStyle);
        // Neither of the two hints may show, whichever of them the case might have brought.
        if (c.expected.empty()) {
            EXPECT_FALSE(has(out, "contacted this Kelvun server")) << c.query;
            EXPECT_FALSE(has(out, "auto-discovery.png")) << c.query;
        } else {
            EXPECT_TRUE(has(out, c.expected)) << c.query << "\n" << out;
        }
        // The button comes with its text and its link, so all three are checked together.
        if (c.expected == "auto-discovery.png") {
            EXPECT_TRUE(has(out, "please click the button below.")) << out;
            EXPECT_TRUE(has(out, "path=1.2.7.1")) << out;
        }
        // The peer and the user object end with this round, so both pointers are cleared first.
        cgi::setRequestSession(nullptr);
        cgi::setCurrentUser(nullptr, nullptr);
    }
}

// The rows of the five listed classes, with and without the tool applet and
// in the handheld style.
TEST(OverviewRow, CellsByClassToolsAndStyle) {
    cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
    O user("User", "1.3");
    user.text("name", "Ada");
    // An empty profile is enough: its presence alone brings the tool column.
    O profile("UserProfile", "1.3.1");
    const tqlquery::Object userObject(user.message());
    const tqlquery::Object profileObject(profile.message());
    const cgi::pagepath current = cgi::pagepath::fromQuery("path=1.1&domain=1.2");
    const NodeClassHierarchy hierarchy;

    O score("ScoreInfo", "");
    score.enumeration("status", 0x10005, 13);
    O exportObject("DomainExport", "1.50");
    exportObject.text("treeLabel", "Export").child(std::move(score));
    // Pairs each object with the link expected in its row. A domain stays on page 1.1 and becomes
    // the selected domain; a node goes to 1.1.1 and keeps the current domain 1.2 beside its own
    // id; export, report and scan each have a page of their own. The builders are moved into the
    // list, so exportObject must not be used afterwards.
    const std::vector<std::pair<O, std::string>> objects = [&] {
        std::vector<std::pair<O, std::string>> list;
        list.emplace_back(std::move(domain("1.20", "Europe").child(statusInfo(1, 11, 12))),
                          "path=1.1&amp;domain=1.20");
        list.emplace_back(std::move(node("1.30", "web01").child(statusInfo(13, 1, 1))),
                          "path=1.1.1&amp;domain=1.2&amp;node=1.30");
        list.emplace_back(std::move(exportObject), "path=1.1.12");
        list.emplace_back(std::move(O("Report", "1.60").text("treeLabel", "Weekly")),
                          "path=1.1.8");
        list.emplace_back(std::move(O("NetworkScan", "1.70").text("treeLabel", "Scan")),
                          "path=1.2.7.1.2");
        return list;
    }();
    // All four combinations of profile and style, each with the five classes: twenty rows.
    for (const bool tools : {false, true}) {
        for (const bool pda : {false, true}) {
            cgi::presetStyle(pda ? cgi::kPdaStyle : cgi::kNormalStyle);
            cgi::setCurrentUser(&userObject, tools ? &profileObject : nullptr);
            for (const auto& [o, target] : objects) {
                const tqlquery::Object object(o.message());
                const auto cells = cgi::status::generate_overview_row(object, current, hierarchy,
                                                                       "Main.Europe", 10, true);
                // The handheld style has no tool column even with a profile. Seven cells with the
                // column, six without, for every class: rows of one table must agree in their
                // number of cells.
                const bool toolColumn = tools && !pda;
                ASSERT_EQ(cells.size(), toolColumn ? 7u : 6u) << object.className();
                std::string row;
                for (auto* cell : cells) row += render(cell, cgi::style()) + "|";
                EXPECT_TRUE(has(row, target)) << object.className() << "\n" << row;
                // The column is there for all classes, but only a node has the applet in it; the
                // other rows keep an empty place.
                EXPECT_EQ(has(row, "toolapplet.png"), toolColumn && object.className() == "Node")
                    << object.className() << pda << tools;
                if (toolColumn && object.className() == "Node") {
                    EXPECT_TRUE(has(row, "la_node=web01&amp;la_label=web01%20label&amp;la_domain="
                                         "Main.Europe&amp;la_username=Ada") ||
                                has(row, "la_domain=Main.Europe"))
                        << row;
                }
            }
        }
    }
    // The user and profile objects are local to this test, so they must not stay registered.
    cgi::setCurrentUser(nullptr, nullptr);
}

TEST(OverviewRow, CommentsLinksLampsAndLabels) {
    cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
    cgi::presetStyle(cgi::kNormalStyle);
    cgi::setCurrentUser(nullptr, nullptr);
    const cgi::pagepath current = cgi::pagepath::fromQuery("path=1.1");
    const NodeClassHierarchy hierarchy;
    // Joins the cells of one row and ends each with a bar. A test can therefore match a whole
    // cell, as in "|...|", and not just a part of its text.
    const auto row = [&](const O& o, int width = 22, bool linked = true) {
        const tqlquery::Object object(o.message());
        std::string text;
        for (auto* cell : cgi::status::generate_overview_row(object, current, hierarchy, "", width,
                                                               linked)) {
            text += render(cell, cgi::style()) + "|";
        }
        return text;
    };
    // An empty comment gives the bare label; a comment the name table
    // with the pop-up to 1.1.9.
    O empty = domain("1.20", "Europe");
    empty.text("comment", "");
    EXPECT_FALSE(has(row(empty), "nametable"));
    O commented = domain("1.20", "Europe");
    // The asterisks are part of the comment's text; what is checked is the table around the name,
    // the note icon and the pop-up link with the object's id.
    commented.text("comment", "Racks *B* and C");
    const std::string withComment = row(commented);
    EXPECT_TRUE(has(withComment, "class=\"nametable\"")) << withComment;
    EXPECT_TRUE(has(withComment, "note_small.png"));
    EXPECT_TRUE(has(withComment, "path=1.1.9&amp;domain=1.20&amp;obj=1.20")) << withComment;
    // The information link only for a non-empty URL.
    O null = domain("1.20", "Europe");
    // Null and empty are two different values of the field, and both must leave the link out.
    null.null("infoUrl", 6);
    EXPECT_FALSE(has(row(null), "link.gif"));
    O blank = domain("1.20", "Europe");
    blank.text("infoUrl", "");
    EXPECT_FALSE(has(row(blank), "link.gif"));
    O linkedUrl = domain("1.20", "Europe");
    linkedUrl.text("infoUrl", "http://wiki.example/eu");
    EXPECT_TRUE(has(row(linkedUrl), "href=\"http://wiki.example/eu\"  target=\"_blank\""))
        << row(linkedUrl);
    // No status child: three non-breaking spaces; an export's lamps.
    EXPECT_EQ(count(row(domain("1.20", "Europe")), "&nbsp;"), 4);
    O score("ScoreInfo", "");
    score.enumeration("status", 0x10005, 13);
    O exportObject("DomainExport", "1.50");
    exportObject.text("treeLabel", "Export").child(std::move(score));
    // An export has a single score, shown as the Sync lamp: status 13 gives Alert. The lamps on
    // both sides have nothing behind them and read "No checks".
    const std::string lamps = row(exportObject);
    EXPECT_TRUE(has(lamps, "alt=\"Network: No checks\"")) << lamps;
    EXPECT_TRUE(has(lamps, "alt=\"Sync: Alert\""));
    EXPECT_TRUE(has(lamps, "alt=\"System: No checks\""));
    // Handheld labels fitted to the width.
    cgi::presetStyle(cgi::kPdaStyle);
    // Width 10 leaves seven characters and three dots: "A rather long domain name" becomes "A
    // rathe...". The row is not linked, so the label stands bare between the bars.
    EXPECT_TRUE(has(row(domain("1.20", "A rather long domain name"), 10, false), "|A rathe...|"))
        << row(domain("1.20", "A rather long domain name"), 10, false);
    // A shorter label is filled up with blanks: five letters and five blanks make 10.
    EXPECT_TRUE(has(row(domain("1.20", "Short"), 10, false), "|Short     |"));
    // The dots are not shortened: width 1 still gives three characters, so the result can be wider
    // than asked.
    EXPECT_TRUE(has(row(domain("1.20", "Deep below"), 1, false), "|...|"));
    cgi::presetStyle(cgi::kNormalStyle);
    // Other classes are refused.
    try {
        // A Check is none of the five listed classes. The error names the class, so a wrong answer
        // can be traced from the message.
        row(O("Check", "1.9"));
        ADD_FAILURE() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "generate_overview_row called with object of class Check");
    }
}

}  // namespace
