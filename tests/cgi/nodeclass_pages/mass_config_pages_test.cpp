// The pages of 1.2.6.9 from the first query to the widget: the tree page
// with its path and group rows and the entries it hands to the row
// builders, and template creation with the configuration objects it makes
// first (a second visit makes none), against a scripted peer.
#include <gtest/gtest.h>

#include "cgi/nodeclass/pages/nodeclass_pages.h"
#include "cgi/request.h"
#include "protocol/messages_query.h"
#include "tests/cgi/config/config_support.h"

namespace {

using configtest::compact;
using configtest::count;
using configtest::has;
using configtest::hrefs;
using configtest::O;
using nodeclasstest::klass;

cgi::pagepath at(const std::string& query) { return cgi::pagepath::fromQuery(query); }

// The chain of domains over the class: 1.1 on top, 1.2 (the domain the tests log in at, see the
// first query's root) below it, and class 5.1 under that. Its name, Servers, is what the page
// title is checked for.
O hierarchyAnswer() {
    O root("Domain", "1.1");
    root.child(O("Domain", "1.2").child(klass("5.1", "Servers")));
    return root;
}

// Puts the nodes directly below domain 1.2 in the order given. That order matters to the scripts:
// {"3.1", "3.2"} makes the page ask for 3.1 with serial 4 and for 3.2 with serial 5.
O nodesAnswer(std::initializer_list<const char*> ids) {
    O domain("Domain", "1.2");
    for (const char* id : ids) domain.child(O("Node", id));
    return domain;
}

// The siblingName is the key that ties a check to its twins on other nodes, to the tag of a class
// configuration and to a code such as C1cpu. The label is for display, so a test that needs a
// match must get the sibling name right.
O check(const std::string& id, const std::string& sibling, const std::string& label) {
    O o("Check", id);
    o.text("siblingName", sibling).text("treeLabel", label).boolean("isSpecialArrayEntry", false);
    return o;
}

// Same shape as check(), but the class name makes it a group row on the tree page, with a link
// that extends ssel, instead of an entry for the row builder.
O group(const std::string& id, const std::string& sibling, const std::string& label) {
    O o("CheckGroup", id);
    o.text("siblingName", sibling).text("treeLabel", label).boolean("isSpecialArrayEntry", false);
    return o;
}

class MassConfigPages : public configtest::PageTest {
  protected:
    // Form fields and the write grant live outside the fixture object, so each test sets both to a
    // known state instead of relying on what ran before it.
    void SetUp() override {
        PageTest::SetUp();
        cgi::formFields().clear();
        comquery::grantWrites(true);
    }
    // The hooks must be reset here: the tests install lambdas that hold references to their own
    // local vectors, and those are gone once the test body has returned.
    void TearDown() override {
        comquery::grantWrites(false);
        nodeclass_pages::hooks() = nodeclass_pages::NodeClassPageHooks{};
        PageTest::TearDown();
    }
    // The id given here is the one the page uses as parent for its next create. With
    // answerCreate(6, "6.1") the following request reads "below 6.1".
    void answerCreate(int32_t serial, const std::string& id) {
        auto* a = new protocol::CreateResp;
        a->newId = id;
        a->newVersion = "1";
        peer.answer(serial, a);
    }
    // The answer that the login's domain holds the class 5.1: the first
    // question of every visit.
    void answerHeld(int32_t serial) {
        answer(serial, O("Domain", "1.2").child(O("NodeClass", "5.1")));
    }
    // The class names of the creates sent since the last call, with their
    // parents.
    std::vector<std::string> creates() {
        // Messages that are not requests, and requests that are not creates, are passed over, so
        // the list keeps the order of the creates alone. A caller that wants a clean start for a
        // second visit has to call this after the first one.
        std::vector<std::string> out;
        for (const auto& message : peer.sent()) {
            const auto* request = dynamic_cast<const protocol::Request*>(message.get());
            if (request == nullptr) continue;
            if (const auto* c = dynamic_cast<const protocol::CreateReq*>(request->req.get())) {
                out.push_back(c->className + " below " + c->parentId);
            }
        }
        return out;
    }
};

// Two nodes share the group apps and the check cpu, while agentchecks is on 3.1 alone. The script
// therefore exercises a full row, a dimmed row and an entry merged from two nodes in one page.
TEST_F(MassConfigPages, TheTreePageShowsThePathTheGroupsAndHandsOnTheChecks) {
    // Sizes and flags are copied out of the hook's arguments, so the test can inspect them after
    // the page call has returned.
    struct Seen {
        char letter;
        std::size_t entries;
        std::size_t checks;
        bool configured;
    };
    std::vector<Seen> seen;
    nodeclass_pages::hooks().allChecks = [&seen](cgi::optiontree&, const cgi::pagepath&,
                                                 EquivSetMap& entries, char letter,
                                                 std::list<std::string>& codes,
                                                 cgi::SelectionCheckBox*, const tqlquery::Object*,
                                                 ClassCheckContext& context) {
        // The query carries no ssel, so the tree stands at its top and there are no selection
        // codes to hand on.
        EXPECT_TRUE(codes.empty());
        EXPECT_EQ(context.nodeCount, 2u);
        // Taking the first entry needs a map that is not empty. Here it holds cpu, the one check
        // in the script; the groups are not among the entries.
        const EquivSet& cpu = entries.begin()->second;
        seen.push_back(Seen{letter, entries.size(), cpu.checks.size(), cpu.classCheck != nullptr});
    };
    // The tag cpu with forAll false matches the nodes' sibling name cpu, which is why classCheck
    // is set and configured comes out true.
    O config = klass("5.1", "Servers");
    config.child(O("NodeClassNodeConfig", "6.1")
                     .child(O("NodeClassCheckConfig", "7.1")
                                .text("tag", "cpu")
                                .boolean("forAll", false)
                                .text("treeLabel", "CPU")));
    // Serials follow the order of the requests: 0 class held, 1 hierarchy, 2 class configuration,
    // 3 node list, 4 and 5 one per node, 6 the query at 1.1. A request added to the page shifts
    // every later number.
    answerHeld(0);
    answer(1, hierarchyAnswer());
    answer(2, std::move(config));
    answer(3, nodesAnswer({"3.1", "3.2"}));
    answer(4, O("Node", "3.1")
                  .child(group("3.1.1", "agentchecks", "Agent checks"))
                  .child(group("3.1.2", "apps", "Apps"))
                  .child(check("3.1.5", "cpu", "CPU")));
    answer(
        5,
        O("Node", "3.2").child(group("3.2.2", "apps", "Apps")).child(check("3.2.5", "cpu", "CPU")));
    answer(6, O("Domain", "1.1"));
    bool framed = false;
    const std::string html =
        compact(nodeclass_pages::nodeclass_mass_config(at("path=1.2.6.9&nodeclass=5.1"), framed));
    EXPECT_TRUE(framed);
    EXPECT_TRUE(has(html, "Checks on all Nodes belonging to Servers")) << html;
    EXPECT_TRUE(has(html, ">2 nodes<"));
    EXPECT_TRUE(has(html, "[Show]"));
    // Apps is on both nodes; Agent checks on one only, dimmed.
    const std::size_t agent = html.find(">Agent checks<");
    const std::size_t apps = html.find(">Apps<");
    ASSERT_NE(agent, std::string::npos);
    ASSERT_NE(apps, std::string::npos);
    EXPECT_LT(agent, apps);
    // Searching backwards from the label finds the nearest grey font tag, which belongs to this
    // row only if it lies after the row's own <tr. The npos test comes first because npos is the
    // largest size and would win the comparison by itself.
    EXPECT_EQ(html.rfind("<font color=\"#999999\">", agent) != std::string::npos &&
                  html.rfind("<font color=\"#999999\">", agent) > html.rfind("<tr", agent),
              true)
        << html;
    // No npos test is needed: the grey tag of the Agent checks row stands earlier in the page, so
    // the search finds at least that one, and it lies before the <tr of the Apps row.
    EXPECT_FALSE(html.rfind("<font color=\"#999999\">", apps) > html.rfind("<tr", apps));
    const auto links = hrefs(html);
    auto linked = [&links](const std::string& part) {
        return std::any_of(links.begin(), links.end(),
                           [&part](const std::string& l) { return has(l, part); });
    };
    EXPECT_TRUE(linked("path=1.1.11&filtermode=all&nodeclasses=5.1"));
    EXPECT_TRUE(linked("ssel=.G1agentchecks"));
    EXPECT_TRUE(linked("ssel=.G1apps"));
    EXPECT_TRUE(has(html, "name=\"depend\""));
    EXPECT_TRUE(has(html, "class=\"gbd\""));
    // Stops the test before seen[0] is read if the hook was never called. One call is expected,
    // for the letter C.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].letter, 'C');
    // cpu on 3.1 and cpu on 3.2 fall into one entry with two checks.
    EXPECT_EQ(seen[0].entries, 1u);
    EXPECT_EQ(seen[0].checks, 2u);
    EXPECT_TRUE(seen[0].configured);
    // Whether the login's domain holds the class first; one node query per
    // node, each awaited before the next was sent.
    const auto sent = sentSelects();
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[0].root, "1.2");
    EXPECT_EQ(sent[0].pattern, pattern("Domain* > NodeClass{id=\"5.1\"}"));
    EXPECT_EQ(sent[4].root, "3.1");
    EXPECT_EQ(sent[5].root, "3.2");
    EXPECT_EQ(sent[6].root, "1.1");
    EXPECT_EQ(sent[6].pattern, pattern("Domain* > NodeClass > .* > .[final]{id in {}}"));
}

