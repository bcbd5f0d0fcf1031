// Series of a derived multicheck: not ready while a check is missing, an
// expression updated in place under the same shape, a changed shape rebuilt
// bottom-up, a duplicate Series as a conflict, and the delete and abandon
// actions.
#include "server/nodeclass/series.h"

#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

using classid::CheckExpression;
using classid::MultiCheck;
using classid::Series;
using classid::SumExpression;

// The configuration's checks, 70.3 and 70.4, both translate to checkOnNode (1.5) unless a test
// lists them in missing.
const id_t mcId = ident(79, 1), configId = ident(84, 1), nodeId = ident(4, 1);
const id_t cSeries = ident(80, 10), cSum = ident(81, 10), cLeaf = ident(82, 10),
           cLeaf2 = ident(82, 11);
const id_t nSeries = ident(80, 1), nSum = ident(81, 1), nLeaf = ident(82, 1);
const id_t checkOnNode = ident(1, 5);

// Both leaves are present whatever the terms are, so a test changes the shape through the terms
// alone: {cLeaf} is a sum of one check, {cLeaf, cLeaf2} a sum of two.
Obj configuredSeries(std::initializer_list<id_t> terms) {
    std::vector<Obj> children{Obj{SumExpression, cSum, {idset(prop::terms, terms)}, {}},
                              Obj{CheckExpression, cLeaf, {ref(prop::check, ident(70, 3))}, {}},
                              Obj{CheckExpression, cLeaf2, {ref(prop::check, ident(70, 4))}, {}}};
    return Obj{
        Series, cSeries, {ref(prop::expression, cSum), str(prop::longLabel, "sum")}, children};
}

// A Series already derived from cSeries, its sum from cSum and its leaf from cLeaf. It has the
// shape of configuredSeries({cLeaf}); the leaf's check is the one value a test varies.
Obj nodeSeries(const id_t& checkRef) {
    return Obj{Series,
               nSeries,
               {ref(prop::expression, nSum), ref(prop::inherits, cSeries, 0x240000),
                boolean(prop::hasInherits, true, kComputed)},
               {Obj{SumExpression,
                    nSum,
                    {idset(prop::terms, {nLeaf}), ref(prop::inherits, cSum, 0x240000)},
                    {}},
                Obj{CheckExpression,
                    nLeaf,
                    {ref(prop::check, checkRef, kInherited), ref(prop::inherits, cLeaf, 0x240000)},
                    {}}}};
}

class SeriesTest : public EngineTest {
  protected:
    void SetUp() override {
        // The base comes first because the recorder is built on its engine.
        EngineTest::SetUp();
        recorder = std::make_unique<ConflictRecorder>(engine, nodeId, ident(0, 1), nullptr);
        // Every check of the configuration has its counterpart on the node.
        db.onTranslate = [this](const dbms::NodeClass_Translate_Data& r) {
            dbms::Return_NodeClass_Translate_Data reply;
            // The reply needs one list per reference, in the order asked; a missing counterpart is
            // an empty list and not a left-out one. missing is read when the question comes, so a
            // test can change it between two runs.
            for (const id_t& ref : r.references) {
                reply.ids.push_back(missing.count(ref) != 0 ? queues::id_list{}
                                                            : queues::id_list{checkOnNode});
            }
            return reply;
        };
    }
    // Builds both trees anew and empties the recorded writes, so db.writes holds what this run
    // wrote. The deferred updates are not emptied and add up over the runs of a test.
    bool run(int action, std::vector<Obj> series, Obj configured) {
        object = Obj{MultiCheck, mcId, {}, std::move(series)}.build();
        config =
            Obj{classid::NodeClassMultiCheckConfig, configId, {}, {std::move(configured)}}.build();
        // The candidate holds a plain pointer into config. It has to be set again after config is
        // rebuilt, as the assignment above freed the tree it pointed to before.
        candidate = class_candidate_t{ident(49, 1), {}, config.get()};
        db.writes.clear();
        return Update_multicheck(engine, action, *object, &candidate, deferred, recorder.get());
    }
    std::unique_ptr<ConflictRecorder> recorder;
    std::unique_ptr<tql::select_result_t> object, config;
    class_candidate_t candidate;
    deferred_vector deferred;
    std::set<id_t> missing;
};

