// The promotion of checks into a node class against a fake server that
// plays the node class engine: it answers the class choice and the
// confirmation, numbers what the promotion creates, and links the promoted
// checks to their configurations after some polls, to a derived class, to
// a class in conflict, or never.
#include "cgi/nodeconfig/promotion.h"

#include <map>
#include <set>
#include <sstream>

#include "cgi/nodeconfig/selection_action.h"
#include "common/errors.h"
#include "tests/cgi/nodeconfig/nodeconfig_support.h"
#include "tql/value_codec.h"

namespace {

using namespace nodeconfigtest;

// The server marks what it computes (bit 19): never an override.
constexpr uint32_t kComputedRef = 7 | 0x80000;
constexpr uint32_t kComputedBool = 1 | 0x80000;

// The page of the class choice and the confirmation, five levels deep. Tests that run the
// promotion itself take kBulk.child(2), whose path is 1.2.2.4.10.2. The ids of node and chkroot
// are the ones nodeTree() gives its Node and its CheckGroup, so they must change together.
const cgi::pagepath kBulk = cgi::pagepath::fromQuery("path=1.2.2.4.10&node=1.30&chkroot=1.32");

// The classes: 5.1 "Servers" in the root domain, 5.2 "Web" derived from
// it, 5.3 "Other" unrelated; the node is in 5.2.
O classTree(bool withAutoPromote = false) {
    O root("Domain", "1.1");
    root.text("name", "root");
    O servers("NodeClass", "5.1");
    servers.text("longLabel", "Servers").ids("inheritsFrom", {}).boolean("autoPromote", false);
    O web("NodeClass", "5.2");
    web.text("longLabel", "Web").ids("inheritsFrom", {"5.1"}).boolean("autoPromote", false);
    O other("NodeClass", "5.3");
    other.text("longLabel", "Other")
        .ids("inheritsFrom", {})
        .flags(4)
        .boolean("autoPromote", withAutoPromote);
    root.child(std::move(servers)).child(std::move(web)).child(std::move(other));
    return root;
}

// The fake keeps state between requests: creates number themselves and record their id by tag, and
// the later polls read those records to say what a check is linked to. A test fills links,
// selected and lostInPoll before it renders the page, and reads polls and configByTag afterwards.
struct FakeEngine {
    // Per promoted check: its sibling name, the polls after which the
    // server links it, and to what: "" its own configuration, else an id.
    struct Link {
        // Serves as the check's siblingName in nodeTree() and as the key into configByTag, so it
        // must equal the tag the promotion writes when it creates the configuration.
        std::string tag;
        // The link shows once polls exceeds this number: 0 links at the first poll, 2 at the
        // third.
        int afterPolls;
        std::string to;
    };
    // Keyed by check id. The map's order is also the order in which nodeTree() lists the checks,
    // and so bears on the order of the expected writes.
    std::map<std::string, Link> links;
    // Starts with cpu because the answer for class 5.1 already holds its configuration 6.3. The
    // other tags are entered by answer() when a create brings them.
    std::map<std::string, std::string> configByTag{{"cpu", "6.3"}};
    // Ids left out of the poll answers although nodeTree() may still list them, as if the check
    // had been deleted after its configuration was built.
    std::set<std::string> lostInPoll;
    // Ids that nodeTree() may list; an id must also be in links to appear. One that is posted but
    // listed in neither, such as 1.30.6, is reported as a lost check configuration.
    std::set<std::string> selected;
    // Counts over the whole test and is not reset by a reload, so afterPolls is measured from the
    // first request.
    int polls = 0;
    int nextId = 1;
    bool refuseCreates = false;

