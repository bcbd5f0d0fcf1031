// Conversion between the data intervals that other processes exchange with
// the time-series server and the records of the store.
//
// Callers name their data by the database server's data types; each maps
// onto one store datatype and one interval class:
//
//   data type   stored as      record kind   interval class
//   2 up-time   3 sawtooth     continuous    data_interval_continuous_t
//   3 enum      2 enum         enum          data_interval_enum_t
//   4 incident  4 incident     incident      data_interval_incident_t
//   5 value     1 continuous   continuous    data_interval_continuous_t
//   6 sawtooth  3 sawtooth     continuous    data_interval_continuous_t
//
// Towards the requester the records (oldest first, as the store hands them
// out) are shaped for display:
// - Overlap: a running end e starts at 0; a record whose timestart is below
//   e is skipped, any other sets e to its end (32-bit arithmetic). Only the
//   records kept take part in what follows.
// - Raw: one interval per record, values as stored.
// - Grouped (data types 3, 5, 6 without raw): buckets of width
//   W = (end - start) div (count, or 50 when 0), truncated towards zero; a
//   record joins the current group while its end - the group's start <= W.
//   A value group averages by good samples in 32-bit floats and clamps the
//   average into [min, max]; without good samples it reads -1, -1, -1 (data
//   type 5). Data type 6 takes the extremes of every record.
// - Up-time (data type 2 without raw): runs of a counting value become
//   intervals from the moment the count started, a restart beyond a
//   tolerance of 120 s + 10 % of the run starting a new one; every interval
//   then reads min 0, max = its length, avg = half of it.
// - Incidents are paged by count and offset: from the oldest when end is
//   -1, else the count before the offset newest.
//
// Towards the store each interval becomes one record: timestart the low 32
// bits of its start, duration the difference of the low 32 bits of its end
// and start (incidents: 0). An interval of another class than the data type
// names is refused with errors::db_anomaly before anything is stored: such
// a batch comes from another process and must not end this one.
#pragma once

#include <cstdint>
#include <vector>

#include "queues/data_interval.h"
#include "server/tsdb/store/records.h"

namespace tsdb {

// The store datatype of a data type; 0 for one outside 2 to 6.
constexpr uint32_t storeDatatype(int32_t dataType) {
    switch (dataType) {
        case 2:
        case 6:
            return kSawtooth;
        case 3:
            return kEnum;
        case 4:
            return kIncident;
        case 5:
            return kContinuous;
    }
    return 0;
}

// The grouping of a request.
struct GroupingRequest {
    bool raw = false;
    int64_t start = 0;
    int64_t end = 0;
    uint32_t count = 0;
    uint32_t offset = 0;
};

// Records to intervals, appended to out.
void continuous_intervals(const std::vector<continuous_record_t>& records,
                          const GroupingRequest& request, interval_vector& out);
// Data type 6: the extremes of every record take part, good samples or not.
void sawtooth_intervals(const std::vector<continuous_record_t>& records,
                        const GroupingRequest& request, interval_vector& out);
void uptime_intervals(const std::vector<continuous_record_t>& records, bool raw,
                      interval_vector& out);
void enum_intervals(const std::vector<enum_record_t>& records, const GroupingRequest& request,
                    interval_vector& out);
void incident_intervals(const std::vector<incident_record_t>& records,
                        const GroupingRequest& request, interval_vector& out);

// Intervals to records for the data type (2, 5 and 6; 3; 4); the whole list
// or, with errors::db_anomaly, nothing.
std::vector<continuous_record_t> continuous_records(const interval_vector& data, int32_t dataType);
std::vector<enum_record_t> enum_records(const interval_vector& data);
std::vector<incident_record_t> incident_records(const interval_vector& data);

}  // namespace tsdb
