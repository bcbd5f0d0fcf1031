// The node-class hierarchy of a domain: extraction, closures over cycles,
// automatic promotion, the innermost domain, the node query texts and the
// selects of the hierarchy and of conflicts against a scripted peer.
#include "cgi/nodeclass/hierarchy.h"

#include <gtest/gtest.h>

#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/nodeclass/nodeclass_fixtures.h"
#include "tests/cgi/object_builder.h"
#include "tests/cgi/pattern_dump.h"

namespace {

using nodeclasstest::klass;
using nodeclasstest::Tree;
using test::O;

//   Domain 1 (root): A 5.1, B 5.2 < A, P2 6.1 promotes < P1, P1 6.9 promotes < A
//     Domain 1.10: C 5.3 < A, B;   G 5.0 in 1.10.5 below it;   F 5.5 < C in 1.10.5
//     Domain 1.20: E 5.4
Tree sample() {
    // The order of the children matters, because the expectations on subclasses follow the order
    // in which classes are met. P1 is added before P2 although 6.1 sorts before 6.9, and G has the
    // smallest id but sits in the deepest domain.
    return Tree(O("Domain", "1")
                    .child(klass("5.1", "A"))
                    .child(klass("5.2", "B", {"5.1"}))
                    .child(klass("6.9", "P1", {"5.1"}, true))
                    .child(klass("6.1", "P2", {"6.9"}, true))
                    .child(O("Domain", "1.10")
                               .child(klass("5.3", "C", {"5.1", "5.2"}))
                               .child(O("Domain", "1.10.5")
                                          .child(klass("5.0", "G"))
                                          .child(klass("5.5", "F", {"5.3"}))))
                    .child(O("Domain", "1.20").child(klass("5.4", "E")))
                    .child(O("Node", "9.1").child(klass("5.9", "Hidden"))));
}

// Lists the ids filed under one parent in stored order, with duplicates kept. The empty parent id
// stands for classes that inherit from nothing, and a parent without entries gives an empty list.
std::vector<std::string> subclassesOf(const NodeClassHierarchy& h, const std::string& parent) {
    std::vector<std::string> out;
    const auto [first, last] = h.subclasses.equal_range(parent);
    for (auto it = first; it != last; ++it) out.push_back(it->second->id());
    return out;
}

TEST(NodeClassHierarchyModel, ExtractionFilesClassesByParentAndWritesParentIds) {
    Tree tree = sample();
    const NodeClassHierarchy& h = tree.hierarchy();
    EXPECT_EQ(h.rootDomainId, "1");
    EXPECT_EQ(h.domains.size(), 4u);
    // The Node and what lies below it are not part of the hierarchy.
    EXPECT_EQ(h.classes.count("5.9"), 0u);
    // The tree holds nine classes; Hidden hangs below a Node and is the one left out.
    EXPECT_EQ(h.classes.size(), 8u);
    // This is the order of the walk and not of the ids: A from the root domain, then G from
    // 1.10.5, then E from 1.20.
    EXPECT_EQ(subclassesOf(h, ""), (std::vector<std::string>{"5.1", "5.0", "5.4"}));
    // C names both A and B as parents, so it is filed under each of them and appears again in the
    // next check.
    EXPECT_EQ(subclassesOf(h, "5.1"), (std::vector<std::string>{"5.2", "6.9", "5.3"}));
    EXPECT_EQ(subclassesOf(h, "5.2"), (std::vector<std::string>{"5.3"}));
    // The parent id written into a class is that of the domain holding it, not of a class it
    // inherits from: C inherits from 5.1 and 5.2 but gets 1.10.
    EXPECT_EQ(h.classes.at("5.3")->get_object("parentId"), "1.10");
    EXPECT_EQ(h.classes.at("5.1")->get_object("parentId"), "1");
    EXPECT_EQ(h.domains.at("1.10.5")->get_object("parentId"), "1.10");
    // The root domain is the one without a parent id, so code that climbs from domain to domain
    // can end there.
    EXPECT_FALSE(h.domains.at("1")->has("parentId"));
}

TEST(NodeClassHierarchyModel, AClassMetTwiceKeepsItsFirstObjectAndAddsEveryEntry) {
    Tree tree(O("Domain", "1")
                  .child(klass("5.1", "first"))
                  .child(klass("5.2", "B", {"5.1"}))
                  .child(O("Domain", "1.2").child(klass("5.2", "B again", {"5.1"}))));
    const NodeClassHierarchy& h = tree.hierarchy();
    EXPECT_EQ(h.classes.at("5.2")->get_text("longLabel"), "B");
    // The second meeting adds another entry for the same id, so whoever reads the subclasses of a
    // class must cope with repeats.
    EXPECT_EQ(subclassesOf(h, "5.1"), (std::vector<std::string>{"5.2", "5.2"}));
}

// The pages extract every result of a select: a second result that names
// the root again, with a class and a sub-domain of its own, joins the one
// hierarchy below that root.
TEST(NodeClassHierarchyModel, AResultNamingTheRootAgainJoinsTheOneHierarchy) {
    Tree tree = sample();
    Tree again(O("Domain", "1")
                   .child(klass("5.7", "H", {"5.1"}))
                   .child(O("Domain", "1.30").child(klass("5.8", "J"))));
    // The copy is needed because the tree hands out its hierarchy as const. Its entries still
    // point at the objects of both trees, so neither tree may go away while the copy is in use.
    NodeClassHierarchy h = tree.hierarchy();
    extract_nodeclass_hierarchy_root(h, again.root());
    EXPECT_EQ(h.rootDomainId, "1");
    EXPECT_EQ(h.domains.size(), 5u);
    // The root's first object stays; the one of the second result is no
    // domain below it.
    EXPECT_EQ(h.domains.at("1"), &tree.root());
    EXPECT_FALSE(h.domains.at("1")->has("parentId"));
    EXPECT_FALSE(again.root().has("parentId"));
    EXPECT_EQ(h.domains.at("1.30")->get_object("parentId"), "1");
    EXPECT_EQ(h.classes.at("5.7")->get_object("parentId"), "1");
    EXPECT_EQ(h.classes.at("5.8")->get_object("parentId"), "1.30");
    // H comes last because the second result was extracted after the first. It finds its parent A
    // although A is only in the first result.
    EXPECT_EQ(subclassesOf(h, "5.1"), (std::vector<std::string>{"5.2", "6.9", "5.3", "5.7"}));
    // J lives in 1.30 and A in the root above it, so the domain that came with the second result
    // sees both.
    EXPECT_EQ(find_innermost_domain({"5.8", "5.1"}, h), "1.30");
}

// A parentless domain of another id is no part of the picture: the page
// ends with its error page, not the process.
TEST(NodeClassHierarchyModel, AnotherParentlessDomainIsAnErrorOfThePage) {
    Tree tree = sample();
    Tree other(O("Domain", "2"));
    NodeClassHierarchy h = tree.hierarchy();
    // The message is part of the expectation, which is why the exception is caught by hand.
    try {
        extract_nodeclass_hierarchy_root(h, other.root());
        FAIL() << "a second root was taken";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "More than one root domain in extract_nodeclass_hierarchy");
    }
    // The refused root must leave no trace: the old root id stays and no domain is added.
    EXPECT_EQ(h.rootDomainId, "1");
    EXPECT_EQ(h.domains.count("2"), 0u);
}

