// The handler family of stored objects: the grid properties of every
// class, what each kind of handler answers, the record rewrite and the
// reload after an abort, the sibling-name index, and the two helpers of the
// schema base.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "server/database/dbcache/fake_handler.h"
#include "server/database/dbcache/group_handler.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/node_helpers.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/prop_update.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/dbcache/request_state.h"
#include "server/database/dbcache/template_handler.h"
#include "server/database/dbcache/tsdb_callback.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/storage.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"

namespace dbtest {
namespace {

using dbcache::ObjectHandler;
using tqlengine::TqlObjectHandlerRef;

// The pointer is borrowed: it takes no reference of its own, so the ref passed in, or the cache,
// has to keep the handler alive while it is used.
ObjectHandler* object(const TqlObjectHandlerRef& h) { return dbcache::asObjectHandler(h.get()); }

// --- the schema base -------------------------------------------------------

TEST(SchemaBase, AFreshClassHasTheFiveGridPropertiesAndNothingElse) {
    // Built directly instead of being looked up, so the entries checked here are the ones the
    // constructor itself puts in.
    dbcache::NodetypeSchema s(kDomainType, classid::Domain);
    std::vector<uint32_t> numbers;
    for (const dbcache::PropertyEntry& e : s.properties()) {
        numbers.push_back(e.number);
        EXPECT_EQ(e.subtype, dbcache::kAllSubtypes);
        EXPECT_EQ(e.schema->flags(), 0x240000u) << e.number;
    }
    // Comparing vectors fixes the order as well as the set. The positional casts below rest on it:
    // index 3 is property 3804, because 3803 does not occur.
    EXPECT_EQ(numbers, (std::vector<uint32_t>{3800, 3801, 3802, 3804, 3805}));
    EXPECT_NE(dynamic_cast<const dbcache::ObjectRefKind*>(s.properties()[0].schema), nullptr);
    EXPECT_NE(dynamic_cast<const dbcache::VersionKind*>(s.properties()[1].schema), nullptr);
    EXPECT_NE(dynamic_cast<const dbcache::VersionKind*>(s.properties()[2].schema), nullptr);
    auto* build = dynamic_cast<const dbcache::BoundedUnsignedKind*>(s.properties()[3].schema);
    ASSERT_NE(build, nullptr);
    EXPECT_FALSE(build->lowerBound());
    EXPECT_FALSE(build->upperBound());
    EXPECT_EQ(s.originCode(), 37);
}

// Overrides getSubtype alone, so a difference in what the two forwarders answer can only come from
// that one virtual call.
class SubtypeSchema : public dbcache::NodetypeSchema {
  public:
    using NodetypeSchema::NodetypeSchema;
    int32_t getSubtype(const dbcache::ValueVector&) override { return 6; }
};

TEST(SchemaBase, TheSubtypeForwardersAnswerWhatGetSubtypeAnswers) {
    FixtureHandler h(classid::Check, {1, 2});
    dbcache::NodetypeSchema plain(kCheckType, classid::Check);
    SubtypeSchema six(kCheckType, classid::Check);
    dbcache::ValueVector v;
    EXPECT_EQ(plain.subtypeOf(v, h), 0);
    EXPECT_EQ(plain.templateSubtypeOf(v, h), 0);
    EXPECT_EQ(six.subtypeOf(v, h), 6);
    EXPECT_EQ(six.templateSubtypeOf(v, h), 6);
}

// --- handlers of stored objects ----------------------------------------------

class Handlers : public ::testing::Test {
  protected:
    // Runs before each test of this fixture and of the parameterized suites derived from it. The
    // tests still take their ids from freshId() so that their records do not meet.
    void SetUp() override { openHandlerWorld(); }
};

TEST_F(Handlers, AStoredObjectIsBuiltFromItsRecordAndCached) {
    NodeId domain = freshId(), node = freshId();
    Record(domain, dbcache::kRootId, kDomainType).text(kName, "servers").store();
    mdb::ObjectRef ref = Record(node, domain, kNodeType).text(kName, "web1").store();
    // Counted before the request, so the later check for one more handler also shows that loading
    // the node does not build a handler for its parent domain.
    uint64_t alive = dbcache::liveHandlerCount();
    TqlObjectHandlerRef h = resolver().getHandler(node);
    ASSERT_TRUE(h);
    ObjectHandler* o = object(h);
    EXPECT_EQ(o->classNumber(), classid::Node);
    EXPECT_EQ(o->nodeType(), kNodeType);
    EXPECT_EQ(o->parentId(), domain);
    EXPECT_EQ(o->storageRef(), ref);
    EXPECT_EQ(o->tqlFlags(), 0u);
    EXPECT_EQ(o->id(), mdb::toId(node));
    EXPECT_EQ(o->tqlInternalId(), tqlengine::TqlInternalId::stored(mdb::toId(node)));
    EXPECT_EQ(dbcache::liveHandlerCount(), alive + 1);
    EXPECT_EQ(dbcache::cacheFindById(node), o);
    // The index key is parent id, class number and name. Loading the handler is enough to enter
    // it; the test makes no separate insertion.
    EXPECT_EQ(dbcache::findSibling({domain, classid::Node, "web1"}), o);
    // A second request finds the cached handler.
    TqlObjectHandlerRef again = resolver().getHandler(node);
    EXPECT_EQ(again.get(), o);
    // The two references are h and again. The cache holds the handler without adding to this
    // count.
    EXPECT_EQ(o->refCount(), 2u);
}

TEST_F(Handlers, UnknownIdsAndRecordsWithoutSchemaOrIdGiveNoHandler) {
    // Opens every bit of the log mask so that the level 2 warning expected below reaches the
    // capture.
    setLogMask(~0u);
    NodeId orphan = freshId();
    Record(orphan, dbcache::kRootId, 42).store();
    mdb::SerializationCache& c = mdb::engine().serializationCache;
    // This record is put together by hand because Record takes an id, and the case needs a record
    // with a parent but no id of its own.
    c.reset();
    c.add(mdb::PropertyNodeId(kParentId, dbcache::kRootId));
    mdb::ObjectRef noId = mdb::storeSerialized(mdb::ObjectRef{});
    // Capturing starts once the records are stored, so the lines compared below come from the five
    // lookups alone.
    LogCapture log;
    EXPECT_FALSE(resolver().getHandler(freshId()));
    EXPECT_FALSE(resolver().resolve(tql::id_t{1}));
    EXPECT_FALSE(resolver().resolve(tql::id_t{}));
    EXPECT_FALSE(resolver().getHandler(orphan));
    EXPECT_FALSE(resolver().getHandlerByRef(noId));
    using Line = std::pair<std::string, int32_t>;
    // Five requests leave two lines. The unknown id, the one-word id and the empty id give an
    // empty reference silently; the unknown nodetype logs at level 2 and the record without an id
    // at level 0, in the order of the calls.
    EXPECT_EQ(log.lines, (std::vector<Line>{{"Warning: No schema found for nodetype 42", 2},
                                            {"Attempt to load object with no ID", 0}}));
}

TEST_F(Handlers, FurtherComponentsSelectGroupsAndAFourthWordIsOutOfRange) {
    NodeId node = freshId();
    Record(node, dbcache::kRootId, kNodeType).text(kName, "n").store();
    // The third word is a group index under the node. Index 0 has a group for this class, while
    // index 1, tried below, gives an empty reference.
    TqlObjectHandlerRef group = resolver().resolve(tql::id_t{node.first, node.second, 0});
    ASSERT_TRUE(group);
    EXPECT_EQ(group->classNumber(), classid::CheckGroup);
    EXPECT_EQ(group->id(), (tql::id_t{node.first, node.second, 0}));
    EXPECT_EQ(group->tqlFlags(), 0u);
    // Compares pointers, not ids: the group's parent has to be the same cached handler that a
    // direct request returns.
    EXPECT_EQ(group->tqlParentHandler().get(), resolver().getHandler(node).get());
    EXPECT_FALSE(resolver().resolve(tql::id_t{node.first, node.second, 1}));
    // Below a three-word owner the group would need a fourth word.
    FixtureHandler owner(classid::Node, {1, 1});
    // The group id is the owner's id with the index appended. {1, 2, 3} plus index 0 would make
    // four words, and the vector holds three, so the push throws. Building the group is still
    // accepted; only id() fails.
    owner.setId(tql::id_t{1, 2, 3});
    dbcache::GroupRecord record;
    // The owner is a stack object declared before the group, so the group is destroyed first and
    // its reference ends while the owner still exists.
    dbcache::GroupHandler deep(TqlObjectHandlerRef::acquire(&owner), 0, record);
    try {
        (void)deep.id();
        ADD_FAILURE() << "a fourth word";
    } catch (const error::ERange& e) {
        EXPECT_EQ(e.message(), "small vector push overflow 3");
    }
}

// One operation of a handler kind and how it answers.
struct SlotCase {
    const char* label;
    std::function<void(tqlengine::TqlObjectHandler&)> call;
    int32_t code;  // errors::tql code, -1 for error::EFatal, 0 for none
    // Compared only when the call throws; rows with code 0 leave it empty.
    const char* text;
};

// Runs one table row. With code 13, a call that throws errors::tql has its code and text compared,
// while a call that returns is reported as "accepted" because 13 is not 0. Exceptions of other
// types pass through and fail the test in googletest. Rows with code 0 do their own checks inside
// the lambda.
void expectAnswer(tqlengine::TqlObjectHandler& h, const SlotCase& c) {
    try {
        c.call(h);
        EXPECT_EQ(c.code, 0) << "accepted";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.text);
    } catch (const error::EFatal& e) {
        // No code is read from this exception, so -1 in the table stands for the type. An EFatal
        // in a row that expects 13 fails here even if the text agrees.
        EXPECT_EQ(c.code, -1);
        EXPECT_EQ(e.message(), c.text);
    }
}

const tql::version_t kNoVersion{};

// WithParamInterface is used instead of TestWithParam because Handlers already derives from
// ::testing::Test, and a second Test base would be ambiguous.
class GroupSlots : public Handlers, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(GroupSlots, AnswerAsTheTableSays) {
    NodeId node = freshId();
    Record(node, dbcache::kRootId, kNodeType).text(kName, "g").store();
    TqlObjectHandlerRef group = resolver().resolve(tql::id_t{node.first, node.second, 0});
    ASSERT_TRUE(group);
    expectAnswer(*group, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Groups, GroupSlots,
    ::testing::Values(
        SlotCase{"DeleteIsRefused", [](auto& h) { h.tqlDelete(kNoVersion, kNoVersion, 0); }, 13,
                 "Cannot delete this object"},
        SlotCase{"UpdateChangesNothing",
                 [](auto& h) {
                     // A real property is passed so that the 0 returned is not merely the answer
                     // to an empty update list.
                     tql::property_vector v;
                     tql::appendStringProperty(v, kName, "x");
                     EXPECT_EQ(h.tqlUpdate(kNoVersion, {1, 1}, v, 0), 0);
                 },
                 0, ""},
        SlotCase{"TsdbPropertyIsTheBaseRefusal", [](auto& h) { h.tsdbProperty(kTsdbIndex); }, 7,
                 "Request of tsdb property from CheckGroup"},
        SlotCase{"NoChildGroup", [](auto& h) { EXPECT_FALSE(h.subHandler(0, 0)); }, 0, ""}),
    testnames::ByLabel());

class TemplateSlots : public Handlers, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(TemplateSlots, AnswerAsTheTableSays) {
    FixtureHandler parent(classid::Node, {1, 5});
    // Type 12 is set so that the origin case can tell a replaced type from an inherited one.
    parent.setOrigin({{1, 5}, {}, 12});
    dbcache::TemplateHandler t(*dbcache::nodetypeSchema(kCheckType),
                               TqlObjectHandlerRef::acquire(&parent), 1, {});
    expectAnswer(t, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Templates, TemplateSlots,
    ::testing::Values(SlotCase{"CreateIsRefused",
                               [](auto& h) { h.tqlCreate({}, classid::Check, kNoVersion, {}, 0); },
                               13, "Cannot create children of templates"},
                      SlotCase{"UpdateIsRefused",
                               [](auto& h) { h.tqlUpdate(kNoVersion, kNoVersion, {}, 0); }, 13,
                               "Cannot update templates"},
                      SlotCase{"DeleteIsRefused",
                               [](auto& h) { h.tqlDelete(kNoVersion, kNoVersion, 0); }, 13,
                               "Cannot delete templates"},
                      SlotCase{"FlagsAreTwo", [](auto& h) { EXPECT_EQ(h.tqlFlags(), 2u); }, 0, ""},
                      SlotCase{"InternalIdIsClassAndIndex",
                               [](auto& h) {
                                   // The class comes from the schema the template was built with,
                                   // Check, and not from the parent's Node; the index is the 1
                                   // given to the constructor.
                                   EXPECT_EQ(h.tqlInternalId(),
                                             tqlengine::TqlInternalId::indexed(classid::Check, 1));
                               },
                               0, ""},
                      SlotCase{"IdIsTheParents",
                               [](auto& h) {
                                   // Unlike a group, a template appends nothing: its id is the
                                   // parent's two words unchanged, and only the internal id
                                   // carries the index.
                                   EXPECT_EQ(h.id(), (tql::id_t{1, 5}));
                               },
                               0, ""},
                      SlotCase{"OriginKeepsTheParentsWith33",
                               [](auto& h) {
                                   // The parent's origin has domain {1, 5} and type 12. The domain
                                   // comes through unchanged and the type is replaced by 33.
                                   tql::origin_t o = h.tqlOrigin();
                                   EXPECT_EQ(o.domain_id, (tql::id_t{1, 5}));
                                   EXPECT_EQ(o.type, 33);
                               },
                               0, ""}),
    testnames::ByLabel());

// Does not derive from Handlers: the parent is a fixture object in a FixtureTree, so no stored
// records are needed.
class FakeSlots : public ::testing::TestWithParam<SlotCase> {};

TEST_P(FakeSlots, RefuseEverythingButIdentityAndParent) {
    FixtureTree tree;
    tree.add(classid::Node, {1, 9}, nullptr);
    auto* fake = new dbcache::FakeObjectHandler(tql::id_t{1, 2, 3}, {1, 9});
    TqlObjectHandlerRef held(fake);
    expectAnswer(*fake, GetParam());
    // The reference is dropped before the balance is checked, so that what was taken through the
    // fake no longer counts. The tree is declared first and outlives the handle.
    held.reset();
    EXPECT_TRUE(tree.balanced());
}

INSTANTIATE_TEST_SUITE_P(
    Fakes, FakeSlots,
    ::testing::Values(
        SlotCase{"Version", [](auto& h) { h.tqlVersion(); }, -1, "FakeObjectHandler::tqlVersion"},
        SlotCase{"Flags", [](auto& h) { h.tqlFlags(); }, -1, "FakeObjectHandler::tqlFlags"},
        SlotCase{"InternalId", [](auto& h) { h.tqlInternalId(); }, -1,
                 "FakeObjectHandler::tqlInternalId"},
        SlotCase{"Origin", [](auto& h) { h.tqlOrigin(); }, -1, "FakeObjectHandler::tqlOrigin"},
        SlotCase{"Encode",
                 [](auto& h) {
                     tql::property_map m;
                     h.tqlEncode(tql::select_node_t{}, m);
                 },
                 -1, "FakeObjectHandler::tqlEncode"},
        SlotCase{"Create", [](auto& h) { h.tqlCreate({}, 1, kNoVersion, {}, 0); }, -1,
                 "FakeObjectHandler::tqlCreate"},
        SlotCase{"Update", [](auto& h) { h.tqlUpdate(kNoVersion, kNoVersion, {}, 0); }, -1,
                 "FakeObjectHandler::tqlUpdate"},
        SlotCase{"Delete", [](auto& h) { h.tqlDelete(kNoVersion, kNoVersion, 0); }, -1,
                 "FakeObjectHandler::tqlDelete"},
        SlotCase{"FirstReferenceAgain", [](auto& h) { h.tqlAddRef(); }, -1,
                 "FakeObjectHandler::tqlOrigin"},
        SlotCase{"IdentityAndParent",
                 [](auto& h) {
                     EXPECT_EQ(h.id(), (tql::id_t{1, 2, 3}));
                     // The parent is the id given as second constructor argument. Cutting the last
                     // word off {1, 2, 3} would give {1, 2} instead.
                     EXPECT_EQ(h.tqlParentHandler()->id(), (tql::id_t{1, 9}));
                     tqlengine::TqlObjectHandlerList none;
                     // Asking for children is not refused, unlike the other operations in this
                     // table; it leaves the list empty.
                     h.tqlChildrenHandlres(none, tql::select_node_t{});
                     EXPECT_TRUE(none.empty());
                     EXPECT_EQ(h.obviousMatchResolver(), nullptr);
                 },
                 0, ""}),
    testnames::ByLabel());

TEST_F(Handlers, ASeriesHandleIsReadOnceAndANullOneIsRefused) {
    NodeId check = freshId(), bare = freshId();
    mdb::ObjectRef ref =
        Record(check, dbcache::kRootId, kCheckType).text(kName, "c").series(kTsdbIndex, 17).store();
    Record(bare, dbcache::kRootId, kCheckType).text(kName, "d").store();
    TqlObjectHandlerRef h = resolver().getHandler(check);
    EXPECT_EQ(h->tsdbProperty(kTsdbIndex), 17u);
    // Rewritten behind the handler's back, the cached handle still answers.
    dbcache::cacheRemove(ref, false);
    // The cache entry was taken out first, because storing the changed record yields a reference
    // of its own. The handler is then entered again under that new reference and keeps its
    // identity.
    mdb::ObjectBuffer b = mdb::Object::beginUpdate(ref);
    b.setProperty(mdb::PropertySomething32<unsigned int, 9>(kTsdbIndex, 18), true);
    dbcache::cacheInsert(check, mdb::storeObject(b), object(h));
    EXPECT_EQ(h->tsdbProperty(kTsdbIndex), 17u);
    // Forgetting the handle makes the next request read the record. The answers run 17, still 17
    // after the rewrite, then 18.
    object(h)->forgetTsdbIndex();
    EXPECT_EQ(h->tsdbProperty(kTsdbIndex), 18u);
    try {
        // This record was stored without a series. The missing handle is reported as an error and
        // is not returned as 0.
        resolver().getHandler(bare)->tsdbProperty(kTsdbIndex);
        ADD_FAILURE() << "a null handle";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 7);
        EXPECT_EQ(e.message(), "Request of null tsdb property tsdbIndex");
    }
}

TEST_F(Handlers, ALastReleaseUnwatchesAWatchedHandlerWithAWarning) {
    NodeId node = freshId();
    Record(node, dbcache::kRootId, kNodeType).text(kName, "w").store();
    uint64_t referenced = dbcache::referencedHandlerCount();
    TqlObjectHandlerRef h = resolver().getHandler(node);
    EXPECT_EQ(dbcache::referencedHandlerCount(), referenced + 1);
    h->setWatched(true);
    ObjectHandler* o = object(h);
    LogCapture log;
    // Drops the only counted reference. The pointer o stays usable afterwards because the cache
    // keeps the handler, as the last check of this test confirms.
    h.reset();
    EXPECT_FALSE(o->watched());
    EXPECT_EQ(dbcache::referencedHandlerCount(), referenced);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, "Warning: unreferenced ObjectHandler still marked as watched");
    EXPECT_EQ(dbcache::cacheFindById(node), o);
}

// The class has no slot for the mark, so the loaded values cannot carry it. The rewrite has to
// take it over from the record itself, or the link data would be lost whenever another property
// changes.
TEST_F(Handlers, TheRewriteKeepsAMarkEntryTheClassHasNoSlotFor) {
    NodeId group = freshId();
    mdb::PropertyMarkIndex mark(65);
    mark.flag = false;
    mark.prev = dbcache::kRootId;
    mark.last = {1, 77};
    mdb::SerializationCache& c = mdb::engine().serializationCache;
    c.reset();
    // Property 0 is the object's own id, property kParentId its parent and property 3 its
    // nodetype. Written by hand so that the mark entry can be added next to them.
    c.add(mdb::PropertyNodeId(0, group));
    c.add(mdb::PropertyNodeId(kParentId, dbcache::kRootId));
    c.add(mdb::PropertyEnum<node_type_t>(3, kCheckGroupType));
    c.add(mdb::PropertyString(kName, "old"));
    c.add(mark);
    mdb::storeSerialized(mdb::ObjectRef{});
    TqlObjectHandlerRef h = resolver().getHandler(group);
    ObjectHandler* o = object(h);
    dbcache::InheritanceChain chain(o->storageRef());
    dbcache::ValueVector values;
    // All values are loaded before one is changed, because the rewrite builds the new record from
    // this vector.
    o->loadValues(values, chain);
    // The position found in the schema is also the position in the value vector, which is why it
    // can index values directly.
    size_t name = o->schema()->findProperty(kName, 0);
    values[name].value = std::make_unique<mdb::PropertyString>(kName, "new");
    // The version is set on the handler, not in the values; the rewrite writes it out, and it is
    // read back below as property 1.
    o->setStoredVersion({3, 4});
    mdb::ObjectRef ref = o->rewriteRecord(values, chain);
    // The rewrite does not enter its new reference in the cache. The caller has to do so, as the
    // next line does, before the handler can be found by it.
    EXPECT_EQ(dbcache::cacheFindByRef(ref), nullptr);
    dbcache::cacheInsert(group, ref, o);
    mdb::ObjectBuffer stored = mdb::ObjectBuffer::load(ref);
    mdb::PropertyString n(kName);
    n.load(stored);
    EXPECT_EQ(n.value, "new");
    mdb::PropertyVersion v(1);
    v.load(stored);
    EXPECT_TRUE(tql::versionEqual(v.value, {3, 4}));
    mdb::PropertyMarkIndex kept(65);
    kept.load(stored);
    EXPECT_EQ(kept.last, (NodeId{1, 77}));
    EXPECT_EQ(kept.prev, dbcache::kRootId);
    // Relinked earlier in the rewrite's own transaction: the entry kept is
    // the one that transaction wrote.
    mdb::beginTransaction();
    // The mark now differs from the one stored earlier: {1, 78} against {1, 77}. The last check
    // can therefore tell whether the rewrite took the entry written in this transaction or an
    // older one.
    mark.last = {1, 78};
    dbcache::PropUpdate::put(std::make_unique<mdb::PropertyMarkIndex>(mark)).commit(*o);
    // A new chain is needed: the first was built from the reference the handler had before the
    // rewrite, and this one must be built after the commit above.
    dbcache::InheritanceChain again(o->storageRef());
    ref = o->rewriteRecord(values, again);
    dbcache::cacheInsert(group, ref, o);
    mdb::endTransaction(true);
    kept.load(mdb::ObjectBuffer::load(ref));
    EXPECT_EQ(kept.last, (NodeId{1, 78}));
}

TEST_F(Handlers, AnAbortRekeysTheHandlerOrFailsForAVanishedId) {
    NodeId node = freshId();
    mdb::ObjectRef ref = Record(node, dbcache::kRootId, kNodeType).text(kName, "a").store();
    TqlObjectHandlerRef h = resolver().getHandler(node);
    // The record is still there, so the reload leaves the handler cached under the same id and the
    // same storage reference.
    object(h)->reloadAfterAbort();
    EXPECT_EQ(dbcache::cacheFindById(node), object(h));
    EXPECT_EQ(object(h)->storageRef(), ref);
    // Sets up a handler whose record is gone: the cache entry is removed, the record deleted, and
    // the handler entered again under the dead reference. The reload then looks for an id that
    // storage no longer has.
    dbcache::cacheRemove(ref, false);
    mdb::deleteObject(ref, false);
    dbcache::cacheInsert(node, ref, object(h));
    try {
        object(h)->reloadAfterAbort();
        ADD_FAILURE() << "reloaded";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(),
                  "Object " + mdb::toString(node) + " no longer exists after transaction abort");
    }
    h.reset();
}

