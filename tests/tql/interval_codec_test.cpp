/*
 * Checks the conversion between stored interval records and their wire form, where an integer type
 * code picks the wire alternative in both directions. Most tests build a record, convert it out,
 * find the alternative by dynamic_cast, and convert it back under the same code to compare. The
 * others keep the failures apart: an unknown code raises EFatal, a wire interval that does not fit
 * its code raises EBer, and a record of the wrong class ends the process.
 */
#include "tql/interval_codec.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "protocol/ber_value.h"

namespace {

tsdb::data_interval_continuous_t summary() {
    tsdb::data_interval_continuous_t r;
    r.start = 100;
    r.end = 200;
    r.min = 1.5f;
    r.avg = 2.5f;
    r.max = 3.5f;
    r.ngood = 7;
    r.nbad = 2;
    return r;
}

template <typename Alt>
const Alt* alt(const protocol::DataInterval& i) {
    return dynamic_cast<const Alt*>(i.data.get());
}

TEST(IntervalCodec, TypeMapping) {
    auto r = summary();
    // Codes 2 and 6 share the sawtooth alternative and 5 gets the continuous one, yet all three
    // start from the same record class and must come back equal to it.
    for (int32_t type : {2, 5, 6}) {
        auto out = tql::convert_out_data_interval(r, type);
        if (type == 5) {
            auto* a = alt<protocol::DataIntervalContinuous>(*out);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->max, 3.5);
            EXPECT_EQ(a->avg, 2.5);
            EXPECT_EQ(a->min, 1.5);
            EXPECT_EQ(a->fieldsRead, 0);
        } else {
            ASSERT_NE(alt<protocol::DataIntervalSawtooth>(*out), nullptr) << type;
        }
        auto back = tql::convert_in_data_interval(*out, type);
        EXPECT_TRUE(*back == r) << type;
    }

    tsdb::data_interval_enum_t e;
    e.mask = 5;
    e.ngood = 1;
    e.nbad = 3;
    e.start = -1;
    // This is 2^32, whose low 32 bits are zero, so it goes out as 0 while -1 survives. The way
    // back cannot restore the lost part.
    e.end = 4294967296;
    auto out = tql::convert_out_data_interval(e, 3);
    auto* ea = alt<protocol::DataIntervalEnum>(*out);
    ASSERT_NE(ea, nullptr);
    EXPECT_EQ(ea->start, -1);
    EXPECT_EQ(ea->end, 0);
    auto back = tql::convert_in_data_interval(*out, 3);
    auto* eb = dynamic_cast<tsdb::data_interval_enum_t*>(back.get());
    ASSERT_NE(eb, nullptr);
    EXPECT_EQ(eb->start, -1);
    EXPECT_EQ(eb->end, 0);
    EXPECT_EQ(eb->mask, 5u);

    tsdb::data_interval_incident_t inc;
    inc.sev = 2;
    inc.itime = 77;
    // One character more than a 16-bit length can count; a length cut to 16 bits would give 0.
    inc.msg.assign(65536, 'q');
    out = tql::convert_out_data_interval(inc, 4);
    auto* ia = alt<protocol::DataIntervalIncident>(*out);
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(ia->text.size(), 65536u);
    EXPECT_EQ(ia->severity, 2);
    back = tql::convert_in_data_interval(*out, 4);
    EXPECT_TRUE(*back == inc);
}

TEST(IntervalCodec, RealsNarrowToFloat) {
    protocol::DataInterval i;
    auto a = std::make_unique<protocol::DataIntervalContinuous>();
    // 0.1 has no exact float form, so the record keeps 0.1f, and the way out widens that value
    // instead of recovering the original double.
    a->avg = 0.1;
    a->start = -1;
    i.data.reset(a.release());
    auto r = tql::convert_in_data_interval(i, 5);
    auto& c = dynamic_cast<tsdb::data_interval_continuous_t&>(*r);
    EXPECT_EQ(c.avg, 0.1f);
    EXPECT_EQ(c.start, -1);
    auto out = tql::convert_out_data_interval(c, 5);
    EXPECT_EQ(alt<protocol::DataIntervalContinuous>(*out)->avg, static_cast<double>(0.1f));
}

TEST(IntervalCodec, UnknownTypesAndWrongAlternatives) {
    auto r = summary();
    for (int32_t type : {0, 1, 7, -1}) {
        try {
            tql::convert_out_data_interval(r, type);
            ADD_FAILURE() << type;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), "convert_out_data_interval called with unknown data type");
        }
        // This interval holds no alternative, yet EFatal is expected and not the EBer that an
        // empty one gives under code 4 below: the code is judged before the data.
        protocol::DataInterval i;
        try {
            tql::convert_in_data_interval(i, type);
            ADD_FAILURE() << type;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), "Convert called on unknown type: " + std::to_string(type));
        }
    }
    // A peer's interval of another alternative, or none, is refused.
    auto out = tql::convert_out_data_interval(r, 5);
    EXPECT_THROW(tql::convert_in_data_interval(*out, 2), protocol::EBer);
    EXPECT_THROW(tql::convert_in_data_interval(*out, 3), protocol::EBer);
    protocol::DataInterval empty;
    EXPECT_THROW(tql::convert_in_data_interval(empty, 4), protocol::EBer);
}

TEST(IntervalCodecDeath, RecordOfAnotherClass) {
    tsdb::data_interval_enum_t e;
    EXPECT_DEATH(tql::convert_out_data_interval(e, 5), "Assertion failed: checked_cast failed, ");
}

TEST(IntervalCodec, Lists) {
    decltype(protocol::GetDataResp::intervals) list;
    std::vector<deep_ptr<tsdb::data_interval_t>> records;
    tql::convert_out_data_intervals(list, records, 5);
    EXPECT_TRUE(list.empty());
    records.emplace_back(std::make_unique<tsdb::data_interval_continuous_t>(summary()));
    auto second = summary();
    second.start = 300;
    records.emplace_back(std::make_unique<tsdb::data_interval_continuous_t>(second));
    tql::convert_out_data_intervals(list, records, 6);
    ASSERT_EQ(list.size(), 2u);
    std::vector<deep_ptr<tsdb::data_interval_t>> back;
    tql::convert_in_data_intervals(back, list, 6);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(*back[1] == second);
    // The target still holds two records here, so the empty result shows that converting replaces
    // its contents and does not append.
    tql::convert_in_data_intervals(back, {}, 6);
    EXPECT_TRUE(back.empty());
}

}  // namespace
