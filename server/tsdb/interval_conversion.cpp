/*
 * Turns stored records into the intervals a caller asks for, and intervals back into records. On
 * the way out, records pass through eachKept, which drops overlaps, and the results are appended
 * to out, behind what it already holds. Unless raw is asked for, continuous and enum records are
 * grouped by width, uptime records are joined until a restart shows, and incidents are cut by
 * offset and count. On the way back, an interval of the wrong class throws. Nothing is kept
 * between calls.
 */
#include "server/tsdb/interval_conversion.h"

#include <algorithm>
#include <memory>
#include <string>
#include <typeinfo>

#include "common/errors.h"
#include "common/type_name.h"

namespace tsdb {

KELVUN_TYPE_NAME(data_interval_incident_t, "struct tsdb::data_interval_incident_t");
KELVUN_TYPE_NAME(data_interval_continuous_t, "struct tsdb::data_interval_continuous_t");
KELVUN_TYPE_NAME(data_interval_enum_t, "struct tsdb::data_interval_enum_t");

namespace {

// The end is exclusive: a record that starts in exactly this second does not overlap.
template <class R>
uint32_t endOf(const R& r) {
    return r.timestart + r.duration;
}

// The overlap rule: calls keep(r) for every record that starts at or after
// the end of the last record kept.
template <class R, class F>
void eachKept(const std::vector<R>& records, F&& keep) {
    // Starting from 0 keeps the first record whatever its time. Of 100-160, 150-200 and 160-220
    // the second is skipped, and as a skipped record does not move e, the third is kept.
    uint32_t e = 0;
    for (const R& r : records) {
        if (r.timestart < e) continue;
        e = endOf(r);
        keep(r);
    }
}

// Whole seconds, rounded down: an hour gives 72 for a count of 0 and 514 for a count of 7.
int64_t bucketWidth(const GroupingRequest& q) {
    const int64_t c = q.count == 0 ? 50 : int64_t(q.count);
    return (q.end - q.start) / c;
}

std::unique_ptr<data_interval_continuous_t> rawContinuous(const continuous_record_t& r) {
    auto i = std::make_unique<data_interval_continuous_t>();
    i->start = r.timestart;
    i->end = endOf(r);
    i->min = r.min;
    i->avg = r.avg;
    i->max = r.max;
    i->ngood = r.ngood;
    i->nbad = r.nbad;
    return i;
}

std::unique_ptr<data_interval_enum_t> rawEnum(const enum_record_t& r) {
    auto i = std::make_unique<data_interval_enum_t>();
    i->start = r.timestart;
    i->end = endOf(r);
    i->mask = r.mask;
    i->ngood = r.ngood;
    i->nbad = r.nbad;
    return i;
}

// A value group: the running sum of good samples lives in avg until the
// group is finished. everyRecord: data type 6, where every record counts.
void groupContinuous(const std::vector<continuous_record_t>& records, const GroupingRequest& q,
                     bool everyRecord, interval_vector& out) {
    if (q.raw) {
        eachKept(records,
                 [&](const continuous_record_t& r) { out.emplace_back(rawContinuous(r)); });
        return;
    }
    const int64_t w = bucketWidth(q);
    std::unique_ptr<data_interval_continuous_t> g;
    auto finish = [&] {
        if (!g) return;
        // Without good samples the sum stands (for data type 6 too, where
        // dividing would make a NaN out of nothing).
        if (g->ngood > 0) g->avg = g->avg / float(g->ngood);
        // Rounding can put the quotient just outside the range of its samples. For data type 5
        // this also finishes a group without good samples: its avg of 0 is above its max of -1, so
        // avg becomes -1 too.
        if (g->avg > g->max)
            g->avg = g->max;
        else if (g->avg < g->min)
            g->avg = g->min;
        // The move leaves g null, so a finish() with no group open adds nothing.
        out.emplace_back(std::move(g));
    };
    eachKept(records, [&](const continuous_record_t& r) {
        const uint32_t rEnd = endOf(r);
        // Weighted by samples: 2 at 10 and 3 at 20 sum to 80, and finish() divides by 5 to get 16.
        const float sum = float(r.ngood) * r.avg;
        // The width runs from the group's own start, not from a fixed grid: with w 300 and a start
        // of 1000, a record ending at 1300 joins and one ending at 1301 opens the next group. A
        // record longer than w still gets a group.
        if (g && int64_t(rEnd) - g->start <= w) {
            if (everyRecord || (r.ngood > 0 && g->ngood > 0)) {
                g->min = std::min(g->min, r.min);
                g->max = std::max(g->max, r.max);
                g->avg = g->avg + sum;
            } else if (r.ngood > 0) {
                // The group had no good samples yet, so its min and max are the placeholder -1 and
                // must be replaced, not merged. A record without good samples changes neither them
                // nor the sum.
                g->min = r.min;
                g->max = r.max;
                g->avg = sum;
            }
            g->end = rEnd;
            // Added only now, because the tests above need the group's count without this record.
            g->ngood += r.ngood;
            g->nbad += r.nbad;
            return;
        }
        finish();
        g = std::make_unique<data_interval_continuous_t>();
        g->start = r.timestart;
        g->end = rEnd;
        g->ngood = r.ngood;
        g->nbad = r.nbad;
        if (everyRecord || r.ngood > 0) {
            g->min = r.min;
            g->max = r.max;
            g->avg = sum;
        } else {
            g->min = g->max = -1;
            g->avg = 0;
        }
    });
    finish();
}

// Refuses an interval of another class than the data type names, with the
// text of the library's checked cast.
template <class I>
const I& intervalAs(const interval_ptr& p) {
    const data_interval_t* i = p.get();
    if (const I* r = dynamic_cast<const I*>(i)) return *r;
    // Null gets a text of its own because typeid on a dereferenced null pointer would throw
    // std::bad_typeid instead.
    const std::string actual = i == nullptr ? std::string("(null)") : kvtype::nameOf(typeid(*i));
    throw errors::db_anomaly("checked_cast failed, " + actual + " should have been " +
                             kvtype::nameOf<I>());
}

// Records keep 32-bit times. A time outside 0 to 2^32 - 1 cut to its low
// bits would stand for another moment (a negative start becomes one in
// 2106, which hides every later record of the series): such a record is
// given the empty duration, which makes it invalid, and it is skipped.
bool storableTime(int64_t t) { return t >= 0 && t <= int64_t(0xFFFFFFFFu); }

// 100 to 160 gives 60; an end of 2^32 gives kEmptyDuration.
uint32_t duration(int64_t start, int64_t end) {
    if (!storableTime(start) || !storableTime(end)) return kEmptyDuration;
    return uint32_t(end) - uint32_t(start);
}

}  // namespace

void continuous_intervals(const std::vector<continuous_record_t>& records,
                          const GroupingRequest& request, interval_vector& out) {
    groupContinuous(records, request, false, out);
}

void sawtooth_intervals(const std::vector<continuous_record_t>& records,
                        const GroupingRequest& request, interval_vector& out) {
    // With true, the min and max of records without good samples count as well.
    groupContinuous(records, request, true, out);
}

// Reads a record's min and max as seconds of uptime at its start and end, so a time minus its
// reading is the moment the run began. While a run is open, its max holds the latest reading; the
// last loop replaces it with the run's length.
void uptime_intervals(const std::vector<continuous_record_t>& records, bool raw,
                      interval_vector& out) {
    if (raw) {
        eachKept(records,
                 [&](const continuous_record_t& r) { out.emplace_back(rawContinuous(r)); });
        return;
    }
    const size_t first = out.size();
    data_interval_continuous_t* g = nullptr;
    uint32_t a = 0;
    auto start = [&](const continuous_record_t& r) {
        const uint32_t rEnd = endOf(r);
        auto i = std::make_unique<data_interval_continuous_t>();
        // A record ending at 1000 with a max of 300 starts the run at 700, or at 800 if the
        // interval before ended there: a keeps runs from overlapping and the start from going
        // below 0.
        i->start = int64_t(std::max(double(a), double(rEnd) - double(r.max)));
        i->end = rEnd;
        i->max = r.max;
        i->ngood = r.ngood;
        i->nbad = r.nbad;
        a = rEnd;
        // g stays valid as out grows: the vector moves its pointers, not the intervals they own.
        g = i.get();
        out.emplace_back(std::move(i));
    };
    eachKept(records, [&](const continuous_record_t& r) {
        // Such a record is passed over without ending the run, so a run can span it.
        if (r.ngood == 0) return;
        if (g == nullptr) {
            start(r);
            return;
        }
        const double b = double(r.timestart) - double(r.min);
        // The start this record implies may drift by 120 seconds plus a tenth of the run. For a
        // run from 1000 to 2000, t is 1220: a record at 2000 with min 900 implies 1100 and
        // continues it, while min 5 implies 1995 and does not.
        const double t = double(g->start) + 120 + 0.1 * double(g->end - g->start);
        if (b <= t) {
            a = endOf(r);
            g->end = a;
            g->max = r.max;
            g->ngood += r.ngood;
            g->nbad += r.nbad;
            return;
        }
        const float lead = float(g->end) - g->max;
        const float restart = float(r.max) - g->max + float(g->end);
        // Here the old run lasted into this record and restarted inside it: max belongs to the old
        // run, min to the new. If the run from 1000 ends at 2000 with max 1000, a record 2000-2060
        // with min 5 and max 1030 puts the restart at 2030, before the record's end. The old run
        // is closed there.
        if (lead >= float(r.timestart) - r.max && restart < float(endOf(r))) {
            a = uint32_t(int64_t(restart));
            g->end = a;
            g->ngood += r.ngood;
            g->nbad += r.nbad;
            // The next record with good samples opens the new run, no earlier than a.
            g = nullptr;
            return;
        }
        start(r);
    });
    size_t kept = first;
    for (size_t k = first; k < out.size(); ++k) {
        auto* i = static_cast<data_interval_continuous_t*>(out[k].get());
        // A negative max puts the start after the end; such an interval is dropped, and later ones
        // move down in order.
        if (i->end < i->start) continue;
        const float length = float(i->end - i->start);
        i->min = 0;
        i->max = length;
        // Uptime climbs evenly from 0, so a run of 1000 seconds averages 500.
        i->avg = length * 0.5f;
        if (kept != k) out[kept] = std::move(out[k]);
        ++kept;
    }
    out.resize(kept);
}

void enum_intervals(const std::vector<enum_record_t>& records, const GroupingRequest& request,
                    interval_vector& out) {
    if (request.raw) {
        eachKept(records, [&](const enum_record_t& r) { out.emplace_back(rawEnum(r)); });
        return;
    }
    const int64_t w = bucketWidth(request);
    data_interval_enum_t* g = nullptr;
    eachKept(records, [&](const enum_record_t& r) {
        const uint32_t rEnd = endOf(r);
        if (g != nullptr && int64_t(rEnd) - g->start <= w) {
            g->end = rEnd;
            g->ngood += r.ngood;
            g->nbad += r.nbad;
            // The group holds every state seen in it: masks 1 and 4 give 5. It is already in out
            // and is extended in place, so no closing step is needed.
            g->mask |= r.mask;
            return;
        }
        auto i = rawEnum(r);
        g = i.get();
        out.emplace_back(std::move(i));
    });
}

void incident_intervals(const std::vector<incident_record_t>& records,
                        const GroupingRequest& request, interval_vector& out) {
    // Collected apart from out, so that offset and count apply to this call's incidents alone.
    interval_vector all;
    eachKept(records, [&](const incident_record_t& r) {
        auto i = std::make_unique<data_interval_incident_t>();
        i->itime = r.timestart;
        i->sev = r.severity;
        i->msg = r.text;
        all.emplace_back(std::move(i));
    });
    if (!request.raw && !all.empty()) {
        const uint64_t n = all.size();
        uint64_t o = request.offset;
        const uint64_t k = request.count;
        // An offset past the end is pulled back to the last incident.
        if (o >= n) o = n - 1;
        // The sum in 64 bits: a count near 2^32 must not wrap into a small
        // one that would cut away the intervals asked for.
        const uint64_t x = o + k < n ? n - o - k : 0;
        uint64_t from;
        uint64_t to;
        // The offset counts from the oldest incident when end is -1, otherwise from the newest. Of
        // 10 with offset 2 and count 3, x is 5: the first case keeps positions 2 to 4, the second
        // 5 to 7.
        if (request.end == -1) {
            to = n - x;  // the last x go, then the first o
            from = std::min(o, to);
        } else {
            to = n - o;  // the last o go, then the first x
            from = std::min(x, to);
        }
        // The tail goes first, since erasing the front would shift the positions.
        all.erase(all.begin() + int64_t(to), all.end());
        all.erase(all.begin(), all.begin() + int64_t(from));
    }
    for (interval_ptr& i : all) out.push_back(std::move(i));
}

std::vector<continuous_record_t> continuous_records(const interval_vector& data, int32_t dataType) {
    std::vector<continuous_record_t> out;
    out.reserve(data.size());
    for (const interval_ptr& p : data) {
        const data_interval_continuous_t* i;
        // A null pointer fails the cast on both paths; data type 5 differs only in its error text.
        if (dataType == 5) {
            i = dynamic_cast<const data_interval_continuous_t*>(p.get());
            if (i == nullptr)
                throw errors::db_anomaly("dbms_tsdb_convert<DataFloat> got non-continuous data");
        } else {
            i = &intervalAs<data_interval_continuous_t>(p);
        }
        out.push_back({uint32_t(i->start), duration(i->start, i->end), i->ngood, i->nbad, i->min,
                       i->max, i->avg});
    }
    return out;
}

std::vector<enum_record_t> enum_records(const interval_vector& data) {
    std::vector<enum_record_t> out;
    out.reserve(data.size());
    for (const interval_ptr& p : data) {
        const auto& i = intervalAs<data_interval_enum_t>(p);
        out.push_back({uint32_t(i.start), duration(i.start, i.end), i.ngood, i.nbad, i.mask});
    }
    return out;
}

std::vector<incident_record_t> incident_records(const interval_vector& data) {
    std::vector<incident_record_t> out;
    out.reserve(data.size());
    for (const interval_ptr& p : data) {
        const auto& i = intervalAs<data_interval_incident_t>(p);
        // A duration of 0 lets eachKept keep several incidents of the same second.
        out.push_back(
            {uint32_t(i.itime), storableTime(i.itime) ? 0 : kEmptyDuration, i.sev, i.msg});
    }
    return out;
}

}  // namespace tsdb
