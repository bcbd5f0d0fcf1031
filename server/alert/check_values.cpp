/*
 * Turns a check's database properties and its newest measurement into the numbers, texts, units
 * and plain records that alert texts and graphs are made from. latest_value is the one function
 * here that sends a request; it goes through the Composer and keeps its results there by check id,
 * while the others work on the node or intervals passed in. The two threshold functions use the
 * same precedence and formula, so a change to one belongs in the other as well. NaN stands for a
 * number that is not available and passes through arithmetic and comparisons without a special
 * case.
 */
#include "server/alert/check_values.h"

#include <cmath>
#include <limits>
#include <typeinfo>

#include "common/logging.h"
#include "common/numbers.h"
#include "server/alert/composer.h"
#include "server/alert/trees.h"
#include "tql/property_helpers.h"

namespace alert {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A property that is stored but null counts as absent. This is why a null absolute threshold still
// lets the percentage one apply.
const tql::property_t* present(const tql::select_result_t& node, uint32_t property) {
    const tql::property_t* p = node.findProperty(property);
    return p != nullptr && !p->is_null ? p : nullptr;
}

double scalar(const tql::property_t& p) {
    double d = 0;
    p.getScalar(d);
    return d;
}

// A cast to a reference throws std::bad_cast on a mismatch, so the loops below need no test of
// their own. The pointer must not be null, as it is dereferenced first.
template <typename T>
const T& as(const tsdb::data_interval_t* interval) {
    return dynamic_cast<const T&>(*interval);
}

}  // namespace

LatestValue latest_value(const tql::select_result_t& check, Composer& composer) {
    LatestValue out;
    out.value = kNaN;
    if (!composer.latest) return out;
    // A remembered miss is an answer too: found false with NaN comes back without a second
    // request.
    if (composer.latestMemo != nullptr) {
        auto it = composer.latestMemo->find(check.id);
        if (it != composer.latestMemo->end()) {
            out.found = it->second.first;
            out.value = it->second.second;
            return out;
        }
    }
    // Stores the result from its destructor, so each return after the request is remembered,
    // misses included. It holds a reference to out and therefore records what out contains at the
    // return.
    struct Remember {
        Composer& c;
        const tql::id_t& id;
        LatestValue& v;
        ~Remember() {
            if (c.latestMemo != nullptr) (*c.latestMemo)[id] = {v.found, v.value};
        }
    };
    dbms::TSDB_Get_Latest_Data_Record_Data request;
    request.id = check.id;
    request.index_property = cprop::tsdbIndex;
    request.flags = 0;
    const dbms::Return_TSDB_Get_Latest_Data_Record_Data reply = composer.latest(request);
    // Created after the request on purpose: if the request throws, nothing is stored and the next
    // call for this check asks again.
    Remember remember{composer, check.id, out};
    if (reply.status != 0) return out;
    if (reply.data_type != 2 && reply.data_type != 5 && reply.data_type != 6) return out;
    const auto* c = dynamic_cast<const tsdb::data_interval_continuous_t*>(reply.data.get());
    // The cast also gives null when the reply carries no data. Without good samples there is
    // nothing behind avg, so that is a miss as well.
    if (c == nullptr || c->ngood == 0) return out;
    out.found = true;
    out.value = static_cast<double>(c->avg);
    return out;
}

double threshold_value(const tql::select_result_t& check, uint32_t absoluteProperty,
                       uint32_t percentageProperty, double rangeMin, double rangeMax) {
    if (const tql::property_t* a = present(check, absoluteProperty)) return scalar(*a);
    // With a range of 20 to 220 and 90 percent this gives 20 + 200 * 0.9 = 200. A NaN at either
    // end of the range makes the result NaN.
    if (const tql::property_t* p = present(check, percentageProperty))
        return rangeMin + (rangeMax - rangeMin) * (scalar(*p) / 100);
    return kNaN;
}

