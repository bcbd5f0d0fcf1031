// The class-check map (paths, tags, escaping), the result-tree walks, the
// equivalence helpers of the class configuration pages and the merged walk
// over sorted lists.
#include "cgi/nodeclass/class_checks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cgi/nodeclass/equivalence.h"
#include "cgi/nodeclass/merged_walk.h"
#include "cgi/nodeclass/result_helpers.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "common/bind.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/nodeclass/nodeclass_fixtures.h"

namespace {

using nodeclasstest::object;
using test::O;

// Only id 9.3 gets a true "final". Passing false for withFinal leaves the property out altogether,
// which differs from a false value: such an object gets no entry in the map.
O config(const std::string& className, const std::string& id, const std::string& tag,
         bool withFinal = true) {
    O o(className, id);
    o.text("tag", tag).boolean("forAll", false).null("tagId", 7);
    if (withFinal) o.boolean("final", id == "9.3");
    return o;
}

// A group has neither "tagId" nor "final". It therefore adds an element to the paths of the
// objects below it but gets no entry itself.
O group(const std::string& id, const std::string& tag, bool forAll = false) {
    O o("NodeClassCheckGroupConfig", id);
    o.text("tag", tag).boolean("forAll", forAll);
    return o;
}

TEST(ClassCheckMap, PathsAndTagsOfConfigurations) {
    // This configuration is tagged by reference: the text is empty and "tagId" is set, so its tag
    // becomes CT12.5*. The T marks the reference and the star comes from "forAll".
    O forAll("NodeClassCheckConfig", "9.4");
    forAll.text("tag", "").boolean("forAll", true).ref("tagId", "12.5").boolean("final", false);
    // One node class, 5.1, lies two domains deep. Its configurations hang directly below the node
    // config, in a group, in a group inside that group, and below another check, so that each kind
    // of path occurs once or more.
    auto root = object(
        O("Domain", "1.1")
            .child(
                O("Domain", "1")
                    .child(
                        O("NodeClass", "5.1")
                            .child(
                                O("NodeClassNodeConfig", "6.1")
                                    .child(config("NodeClassCheckConfig", "9.1", "disk"))
                                    .child(std::move(forAll))
                                    .child(config("NodeClassCheckConfig", "9.9", "disk", false)
                                               .child(config("NodeClassCheckAccumulationConfig",
                                                             "9.5", "load")))
                                    .child(group("7.1", "apps")
                                               .child(config("NodeClassCheckConfig", "9.2", "disk"))
                                               .child(config("NodeClassCheckConfig", "9.6", "a.b")
                                                          .child(config("NodeClassCheckAccumulation"
                                                                        "Config",
                                                                        "9.7", "x")))
                                               .child(group("7.2", "", true)
                                                          .child(config("NodeClassCheckConfig",
                                                                        "9.3", "disk"))))
                                    .child(config("NodeClassMultiCheckConfig", "9.8", "multi")
                                               .child(O("MultiCheckExpression", "9.80")))))));
    ClassCheckMap map;
    std::vector<std::string> path;
    // The null pointer says that no node class has been met yet; the walk finds 5.1 by itself. The
    // path vector is its working stack and must be empty again afterwards, or later siblings would
    // inherit elements that do not enclose them.
    collect_class_check_configs(map, *root, nullptr, path);
    EXPECT_TRUE(path.empty());
    // The path holds the enclosing elements, each led by a full stop, and the tag is the object's
    // own. For 9.3, group 7.1 adds .G1apps and group 7.2, with "forAll" and no text, adds .G*,
    // giving .G1apps.G*.
    const struct {
        const char* id;
        const char* path;
        const char* tag;
        bool final;
    } cases[] = {
        {"9.1", "", "C1disk", false},
        {"9.2", ".G1apps", "C1disk", false},
        {"9.3", ".G1apps.G*", "C1disk", true},
        {"9.4", "", "CT12.5*", false},
        {"9.5", ".C1disk", "A1load", false},
        {"9.6", ".G1apps", "C1a.b", false},
        // The full stop of an enclosing element is escaped; the own tag never.
        {"9.7", ".G1apps.C1a\\.b", "A1x", false},
        {"9.8", "", "M1multi", false},
        // An expression takes its configuration's place.
        {"9.80", "", "M1multi", true},
    };
    for (const auto& c : cases) {
        // Stopping here names the missing id; at() on the next line would only throw.
        ASSERT_EQ(map.count(c.id), 1u) << c.id;
        const class_check_info_t& info = map.at(c.id);
        EXPECT_EQ(info.path, c.path) << c.id;
        EXPECT_EQ(info.tag, c.tag) << c.id;
        EXPECT_EQ(info.final, c.final) << c.id;
        ASSERT_NE(info.nodeClass, nullptr);
        EXPECT_EQ(info.nodeClass->id(), "5.1");
    }
    // Without "final" an object extends the path but has no entry.
    EXPECT_EQ(map.count("9.9"), 0u);
    // Group 7.1 shows up only as .G1apps in the paths of the configurations below it.
    EXPECT_EQ(map.count("7.1"), 0u);
}

TEST(ClassCheckMap, MissingTagIsTheGettersError) {
    // The object has no "tag" at all. That is not the same as the empty tag of 9.4 above: the
    // getter's exception must pass through the walk unchanged.
    auto broken = object(O("NodeClassCheckConfig", "9.1").boolean("forAll", false));
    ClassCheckMap map;
    std::vector<std::string> path;
    EXPECT_THROW(collect_class_check_configs(map, *broken, nullptr, path), errors::objecterror);
}

class ClassCheckSelect : public ::testing::Test {
  protected:
    // The select finds its connection through the request session, so the session has to be set
    // before any test body runs.
    void SetUp() override { cgi::setRequestSession(peer.session.get()); }
    // The peer owns the session and is destroyed after TearDown. Resetting the pointer first keeps
    // it from outliving the session.
    void TearDown() override { cgi::setRequestSession(nullptr); }
    test::MemoryPeer peer;
};

TEST_F(ClassCheckSelect, QueryFromTheRootAndReading) {
    OwnedSelect select = select_class_check_configs("1.1", {"9.1", "9.2"});
    const std::string in = "{id in {\"9.1\",\"9.2\"}}";
    // Each of the three branches filters by the same ids on its last class. In the accumulation
    // branch the enclosing check is read without "final", so it adds to the path but gets no
    // entry, just like 9.9 in the test above.
    EXPECT_EQ(select->query(),
              "Domain* > NodeClass > NodeClassNodeConfig > NodeClassCheckGroupConfig*[tag, "
              "forAll, tagId] > (NodeClassCheckConfig[tag, forAll, tagId, final]" +
                  in +
                  " | NodeClassCheckConfig[tag, forAll, tagId] > "
                  "NodeClassCheckAccumulationConfig[tag, forAll, tagId, final]" +
                  in + " | NodeClassMultiCheckConfig[tag, forAll, tagId, final]" + in + ")");
    // sentBody fills in the serial of the request, which the answer must repeat to reach the right
    // select.
    int32_t serial = -1;
    ASSERT_NE(peer.sentBody<protocol::SelectReq>(&serial), nullptr);
    auto* answer = new protocol::SelectResp;
    answer->objects.push_back(
        O("Domain", "1.1")
            .child(O("NodeClass", "5.1")
                       .child(O("NodeClassNodeConfig", "6.1")
                                  .child(config("NodeClassCheckConfig", "9.1", "disk"))))
            .take());
    peer.answer(serial, answer);
    ClassCheckMap map;
    // True means that the answer held objects and the map was filled from them.
    EXPECT_TRUE(read_class_check_configs(*select, map));
    EXPECT_EQ(map.at("9.1").tag, "C1disk");

    OwnedSelect empty = select_class_check_configs("1.1", {"9.1"});
    // The second select has a serial of its own, so the variable is read again before answering.
    ASSERT_NE(peer.sentBody<protocol::SelectReq>(&serial), nullptr);
    peer.answer(serial, new protocol::SelectResp);
    ClassCheckMap untouched;
    // An empty answer is reported by the return value, not by an exception, and leaves the map as
    // it was.
    EXPECT_FALSE(read_class_check_configs(*empty, untouched));
    EXPECT_TRUE(untouched.empty());
}

TEST(ResultHelpers, ChildrenFirstCollectionAndChains) {
    // Id 1.1 occurs twice on purpose, once with a child and once without, so that the helpers that
    // keep duplicates can be told from the one that does not.
    auto root = object(O("CheckGroup", "1")
                           .tag(1)
                           .child(O("Check", "1.1").tag(2).child(O("CheckGroup", "1.1.1").tag(1)))
                           .child(O("CheckGroup", "1.2").tag(1))
                           .child(O("Check", "1.1").tag(2)));
    std::list<std::string> ids;
    collect_ids_of_class(ids, root.get(), "CheckGroup");
    // The root matches too and comes last.
    EXPECT_EQ(ids, (std::list<std::string>{"1.1.1", "1.2", "1"}));
    std::list<tqlquery::Object*> objects;
    // A null root is allowed and yields nothing.
    collect_objects_of_class(objects, nullptr, "CheckGroup");
    EXPECT_TRUE(objects.empty());
    collect_objects_of_class(objects, root.get(), "Check");
    // Both objects with id 1.1 are listed, since this helper does not look at ids. The class must
    // match exactly: the CheckGroup objects are not counted as Check.
    EXPECT_EQ(objects.size(), 2u);

    std::map<std::string, tqlquery::Object*> byId;
    // Two objects have tag 2 and the same id, and the first one stays. Had the later one replaced
    // it, the entry would have no children.
    collect_tagged_objects_by_id(byId, root.get(), 2);
    ASSERT_EQ(byId.size(), 1u);
    // The first met in children-first order: the one with a child.
    EXPECT_EQ(byId.at("1.1")->children().size(), 1u);
    std::vector<tqlquery::Object*> tagged;
    collect_tagged_objects(tagged, root.get(), 1);
    // Tag 1 is on 1.1.1, 1.2 and the root, which comes last because children go first.
    EXPECT_EQ(tagged.size(), 3u);
    EXPECT_EQ(tagged.back(), root.get());

    std::vector<tqlquery::Object*> chain;
    // The chain runs from the root down to the object looked for, both included: 1, 1.1, 1.1.1.
    ASSERT_TRUE(find_object_path(chain, root.get(), "1.1.1"));
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain.front(), root.get());
    EXPECT_EQ(chain.back()->id(), "1.1.1");
    // The vector still holds the three objects of the last search. A size of 1 shows that the
    // function clears it first instead of appending.
    ASSERT_TRUE(find_object_path(chain, root.get(), "1"));
    EXPECT_EQ(chain.size(), 1u);
    // A failed search must leave the chain empty, so that a caller never sees a partial path.
    EXPECT_FALSE(find_object_path(chain, root.get(), "7"));
    EXPECT_TRUE(chain.empty());
    EXPECT_FALSE(find_object_path(chain, nullptr, "1"));
}