    // The first matching test wins, so the order matters: exact patterns and narrow conditions
    // stand before the broad substring tests, and the last return takes every select that nothing
    // above recognised. A new case must go above any test that would also match it.
    protocol::BerValue* answer(const Seen& seen) {
        if (seen.kind == "create") {
            if (refuseCreates) return refusal(5, {"Specified class not allowed"});
            // Every accepted create uses up a number, those of rules included. The disk
            // configuration becomes 8.1 and its copied rule 8.2, so the ids depend on the order of
            // the creates.
            const std::string id = "8." + std::to_string(nextId++);
            // A create without a tag property, such as that of a LogCheckRule, leaves the map as
            // it is.
            for (const protocol::Property* p : seen.properties) {
                if (p->name == "tag") configByTag[test::dumpValue(p->data.get())] = id;
            }
            return created(id);
        }
        if (seen.kind == "update") return updated();
        if (seen.kind == "delete") return erased();
        const std::string root = seen.roots.empty() ? "" : seen.roots.front();
        // The disk check's rule points at check 1.30.4. This is the dependency that pulls the swap
        // check into the promotion although no test posts it.
        if (seen.pattern == pattern("Check > LogCheckRule[destination]")) {
            O check("Check", "1.30.1");
            check.child(O("LogCheckRule", "1.30.1.1").ref("destination", "1.30.4"));
            return selectAnswer(std::move(check));
        }
        // Class 5.2 inherits from 5.1, so both are offered as targets and 5.3 is not.
        if (seen.pattern == pattern("Node[nodeClasses]")) {
            return selectAnswer(O("Node", "1.30").ids("nodeClasses", {"5.2"}));
        }
        if (contains(seen.pattern, "autoPromote")) return selectAnswer(classTree());
        // Matches any remaining select rooted at the node, whatever its pattern, so the exact
        // patterns above must be tested first.
        if (root == "1.30") return selectAnswer(nodeTree());
        // What class 5.1 holds before the promotion: the group 6.2, tagged like the node's check
        // group, and in it the cpu configuration 6.3 with version c1 and rule 6.4. That is why the
        // promotion test expects updates of 6.1, 6.2 and 6.3 and a delete of 6.4, with no create
        // for cpu.
        if (root == "5.1" && contains(seen.pattern, "NodeClassNodeConfig")) {
            O rule("LogCheckRule", "6.4");
            O cpu("NodeClassCheckConfig", "6.3");
            cpu.text("tag", "cpu").boolean("forAll", false).version("c1").child(std::move(rule));
            O groupConfig("NodeClassCheckGroupConfig", "6.2");
            groupConfig.text("tag", "agentchecks").boolean("forAll", false).child(std::move(cpu));
            return selectAnswer(
                O("NodeClass", "5.1")
                    .child(O("NodeClassNodeConfig", "6.1").child(std::move(groupConfig))));
        }
        if (seen.pattern == pattern("NodeClassCheckConfig > LogCheckRule[destination]")) {
            // The copy of the disk check's rule still points at the node.
            if (root != configByTag["disk"]) return emptyAnswer();
            O config("NodeClassCheckConfig", root);
            config.child(O("LogCheckRule", "8.50").ref("destination", "1.30.4"));
            return selectAnswer(std::move(config));
        }
        if (seen.pattern == pattern(".$! > (LogCheckRule | LogCheckRuleComment       | Plan)")) {
            // Raised before the comparison below. For afterPolls 2, the polls counted 1 and 2
            // still answer null and the one counted 3 answers the link.
            ++polls;
            std::vector<O> checks;
            for (const std::string& id : seen.roots) {
                // A lost check is missing from the answer altogether, unlike an unlinked one,
                // which comes back with a null inherits.
                if (lostInPoll.count(id) != 0) continue;
                O check("Check", id);
                const auto link = links.find(id);
                if (link == links.end() || polls <= link->second.afterPolls) {
                    check.null("inherits", kComputedRef);
                } else {
                    // Looked up at poll time, since the id of a created configuration is not known
                    // until the promotion has sent its create.
                    const std::string to =
                        link->second.to.empty() ? configByTag[link->second.tag] : link->second.to;
                    check.typed("inherits", kComputedRef, to);
                }
                if (id == "1.30.1") {
                    // An override and an own rule to drop once linked.
                    check.text("description", "own").typed("anyOverridden", kComputedBool, true);
                    check.child(O("LogCheckRule", "1.30.1.1"));
                }
                checks.push_back(std::move(check));
            }
            return selectAnswer(std::move(checks));
        }
        if (contains(seen.pattern, "NodeClassConflict")) {
            // The load check's configuration conflicts with class 5.3's.
            O domain("Domain", "1.2");
            // Pairs the load check's new configuration with 9.8, the id that the load check's link
            // names in the promotion test. The answer is held back unless the pattern mentions
            // check 1.30.5, so queries about other checks find no conflict.
            domain.child(O("NodeClassConflict", "7.1")
                             .ids("classConfigObjects", {configByTag["load"], "9.8"}));
            if (seen.pattern.find("1.30.5") == std::string::npos) return emptyAnswer();
            return selectAnswer(std::move(domain));
        }
        if (contains(seen.pattern, "inheritsFrom")) return selectAnswer(classTree());
        // The owner of a configuration: root > class > ... > item.
        const std::string owner = contains(seen.pattern, "9.9") ? "5.2" : "5.3";
        // For a pattern naming 9.9 the owner is class 5.2, derived from the chosen 5.1, and the
        // swap check counts as moved. For any other id, such as 9.8, it is the unrelated 5.3,
        // which makes the load check a conflict.
        return selectAnswer(
            O("Domain", "1.1")
                .child(O("NodeClass", owner)
                           .child(O("NodeClassNodeConfig", "6.9").child(O("X", "9.9")))));
    }

