/*
 * Builds runs of points and statistics from time-sorted records. findContiguous opens a run,
 * passes the records one by one to addRecord and opens a further run at a markedly long gap;
 * addRecord writes to the last run, so the series must already have one. Enumeration records yield
 * points but no statistics. convertToUnit then rescales a measured series in place.
 */
#include "render/grapher/series_records.h"

#include <cmath>
#include <string>

#include "common/errors.h"

namespace grapher {

namespace {

// The lost share of the samples: 3 good and 1 bad give 0.25. Without samples it is NaN, which
// stays distinct from a loss of 0.
double fraction(int32_t ngood, int32_t nbad) {
    const int32_t all = ngood + nbad;
    if (all == 0) return std::nan("");
    return static_cast<double>(nbad) / all;
}

template <typename Record>
void statistics(DataSeries& s, const Record& r) {
    // A record without good samples leaves the statistics alone, though its points still enter the
    // run.
    if (r.ngood == 0) return;
    s.count += static_cast<uint32_t>(r.ngood);
    // Weighted by the good samples, so that sum / count is a mean over samples, not over records.
    s.sum += r.ngood * r.avg;
    // A negative or NaN minimum is passed over and the average tried in its place.
    if (r.min >= 0) {
        if (r.min < s.min) s.min = r.min;
    } else if (r.avg >= 0) {
        if (r.avg < s.min) s.min = r.avg;
    }
    if (r.max > s.max) s.max = r.max;
}

template <typename Series, typename Record>
void contiguous(Series& series, const std::vector<Record>& records) {
    if (records.empty()) return;
    series.runs.emplace_back();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        if (r.start > r.end) error::assertFail("Got negative time interval in findContiguous");
        addRecord(series, r);
        if (i + 1 == records.size()) break;
        const Record& n = records[i + 1];
        // Widened first, as the difference of two 32-bit times can overflow.
        const int64_t gap = int64_t{n.start} - int64_t{r.end};
        if (gap < 0)
            error::assertFail("Overlap between two records in findContiguous: " +
                              std::to_string(int64_t{r.end} - r.start) + ", " +
                              std::to_string(gap) + ", " +
                              std::to_string(int64_t{n.end} - n.start));
        // A missing neighbour gap counts as small enough. With records 0-10, 20-30, 100-110 and
        // 120-130, the gap of 70 exceeds 2.5 * 10 on both sides and splits; the gaps of 10 do not,
        // as they lie beside the 70.
        const bool beforeSmaller =
            i == 0 || double(gap) > 2.5 * double(int64_t{r.start} - int64_t{records[i - 1].end});
        const bool afterSmaller =
            i + 2 >= records.size() ||
            double(gap) > 2.5 * double(int64_t{records[i + 2].start} - int64_t{n.end});
        if (beforeSmaller && afterSmaller) series.runs.emplace_back();
    }
}

double convert(const units::Unit& from, double x, const units::Unit& to) {
    if (std::isnan(x)) return x;
    return units::Unit::convertValue(from, x, to, false).value;
}

}  // namespace

void addRecord(DataSeries& s, const ContinuousRecord& r) {
    statistics(s, r);
    const double loss = fraction(r.ngood, r.nbad);
    s.runs.back().push_back({r.start, r.min, r.avg, r.max, loss});
    // Two points with equal values make a level stretch; a record without length stays a single
    // point.
    if (r.end != r.start) s.runs.back().push_back({r.end, r.min, r.avg, r.max, loss});
}

void addRecord(DataSeries& s, const ContinuousRecord64& r) {
    statistics(s, r);
    const double loss = fraction(r.ngood, r.nbad);
    if (r.start == r.end) {
        s.runs.back().push_back({r.start, r.min, r.avg, r.max, loss});
        return;
    }
    // An accumulated interval rises from its minimum to its maximum.
    s.runs.back().push_back({r.start, r.min, r.min, r.max, loss});
    s.runs.back().push_back({r.end, r.min, r.max, r.max, loss});
}

void addRecord(EnumDataSeries& s, const EnumRecord& r) {
    const uint32_t all = r.ngood + r.nbad;
    const double loss = all == 0 ? std::nan("") : static_cast<double>(r.nbad) / all;
    s.runs.back().push_back({r.start, r.mask, loss});
    if (r.end != r.start) s.runs.back().push_back({r.end, r.mask, loss});
}

void findContiguous(DataSeries& series, const std::vector<ContinuousRecord>& records) {
    contiguous(series, records);
}
void findContiguous(DataSeries& series, const std::vector<ContinuousRecord64>& records) {
    contiguous(series, records);
}
void findContiguous(EnumDataSeries& series, const std::vector<EnumRecord>& records) {
    contiguous(series, records);
}

void convertToUnit(DataSeries& s, const units::Unit& unit) {
    const units::Unit from = s.unit;
    for (Run& run : s.runs)
        for (DataPoint& p : run) {
            p.min = convert(from, p.min, unit);
            p.avg = convert(from, p.avg, unit);
            p.max = convert(from, p.max, unit);
        }
    // Infinite and NaN entries stay as they are.
    for (double* v : {&s.warnIfBelow, &s.warnIfAbove, &s.alertIfBelow, &s.alertIfAbove, &s.plotMin,
                      &s.plotMax, &s.min, &s.max, &s.sum})
        if (std::isfinite(*v)) *v = convert(from, *v, unit);
    s.unit = unit;
}

}  // namespace grapher
