/*
 * Keeps a pool of ready-made series for each layout that creates have asked for, and decides when
 * to ask for more and when to give them back. A create calls take; a hit is refilled at once,
 * while a miss may raise the pool's target, which the caller's later topUp then fills. Answers
 * come back through made and refused, so spares plus asked is what topUp measures against the
 * target. Pools are added by take alone and never removed, and after close nothing more is handed
 * out or asked for.
 */
#include "server/database/dbms/series_reserve.h"

#include <algorithm>
#include <iterator>

namespace dbms {

namespace {

bool sameLayout(const tsdb::time_series_layout_t& a, const tsdb::time_series_layout_t& b) {
    if (a.data_type != b.data_type || a.levels.size() != b.levels.size()) return false;
    for (std::size_t i = 0; i < a.levels.size(); ++i)
        if (a.levels[i].entries != b.levels[i].entries ||
            a.levels[i].level_data != b.levels[i].level_data)
            return false;
    return true;
}

}  // namespace

std::vector<uint32_t> seriesNobodyHolds(std::vector<uint32_t> allocated,
                                        std::vector<uint32_t> held) {
    std::sort(allocated.begin(), allocated.end());
    // The set_difference below keeps repeats: allocated {5, 3, 3, 9} and held {9} give {3, 5}, but
    // without this step 3 would come out twice and be deleted twice.
    allocated.erase(std::unique(allocated.begin(), allocated.end()), allocated.end());
    std::sort(held.begin(), held.end());
    std::vector<uint32_t> out;
    std::set_difference(allocated.begin(), allocated.end(), held.begin(), held.end(),
                        std::back_inserter(out));
    return out;
}

// The pointer goes stale when take adds a pool, since pools_ is a vector; it must not be kept
// across calls.
SeriesReserve::Pool* SeriesReserve::find(const tsdb::time_series_layout_t& layout) {
    for (Pool& p : pools_)
        if (sameLayout(p.layout, layout)) return &p;
    return nullptr;
}

std::optional<uint32_t> SeriesReserve::take(const tsdb::time_series_layout_t& layout,
                                            const utime& now) {
    if (closed_) return std::nullopt;
    Pool* pool = find(layout);
    if (pool == nullptr) {
        pools_.push_back(Pool{layout, {}, 0, 0, utime_never, false, utime_never});
        pool = &pools_.back();
    }
    const bool stream = !utime_equal(pool->lastTake, utime_never) &&
                        utime_less_equal(now, utime_add(pool->lastTake, kStream));
    pool->lastTake = now;
    if (pool->spares.empty()) {
        // A stream that outruns its spares gets more of them, but not from
        // a time-series server that lately refused a series: spares would
        // take the room that the creates themselves and the merges of
        // measurements need.
        const bool refusedLately = !utime_equal(pool->refusedAt, utime_never) &&
                                   utime_less_equal(now, utime_add(pool->refusedAt, kIdle));
        if (stream && !refusedLately) {
            // The target goes 4, 8, 16, 32 with the misses of a stream. The first create of a
            // layout is no stream, so its target stays 0 and the topUp after it asks for nothing.
            pool->target = std::min(kMaxSpares, std::max<std::size_t>(4, 2 * pool->target));
            pool->afterRefusal = false;
        }
        return std::nullopt;
    }
    const uint32_t spare = pool->spares.front();
    pool->spares.pop_front();
    topUp(*pool);
    return spare;
}

void SeriesReserve::topUp(const tsdb::time_series_layout_t& layout) {
    if (closed_) return;
    if (Pool* pool = find(layout)) topUp(*pool);
}

std::optional<uint32_t> SeriesReserve::spare(const tsdb::time_series_layout_t& layout) {
    Pool* pool = find(layout);
    if (closed_ || pool == nullptr || pool->spares.empty()) return std::nullopt;
    const uint32_t spare = pool->spares.front();
    pool->spares.pop_front();
    return spare;
}

void SeriesReserve::topUp(Pool& pool) {
    while (pool.spares.size() + pool.asked < pool.target) {
        ++pool.asked;
        port_.ask(*this, pool.layout);
    }
}

void SeriesReserve::made(const tsdb::time_series_layout_t& layout, uint32_t series) {
    Pool* pool = find(layout);
    // Counted down before the closed_ test, so that asked() still falls as late answers arrive
    // after close.
    if (pool != nullptr && pool->asked > 0) --pool->asked;
    // Series made after a refusal are kept: the time-series server has
    // taken their room, and a series given back frees it only at its next
    // commit, so the creates that follow would be refused meanwhile.
    if (closed_ || pool == nullptr ||
        (pool->spares.size() >= pool->target && !pool->afterRefusal)) {
        port_.release(series);
        return;
    }
    pool->spares.push_back(series);
}

void SeriesReserve::refused(const tsdb::time_series_layout_t& layout) {
    Pool* pool = find(layout);
    if (pool == nullptr) return;
    if (pool->asked > 0) --pool->asked;
    // A time-series server that cannot make more is not asked again until
    // creates outrun the spares once more.
    pool->target = 0;
    pool->afterRefusal = true;
    // A pool exists only after a take, so lastTake is set. With the last create at 100 s, misses
    // up to and including 105 s do not raise the target.
    pool->refusedAt = pool->lastTake;
}

void SeriesReserve::ownRefused(const tsdb::time_series_layout_t& layout) {
    // As a refused ask.
    if (Pool* pool = find(layout)) {
        // asked stays as it is: the refused series was the caller's own and was never counted
        // there.
        pool->target = 0;
        pool->refusedAt = pool->lastTake;
    }
}

// Leaves asked alone: with target 0 and afterRefusal false, made releases each answer still to
// come, unless a new stream or a refusal changes these first.
void SeriesReserve::releaseSpares(Pool& pool) {
    pool.target = 0;
    pool.afterRefusal = false;
    while (!pool.spares.empty()) {
        const uint32_t series = pool.spares.front();
        pool.spares.pop_front();
        port_.release(series);
    }
}

// Tests the same condition as nextRelease, bounds included, so a timer set to that time finds the
// pool due; once released, a pool no longer sets a due time.
void SeriesReserve::releaseIdle(const utime& now) {
    for (Pool& p : pools_)
        if ((p.target > 0 || !p.spares.empty()) &&
            utime_less_equal(utime_add(p.lastTake, kIdle), now))
            releaseSpares(p);
}

utime SeriesReserve::nextRelease() const {
    utime next = utime_never;
    for (const Pool& p : pools_)
        if (p.target > 0 || !p.spares.empty()) {
            const utime due = utime_add(p.lastTake, kIdle);
            if (utime_greater(next, due)) next = due;
        }
    return next;
}

void SeriesReserve::close() {
    closed_ = true;
    for (Pool& p : pools_) releaseSpares(p);
}

std::size_t SeriesReserve::spares() const {
    std::size_t n = 0;
    for (const Pool& p : pools_) n += p.spares.size();
    return n;
}

std::size_t SeriesReserve::asked() const {
    std::size_t n = 0;
    for (const Pool& p : pools_) n += p.asked;
    return n;
}

}  // namespace dbms