TEST_F(Handlers, TwoSiblingsOfOneNameAreNeitherFoundByIt) {
    NodeId domain = freshId(), first = freshId(), second = freshId();
    Record(domain, dbcache::kRootId, kDomainType).text(kName, "d").store();
    Record(first, domain, kNodeType).text(kName, "twin").store();
    Record(second, domain, kNodeType).text(kName, "twin").store();
    TqlObjectHandlerRef a = resolver().getHandler(first);
    // The second record is already stored, yet the name is still found. The index knows loaded
    // handlers only, so the clash appears when the second one is requested.
    EXPECT_EQ(dbcache::findSibling({domain, classid::Node, "twin"}), object(a));
    LogCapture log;
    TqlObjectHandlerRef b = resolver().getHandler(second);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, "Duplicate insertion in sibling index, parent=" +
                                      mdb::toString(domain) + ", class=Node, siblingName=twin");
    EXPECT_EQ(log.lines[0].second, 0);
    // A clash takes the first handler out as well. The lookup then answers null instead of picking
    // one of two equal names, and both handlers know they are not in the index.
    EXPECT_EQ(dbcache::findSibling({domain, classid::Node, "twin"}), nullptr);
    EXPECT_FALSE(object(a)->inSiblingIndex());
    EXPECT_FALSE(object(b)->inSiblingIndex());
}

