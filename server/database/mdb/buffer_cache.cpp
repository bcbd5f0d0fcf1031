#include "server/database/mdb/buffer_cache.h"

#include <cstring>

#include "common/errors.h"
#include "server/database/mdb/block_file.h"
#include "server/database/mdb/journal.h"

namespace mdb {

namespace {

// The largest prime below each power of two from 2^9 to 2^32.
constexpr uint64_t kTableSizes[] = {
    509,      1021,     2039,      4093,      8191,      16381,      32749,      65521,
    131071,   262139,   524287,    1048573,   2097143,   4194301,    8388593,    16777213,
    33554393, 67108859, 134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291};
constexpr size_t kTableSizeCount = sizeof(kTableSizes) / sizeof(kTableSizes[0]);

}  // namespace

BufferCache::BufferCache(BlockFile& file) : file_(file), slots_(kTableSizes[0]) {}

BufferCache::~BufferCache() = default;

uint64_t BufferCache::homeSlot(uint32_t n) const {
    // Knuth's multiplicative hash, in 64 bits so that the product never wraps.
    return (uint64_t(n) * 2654435761u) % slots_.size();
}

uint64_t BufferCache::lookup(uint32_t n) {
    uint64_t size = slots_.size();
    for (uint64_t i = homeSlot(n);; i = (i + 1 == size) ? 0 : i + 1) {
        const Slot& s = slots_[i];
        if (s.state == SlotState::empty) return kNone;
        if (s.state == SlotState::used && s.block == n) return i;
        ++probes_;
    }
}

void BufferCache::insert(uint32_t n, uint32_t entry) {
    uint64_t size = slots_.size();
    uint64_t i = homeSlot(n);
    while (slots_[i].state == SlotState::used) i = (i + 1 == size) ? 0 : i + 1;
    if (slots_[i].state == SlotState::empty) ++occupied_;
    slots_[i] = Slot{SlotState::used, n, entry};
    ++used_;
    if (slots_.size() < 4 * used_ && sizeIndex_ + 1 < kTableSizeCount)
        rebuild(sizeIndex_ + 1);
    else if (occupied_ < used_)
        error::assertFail("accounting failure");
    else if (3 * used_ < occupied_)
        rebuild(sizeIndex_);
}

void BufferCache::rebuild(size_t sizeIndex) {
    std::vector<Slot> old(kTableSizes[sizeIndex]);
    old.swap(slots_);
    sizeIndex_ = sizeIndex;
    uint64_t size = slots_.size();
    for (const Slot& s : old) {
        if (s.state != SlotState::used) continue;
        uint64_t i = homeSlot(s.block);
        while (slots_[i].state != SlotState::empty) i = (i + 1 == size) ? 0 : i + 1;
        slots_[i] = s;
    }
    occupied_ = used_;
    ++rebuilds_;
}

void BufferCache::unlink(uint32_t e) {
    Entry& x = entries_[e];
    if (x.prev != kNone)
        entries_[x.prev].next = x.next;
    else
        front_ = x.next;
    if (x.next != kNone)
        entries_[x.next].prev = x.prev;
    else
        back_ = x.prev;
    x.prev = x.next = kNone;
}

void BufferCache::pushFront(uint32_t e) {
    Entry& x = entries_[e];
    x.prev = kNone;
    x.next = front_;
    if (front_ != kNone) entries_[front_].prev = e;
    front_ = e;
    if (back_ == kNone) back_ = e;
}

void BufferCache::fill(Entry& entry, uint32_t n) {
    file_.readBlocks(entry.buffer.get(), n, 1);
    uint32_t b = file_.blockSize();
    journal_->overlayCommitted(entry.buffer.get(), b, uint64_t(n) * b);
}

uint8_t* BufferCache::get(uint32_t n) {
    uint64_t slot = lookup(n);
    if (slot != kNone) {
        uint32_t e = slots_[slot].entry;
        if (entries_[e].block != n) error::assertFail("Buffer cache corruption");
        if (front_ != e) {
            unlink(e);
            pushFront(e);
        }
        ++hits_;
        return entries_[e].buffer.get();
    }
    ++misses_;
    uint32_t e;
    if (entries_.size() >= capacity_ && back_ != kNone) {
        e = back_;
        Entry& victim = entries_[e];
        if (victim.inTable) {
            uint64_t s = lookup(victim.block);
            slots_[s].state = SlotState::deleted;
            --used_;
            victim.inTable = false;
        }
        // A failed read leaves the entry out of the table at the back of the
        // list, so that the next miss recycles it again.
        fill(victim, n);
        victim.block = n;
        unlink(e);
        pushFront(e);
    } else {
        Entry fresh;
        fresh.buffer = std::make_unique<uint8_t[]>(file_.blockSize());
        fill(fresh, n);
        fresh.block = n;
        entries_.push_back(std::move(fresh));
        e = uint32_t(entries_.size() - 1);
        pushFront(e);
    }
    entries_[e].inTable = true;
    insert(n, e);
    return entries_[e].buffer.get();
}

uint8_t* BufferCache::peek(uint32_t n) {
    uint64_t slot = lookup(n);
    if (slot == kNone) return nullptr;
    return entries_[slots_[slot].entry].buffer.get();
}

void BufferCache::refreshCachedBlocks(const uint8_t* data, uint64_t length, uint64_t pos) {
    uint64_t b = file_.blockSize();
    for (uint64_t block = pos / b; block * b < pos + length && block <= UINT32_MAX; ++block) {
        uint8_t* buf = peek(uint32_t(block));
        if (buf != nullptr) overlayUpdate(buf, b, block * b, data, length, pos);
    }
}

uint64_t BufferCache::sizeKb() const {
    return uint64_t(file_.blockSize()) * entries_.size() / 1024;
}

}  // namespace mdb
