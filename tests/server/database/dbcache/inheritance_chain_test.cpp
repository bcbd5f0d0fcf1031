// Inheritance chains over records stored through the storage engine: levels
// load on demand through the id index, a missing, dangling or cyclic
// `inherits` ends the chain with its text, and an override replaces level
// 1. Then the translation of references from node-class templates to the
// objects below a node, over a tree of fixture handlers.
#include "server/database/dbcache/inheritance_chain.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "tests/server/database/dbcache/fixture.h"

namespace dbtest {
namespace {

using dbcache::EInheritance;
using dbcache::InheritanceChain;

// "{a}" in a text becomes the id of record a.
std::string fill(std::string text, const std::map<std::string, NodeId>& ids) {
    // The mark includes the braces, so record a never matches a plain letter a elsewhere in the
    // text.
    for (const auto& [name, id] : ids) {
        std::string mark = "{" + name + "}";
        // Each search starts from the front again and ends because the id put in holds no brace.
        // With a stored as 2.7, "cycle through {a}" becomes "cycle through 2.7".
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), mdb::toString(id));
    }
    return text;
}

// Reads the id out of the record itself instead of asking the chain, so a test sees which object a
// level really holds.
NodeId idIn(const mdb::ObjectBuffer& record) {
    mdb::PropertyNodeId id(0);
    id.load(record);
    return id.value;
}

// --- levels -----------------------------------------------------------------

struct Link {
    const char* name;
    const char* inherits;  // none, "null" (the null id), "missing" or a name
};

// An empty error marks a case that must load, and its levels are then compared one by one. With an
// error set, levels stays empty and the raised and logged texts are compared instead.
struct LevelCase {
    const char* label;
    std::vector<Link> records;
    size_t level;
    std::vector<const char*> levels;  // the ids of levels 0 to level
    // Only the start is given, as some texts go on with a part that the table leaves open, such as
    // the one after "No parent: ".
    std::string error = {};           // the start of the text raised
    std::string logged = {};          // the start of the line logged
};

// The last record of a case is the one the chain starts from. In TwoAncestors that is a, so level
// 1 is b and level 2 is c. In CycleOfTwo a leads to b and b back to a, so a request for level 5
// ends at level 2, where a would come round again.
const LevelCase kLevels[] = {
    {"OwnRecordAlone", {{"a", nullptr}}, 0, {"a"}},
    {"TwoAncestors", {{"c", nullptr}, {"b", "c"}, {"a", "b"}}, 2, {"a", "b", "c"}},
    {"NoInherits",
     {{"a", nullptr}},
     1,
     {},
     "No inheritance parent: Attempt to read (I)null property \"59\"",
     "No inheritance parent: Attempt to read (I)null property \"59\""},
    {"NullInherits",
     {{"a", "null"}},
     1,
     {},
     "No inheritance parent: Inherits is null",
     "No inheritance parent: Inherits is null"},
    {"DanglingInherits",
     {{"a", "missing"}},
     1,
     {},
     "No parent: ",
     "Error locating inheritance parent {missing} to object {a}: "},
    {"EndsAtAnAncestorWithoutInherits",
     {{"b", nullptr}, {"a", "b"}},
     2,
     {},
     "No inheritance parent: ",
     "No inheritance parent: "},
    {"InheritsItself",
     {{"a", "a"}},
     1,
     {},
     "No inheritance parent: Inheritance cycle through {a}",
     "No inheritance parent: Inheritance cycle through {a}"},
    {"CycleOfTwo",
     {{"b", "a"}, {"a", "b"}},
     5,
     {},
     "No inheritance parent: Inheritance cycle through {a}",
     "No inheritance parent: Inheritance cycle through {a}"},
};

class Levels : public ::testing::TestWithParam<LevelCase> {
  protected:
    void SetUp() override { openFixtureDatabase(); }
};