TEST_F(Handlers, TheParentOfAGroupedChildIsItsGroup) {
    NodeId node = freshId(), agent = freshId(), plain = freshId();
    Record(node, dbcache::kRootId, kNodeType).text(kName, "p").store();
    Record(agent, node, kAgentCheckType).text(kName, "cpu").store();
    Record(plain, node, kCheckType).text(kName, "disk").store();
    // An agent check belongs to the node's group 0, so its parent id is the node's id with 0
    // appended. The plain check below has the node itself as parent.
    TqlObjectHandlerRef group = resolver().getHandler(agent)->tqlParentHandler();
    EXPECT_EQ(group->id(), (tql::id_t{node.first, node.second, 0}));
    EXPECT_EQ(resolver().getHandler(plain)->tqlParentHandler()->id(), mdb::toId(node));
    // The root ends the parent chain: it answers an empty reference, which code walking upwards
    // has to test for.
    EXPECT_FALSE(resolver().getHandler(dbcache::kRootId)->tqlParentHandler());
}

TEST(Helpers, OptionalIdsCompareOnlyWhenBothAreSet) {
    // Gives 1, 0 or -1. With both ids set, 1 is passed on as true and 0 as false; with either id
    // unset the answer is true.
    auto greater = [](mdb::NodeId a, mdb::NodeId b) { return a > b ? 1 : a == b ? 0 : -1; };
    EXPECT_TRUE(dbcache::compareOptionalIds({}, {1, 2}, greater));
    EXPECT_TRUE(dbcache::compareOptionalIds({1, 2}, {}, greater));
    EXPECT_TRUE(dbcache::compareOptionalIds({1, 3}, {1, 2}, greater));
    EXPECT_FALSE(dbcache::compareOptionalIds({1, 2}, {1, 2}, greater));
    // The first word decides before the second: {1, 9} is less than {2, 0} although 9 is greater
    // than 0.
    EXPECT_TRUE(dbcache::lessNodeId({1, 9}, {2, 0}));
    EXPECT_FALSE(dbcache::lessNodeId({2, 0}, {1, 9}));
}

