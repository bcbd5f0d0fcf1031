// The blocks of the time-series file in use. The file keeps no free-block
// map: every open rebuilds this bitmap from what the file references (block
// 0, every pointer block of every replica, the lblocks of the consistent
// LBlock chain). Runs of contiguous blocks are handed out first fit, sped up
// by one hint per size class: the size class of a count x is floor(log2 x),
// and classes 0 to 7 (counts up to 255) keep a block where the last free run
// known for that class starts. Larger requests scan.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tsdb {

class BlockBitmap {
  public:
    static constexpr int kHintClasses = 8;

    // total blocks, all free, no hints.
    void reset(uint32_t total);
    // Keeps the bits of the blocks that stay and adds free blocks at the
    // end. Dropping a whole word that holds a block in use raises
    // error_unref_used and changes nothing.
    void resize(uint32_t total);
    // Marks a run the file already references; a block of it in use raises
    // error_dcalloc naming the run's first block, and nothing is marked.
    void markAllocated(uint32_t first, uint32_t count);
    // Marks a run of free blocks and returns true, or returns false and marks
    // nothing when one of them is in use (a run past the end raises
    // error_range).
    bool markIfFree(uint32_t first, uint32_t count);
    // True when a block of the run is in use; a run past the end raises
    // error_range.
    bool overlaps(uint32_t first, uint32_t count) const;
    // The first block of a newly allocated run, 0 when none is long enough.
    uint32_t allocate(uint32_t count);
    // Frees a run, whether or not its blocks were in use.
    void release(uint32_t first, uint32_t count);

    bool isAllocated(uint32_t block) const { return (words_[block / 32] >> (block % 32)) & 1u; }
    int32_t allocatedCount() const { return allocated_; }
    uint32_t total() const { return total_; }
    uint32_t hint(int sizeClass) const { return hints_[size_t(sizeClass)]; }

    static int sizeClass(uint32_t count);

  private:
    bool hintValid(uint32_t h) const { return h != 0 && h < total_ && !isAllocated(h); }
    // Free blocks from s on, at most cap of them.
    uint32_t freeRun(uint32_t s, uint32_t cap) const;
    // The first free block at or after s, total_ when there is none.
    uint32_t nextFree(uint32_t s) const;
    void setBits(uint32_t first, uint32_t count, bool used);

    uint32_t total_ = 0;
    int32_t allocated_ = 0;
    std::array<uint32_t, kHintClasses> hints_{};
    std::vector<uint32_t> words_;
};

}  // namespace tsdb
