/*
 * Finds blocks by number through a hash table that points into a vector of entries, which are also
 * chained by index from most to least recently used. A hit moves its entry to the front; a miss
 * reads the block and overlays the committed journal updates, reusing the back entry once the
 * capacity is reached. The journal must be set before the first miss.
 */
#include "server/database/mdb/buffer_cache.h"

#include <cstring>

#include "common/errors.h"
#include "server/database/mdb/block_file.h"
#include "server/database/mdb/journal.h"

namespace mdb {

BufferCache::BufferCache(BlockFile& file) : file_(file) {}

BufferCache::~BufferCache() = default;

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
    // In an empty list the entry becomes the back as well.
    if (back_ == kNone) back_ = e;
}

void BufferCache::fill(Entry& entry, uint32_t n) {
    file_.readBlocks(entry.buffer.get(), n, 1);
    uint32_t b = file_.blockSize();
    journal_->overlayCommitted(entry.buffer.get(), b, uint64_t(n) * b);
}

uint8_t* BufferCache::get(uint32_t n) {
    BlockTable::Position slot = table_.find(n);
    if (slot != table_.end()) {
        uint32_t e = uint32_t(table_.at(slot).value);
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
    // Lowering the capacity frees nothing: entries beyond it stay and are recycled.
    if (entries_.size() >= capacity_ && back_ != kNone) {
        e = back_;
        Entry& victim = entries_[e];
        if (victim.inTable) {
            // Unmapped before the read overwrites its buffer, or a failed read would leave the old
            // number finding the wrong bytes.
            table_.erase(table_.find(victim.block));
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
        // Filled before it joins the entries, so a failed read adds nothing.
        fill(fresh, n);
        fresh.block = n;
        entries_.push_back(std::move(fresh));
        e = uint32_t(entries_.size() - 1);
        pushFront(e);
    }
    entries_[e].inTable = true;
    table_.insert(n, e, nullptr);
    return entries_[e].buffer.get();
}

uint8_t* BufferCache::peek(uint32_t n) {
    BlockTable::Position slot = table_.find(n);
    if (slot == table_.end()) return nullptr;
    return entries_[table_.at(slot).value].buffer.get();
}

void BufferCache::refreshCachedBlocks(const uint8_t* data, uint64_t length, uint64_t pos) {
    uint64_t b = file_.blockSize();
    // With 4096-byte blocks, 300 bytes at 8000 touch blocks 1 and 2: 8192 lies below the end 8300,
    // 12288 does not.
    for (uint64_t block = pos / b; block * b < pos + length && block <= UINT32_MAX; ++block) {
        uint8_t* buf = peek(uint32_t(block));
        if (buf != nullptr) overlayUpdate(buf, b, block * b, data, length, pos);
    }
}

uint64_t BufferCache::sizeKb() const {
    return uint64_t(file_.blockSize()) * entries_.size() / 1024;
}

}  // namespace mdb