TEST(Helpers, APutDataRecordLogsItsPrefixWithTheError) {
    dbcache::PutDataRecord r("Error putting datatype 3 into tsdbIndex of 1.2 by skio");
    // The count starts at zero, so one reference is taken here. It lets the final decRefCount()
    // reach zero and return true instead of ending the process.
    r.incRefCount();
    LogCapture log;
    r.error("disk full");
    EXPECT_EQ(log.lines,
              (std::vector<std::pair<std::string, int32_t>>{
                  {"Error putting datatype 3 into tsdbIndex of 1.2 by skio: disk full", 0}}));
    EXPECT_TRUE(r.decRefCount());
}

using HelpersDeathTest = Handlers;

// googletest runs suites whose name ends in DeathTest before the others, hence the alias for the
// fixture. Each EXPECT_DEATH statement runs in a child process, so its changes to state do not
// reach the parent or the statements after it.
TEST_F(HelpersDeathTest, ProgrammingErrorsEndTheProcess) {
    // A new record has no references, so the first release would already take the count below
    // zero.
    EXPECT_DEATH(dbcache::PutDataRecord("p").decRefCount(),
                 "AsyncTsdbCallback::decRefCount would go below zero");
    NodeId node = freshId();
    Record(node, dbcache::kRootId, kNodeType).text(kName, "x").store();
    TqlObjectHandlerRef h = resolver().getHandler(node);
    EXPECT_DEATH(object(h)->assertWatched(), "TQL handler modified while not watched");
    // The flag is set before the handler is built, and the handler is for a new object under the
    // node. The flag is not reset because it is lost with the child process.
    EXPECT_DEATH(
        {
            dbcache::setRecoveryOnlyLoading(true);
            dbcache::ObjectHandler fresh(freshId(), node, kCheckType);
            fresh.tqlUpdate({}, {}, {}, 0);
        },
        "Attempted tqlUpdate on object only for recovery");
    // The list already holds one handler when it is passed in, which breaks the precondition. The
    // expected text is a regular expression, so its parentheses are escaped.
    EXPECT_DEATH(
        {
            tqlengine::TqlObjectHandlerList out;
            out.push_back(h);
            h->tqlChildrenHandlres(out, tql::select_node_t{});
        },
        "Output list not empty upon entry in tqlChildrenHandlres\\(\\)");
    EXPECT_DEATH(dbcache::PropUpdate().commit(*object(h)), "dereferencing empty PropUpdate");
    EXPECT_DEATH(resolver().erase(new tqltest::FakeHandler(1, 0), {}),
                 "DbcacheIdResolver::erase got something besides ObjectHandler");
    // The world opened in SetUp already has its resolver, so any further one ends the process
    // whatever its arguments are.
    EXPECT_DEATH(dbcache::DbcacheIdResolver(1, 1), "Constructing more than one DbcacheIdResolver");
}

