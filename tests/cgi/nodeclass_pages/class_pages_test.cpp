// The node-class dispatcher (path to page, framed or not), the node-class
// list for each opened inheritance path, and the "Show active" view with
// its rows, against a scripted peer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "cgi/index/main_view.h"
#include "cgi/nodeclass/pages/nodeclass_pages.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/lazy.h"
#include "cgi/widgets/text.h"
#include "tests/cgi/config/config_support.h"

namespace {

using configtest::compact;
using configtest::count;
using configtest::has;
using configtest::hrefs;
using configtest::O;
using nodeclasstest::klass;

cgi::pagepath at(const std::string& query) { return cgi::pagepath::fromQuery(query); }

TEST(NodeClassRoute, PagesByTheFourthElement) {
    using nodeclass_pages::ClassPage;
    // The key is the path under which a page is registered. It stays empty where the dispatcher
    // needs no registered page, as for the list, the mass configuration and the error. A fifth
    // element, as in 1.2.6.9.4, does not change the route.
    const struct {
        const char* path;
        ClassPage page;
        const char* key;
    } cases[] = {
        {"1.2.6", ClassPage::list, ""},          {"1.2.6.1", ClassPage::create, "1.2.6.1"},
        {"1.2.6.2", ClassPage::framed, "1.2.6.2"}, {"1.2.6.5", ClassPage::framed, "1.2.6.5"},
        {"1.2.6.8", ClassPage::framed, "1.2.6.8"}, {"1.2.6.9", ClassPage::massConfig, ""},
        {"1.2.6.9.4", ClassPage::massConfig, ""},  {"1.2.6.10", ClassPage::interfaceError, ""},
        {"1.2.6.0", ClassPage::interfaceError, ""},
    };
    for (const auto& c : cases) {
        const auto route = nodeclass_pages::nodeclass_route(at(std::string("path=") + c.path));
        EXPECT_EQ(route.page, c.page) << c.path;
        EXPECT_EQ(route.key, c.key) << c.path;
    }
}

class ClassPages : public configtest::PageTest {
  protected:
    void TearDown() override {
        // Page entries and hooks are global, so stubs left behind would answer in later tests.
        // They are removed before the base class tears down.
        for (const char* key : {"1.2.6.1", "1.2.6.2", "1.2.6.9.2", "1.2.6.9.3"}) {
            cgi::setPageEntry(key, nullptr);
        }
        nodeclass_pages::hooks() = nodeclass_pages::NodeClassPageHooks{};
        PageTest::TearDown();
    }
    // The number of the next select to be answered. Tests queue answers before they call the page,
    // so the order of the answers must match the order in which the page sends its selects.
    int32_t serial = 0;
};

TEST_F(ClassPages, TheFrameNamesTheClassAboveTheTabsExceptOnTheCreatePage) {
    // The stub pages return a bare word and send no selects, so whatever else shows up in the
    // output or in the peer comes from the frame.
    cgi::setPageEntry("1.2.6.1", [](const cgi::pagepath&) { return new cgi::textfield("create"); });
    cgi::setPageEntry("1.2.6.2", [](const cgi::pagepath&) { return new cgi::textfield("edit"); });
    nodeclass_pages::hooks().tabs = [](const cgi::pagepath&) {
        auto* bar = new cgi::TabbedBar(1);
        bar->addTab(cgi::ImageDescriptor{}, "Config");
        return bar;
    };
    cgi::content* edit = nodeclass_pages::node_class_page_dispatcher(at("path=1.2.6.2&nodeclass=5.1"));
    // The title's query went out before the page ran.
    const auto sent = sentSelects();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].root, "5.1");
    // The answer arrives after the dispatcher has returned. The title is filled in by realizeAll,
    // which therefore has to run before the page is rendered.
    answer(0, klass("5.1", "Servers"));
    lazy::realizeAll();
    const std::string html = compact(edit);
    EXPECT_TRUE(has(html, "NodeClass: Servers")) << html;
    EXPECT_TRUE(has(html, "genericconfig"));
    EXPECT_TRUE(has(html, "edit"));

    const std::string create =
        compact(nodeclass_pages::node_class_page_dispatcher(at("path=1.2.6.1&nodeclass=5.1")));
    // Full equality shows that neither title nor tabs were put around the create page.
    EXPECT_EQ(create, "create");
    // The class query is answered for this page as well, although its title is not shown, and the
    // lazy parts are run before the next dispatch.
    answer(1, klass("5.1", "Servers"));
    lazy::realizeAll();

    // The %22 decodes to a quotation mark, which no object id may contain.
    EXPECT_THROW(nodeclass_pages::node_class_page_dispatcher(at("path=1.2.6.2&nodeclass=1%22")),
                 error::EParseError);
    // The error page ends the process, so it runs in a child process that must exit with code 1.
    // Redirecting stdout there keeps the page out of the test output and leaves the parent's
    // stdout alone.
    EXPECT_EXIT(
        {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
            nodeclass_pages::node_class_page_dispatcher(at("path=1.2.6.10"));
        },
        ::testing::ExitedWithCode(1), "");
}