// The serial runs on across the three visits, four requests each: 0 to 3, 4 to 7 and 8 to 11. The
// empty answer to the node query is what leads to the paragraph.
TEST_F(MassConfigPages, AClassWithoutNodesShowsTheParagraphOnEverySubPage) {
    int32_t serial = 0;
    for (const char* query :
         {"path=1.2.6.9&nodeclass=5.1", "path=1.2.6.9.1&nodeclass=5.1&csib=C1cpu",
          "path=1.2.6.9.3&nodeclass=5.1&csib=C1cpu"}) {
        // The class query is sent, but its answer is never waited for.
        answerHeld(serial);
        answer(serial + 1, hierarchyAnswer());
        answer(serial + 2, klass("5.1", "Servers"));
        answerNothing(serial + 3);
        serial += 4;
        bool framed = false;
        const std::string html = compact(nodeclass_pages::nodeclass_mass_config(at(query), framed));
        EXPECT_TRUE(has(html, "No Nodes belong to this NodeClasses.")) << query;
        // Four per visit and not 4, 8, 12: the helper reports the selects since it was last
        // called, so it has to be called in each round.
        EXPECT_EQ(sentSelects().size(), 4u);
    }
}

// A class the login's domain does not hold: every page of its
// configuration asks that alone and is the not-allowed page.
TEST_F(MassConfigPages, AClassAboveTheLoginsDomainAsksOnlyWhetherItIsHeld) {
    // Each visit uses up one serial, because the empty answer to the first question ends it with
    // resultnotfound.
    int32_t serial = 0;
    for (const char* query :
         {"path=1.2.6.9&nodeclass=5.1", "path=1.2.6.9&tree=no&nodeclass=5.1",
          "path=1.2.6.9.1&nodeclass=5.1&csib=C1cpu", "path=1.2.6.9.2&nodeclass=5.1&csib=C1cpu",
          "path=1.2.6.9.4&nodeclass=5.1&selection=9.1"}) {
        answerNothing(serial++);
        bool framed = false;
        EXPECT_THROW(nodeclass_pages::nodeclass_mass_config(at(query), framed),
                     errors::resultnotfound)
            << query;
        const auto sent = sentSelects();
        ASSERT_EQ(sent.size(), 1u) << query;
        EXPECT_EQ(sent[0].root, "1.2");
        EXPECT_EQ(sent[0].pattern, pattern("Domain* > NodeClass{id=\"5.1\"}"));
    }
}

