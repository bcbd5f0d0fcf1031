// The node-class pickers: the query of the real objects behind a class
// configuration, the tree and basket labels resolved on the class's nodes,
// and the template pages of the mass configuration with their walk.
#include "cgi/nodeclass/multicheck/nodeclass_names.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cgi/nodeclass/pages/nodeclass_pages.h"
#include "cgi/query_parser.h"
#include "common/errors.h"
#include "common/form_text.h"
#include "tests/cgi/nodeclass/nodeclass_fixtures.h"
#include "tests/cgi/nodeconfig/nodeconfig_support.h"
#include "tql/value_codec.h"

namespace {

using namespace nodeconfigtest;

// An empty sibling leaves the attribute out altogether, as for the root of a configuration, which
// stands for the node itself and has no sibling name.
O config(const std::string& cls, const std::string& id, const std::string& sibling) {
    O c(cls, id);
    if (!sibling.empty()) c.text("siblingName", sibling);
    return c;
}

// The class 1.1.60's configuration: agentchecks > cpu, a wildcard group >
// traffic, and a check configuration that no node holds.
O configuration() {
    O root = config("NodeClassNodeConfig", "60.1", "");
    root.child(config("NodeClassCheckGroupConfig", "60.2", "1agentchecks")
                   .child(config("NodeClassCheckConfig", "60.3", "1cpu")));
    // The star matches groups of whatever name. The quote inside the check's name is there to
    // force escaping once the name is put into a query.
    root.child(config("NodeClassCheckGroupConfig", "60.4", "*")
                   .child(config("NodeClassCheckConfig", "60.5", "1tra\"ffic")));
    root.child(config("NodeClassCheckConfig", "60.6", "1gone"));
    return root;
}

// The sibling name is given without the leading 1 that the class configuration puts before it. The
// long label differs from the tree label, so a test can tell which of the two was used.
O realCheck(const std::string& id, const std::string& sibling, const std::string& label,
            bool continuous) {
    O c("Check", id);
    c.text("siblingName", sibling)
        .text("treeLabel", label)
        .text("longLabel", label + " (long)")
        .boolean("isContinuous", continuous);
    return c;
}
O realGroup(const std::string& id, const std::string& sibling) {
    O g("CheckGroup", id);
    g.text("siblingName", sibling).text("treeLabel", sibling);
    return g;
}

// Node 1.2.7 holds agentchecks > cpu (not continuous); node 1.2.8 holds
// agentchecks > cpu and if1 > traffic.
std::vector<O> nodes() {
    std::vector<O> out;
    O a("Node", "1.2.7");
    a.text("treeLabel", "a").text("longLabel", "Node A");
    // Both nodes have this check but with different labels, and it is not continuous here while it
    // is on the other node. That shows which node a row takes its label and its pickable state
    // from.
    a.child(realGroup("7.1", "agentchecks").child(realCheck("7.2", "cpu", "CPU a", false)));
    O b("Node", "1.2.8");
    b.text("treeLabel", "b").text("longLabel", "Node B");
    b.child(realGroup("8.1", "agentchecks").child(realCheck("8.2", "cpu", "CPU b", true)));
    b.child(realGroup("8.3", "if1").child(realCheck("8.4", "tra\"ffic", "traffic b", true)));
    // Answered in the opposite order: labels come from the lower id first.
    out.push_back(std::move(b));
    out.push_back(std::move(a));
    return out;
}

// Answers by the roots of a request and mostly ignores its query text, so tests that care about
// the text must look at the log. A request for other roots gets an empty answer and not an error.
class NodeClassNames : public NodeConfigTest {
  protected:
    void SetUp() override {
        NodeConfigTest::SetUp();
        server.handler = [](const Seen& seen) -> protocol::BerValue* {
            if (isLayoutLoad(seen)) return layoutAnswer("NodeClassCheckConfig");
            // Sorted in a copy so that the two nodes are recognised in either order; the log keeps
            // the order in which they were really asked for.
            std::vector<std::string> roots = seen.roots;
            std::sort(roots.begin(), roots.end());
            if (roots == std::vector<std::string>{"1.2"}) {
                O domain("Domain", "1.2");
                for (O& node : nodes()) domain.child(std::move(node));
                return selectAnswer(std::move(domain));
            }
            if (roots == std::vector<std::string>{"1.2.7", "1.2.8"}) {
                return selectAnswer(nodes());
            }
            // Returns just the branch down to 60.5, as a search for selected ids would. The
            // wildcard group above the check is needed, since the basket label depends on it.
            if (seen.roots == std::vector<std::string>{"1.1.60"}) {
                O top("NodeClass", "1.1.60");
                O root = config("NodeClassNodeConfig", "60.1", "");
                root.child(config("NodeClassCheckGroupConfig", "60.4", "*")
                               .child(config("NodeClassCheckConfig", "60.5", "1tra\"ffic")));
                top.child(std::move(root));
                return selectAnswer(std::move(top));
            }
            // A check outside the class: it has a long label and no sibling name, so it can be
            // named in just one way.
            if (seen.roots == std::vector<std::string>{"1.9.9"}) {
                return selectAnswer(std::move(O("Check", "1.9.9").text("longLabel", "elsewhere")));
            }
            return emptyAnswer();
        };
    }