ThresholdText threshold_text(const tql::select_result_t& check, uint32_t absoluteProperty,
                             uint32_t percentageProperty, double rangeMin, double rangeMax,
                             const units::Unit& unit, const units::Unit& display, bool above,
                             double currentValue) {
    ThresholdText out;
    double value = 0;
    if (const tql::property_t* a = present(check, absoluteProperty)) {
        value = scalar(*a);
        out.text = units::Unit::format(unit, value, display);
    } else if (const tql::property_t* p = present(check, percentageProperty)) {
        const double pct = scalar(*p);
        value = rangeMin + (rangeMax - rangeMin) * (pct / 100);
        out.text =
            double2str(pct, -1, -1) + " %" + " = " + units::Unit::format(unit, value, display);
    } else {
        return out;
    }
    // At a threshold of 200 a current value of 200 is not crossed in either direction. An
    // unreadable range makes value NaN, which also compares as false.
    out.crossed = above ? currentValue > value : value > currentValue;
    return out;
}

double rangeOf(const tql::select_result_t& check, uint32_t property) {
    try {
        return scalar(check.getProperty(property));
    } catch (const errors::tql&) {
        // Only errors::tql becomes NaN; other exceptions pass. A NaN range spoils percentage
        // thresholds but leaves absolute ones as they are.
        return kNaN;
    }
}

bool isLogCheck(const tql::select_result_t& check) {
    const tql::property_t* p = present(check, cprop::checkType);
    if (p == nullptr) return false;
    const int64_t type = tql::numberOf(*p);
    return type == 6 || type == 9;
}

std::optional<units::Unit> checkUnit(const tql::select_result_t& check) {
    const tql::property_t* p = present(check, cprop::unit);
    if (p == nullptr) return std::nullopt;
    const auto* blob = dynamic_cast<const tql::property_blob_t*>(p);
    if (blob == nullptr) return units::Unit();
    // The bytes are copied by length, so a zero byte inside the encoded unit does not cut it
    // short.
    return units::Unit::fromBlob(std::string(blob->value.begin(), blob->value.end()));
}

units::Unit displayUnit(const units::Unit& unit, const tql::select_result_t& check) {
    // Starts as the check's own unit: when fromBlob throws, the assignment below does not happen
    // and this value stays.
    units::Unit display = unit;
    if (const tql::property_t* p = present(check, cprop::preferredUnit)) {
        if (const auto* blob = dynamic_cast<const tql::property_blob_t*>(p)) {
            try {
                display =
                    units::Unit::fromBlob(std::string(blob->value.begin(), blob->value.end()));
            } catch (const error::Exception& e) {
                log_message("Error parsing unit from database object " +
                            tql::id_t::toString(check.id) + ": " + e.text());
            }
        }
    }
    // Applied after the unit is chosen, so it reaches a preferred unit and the check's own alike.
    // An absent or null flag leaves the unit's setting alone.
    if (const tql::property_t* p = present(check, cprop::preferredBinary))
        if (const auto* b = dynamic_cast<const tql::property_boolean_t*>(p))
            display.setBinary(b->value);
    return display;
}

// Times must fit into 32 bits, at most 2147483647; toContinuousSeries keeps the full width.
// Records already appended stay in the vector if a later interval is of the wrong kind.
void toContinuousRecords(IntervalList intervals, std::vector<ContinuousRecordA>& records) {
    for (const tsdb::data_interval_t* i : intervals) {
        const auto& c = as<tsdb::data_interval_continuous_t>(i);
        records.push_back({static_cast<int32_t>(c.start), static_cast<int32_t>(c.end), c.max, c.avg,
                           c.min, static_cast<int32_t>(c.ngood), static_cast<int32_t>(c.nbad)});
    }
}

void toContinuousSeries(IntervalList intervals, std::vector<ContinuousRecordB>& records) {
    for (const tsdb::data_interval_t* i : intervals) {
        const auto& c = as<tsdb::data_interval_continuous_t>(i);
        records.push_back({c.start, c.end, c.max, c.avg, c.min, static_cast<int32_t>(c.ngood),
                           static_cast<int32_t>(c.nbad)});
    }
}

void toEnumRecords(IntervalList intervals, std::vector<EnumRecord>& records) {
    for (const tsdb::data_interval_t* i : intervals) {
        const auto& e = as<tsdb::data_interval_enum_t>(i);
        records.push_back({e.start, e.end, e.mask, e.ngood, e.nbad});
    }
}

}  // namespace alert
