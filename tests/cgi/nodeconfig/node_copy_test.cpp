// The node copy and the domain selector against a scripted server that
// keeps the destination's objects: look-ups by class and sibling name find
// what earlier creates made, so a copy runs request by request as against
// a database. The session's domain is 1.2, its root 1.1; the source node
// 1.30 lies in 1.2, the destination domain is 1.5.
#include "cgi/nodeconfig/node_copy.h"

#include <regex>

#include "cgi/style.h"
#include "common/errors.h"
#include "tests/cgi/nodeconfig/nodeconfig_support.h"
#include "tql/value_codec.h"

namespace {

using namespace nodeconfigtest;

// Store::answer knows the request for the source by comparing patterns with this text, so a change
// to the select in the copy must be made here as well. Its filter keeps only active checks.
const char* const kTreeQuery =
    "Node$! > (CheckGroup!* > Check!${active = true} > (LogCheckRule! | LogCheckRuleComment!    | "
    "CheckAccumulation! | Plan$! > .*!) | Plan$! > .*!)";

// Both are flag bits added to a type number by OR, so one type word carries the kind of value and
// the flag. The tests expect them to be treated differently: the computed status is left out of
// the copy, the inherited address keeps its flag.
constexpr uint32_t kComputed = 0x80000;
constexpr uint32_t kInherited = 0x80000000u;

// The source: node > net group > web group > check "http" > rule "r1", and
// an inactive check the tree select leaves out (so the answer lacks it).
O sourceTree() {
    // The node mixes values that must reach the copy, such as longLabel and address, with some
    // that must not: its label, the four keys, its parent, a computed value and a null. The first
    // copy test checks that list name by name.
    O node("Node", "1.30");
    node.text("name", "src")
        .text("longLabel", "Source")
        .text("label", "secret label")
        .text("keySecret", "k")
        .text("keyPrime", "p")
        .text("keyGenerator", "g")
        .text("keySession", "s")
        .ref("parentId", "1.2")
        .typed("status", 2u | kComputed, 5u)
        .null("agentRescan", 9)
        .typed("address", 6u | kInherited, std::string("10.0.0.1"));
    // The tree is built from the bottom up because each object is moved into its parent. It has to
    // be complete by then, as the local variable is no longer usable afterwards.
    O rule("LogCheckRule", "1.34");
    rule.text("siblingName", "r1").text("pattern", "x");
    O http("Check", "1.33");
    http.text("siblingName", "http").boolean("active", true).integer("frequency", 60);
    http.child(std::move(rule));
    O web("CheckGroup", "1.32");
    web.text("siblingName", "web");
    web.child(std::move(http));
    O net("CheckGroup", "1.31");
    net.text("siblingName", "netchecks");
    net.child(std::move(web));
    node.child(std::move(net));
    return node;
}

// The destination's objects.
struct Store {
    // An entry keeps just what the look-ups ask for. sibling is the name that must match within a
    // parent, and for a node it is the node's name. version counts accepted updates and is sent as
    // "v1", "v2" and so on.
    struct Entry {
        std::string id, parent, className, sibling;
        bool active = true;
        int version = 1;
    };
    std::vector<Entry> entries;
    // Ids run 9.100, 9.101 and onwards, so they cannot clash with the fixed 1.x ids of the domains
    // and the source. A new Store begins at 9.100 again.
    int next = 100;
    // Answers a request before the store does, when it returns an answer.
    std::function<protocol::BerValue*(const Seen&)> inject;

    std::string add(const std::string& parent, const std::string& className,
                    const std::string& sibling, bool active = true) {
        const std::string id = "9." + std::to_string(next++);
        entries.push_back({id, parent, className, sibling, active, 1});
        return id;
    }
    // The pointer leads into the vector, so it is good only until the next add, which may move the
    // entries.
    Entry* find(const std::string& id) {
        for (Entry& e : entries) {
            if (e.id == id) return &e;
        }
        return nullptr;
    }

