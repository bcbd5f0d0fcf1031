// The records a graph of a check is built from, and the accumulation of
// records into a graph series: statistics, points, and the split of a
// time-ordered series into runs wherever a gap is markedly longer than the
// gaps beside it, so that the curve is not drawn across missing data.
#pragma once

#include <cstdint>
#include <vector>

#include "common/units.h"
#include "render/grapher/graph.h"

namespace grapher {

// One measured interval: 32-bit times.
struct ContinuousRecord {
    int32_t start, end;
    double max, avg, min;
    int32_t ngood, nbad;
};
// The same with 64-bit times (uptime and accumulated series).
struct ContinuousRecord64 {
    int64_t start, end;
    double max, avg, min;
    int32_t ngood, nbad;
};
struct EnumRecord {
    int64_t start, end;
    uint32_t mask, ngood, nbad;
};

// Adds the record's statistics (good samples only) and points to the last
// run of the series.
void addRecord(DataSeries& series, const ContinuousRecord& record);
void addRecord(DataSeries& series, const ContinuousRecord64& record);
void addRecord(EnumDataSeries& series, const EnumRecord& record);

// Appends the records, sorted by start, as runs: a new run begins where the
// gap between two records is more than 2.5 times the gap before and more
// than 2.5 times the gap after. Overlapping records and a record that ends
// before it starts are assertion failures. Nothing for no records.
void findContiguous(DataSeries& series, const std::vector<ContinuousRecord>& records);
void findContiguous(DataSeries& series, const std::vector<ContinuousRecord64>& records);
void findContiguous(EnumDataSeries& series, const std::vector<EnumRecord>& records);

// Every value, threshold, plot limit and statistic of the series converted
// into the unit, which becomes the series' unit.
void convertToUnit(DataSeries& series, const units::Unit& unit);

}  // namespace grapher
