// Series shapes: equal, a different class, a wrong inherits, an extra or
// missing term, terms that name no object, both roots missing.
#include "server/nodeclass/series_compare.h"

#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

using classid::CheckExpression;
using classid::MultiCheckExpression;
using classid::Series;
using classid::SumExpression;

// The n ids are the node's side and the c ids the configuration's: 81.x for the sums, 82.x for the
// terms. nx (82.9) is a node term that has an object in just one of the cases.
const id_t n1 = ident(81, 1), n2 = ident(82, 2), n3 = ident(82, 3), nx = ident(82, 9);
const id_t c1 = ident(81, 11), c2 = ident(82, 12), c3 = ident(82, 13), c4 = ident(82, 14);

// Terms are kept for a SumExpression and dropped for another class. An empty inherits still adds
// the property, holding an empty id, so "inherits nothing" is a property without a target and not
// an absent one.
Obj expr(uint32_t cls, const id_t& id, const id_t& inherits,
         std::initializer_list<id_t> terms = {}) {
    Obj o{cls, id, {ref(prop::inherits, inherits)}, {}};
    if (cls == SumExpression) o.properties.push_back(idset(prop::terms, terms));
    return o;
}

// The root is a reference held by the Series while the expressions are its children, so the two
// can disagree: an empty root with no children is how a missing root is made.
Obj series(const id_t& id, const id_t& root, std::vector<Obj> expressions) {
    return Obj{Series, id, {ref(prop::expression, root)}, std::move(expressions)};
}

// c4 is a child of the Series but not a term by default. Passing {c2, c3, c4} therefore adds a
// term whose object exists, while 82.50 adds one whose object does not.
Obj configSeries(std::initializer_list<id_t> rootTerms = {c2, c3}) {
    return series(ident(80, 10), c1,
                  {expr(SumExpression, c1, {}, rootTerms), expr(CheckExpression, c2, {}),
                   expr(CheckExpression, c3, {}), expr(MultiCheckExpression, c4, {})});
}

Obj nodeSeries(std::vector<Obj> expressions, const id_t& root = n1) {
    return series(ident(80, 1), root, std::move(expressions));
}

struct ShapeCase {
    const char* name;
    Obj node;
    Obj config;
    bool same;
};

class ShapeTable : public EngineTest, public ::testing::WithParamInterface<ShapeCase> {};

// The trace category is on so that the tracing branches run in each case as well. The built trees
// are temporaries that live to the end of the full expression, long enough for the comparison that
// takes them by reference.
TEST_P(ShapeTable, Compares) {
    setLogMask(kTrace);
    EXPECT_EQ(compare_series_structure(*GetParam().node.build(), *GetParam().config.build()),
              GetParam().same);
}

// Each node expression inherits from its counterpart: n1 from c1, n2 from c2, n3 from c3. The
// terms {n2, n3} thus map onto {c2, c3}, and the failing cases below change one thing of this.
Obj sameShape() {
    return nodeSeries({expr(SumExpression, n1, c1, {n2, n3}), expr(CheckExpression, n2, c2),
                       expr(CheckExpression, n3, c3)});
}