TEST(EquivalenceSets, LabelOrderIsNatural) {
    auto cpu = object(O("Check", "1").text("treeLabel", "cpu"));
    // Plain text order would put disk10 before disk9, because 1 sorts before 9. Natural order
    // compares the digits as a number.
    auto disk10 = object(O("Check", "2").text("treeLabel", "disk10"));
    auto disk9 = object(O("Check", "3").text("treeLabel", "disk9"));
    auto unlabelled = object(O("Check", "4"));
    auto labelledClassCheck = object(O("NodeClassCheckConfig", "5").text("treeLabel", "aaa"));
    EquivSetMap sets;
    sets["cpu"].checks.push_back(cpu.get());
    sets["disk10"].checks.push_back(disk10.get());
    sets["disk9"].checks.push_back(disk9.get());
    // Indexing alone creates this set, with no checks and no class check. The comparison must cope
    // with it and treat its label as empty.
    sets["empty"];
    // The first check decides, even when the class check has a label.
    sets["unlabelled"].checks.push_back(unlabelled.get());
    sets["unlabelled"].classCheck = labelledClassCheck.get();
    sets["class only"].classCheck = labelledClassCheck.get();
    std::vector<const EquivSet*> order;
    for (const auto& [key, set] : sets) order.push_back(&set);
    // The comparator works on sets while pointers are sorted, so each pair is dereferenced here.
    // No set is added after the pointers are taken.
    std::sort(order.begin(), order.end(),
              [](const EquivSet* a, const EquivSet* b) { return equivSetLabelLess(*a, *b); });
    std::vector<std::string> labels;
    for (const EquivSet* set : order) {
        // This repeats the rule the comparison uses: the first check if there is one, else the
        // class check, else no label.
        const tqlquery::Object* first = set->checks.empty() ? set->classCheck : set->checks.front();
        labels.push_back(first == nullptr ? "" : first->get_string_opt("treeLabel", ""));
    }
    ASSERT_EQ(labels.size(), 6u);
    // The sets "empty" and "unlabelled" both count as having no label, and std::sort leaves the
    // order of equals open. Only the two blanks are checked, not which set is which.
    EXPECT_EQ(labels[0], "");
    EXPECT_EQ(labels[1], "");
    EXPECT_EQ((std::vector<std::string>(labels.begin() + 2, labels.end())),
              (std::vector<std::string>{"aaa", "cpu", "disk9", "disk10"}));
}

