// The site map's shape, the classes its pages' object parameters must name
// and its kept-parameter filter, which decides what every link carries from
// the current page.
#include "cgi/sitemap.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cgi/pagepath.h"
#include "common/class_names.h"

namespace {

// Counts paths, not pages: a node in a list that two parents share is visited once for each
// parent, so paths grows twice while the address set takes the node once. The recursion stops only
// where children is null, so it relies on the map having no cycle.
void walk(const cgi::sitemap_node& node, int& paths, std::set<const cgi::sitemap_node*>& nodes,
          std::set<const cgi::sitemap_list*>& lists) {
    ++paths;
    nodes.insert(&node);
    if (!node.children) return;
    // The address stands for the list, so two lists with equal contents count as two and a shared
    // one counts once.
    lists.insert(node.children);
    for (const cgi::sitemap_node& child : *node.children) walk(child, paths, nodes, lists);
}

TEST(SiteMap, ShapeWithSharedLists) {
    int paths = 0;
    std::set<const cgi::sitemap_node*> nodes;
    std::set<const cgi::sitemap_list*> lists;
    walk(cgi::sitemap_root(), paths, nodes, lists);
    // The gap between 269 paths and 194 nodes is the 75 visits that reached a node already seen
    // through a shared list. A new leaf in a list reached by two paths raises the first figure by
    // two and the second by one, so the two do not move in step.
    EXPECT_EQ(paths, 269);
    EXPECT_EQ(nodes.size(), 194u);
    // walk finds a list through the children pointer of a node, and no node points to the list
    // around the root. It therefore collects 40, and the one is added by hand.
    EXPECT_EQ(lists.size() + 1, 41u);  // and the list that holds only the root

    const cgi::pagepath root;
    EXPECT_EQ(cgi::sitemap_root().title, "Login");
    const cgi::sitemap_node* history = cgi::sitemap_lookup(cgi::pagepath("1.1.2.1", root));
    // An ASSERT, because the lines below read through the pointer and must not run on null.
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(history, cgi::sitemap_lookup(cgi::pagepath("1.6.1", root)));
    EXPECT_EQ(history->title, "History for %s");
    EXPECT_EQ(history->rule, cgi::title_rule::actions);
    const cgi::sitemap_node* check = cgi::sitemap_lookup(cgi::pagepath("1.2.2.4.1", root));
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->rule, cgi::title_rule::template_);
    EXPECT_EQ(check->keeps, std::vector<std::string>{"template"});
    EXPECT_EQ(cgi::sitemap_lookup(cgi::pagepath("1.2.1", root))->title, "");
    EXPECT_EQ(cgi::sitemap_lookup(cgi::pagepath("1.1.12.1", root))->keeps, history->keeps);
    // A lookup does not fall back to the nearest page above. An unknown id below a known page,
    // another root such as 2 and the empty path all give null.
    for (const char* missing : {"1.1.9", "1.3.6", "1.5.4.4", "2", "1.4.1", ""}) {
        EXPECT_EQ(cgi::sitemap_lookup(cgi::pagepath(missing, root)), nullptr) << missing;
    }
    // Children keep their order; ids jump where pages were dropped.
    std::vector<uint32_t> sections;
    for (const cgi::sitemap_node& section : *cgi::sitemap_root().children) {
        sections.push_back(section.id);
    }
    // The ids are path elements and not positions: the eighth section is page 1.25, not 1.8. The
    // vector comparison holds both the ids and their order.
    EXPECT_EQ(sections, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 25, 99}));
}

// Every page by its dotted path.
void pathsOf(const cgi::sitemap_node& node, const std::string& path,
             std::vector<std::pair<std::string, const cgi::sitemap_node*>>& out) {
    // A parent is listed before its children, and a node in a shared list appears once for each
    // path to it. Started at the root with "1", this gives the same 269 entries that walk counts.
    out.emplace_back(path, &node);
    if (!node.children) return;
    for (const cgi::sitemap_node& child : *node.children)
        pathsOf(child, path + "." + std::to_string(child.id), out);
}