TEST_P(Levels, LoadOnDemandThroughTheIdIndex) {
    const LevelCase& c = GetParam();
    // This id is drawn but no record is stored under it, so the lookup of the parent fails. It
    // sits in the map so that {missing} can be filled into the expected line.
    std::map<std::string, NodeId> ids{{"missing", freshId()}};
    // All ids are drawn before the first record is stored, because a record may name a later one:
    // in CycleOfTwo, b is stored first and already inherits from a.
    for (const Link& l : c.records) ids[l.name] = freshId();
    std::map<std::string, mdb::ObjectRef> refs;
    for (const Link& l : c.records) {
        Record r(ids[l.name], {1, 1}, kCheckType);
        // A null pointer leaves the property out of the record, while "null" stores it with the
        // null id. The chain ends in both cases, but with different texts.
        if (l.inherits != nullptr)
            r.reference(kInherits,
                        std::string(l.inherits) == "null" ? mdb::kNullNodeId : ids.at(l.inherits));
        refs[l.name] = r.store();
    }
    // The capture begins after the records are stored, so the line counts below concern the chain
    // alone.
    LogCapture log;
    InheritanceChain chain(refs.at(c.records.back().name));
    if (c.error.empty()) {
        // Only the deepest level is asked for, and the ones between must load on the way: a
        // request for level 2 leaves three levels loaded, 0 to 2.
        chain.level(c.level);
        ASSERT_EQ(chain.loadedLevels(), c.levels.size());
        for (size_t i = 0; i < c.levels.size(); ++i)
            EXPECT_EQ(idIn(chain.level(i)), ids.at(c.levels[i])) << i;
        EXPECT_TRUE(log.lines.empty());
        return;
    }
    try {
        chain.level(c.level);
        // ADD_FAILURE notes the failure and carries on, so the log is still compared when nothing
        // was raised.
        ADD_FAILURE() << "loaded";
    } catch (const EInheritance& e) {
        // rfind with position 0 can match only at the start, which makes this a prefix comparison.
        EXPECT_EQ(e.message().rfind(fill(c.error, ids), 0), 0u) << e.message();
    }
    // One failed request writes one line. This has to be counted before the second request at the
    // end, which may log again.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first.rfind(fill(c.logged, ids), 0), 0u) << log.lines[0].first;
    // The second member is the number logged with the line: 0 for these failures, 2 for the
    // translation notice further down.
    EXPECT_EQ(log.lines[0].second, 0);
    // The chain keeps what it reached, and asking again fails the same way.
    EXPECT_THROW(chain.level(c.level), EInheritance);
}

// The label becomes part of the test's name. Googletest wants unique names without spaces there,
// so the labels are run together.
INSTANTIATE_TEST_SUITE_P(Chains, Levels, ::testing::ValuesIn(kLevels),
                         [](const auto& info) { return std::string(info.param.label); });

// The child inherits from the parent record. The other record has no tie to either and serves as
// the target of an override.
struct Chain : ::testing::Test {
    void SetUp() override {
        openFixtureDatabase();
        parentId = freshId();
        otherId = freshId();
        childId = freshId();
        Record(parentId, {1, 1}, kCheckConfigType).text(kComment, "parent").store();
        Record(otherId, {1, 1}, kCheckConfigType).text(kComment, "other").store();
        // The child's ref is kept because a chain starts from a place in storage, not from an id.
        child = Record(childId, {1, 1}, kCheckType).reference(kInherits, parentId).store();
    }
    NodeId parentId, otherId, childId;
    mdb::ObjectRef child;
};

TEST_F(Chain, ALevelIsLoadedOnceAndKeptUntilTheChainGoes) {
    InheritanceChain chain(child);
    EXPECT_EQ(chain.ref(), child);
    EXPECT_TRUE(chain.stored());
    // Level 0 counts as loaded before any level has been asked for.
    EXPECT_EQ(chain.loadedLevels(), 1u);
    // The address is kept, not the content: the second request must return the very same buffer,
    // which a fresh load of an equal record would not do.
    const mdb::ObjectBuffer* first = &chain.level(1);
    EXPECT_EQ(idIn(*first), parentId);
    EXPECT_EQ(&chain.level(1), first);
    EXPECT_EQ(chain.loadedLevels(), 2u);
}