// ---- the list ----

// The session's domain Top (1.2) and its subdomain Sub (1.2.7); Beta and
// Gamma below Alpha, Delta below both Alpha and Beta, the read-only Omega
// a root class, Epsilon a root class of Sub.
O classTree() {
    // Delta can be reached from Alpha directly and through Beta, while Gamma can only be reached
    // through Beta. The opened path therefore decides which of them is visible.
    O top("Domain", "1.2");
    top.text("treeLabel", "Top")
        .child(klass("5.1", "Alpha"))
        .child(klass("5.2", "Beta", {"5.1"}))
        .child(klass("5.3", "Gamma", {"5.2"}))
        .child(klass("5.4", "Delta", {"5.1", "5.2"}))
        .child(klass("5.5", "Omega").flags(4))
        .child(O("Domain", "1.2.7").text("treeLabel", "Sub").child(klass("5.6", "Epsilon")));
    return top;
}

class ClassList : public ClassPages {
  protected:
    // Each call uses up one serial, so it relies on the list sending exactly one select. The style
    // is preset before the page is built and used again for rendering.
    std::string list(const std::string& query, const cgi::Style& style = cgi::kNormalStyle) {
        cgi::presetStyle(style);
        answer(serial++, classTree());
        return compact(nodeclass_pages::nodeclass_list(at(query)), style);
    }
    // The class labels in the order of the page.
    static std::vector<std::string> classes(const std::string& html) {
        std::vector<std::pair<std::size_t, std::string>> found;
        // Searching for the label between angle brackets skips text inside attributes. A class
        // shown twice is recorded twice, so unwanted repeats make the test fail.
        for (const char* label : {"Alpha", "Beta", "Gamma", "Delta", "Omega", "Epsilon"}) {
            for (std::size_t at = html.find(std::string(">") + label + "<");
                 at != std::string::npos;
                 at = html.find(std::string(">") + label + "<", at + 1)) {
                found.emplace_back(at, label);
            }
        }
        // The search runs label by label, and sorting by position brings back the order of the
        // page.
        std::sort(found.begin(), found.end());
        std::vector<std::string> out;
        for (const auto& [at, label] : found) out.push_back(label);
        return out;
    }
};

