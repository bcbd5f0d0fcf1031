/*
 * Keeps one bit per block in 32-bit words, set while the block is in use, beside a running count
 * of the blocks in use. Allocation tries the hints first and falls back to a scan from block 1. A
 * hint is only a guess: it is tested against the bits before use, so a stale one costs time, not
 * correctness. Bits past the end stay 0, which lets growth add free blocks by extending the total
 * alone.
 */
#include "server/tsdb/store/block_bitmap.h"

#include <algorithm>
#include <bit>
#include <string>

#include "server/tsdb/store/errors.h"

namespace tsdb {

namespace {

// Widened before the addition, so a total near 2^32 does not wrap to a tiny word count.
size_t wordsFor(uint32_t total) { return (size_t(total) + 31) / 32; }

}  // namespace

int BlockBitmap::sizeClass(uint32_t count) {
    return count == 0 ? -1 : 31 - std::countl_zero(count);
}

void BlockBitmap::reset(uint32_t total) {
    total_ = total;
    allocated_ = 0;
    hints_.fill(0);
    words_.assign(wordsFor(total), 0);
}

void BlockBitmap::resize(uint32_t total) {
    size_t keep = wordsFor(total);
    for (size_t w = keep; w < words_.size(); ++w)
        if (words_[w] != 0) throw error_unref_used("Referenced block deallocated");
    words_.resize(keep, 0);
    // Going from 70 to 40 blocks keeps words 0 and 1 and clears bits 8 to 31 of word 1 (blocks 40
    // to 63). Left set, they would return as used blocks at the next growth.
    if (total < total_ && total % 32 != 0) {
        // The blocks past the new end in the last word kept.
        uint32_t& last = words_[total / 32];
        uint32_t beyond = last & ~((1u << (total % 32)) - 1);
        allocated_ -= std::popcount(beyond);
        last &= ~beyond;
    }
    total_ = total;
}

bool BlockBitmap::overlaps(uint32_t first, uint32_t count) const {
    uint64_t end = uint64_t(first) + count;
    if (end > total_)
        throw error_range("Bad range (end at " + std::to_string(end) + ") given to overlap tester");
    return freeRun(first, count) != count;
}

bool BlockBitmap::markIfFree(uint32_t first, uint32_t count) {
    if (count != 0 && first % 32 + count <= 32 && uint64_t(first) + count <= total_) {
        // Within one word, as most lblocks are: one test and one store.
        uint32_t mask = (count == 32 ? ~0u : ((1u << count) - 1)) << (first % 32);
        uint32_t& w = words_[first / 32];
        if ((w & mask) != 0) return false;
        w |= mask;
        allocated_ += int32_t(count);
        return true;
    }
    // Runs that cross a word, and runs past the end, come here; for the latter overlaps raises
    // before a bit is set.
    if (overlaps(first, count)) return false;
    setBits(first, count, true);
    allocated_ += int32_t(count);
    return true;
}

void BlockBitmap::markAllocated(uint32_t first, uint32_t count) {
    if (!markIfFree(first, count))
        throw error_dcalloc("Block " + std::to_string(first) + " doubly allocated");
}

uint32_t BlockBitmap::freeRun(uint32_t s, uint32_t cap) const {
    if (s >= total_) return 0;
    uint64_t limit = std::min<uint64_t>(total_, uint64_t(s) + cap);
    uint64_t b = s;
    while (b < limit) {
        // The shift brings block b to bit 0 and fills with zeros from above, so w = 0 means the
        // rest of the word is free.
        uint32_t w = words_[size_t(b / 32)] >> (b % 32);
        if (w != 0) return uint32_t(std::min<uint64_t>(b + std::countr_zero(w), limit) - s);
        b = (b / 32 + 1) * 32;
    }
    return uint32_t(limit - s);
}

uint32_t BlockBitmap::nextFree(uint32_t s) const {
    uint64_t b = s;
    while (b < total_) {
        // Inverted before the shift, so the zeros shifted in count as used. The unused bits of the
        // last word look free, hence the cap at total_.
        uint32_t w = ~words_[size_t(b / 32)] >> (b % 32);
        if (w != 0) return uint32_t(std::min<uint64_t>(b + std::countr_zero(w), total_));
        b = (b / 32 + 1) * 32;
    }
    return total_;
}

// Leaves allocated_ alone and checks no range: both are up to the caller.
void BlockBitmap::setBits(uint32_t first, uint32_t count, bool used) {
    uint64_t b = first;
    uint64_t end = uint64_t(first) + count;
    while (b < end) {
        uint32_t bit = uint32_t(b % 32);
        uint32_t n = uint32_t(std::min<uint64_t>(32 - bit, end - b));
        uint32_t mask = (n == 32 ? ~0u : ((1u << n) - 1)) << bit;
        uint32_t& w = words_[size_t(b / 32)];
        w = used ? (w | mask) : (w & ~mask);
        b += n;
    }
}

uint32_t BlockBitmap::allocate(uint32_t count) {
    // 0 can mean failure because block 0 is never handed out: hintValid refuses it and the scan
    // starts at 1.
    if (count == 0) return 0;
    int k = sizeClass(count);
    if (k < kHintClasses) {
        for (int j = k; j < kHintClasses; ++j) {
            uint32_t h = hints_[size_t(j)];
            if (!hintValid(h)) continue;
            if (freeRun(h, count) == count) {
                setBits(h, count, true);
                allocated_ += int32_t(count);
                hints_[size_t(j)] = h + count;
                return h;
            }
            hints_[size_t(j)] = 0;
        }
    }
    for (uint32_t s = nextFree(1); s < total_; s = nextFree(s)) {
        uint32_t d = freeRun(s, count);
        uint32_t e = s + d;
        // A run of d = 5 blocks has class 2 and fills the empty hints of classes 0 and 1.
        int classes = std::min(kHintClasses, sizeClass(d));
        for (int j = 0; j < classes; ++j)
            if (!hintValid(hints_[size_t(j)])) hints_[size_t(j)] = s;
        if (d == count) {
            setBits(s, count, true);
            allocated_ += int32_t(count);
            for (int j = 0; j < classes; ++j)
                if (hints_[size_t(j)] == s) hints_[size_t(j)] = e;
            return s;
        }
        s = e;
    }
    return 0;
}

void BlockBitmap::release(uint32_t first, uint32_t count) {
    uint64_t end = uint64_t(first) + count;
    if (end > total_)
        throw error_range("Bad range (end at " + std::to_string(end) + ") given to overlap tester");
    int classes = std::min(kHintClasses, sizeClass(count));
    // Tested before the bits are cleared, so a hint inside the run still counts as invalid and
    // moves to the run's first block.
    for (int j = 0; j < classes; ++j)
        if (!hintValid(hints_[size_t(j)])) hints_[size_t(j)] = first;
    setBits(first, count, false);
    allocated_ -= int32_t(count);
}

}  // namespace tsdb