// Constructing a new object throws and carries the nodetype as its code, whereas loading a stored
// record of unknown nodetype only logs a warning and returns an empty reference.
TEST_F(Handlers, ANewObjectOfANodetypeWithoutSchemaIsRefused) {
    try {
        dbcache::ObjectHandler h(freshId(), dbcache::kRootId, 88);
        ADD_FAILURE() << "built";
    } catch (const dbcache::ENoSchema& e) {
        EXPECT_EQ(e.message(), "No schema found for nodetype 88");
        EXPECT_EQ(e.code(), 88);
    }
}

// --- touchNodeConfig and translateNodeClassRefs --------------------------------

// A fake whose updates are recorded.
class StatusHandler : public FixtureHandler {
  public:
    using FixtureHandler::FixtureHandler;
    // Applies nothing and reports success. It adds one string per property, such as
    // "agentReconfig=true flags 0 version 7.1.1", so a call with an empty update list leaves no
    // trace.
    int32_t tqlUpdate(const tql::version_t&, const tql::version_t& version,
                      const tql::property_vector& updates, int32_t flags) override {
        for (const tql::property_ptr& p : updates)
            seen.push_back(tql::propertyName(p->name) + "=" + p->toString() + " flags " +
                           std::to_string(flags) + " version " + tql::versionToString(version));
        return 0;
    }
    std::vector<std::string> seen;
};