    // Requests are tried in a fixed order: the test's own inject, the source tree, look-ups by
    // sibling name, creates, updates. What none of them takes gets an empty answer.
    protocol::BerValue* answer(const Seen& seen) {
        // A null from inject means "not mine", and the store goes on as usual. A request that
        // inject answers does not change the entries, so a refused create leaves nothing to be
        // found later.
        if (inject) {
            if (protocol::BerValue* injected = inject(seen)) return injected;
        }
        if (seen.kind == "select" && seen.pattern == pattern(kTreeQuery)) {
            return selectAnswer(sourceTree());
        }
        // Takes the class and the sibling name out of a look-up's pattern. The name part is greedy
        // and the expression is tied to the end, so a name may itself contain quotes or
        // backslashes.
        static const std::regex lookup(R"(>\((\w+)\[active\]\{siblingName \d+ \d+:(.*)\}\)$)");
        std::smatch m;
        if (seen.kind == "select" && std::regex_search(seen.pattern, m, lookup)) {
            const std::string& parent = seen.roots.at(0);
            O answer(parent.rfind("1.", 0) == 0 ? "Domain" : "Object", parent);
            // Tells two cases apart: an unknown parent gives an empty answer, a known parent
            // without a match gives the parent with no children. The destination domain 1.5 is
            // known from the start, other parents only once they were added.
            bool found = parent == "1.5";
            for (const Entry& e : entries) {
                if (e.id == parent) found = true;
            }
            if (!found) return emptyAnswer();
            // A match carries its version and its active state. The copy needs the version for an
            // update, and the state decides in the "cons" mode whether a check may be overwritten.
            for (const Entry& e : entries) {
                if (e.parent == parent && e.className == m[1].str() && e.sibling == m[2].str()) {
                    answer.child(O(e.className, e.id)
                                     .version("v" + std::to_string(e.version))
                                     .boolean("active", e.active));
                }
            }
            return selectAnswer(std::move(answer));
        }
        // In a logged create, version holds the class name and id the parent. A node's name is
        // stored as its sibling name, because the copy later looks nodes up by siblingName.
        if (seen.kind == "create") {
            std::string sibling;
            for (const protocol::Property* p : seen.properties) {
                if (p->name == "siblingName" || (seen.version == "Node" && p->name == "name")) {
                    tql::decode(*p, 6, sibling);
                }
            }
            return created(add(seen.id, seen.version, sibling));
        }
        if (seen.kind == "update") {
            Entry* e = find(seen.id);
            // An update must name the current version, otherwise it is refused with code 3 and
            // changes nothing. An accepted one raises the version: an update naming v1 is answered
            // with v2, and a second one naming v1 is then refused.
            if (e == nullptr || "v" + std::to_string(e->version) != seen.version) return refusal(3);
            ++e->version;
            return updated("v" + std::to_string(e->version));
        }
        return emptyAnswer();
    }
};

class NodeCopy : public NodeConfigTest {
  protected:
    // Writes are granted for each test here; WritesNeedTheRunsToken takes the grant away again.
    // The handler goes through the member store, so a test may replace the store's contents
    // without setting the handler anew.
    void SetUp() override {
        NodeConfigTest::SetUp();
        comquery::grantWrites(true);
        server.handler = [this](const Seen& seen) { return store.answer(seen); };
    }
    // Lists the classes of the creates that were sent, in order, including those the server
    // refused. Compare it with store.entries to see which of them succeeded.
    std::vector<std::string> createdClasses() const {
        std::vector<std::string> out;
        for (const Seen& s : server.log) {
            if (s.kind == "create") out.push_back(s.version);
        }
        return out;
    }
    // Runs one copy request from 1.30 into 1.5 and returns the page. The form fields are shared
    // state and are cleared first, or a second copy in the same test would also post the fields of
    // the first. Each existing name becomes a further ex_dests field.
    std::string copy(const std::string& mode, const std::string& newDests,
                     std::vector<std::string> existing = {}, const std::string& extra = "") {
        cgi::formFields().clear();
        post("mode", mode);
        post("new_dests", newDests);
        for (const std::string& e : existing) post("ex_dests", e);
        return html(nodeconfig::node_copy(path("path=1.2.2.5.1&node=1.30&domain=1.5" + extra)));
    }

