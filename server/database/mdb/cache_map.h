// The open-addressing hash table of the database server's caches: the
// buffer cache's block table and the object cache's two maps. One table
// with linear probing whose bucket counts are primes, keyed by a small
// value; the instances differ only in the home bucket of a key.
//
// A bucket holds a state (empty, live, deleted), the key, a 64-bit value
// and a handler pointer. Erasing leaves a deleted bucket behind; an
// insertion grows the table to the next prime once a quarter of the buckets
// is live, and purges the deleted buckets (a rehash at the same size) once
// they and the live ones outnumber the live ones three to one.
//
// Home is a function object: Home{}(key) -> a 64-bit number whose remainder
// modulo the bucket count is the key's home bucket.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace mdb {

// The bucket counts: the largest prime below each power of two from 2^9 to
// 2^32. A table starts at the first and never grows past the last.
inline constexpr uint64_t cache_primes[] = {
    509,      1021,     2039,      4093,      8191,      16381,      32749,      65521,
    131071,   262139,   524287,    1048573,   2097143,   4194301,    8388593,    16777213,
    33554393, 67108859, 134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291};
inline constexpr size_t kCachePrimeCount = sizeof(cache_primes) / sizeof(cache_primes[0]);

enum class BucketState : uint32_t { empty = 0, live = 1, deleted = 2 };

// Bucket vectors of 2 MiB and more sit on huge pages where the system
// grants them: a probe into a large table then costs a cache miss, not also
// a page-table walk.
template <class T>
struct BucketAllocator {
    using value_type = T;
    static constexpr size_t kHugePage = size_t{2} << 20;

    BucketAllocator() = default;
    template <class U>
    BucketAllocator(const BucketAllocator<U>&) {}  // NOLINT: rebinding

    T* allocate(size_t n) {
        size_t bytes = n * sizeof(T);
        if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
        bytes = (bytes + kHugePage - 1) & ~(kHugePage - 1);
        void* p = std::aligned_alloc(kHugePage, bytes);
        if (p == nullptr) throw std::bad_alloc();
        madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) < kHugePage)
            ::operator delete(p);
        else
            std::free(p);
    }
    friend bool operator==(const BucketAllocator&, const BucketAllocator&) { return true; }
};

// x modulo cache_primes[index]. Each divisor is a constant here, so the
// compiler turns the remainder into multiplications: a lookup's cost is
// then the probe, not a 64-bit division.
[[gnu::always_inline]] inline uint64_t modCachePrime(uint64_t x, size_t index) {
    switch (index) {
#define KELVUN_CACHE_PRIME(i) \
    case i:                   \
        return x % cache_primes[i];
        KELVUN_CACHE_PRIME(0)
        KELVUN_CACHE_PRIME(1)
        KELVUN_CACHE_PRIME(2)
        KELVUN_CACHE_PRIME(3)
        KELVUN_CACHE_PRIME(4)
        KELVUN_CACHE_PRIME(5)
        KELVUN_CACHE_PRIME(6)
        KELVUN_CACHE_PRIME(7)
        KELVUN_CACHE_PRIME(8)
        KELVUN_CACHE_PRIME(9)
        KELVUN_CACHE_PRIME(10)
        KELVUN_CACHE_PRIME(11)
        KELVUN_CACHE_PRIME(12)
        KELVUN_CACHE_PRIME(13)
        KELVUN_CACHE_PRIME(14)
        KELVUN_CACHE_PRIME(15)
        KELVUN_CACHE_PRIME(16)
        KELVUN_CACHE_PRIME(17)
        KELVUN_CACHE_PRIME(18)
        KELVUN_CACHE_PRIME(19)
        KELVUN_CACHE_PRIME(20)
        KELVUN_CACHE_PRIME(21)
        KELVUN_CACHE_PRIME(22)
        KELVUN_CACHE_PRIME(23)
#undef KELVUN_CACHE_PRIME
        default:
            return x % cache_primes[kCachePrimeCount - 1];
    }
}

// Ends the process: a table counts more live buckets than occupied ones.
[[noreturn]] void cacheMapAccountingFailure();

template <class Key, class Home, class Handler = void>
class CacheMap {
  public:
    struct Bucket {
        BucketState state = BucketState::empty;
        Key key{};
        uint64_t value = 0;
        Handler* handler = nullptr;
    };
    using Position = uint64_t;
    static constexpr Position npos = UINT64_MAX;