TEST_F(Chain, AnOverrideReplacesLevelOneAtOnce) {
    InheritanceChain chain(child);
    // The stored parent is loaded first, so that the override has a level to replace and not
    // merely an empty place to fill.
    chain.level(1);
    chain.setInheritsOverride(otherId);
    // The count is 2 before level 1 is asked for again, so the override loaded its object by
    // itself.
    EXPECT_EQ(chain.loadedLevels(), 2u);
    EXPECT_EQ(idIn(chain.level(1)), otherId);
    // The null id leaves no parent at all.
    chain.setInheritsOverride(mdb::kNullNodeId);
    // Level 1 is gone and only the child's own record remains, although the stored `inherits`
    // still names the parent: the override wins over the record.
    EXPECT_EQ(chain.loadedLevels(), 1u);
    LogCapture log;
    try {
        chain.level(1);
        ADD_FAILURE() << "loaded";
    } catch (const EInheritance& e) {
        EXPECT_EQ(e.message(), "No inheritance parent: Inherits is null");
    }
}

TEST_F(Chain, AnOverrideToAMissingObjectFailsAtOnce) {
    InheritanceChain chain(child);
    LogCapture log;
    NodeId missing = freshId();
    // The override itself raises the error; no request for a level is needed.
    EXPECT_THROW(chain.setInheritsOverride(missing), EInheritance);
    ASSERT_EQ(log.lines.size(), 1u);
    // The line names the missing object first and then the inheriting one, whose id comes from the
    // child's record.
    EXPECT_EQ(
        log.lines[0].first.rfind("Error locating inheritance parent " + mdb::toString(missing) +
                                     " to object " + mdb::toString(childId) + ": ",
                                 0),
        0u);
}

TEST_F(Chain, AnObjectNotStoredHasAParentOnlyThroughAnOverride) {
    // A default ref stands for an object without a record. Level 0 can still be asked for, but its
    // buffer holds nothing.
    InheritanceChain chain(mdb::ObjectRef{});
    EXPECT_FALSE(chain.stored());
    EXPECT_FALSE(chain.level(0).loaded());
    {
        LogCapture log;
        EXPECT_THROW(chain.level(1), EInheritance);
    }
    // The failed request above must not stick: once the override names a parent, the same chain
    // delivers it.
    chain.setInheritsOverride(parentId);
    EXPECT_EQ(idIn(chain.level(1)), parentId);
}

TEST_F(Chain, ARecordLoadedElsewhereServesAsLevelZero) {
    mdb::ObjectBuffer record = mdb::ObjectBuffer::load(child);
    InheritanceChain chain(record);
    // Equal addresses mean that the chain uses the caller's buffer in place. The buffer therefore
    // has to outlive the chain, as it does here by being declared first.
    EXPECT_EQ(&chain.level(0), &record);
    EXPECT_EQ(chain.ref(), child);
    EXPECT_EQ(idIn(chain.level(1)), parentId);
}

TEST_F(Chain, AnObjectLoadedForRecoveryNeverLoadsItsParent) {
    // The second argument marks the object as loaded for recovery. Its parent is stored and could
    // be found, yet the request for level 1 is refused.
    InheritanceChain chain(child, true);
    // The object's own record stays readable in this mode.
    EXPECT_EQ(idIn(chain.level(0)), childId);
    LogCapture log;
    try {
        chain.level(1);
        ADD_FAILURE() << "loaded";
    } catch (const EInheritance& e) {
        // The raised text names no object; only the logged line below tells which one it was.
        EXPECT_EQ(e.message(), "No inheritance parent during recovery");
    }
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, "Attempted loading of inheritance parent on object " +
                                      mdb::toString(childId) + " loaded only for recovery");
}

// --- translation ------------------------------------------------------------