TEST(EquivalenceSets, ClassificationAgainstTheHierarchy) {
    // Seen from class 5.2, 5.1 is a base and 5.3 is derived, while 5.8 is neither. Each class
    // check id maps to the class that defines it, and 9.2 is a final check of the base.
    ClassCheckContext context;
    context.classId = "5.2";
    context.baseClasses = {"5.1"};
    context.derivedClasses = {"5.3"};
    context.definingClass = {
        {"9.0", "5.2"}, {"9.1", "5.1"}, {"9.2", "5.1"}, {"9.3", "5.3"}, {"9.4", "5.8"}};
    context.finalClassChecks = {"9.2"};

    // Runs the classification over one check per entry and packs the result into a short text: F
    // for foreign, O for overridden, then the base class id. A null pointer gives a null
    // "inherits", an empty string leaves the property out, and anything else is a reference.
    const auto run = [&context](std::vector<const char*> inherits) {
        // The list below holds bare pointers, so the objects need an owner that lives until the
        // classification is done.
        std::vector<std::unique_ptr<tqlquery::Object>> owned;
        std::list<const tqlquery::Object*> checks;
        for (const char* id : inherits) {
            O o("Check", "c");
            // The blanks around the label must be trimmed, and several checks with the same label
            // give one entry in the set.
            o.text("treeLabel", "  label ");
            if (id == nullptr) {
                o.null("inherits", 7);
            } else if (*id != 0) {
                o.ref("inherits", id);
            }
            owned.push_back(object(std::move(o)));
            checks.push_back(owned.back().get());
        }
        bool foreign = false;
        bool overridden = false;
        std::string base;
        std::set<std::string> labels;
        classifyEquivSetChecks(foreign, overridden, base, labels, checks.begin(), checks.end(),
                               context);
        EXPECT_EQ(labels, (std::set<std::string>{"label"}));
        return std::string(foreign ? "F" : "-") + (overridden ? "O" : "-") + base;
    };
    EXPECT_EQ(run({""}), "--");
    EXPECT_EQ(run({nullptr}), "--");
    // Inheriting from a check of the class itself sets nothing, just like not inheriting.
    EXPECT_EQ(run({"9.0"}), "--");
    // A check defined in base class 5.1 reports that class as the base.
    EXPECT_EQ(run({"9.1"}), "--5.1");
    // Because 9.2 is final, the check counts as foreign here, yet the base class is still
    // reported.
    EXPECT_EQ(run({"9.2"}), "F-5.1");
    // A class check defined in the derived class 5.3 marks the set as overridden.
    EXPECT_EQ(run({"9.3"}), "-O");
    // Class 5.8 is outside the hierarchy, so the check is foreign and there is no base to report.
    EXPECT_EQ(run({"9.4"}), "F-");
    // The findings add up over the range. The last check, 9.0, is neutral and must not reset what
    // 9.1 and 9.3 set before it.
    EXPECT_EQ(run({"9.1", "9.3", "9.0"}), "-O5.1");
    // Id 9.9 has no defining class in the context, which is an error and not a foreign check.
    try {
        (void)run({"9.9"});
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Lost class check");
    }

    // The vector form reads the same.
    auto check = object(O("Check", "c").ref("inherits", "9.3"));
    std::vector<const tqlquery::Object*> vector{check.get()};
    bool foreign = false;
    bool overridden = false;
    std::string base;
    std::set<std::string> labels;
    classifyEquivSetChecks(foreign, overridden, base, labels, vector.begin(), vector.end(),
                           context);
    EXPECT_TRUE(overridden);
    // This check has no "treeLabel", and a missing label must not enter the set as an empty
    // string.
    EXPECT_TRUE(labels.empty());
}