    O nodeTree() {
        O group("CheckGroup", "1.32");
        group.text("siblingName", "agentchecks");
        // A check needs an entry in both links and selected to be listed, so a test can script a
        // link without showing the check on the node.
        for (const auto& [id, link] : links) {
            if (selected.count(id) == 0) continue;
            O check("Check", id);
            // The type of checkType has its top bit set, the one writes() shows as a trailing "^".
            // The expected create and update carry "checkType=3" without that mark, so the value
            // must be written without the bit.
            check.tag(0)
                .text("siblingName", link.tag)
                .text("treeLabel", link.tag)
                .text("description", "desc of " + link.tag)
                .null("agentRescan", 9)
                .enumeration("checkType", 0x10012 | 0x80000000u, 3);
            // The same rule as in the dependency answer. Its copy is expected as "create 8.1
            // LogCheckRule destination=1.30.4", still with the node's own destination.
            if (id == "1.30.1")
                check.child(O("LogCheckRule", "1.30.1.1").ref("destination", "1.30.4"));
            group.child(std::move(check));
        }
        O node("Node", "1.30");
        node.child(std::move(group));
        return node;
    }
};

class Promotion : public NodeConfigTest {
  protected:
    void SetUp() override {
        NodeConfigTest::SetUp();
        // The 3 bounds the polls of one request, which the promotion test counts exactly. The
        // setting is reached by reference and outlives the test, so TearDown() puts the default
        // back.
        nodeconfig::promotion_wait() = nodeconfig::promotion_wait_t{3, 0};
        server.handler = [this](const Seen& seen) { return engine.answer(seen); };
    }
    void TearDown() override {
        nodeconfig::promotion_wait() = nodeconfig::promotion_wait_t{};
        NodeConfigTest::TearDown();
    }
    // The page that the answer's Refresh header names.
    static cgi::pagepath reloaded() {
        std::ostringstream headers;
        cgi::thePage.writeHeaders(headers, kBulk);
        const std::string text = headers.str();
        const std::string lead = "; URL=index.cgi?";
        const std::size_t at = text.find(lead);
        // Without a Refresh header the result is a default path, which the caller's check of the
        // depth is there to catch.
        if (at == std::string::npos) return cgi::pagepath();
        const std::size_t from = at + lead.size();
        // The query ends at the header's line end. Were there no '\r', the length would run past
        // the text and substr would stop at its end.
        return cgi::pagepath::fromQuery(text.substr(from, text.find('\r', from) - from));
    }
    // One line for each logged request other than a select, in the order sent: kind, id, version,
    // then name=value pairs. For a create the id is the parent's and the version holds the class
    // name, as in "create 8.1 LogCheckRule destination=1.30.4".
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const Seen& s : server.log) {
            if (s.kind == "select") continue;
            // An empty version still leaves its separating space, hence expected lines such as
            // "update 6.1 " with a blank at the end.
            std::string line = s.kind + " " + s.id + " " + s.version;
            for (const protocol::Property* p : s.properties) {
                line += " " + p->name + "=" + test::dumpValue(p->data.get());
                // Marks a property whose type has the top bit set, which is how an override given
                // back to inheritance shows in the log.
                if ((p->type & 0x80000000u) != 0) line += "^";
            }
            out.push_back(line);
        }
        return out;
    }
    FakeEngine engine;
};

