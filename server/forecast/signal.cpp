/*
 * Reads a check's stored intervals from the database and shapes them into the input of model
 * generation. fetch_signal sends one request for the whole time range, waits for the reply and
 * returns the cleaned series. prepare_model_signal builds on it: it cuts the series to a window,
 * measures its spacing, picks a grid length and resamples. Too little usable data ends either
 * function with false, while exceptions from the request or the numeric helpers reach the caller.
 */
#include "server/forecast/signal.h"

#include <algorithm>
#include <cmath>

#include "common/logging.h"
#include "common/numbers.h"
#include "queues/qdialog.h"
#include "server/forecast/debug_log.h"

namespace forecast {

namespace {

constexpr int64_t kModelWindow = 2592000;  // 30 days
constexpr int64_t kLatest = 2147483647;

std::string num(double v) { return double2str(v, -1, -1); }

}  // namespace

bool fetch_signal(const tql::select_result_t& check, series_t& signal) {
    debug("Generating model for ID " + tql::id_t::toString(check.id));
    dbms::TSDB_Get_Data_Data request;
    request.id = check.id;
    request.index_property = kTsdbIndex;
    request.flags = 2;
    request.raw = true;
    request.start = 0;
    request.end = kLatest;
    request.count = 0;
    request.offset = 0;
    dbms::Return_TSDB_Get_Data_Data reply = queues::qdialog<queues::TSDB_GET_DATA>(request);
    debug("DBMS returned " + size2str(reply.data.size()) + " raw samples");
    series_t raw;
    raw.reserve(reply.data.size());
    for (const tsdb::interval_ptr& interval : reply.data) {
        const auto* c = dynamic_cast<const tsdb::data_interval_continuous_t*>(interval.get());
        if (c == nullptr) {
            log_message("DBMS returned bad data type");
            // The intervals read so far are still used; the rest of the reply is skipped.
            break;
        }
        sample_t s;
        s.start = c->start;
        s.duration = c->end - c->start;
        // An interval without good measurements repeats the value before it, or 0 when it is the
        // first. The value comes from raw, before filtering, so a non-finite predecessor is
        // repeated too and both are dropped by non_overlapping.
        s.value = c->ngood != 0 ? static_cast<double>(c->avg) : raw.empty() ? 0 : raw.back().value;
        raw.push_back(s);
    }
    non_overlapping(raw, signal);
    if (signal.empty()) {
        debug("Signal lost after first filter");
        return false;
    }
    return true;
}

bool prepare_model_signal(const tql::select_result_t& check, vector& values, double& start,
                          double& end, double& samplePeriod) {
    series_t samples;
    if (!fetch_signal(check, samples)) return false;
    end = static_cast<double>(samples.back().end());
    // The window is counted back from the start of the newest sample, not from the current time,
    // so a check that stopped reporting still has a signal. The newest sample always qualifies, so
    // the series cannot become empty here.
    const int64_t from = samples.back().start - kModelWindow;
    samples.erase(samples.begin(),
                  std::find_if(samples.begin(), samples.end(),
                               [from](const sample_t& s) { return s.start >= from; }));
    if (samples.size() < 2) {
        log_message("The signal is too short for modeling");
        return false;
    }
    const double span = end - static_cast<double>(samples.front().start);
    debug("Time span is " + num(span) + " seconds (" + num(span / 3600) + " hours)");
    const double T = typical_interval(samples);
    debug("Typical sample interval is: " + num(T) + " seconds");
    const double ratio = span / T;
    // Also catches a typical interval of 0, which makes the ratio infinite or NaN.
    if (!std::isfinite(ratio) || ratio < 1) return false;
    bool degraded = false;
    const uint32_t N = grid_size(ratio, degraded);
    if (degraded) log_message("Warning: will degrade signal because of excessive sample count");
    debug("Will re-sample signal to " + uint2str(N) + " samples");
    std::vector<timed_value_t> grid;
    resample(grid, samples, N);
    values_of(grid, values);
    start = static_cast<double>(samples.front().start);
    // Matches the spacing used by resample, so value i lies at about start + i * samplePeriod.
    // Thirty days of samples 60 s apart give a ratio of 43200, a grid of 32768 and a period of
    // about 79.1 s.
    samplePeriod = span / N;
    debug("Signal is " + size2str(values.size()) + " samples of " + num(samplePeriod) + " seconds");
    return true;
}

}  // namespace forecast
