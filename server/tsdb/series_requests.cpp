// Creating, deleting, describing and listing series, cutting off old data, the
// oldest stored sample, and the recovery requests.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "common/crc32.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/time_text.h"
#include "server/database/mdb/errors.h"
#include "server/tsdb/requests.h"
#include "server/tsdb/store/recovery.h"
#include "server/tsdb/store/series.h"
#include "server/tsdb/store/truncation.h"

namespace tsdb {

namespace {

// f(std::integral_constant<uint32_t, T>) for the stored datatype T of an
// allocated series; another datatype in the Check entry is refused with the
// operation's name.
template <class F>
void byDatatype(Store& store, uint32_t checkId, const char* operation, F&& f) {
    require_allocated(store, checkId);
    const uint32_t d = store.checks().entry(checkId).datatype;
    if (d < kContinuous || d > kIncident)
        throw errors::db_anomaly("Unknown data type (" + uint2str(d) + ") in TSDB index " +
                                 uint2str(checkId) + " at " + operation);
    with_datatype(d, f);
}

template <queues::event_t N, class Payload>
void answer(const queues::event& request, const ReplySink& reply, const Payload& payload) {
    reply(queues::event_of<N>(request.dest, request.inresponse, payload));
}

// What the user whose create or switch-on asked for the series is told
// when the file cannot take it: the store's own reason speaks of blocks
// and chains, not of the disk the user can free. What it needs more is
// what the file's growth would have to take, the series less the free run
// at the file's end that it would begin in, and the chains' growth beside
// it, and the room kept, less what is free: enough that the same create is
// taken once that much more is free.
// The free bytes are those there were when the series was asked for: a
// level that fit may have grown the file into them since.
std::string noRoomText(Store& store, uint64_t seriesBytes, uint64_t kept,
                       std::optional<uint64_t> freeBytes) {
    BackingStore& file = store.backingStore();
    const uint64_t free = freeBytes ? *freeBytes : file.freeBytes();
    const uint64_t block = file.blockSize();
    const uint64_t seriesBlocks = (seriesBytes + block - 1) / block;
    const uint64_t atEnd =
        store.freeRunAtEnd(uint32_t(std::min<uint64_t>(seriesBlocks, 0xFFFFFFFFu))) * block;
    // A create may grow each of the five chains it writes (the checks', the
    // levels' and the levels' heads, tails and committed heads) by a block.
    constexpr uint64_t kChainBlocks = 5;
    const uint64_t wanted =
        (seriesBytes > atEnd ? seriesBytes - atEnd : 0) + kChainBlocks * block + kept;
    const uint64_t more = wanted > free ? wanted - free : block;
    return "Not enough disk for the new series: " + file.path() + " needs " + mdb::grouped(more) +
           " bytes more for it (" + mdb::grouped(free) +
           " bytes free on its file system, which keeps " + mdb::grouped(kept) +
           " bytes for the commits of the journals and the object database)";
}

}  // namespace

void ev_create_timeseries(RequestContext& c, const queues::event& e, const ReplySink& reply) {
    const auto& r = requestAs<queues::CREATE_TIMESERIES>(e, "ev_create_timeseries");
    uint32_t made = 0;
    std::optional<uint64_t> freeBytes;
    try {
        freeBytes = c.store.backingStore().freeBytes();
    } catch (const error_generic&) {
        // Asked again should the series not fit.
    }
    // The series, and any growth of the file's chains for it, leave the
    // room the next commits need.
    const uint64_t kept = c.keptRoom ? c.keptRoom() : 0;
    struct Kept {
        Store& store;
        ~Kept() { store.keepFree(0); }
    } keeping{c.store};
    c.store.keepFree(kept);
    try {
        made = allocate_described_ts(c.store, r.payload, c.creates);
    } catch (const error_dbnospace& x) {
        const uint64_t bytes = described_ts_bytes(c.store, r.payload);
        // A level of no records is the layout's fault, not the disk's.
        if (bytes == 0) throw;
        log_message("A new series did not fit in the time-series file: " + x.text());
        throw error_dbnospace(noRoomText(c.store, bytes, kept, freeBytes));
    }
    answer<queues::RETURN_CREATE_TIMESERIES>(e, reply, made);
}

void ev_delete_timeseries(RequestContext& c, const queues::event& e, const ReplySink& reply) {
    const auto& r = requestAs<queues::DELETE_TIMESERIES>(e, "ev_delete_timeseries");
    deallocate_ts(c.store, c.buffers, r.payload);
    answer<queues::RETURN_DELETE_TIMESERIES>(e, reply, int32_t(0));
}

void ev_describe_timeseries(RequestContext& c, const queues::event& e, const ReplySink& reply) {
    const auto& r = requestAs<queues::DESCRIBE_TIMESERIES>(e, "ev_describe_timeseries");
    time_series_layout_t layout;
    fetch_ts_description(c.store, r.payload, layout);
    answer<queues::RETURN_DESCRIBE_TIMESERIES>(e, reply, layout);
}

void ev_list_timeseries(RequestContext& c, const queues::event& e, const ReplySink& reply) {
    (void)requestAs<queues::LIST_TIMESERIES>(e, "ev_list_timeseries");
    answer<queues::RETURN_LIST_TIMESERIES>(e, reply, allocated_check_ids(c.store));
}

void ev_truncate_old_data(RequestContext& c, const queues::event& e, const ReplySink& reply) {
    const auto& r = requestAs<queues::TRUNCATE_OLD_DATA>(e, "ev_truncate_old_data");
    const Truncate_Old_Data_Data& q = r.payload;
    byDatatype(c.store, q.handle, "truncate_old_data", [&](auto t) {
        truncate_old_data<decltype(t)::value>(c.store, c.buffers, q.handle, q.time);
    });
    answer<queues::RETURN_TRUNCATE_OLD_DATA>(e, reply, int32_t(0));
}

void ev_find_oldest_record(RequestContext& c, const queues::event& e, const ReplySink& reply) {
    (void)requestAs<queues::FIND_OLDEST_RECORD>(e, "ev_find_oldest_record");
    int64_t oldest = c.now();
    const uint64_t n = c.store.checks().capacity();
    log_message("We have " + uint64_2str(n) + " check elements in the check chain");
    const TimeZone local(TimeZone::OWN_ZONE);
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t id = uint32_t(i);
        if (!check_id_allocated(c.store, id)) continue;
        log_message("Reading oldest sample time...");
        const uint32_t t = read_oldest_time(c.store, id);
        if (t == 0) continue;
        log_message("Check " + uint2str(id) + " had oldest time at " + time2str(t, local));
        if (int64_t(t) < oldest) oldest = t;
    }
    answer<queues::RETURN_FIND_OLDEST_RECORD>(e, reply, oldest);
}