    Store store;
};

TEST_F(NodeCopy, DestinationNamesSplitAtTheFiveSeparators) {
    // Comma, space, semicolon, carriage return and line feed each separate, and empty pieces are
    // dropped. So "\r\n" acts as one break, and text made of separators alone gives no name.
    // Quotes and backslashes are ordinary characters.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"a,b c;d\r\n", {"a", "b", "c", "d"}},
        {"a\r\nb\r\nc\r\nd\r\n", {"a", "b", "c", "d"}},
        {" ,; \r\n x \r\n;,", {"x"}},
        {"", {}},
        {"a\"b\\c", {"a\"b\\c"}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(nodeconfig::split_destinations(text), expected) << text;
    }
    // The comparison respects case, and an unknown word gives 0, the mode that does not touch
    // existing nodes. "DEST" therefore does not start the overwriting merge.
    EXPECT_EQ(nodeconfig::copy_mode_of("cons"), 1);
    EXPECT_EQ(nodeconfig::copy_mode_of("dest"), 2);
    EXPECT_EQ(nodeconfig::copy_mode_of("copy"), 0);
    EXPECT_EQ(nodeconfig::copy_mode_of("DEST"), 0);
}

TEST_F(NodeCopy, NewNodeGetsTheTreeWithoutTheNodesOwnKeys) {
    const std::string out = copy("copy", "a\"b\\c");
    EXPECT_TRUE(contains(out, "Copy successful")) << out;
    EXPECT_TRUE(contains(out, "Created 1 copy of Source")) << out;
    // The order is that of the walk, parents before children, since a child can only be created
    // under an id the server has already given. The two groups are "netchecks" and the "web" group
    // inside it.
    EXPECT_EQ(createdClasses(), (std::vector<std::string>{"Node", "CheckGroup", "CheckGroup",
                                                          "Check", "LogCheckRule"}));
    // The look-up of the node quotes the name as a literal of the language.
    ASSERT_FALSE(server.log.empty());
    // Entry 0 of the log is the select of the source tree, so entry 1 is the first look-up, the
    // one for the new node.
    EXPECT_EQ(server.log[1].pattern, pattern(". > Node[active]{siblingName = \"a\\\"b\\\\c\"}"));
    const Seen* node = nullptr;
    for (const Seen& s : server.log) {
        if (s.kind == "create" && s.version == "Node") node = &s;
    }
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->id, "1.5");
    // Collects the type word of each property sent. The checks for absence use count, because the
    // index operator would insert the missing name.
    std::map<std::string, uint32_t> types;
    std::string name;
    for (const protocol::Property* p : node->properties) {
        types[p->name] = p->type;
        if (p->name == "name") tql::decode(*p, 6, name);
    }
    EXPECT_EQ(name, "a\"b\\c");
    EXPECT_EQ(types["name"], 6u);
    for (const char* left : {"label", "keySecret", "keyPrime", "keyGenerator", "keySession",
                             "parentId", "status", "agentRescan"}) {
        EXPECT_EQ(types.count(left), 0u) << left;
    }
    // The inherited flag travels with the value.
    EXPECT_EQ(types["address"], 6u | kInherited);
    EXPECT_EQ(types.count("longLabel"), 1u);
    // Each object costs one look-up and one create, in strict sequence.
    EXPECT_EQ(server.count("select"), 1u + 5u);
    // A batch of one means that no request was sent together with another. Each step needs the id
    // that the previous answer gave.
    for (std::size_t batch : server.batches) EXPECT_EQ(batch, 1u);
}