constexpr uint32_t kAlertGroup = 203;  // a reference property

// A fixed first part makes the ids predictable in texts: id(404) is written as 2.404.
NodeId id(uint32_t n) { return {2, n}; }

// Node class A: its node 201 holds the group config 202 (tag "web") with
// the check config 203 (tag "cpu"), and the check config 204 directly.
// Node class B: node 301 with the group config 302. Node 400 below the
// domain: groups 401 ("web", holding the check 402 named "cpu") and 403
// ("db"), and the check 404 directly; the user 500 lies outside both.
struct Translation : ::testing::Test {
    void SetUp() override {
        domain = tree.add(classid::Domain, id(1), nullptr);
        FixtureHandler* a = tree.add(classid::NodeClass, id(200), domain);
        ncNode = tree.add(classid::NodeClassNodeConfig, id(201), a);
        groupConfig = tree.add(classid::NodeClassCheckGroupConfig, id(202), ncNode);
        groupConfig->setText(kTag, "web");
        checkConfig = tree.add(classid::NodeClassCheckConfig, id(203), groupConfig);
        checkConfig->setText(kTag, "cpu");
        // 204 gets no tag, since the tests use it as the template that holds a reference and not
        // as the target of one.
        directConfig = tree.add(classid::NodeClassCheckConfig, id(204), ncNode);
        FixtureHandler* b = tree.add(classid::NodeClass, id(300), domain);
        FixtureHandler* otherNode = tree.add(classid::NodeClassNodeConfig, id(301), b);
        otherGroupConfig = tree.add(classid::NodeClassCheckGroupConfig, id(302), otherNode);
        node = tree.add(classid::Node, id(400), domain);
        web = tree.add(classid::CheckGroup, id(401), node);
        web->setText(kSiblingName, "web");
        cpu = tree.add(classid::Check, id(402), web);
        cpu->setText(kSiblingName, "cpu");
        FixtureHandler* db = tree.add(classid::CheckGroup, id(403), node);
        db->setText(kSiblingName, "db");
        direct = tree.add(classid::Check, id(404), node);
        tree.add(classid::User, id(500), domain);
    }
    void TearDown() override { EXPECT_TRUE(tree.balanced()); }

    // The inheriting object lies below the node and templ is the one it inherits from. Both are
    // turned into chains that start at their node, so that positions in the two can be compared.
    std::vector<NodeId> translate(NodeId y, FixtureHandler* inheriting, FixtureHandler* templ) {
        std::vector<NodeId> out;
        InheritanceChain::translateReference(out, y, InheritanceChain::chainToNode(inheriting),
                                             InheritanceChain::chainToNode(templ));
        return out;
    }

    FixtureTree tree;
    FixtureHandler *domain, *ncNode, *groupConfig, *checkConfig, *directConfig, *otherGroupConfig;
    FixtureHandler *node, *web, *cpu, *direct;
};

TEST_F(Translation, TheChainToTheNodeRunsFromTheNodeDown) {
    dbcache::HandlerChain chain = InheritanceChain::chainToNode(cpu);
    // For the check 402 the chain is 400, 401, 402. The domain above the node is left out.
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0].get(), node);
    EXPECT_EQ(chain[1].get(), web);
    EXPECT_EQ(chain[2].get(), cpu);
    // On the template side the chain starts at the node config 201, not at the node class 200
    // above it.
    EXPECT_EQ(InheritanceChain::chainToNode(checkConfig).front().get(), ncNode);
    EXPECT_THROW(InheritanceChain::chainToNode(domain), dbcache::ENotInNodeOrNodeClass);
    // A null handler is refused with the same error as an object that has no node above it.
    EXPECT_THROW(InheritanceChain::chainToNode(nullptr), dbcache::ENotInNodeOrNodeClass);
}