TEST(EquivalenceSets, ClassChecksAgainstChecks) {
    auto classCheck = object(O("NodeClassCheckConfig", "9.1").text("tag", "cpu"));
    auto check = object(O("Check", "1").text("siblingName", "cpu"));
    auto later = object(O("Check", "2").text("siblingName", "disk"));
    auto multi = object(O("MultiCheck", "3").text("siblingName", "cpu"));
    auto accumulation = object(O("CheckAccumulation", "4").text("siblingName", "cpu"));
    auto nameless = object(O("Check", "5"));
    // The class check's "tag" is compared with the check's "siblingName", and NodeClassCheckConfig
    // counts as the counterpart of Check.
    EXPECT_EQ(compareClassCheckToCheck(*classCheck, *check), 0);
    EXPECT_EQ(compareClassCheckToCheck(*classCheck, *later), -1);
    EXPECT_EQ(compareClassCheckToCheck(*classCheck, *multi), -1);
    // The names are equal, so the class decides. The result fits the order of the configuration
    // class names, where NodeClassCheckAccumulationConfig precedes NodeClassCheckConfig; the bare
    // names Check and CheckAccumulation would sort the other way round.
    EXPECT_EQ(compareClassCheckToCheck(*classCheck, *accumulation), 1);
    // A check without "siblingName" cannot be placed in the order, so the comparison throws
    // instead of treating the name as empty.
    try {
        (void)compareClassCheckToCheck(*classCheck, *nameless);
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Missing property");
    }
}