struct TouchCase {
    const char* label;
    queues::queue_t sender;
    bool fromCheck;  // else the node itself
    bool labelled;
    std::string line;  // "" for no line
};

class Touch : public ::testing::TestWithParam<TouchCase> {};

TEST_P(Touch, SetsAgentReconfigOfTheLastStatusChildAndLogsIt) {
    const TouchCase& c = GetParam();
    FixtureTree tree;
    FixtureHandler* node = tree.add(classid::Node, {1, 40}, nullptr);
    // Property 54 is the label that the log line prints before the id. Without it the line shows
    // the bare id.
    if (c.labelled) node->setText(54, "web1");
    FixtureHandler* check = tree.add(classid::Check, {1, 41}, node);
    if (c.labelled) check->setText(54, "cpu");
    // Two status children are added so that the test can tell which is chosen: the later one must
    // get the update and the first must stay untouched. The node is given plain pointers;
    // ownership stays here.
    auto first = std::make_unique<StatusHandler>(classid::NodeAgentStatus, NodeId{1, 42});
    auto last = std::make_unique<StatusHandler>(classid::NodeAgentStatus, NodeId{1, 43});
    node->addChild(first.get());
    node->addChild(last.get());
    dbcache::setServerPort(&serverPort());
    // The counter is reset for every parameter because the expected update contains a fixed
    // version, 7.1.1.
    serverPort().versions = 0;
    dbcache::setRequestSender(c.sender);
    setLogMask(~0u);
    LogCapture log;
    dbcache::touchNodeConfig(c.fromCheck ? static_cast<tqlengine::TqlObjectHandler&>(*check)
                                         : *node);
    // The sender is shared state. It is put back before the checks, so neither the early return
    // nor a failed ASSERT can leave it set for later tests.
    dbcache::setRequestSender(-1);
    EXPECT_TRUE(first->seen.empty());
    // For this sender nothing may happen at all: no update on either child and no log line.
    if (c.sender == 19) {
        EXPECT_TRUE(last->seen.empty());
        EXPECT_TRUE(log.lines.empty());
        return;
    }
    EXPECT_EQ(last->seen, std::vector<std::string>{"agentReconfig=true flags 0 version 7.1.1"});
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, c.line);
    EXPECT_EQ(log.lines[0].second, 2);
}