TEST_F(Translation, ClassesMapFromNodeClassesToNodes) {
    EXPECT_EQ(dbcache::correspondingClass(classid::NodeClassCheckGroupConfig), classid::CheckGroup);
    EXPECT_EQ(dbcache::correspondingClass(classid::NodeClassCheckConfig), classid::Check);
    EXPECT_EQ(dbcache::correspondingClass(classid::NodeClassCheckAccumulationConfig),
              classid::CheckAccumulation);
    // A class that has no counterpart comes back unchanged.
    EXPECT_EQ(dbcache::correspondingClass(classid::Node), classid::Node);
}

TEST_F(Translation, AReferenceIntoTheSameNodeClassBecomesItsCounterpartBelowTheNode) {
    // 202 and the template 204 both lie below 201, so the counterpart is sought below 400: a check
    // group named "web". That is 401; 403 has the right class but is named "db".
    EXPECT_EQ(translate(id(202), direct, directConfig), std::vector<NodeId>{id(401)});
    // Through two levels: the group by its tag, then the check by its tag.
    EXPECT_EQ(translate(id(203), direct, directConfig), std::vector<NodeId>{id(402)});
    // A template inside the referenced group: the inheriting object's own
    // ancestor is the counterpart.
    EXPECT_EQ(translate(id(202), cpu, checkConfig), std::vector<NodeId>{id(401)});
}

TEST_F(Translation, AReferenceOutsideNodeClassesIsKept) {
    EXPECT_EQ(translate(id(500), direct, directConfig), std::vector<NodeId>{id(500)});
    // 402 already lies below a node, so there is nothing to translate even though it is a check in
    // the same tree.
    EXPECT_EQ(translate(id(402), direct, directConfig), std::vector<NodeId>{id(402)});
    // No handler has the id 999. An id that cannot be found is passed on unchanged and not
    // dropped.
    EXPECT_EQ(translate(id(999), direct, directConfig), std::vector<NodeId>{id(999)});
}

TEST_F(Translation, AReferenceIntoAnotherNodeClassIsRefused) {
    try {
        // 302 lies below the node class 300, while the template 204 belongs to 200, so the two
        // share no node config.
        translate(id(302), direct, directConfig);
        ADD_FAILURE() << "translated";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 10);
        // The text names the inheriting object 404, not the reference 302 that caused the refusal.
        EXPECT_EQ(e.message(), "Cross-nodeclass reference in 2.404");
    }
}

TEST_F(Translation, AnInheritingChainTooShortForTheCommonAncestorIsRefused) {
    try {
        // The template's chain is 201, 202, 203 and meets the reference 202 at position 1. The
        // inheriting chain is the node 400 alone and has nothing at that position.
        translate(id(202), node, checkConfig);
        ADD_FAILURE() << "translated";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 10);
        EXPECT_EQ(e.message(), "Translation error in 2.400");
    }
}

TEST_F(Translation, ATemplateForAllCorrespondsToEveryChildOfItsClass) {
    // With the flag set the tag no longer decides: the group "db" is taken as well, although 202
    // is still tagged "web".
    groupConfig->setFlag(kForAll, true);
    // The comparison is by order too. The outer parentheses keep the macro from splitting the
    // braced list at its comma.
    EXPECT_EQ(translate(id(202), direct, directConfig), (std::vector<NodeId>{id(401), id(403)}));
}

TEST_F(Translation, NoCounterpartGivesAnEmptyResult) {
    // Neither "web" nor "db" matches this tag. At this level that is an empty result and no error;
    // translating a single-id property turns it into a refusal, as the NoCounterpart case shows.
    groupConfig->setText(kTag, "mail");
    EXPECT_TRUE(translate(id(202), direct, directConfig).empty());
}

// The inheriting check 404 is stored with `inherits` = 204, so that its
// chain reaches the template's record at level 1.
struct InheritedReference : Translation {
    void SetUp() override {
        Translation::SetUp();
        // The database has to be open before the initializer below runs, because that stores
        // records.
        openFixtureDatabase();
        // The initializer runs once per process. The ids 204 and 404 are fixed, so storing in
        // every SetUp would write records with the same ids again; later tests reuse the ref.
        static const mdb::ObjectRef stored = [] {
            Record(id(204), id(201), kCheckConfigType).store();
            return Record(id(404), id(400), kCheckType).reference(kInherits, id(204)).store();
        }();
        ref = stored;
    }
    mdb::ObjectRef ref;
};

