// The alert list of a view: the one select that fetches the objects of its
// entries (ids, node-class filters, nested views), the rows drawn from the
// answer, and the box view display in its alert-list mode.
#include "cgi/views/view_alert_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>

#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/views/box_view_display.h"
#include "common/errors.h"
#include "tests/cgi/views/views_fixture.h"

namespace {

using namespace cgi::views;
using statustest::count;
using statustest::has;
using viewstest::O;

constexpr const char* kHead = "Domain*[name, label, treeLabel, nodeClasses, comment, infoUrl] > (";
constexpr const char* kIdPart =
    " .*[name, label, treeLabel, nodeClasses, comment, infoUrl] > .=1[name, label, nodeClasses, "
    "treeLabel, longLabel, infoUrl, comment, snmpType, remoteType, checkType, "
    "isSpecialArrayEntry] {id in { \"1.30\", \"1.36\"} } > (ScoreInfo[status] | "
    "CheckSummary[result] | NodeSummary[badChecks, lastCheckin]| StatusInfo[countAlert, "
    "countWarn, worst, checkin, system, network])";
constexpr const char* kClassPart =
    "Node=1[name, label, treeLabel, infoUrl, nodeClasses, comment]{nodeClasses intersects "
    "{\"1.80\"}} > (NodeSummary[badChecks, lastCheckin] | StatusInfo[countAlert, countWarn, "
    "worst, checkin])";

class ViewAlertList : public viewstest::ViewsTest {
  public:
    static O filtered(const std::string& id, const std::string& domain,
                      const std::list<std::string>& classes) {
        O e = entry(id, domain, 0);
        e.ids("nodeClasses", classes);
        return e;
    }
    template <class... Entries>
    void entries(const std::string& viewId, Entries&&... list) {
        O view("View", viewId);
        (view.child(std::move(list)), ...);
        answer(std::move(view));
    }
    void classes() { hierarchy(nodeClass("1.80", "Linux")); }
    // The session's domain with the node 1.30 and its check 1.36 in alert.
    void objects() {
        O check("Check", "1.36");
        check.text("longLabel", "disk").text("treeLabel", "disk").tag(1);
        check.child(scoreInfo(13));
        O summary("CheckSummary");
        summary.text("result", "disk full");
        check.child(std::move(summary));
        O node("Node", "1.30");
        node.text("name", "web")
            .text("label", "web")
            .text("treeLabel", "web")
            .ids("nodeClasses", {});
        node.child(std::move(check));
        O top("Domain", "1.2");
        top.text("name", "Top").text("treeLabel", "Top");
        top.child(std::move(node));
        answer(std::move(top));
    }

  protected:
    void TearDown() override {
        cgi::formFields().clear();
        ViewsTest::TearDown();
    }
    static cgi::pagepath path(const std::string& query) {
        return cgi::pagepath::fromQuery("path=" + query);
    }
};

TEST_F(ViewAlertList, AnEmptyViewSendsNothingMore) {
    entries("1.10");
    const std::string out = render(view_alert_list(path("1.3.4&view=1.10")));
    EXPECT_TRUE(has(out, "No objects in view")) << out;
    const auto sent = selects();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].roots, std::vector<std::string>{"1.10"});
}

TEST_F(ViewAlertList, TheQueryTakesIdsAndClassFilters) {
    struct Case {
        const char* name;
        std::function<void(ViewAlertList&)> view;
        std::string query;
    };
    const Case cases[] = {
        {"objects only, no node-class part",
         [](ViewAlertList& t) {
             t.entries("1.10", entry("1.10.1", "1.30", 1), entry("1.10.2", "1.36", 2));
         },
         std::string(kHead) + kIdPart + ")"},
        {"node classes only, no id part and no bar",
         [](ViewAlertList& t) { t.entries("1.10", filtered("1.10.1", "1.2", {"1.80"})); },
         std::string(kHead) + kClassPart + ")"},
        // The domain of a filtered entry is not among the ids; the nested
        // view's entries stand as if in the view itself.
        {"nested view with a filtered domain",
         [](ViewAlertList& t) {
             t.entries("1.10", entry("1.10.1", "1.11", 3), entry("1.10.2", "1.30", 1));
             t.entries("1.11", entry("1.11.1", "1.36", 2), filtered("1.11.2", "1.5", {"1.80"}));
         },
         std::string(kHead) + kIdPart + " | " + kClassPart + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)selects();
        cgi::views::forgetNodeClassHierarchy();
        c.view(*this);
        classes();
        objects();
        const std::string out = render(view_alert_list(path("1.3.4&view=1.10")));
        const auto sent = selects();
        ASSERT_GE(sent.size(), 3u);
        EXPECT_EQ(sent.back().roots, std::vector<std::string>{"1.2"});
        EXPECT_EQ(sent.back().pattern, pattern(c.query));
        EXPECT_EQ(sent[sent.size() - 2].roots, std::vector<std::string>{"1.1"});
        EXPECT_TRUE(has(out, "disk full")) << out;
    }
}