// Turns the typings of a path into a lookup by parameter name. A parameter without a typing has no
// key, which the callers read as untyped, and the owner of a typing is left out here.
std::map<std::string, std::vector<std::string>> typedOn(const std::string& path) {
    std::map<std::string, std::vector<std::string>> out;
    for (const cgi::parameter_classes& typing :
         cgi::sitemap_parameter_classes(cgi::pagepath(path, cgi::pagepath())))
        out[typing.parameter] = typing.classes;
    return out;
}

// The page's own object parameter is typed on every page that has one, with
// classes the server has: an untyped one lets an id of any class open it.
TEST(SiteMap, EveryObjectParameterNamesItsClasses) {
    std::vector<std::pair<std::string, const cgi::sitemap_node*>> pages;
    pathsOf(cgi::sitemap_root(), "1", pages);
    // The agent action kind is seeded by hand, so a parameter typed with it passes whether or not
    // classNameTable lists that name.
    std::set<std::string> known = {cgi::kAgentActionKind};
    for (const class_name_entry_t& entry : classNameTable) known.insert(entry.name);
    for (const auto& [path, node] : pages) {
        const auto typed = typedOn(path);
        // A page without an object of its own has nothing to demand here, but the typings along
        // its path still go through the loop below.
        if (!node->object.empty()) {
            EXPECT_EQ(typed.count(node->object), 1u) << path << " " << node->object;
        }
        for (const auto& [parameter, classes] : typed) {
            // An empty class list would pass the inner loop without a single check, so it has to
            // be refused separately.
            EXPECT_FALSE(classes.empty()) << path << " " << parameter;
            for (const std::string& name : classes)
                EXPECT_EQ(known.count(name), 1u) << path << " " << parameter << " " << name;
        }
    }
}

// Pages along a path may type the same parameter, and the deeper typing replaces the higher one.
// So view may be a View or a GraphicalView on 1.3, only a View on 1.3.2 and only a GraphicalView
// on 1.3.14.
TEST(SiteMap, TheDeepestPageAlongThePathTypesAParameter) {
    using Classes = std::vector<std::string>;
    struct Case {
        const char* path;
        const char* parameter;
        Classes classes;  // empty: untyped
    };
    const Case cases[] = {
        {"1.1.2.1", "check", {"Check", "MultiCheck", "CheckAccumulation"}},
        {"1.1.2.1", "node", {"Node"}},
        {"1.3.14.1", "check", {"Check", "MultiCheck", "CheckAccumulation"}},
        {"1.2.2.4.2", "check", {"Check"}},
        {"1.2.2.4.12", "check", {"MultiCheck"}},
        {"1.2.2.4.8", "check", {"Check", "MultiCheck", "CheckGroup", "Domain"}},
        // Elements past a leaf stay on its page.
        {"1.2.2.4.6.1", "check", {cgi::kAgentActionKind}},
        {"1.1.10.1", "action", {cgi::kAgentActionKind}},
        {"1.3", "view", {"View", "GraphicalView"}},
        {"1.3.2", "view", {"View"}},
        {"1.3.14", "view", {"GraphicalView"}},
        // The boxes of a view and the selections of a report.
        {"1.3.2.5", "entry", {"ViewEntry"}},
        {"1.3.12.4", "entry", {"GraphicalViewNode"}},
        {"1.2.5.1.2.3", "selection", {"ReportSelection"}},
        {"1.2.5.2.2.4", "selection", {"ReportSelection"}},
        {"1.2.8.1", "selection", {}},
        {"1.5.1.2", "obj", {"CustomAlertPathConfig"}},
        {"1.5.4.6", "obj", {"GridStationConfig"}},
        {"1.2.6.9.2", "check", {}},
        // No page: an element that no child of a page with children has.
        {"1.2.2.4.99", "node", {}},
        {"1.9", "node", {}},
        {"2", "node", {}},
    };
    for (const Case& c : cases) {
        const auto typed = typedOn(c.path);
        const auto found = typed.find(c.parameter);
        // A parameter that is not typed compares as an empty list, which is how the cases write
        // it. The test above refuses empty lists on the pages of the map, so there the two cannot
        // be confused.
        EXPECT_EQ(found == typed.end() ? Classes{} : found->second, c.classes)
            << c.path << " " << c.parameter;
    }
}