// A term without an object is passed over on either side: 82.50 and nx leave the result true. Nor
// does the number of terms decide: with an object for nx the node's terms map to c2, c3 and c3,
// three terms against two, and the shapes still count as equal. A term has to map to a
// configuration term, though: n2 inheriting from 82.77 or from nothing fails. The names become
// part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ShapeTable,
    ::testing::Values(
        ShapeCase{"Equal", sameShape(), configSeries(), true},
        ShapeCase{
            "LeavesAreNotCompared",
            nodeSeries({expr(SumExpression, n1, c1, {n2, n3}),
                        Obj{CheckExpression, n2, {ref(prop::inherits, c2), str(4101, "x")}, {}},
                        expr(CheckExpression, n3, c3)}),
            configSeries(), true},
        ShapeCase{"DifferentClass",
                  nodeSeries({expr(SumExpression, n1, c1, {n2, n3}),
                              expr(MultiCheckExpression, n2, c2), expr(CheckExpression, n3, c3)}),
                  configSeries(), false},
        ShapeCase{"RootInheritsFromElsewhere",
                  nodeSeries({expr(SumExpression, n1, ident(81, 99), {n2, n3}),
                              expr(CheckExpression, n2, c2), expr(CheckExpression, n3, c3)}),
                  configSeries(), false},
        ShapeCase{"RootInheritsNothing",
                  nodeSeries({expr(SumExpression, n1, {}, {n2, n3}), expr(CheckExpression, n2, c2),
                              expr(CheckExpression, n3, c3)}),
                  configSeries(), false},
        ShapeCase{"TermInheritsNothing",
                  nodeSeries({expr(SumExpression, n1, c1, {n2, n3}), expr(CheckExpression, n2, {}),
                              expr(CheckExpression, n3, c3)}),
                  configSeries(), false},
        ShapeCase{
            "TermInheritsFromOutsideTheConfiguration",
            nodeSeries({expr(SumExpression, n1, c1, {n2, n3}),
                        expr(CheckExpression, n2, ident(82, 77)), expr(CheckExpression, n3, c3)}),
            configSeries(), false},
        ShapeCase{"ExtraConfigurationTerm", sameShape(), configSeries({c2, c3, c4}), false},
        ShapeCase{"ConfigurationTermWithoutObject", sameShape(),
                  configSeries({c2, c3, ident(82, 50)}), true},
        ShapeCase{"NodeTermWithoutObject",
                  nodeSeries({expr(SumExpression, n1, c1, {n2, n3, nx}),
                              expr(CheckExpression, n2, c2), expr(CheckExpression, n3, c3)}),
                  configSeries(), true},
        ShapeCase{
            "TwoTermsOfOneConfigurationTerm",
            nodeSeries({expr(SumExpression, n1, c1, {n2, n3, nx}), expr(CheckExpression, n2, c2),
                        expr(CheckExpression, n3, c3), expr(CheckExpression, nx, c3)}),
            configSeries(), true},
        ShapeCase{"BothRootsMissing", nodeSeries({}, id_t{}), series(ident(80, 10), {}, {}), true},
        ShapeCase{"NodeRootMissing", nodeSeries({}, id_t{}), configSeries(), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, SeriesTracesOnlyUnderTheTraceCategory) {
    // The root inherits from 81.99 where the configuration's root is 81.11, so the comparison
    // already fails at the root and the empty term list plays no part in it.
    Obj node = nodeSeries({expr(SumExpression, n1, ident(81, 99), {})});
    EXPECT_FALSE(compare_series_structure(*node.build(), *configSeries().build()));
    EXPECT_TRUE(log.lines.empty());
    setLogMask(kTrace);
    // The same call again, now with the category on: the result must not depend on tracing, and
    // the log was empty until here, so the two lines below belong to this call.
    EXPECT_FALSE(compare_series_structure(*node.build(), *configSeries().build()));
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "Compare_series_children called with real_obj: 81.1 and nodeclass_obj: 81.11",
                  "Real inherits from 81.99 but should inherit from 81.11"}));
}

TEST_F(EngineTest, AnExpressionOfAnotherClassFailsThatSeries) {
    // Both roots have class Series and the node's inherits from c1, so neither a class difference
    // nor a wrong inherits can end the comparison with false first. What is left is the class
    // itself, which raises.
    Obj node = nodeSeries({Obj{Series, n1, {ref(prop::inherits, c1)}, {}}});
    Obj config = series(ident(80, 10), c1, {Obj{Series, c1, {}, {}}});
    try {
        compare_series_structure(*node.build(), *config.build());
        // Without this a call that returned normally would pass the test, since the expectations
        // stand in the handler.
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), kBadContent);
        EXPECT_EQ(e.message(), "Expected SumExpression but got Series in compare_series_structure");
    }
}

}  // namespace
}  // namespace nodeclass::test