TEST_F(NodeCopy, ModesAgainstAnExistingNode) {
    // The destination node "old" has the groups and an "http" check; the
    // check's state and the mode decide whether it is overwritten.
    struct Case {
        std::string mode;
        bool checkActive;
        std::vector<std::string> updated;  // sibling names of the updated objects
        bool fails;
    };
    // "copy" stops at an existing node. "cons" leaves an active check alone and overwrites an
    // inactive one, so only "http" is updated in the third case. "dest" updates all four matching
    // objects, the node included.
    const Case cases[] = {
        {"copy", true, {}, true},
        {"cons", true, {}, false},
        {"cons", false, {"http"}, false},
        {"dest", true, {"old", "netchecks", "web", "http"}, false},
    };
    for (const Case& c : cases) {
        server.clear();
        // A fresh store also restarts the ids, so one case cannot find objects left by the one
        // before.
        store = Store{};
        const std::string node = store.add("1.5", "Node", "old");
        const std::string net = store.add(node, "CheckGroup", "netchecks");
        const std::string web = store.add(net, "CheckGroup", "web");
        store.add(web, "Check", "http", c.checkActive);
        // This check exists only at the destination. No mode may remove it, which the delete count
        // and the look-up after the copy confirm.
        const std::string only = store.add(web, "Check", "ping");
        // Without confirm=ok the "dest" mode would answer with its question and write nothing, so
        // the expected updates would be missing.
        const std::string out = copy(c.mode, "", {"old"}, c.mode == "dest" ? "&confirm=ok" : "");
        std::vector<std::string> updated;
        for (const Seen& s : server.log) {
            if (s.kind != "update") continue;
            updated.push_back(store.find(s.id)->sibling);
        }
        EXPECT_EQ(updated, c.updated) << c.mode;
        EXPECT_EQ(server.count("delete"), 0u);
        EXPECT_NE(store.find(only), nullptr);
        if (c.fails) {
            EXPECT_TRUE(contains(out, "Copy failed")) << out;
            EXPECT_TRUE(contains(out, "Could not create: old: old already exists")) << out;
            EXPECT_TRUE(contains(out, "Created 0 copies of Source")) << out;
            // The node is found at the first look-up, so the copy gives up before it creates
            // anything below it.
            EXPECT_EQ(server.count("create"), 0u);
        } else {
            EXPECT_TRUE(contains(out, "Copy successful")) << out;
            // The missing rule is created below the check in every merge.
            EXPECT_EQ(createdClasses(), std::vector<std::string>{"LogCheckRule"}) << c.mode;
        }
    }
}

TEST_F(NodeCopy, NameTypedAndChosenIsCopiedTwice) {
    store.add("1.5", "Node", "other");
    // The typed and the chosen names are worked through without removing duplicates. The first
    // "twin" is created, the second finds it and fails, which gives one copy and one error. The
    // unrelated node "other" plays no part.
    const std::string out = copy("copy", "twin", {"twin"});
    EXPECT_TRUE(contains(out, "Copy failed")) << out;
    EXPECT_TRUE(contains(out, "Created 1 copy of Source")) << out;
    EXPECT_EQ(occurrences(out, "Could not create: twin: twin already exists"), 1) << out;
}

TEST_F(NodeCopy, NoDestinationCountsNoCopies) {
    // A field with only separators holds no name. With no destination nothing can fail, so the
    // page reports success with a count of 0.
    const std::string out = copy("copy", " \r\n");
    EXPECT_TRUE(contains(out, "Copy successful")) << out;
    EXPECT_TRUE(contains(out, "Created 0 copies of Source")) << out;
    EXPECT_EQ(server.count("create"), 0u);
}