// The pages that dispatchers serve below those of the map are pages, the
// map's own lookup aside; any other element names none.
TEST(SiteMap, ThePagesServedBelowTheMapAndNoOthers) {
    const cgi::pagepath root;
    const std::vector<std::string> served = cgi::sitemap_served_pages();
    const std::set<std::string> all(served.begin(), served.end());
    // Equal sizes mean that the list of served pages names no page twice.
    EXPECT_EQ(all.size(), served.size());
    std::vector<std::pair<std::string, const cgi::sitemap_node*>> pages;
    pathsOf(cgi::sitemap_root(), "1", pages);
    for (const auto& [path, node] : pages) {
        // The list and the yes-or-no question are two ways to ask for the same thing, so each page
        // of the map has to be in both.
        EXPECT_EQ(all.count(path), 1u) << path;
        EXPECT_TRUE(cgi::sitemap_serves(cgi::pagepath(path, root))) << path;
    }
    for (const char* page : {"1.1.9", "1.1.1.1.1", "1.6.2.3", "1.3.4.1.3", "1.3.4.20.1.1",
                             "1.2.2.5.2", "1.2.2.4.10.4", "1.2.5.1.2.4.1", "1.26", "5.1.9"}) {
        EXPECT_TRUE(cgi::sitemap_serves(cgi::pagepath(page, root))) << page;
        // A path under another root, here 5.1.9, is asked of sitemap_serves alone and not looked
        // for in the list.
        if (page[0] == '1') {
            EXPECT_EQ(all.count(page), 1u) << page;
        }
    }
    // The loop above found 1.1.9 to be served, yet lookup knows nothing but the map's own nodes. A
    // null from lookup therefore does not mean that there is no such page.
    EXPECT_EQ(cgi::sitemap_lookup(cgi::pagepath("1.1.9", root)), nullptr);
    for (const char* none : {"1.1.99", "1.2.2.2.99", "1.3.1.99", "1.1.9.1", "1.1.1.1.4",
                             "1.2.2.5.3", "1.99.1", "1.4294967295", ""}) {
        EXPECT_FALSE(cgi::sitemap_serves(cgi::pagepath(none, root))) << none;
    }
    // The popup's object is of a class the server has.
    std::set<std::string> known;
    // Unlike the set in the test of the object parameters, this one is not seeded with the agent
    // action kind, so the popup's classes must come from the table itself.
    for (const class_name_entry_t& entry : classNameTable) known.insert(entry.name);
    const auto typed = typedOn("1.1.9");
    // The ASSERT guards the at() below, which would throw if obj were untyped.
    ASSERT_EQ(typed.count("obj"), 1u);
    for (const std::string& name : typed.at("obj")) EXPECT_EQ(known.count(name), 1u) << name;
}

// A check group the check list opens lies below the node the page lists.
TEST(SiteMap, AnOwnedParameterNamesItsOwner) {
    std::map<std::string, std::string> owners;
    for (const cgi::parameter_classes& typing :
         cgi::sitemap_parameter_classes(cgi::pagepath("1.2.2.4", cgi::pagepath())))
        owners[typing.parameter] = typing.owner;
    // An owner is the name of another parameter on the page, not a class: the object that chkroot
    // names has to lie below the one that node names. An empty owner sets no such bound.
    EXPECT_EQ(owners["chkroot"], "node");
    EXPECT_EQ(owners["chkgrp"], "node");
    EXPECT_EQ(owners["node"], "");
    EXPECT_EQ(owners["inchk"], "");
    const struct {
        const char* path;
        const char* parameter;
        const char* owner;
    } cases[] = {{"1.2.2.4.2", "check", "node"},
                 {"1.2.2.4.6.1", "check", "node"},
                 {"1.2.2.4.8", "check", ""},
                 {"1.2.2.6.2", "nodeview", "node"},
                 {"1.2.3.2.1.2", "path_id", "user"},
                 {"1.2.5.2.2.2", "selection", "report"},
                 {"1.3.2.2", "entry", "view"},
                 {"1.3.12.4", "entry", "view"},
                 {"1.1.2.1", "check", ""}};
    for (const auto& c : cases) {
        // The start value keeps a parameter without a typing apart from one that is typed but has
        // no owner. The cases that expect "" would otherwise pass for a page that does not type
        // the parameter.
        std::string owner = "untyped";
        for (const cgi::parameter_classes& typing :
             cgi::sitemap_parameter_classes(cgi::pagepath(c.path, cgi::pagepath())))
            if (typing.parameter == c.parameter) owner = typing.owner;
        EXPECT_EQ(owner, c.owner) << c.path << " " << c.parameter;
    }
}