// The node 3.1 with its check cpu below agentchecks.
O nodeWithCpu() {
    // Fits the query of the creation test: ssel=.G1agentchecks leads to the group and csib=C1cpu
    // to the check within it.
    O cpu = check("3.1.5", "cpu", "CPU");
    cpu.text("longLabel", "CPU").boolean("active", true);
    O node("Node", "3.1");
    node.child(group("3.1.1", "agentchecks", "Agent checks").child(cpu));
    return node;
}

// The editor's form layout of the class: no groups.
O layoutAnswer() {
    O meta("MetaInfo", "0.1");
    meta.child(O("ClassLayout", "0.2")
                   .text("name", "NodeClassCheckConfig")
                   .text("label", "Check")
                   .text("onDelete", "")
                   .text("onCreate", ""));
    return meta;
}

// The template hangs below group configuration 7.1, the id that the second create was answered
// with. Its own id 0.9 is what the updateFromChecks hook looks for.
O cpuTemplate() {
    O holder("NodeClassCheckGroupConfig", "7.1");
    holder.child(O("NodeClassCheckConfig", "0.9")
                     .flags(2)
                     .text("tag", "")
                     .boolean("forAll", true)
                     .boolean("active", false)
                     .text("treeLabel", "CPU"));
    return holder;
}

