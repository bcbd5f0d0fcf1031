/*
 * Copies, prints, creates and compares the three kinds of measurement interval behind their common
 * base. The kind number ties them together: newInterval turns it into an object of the matching
 * type, and the comparison uses it to choose the type to cast to. A further kind therefore needs a
 * case in both switches as well as its own clone and toString.
 */
#include "queues/data_interval.h"

#include <bit>

#include "common/numbers.h"
#include "common/time_text.h"
#include "common/time_zone.h"

namespace tsdb {

namespace {

// Times before 1970 have no calendar text; they are shown as numbers.
std::string timeText(int64_t t) {
    // Zero still goes through the calendar text; -5 comes out as "-5".
    if (t < 0) return std::to_string(t);
    return time2str(t, TimeZone(TimeZone::OWN_ZONE));
}

std::string floatText(float v) { return double2str(v, -1, -1); }

bool sameFloat(float a, float b) {
    // Comparing bits makes a NaN equal to an identical NaN, so an interval holding one still
    // equals its copy, which == on floats would deny. In return 0.0 and -0.0 count as different.
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

}  // namespace

data_interval_t::~data_interval_t() = default;

std::unique_ptr<data_interval_t> data_interval_incident_t::clone() const {
    // The copy constructor of the concrete type carries every field over, so a field added to the
    // struct needs no change here. The same holds for the other two clones.
    return std::make_unique<data_interval_incident_t>(*this);
}

std::unique_ptr<data_interval_t> data_interval_continuous_t::clone() const {
    return std::make_unique<data_interval_continuous_t>(*this);
}

std::unique_ptr<data_interval_t> data_interval_enum_t::clone() const {
    return std::make_unique<data_interval_enum_t>(*this);
}

std::string data_interval_incident_t::toString() const {
    return "(t: incident)(sev: " + uint2str(sev) + ")(msg: \"" + msg +
           "\")(itime: " + timeText(itime) + ")";
}

std::string data_interval_continuous_t::toString() const {
    return "(t: continuous)(start: " + timeText(start) + ")(end: " + timeText(end) +
           ")(min: " + floatText(min) + ")(avg: " + floatText(avg) + ")(max: " + floatText(max) +
           ")(ngood: " + uint2str(ngood) + ")(nbad: " + uint2str(nbad) + ")";
}

std::string data_interval_enum_t::toString() const {
    return "(t: enum)(start: " + timeText(start) + ")(end: " + timeText(end) +
           ")(mask: " + uint2str(mask) + ")(ngood: " + uint2str(ngood) +
           ")(nbad: " + uint2str(nbad) + ")";
}

std::unique_ptr<data_interval_t> newInterval(int32_t kind) {
    switch (kind) {
        case data_interval_incident_t::kind_:
            return std::make_unique<data_interval_incident_t>();
        case data_interval_continuous_t::kind_:
            return std::make_unique<data_interval_continuous_t>();
        case data_interval_enum_t::kind_:
            return std::make_unique<data_interval_enum_t>();
        default:
            // Covers 0, which stands for no interval on the stream, as well as unknown numbers, so
            // a caller must test the result before filling it in.
            return nullptr;
    }
}

bool operator==(const data_interval_t& a, const data_interval_t& b) {
    // Must come first: the casts below are valid only once both objects are known to have the same
    // concrete type.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case data_interval_incident_t::kind_: {
            const auto& x = static_cast<const data_interval_incident_t&>(a);
            const auto& y = static_cast<const data_interval_incident_t&>(b);
            return x.sev == y.sev && x.msg == y.msg && x.itime == y.itime;
        }
        case data_interval_continuous_t::kind_: {
            const auto& x = static_cast<const data_interval_continuous_t&>(a);
            const auto& y = static_cast<const data_interval_continuous_t&>(b);
            // The three floats go through sameFloat, while times and counts compare as plain
            // integers.
            return x.start == y.start && x.end == y.end && sameFloat(x.min, y.min) &&
                   sameFloat(x.avg, y.avg) && sameFloat(x.max, y.max) && x.ngood == y.ngood &&
                   x.nbad == y.nbad;
        }
        case data_interval_enum_t::kind_: {
            const auto& x = static_cast<const data_interval_enum_t&>(a);
            const auto& y = static_cast<const data_interval_enum_t&>(b);
            return x.mask == y.mask && x.ngood == y.ngood && x.nbad == y.nbad &&
                   x.start == y.start && x.end == y.end;
        }
        default:
            // Two objects that share a kind without a case above are unequal, even when one object
            // is compared with itself.
            return false;
    }
}

}  // namespace tsdb