TEST_F(ClassList, EachOpenedPathGivesItsNodesAndLeaves) {
    // With nothing opened, the root classes of both domains form one list sorted by label, so
    // Epsilon from Sub comes before Omega. With +5.1+5.2 opened, Delta is a child of both opened
    // classes and is still expected only once.
    const struct {
        const char* classPath;
        std::vector<std::string> shown;
    } cases[] = {
        {"", {"Alpha", "Epsilon", "Omega"}},
        {"&class_path=+5.1", {"Alpha", "Beta", "Delta"}},
        {"&class_path=+5.1+5.2", {"Alpha", "Beta", "Delta", "Gamma"}},
        // Beta inherits from Alpha: a path starting at it is not accepted.
        {"&class_path=+5.2", {"Alpha", "Epsilon", "Omega"}},
        // Gamma does not inherit from Alpha: the path ends after Alpha.
        {"&class_path=+5.1+5.3+5.2", {"Alpha", "Beta", "Delta"}},
        // A class deleted since the link was made ends the path there.
        {"&class_path=+9.9+5.1", {"Alpha", "Epsilon", "Omega"}},
    };
    for (const auto& c : cases) {
        const std::string html = list(std::string("path=1.2.6&domain=1.2.7") + c.classPath);
        EXPECT_EQ(classes(html), c.shown) << c.classPath;
    }
    const std::string deep = list("path=1.2.6&domain=1.2.7&class_path=+5.1+5.2");
    const auto links = hrefs(deep);
    auto linked = [&links](const std::string& part) {
        return std::any_of(links.begin(), links.end(),
                           [&part](const std::string& l) { return has(l, part); });
    };
    EXPECT_TRUE(linked("path=1.2&domain=1.2"));
    EXPECT_TRUE(linked("path=1.2&domain=1.2.7"));
    // The link of a listed class appends its own id to the opened path, which is how the next
    // level is reached.
    EXPECT_TRUE(linked("class_path=+5.1+5.2+5.4")) << deep;
    EXPECT_TRUE(linked("class_path=+5.1+5.2+5.3"));
    // Links to other pages carry the opened path and the domain unchanged and name the class
    // separately, so the id 5.4 is not part of the class path here.
    EXPECT_TRUE(linked("path=1.2.6.9&class_path=+5.1+5.2&domain=1.2.7&nodeclass=5.4"));
    EXPECT_TRUE(linked("path=1.2.6.3&class_path=+5.1+5.2&domain=1.2.7&nodeclass=5.4"));
    EXPECT_TRUE(linked("path=1.2.6.1"));
    EXPECT_TRUE(has(deep, "add_nodeclass.png"));
    EXPECT_TRUE(has(deep, "action=\"index.cgi?path=1.2.8"));
    // Every list call above sent a select; the last one belongs to the page held in deep. It
    // starts at the session's domain, and 1.2.7 appears only in the pattern.
    const auto sent = sentSelects();
    EXPECT_EQ(sent.back().root, "1.2");
    EXPECT_EQ(sent.back().pattern,
              pattern("Domain*[treeLabel] > (Domain$[treeLabel]{id=\"1.2.7\"} > "
                      "NodeClass[longLabel, inheritsFrom, hasIcon] : NodeClass[longLabel, "
                      "inheritsFrom, hasIcon])"));
}

TEST_F(ClassList, ReadOnlyClassesAndUsersWithoutNodeRights) {
    const std::string html = list("path=1.2.6");
    EXPECT_TRUE(has(html, ">Omega<"));
    // Omega is shown by name but gets no link of its own. The check for Alpha next to it proves
    // that other classes do get one.
    EXPECT_FALSE(has(html, "nodeclass=5.5")) << html;
    EXPECT_TRUE(has(html, "nodeclass=5.1"));
    loginAs({"capDomains"});
    EXPECT_FALSE(has(list("path=1.2.6"), "add_nodeclass.png"));
}

TEST_F(ClassList, ABrokenClassPathIsAParseErrorBeforeTheLayout) {
    answer(serial++, classTree());
    // Each step of a class path has to begin with a plus sign, and this one lacks it.
    EXPECT_THROW(nodeclass_pages::nodeclass_list(at("path=1.2.6&class_path=5.1")),
                 error::EParseError);
    // No answer is queued for this second call, so the bad domain id has to be refused before a
    // result is read.
    EXPECT_THROW(nodeclass_pages::nodeclass_list(at("path=1.2.6&domain=x%22")), error::EParseError);
}

TEST_F(ClassList, HandheldLabelsFollowTheDomainDepth) {
    const std::string html = list("path=1.2.6&domain=1.2.7", cgi::kPdaStyle);
    // The padding shrinks by three for each level of depth: Top is filled up to 18 characters and
    // Sub, one level down, to 15. Alpha is filled up to 15 as well.
    EXPECT_TRUE(has(html, ">Top               <")) << html;
    EXPECT_TRUE(has(html, ">Sub            <"));
    EXPECT_TRUE(has(html, ">Alpha          <"));
}