TEST_F(Promotion, ClassChoiceOffersTheNodesEffectiveClasses) {
    post("to_class", "yes");
    post("sel", "1.30.1");
    const std::string out = html(nodeconfig::node_check_selection_action(kBulk));
    EXPECT_TRUE(contains(out,
                         "To which NodeClass do you want to move the configuration of the one "
                         "selected check?"))
        << out;
    // The node's class and its ancestor, parents first; never the
    // unrelated class.
    EXPECT_TRUE(inOrder(out, {"Servers", "value=\"5.1\"", "Web", "value=\"5.2\""})) << out;
    EXPECT_FALSE(contains(out, "Other"));
    EXPECT_TRUE(contains(out, "value=\"1.30.1\" name=\"sel\"")) << out;
    EXPECT_TRUE(contains(out, "value=\"yes\" name=\"to_class\"")) << out;
    EXPECT_TRUE(contains(out, "action=\"index.cgi?path=1.2.2.4.10&amp;")) << out;
    // Both selects travel together.
    ASSERT_FALSE(server.batches.empty());
    // Two requests were waiting at the session's first read, so the page sent both before it
    // awaited either answer. Awaiting the first one early would give 1 here.
    EXPECT_EQ(server.batches.front(), 2u);
}

// With a class posted beside to_class, the same page asks for confirmation instead of offering the
// choice.
TEST_F(Promotion, ConfirmationWarnsOfDependenciesAndConflicts) {
    post("to_class", "yes");
    post("class", "5.1");
    for (const char* id : {"1.30.1", "1.30.2"}) post("sel", id);
    // Replaces the engine's handler for this test and passes what it does not match on to it,
    // among others the rule query that brings in check 1.30.4.
    server.handler = [this](const Seen& seen) -> protocol::BerValue* {
        if (seen.pattern == pattern("Domain*[name] > NodeClass[longLabel]{id=\"5.1\"}")) {
            EXPECT_EQ(seen.roots, std::vector<std::string>{"1.2"});
            return selectAnswer(
                O("Domain", "1.2")
                    .child(O("Domain", "1.1")
                               .text("name", "root")
                               .child(O("NodeClass", "5.1").text("longLabel", "Servers"))));
        }
        if (contains(seen.pattern, "inherits")) {
            // Three checks come back for two posted ones, the third being the dependency 1.30.4.
            // Check 1.30.2 inherits from 9.8, which the next answer places in class 5.3; that
            // leads to the warning about an unrelated class.
            std::vector<O> checks;
            checks.push_back(
                std::move(O("Check", "1.30.1").text("longLabel", "disk").null("inherits", 7)));
            checks.push_back(
                std::move(O("Check", "1.30.2").text("longLabel", "cpu").ref("inherits", "9.8")));
            checks.push_back(
                std::move(O("Check", "1.30.4").text("longLabel", "swap").null("inherits", 7)));
            return selectAnswer(std::move(checks));
        }
        if (contains(seen.pattern, "NodeClassNodeConfig")) {
            O item("NodeClassCheckConfig", "9.8");
            item.text("tag", "cpu").boolean("forAll", false).boolean("final", false);
            return selectAnswer(
                O("Domain", "1.1")
                    .child(O("NodeClass", "5.3")
                               .text("longLabel", "Other")
                               .child(O("NodeClassNodeConfig", "6.7")
                                          .child(O("NodeClassCheckGroupConfig", "6.8")
                                                     .text("tag", "agentchecks")
                                                     .boolean("forAll", false)
                                                     .child(item)))));
        }
        return engine.answer(seen);
    };
    const std::string out = html(nodeconfig::node_check_selection_action(kBulk));
    EXPECT_TRUE(contains(out, "Please confirm")) << out;
    EXPECT_TRUE(contains(out,
                         "You have chosen to promote the current settings of all of the 2 "
                         "selected checks, making them part of the configuration of the "
                         "NodeClass Servers."))
        << out;
    EXPECT_TRUE(contains(out,
                         "This will affect all other Nodes belonging to the NodeClass Servers "
                         "all across the Kelvun installation."));
    EXPECT_TRUE(contains(out,
                         "Warning: 1 check(s) will be moved to the NodeClass due to "
                         "dependencies."));
    EXPECT_TRUE(contains(out,
                         "Warning: One or more of the selected checks already belong to an "
                         "unrelated NodeClass, proceeding will also make them belong to "
                         "Servers, immediately causing a conflict between the two "
                         "NodeClasses."));
    EXPECT_TRUE(inOrder(out, {"cpu", "already belongs to", "tree_nodeclass.png", "Other"})) << out;
    EXPECT_TRUE(contains(out, "Do you want to proceed?"));
    // The extended selection and the class travel on to 1.2.2.4.10.2.
    EXPECT_TRUE(inOrder(out, {"value=\"1.30.1\" name=\"sel\"", "value=\"1.30.2\" name=\"sel\"",
                              "value=\"1.30.4\" name=\"sel\"", "value=\"5.1\" name=\"class\""}))
        << out;
    EXPECT_TRUE(contains(out, "action=\"index.cgi?path=1.2.2.4.10.2&amp;")) << out;
}

