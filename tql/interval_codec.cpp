/*
 * Converts interval records to protocol messages and back, with the caller's dataType choosing the
 * class on both sides. The list functions call the single-element functions, which hand types 2, 5
 * and 6 to summaryOut or summaryIn and copy the enum and incident fields themselves. A new data
 * type therefore needs a case in both switches. The calls share no state, so they may come in any
 * order.
 */
#include "tql/interval_codec.h"

#include <string>

#include "common/errors.h"
#include "common/type_name.h"
#include "protocol/ber_value.h"

namespace tql {

namespace {

// Going through uint32_t keeps the low 32 bits as they stand: 4294967297 becomes 1, and 2147483648
// becomes -2147483648, which the way in sign-extends and does not restore.
int32_t narrow(int64_t t) { return static_cast<int32_t>(static_cast<uint32_t>(t)); }

// Types 2, 5 and 6 share this one record class and differ only in Alt, which must have the field
// names used below.
template <typename Alt>
std::unique_ptr<Alt> summaryOut(const tsdb::data_interval_t& record) {
    const auto& r = *checked_cast<const tsdb::data_interval_continuous_t>(&record);
    auto alt = std::make_unique<Alt>();
    alt->start = narrow(r.start);
    alt->end = narrow(r.end);
    alt->max = r.max;
    alt->avg = r.avg;
    alt->min = r.min;
    alt->ngood = r.ngood;
    alt->nbad = r.nbad;
    return alt;
}

// The alternative a peer sent, when it is the one the data type names.
template <typename Alt>
const Alt& incoming(const protocol::DataInterval& interval, int32_t dataType) {
    // An interval with no data ends in EBer too, because dynamic_cast of a null pointer yields
    // null.
    auto* alt = dynamic_cast<const Alt*>(interval.data.get());
    if (alt == nullptr)
        throw protocol::EBer("Data interval does not hold " + std::string(Alt::kName) +
                             " for data type " + std::to_string(dataType));
    return *alt;
}

template <typename Alt>
std::unique_ptr<tsdb::data_interval_t> summaryIn(const protocol::DataInterval& interval,
                                                 int32_t dataType) {
    const Alt& alt = incoming<Alt>(interval, dataType);
    auto r = std::make_unique<tsdb::data_interval_continuous_t>();
    r->start = alt.start;
    r->end = alt.end;
    // A value that float cannot hold exactly is rounded here, for example 16777217 to 16777216, so
    // what a peer sent may read back slightly different.
    r->max = static_cast<float>(alt.max);
    r->avg = static_cast<float>(alt.avg);
    r->min = static_cast<float>(alt.min);
    r->ngood = alt.ngood;
    r->nbad = alt.nbad;
    return r;
}

}  // namespace

std::unique_ptr<protocol::DataInterval> convert_out_data_interval(
    const tsdb::data_interval_t& record, int32_t dataType) {
    auto out = std::make_unique<protocol::DataInterval>();
    switch (dataType) {
        case 2:
        case 6:
            out->data.reset(summaryOut<protocol::DataIntervalSawtooth>(record).release());
            break;
        case 5:
            out->data.reset(summaryOut<protocol::DataIntervalContinuous>(record).release());
            break;
        case 3: {
            const auto& r = *checked_cast<const tsdb::data_interval_enum_t>(&record);
            auto alt = std::make_unique<protocol::DataIntervalEnum>();
            alt->start = narrow(r.start);
            alt->end = narrow(r.end);
            alt->mask = r.mask;
            alt->ngood = r.ngood;
            alt->nbad = r.nbad;
            out->data.reset(alt.release());
            break;
        }
        case 4: {
            const auto& r = *checked_cast<const tsdb::data_interval_incident_t>(&record);
            auto alt = std::make_unique<protocol::DataIntervalIncident>();
            alt->time = narrow(r.itime);
            // The bits of the severity survive the change of sign type: 4294967295 goes out as -1,
            // and the cast in convert_in_data_interval turns -1 back into 4294967295.
            alt->severity = static_cast<int32_t>(r.sev);
            alt->text = r.msg;
            out->data.reset(alt.release());
            break;
        }
        default:
            throw error::EFatal("convert_out_data_interval called with unknown data type");
    }
    return out;
}

std::unique_ptr<tsdb::data_interval_t> convert_in_data_interval(
    const protocol::DataInterval& interval, int32_t dataType) {
    switch (dataType) {
        // Both types arrive in the same message class, so the check in incoming cannot tell 2 from
        // 6; the caller has to pass the right one.
        case 2:
        case 6:
            return summaryIn<protocol::DataIntervalSawtooth>(interval, dataType);
        case 5:
            return summaryIn<protocol::DataIntervalContinuous>(interval, dataType);
        case 3: {
            const auto& alt = incoming<protocol::DataIntervalEnum>(interval, dataType);
            auto r = std::make_unique<tsdb::data_interval_enum_t>();
            r->start = alt.start;
            r->end = alt.end;
            r->mask = alt.mask;
            r->ngood = alt.ngood;
            r->nbad = alt.nbad;
            return r;
        }
        case 4: {
            const auto& alt = incoming<protocol::DataIntervalIncident>(interval, dataType);
            auto r = std::make_unique<tsdb::data_interval_incident_t>();
            r->itime = alt.time;
            r->sev = static_cast<uint32_t>(alt.severity);
            r->msg = alt.text;
            return r;
        }
        default:
            throw error::EFatal("Convert called on unknown type: " + std::to_string(dataType));
    }
}

void convert_out_data_intervals(decltype(protocol::GetDataResp::intervals)& out,
                                const std::vector<deep_ptr<tsdb::data_interval_t>>& records,
                                int32_t dataType) {
    // Earlier contents go first. If an element fails, out keeps the ones converted before it.
    out.clear();
    for (const auto& r : records) {
        if (!r) error::assertFail("convert_out_data_intervals met an empty record");
        out.emplace_back(convert_out_data_interval(*r, dataType));
    }
}

void convert_in_data_intervals(std::vector<deep_ptr<tsdb::data_interval_t>>& out,
                               const decltype(protocol::GetDataResp::intervals)& intervals,
                               int32_t dataType) {
    out.clear();
    out.reserve(intervals.size());
    for (const auto& i : intervals) {
        // An empty element here comes from a peer and raises EBer, while the outbound list treats
        // one as the caller's fault and asserts.
        if (!i) throw protocol::EBer("Data interval list holds an empty element");
        out.emplace_back(convert_in_data_interval(*i, dataType));
    }
}

}  // namespace tql