TEST_F(InheritedReference, ASingleIdBecomesItsOneCounterpart) {
    InheritanceChain chain(ref);
    mdb::PropertyNodeId value(kAlertGroup, id(202));
    {
        LogCapture log;
        // The template is not passed in: it is found as level 1 of the chain, here 204. The
        // handler says where the inheriting object stands in the tree.
        chain.translateNodeIdProperty(value, *direct);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].first,
                  "Translating id 2.202 in object 2.404:Check inheriting from 2.204");
        EXPECT_EQ(log.lines[0].second, 2);
    }
    // The value is rewritten in place.
    EXPECT_EQ(value.value, id(401));
    mdb::PropertyNodeId user(kAlertGroup, id(500));
    chain.translateNodeIdProperty(user, *direct);
    EXPECT_EQ(user.value, id(500));
}

struct Refusal {
    const char* label;
    NodeId reference;
    std::string text;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RefusedReference : public InheritedReference,
                         public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedReference, NamesTheProperty) {
    // A second group named "web" gives 202 two counterparts, 401 and 405, which a single id cannot
    // hold.
    tree.add(classid::CheckGroup, id(405), node)->setText(kSiblingName, "web");
    // No check is named "cpu" any more, so 203 finds its group but nothing inside it. The case
    // with 302 is touched by neither change.
    cpu->setText(kSiblingName, "memory");
    InheritanceChain chain(ref);
    mdb::PropertyNodeId value(kAlertGroup, GetParam().reference);
    try {
        chain.translateNodeIdProperty(value, *direct);
        ADD_FAILURE() << "translated";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 10);
        EXPECT_EQ(e.message(), GetParam().text);
    }
    // A refused translation leaves the value as it was.
    EXPECT_EQ(value.value, GetParam().reference);
}

// The property's name is added to the text of the plain translation: "Cross-nodeclass reference in
// 2.404" gains " translating property alertGroup".
const Refusal kRefusals[] = {
    {"TwoCounterparts", id(202),
     "More than one object corresponding to 2.202 translating property alertGroup"},
    {"NoCounterpart", id(203), "No object corresponding to 2.203 translating property alertGroup"},
    {"AnotherNodeClass", id(302),
     "Cross-nodeclass reference in 2.404 translating property alertGroup"},
};

INSTANTIATE_TEST_SUITE_P(Chains, RefusedReference, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(InheritedReference, ASetTakesEveryCounterpartOfEveryMember) {
    tree.add(classid::CheckGroup, id(405), node)->setText(kSiblingName, "web");
    InheritanceChain chain(ref);
    // 202 is listed twice on purpose, around a reference that needs no translation.
    mdb::PropertyList<mdb::PropertyNodeId> value(kAlertGroup, {id(202), id(500), id(202)});
    chain.translateNodeIdSetProperty(value, *direct);
    // Both groups named "web" are taken where a single id would be refused, 500 is kept, and the
    // repeated 202 adds nothing: each id appears once.
    EXPECT_EQ(value.elements, (std::vector<NodeId>{id(401), id(405), id(500)}));
}

TEST_F(InheritedReference, AnInheritingObjectOutsideANodeKeepsItsReference) {
    // This check hangs directly below the domain, so it has no chain to a node. The chain of
    // records still leads to the template 204, yet the missing node means the value is kept and no
    // error is raised.
    FixtureHandler* loose = tree.add(classid::Check, id(600), domain);
    InheritanceChain chain(ref);
    mdb::PropertyNodeId value(kAlertGroup, id(202));
    chain.translateNodeIdProperty(value, *loose);
    EXPECT_EQ(value.value, id(202));
}

}  // namespace
}  // namespace dbtest
