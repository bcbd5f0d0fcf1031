// The forecasting server's objects below a check: one of each class below
// one parent, the model's parameters only for a model other than 0, and
// the values the forecasting server writes.
#include <gtest/gtest.h>

#include "common/class_names.h"
#include "tests/server/database/schemas/stand_in_check.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kWorkerNode = 413;
constexpr uint32_t kLastModelEst = 406;
constexpr uint32_t kModel = 404;
constexpr uint32_t kSigClass = 405;
constexpr uint32_t kOrder = 408;
constexpr uint32_t kSigFitLen = 409;
constexpr uint32_t kSampleTime = 410;
constexpr uint32_t kLastForecTime = 411;
constexpr uint32_t kLastModelEval = 407;
constexpr uint32_t kLastWeightedError = 412;
// Enumerations are shown with their type in decimal, so 0x1000B appears in the expected texts as
// 65547 and 0x1000D as 65549.
constexpr uint32_t kModelEnum = 0x1000B;
constexpr uint32_t kSigClassEnum = 0x1000D;

tql::property_ptr real(uint32_t id, double value) {
    return tql::property_real_t::create(id, value);
}

// A model with every value, as the forecasting server writes one.
tql::property_vector fullModel(uint32_t model) {
    // Only the model number varies between callers. The fixed values are the source of the texts
    // expected later, such as 300 shown as "300.000000" and 1.5 shown as "1.500000".
    return values({date(kLastModelEst, 1700000000), enumeration(kModel, model, kModelEnum),
                   enumeration(kSigClass, 2, kSigClassEnum), number(kOrder, 3),
                   number(kSigFitLen, 48), real(kSampleTime, 300), real(kLastForecTime, 1.5)});
}

TEST(Forecast, ObjectsAreOneOfEachClassBelowAParent) {
    NodeId check = openStandInCheck();
    // An empty property list is enough for a lock, and its worker node then reads 0.
    NodeId lock = create(check, classid::ForecastLock, values({}));
    EXPECT_EQ(shown(encode(lock, {kWorkerNode}), kWorkerNode), "0");
    // The second lock names a different worker node and is still refused: the limit counts objects
    // of the class and ignores their values.
    EXPECT_EQ(refusalOfCreate(check, classid::ForecastLock, values({number(kWorkerNode, 2)})),
              "4 EXISTS{" + idText(lock) + "} One object of same class already exists");
    NodeId model = create(check, classid::ForecastModel, fullModel(2));
    EXPECT_EQ(refusalOfCreate(check, classid::ForecastModel, fullModel(1)),
              "4 EXISTS{" + idText(model) + "} One object of same class already exists");
    // The evaluation's parent is the model, not the check, so its limit of one applies below each
    // model. Its date is shown as the plain number and its error with six decimals.
    NodeId eval = create(model, classid::ForecastEval,
                         values({date(kLastModelEval, 5), real(kLastWeightedError, 0.25)}));
    EXPECT_EQ(shown(encode(eval, {kLastModelEval}), kLastModelEval), "5");
    EXPECT_EQ(shown(encode(eval, {kLastWeightedError}), kLastWeightedError), "0.250000");
    EXPECT_EQ(refusalOfCreate(model, classid::ForecastEval,
                              values({date(kLastModelEval, 6), real(kLastWeightedError, 1)})),
              "4 EXISTS{" + idText(eval) + "} One object of same class already exists");
}

TEST(ForecastModel, CarriesItsParametersOnlyForAModel) {
    NodeId check = openStandInCheck();
    NodeId none = create(check, classid::ForecastModel,
                         values({date(kLastModelEst, 0), enumeration(kModel, 0, kModelEnum)}));
    // Model 0 gives subtype 0, in which the parameters do not exist at all: they read "absent"
    // rather than as null or as a default.
    EXPECT_EQ(objectOf(handlerOf(none)).subtype(), 0);
    tql::property_map plain = encodeAll(none);
    EXPECT_EQ(shown(plain, kModel), "enum(65547, 0)");
    for (uint32_t id : {kSigClass, kOrder, kSigFitLen, kSampleTime, kLastForecTime})
        EXPECT_EQ(shown(plain, id), "absent") << id;

    // A second check is needed because the first already holds a model, and another one there
    // would be refused.
    NodeId trend = create(openStandInCheck(), classid::ForecastModel, fullModel(2));
    EXPECT_EQ(objectOf(handlerOf(trend)).subtype(), 1);
    tql::property_map full = encodeAll(trend);
    EXPECT_EQ(shown(full, kSigClass), "enum(65549, 2)");
    EXPECT_EQ(shown(full, kOrder), "3");
    EXPECT_EQ(shown(full, kSigFitLen), "48");
    EXPECT_EQ(shown(full, kSampleTime), "300.000000");
    EXPECT_EQ(shown(full, kLastForecTime), "1.500000");

    // Taking up a model brings its parameters; those not given read their
    // defaults.
    update(none, values({enumeration(kModel, 1, kModelEnum), number(kOrder, 1),
                         number(kSigFitLen, 2), real(kSampleTime, 60), real(kLastForecTime, 0)}));
    // The update moved the model from 0 to 1, which raised the subtype from 0 to 1. The
    // significance class was left out of that update and reads 0, while the order reads back as
    // given.
    EXPECT_EQ(objectOf(handlerOf(none)).subtype(), 1);
    EXPECT_EQ(shown(encode(none, {kSigClass}), kSigClass), "enum(65549, 0)");
    EXPECT_EQ(shown(encode(none, {kOrder}), kOrder), "1");
}

// Leaving the model out is accepted and counts as subtype 0. Model 3 is then taken up with none of
// its parameters given, and an evaluation may start empty with a date of 0.
TEST(Forecast, ObjectsMayLackWhatTheForecastingServerWritesLater) {
    NodeId check = openStandInCheck();
    NodeId model = create(check, classid::ForecastModel, values({}));
    EXPECT_EQ(objectOf(handlerOf(model)).subtype(), 0);
    update(model, values({enumeration(kModel, 3, kModelEnum)}));
    EXPECT_EQ(objectOf(handlerOf(model)).subtype(), 1);
    EXPECT_EQ(shown(encode(model, {kSigClass}), kSigClass), "enum(65549, 0)");
    NodeId eval = create(model, classid::ForecastEval, values({}));
    EXPECT_EQ(shown(encode(eval, {kLastModelEval}), kLastModelEval), "0");
}

// Leaving the model out is allowed, but giving it explicitly as null is not.
TEST(ForecastModel, NeedsAModel) {
    NodeId check = openStandInCheck();
    tql::property_vector nullModel = values({date(kLastModelEst, 0)});
    // The value 0 would be accepted on its own, so the refusal can only come from the null mark
    // set on the next line.
    tql::property_ptr null(new tql::property_enum_t(kModel, 0, kModelEnum));
    null->is_null = true;
    nullModel.push_back(std::move(null));
    EXPECT_EQ(refusalOfCreate(check, classid::ForecastModel, nullModel),
              "10 Null given for property forecastModel");
}

}  // namespace
}  // namespace schematest
