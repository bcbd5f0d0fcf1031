// A walk over the records of one level, oldest first: from the level's
// working head offset to its tail offset. The record at the position is read
// once and kept until the walk moves past it.
//
// Records tile the ring exactly from head to tail. One that would end beyond
// the tail (a damaged length, or a tail inside a record) raises
// error_need_repair: without that test a walk could circle the ring forever.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/numbers.h"
#include "server/tsdb/store/levels.h"

namespace tsdb {

template <class R>
class LevelCursor {
  public:
    // Reading straight from the file (direct) or through a level reader with
    // its one-block cache, made at the first read.
    enum class Form { direct, reader };

    LevelCursor(Store& store, uint32_t lblock, Form form)
        : store_(store),
          lblock_(lblock),
          entry_(store.lblocks().entry(lblock)),
          pos_(store.heads().entry(lblock)),
          tail_(store.tails().entry(lblock)),
          form_(form) {}

    bool atEnd() const { return pos_ == tail_; }
    uint32_t position() const { return pos_; }
    uint32_t tail() const { return tail_; }
    const LBlockEntry& entry() const { return entry_; }

    // The record at the position; not at the end.
    R& current() {
        if (!read_) {
            uint32_t next = form_ == Form::direct
                                ? read_lblock_record(store_.backingStore(), entry_, pos_, record_)
                                : read_lblock_record(reader(), pos_, record_);
            const uint64_t size = store_.ringSize(entry_);
            const uint64_t left = (uint64_t(tail_) + size - pos_) % size;
            if (encoded_length(record_) > left)
                throw error_need_repair("Record at offset " + uint2str(pos_) + " of lblock " +
                                        uint2str(lblock_) + " runs past the tail at " +
                                        uint2str(tail_));
            next_ = next;
            read_ = true;
        }
        return record_;
    }
    // Past the current record.
    void advance() {
        current();
        pos_ = next_;
        read_ = false;
    }

  private:
    LblockReader& reader() {
        if (!reader_) reader_.emplace(store_.backingStore(), entry_);
        return *reader_;
    }

    Store& store_;
    uint32_t lblock_;
    LBlockEntry entry_;
    uint32_t pos_;
    uint32_t tail_;
    Form form_;
    std::optional<LblockReader> reader_;
    R record_;
    uint32_t next_ = 0;
    bool read_ = false;
};

}  // namespace tsdb