// Runs the promotion over two requests. The first builds the configurations and uses up its three
// polls, with mem still unlinked; the second is the reload, which has to finish from the URL's
// parameters alone.
TEST_F(Promotion, PromotesWaitsForTheEngineAndReports) {
    comquery::grantWrites(true);
    engine.links = {
        {"1.30.1", {"disk", 0, ""}},     // linked at the first poll
        {"1.30.2", {"cpu", 2, ""}},      // after two more polls
        {"1.30.3", {"mem", 99, ""}},     // never: the bound
        {"1.30.4", {"swap", 0, "9.9"}},  // to a class derived from the chosen one
        {"1.30.5", {"load", 0, "9.8"}},  // to a class in conflict
        {"1.30.7", {"gone", 0, ""}},     // vanishes while waiting
    };
    engine.selected = {"1.30.1", "1.30.2", "1.30.3", "1.30.4", "1.30.5", "1.30.7"};
    engine.lostInPoll = {"1.30.7"};
    post("class", "5.1");
    // The posted ids differ from the selected ones on purpose: 1.30.6 is posted but not in the
    // node's tree, and 1.30.4 is in the tree but not posted, so it can come in through the disk
    // check's rule alone.
    for (const char* id : {"1.30.1", "1.30.2", "1.30.3", "1.30.5", "1.30.6", "1.30.7"}) {
        post("sel", id);
    }
    const std::string out = html(nodeconfig::node_check_selection_action(kBulk.child(2)));

    // The configurations: the disk check's created with its rule copied,
    // the existing cpu configuration updated and its rule replaced.
    const std::vector<std::string> w = writes();
    const std::vector<std::string> build = {
        "update 6.1 ",
        "update 6.2 ",
        "create 6.2 NodeClassCheckConfig checkType=3 description=desc of disk siblingName=disk "
        "treeLabel=disk forAll=false tag=disk hasConfiguration=true treeLabel=disk longLabel=disk "
        "checkType=3",
        "create 8.1 LogCheckRule destination=1.30.4",
        "update 6.3 c1 checkType=3 description=desc of cpu siblingName=cpu treeLabel=cpu "
        "hasConfiguration=true",
        "delete 6.4 v",
    };
    // More writes follow the build, such as those that clear overrides, so the log may be longer.
    // The assertion also ends the test before the loop could index past the end.
    ASSERT_GE(w.size(), build.size()) << ::testing::PrintToString(w);
    for (std::size_t i = 0; i < build.size(); ++i) {
        // Compares the beginning of each line, so properties written after the listed ones do not
        // matter, but order and values up to there do.
        EXPECT_EQ(w[i].substr(0, build[i].size()), build[i]) << i << ": " << w[i];
    }
    // The mem check is not linked within the request's polls: the page
    // says it waits, and reloads itself with what it waits for.
    EXPECT_TRUE(contains(out, "Promotion in progress")) << out;
    EXPECT_TRUE(contains(out,
                         "Waiting for the server to link 1 check to it; this page reloads "
                         "itself until the server has done so."))
        << out;
    EXPECT_FALSE(contains(out, "Successfully moved")) << out;
    const cgi::pagepath again = reloaded();
    // The path 1.2.2.4.10.2 has six parts, so the reload returns to the promotion step and not to
    // the confirmation.
    ASSERT_EQ(again.depth(), 6) << again.getParameter("linking");
    // Each waiting check travels as its id, "=" and the id of its new configuration, so the next
    // request need not look up or build the configuration again.
    EXPECT_EQ(again.getParameter("linking"), "1.30.3=" + engine.configByTag["mem"]);
    EXPECT_EQ(again.getParameter("class"), "5.1");
    EXPECT_EQ(again.getParameter("node"), "1.30");
    // SetUp() sets the refresh to 60, so the waiting page must have shortened it itself.
    EXPECT_EQ(cgi::thePage.refresh(), 1);
    // Three polls in the first request.
    EXPECT_EQ(engine.polls, 3);
    // The disk check's override cleared (inherited again) and its own rule
    // dropped.
    bool cleared = false;
    bool dropped = false;
    for (const std::string& line : w) {
        cleared = cleared || line == "update 1.30.1 v description=own^";
        dropped = dropped || line == "delete 1.30.1.1 v";
    }
    EXPECT_TRUE(cleared) << ::testing::PrintToString(w);
    EXPECT_TRUE(dropped) << ::testing::PrintToString(w);

    // Reloaded as the browser does, no form posted, the page asks for the
    // mem check alone and waits on; linked at last, the report holds what
    // every request found.
    engine.links["1.30.3"].afterPolls = 4;
    // Collects the roots of every poll of the reload. Three polls are already counted and
    // afterPolls is now 4, so the fourth finds mem unlinked and the fifth finds it linked: two
    // polls, each asking for 1.30.3 alone.
    std::vector<std::string> asked;
    server.handler = [&](const Seen& seen) {
        if (seen.pattern == pattern(".$! > (LogCheckRule | LogCheckRuleComment       | Plan)"))
            asked.insert(asked.end(), seen.roots.begin(), seen.roots.end());
        return engine.answer(seen);
    };
    // A browser's reload posts nothing, so class, selection and earlier results must come from the
    // parameters in the path.
    cgi::formFields().clear();
    const std::string done = html(nodeconfig::node_check_selection_action(again));
    // Linked at the second poll of the reload.
    EXPECT_EQ(asked, (std::vector<std::string>{"1.30.3", "1.30.3"}));
    EXPECT_TRUE(contains(done, "Promotion failed")) << done;
    // The four are disk, cpu, swap and, after the reload, mem. The load check is in conflict,
    // 1.30.6 has no configuration to copy and 1.30.7 vanished. Successes and failures share one
    // report, so the title says failed although four checks were moved.
    EXPECT_TRUE(contains(done, "Successfully moved configuration of 4 checks into NodeClass."))
        << done;
    EXPECT_TRUE(contains(done, "Lost check conf: &quot;1.30.6&quot;")) << done;
    EXPECT_TRUE(contains(done, "Lost check: &quot;1.30.7&quot;")) << done;
    EXPECT_TRUE(contains(done, "NodeClass conflict")) << done;
    EXPECT_FALSE(contains(done, "Promotion in progress")) << done;
    // Nothing is built again.
    for (std::size_t i = w.size(); i < writes().size(); ++i) {
        EXPECT_EQ(writes()[i].rfind("create", 0), std::string::npos) << writes()[i];
    }
}

