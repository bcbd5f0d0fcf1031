// Reading and storing measurements: GET_DATA and PUT_DATA in the callers'
// data types, through the conversions of interval_conversion.h.
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/logging.h"
#include "common/numbers.h"
#include "server/tsdb/interval_conversion.h"
#include "server/tsdb/requests.h"
#include "server/tsdb/store/extraction.h"
#include "server/tsdb/store/rebuild.h"
#include "server/tsdb/store/series.h"

namespace tsdb {

namespace {

// The operations of PUT_DATA.
constexpr int32_t kPutUnset = 0;
constexpr int32_t kPutReplace = 1;
constexpr int32_t kPutAppend = 2;
constexpr int32_t kPutMerge = 3;
constexpr int32_t kPutAllocate = 4;

// The agents' front end puts a serial on the append of a check-in's series
// (PUT_AppendSeries, or the last of its appends) and acknowledges the
// check-in once it is answered; every other append is answered only when
// it fails (the database server's carry serials that nobody waits for).
constexpr queues::queue_t kFrontEnd = 4;

// f(std::integral_constant<int32_t, D>) for a data type D of 2 to 6; any
// other is refused, the text ending in what refusal() gives.
template <class G, class F>
void byDataType(int32_t dataType, G&& refusal, F&& f) {
    switch (dataType) {
        case 2:
            return f(std::integral_constant<int32_t, 2>{});
        case 3:
            return f(std::integral_constant<int32_t, 3>{});
        case 4:
            return f(std::integral_constant<int32_t, 4>{});
        case 5:
            return f(std::integral_constant<int32_t, 5>{});
        case 6:
            return f(std::integral_constant<int32_t, 6>{});
    }
    throw errors::db_anomaly("Unknown data type (" + int2str(dataType) + ") " + refusal());
}

template <int32_t D>
using records_of = std::vector<record_of<storeDatatype(D)>>;

template <int32_t D>
void toIntervals(const records_of<D>& records, const GroupingRequest& q, interval_vector& out) {
    if constexpr (D == 2) uptime_intervals(records, q.raw, out);
    if constexpr (D == 3) enum_intervals(records, q, out);
    if constexpr (D == 4) incident_intervals(records, q, out);
    if constexpr (D == 5) continuous_intervals(records, q, out);
    if constexpr (D == 6) sawtooth_intervals(records, q, out);
}

template <int32_t D>
records_of<D> toRecords(const interval_vector& data) {
    if constexpr (D == 3) {
        return enum_records(data);
    } else if constexpr (D == 4) {
        return incident_records(data);
    } else {
        return continuous_records(data, D);
    }
}

// The stored size of records in a level measured in bytes.
template <class R>
uint64_t storedSize(const std::vector<R>& records) {
    uint64_t size = 0;
    for (const R& r : records) size += encoded_length(r);
    return size;
}

void count(meter::IntegerCounter* counter, uint64_t n) {
    if (counter != nullptr) *counter += n;
}

// PUT_Append of data to one series: one look-up of the series for all of
// its records.
void putAppend(RequestContext& c, queues::queue_t origin, uint32_t checkId, int32_t dataType,
               const interval_vector& data) {
    const uint32_t stored = allocated_datatype(c.store, checkId);
    const auto unknown = [] { return std::string("given to time series merger"); };
    byDataType(dataType, unknown, [&](auto d) {
        constexpr int32_t D = decltype(d)::value;
        constexpr uint32_t T = storeDatatype(D);
        c.buffers.buffer_insert_records<T>(
            checkId, stored, toRecords<D>(data), [&](const record_of<T>& rec) {
                log_message("Warning: Skiping invalid record " + record_text(rec) + " for series " +
                            uint2str(checkId) + " from " + queues::queueName(origin));
            });
    });
}

// The records of the sender's appends so far are in the buffers (and the
// journal) once the queue has come to this one: the queue is taken in
// order. The agent keeps nothing once told: the journal is written first,
// so that a kill that comes before its next write (the daemon's, of a
// kelvun-tsdb that does not end) loses none of it. A journal that cannot
// take it (a full disk) does not make the answer a lie: the buffers go into
// the file and a commit makes them durable first. When that fails as well,
// the check-in is not answered: the agent keeps its values and sends them
// again, as it does to a kelvun-tsdb that hangs. Only then does a check-in
// cost a commit.
void acknowledgeCheckin(RequestContext& c, const queues::event& e, uint32_t handle,
                        const ReplySink& reply) {
    if (e.dest != kFrontEnd || e.inresponse == 0) return;
    if (!c.buffers.journal_write()) {
        try {
            c.buffers.buffer_write_rings();
            c.store.commit();
        } catch (const error::Exception& x) {
            // A failed block 0 leaves nothing to go on from.
            if (c.store.backingStore().failed()) throw;
            if (!c.checkinsWithheld)
                log_message(
                    "Check-ins are not answered as received: the time-series journal "
                    "cannot be written and the buffers cannot be committed into the "
                    "file (" +
                    x.text() + "); the agents keep their values until one can");
            c.checkinsWithheld = true;
            return;
        }
    }
    if (c.checkinsWithheld)
        log_message("Check-ins are answered as received again: their values are kept");
    c.checkinsWithheld = false;
    reply(queues::event_of<queues::RETURN_PUT_DATA_ALLOC>(e.dest, e.inresponse, handle));
}

template <uint32_t T>
void putMerge(RequestContext& c, uint32_t checkId, const std::vector<record_of<T>>& records) {
    require_datatype<T>(c.store, checkId);
    const CheckEntry entry = c.store.checks().entry(checkId);
    const uint32_t fresh = copy_level_list(c.store, entry.firstLblock);
    try {
        c.buffers.buffer_flush_series<T>(checkId);
        merge_into_level_list<T>(c.store, fresh, records, entry.firstLblock);
    } catch (...) {
        // The series still has its old list: the new one is nobody's.
        c.store.releaseLevelList(fresh);
        throw;
    }
    c.store.checks().setEntry(checkId, CheckEntry{entry.datatype, fresh});
    c.store.commit();
    c.store.releaseLevelList(entry.firstLblock);
}

}  // namespace

void ev_get_data(RequestContext& c, const queues::event& e, const ReplySink& reply) {
    const auto& r = requestAs<queues::GET_DATA>(e, "ev_get_data");
    const Get_Data_Data& q = r.payload;
    queues::event_of<queues::RETURN_GET_DATA> answer(e.dest, e.inresponse);
    answer.payload.data_type = q.data_type;
    require_allocated(c.store, q.handle);
    const bool newest = q.start == 0 && q.end == 0 && q.count == 1 && q.raw;
    const auto refusal = [&] { return "for TSDB index " + uint2str(q.handle); };
    byDataType(q.data_type, refusal, [&](auto d) {
        constexpr int32_t D = decltype(d)::value;
        constexpr uint32_t T = storeDatatype(D);
        records_of<D> records;
        if (newest) {
            records.emplace_back();
            try {
                fetch_newest_record<T>(c.store, c.buffers, records.front(), q.handle);
            } catch (const error_empty&) {
                records.clear();
            }
        } else {
            int64_t from = q.start;
            int64_t to = q.end;
            if (D == 4 && from == -1) from = 0;
            if (D == 4 && to == -1) to = c.now();
            extract_range<T>(c.store, c.buffers, records, q.handle, from, to);
        }
        const GroupingRequest grouping{q.raw, q.start, q.end, q.count, uint32_t(q.offset)};
        toIntervals<D>(records, grouping, answer.payload.data);
    });
    count(c.get, answer.payload.data.size());
    reply(answer);
}

void ev_put_data(RequestContext& c, const queues::event& e, const ReplySink& reply) {
    const auto& r = requestAs<queues::PUT_DATA>(e, "ev_put_data");
    const Put_Data_Data& q = r.payload;
    const auto unknown = [] { return std::string("given to time series merger"); };
    switch (q.operation) {
        case kPutUnset:
            throw errors::db_anomaly("PUT_Unset");
        case kPutReplace:
            require_allocated(c.store, q.handle);
            throw errors::db_anomaly("Unimplemented PUT_Replace");
        case kPutAppend:
            putAppend(c, q.orig_requester.value, q.handle, q.data_type, q.data);
            acknowledgeCheckin(c, e, q.handle, reply);
            break;
        case PUT_AppendSeries: {
            // Each series as a PUT_Append of it without a serial would be:
            // one refused is answered with its text alone, and the others
            // are stored all the same. What reached the file after a
            // failed flush is unknown, though: nothing may go on from there.
            const auto refuse = [&](const error::Exception& x) {
                if (c.store.backingStore().failed()) throw;
                reply(queues::exevent(e.dest, 0, x.text()));
            };
            for (const put_series_t& s : q.series) {
                try {
                    putAppend(c, q.orig_requester.value, s.handle, s.data_type, s.data);
                    count(c.put, s.data.size());
                } catch (const errors::db_anomaly& x) {
                    refuse(x);
                } catch (const error_generic& x) {
                    refuse(x);
                }
            }
            acknowledgeCheckin(c, e, q.series.empty() ? 0 : q.series.back().handle, reply);
            break;
        }
        case kPutMerge:
            require_allocated(c.store, q.handle);
            byDataType(q.data_type, unknown, [&](auto d) {
                constexpr int32_t D = decltype(d)::value;
                putMerge<storeDatatype(D)>(c, q.handle, toRecords<D>(q.data));
            });
            break;
        case kPutAllocate:
            byDataType(q.data_type, unknown, [&](auto d) {
                constexpr int32_t D = decltype(d)::value;
                constexpr uint32_t T = storeDatatype(D);
                const records_of<D> records = toRecords<D>(q.data);
                const uint64_t size = storedSize(records);
                // Rings are addressed in 32 bits; no message can carry that
                // much, but the sum must not wrap into a small level.
                if (size > 0xFFFFFFFFu)
                    throw error_range("Level of " + uint64_2str(size) +
                                      " bytes reaches the 4 GiB ring limit");
                const uint32_t id =
                    allocate_blevel_list<T>(c.store, c.buffers, {{1, uint32_t(size)}});
                reply(queues::event_of<queues::RETURN_PUT_DATA_ALLOC>(e.dest, e.inresponse, id));
                for (const auto& rec : records) {
                    if (record_valid(rec)) {
                        c.buffers.buffer_insert<T>(id, rec);
                    } else {
                        log_message("Warning: Skiping invalid record " + record_text(rec) +
                                    " for series " + uint2str(id));
                    }
                }
            });
            break;
        default:
            break;
    }
    count(c.put, q.data.size());
}

}  // namespace tsdb