TEST(NodeClassHierarchyModel, InnermostDomainOfClassSets) {
    Tree tree = sample();
    // The answer is the deepest domain among those of the classes, provided that the others all
    // lie on its way up to the root. C is in 1.10 and F in 1.10.5 below it, which gives 1.10.5. An
    // empty set gives the root, and an empty answer means that no single domain sees all the
    // classes.
    const struct {
        ClassIdSet classes;
        std::string domain;
    } cases[] = {
        {{}, "1"},
        {{"5.1"}, "1"},
        {{"5.3"}, "1.10"},
        {{"5.1", "5.3"}, "1.10"},
        {{"5.3", "5.5"}, "1.10.5"},
        // A deeper class before a shallower one of its branch: the deeper
        // domain sees both, in either order.
        {{"5.0", "5.3"}, "1.10.5"},
        {{"5.0", "5.1"}, "1.10.5"},
        // Sibling branches.
        {{"5.3", "5.4"}, ""},
        {{"5.0", "5.4"}, ""},
    };
    // The set is printed as a plain comma list to tell the rows apart when one fails.
    for (const auto& c : cases) {
        EXPECT_EQ(find_innermost_domain(c.classes, tree.hierarchy()), c.domain)
            << tqlSetLiteral(c.classes, true);
    }
}

