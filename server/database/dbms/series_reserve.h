// Series made ahead for creates that come in a stream. Making a series
// costs kelvun-tsdb a commit, and a create that waits for its series keeps
// the database server from everything else meanwhile; when creates of one
// layout follow each other closely, the server asks for their series ahead
// of need, several at once, so that kelvun-tsdb's one commit carries them
// all and the creates take series already made. A create that finds no
// spare makes its own series before any is asked for ahead of it, and one
// refused for want of room takes a spare that was being made meanwhile.
//
// Every series handed out has been committed by kelvun-tsdb (it answers a
// create only then). Spares nobody took are deleted again once their
// layout has not been asked for a while, and at the server's end; a series
// whose answer arrives when its layout needs no more is deleted at once.
// A server that is killed leaves its spares unused in the time-series
// file, as it leaves the series of a create whose transaction it did not
// finish: the reserve lives in memory alone, so the next start finds it
// empty and gives those series back (seriesNobodyHolds) before it refills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "common/utime.h"
#include "queues/tsdb_payloads.h"

namespace dbms {

// The series of allocated that held does not name, lowest first, each
// once; held in any order.
std::vector<uint32_t> seriesNobodyHolds(std::vector<uint32_t> allocated,
                                        std::vector<uint32_t> held);

class SeriesReserve {
  public:
    // How the reserve reaches kelvun-tsdb: ask sends CREATE_TIMESERIES and
    // hands the answer back to the reserve through made or refused later;
    // release sends DELETE_TIMESERIES without waiting for its answer.
    struct Port {
        std::function<void(SeriesReserve&, const tsdb::time_series_layout_t&)> ask;
        std::function<void(uint32_t)> release;
    };
    // The most spares (made and asked for) of one layout, and how long
    // spares stay unasked for; for as long after a refusal of a series of
    // the layout, none is asked for ahead.
    static constexpr std::size_t kMaxSpares = 32;
    static inline const utime kIdle{5, 0};
    // Creates of one layout this close together make a stream.
    static inline const utime kStream{1, 0};

    explicit SeriesReserve(Port port) : port_(std::move(port)) {}
    SeriesReserve(const SeriesReserve&) = delete;
    SeriesReserve& operator=(const SeriesReserve&) = delete;

    // A spare of the layout, or none: the caller then makes one itself and
    // calls topUp once it has it. A spare taken is asked for again at once;
    // on a miss nothing is asked for yet, so that the caller's own series
    // is made before any series ahead of it, which could otherwise take
    // the room it needs.
    std::optional<uint32_t> take(const tsdb::time_series_layout_t& layout, const utime& now);
    // Tops up the spares of a stream of the layout after a miss.
    void topUp(const tsdb::time_series_layout_t& layout);
    // A spare of the layout, if one has come, without counting a create.
    std::optional<uint32_t> spare(const tsdb::time_series_layout_t& layout);
    // The answer to one ask of the layout: a new series, or a refusal.
    void made(const tsdb::time_series_layout_t& layout, uint32_t series);
    void refused(const tsdb::time_series_layout_t& layout);
    // The caller's own series of the layout was refused after a miss: as
    // a refused ask, no more are asked for ahead for a while.
    void ownRefused(const tsdb::time_series_layout_t& layout);

    // Deletes the spares of layouts not asked for since kIdle; when the
    // next such release is due (utime_never: none).
    void releaseIdle(const utime& now);
    utime nextRelease() const;
    // Deletes every spare, and every series made from now on.
    void close();

    std::size_t spares() const;
    std::size_t asked() const;

  private:
    struct Pool {
        tsdb::time_series_layout_t layout;
        std::deque<uint32_t> spares;
        std::size_t asked = 0;
        std::size_t target = 0;
        utime lastTake;
        // The time-series server refused one of the asks: what it still
        // makes of them is kept.
        bool afterRefusal = false;
        // The last create before a refusal of the layout's series.
        utime refusedAt;
    };
    Pool* find(const tsdb::time_series_layout_t& layout);
    void topUp(Pool& pool);
    void releaseSpares(Pool& pool);

    Port port_;
    std::vector<Pool> pools_;
    bool closed_ = false;
};

}  // namespace dbms