TEST_F(SeriesTest, ASeriesIsBuiltBottomUpOnceItsChecksExist) {
    // 70.3 is the check of cLeaf, the sole term here. With no counterpart for it nothing may be
    // written, not even the Series.
    missing = {ident(70, 3)};
    EXPECT_FALSE(run(kInheritAll, {}, configuredSeries({cLeaf})));
    EXPECT_TRUE(db.writes.empty()) << "not ready: a check is missing";

    missing.clear();
    EXPECT_TRUE(run(kInheritAll, {}, configuredSeries({cLeaf, ident(82, 99)})));
    // A create is listed with the parent it goes under. The Series is made under 79.1 and becomes
    // 900.1; the leaf (900.2) and the sum (900.3) are made under it. The expression reference can
    // be set last only, when the id of the sum is known.
    ASSERT_EQ(db.writeKinds(), (std::vector<std::string>{"create 79.1", "create 900.1",
                                                         "create 900.1", "update 900.1"}));
    EXPECT_EQ(db.writes[1].class_, CheckExpression) << "the term first";
    EXPECT_EQ(db.writes[2].class_, SumExpression);
    EXPECT_EQ(idSetOf(*db.writes[2].find(prop::terms)), (std::set<id_t>{ident(900, 2)}))
        << "a term that names no object is left out";
    EXPECT_EQ(referenceOf(*db.writes[3].find(prop::expression)), ident(900, 3));
}

TEST_F(SeriesTest, TheSameShapeUpdatesOnlyTheChangedExpression) {
    // The leaf refers to 1.6 while the configuration's 70.3 translates to 1.5, so 82.1 is updated.
    // In the second run it already refers to 1.5, and the result is false with no write.
    EXPECT_TRUE(run(kStayBased, {nodeSeries(ident(1, 6))}, configuredSeries({cLeaf})));
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"update 82.1"}));
    EXPECT_FALSE(run(kStayBased, {nodeSeries(checkOnNode)}, configuredSeries({cLeaf})));
    EXPECT_TRUE(db.writes.empty());
}

TEST_F(SeriesTest, AChangedShapeIsRebuilt) {
    EXPECT_TRUE(run(kStayBased, {nodeSeries(checkOnNode)}, configuredSeries({cLeaf, cLeaf2})));
    // The Series object 80.1 stays. Its old sum and leaf go, two leaves and a sum are created
    // under it, and the final update points it at the new sum.
    EXPECT_EQ(db.writeKinds(),
              (std::vector<std::string>{"delete 81.1", "delete 82.1", "create 80.1", "create 80.1",
                                        "create 80.1", "update 80.1"}));
}

TEST_F(SeriesTest, ADuplicateSeriesIsAConflict) {
    // The first write, the create of the Series, is answered with status 4. The conflict is then
    // recorded against the multicheck, and none of the expressions is created.
    db.statuses = {4};
    EXPECT_TRUE(run(kInheritAll, {}, configuredSeries({cLeaf})));
    ASSERT_EQ(db.writes.size(), 2u);
    EXPECT_EQ(db.writes[1].class_, classid::NodeClassConflict);
    EXPECT_EQ(referenceOf(*db.writes[1].find(prop::object)), mcId);
}

TEST_F(SeriesTest, DeleteAndAbandon) {
    Obj handMade{Series, ident(80, 2), {boolean(prop::hasInherits, false, kComputed)}, {}};
    // Deactivating deletes a Series that inherits and one that has hasInherits false alike. One
    // delete of the Series is enough; its expressions are not deleted singly.
    EXPECT_TRUE(run(kDeactivated, {nodeSeries(checkOnNode), handMade}, configuredSeries({cLeaf})));
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"delete 80.1", "delete 80.2"}));
    // Abandoning leaves the derived Series in place and reports no change.
    EXPECT_FALSE(run(kAbandoned, {nodeSeries(checkOnNode)}, configuredSeries({cLeaf})));
    EXPECT_TRUE(db.writes.empty());
    // A Series whose configuration went is deleted.
    EXPECT_TRUE(run(kStayBased, {nodeSeries(checkOnNode)},
                    Obj{Series, ident(80, 50), {ref(prop::expression, {})}, {}}));
    // The node's Series inherits from 80.10, but the configuration now holds just 80.50, so
    // nothing matches it. The check covers the first write, whatever else the run creates.
    EXPECT_EQ(db.writeKinds().front(), "delete 80.1");
}

}  // namespace
}  // namespace nodeclass::test