TEST(NodeClassHierarchyModel, ClassIdsTheHierarchyLacksEndThePageNotTheProcess) {
    Tree tree = sample();
    // 5.1 is known and 7.7 is not; a single unknown id is enough to end the call.
    try {
        (void)find_innermost_domain({"5.1", "7.7"}, tree.hierarchy());
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Did not find class in find_innermost_domain");
    }
    MembershipConditions conditions;
    try {
        class_membership_sets(conditions, "7.7", tree.hierarchy());
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Nodeclass not found");
    }
}

TEST(NodeClassHierarchyModel, ClosuresStopInCyclesAndAreIdempotent) {
    // X and Y inherit from each other. Z hangs below the cycle and also names 8.8, which the tree
    // does not contain.
    Tree tree(O("Domain", "1")
                  .child(klass("5.1", "X", {"5.2"}))
                  .child(klass("5.2", "Y", {"5.1"}))
                  .child(klass("5.3", "Z", {"5.2", "8.8"})));
    const NodeClassHierarchy& h = tree.hierarchy();
    // The closures write into a set supplied by the caller, and the class they start from is part
    // of the result.
    ClassIdSet above;
    collect_superclasses(above, "5.3", h);
    // An unknown parent stays in the set without being expanded.
    EXPECT_EQ(above, (ClassIdSet{"5.1", "5.2", "5.3", "8.8"}));
    ClassIdSet again;
    collect_superclasses_of_set(again, above, h);
    // Running the closure over a set that is already closed adds nothing, even with the unknown
    // 8.8 among the starting ids.
    EXPECT_EQ(again, above);

    ClassIdSet below;
    collect_subclasses(below, "5.1", h);
    // Going down from X finds Y, then Z through Y, and X once more, where the walk has to stop.
    EXPECT_EQ(below, (ClassIdSet{"5.1", "5.2", "5.3"}));

    // Members of a cycle are superclasses of each other and cancel out.
    ClassIdSet specific;
    most_specific_nodeclasses(specific, {"5.1", "5.2"}, h);
    // A set that is not empty can therefore have no most specific class at all, and callers must
    // be ready for an empty result.
    EXPECT_TRUE(specific.empty());
}

TEST(NodeClassHierarchyModel, MostSpecificClassesAreASubsetOfTheInput) {
    Tree tree = sample();
    const ClassIdSet inputs[] = {{"5.1", "5.2", "5.3"}, {"5.5", "5.4"}, {"5.1"}, {}};
    for (const ClassIdSet& input : inputs) {
        ClassIdSet specific;
        most_specific_nodeclasses(specific, input, tree.hierarchy());
        // The result may leave classes out but must not bring in superclasses or subclasses that
        // the caller did not pass.
        for (const std::string& id : specific) EXPECT_EQ(input.count(id), 1u) << id;
    }
    ClassIdSet specific;
    most_specific_nodeclasses(specific, {"5.1", "5.2", "5.3"}, tree.hierarchy());
    // A and B both lie above C, so only C remains.
    EXPECT_EQ(specific, (ClassIdSet{"5.3"}));
}