TEST_F(NodeCopy, DestructiveMergeAsksFirstCountingEveryText) {
    const std::string out = copy("dest", "a,b", {"a"});
    EXPECT_TRUE(contains(out, "Warning")) << out;
    // The typed "a,b" gives two names and the chosen "a" a third. The question counts 3 because
    // the repeated name is not merged.
    EXPECT_TRUE(contains(out, "Do you want to copy all the checks of Source into 3 other nodes?"))
        << out;
    // Typed names come back as ex_dests fields too, so the confirming post carries one list with
    // all three, together with the mode.
    EXPECT_EQ(occurrences(out, "name=\"ex_dests\""), 3) << out;
    EXPECT_TRUE(contains(out, "value=\"dest\" name=\"mode\"")) << out;
    EXPECT_TRUE(contains(out, "confirm=ok")) << out;
    // The question must come before any write.
    EXPECT_EQ(server.count("create") + server.count("update"), 0u);
}

TEST_F(NodeCopy, StaleVersionIsLookedUpAgain) {
    const std::string node = store.add("1.5", "Node", "old");
    int refused = 0;
    store.inject = [&](const Seen& seen) -> protocol::BerValue* {
        // Only the first update of the node is refused; the counter lets later ones through to the
        // store. The refusal does not raise the stored version, so the retry succeeds with the
        // version it looks up.
        if (seen.kind == "update" && seen.id == node && refused++ == 0) return refusal(3);
        return nullptr;
    };
    const std::string out = copy("dest", "", {"old"}, "&confirm=ok");
    EXPECT_TRUE(contains(out, "Copy successful")) << out;
    int lookups = 0;
    for (const Seen& s : server.log) {
        // Only look-ups of the node have the domain 1.5 as root, as those further down start from
        // the node or a group. The first look-up and the one after the refusal make two.
        lookups += s.kind == "select" && s.roots.at(0) == "1.5";
    }
    EXPECT_EQ(lookups, 2);
}

TEST_F(NodeCopy, RepeatedDuplicatesEndAfterTheBound) {
    int tries = 0;
    store.inject = [&](const Seen& seen) -> protocol::BerValue* {
        // Each create of the check is refused as a duplicate, yet the store never gets the check,
        // so each new look-up finds nothing and the copy tries again. Without a bound this would
        // not end.
        if (seen.kind == "create" && seen.version == "Check") {
            ++tries;
            return refusal(4);
        }
        return nullptr;
    };
    const std::string out = copy("dest", "fresh", {}, "&confirm=ok");
    // One first attempt plus kCopyStepRetries repeats. After that the refusal is reported for this
    // destination.
    EXPECT_EQ(tries, 1 + nodeconfig::kCopyStepRetries);
    EXPECT_TRUE(contains(out,
                         "Could not create: fresh: Creating Check: Attempted insertion of "
                         "duplicate value in unique property"))
        << out;
}

TEST_F(NodeCopy, FailureDeepInOneDestinationLeavesTheNextWhole) {
    std::string failingParent;
    store.inject = [&](const Seen& seen) -> protocol::BerValue* {
        // failingParent is empty only until the first refusal, so just the rule of destination "a"
        // fails and the rule of "b" goes through.
        if (seen.kind == "create" && seen.version == "LogCheckRule" && failingParent.empty()) {
            failingParent = seen.id;
            return refusal(10, {"Illegal value", "of pattern"});
        }
        return nullptr;
    };
    const std::string out = copy("copy", "a\nb");
    EXPECT_TRUE(contains(out, "Copy failed")) << out;
    EXPECT_TRUE(contains(out, "Created 1 copy of Source")) << out;
    // The two lines of the refusal are joined with a comma and a space, behind the name of the
    // destination that failed.
    EXPECT_TRUE(contains(out, "Could not create: a: Illegal value, of pattern")) << out;
    // a keeps what was made before the failure; b is whole.
    EXPECT_EQ(createdClasses(), (std::vector<std::string>{
                                    "Node", "CheckGroup", "CheckGroup", "Check", "LogCheckRule",
                                    "Node", "CheckGroup", "CheckGroup", "Check", "LogCheckRule"}));
    // Four objects of "a" were stored before its rule was refused, and five of "b". The log above
    // shows ten creates because it includes the refused one.
    EXPECT_EQ(store.entries.size(), 4u + 5u);
}