// A reloaded waiting page whose parameters were tampered with ends as a
// bad request does, before anything is asked or written.
TEST_F(Promotion, AReloadWithBadParametersAsksNothing) {
    // Granted so that a missing form token cannot be the reason for the exception.
    comquery::grantWrites(true);
    const std::string base = "path=1.2.2.4.10.2&node=1.30&chkroot=1.32&class=5.1";
    // One malformed value for each case: no configuration id, a quote in the configuration id, a
    // check id that is no id, a moved count that is no number, an error entry without an id, and a
    // class with a quote and a brace.
    for (const char* bad :
         {"&linking=1.30.3", "&linking=1.30.3=x%22y", "&linking=a=8.1",
          "&linking=1.30.3=8.1&moved=z", "&linking=1.30.3=8.1&errors=not-an-id%20text",
          "&linking=1.30.3=8.1&class=5.1%22%7D"}) {
        server.log.clear();
        cgi::pagepath page = cgi::pagepath::fromQuery(base + bad);
        EXPECT_THROW(nodeconfig::node_check_selection_action(page), error::Exception) << bad;
        // Selects are logged too, so an empty log proves that the parameters were checked before
        // the first request went out.
        EXPECT_TRUE(server.log.empty()) << bad;
    }
}

TEST_F(Promotion, ARefusalWhileBuildingStopsWithItsBox) {
    comquery::grantWrites(true);
    engine.refuseCreates = true;
    engine.links = {{"1.30.1", {"disk", 0, ""}}};
    engine.selected = {"1.30.1"};
    post("class", "5.1");
    post("sel", "1.30.1");
    const std::string out = html(nodeconfig::node_check_selection_action(kBulk.child(2)));
    EXPECT_TRUE(contains(out, "Promotion failed")) << out;
    EXPECT_TRUE(contains(out, "Specified class not allowed")) << out;
    // The refused create ends the request before the waiting starts, since no configuration exists
    // that the check could be linked to.
    EXPECT_EQ(engine.polls, 0);
}

// The check and the class are set up as for a promotion that would go ahead; what is missing is
// the grant, which SetUp() withholds. Selects may still be sent, as writes() leaves them out.
TEST_F(Promotion, WithoutTheFormTokenNothingIsWritten) {
    engine.links = {{"1.30.1", {"disk", 0, ""}}};
    engine.selected = {"1.30.1"};
    post("class", "5.1");
    post("sel", "1.30.1");
    EXPECT_THROW(nodeconfig::node_check_selection_action(kBulk.child(2)), error::EFatal);
    EXPECT_TRUE(writes().empty());
}

}  // namespace