TEST_F(MassConfigPages, CreationMakesTheMissingConfigurationsFirstAndOnlyOnce) {
    std::vector<std::size_t> filled;
    nodeclass_pages::hooks().updateFromChecks =
        [&filled](tqlquery::Object& templ, const std::vector<tqlquery::Object*>& checks, int copy) {
            EXPECT_EQ(templ.id(), "0.9");
            EXPECT_EQ(copy, 1);
            filled.push_back(checks.size());
        };
    // On the first visit the class has no NodeClassNodeConfig, so serials 6 and 7 are creates, and
    // the template and layout queries come after them as 8 and 9.
    const std::string query = "path=1.2.6.9.1&nodeclass=5.1&ssel=.G1agentchecks&csib=C1cpu";
    answerHeld(0);
    answer(1, hierarchyAnswer());
    answer(2, klass("5.1", "Servers"));
    answer(3, nodesAnswer({"3.1"}));
    answer(4, nodeWithCpu());
    answer(5, O("Domain", "1.1"));
    answerCreate(6, "6.1");
    answerCreate(7, "7.1");
    answer(8, cpuTemplate());
    answer(9, layoutAnswer());
    bool framed = false;
    cgi::content* page = nullptr;
    try {
        page = nodeclass_pages::nodeclass_mass_config(at(query), framed);
    } catch (const error::Exception& e) {
        FAIL() << e.message();
    }
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(framed);
    // One call with one check, since the single node 3.1 holds cpu once.
    EXPECT_EQ(filled, std::vector<std::size_t>{1});
    // Reading the creates now also clears them away, so the check at the end sees the second visit
    // alone.
    const std::vector<std::string> made = creates();
    EXPECT_EQ(made, (std::vector<std::string>{"NodeClassNodeConfig below 5.1",
                                              "NodeClassCheckGroupConfig below 6.1"}));

    // The second visit finds both and creates nothing.
    O config = klass("5.1", "Servers");
    // The group configuration has to carry the tag agentchecks and forAll false, or it would not
    // match G1agentchecks and would be created again.
    config.child(O("NodeClassNodeConfig", "6.1")
                     .child(O("NodeClassCheckGroupConfig", "7.1")
                                .text("tag", "agentchecks")
                                .boolean("forAll", false)));
    // Eight serials, 10 to 17, instead of ten: the two creates drop out and the template query
    // follows the one at 1.1 directly.
    answerHeld(10);
    answer(11, hierarchyAnswer());
    answer(12, std::move(config));
    answer(13, nodesAnswer({"3.1"}));
    answer(14, nodeWithCpu());
    answer(15, O("Domain", "1.1"));
    answer(16, cpuTemplate());
    answer(17, layoutAnswer());
    try {
        page = nodeclass_pages::nodeclass_mass_config(at(query), framed);
    } catch (const error::Exception& e) {
        FAIL() << e.message();
    }
    EXPECT_TRUE(creates().empty());
}

}  // namespace