// The filter hook is state outside the test, so it is installed for each test of this fixture and
// taken out again. Tests that run afterwards then do not inherit the filter.
class KeptParameters : public ::testing::Test {
  protected:
    void SetUp() override { cgi::setKeptParameterHook(cgi::sitemap_keep_parameters); }
    void TearDown() override { cgi::setKeptParameterHook(nullptr); }
};

TEST_F(KeptParameters, LinksKeepWhatTheNewPathNames) {
    struct Case {
        const char* from;
        const char* to;
        cgi::pagepath::Parameters kept;
    };
    const Case cases[] = {
        {"path=1.2.2.2&node=N&green=1&foo=x", "1.1.1", {{"green", "1"}, {"node", "N"}}},
        {"path=1.2.2.2&node=N&green=1&PDA=true", "1.8", {{"PDA", "true"}}},
        {"path=1.2&domain=d&node=N", "1.4.1", {}},
        {"path=1.2&domain=d&PDA=true", "1.4.1", {{"PDA", "true"}}},
        {"path=1.1&domain=d&PDA=true&node=N", "2.1.1", {}},
        {"path=1.1&PDA=p&w=1&h=2&username=u&tld=t&passwd=secret&domain=d",
         "1",
         {{"PDA", "p"}, {"h", "2"}, {"tld", "t"}, {"username", "u"}, {"w", "1"}}},
        {"path=1.1.1&period=3&check=7&zpos=2&node=N",
         "1.1.2.1",
         {{"check", "7"}, {"node", "N"}, {"period", "3"}, {"zpos", "2"}}},
        {"path=1.1.1&period=3&check=7&zpos=2&node=N&domain=d",
         "1.6.1",
         {{"check", "7"}, {"domain", "d"}, {"period", "3"}, {"zpos", "2"}}},
        {"path=1.2&node=N", "", {}},
        // The breadcrumb of an add page of the system setup keeps the
        // template it adds from.
        {"path=1.5.1.1&template=mail&foo=x", "1.5.1.1", {{"template", "mail"}}},
        {"path=1.5.3.1&template=link", "1.5.3.1", {{"template", "link"}}},
        {"path=1.5.4.1&template=station", "1.5.4.1", {{"template", "station"}}},
        {"path=1.5.1.1&template=mail", "1.5.1", {}},
        {"path=1.2.3.2.1.1&user=u&template=mail", "1.2.3.2.1.1",
         {{"template", "mail"}, {"user", "u"}}},
    };
    for (const Case& c : cases) {
        const cgi::pagepath from = cgi::pagepath::fromQuery(c.from);
        EXPECT_EQ(cgi::pagepath(c.to, from).parameters(), c.kept) << c.from << " -> " << c.to;
    }
    // A page with more parameters than the filter hashes at once keeps the
    // same ones.
    cgi::pagepath crowded = cgi::pagepath::fromQuery("path=1.2.2.2&node=N&green=1");
    // With node and green this makes 42 parameters. None of p0 to p39 is kept by 1.1.1, so the
    // result must equal that of the first case above, however the filter splits its work.
    for (int i = 0; i < 40; ++i) crowded.setParameter("p" + std::to_string(i), "x");
    EXPECT_EQ(cgi::pagepath("1.1.1", crowded).parameters(),
              (cgi::pagepath::Parameters{{"green", "1"}, {"node", "N"}}));
    // Derived paths go through the same filter; parameters set afterwards
    // are added on top.
    const cgi::pagepath node = cgi::pagepath::fromQuery("path=1.1.1&node=N&domain=d&foo=x");
    // prefix(1) is the path 1, which keeps domain but not node, so going up can lose parameters
    // that the longer path carried.
    EXPECT_EQ(node.prefix(1).parameters(), (cgi::pagepath::Parameters{{"domain", "d"}}));
    // check was not on the source page; it appears because setParameter runs after the filter. foo
    // was there and is gone, so child() filters before the new value is added.
    EXPECT_EQ(node.child(20).setParameter("check", "5").parameters(),
              (cgi::pagepath::Parameters{{"check", "5"}, {"domain", "d"}, {"node", "N"}}));
}

}  // namespace
