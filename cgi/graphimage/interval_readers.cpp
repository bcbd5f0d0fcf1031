/*
 * Copies the fields of a received interval into the record that a graph series is built from. Each
 * reader first narrows the interval's polymorphic data to the one class it expects, then fills the
 * caller's record field by field. The check comes before the first assignment, so a rejected
 * interval leaves the record untouched.
 */
#include "cgi/graphimage/interval_readers.h"

#include "common/type_name.h"
#include "protocol/ber_value.h"

namespace dataquery {

namespace {

template <typename Interval>
const Interval& held(const protocol::DataInterval& interval) {
    // The pointer form of dynamic_cast gives null both for another class and for an interval
    // without data, so one test covers both. The reference returned points into the interval and
    // must not outlive it.
    const auto* value = dynamic_cast<const Interval*>(interval.data.get());
    if (value == nullptr) throw protocol::EBer("Error in data format");
    return *value;
}

}  // namespace

void decode_interval_continuous(const protocol::DataInterval& interval,
                                grapher::ContinuousRecord& record) {
    const auto& v = held<protocol::DataIntervalContinuous>(interval);
    record.start = v.start;
    record.end = v.end;
    record.max = v.max;
    record.avg = v.avg;
    record.min = v.min;
    record.ngood = static_cast<int32_t>(v.ngood);
    record.nbad = static_cast<int32_t>(v.nbad);
}

void decode_interval_enum(const protocol::DataInterval& interval, grapher::EnumRecord& record) {
    const auto& v = held<protocol::DataIntervalEnum>(interval);
    record.start = v.start;
    record.end = v.end;
    record.mask = v.mask;
    record.ngood = v.ngood;
    record.nbad = v.nbad;
}

void decode_interval_sawtooth(const protocol::DataInterval& interval,
                              grapher::ContinuousRecord64& record) {
    // Does its own cast instead of using held, because its message names the class that was found.
    const auto* v = dynamic_cast<const protocol::DataIntervalSawtooth*>(interval.data.get());
    if (v == nullptr) {
        // Applying typeid to a null pointer's target would throw std::bad_typeid, hence the
        // separate text.
        const std::string name = interval.data ? kvtype::nameOf(typeid(*interval.data)) : "(null)";
        throw protocol::EBer("checked_cast failed, " + name + " should have been " +
                             kvtype::nameOf<protocol::DataIntervalSawtooth>());
    }
    record.start = v->start;  // sign-extended
    record.end = v->end;
    record.max = v->max;
    record.avg = v->avg;
    record.min = v->min;
    record.ngood = static_cast<int32_t>(v->ngood);
    record.nbad = static_cast<int32_t>(v->nbad);
}

}  // namespace dataquery