// For a check, the line names the check and then the node it is on; for the node itself the "on"
// part is absent. Senders 5 and 17 add a process name, alrm and ncup, while sender 4 adds none.
INSTANTIATE_TEST_SUITE_P(
    Nodes, Touch,
    ::testing::Values(
        TouchCase{"GridSatelliteIsIgnored", 19, true, true, ""},
        TouchCase{"CheckWithLabelsFromAlert", 5, true, true,
                  "Touched config for node web1 (1.40) because of cpu (1.41) on web1 (1.40). "
                  "Process: alrm"},
        TouchCase{"NodeItselfFromTheFrontEnd", 4, false, true,
                  "Touched config for node web1 (1.40) because of web1 (1.40)"},
        TouchCase{"WithoutLabelsIdsStand", 17, true, false,
                  "Touched config for node 1.40 because of 1.41 on 1.40. Process: ncup"}),
    testnames::ByLabel());

TEST(TouchElsewhere, NothingOutsideANodeOrWithoutAStatusChild) {
    FixtureTree tree;
    FixtureHandler* domain = tree.add(classid::Domain, {1, 50}, nullptr);
    FixtureHandler* node = tree.add(classid::Node, {1, 51}, domain);
    // Sender 5 does cause a touch in the table above, so the quiet outcome here comes from the
    // tree: the domain is not inside a node, and the node has no status child.
    dbcache::setRequestSender(5);
    EXPECT_NO_THROW(dbcache::touchNodeConfig(*domain));
    EXPECT_NO_THROW(dbcache::touchNodeConfig(*node));
    dbcache::setRequestSender(-1);
    EXPECT_TRUE(tree.balanced());
}