TEST(EquivalenceSets, ClassChecksMapToTheirClassesAndInheritedIdsAreCollected) {
    // The word final is special only in certain declarations, so it may name a variable here.
    O final("NodeClassCheckConfig", "9.3");
    final.boolean("final", true);
    auto root = object(O("Domain", "1")
                           .child(O("NodeClass", "5.1")
                                      .child(O("NodeClassNodeConfig", "6.1")
                                                 .child(O("NodeClassCheckGroupConfig", "7.1")
                                                            .child(std::move(final))))));
    std::map<std::string, std::string> defining;
    std::set<std::string> finals;
    // The empty string means that no class has been entered yet. It is replaced at NodeClass 5.1,
    // and the objects below take over that id.
    mapClassChecksToClasses(defining, finals, *root, "");
    // The node config and the group are mapped too, not just the check. The domain and the node
    // class itself get no entry.
    EXPECT_EQ(defining,
              (std::map<std::string, std::string>{{"6.1", "5.1"}, {"7.1", "5.1"}, {"9.3", "5.1"}}));
    // The other objects have no "final" property, which reads as not final and raises no error.
    EXPECT_EQ(finals, (std::set<std::string>{"9.3"}));

    // The root's own reference counts as well as those below it. A null "inherits" and a missing
    // one both add nothing.
    auto checks = object(O("CheckGroup", "1")
                             .ref("inherits", "9.1")
                             .child(O("Check", "1.1").ref("inherits", "9.2"))
                             .child(O("Check", "1.2").null("inherits", 7))
                             .child(O("Check", "1.3")));
    std::set<std::string> inherited;
    collectInheritedIds(inherited, *checks);
    EXPECT_EQ(inherited, (std::set<std::string>{"9.1", "9.2"}));
}