TEST_F(NodeCopy, RefusalWithoutLinesNamesTheCode) {
    store.inject = [&](const Seen& seen) -> protocol::BerValue* {
        // The refusal carries a single empty line, which gives nothing to show. The message is
        // then made from the step and the text for the error code.
        if (seen.kind == "create" && seen.version == "Node") return refusal(15, {""});
        return nullptr;
    };
    const std::string out = copy("copy", "n");
    EXPECT_TRUE(contains(out, "Could not create: n: Creating Node: Access denied")) << out;
}

TEST_F(NodeCopy, ErrorOutsideTheDestinationsIsTheCopyFailedBox) {
    store.inject = [](const Seen& seen) -> protocol::BerValue* {
        // An empty answer for the source tree fails the copy before any destination is begun. The
        // error cannot be put down to one name, so the page shows a general box and a link back to
        // the form.
        return seen.pattern == pattern(kTreeQuery) ? emptyAnswer() : nullptr;
    };
    const std::string out = copy("copy", "n");
    EXPECT_TRUE(contains(out, "Copy failed!")) << out;
    EXPECT_TRUE(contains(out, "An error occured during copying: &quot;")) << out;
    EXPECT_TRUE(contains(out, "the operation may have  partially succeeded.")) << out;
    EXPECT_TRUE(contains(out, "path=1.2.2.5&amp;")) << out;
}

TEST_F(NodeCopy, WritesNeedTheRunsToken) {
    // Undoes the grant made in SetUp. The copy must then fail without sending a single create.
    comquery::grantWrites(false);
    const std::string out = copy("copy", "n");
    EXPECT_TRUE(contains(out, "Copy failed")) << out;
    EXPECT_EQ(server.count("create"), 0u);
}

TEST_F(NodeCopy, ForgedIdsSendNothing) {
    for (const char* name : {"node", "domain"}) {
        server.clear();
        cgi::pagepath page = path("path=1.2.2.5.1&node=1.30&domain=1.5");
        // The value closes a quoted literal and goes on with query syntax. It must be rejected
        // while the parameters are read, so the log stays empty for either parameter.
        page.setParameter(name, "1.5\"} | Node");
        EXPECT_THROW(nodeconfig::node_copy(page), error::EParseError);
        EXPECT_TRUE(server.log.empty());
    }
}

// ---- the form ----

TEST_F(NodeCopy, FormNamesTheDomainsAndOffersMergesOnlyWithOtherNodes) {
    for (bool others : {true, false}) {
        // The form sends two selects. The one with the source node's pattern gets the path Top,
        // Sales, node; the other gets the destination domain, with or without nodes in it.
        server.handler = [others](const Seen& seen) -> protocol::BerValue* {
            O root("Domain", "1.2");
            if (seen.pattern == pattern("Domain*[name] > Node[longLabel]{id = \"1.30\"}")) {
                root.text("name", "Top");
                O sales("Domain", "1.3");
                sales.text("name", "Sales").child(O("Node", "1.30").text("longLabel", "Source"));
                root.child(std::move(sales));
                return selectAnswer(std::move(root));
            }
            root.text("name", "Top");
            O europe("Domain", "1.5");
            europe.text("name", "Europe");
            if (others) {
                europe.child(O("Node", "1.40").text("name", "zz").text("longLabel", "Zed"));
                europe.child(O("Node", "1.41").text("name", "aa").text("longLabel", "Ay"));
            }
            return selectAnswer(std::move(root.child(std::move(europe))));
        };
        server.clear();
        const std::string out =
            html(nodeconfig::node_copy(path("path=1.2.2.5&node=1.30&domain=1.5")));
        // The session's domain 1.2 is no root (1.1): it is named.
        EXPECT_TRUE(contains(out, "Copy node: Source")) << out;
        // Domain names are joined with dots from the top of the answer down, so the source shows
        // as Top.Sales and the destination as Top.Europe.
        EXPECT_TRUE(
            inOrder(out, {"From domain", "Top.Sales", "To domain", "Top.Europe", "[Browse]"}))
            << out;
        EXPECT_TRUE(contains(out, "path=1.2.2.5.2")) << out;
        // With no node to merge into, the choice of mode and the list of further destinations are
        // dropped. The form then posts the fixed mode "copy" in a field of its own.
        EXPECT_EQ(contains(out, "Copy mode"), others);
        EXPECT_EQ(contains(out, "Additional destinations for merge"), others);
        EXPECT_EQ(contains(out, "value=\"copy\" name=\"mode\""), !others) << out;
        // The server sends "Zed" before "Ay" and the names zz and aa are not the labels, so this
        // order shows that the list is sorted.
        if (others) {
            EXPECT_TRUE(inOrder(out, {"Ay", "Zed"})) << out;
        }
        // The selects for the source and the destination do not depend on each other and go out
        // together, unlike the steps of a copy.
        EXPECT_EQ(server.batches.front(), 2u);
    }
}