TEST(NodeClassHierarchyModel, PromotionRescansUntilNothingIsAdded) {
    Tree tree = sample();
    ClassIdSet effective;
    // A is added first, as the superclass of B. With A present P1 qualifies, and with P1 present
    // P2 does.
    effective_nodeclasses(effective, {"5.2"}, tree.hierarchy());
    // P1 (6.9) promotes from A; P2 (6.1, scanned first) from P1, one scan
    // later.
    EXPECT_EQ(effective, (ClassIdSet{"5.1", "5.2", "6.1", "6.9"}));

    // Both promotes only when each of its parents is in the set. That is why the empty input ends
    // at Everyone and does not pull in Both.
    Tree loose(O("Domain", "1")
                   .child(klass("5.1", "A"))
                   .child(klass("5.2", "Everyone", {}, true))
                   .child(klass("5.3", "Both", {"5.1", "5.2"}, true)));
    ClassIdSet none;
    effective_nodeclasses(none, {}, loose.hierarchy());
    // A promoting class without parents joins every result.
    EXPECT_EQ(none, (ClassIdSet{"5.2"}));
    ClassIdSet withA;
    effective_nodeclasses(withA, {"5.1"}, loose.hierarchy());
    // Everyone joins without any condition, A was given, and the two together bring in Both.
    EXPECT_EQ(withA, (ClassIdSet{"5.1", "5.2", "5.3"}));
}

TEST(NodeClassHierarchyModel, MembershipConditionsOfPlainAndPromotingClasses) {
    Tree tree = sample();
    MembershipConditions plain;
    class_membership_sets(plain, "5.2", tree.hierarchy());
    // A class that does not promote yields one set: itself and everything below it, here C
    // directly and F through C.
    EXPECT_EQ(plain, (MembershipConditions{{"5.2", "5.3", "5.5"}}));

    MembershipConditions promoted;
    class_membership_sets(promoted, "6.1", tree.hierarchy());
    // P2 < P1 < A: both promote, so the node must be in A or below.
    ASSERT_EQ(promoted.size(), 1u);
    EXPECT_EQ(promoted.front().count("5.1"), 1u);

    Tree cyclic(O("Domain", "1")
                    .child(klass("5.1", "A"))
                    .child(klass("5.2", "X", {"5.3", "5.1"}, true))
                    .child(klass("5.3", "Y", {"5.2"}, true))
                    .child(klass("5.4", "Free", {}, true)));
    MembershipConditions loop;
    // Promoting classes that inherit from each other end the recursion.
    class_membership_sets(loop, "5.2", cyclic.hierarchy());
    // The cycle itself adds no condition. What is left comes from the plain parent A: the node
    // must be in A or in a class below it, and X and Y are both below A.
    EXPECT_EQ(loop, (MembershipConditions{{"5.1", "5.2", "5.3"}}));
    MembershipConditions free;
    class_membership_sets(free, "5.4", cyclic.hierarchy());
    // No condition at all means that every node belongs, in line with a parentless promoting class
    // joining every result. It is not the same as a condition with an empty set.
    EXPECT_TRUE(free.empty());
}

TEST(NodeClassHierarchyModel, NodeQueryTexts) {
    Tree tree = sample();
    const std::string after = "=1[name, nodeClasses]";
    // The suffix is put directly behind the type name, and without sets or a condition no braces
    // are written.
    EXPECT_EQ(node_query_by_class_sets({}, "", after), "Node=1[name, nodeClasses]");
    EXPECT_EQ(node_query_by_class_sets({}, "id in {\"3.1\"}", ""), "Node{id in {\"3.1\"}}");
    // Alternatives within one set share a single "intersects", while separate sets must all be met
    // and are joined by "and". The extra condition comes last.
    EXPECT_EQ(node_query_by_class_sets({{"5.1"}, {"5.2", "5.3"}}, "id in {\"3.1\"}", ""),
              "Node{nodeClasses intersects {\"5.1\"} and nodeClasses intersects "
              "{\"5.2\",\"5.3\"} and id in {\"3.1\"}}");

    // The first half of the pair is the domain from which the select should run, the second the
    // query text. No classes means the root domain and no filter.
    EXPECT_EQ(nodes_in_classes_query({}, tree.hierarchy(), "", after),
              std::make_pair(std::string("1"), std::string("Node=1[name, nodeClasses]")));
    // F inherits from C and is added to the filter. Its domain 1.10.5 lies below 1.10, but the
    // start stays at 1.10, the domain of the class asked for.
    EXPECT_EQ(nodes_in_class_query("5.3", tree.hierarchy(), "", ""),
              std::make_pair(std::string("1.10"),
                             std::string("Node{nodeClasses intersects {\"5.3\",\"5.5\"}}")));
    // Every text the query builder writes parses.
    EXPECT_NO_THROW((void)tqlquery::parseQuery(
        nodes_in_classes_query({"5.1", "5.3"}, tree.hierarchy(), "id in {\"3.1\"}", after).second));
}