// recordCall is a plain function without state of its own, so the calls are logged here for the
// test to read.
std::vector<std::string> deferredCalls;

// The parameters are non-const references, so the push_back changes the arguments stored in the
// deferred call. The size is logged before the list grows.
void recordCall(std::string& a, std::list<std::string>& list, std::string& b) {
    deferredCalls.push_back(a + std::to_string(list.size()) + b);
    list.push_back(a);
}

TEST(EquivalenceSets, DeferredCallKeepsWhatTheFunctionChanged) {
    using Call = Bind3<void, std::string, std::list<std::string>, std::string>;
    Call call(&recordCall, "x", {}, "y");
    // The clone is taken before the first invoke, so it starts with the empty list. That is why
    // its call logs x0y, although the original has grown to two entries by then.
    std::unique_ptr<BindBase<void>> copy = call.clone();
    call.invoke();
    call.invoke();
    copy->invoke();
    // The callback keeps the list the function grew; the clone has its own.
    EXPECT_EQ(deferredCalls, (std::vector<std::string>{"x0y", "x1y", "x0y"}));
}

// Writes each group in braces, with every member as its sibling name followed by the index of its
// list: b1 is an object named b from list 1.
std::string walkText(std::vector<std::list<tqlquery::Object*>>& lists,
                     const tqlquery::ObjectOrder& order) {
    std::vector<MergedResultWalk::Position> starts;
    std::vector<MergedResultWalk::Position> ends;
    for (auto& list : lists) {
        // Starts and ends must run in parallel, because the position in these vectors is the list
        // index that the members report.
        starts.push_back(list.begin());
        ends.push_back(list.end());
    }
    const MergedResultWalk walk(starts, ends, order);
    std::string out;
    for (auto it = walk.begin(); !(it == walk.end()); ++it) {
        out += "{";
        for (const auto& member : it.group) {
            out += (*member.position)->get_text("siblingName") + std::to_string(member.index);
        }
        out += "}";
    }
    return out;
}

TEST(MergedWalk, GroupsOfEqualObjectsOnePerList) {
    auto a = object(O("Check", "1").text("siblingName", "a"));
    auto b0 = object(O("Check", "2").text("siblingName", "b"));
    auto b1 = object(O("Check", "3").text("siblingName", "b"));
    auto c = object(O("Check", "4").text("siblingName", "c"));
    auto groupB = object(O("CheckGroup", "5").text("siblingName", "b"));
    const tqlquery::ObjectOrder order = tqlquery::make_sort_order("siblingName", true);

    // Both lists are already in sort order, as a merge needs. First a is alone in front; then list
    // 0 moves on to its b, which joins the b of list 1; c is left for the last group.
    std::vector<std::list<tqlquery::Object*>> two{{a.get(), b0.get()}, {b1.get(), c.get()}};
    // Equal members keep the order in which they entered: list 1's b has
    // waited since the start.
    EXPECT_EQ(walkText(two, order), "{a0}{b1b0}{c1}");

    // Class names first: the check before the check group of the same name.
    std::vector<std::list<tqlquery::Object*>> classes{{b0.get(), groupB.get()}, {}};
    // Both objects are named b and come from list 0, so each prints as b0. The second list is
    // empty and must not disturb the walk.
    EXPECT_EQ(walkText(classes, order), "{b0}{b0}");

    // One member per list and step: equal neighbours give two groups.
    std::vector<std::list<tqlquery::Object*>> twice{{b0.get(), b1.get()}};
    // The digit is the list index, so the object b1 prints as b0 as well.
    EXPECT_EQ(walkText(twice, order), "{b0}{b0}");

    // With nothing in any list, begin has to equal end at once.
    std::vector<std::list<tqlquery::Object*>> empty{{}, {}};
    EXPECT_EQ(walkText(empty, order), "");
    // No lists at all must work too, with both position vectors empty.
    std::vector<std::list<tqlquery::Object*>> none;
    EXPECT_EQ(walkText(none, order), "");
}

}  // namespace