TEST(Translate, AWouldBeChildTranslatesThroughAPlaceholderOneRecordPerReference) {
    FixtureTree tree;
    FixtureHandler* node = tree.add(classid::Node, {1, 60}, nullptr);
    FixtureHandler* nodeClass = tree.add(classid::NodeClassNodeConfig, {1, 61}, nullptr);
    tree.add(classid::Domain, {1, 62}, nullptr);
    (void)node;
    (void)nodeClass;
    std::vector<std::vector<NodeId>> result;
    // References outside node classes translate to themselves.
    dbcache::translateNodeClassRefs({1, 60}, true, tql::id_t{1, 61}, {{1, 62}, {1, 63}}, result);
    // Two references give two records of one id each. {1, 63} is not in the tree and still comes
    // back unchanged.
    EXPECT_EQ(result, (std::vector<std::vector<NodeId>>{{{1, 62}}, {{1, 63}}}));
    // A target that does not resolve gives nothing; one outside nodes ends
    // the translation at its first record.
    result.clear();
    // {1, 99} is not in the tree, so the result stays without any record. This differs from the
    // next call, which leaves one empty record.
    dbcache::translateNodeClassRefs({1, 99}, false, tql::id_t{1, 61}, {{1, 62}}, result);
    EXPECT_TRUE(result.empty());
    dbcache::translateNodeClassRefs({1, 62}, false, tql::id_t{1, 61}, {{1, 62}, {1, 63}}, result);
    // One empty record, although two references were passed: {1, 62} is a domain, so the work
    // stops before the second reference is reached.
    EXPECT_EQ(result, (std::vector<std::vector<NodeId>>{{}}));
    EXPECT_TRUE(tree.balanced());
}

}  // namespace
}  // namespace dbtest