TEST(NodeClassHierarchyModel, SetLiterals) {
    // The flag switches between the quoted set for queries and the bare comma list. An empty input
    // is "{}" in the first form and an empty text in the second.
    EXPECT_EQ(tqlSetLiteral(std::set<std::string>{}, false), "{}");
    EXPECT_EQ(tqlSetLiteral(std::set<std::string>{}, true), "");
    EXPECT_EQ(tqlSetLiteral(std::set<std::string>{"1.3", "1.2"}, false), "{\"1.2\",\"1.3\"}");
    EXPECT_EQ(tqlSetLiteral(std::set<std::string>{"1.3", "1.2"}, true), "1.2,1.3");
    // A vector keeps the order it was given, whereas the sets above come out sorted.
    EXPECT_EQ(tqlSetLiteral(std::vector<std::string>{"b", "a"}, false), "{\"b\",\"a\"}");
    EXPECT_EQ(tqlSetLiteral(std::vector<std::string>{}, true), "");
    EXPECT_EQ(tqlSetLiteral(std::list<std::string>{"x"}, false), "{\"x\"}");
    // A text is a quoted literal: it cannot close the set or the query.
    EXPECT_EQ(tqlSetLiteral(std::set<std::string>{"a\"}|b"}, false), "{\"a\\\"}|b\"}");
}

class NodeClassSelects : public ::testing::Test {
  protected:
    // The request session is a global pointer into the peer, so it is reset after each test,
    // before the peer is destroyed.
    void SetUp() override { cgi::setRequestSession(peer.session.get()); }
    void TearDown() override { cgi::setRequestSession(nullptr); }

    // The one select sent since the last call: its roots and its pattern.
    std::pair<std::string, std::string> sentSelect(int32_t* serial) {
        const auto* body = peer.sentBody<protocol::SelectReq>(serial);
        // Without a select or a pattern the result is a pair of empty texts, which makes the
        // comparison in the test fail and avoids going through a null pointer.
        if (body == nullptr || !body->pattern) return {};
        return {body->rootIds.empty() ? "" : body->rootIds.front(),
                test::dumpPattern(*body->pattern)};
    }
    // The expected text takes the same way through parser and dump as the pattern that was sent,
    // so spacing in the query does not affect the comparison.
    static std::string pattern(const std::string& text) {
        return test::dumpPattern(*tqlquery::parseQuery(text));
    }

    test::MemoryPeer peer;
};