TEST_F(NodeCopy, FormShapeErrors) {
    struct Case {
        std::function<protocol::BerValue*(const Seen&)> answer;
        std::string message;
    };
    // A path from the top domain to one node can have only one child per level. Two children leave
    // no single path to follow, which must end in an error and not in a guess.
    const auto twoChildren = [](const Seen&) -> protocol::BerValue* {
        return selectAnswer(O("Domain", "1.2")
                                .text("name", "T")
                                .child(O("Domain", "1.3"))
                                .child(O("Domain", "1.4")));
    };
    const auto noNode = [](const Seen&) -> protocol::BerValue* { return emptyAnswer(); };
    // Here the source is found directly in 1.2, so the failure can only come from the second
    // select, the one for the destination.
    const auto noDestination = [](const Seen& seen) -> protocol::BerValue* {
        if (seen.pattern == pattern("Domain*[name] > Node[longLabel]{id = \"1.30\"}")) {
            return selectAnswer(O("Domain", "1.2").text("name", "T").child(O("Node", "1.30")));
        }
        return emptyAnswer();
    };
    const Case cases[] = {{twoChildren, "Wrong number of children"}};
    for (const Case& c : cases) {
        server.handler = c.answer;
        try {
            nodeconfig::node_copy(path("path=1.2.2.5&node=1.30&domain=1.5"));
            // Reached only if no exception was thrown; without it the test would pass when the
            // error is missing.
            ADD_FAILURE() << c.message;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // No node below the login's domain, or a destination that is none of
    // its domains: the not-allowed page.
    for (const auto& answer : {std::function<protocol::BerValue*(const Seen&)>(noNode),
                               std::function<protocol::BerValue*(const Seen&)>(noDestination)}) {
        server.handler = answer;
        // The page ends the process, so the call runs in a child process and the test looks at its
        // exit code, 1. The handler has to be set before, as the child starts with what the parent
        // has set up.
        EXPECT_EXIT(nodeconfig::node_copy(path("path=1.2.2.5&node=1.30&domain=1.5")),
                    ::testing::ExitedWithCode(1), "");
    }
}

// ---- domain selector ----

O domain(const std::string& id, const std::string& label) {
    O d("Domain", id);
    d.text("treeLabel", label);
    return d;
}

TEST_F(NodeCopy, SelectorShowsTheChainAndSortedChildDomains) {
    server.handler = [](const Seen&) -> protocol::BerValue* {
        O middle = domain("1.3", "Middle");
        O current = domain("1.4", "Current");
        // The children are given out of order and include a node, so the test shows both that the
        // domains are sorted and that objects of other classes are skipped.
        current.child(domain("1.7", "Zulu")).child(O("Node", "1.8").text("treeLabel", "Gadget"));
        current.child(domain("1.6", "Alpha"));
        middle.child(std::move(current));
        return selectAnswer(std::move(domain("1.2", "Top").child(std::move(middle))));
    };
    const std::string out =
        html(nodeconfig::copy_domain_selector(path("path=1.2.2.5.2&node=1.30&domain=1.4")));
    EXPECT_EQ(
        server.log.at(0).pattern,
        pattern("Domain*[treeLabel] > Domain$[treeLabel] { id = \"1.4\" } > Domain[treeLabel]"));
    EXPECT_TRUE(inOrder(out, {"Top", "Middle", "Current", "Alpha", "Zulu"})) << out;
    EXPECT_FALSE(contains(out, "Gadget"));
    // Each of the five domains shown can be selected: Top, Middle, Current, Alpha and Zulu.
    EXPECT_EQ(occurrences(out, "[Select]"), 5);
    // "[Select]" returns to the form with the source kept.
    EXPECT_TRUE(contains(out, "path=1.2.2.5&amp;domain=1.6&amp;node=1.30")) << out;
    // The current domain's label is no link.
    EXPECT_FALSE(contains(out, "domain=1.4\">Current")) << out;
    EXPECT_TRUE(contains(out, "tree_folder_closed.png"));
}

TEST_F(NodeCopy, SelectorNeedsOneChildPerLevelAndAShallowPath) {
    // Two domains below the top leave open which one leads to the current domain 1.9, so the
    // selector must refuse the answer.
    server.handler = [](const Seen&) -> protocol::BerValue* {
        return selectAnswer(
            std::move(domain("1.2", "Top").child(domain("1.3", "a")).child(domain("1.4", "b"))));
    };
    try {
        nodeconfig::copy_domain_selector(path("path=1.2.2.5.2&node=1.30&domain=1.9"));
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Expected excatly one child-node...");
    }
    // The path goes one step further than the selector's own 1.2.2.5.2. There is no page at that
    // depth, and the process ends with code 1.
    EXPECT_EXIT(nodeconfig::node_copy(path("path=1.2.2.5.2.1&node=1.30")),
                ::testing::ExitedWithCode(1), "");
}

TEST_F(NodeCopy, PdaLabelsAreFittedToTheirLevel) {
    // The style is shared by the whole process. It is set back right after the page is built, so
    // that a failing check below cannot leave it changed for the next test.
    cgi::presetStyle(cgi::kPdaStyle);
    // Eight levels: the width falls by 3 per level but never below 3.
    server.handler = [](const Seen&) -> protocol::BerValue* {
        // The chain is built from its deepest domain upwards, wrapping the part made so far in the
        // next parent. Level 1 gets a label of ten characters, which is shorter than its width and
        // so shows the padding.
        O deepest = domain("1.2.8", "abcdefghijklmnopqrst");
        for (int level = 7; level >= 1; --level) {
            O up = domain("1.2." + std::to_string(level),
                          level == 1 ? "abcdefghij" : "abcdefghijklmnopqrst");
            up.child(std::move(deepest));
            deepest = std::move(up);
        }
        return selectAnswer(
            std::move(domain("1.2", "abcdefghijklmnopqrst").child(std::move(deepest))));
    };
    const std::string out =
        html(nodeconfig::copy_domain_selector(path("path=1.2.2.5.2&node=1.30&domain=1.2.8")));
    cgi::presetStyle(cgi::kNormalStyle);
    // The top label gets 18 characters: 15 letters and three dots. The levels below get 15, 12, 9,
    // 6 and 3. The next would get 0 but is held at 3, which leaves room for the dots only.
    EXPECT_TRUE(contains(out, ">abcdefghijklmno...<")) << out;  // 18
    EXPECT_TRUE(contains(out, ">abcdefghij     <")) << out;     // 15, padded
    EXPECT_TRUE(contains(out, ">abcdefghi...<")) << out;        // 12
    EXPECT_TRUE(contains(out, ">...<")) << out;                 // the least width
}

}  // namespace