// ---- "Show active" ----

O configured(const std::string& kind, const std::string& id, const std::string& sibling,
             const std::string& label, bool forAll, bool hasConfiguration = true) {
    // The last parameter defaults to true; passing false makes an entry that is in the tree
    // without being configured itself.
    O o(kind, id);
    o.text("siblingName", sibling).text("treeLabel", label).boolean("forAll", forAll).boolean(
        "hasConfiguration", hasConfiguration);
    return o;
}

O activeTree() {
    // The group "log" holds a check for all entries, a nested group for all entries with one named
    // check, an unconfigured check with a configured child, and a multi check.
    O group = configured("NodeClassCheckGroupConfig", "7.1", "1log", "log", false);
    group.child(configured("NodeClassCheckConfig", "7.2", "*", "", true))
        .child(configured("NodeClassCheckGroupConfig", "7.3", "*", "", true)
                   .child(configured("NodeClassCheckConfig", "7.4", "1disk", "Disk", false)))
        .child(configured("NodeClassCheckConfig", "7.5", "1off", "Off", false, false)
                   .child(configured("NodeClassCheckAccumulationConfig", "7.6", "1sum", "Sum",
                                     false)))
        .child(configured("NodeClassMultiCheckConfig", "7.7", "1multi", "Both", false));
    O root = klass("5.1", "Servers");
    root.child(O("NodeClassNodeConfig", "6.1").child(group));
    return root;
}

TEST_F(ClassPages, ConfiguredChecksInTreeOrderWithTheirLabelsAndPaths) {
    auto tree = nodeclasstest::object(activeTree());
    std::vector<nodeclass_pages::configured_check_t> rows;
    // The rows are appended to the vector, starting from an empty label prefix and an empty path.
    nodeclass_pages::collect_configured_checks(*tree, rows, "", {});
    // For 7.4 the groups above it give the path G1log, G*, and its own kind and sibling name give
    // the code C1disk. Groups add a path step and no row. Off has no row because it is not
    // configured, yet its child 7.6 is still found, and its path does not mention Off.
    const struct {
        const char* id;
        const char* label;
        std::vector<std::string> path;
        const char* code;
        int32_t page;
    } expected[] = {
        {"7.2", "All entries in group log", {"G1log"}, "C*", 2},
        {"7.4", "Disk for all in group log", {"G1log", "G*"}, "C1disk", 2},
        {"7.6", "Sum", {"G1log"}, "A1sum", 2},
        {"7.7", "Both", {"G1log"}, "M1multi", 5},
    };
    // The size is asserted because the loop reads the expected table with the same index.
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].object->id(), expected[i].id) << i;
        EXPECT_EQ(rows[i].label, expected[i].label) << i;
        EXPECT_EQ(rows[i].path, expected[i].path) << i;
        EXPECT_EQ(rows[i].code, expected[i].code) << i;
        EXPECT_EQ(rows[i].page, expected[i].page) << i;
    }
}

O hierarchyAnswer() {
    // The class sits in domain 1.2 below the session root 1.1. The two ids differ so that the
    // start of the node select can be told apart from that of the hierarchy select.
    O root("Domain", "1.1");
    root.child(O("Domain", "1.2").child(klass("5.1", "Servers")));
    return root;
}

O nodesAnswer(int n) {
    O domain("Domain", "1.2");
    for (int i = 1; i <= n; ++i) {
        domain.child(O("Node", "3." + std::to_string(i)).text("treeLabel", "n"));
    }
    return domain;
}