TEST_F(ViewAlertList, TaggedObjectsBecomeRowsPostingToTheViewsActions) {
    entries("1.10", entry("1.10.1", "1.36", 2));
    classes();
    objects();
    const std::string out = render(view_alert_list(path("1.3.4&view=1.10")));
    EXPECT_TRUE(has(out, ">Alert<")) << out;
    EXPECT_TRUE(has(out, "disk full")) << out;
    EXPECT_TRUE(has(out, "value=\"1.36\" name=\"ids\"")) << out;
    EXPECT_TRUE(has(out, "path=1.3.4.2&amp;view=1.10")) << out;
    // The resolver had nothing to expand: entries, classes, objects.
    EXPECT_EQ(selects().size(), 3u);
}

TEST_F(ViewAlertList, NothingToSelectAndUnknownThings) {
    // A filter on a deleted class and a nested view without entries: no
    // object query at all, and the empty table.
    entries("1.10", filtered("1.10.1", "1.2", {"1.99"}), entry("1.10.2", "1.11", 3));
    entries("1.11");
    classes();
    std::string out = render(view_alert_list(path("1.3.4&view=1.10")));
    EXPECT_TRUE(has(out, "Everything is fine")) << out;
    EXPECT_EQ(selects().size(), 3u);

    // An object of a class the list does not handle.
    entries("1.10", entry("1.10.1", "1.36", 2));
    classes();
    O top("Domain", "1.2");
    top.text("name", "Top").text("treeLabel", "Top");
    top.child(O("Report", "1.91"));
    answer(std::move(top));
    try {
        (void)view_alert_list(path("1.3.4&view=1.10"));
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Unhandled class in extractAllRelevantObjects: Report");
    }

    // An answer without the session's domain leaves the lists empty.
    (void)selects();
    entries("1.10", entry("1.10.1", "1.36", 2));
    classes();
    answer(std::vector<O>{});
    out = render(view_alert_list(path("1.3.4&view=1.10")));
    EXPECT_TRUE(has(out, "Everything is fine")) << out;

    // A spliced view id is refused before anything is sent.
    (void)selects();
    EXPECT_THROW((void)view_alert_list(path("1.3.4&view=1.10%22%7D%7CDomain*%7Bid%3D%221")),
                 error::EParseError);
    EXPECT_TRUE(selects().empty());
}

TEST_F(ViewAlertList, TheBoxViewDisplayShowsItInAlertListMode) {
    const auto boxView = [] {
        O view("View", "1.10");
        view.unsignedValue("noOfCols", 1).boolean("defaultAsAlertList", false);
        return view;
    };
    answer(boxView());
    entries("1.10", entry("1.10.1", "1.36", 2));
    classes();
    objects();
    const std::string out = render(boxViewDisplay(path("1.3.4&view=1.10&view_mode=alertlist")));
    EXPECT_TRUE(has(out, "disk full")) << out;
    EXPECT_FALSE(has(out, "viewbox")) << out;

    // The alert list's form posts to 1.3.4.2 without the mode: a view shown
    // as boxes by default still hands it to the selection pages.
    (void)selects();
    answer(boxView());
    entries("1.10", entry("1.10.1", "1.36", 2));
    classes();
    objects();
    answer(O("Check", "1.36"));
    cgi::formFields().emplace("ids", "1.36");
    cgi::formFields().emplace("down_sel", "");
    try {
        (void)boxViewDisplay(path("1.3.4.2&view=1.10"));
        ADD_FAILURE();
    } catch (const cgi::NewPage& next) {
        EXPECT_EQ(next.path.elements(), (std::vector<uint32_t>{1, 3, 4, 2, 3}));
        EXPECT_EQ(next.path.getParameter("ids"), " 1.36");
    }
}

}  // namespace