void ev_recovery_checksum_timeseries(RequestContext& c, const queues::event& e,
                                     const ReplySink& reply) {
    const auto& r =
        requestAs<queues::RECOVERY_CHECKSUM_TIMESERIES>(e, "ev_recovery_checksum_timeseries");
    security::Crc2x32 hash;
    byDatatype(c.store, r.payload, "recovery_checksum_ts", [&](auto t) {
        recovery_checksum_ts<decltype(t)::value>(c.store, c.buffers, r.payload, hash);
    });
    std::string digest(8, '\0');
    hash.final(reinterpret_cast<uint8_t*>(digest.data()));
    answer<queues::RETURN_RECOVERY_CHECKSUM_TIMESERIES>(e, reply, digest);
}

void ev_recovery_extract_timeseries(RequestContext& c, const queues::event& e,
                                    const ReplySink& reply) {
    const auto& r =
        requestAs<queues::RECOVERY_EXTRACT_TIMESERIES>(e, "ev_recovery_extract_timeseries");
    std::string patch;
    byDatatype(c.store, r.payload, "recovery_extract_ts", [&](auto t) {
        recovery_extract_ts<decltype(t)::value>(c.store, c.buffers, r.payload, patch);
    });
    answer<queues::RETURN_RECOVERY_EXTRACT_TIMESERIES>(e, reply, patch);
}

void ev_recovery_merge_timeseries(RequestContext& c, const queues::event& e,
                                  const ReplySink& reply) {
    const auto& r = requestAs<queues::RECOVERY_MERGE_TIMESERIES>(e, "ev_recovery_merge_timeseries");
    const Recovery_Merge_TimeSeries_Data& q = r.payload;
    byDatatype(c.store, q.handle, "recovery_merge_ts", [&](auto t) {
        recovery_merge_ts<decltype(t)::value>(c.store, c.buffers, q.data, q.handle);
    });
    answer<queues::RETURN_RECOVERY_MERGE_TIMESERIES>(e, reply, int32_t(0));
}

RequestHandler requestHandler(queues::event_t type) {
    switch (type) {
        case queues::CREATE_TIMESERIES:
            return ev_create_timeseries;
        case queues::DELETE_TIMESERIES:
            return ev_delete_timeseries;
        case queues::DESCRIBE_TIMESERIES:
            return ev_describe_timeseries;
        case queues::LIST_TIMESERIES:
            return ev_list_timeseries;
        case queues::GET_DATA:
            return ev_get_data;
        case queues::PUT_DATA:
            return ev_put_data;
        case queues::TRUNCATE_OLD_DATA:
            return ev_truncate_old_data;
        case queues::FIND_OLDEST_RECORD:
            return ev_find_oldest_record;
        case queues::RECOVERY_CHECKSUM_TIMESERIES:
            return ev_recovery_checksum_timeseries;
        case queues::RECOVERY_EXTRACT_TIMESERIES:
            return ev_recovery_extract_timeseries;
        case queues::RECOVERY_MERGE_TIMESERIES:
            return ev_recovery_merge_timeseries;
    }
    return nullptr;
}

}  // namespace tsdb