TEST_F(ClassPages, ActiveViewCountsTheNodesAndLinksEachTemplate) {
    // One node and three nodes cover the singular and the plural wording. Each round needs its
    // answers in the order hierarchy, configuration of the class, nodes.
    for (const int n : {1, 3}) {
        answer(serial++, hierarchyAnswer());
        answer(serial++, activeTree());
        answer(serial++, nodesAnswer(n));
        const std::string html =
            compact(nodeclass_pages::show_active_checks(at("path=1.2.6.9&nodeclass=5.1&tree=no")));
        EXPECT_TRUE(has(html, "Checks on all Nodes belonging to Servers. ")) << html;
        EXPECT_TRUE(has(html, n == 1 ? "Currently 1 node<" : "Currently 3 nodes<")) << html;
        // One selection field for each row that activeTree yields: 7.2, 7.4, 7.6 and 7.7.
        EXPECT_EQ(count(html, "name=\"sel\""), 4u);
        EXPECT_TRUE(has(html, "value=\"7.4\""));
        EXPECT_TRUE(has(html, "name=\"depend\""));
        EXPECT_TRUE(has(html, "class=\"gbd\""));
        const auto links = hrefs(html);
        auto linked = [&links](const std::string& part) {
            return std::any_of(links.begin(), links.end(),
                               [&part](const std::string& l) { return has(l, part); });
        };
        // The last path element is the page number of the row, 5 for a multi check and 2 for the
        // others. The parameter ssel joins the path with a dot before each step, so G1log and G*
        // become .G1log.G%2A with the star encoded.
        EXPECT_TRUE(linked("path=1.2.6.9.5&csib=M1multi&nodeclass=5.1&ssel=.G1log")) << html;
        EXPECT_TRUE(linked("path=1.2.6.9.2&csib=C1disk&nodeclass=5.1&ssel=.G1log.G%2A"));
        EXPECT_TRUE(linked("path=1.2.6.9.3&csib=C1disk&nodeclass=5.1&ssel=.G1log.G%2A"));
        // The page was asked for with tree=no, and its form leads to the same page with tree=yes.
        EXPECT_TRUE(has(html, "action=\"index.cgi?path=1.2.6.9&amp;nodeclass=5.1&amp;tree=yes"));
    }
    const auto sent = sentSelects();
    // Three selects in each of the two rounds.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0].root, "1.1");
    EXPECT_EQ(sent[1].root, "5.1");
    EXPECT_EQ(sent[1].pattern, pattern(".*[treeLabel,siblingName,forAll,accumType,snmpType,"
                                       "remoteType,checkType,hasConfiguration]"));
    // The node select starts at the domain of the class and not at the session root. No other
    // class inherits from 5.1, so the filter names it alone.
    EXPECT_EQ(sent[2].root, "1.2");
    EXPECT_EQ(sent[2].pattern,
              pattern("Domain* > Domain{id=\"1.2\"} > Domain* > (Node[treeLabel]{nodeClasses "
                      "intersects {\"5.1\"}})"));
}

TEST_F(ClassPages, ActiveViewOfAClassWithoutNodesOrUnknown) {
    answer(serial++, hierarchyAnswer());
    answer(serial++, activeTree());
    // The class does have configured checks here; the empty node result alone is what replaces the
    // table.
    answerNothing(serial++);
    const std::string empty =
        compact(nodeclass_pages::show_active_checks(at("path=1.2.6.9&nodeclass=5.1&tree=no")));
    // The paragraph must be the whole page, without form or table around it.
    EXPECT_EQ(empty, compact(new cgi::Paragraph("No Nodes belong to this NodeClasses. Without "
                                                "some nodes in the class, there are no checks to "
                                                "configure.")));
    // A class that the hierarchy does not hold: the same paragraph, and no
    // node query.
    answer(serial++, hierarchyAnswer());
    // The configuration select goes out even for a class that the hierarchy lacks, so it needs an
    // answer here too.
    answer(serial++, activeTree());
    (void)sentSelects();
    const std::string stale =
        compact(nodeclass_pages::show_active_checks(at("path=1.2.6.9&nodeclass=5.9&tree=no")));
    EXPECT_TRUE(has(stale, "No Nodes belong to this NodeClasses."));
    // The earlier selects were taken out just before the call, so the count covers this page only:
    // hierarchy and configuration, and no third one for the nodes.
    EXPECT_EQ(sentSelects().size(), 2u);
}

}  // namespace