TEST_F(NodeClassSelects, HierarchySelectRunsFromTheSessionRoot) {
    OwnedSelect select = select_nodeclass_hierarchy("1.10");
    EXPECT_EQ(select->query(),
              "Domain* > (Domain${id=\"1.10\"} > NodeClass[longLabel, inheritsFrom, hasIcon] : "
              "NodeClass[longLabel, inheritsFrom, hasIcon])");
    int32_t serial = -1;
    const auto [root, sent] = sentSelect(&serial);
    // The select starts at the root of the session; the domain asked for appears only inside the
    // pattern.
    EXPECT_EQ(root, "1.1");
    EXPECT_EQ(sent, pattern(select->query()));

    auto* answer = new protocol::SelectResp;
    answer->objects.push_back(
        O("Domain", "1").child(O("Domain", "1.10").child(klass("5.3", "C", {}))).take());
    peer.answer(serial, answer);
    NodeClassHierarchy h;
    EXPECT_TRUE(read_nodeclass_hierarchy(*select, h));
    // The root of the hierarchy is taken from the outermost domain of the answer, neither from the
    // session nor from the argument.
    EXPECT_EQ(h.rootDomainId, "1");
    EXPECT_EQ(h.classes.at("5.3")->get_object("parentId"), "1.10");
}

TEST_F(NodeClassSelects, ForgedIdsSendNothing) {
    // The first text would close the literal and the set and append a second query. The others are
    // an empty id, a stray brace and two ids joined by a bar.
    for (const char* forged : {"1.2\"} | Node", "", "1}", "1|2"}) {
        EXPECT_THROW((void)select_nodeclass_hierarchy(forged), error::EParseError) << forged;
        EXPECT_THROW((void)select_nodeclass_conflicts("1", forged, ""), error::EParseError);
        // An empty object id asks for all conflicts of the node.
        if (*forged != 0) {
            EXPECT_THROW((void)select_nodeclass_conflicts("1", "3.1", forged), error::EParseError);
        }
    }
    // The ids have to be checked before anything goes out, so the throws alone do not prove
    // enough.
    EXPECT_TRUE(peer.sent().empty());
}

TEST_F(NodeClassSelects, ConflictSelectAndItsReading) {
    OwnedSelect all = select_nodeclass_conflicts("1", "3.1", "");
    EXPECT_EQ(all->query(), "Domain > NodeClassConflict[object]{node=\"3.1\"I }");
    // Two selects are open at once from here on, and the serials decide which answer belongs to
    // which.
    int32_t first = -1;
    EXPECT_EQ(sentSelect(&first).first, "1");
    OwnedSelect one = select_nodeclass_conflicts("1", "3.1", "3.1.4");
    EXPECT_EQ(one->query(),
              "Domain > NodeClassConflict[object]{node=\"3.1\"I  & object =\"3.1.4\"I}");
    int32_t second = -1;
    EXPECT_EQ(sentSelect(&second).second, pattern(one->query()));

    auto* answer = new protocol::SelectResp;
    answer->objects.push_back(O("Domain", "1")
                                  .child(O("NodeClassConflict", "8.1").ref("object", "3.1.4"))
                                  .child(O("NodeClassConflict", "8.2").null("object", 7))
                                  .child(O("NodeClassConflict", "8.3").ref("object", "3.1.9"))
                                  .take());
    peer.answer(first, answer);
    peer.answer(second, new protocol::SelectResp);
    std::set<std::string> conflicts;
    EXPECT_TRUE(read_nodeclass_conflicts(*all, "1", conflicts));
    // The conflict 8.2 has a null object reference and adds nothing; the other two contribute
    // their object ids.
    EXPECT_EQ(conflicts, (std::set<std::string>{"3.1.4", "3.1.9"}));
    std::set<std::string> untouched{"x"};
    // An answer without objects is reported as false, and the caller's set is neither cleared nor
    // changed.
    EXPECT_FALSE(read_nodeclass_conflicts(*one, "1", untouched));
    EXPECT_EQ(untouched, (std::set<std::string>{"x"}));
}

TEST_F(NodeClassSelects, AnErrorAnswerEndsThePage) {
    OwnedSelect select = select_nodeclass_hierarchy("1");
    int32_t serial = -1;
    (void)sentSelect(&serial);
    auto* error = new protocol::ErrorResp;
    error->code = 15;
    peer.answer(serial, error);
    NodeClassHierarchy h;
    // Sending succeeds in this case; the error shows up only when the result is read.
    EXPECT_THROW(read_nodeclass_hierarchy(*select, h), errors::tql);
}

}  // namespace