    CacheMap() : buckets_(cache_primes[0]) {}

    Position end() const { return npos; }
    Bucket& at(Position p) { return buckets_[p]; }
    const Bucket& at(Position p) const { return buckets_[p]; }

    // The live bucket of key, or end(). Every non-empty bucket probed after
    // the home bucket counts one slow-find jump, the matching one included.
    Position find(const Key& key) {
        const uint64_t n = buckets_.size();
        uint64_t i = home(key);
        const Bucket* b = &buckets_[i];
        if (b->state == BucketState::live && b->key == key) return i;
        if (b->state == BucketState::empty) return npos;
        for (uint64_t visited = 1; visited < n; ++visited) {
            i = (i + 1 == n) ? 0 : i + 1;
            b = &buckets_[i];
            if (b->state == BucketState::empty) return npos;
            ++slowJumps_;
            if (b->state == BucketState::live && b->key == key) return i;
        }
        return npos;
    }

    // Enters key unless a live bucket on its probe path holds it already
    // (then that bucket, with false, and nothing changes). The first bucket
    // that is not live takes the entry, so a copy of the key lying behind a
    // deleted bucket is not seen: callers insert only keys that find() has
    // just missed.
    std::pair<Position, bool> insert(const Key& key, uint64_t value, Handler* handler) {
        const uint64_t n = buckets_.size();
        uint64_t i = home(key);
        for (uint64_t visited = 0; buckets_[i].state == BucketState::live; ++visited) {
            if (buckets_[i].key == key) return {i, false};
            if (visited + 1 == n) cacheMapAccountingFailure();
            i = (i + 1 == n) ? 0 : i + 1;
        }
        Bucket& b = buckets_[i];
        if (b.state == BucketState::empty) ++occupied_;
        ++live_;
        b = Bucket{BucketState::live, key, value, handler};
        if (4 * live_ > n && sizeIndex_ + 1 < kCachePrimeCount) {
            ++sizeIndex_;
            rehash();
            i = locate(key);
        } else if (occupied_ < live_) {
            cacheMapAccountingFailure();
        } else if (occupied_ > 3 * live_) {
            rehash();
            i = locate(key);
        }
        return {i, true};
    }

    void erase(Position p) {
        Bucket& b = buckets_[p];
        b.state = BucketState::deleted;
        b.handler = nullptr;
        --live_;
    }

    // Rebuilds the table at the size its index names, dropping the deleted
    // buckets.
    void rehash() {
        std::vector<Bucket, BucketAllocator<Bucket>> old(cache_primes[sizeIndex_]);
        old.swap(buckets_);
        const uint64_t n = buckets_.size();
        for (const Bucket& b : old) {
            if (b.state != BucketState::live) continue;
            uint64_t i = home(b.key);
            while (buckets_[i].state != BucketState::empty) i = (i + 1 == n) ? 0 : i + 1;
            buckets_[i] = b;
        }
        occupied_ = live_;
        ++rehashes_;
    }

    // Calls f(bucket) for every live bucket, in bucket order.
    template <class F>
    void forEachLive(F&& f) const {
        for (const Bucket& b : buckets_)
            if (b.state == BucketState::live) f(b);
    }

    uint64_t bucketCount() const { return buckets_.size(); }
    size_t sizeIndex() const { return sizeIndex_; }
    uint64_t liveCount() const { return live_; }
    uint64_t occupiedCount() const { return occupied_; }
    uint64_t slowJumps() const { return slowJumps_; }
    uint64_t rehashes() const { return rehashes_; }

  private:
    uint64_t home(const Key& key) const { return modCachePrime(Home{}(key), sizeIndex_); }

    // The live bucket of a key just entered; counts nothing.
    uint64_t locate(const Key& key) const {
        const uint64_t n = buckets_.size();
        uint64_t i = home(key);
        while (!(buckets_[i].state == BucketState::live && buckets_[i].key == key))
            i = (i + 1 == n) ? 0 : i + 1;
        return i;
    }

    std::vector<Bucket, BucketAllocator<Bucket>> buckets_;
    size_t sizeIndex_ = 0;
    uint64_t live_ = 0;
    uint64_t occupied_ = 0;
    uint64_t slowJumps_ = 0;
    uint64_t rehashes_ = 0;
};

}  // namespace mdb