    nodeclasstest::Tree classes{
        O("Domain", "1.1").child(nodeclasstest::klass("1.1.60", "Servers"))};
    std::unique_ptr<tqlquery::Object> tree = nodeclasstest::object(configuration());
    NodeClassHierarchy scratch;
};

// These attributes end the list of every group and check in the expected query. The comparison is
// on the exact text, so their order matters too.
const std::string kKinds = "snmpType, remoteType, checkType, isSpecialArrayEntry";

// A stored name such as 1cpu becomes the condition siblingName = "cpu", without its first
// character, while a star adds no condition. Children follow > in parentheses and siblings are
// joined by |.
TEST_F(NodeClassNames, TheObjectQueryNamesEveryLevelAndQuotesTheSiblingNames) {
    std::string text;
    multicheck::addObjectQuery(text, *tree, false);
    EXPECT_EQ(text, "Node[treeLabel] > (CheckGroup[siblingName, treeLabel, " + kKinds +
                        "] { siblingName = \"agentchecks\" } > (Check[siblingName, isContinuous, "
                        "treeLabel, " +
                        kKinds +
                        "] { siblingName = \"cpu\" }) | CheckGroup[siblingName, treeLabel, " +
                        kKinds + "] > (Check[siblingName, isContinuous, treeLabel, " + kKinds +
                        "] { siblingName = \"tra\\\"ffic\" }) | Check[siblingName, isContinuous, "
                        "treeLabel, " +
                        kKinds + "] { siblingName = \"gone\" })");
    // Parsing the text proves that the escaped quote in tra"ffic gives valid syntax, which the
    // comparison alone would not show.
    EXPECT_NO_THROW((void)tqlquery::parseQuery(text));
    // The function appends to the string, so the earlier query has to be cleared first. The true
    // flag adds longLabel to the check's attributes.
    text.clear();
    multicheck::addObjectQuery(text, *tree->children()[2], true);
    EXPECT_EQ(text, "Check[siblingName, isContinuous, longLabel, treeLabel, " + kKinds +
                        "] { siblingName = \"gone\" }");
    auto tag = nodeclasstest::object(O("Tag", "60.9"));
    try {
        multicheck::addObjectQuery(text, *tag, false);
        ADD_FAILURE() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Unexpected class Tag in addObjectQuery");
    }
}

TEST_F(NodeClassNames, TreeRowsTakeTheLabelsOfTheFirstNodeWhereTheirPathResolves) {
    multicheck::NodeClassTreeNames names(*classes.root().children().front(), classes.hierarchy(),
                                         true);
    // Must come before the names are asked for: it loads the objects for the whole tree at once,
    // which is why the count at the end stays at two queries however many rows are named.
    names.prepare(*tree);
    const cgi::pagepath page = path("path=1.2.6.9.5.2.1");
    const auto& level = tree->children();
    // The path agentchecks > cpu resolves on both nodes. 1.2.7 has the lower id and wins, so the
    // label is CPU a, and whether the row can be picked is judged by that node's check as well.
    basket_name_t cpu = names.name(*level[0]->children()[0], page, scratch);
    EXPECT_EQ(cpu.id, "60.3");
    EXPECT_EQ(cpu.label, "CPU a");
    // A sum takes continuous checks only: the first node's check is not.
    EXPECT_FALSE(cpu.pickable);
    basket_name_t all = names.name(*level[1], page, scratch);
    EXPECT_EQ(all.label, "All entries");
    // Node 1.2.7 has no such check, so the search goes on to 1.2.8, where the star matches the
    // group if1 and the check below it is continuous.
    basket_name_t traffic = names.name(*level[1]->children()[0], page, scratch);
    EXPECT_EQ(traffic.label, "traffic b");
    EXPECT_TRUE(traffic.pickable);
    // The path resolves on neither node. The label falls back to the stored sibling name with its
    // leading 1, and the row stays pickable because there is no real check that could rule it out.
    basket_name_t gone = names.name(*level[2], page, scratch);
    EXPECT_EQ(gone.label, "1gone");
    EXPECT_EQ(gone.id, "60.6");
    EXPECT_TRUE(gone.pickable);
    // The node query, then one tree query for all rows.
    EXPECT_EQ(server.count("select"), 2u);
    EXPECT_EQ(server.log.back().roots.size(), 2u);
}

TEST_F(NodeClassNames, BasketEntriesUnderAWildcardNameTheNodeAndOutsidersTheirLongLabel) {
    multicheck::NodeClassBasketNames names(*classes.root().children().front(), classes.hierarchy(),
                                           false);
    names.select({"60.5", "1.9.9"});
    const cgi::pagepath page = path("path=1.2.6.9.5.2.1");
    // The check lies under a star, so the label says All and adds the long label of the node where
    // it was found, Node B. Check 1.9.9 is not in the class's answer and is named from a query of
    // its own.
    basket_name_t traffic = names.name("60.5", page, scratch);
    EXPECT_EQ(traffic.label, "All traffic b under Node B");
    EXPECT_EQ(traffic.id, "60.5");
    basket_name_t outside = names.name("1.9.9", page, scratch);
    EXPECT_EQ(outside.label, "elsewhere");
    // Without this flag the loop would pass when no query went to the class at all.
    bool selectionAsked = false;
    for (const Seen& s : server.log) {
        if (s.roots == std::vector<std::string>{"1.1.60"}) {
            selectionAsked = true;
            EXPECT_EQ(s.pattern, pattern(".*[siblingName] > .[siblingName]{ id in {\"60.5\","
                                         "\"1.9.9\"}}"));
        }
    }
    EXPECT_TRUE(selectionAsked);
}

// ---- the template pages of the mass configuration ----

// The class's configuration along agentchecks > log > syslog, and one
// node that holds the path unless emptied.
struct TemplateFixture {
    explicit TemplateFixture(const std::string& query, bool nodeHasCheck = true) {
        O cls("NodeClass", "1.1.60");
        O nodeConfig = config("NodeClassNodeConfig", "60.1", "");
        O agent = config("NodeClassCheckGroupConfig", "60.2", "1agentchecks");
        agent.text("tag", "agentchecks").boolean("forAll", false);
        O log = config("NodeClassCheckGroupConfig", "60.3", "1log");
        log.text("tag", "log").boolean("forAll", false);
        O sys = config("NodeClassCheckConfig", "60.4", "1syslog");
        sys.text("tag", "syslog")
            .boolean("forAll", false)
            .text("longLabel", "syslog")
            .version("5.1");
        log.child(std::move(sys));
        agent.child(std::move(log));
        nodeConfig.child(std::move(agent));
        cls.child(std::move(nodeConfig));
        classObject = nodeclasstest::object(cls);
        O n("Node", "1.2.7");
        O g1 = realGroup("7.1", "agentchecks");
        O g2 = realGroup("7.2", "log");
        // Without the check both groups remain on the node, so the walk along the nodes fails only
        // at its last step.
        if (nodeHasCheck) g2.child(realCheck("7.3", "syslog", "syslog", true));
        g1.child(std::move(g2));
        n.child(std::move(g1));
        node = nodeclasstest::object(n);

        mc.path = cgi::pagepath::fromQuery(query);
        mc.classId = "1.1.60";
        // The path to the template is the list in ssel followed by csib. For the log template the
        // codes end in G1agentchecks, G1log and C1syslog: G for a group, C for a check, then the
        // stored sibling name.
        split_escaped_list(mc.path.getParameter("ssel"), '.', mc.codes);
        mc.codes.push_back(mc.path.getParameter("csib"));
        for (const std::string& code : mc.codes) mc.items.emplace_back(code);
        mc.withEntry = true;
        mc.nodes = {"1.2.7"};
        // level and classObject are plain pointers into the objects owned by this fixture, so mc
        // must not be used after the fixture is gone.
        mc.level = {node.get()};
        mc.classObject = classObject.get();
    }
    std::unique_ptr<tqlquery::Object> classObject;
    std::unique_ptr<tqlquery::Object> node;
    nodeclass_pages::MassConfig mc;
};

// The last path element 3 asks for the deletion; the same template with 2 is the editing page.
const char* const kLogDelete =
    "path=1.2.6.9.3&nodeclass=1.1.60&ssel=.G1agentchecks.G1log&csib=C1syslog";

TEST_F(NodeClassNames, TheWalkReachesTheNamedTemplateEvenWhenNoNodeHasItAnyMore) {
    TemplateFixture with(kLogDelete);
    EXPECT_EQ(nodeclass_pages::walk_to_template(with.mc).id(), "60.4");
    // The walk also moves level down from the nodes to the objects found at the template's place:
    // one check here, none when the node has lost it. The template itself comes from the class
    // configuration and is found in both cases.
    EXPECT_EQ(with.mc.level.size(), 1u);
    TemplateFixture without(kLogDelete, false);
    EXPECT_EQ(nodeclass_pages::walk_to_template(without.mc).id(), "60.4");
    EXPECT_TRUE(without.mc.level.empty());
}

// The cases differ from the configuration in one point each: another check name, a star where the
// group is named, a check code for a group, and a further group below log that is not there.
TEST_F(NodeClassNames, AConfigurationThatNoLongerMatchesThePathIsTheConsistencyPage) {
    for (const char* query :
         {"path=1.2.6.9.3&nodeclass=1.1.60&ssel=.G1agentchecks.G1log&csib=C1other",
          "path=1.2.6.9.3&nodeclass=1.1.60&ssel=.G1agentchecks.G*&csib=C1syslog",
          "path=1.2.6.9.3&nodeclass=1.1.60&ssel=.G1agentchecks.C1log&csib=C1syslog",
          "path=1.2.6.9.3&nodeclass=1.1.60&ssel=.G1agentchecks.G1log.G1deeper&csib=C1syslog"}) {
        EXPECT_EXIT(
            {
                if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
                TemplateFixture f(query);
                (void)nodeclass_pages::walk_to_template(f.mc);
            },
            ::testing::ExitedWithCode(1), "")
            << query;
    }
    // X is neither a group nor a check code. That is a malformed request and not a changed
    // configuration, so it is thrown and can be caught without a child process.
    TemplateFixture unknown("path=1.2.6.9.3&nodeclass=1.1.60&ssel=.G1agentchecks.X1log&csib=C1s");
    EXPECT_THROW(nodeclass_pages::walk_to_template(unknown.mc), error::EFatal);
}

TEST_F(NodeClassNames, ATemplateWithoutChecksCannotBeEditedButCanBeDeleted) {
    TemplateFixture f("path=1.2.6.9.2&nodeclass=1.1.60&ssel=.G1agentchecks.G1log&csib=C1syslog",
                      false);
    // Starts as true so that the test sees the page clear it: the notice is drawn without the
    // class frame.
    bool framed = true;
    const std::string out = html(nodeclass_pages::template_pages(f.mc, framed));
    EXPECT_FALSE(framed);
    EXPECT_TRUE(contains(out, "No checks based on this template!")) << out;
    EXPECT_TRUE(contains(out, "has been set up based on this template.  With no actual")) << out;

    // The deletion stays in the class frame, which the mass configuration
    // draws around it.
    TemplateFixture d(kLogDelete, false);
    const std::string confirm = html(nodeclass_pages::template_pages(d.mc, framed));
    EXPECT_TRUE(contains(confirm, "value=\"60.4\" name=\"delobjects\"")) << confirm;
}

TEST_F(NodeClassNames, ALogTemplateLosesItsConfigurationInsteadOfBeingDeleted) {
    comquery::grantWrites(true);
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        if (isLayoutLoad(seen)) return layoutAnswer("NodeClassCheckConfig");
        if (seen.kind == "update") return updated();
        if (seen.kind == "delete") return erased();
        return emptyAnswer();
    };
    // The same deletion request twice: syslog under agentchecks > log must lead to an update, the
    // group agentchecks to a real delete. The second query has no ssel, so its path is csib alone.
    for (const auto& [query, kind] :
         {std::pair<const char*, const char*>{kLogDelete, "update"},
          {"path=1.2.6.9.3&nodeclass=1.1.60&csib=G1agentchecks", "delete"}}) {
        server.clear();
        // The form fields are global, so those posted in the first round would otherwise still be
        // there in the second.
        cgi::formFields().clear();
        // This fixture serves only to find the template's id. The walk changes level, so the page
        // gets the fresh fixture g.
        TemplateFixture f(query);
        const std::string id = nodeclass_pages::walk_to_template(f.mc).id();
        TemplateFixture g(query);
        post("delobjects", id);
        post("versions", "5.1");
        bool framed = false;
        const std::string target =
            redirectOf([&] { nodeclass_pages::template_pages(g.mc, framed); });
        EXPECT_TRUE(contains(target, "path=1.2.6.9&")) << target;
        // A single write and no query before it: the page works from the objects it was given and
        // the posted id.
        ASSERT_EQ(server.kinds(), (std::vector<std::string>{kind})) << query;
        EXPECT_EQ(server.log.front().id, id);
        if (std::string(kind) == "update") {
            ASSERT_EQ(server.log.front().properties.size(), 1u);
            EXPECT_EQ(server.log.front().properties.front()->name, "hasConfiguration");
            // Starts as true, so the check below holds only if false was really decoded from the
            // update.
            bool value = true;
            tql::decode(*server.log.front().properties.front(), 1, value);
            EXPECT_FALSE(value);
        }
    }
}

}  // namespace
