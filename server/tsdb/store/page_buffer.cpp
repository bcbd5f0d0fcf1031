/*
 * Keeps one anonymous private mapping per buffer, described by its start, the used size and the
 * mapped length. Growth goes from resize through reserve to mapRegion, and the old pages are then
 * remapped into the new region, not copied. mapped_ is 0 exactly when data_ is null and otherwise
 * is the length munmap needs, so the two must change together.
 */
#include "server/tsdb/store/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

namespace tsdb {

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

size_t pageSize() {
    static const size_t size = size_t(::sysconf(_SC_PAGESIZE));
    return size;
}

size_t roundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// A fresh region of that many bytes (rounded up to pages): large ones start
// on a huge-page boundary.
uint8_t* mapRegion(size_t& bytes) {
    const int prot = PROT_READ | PROT_WRITE;
    // MAP_NORESERVE asks the kernel not to set swap aside for a reservation that may stay mostly
    // untouched.
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (bytes < kHugePage) {
        bytes = roundUp(bytes, pageSize());
        void* p = ::mmap(nullptr, bytes, prot, flags, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<uint8_t*>(p);
    }
    bytes = roundUp(bytes, kHugePage);
    // The extra huge page leaves room to align: 3 MiB rounds up to 4, so 6 are mapped. With a
    // start at 5 MiB, the ranges 5 to 6 and 10 to 11 are cut off and 6 to 10 stays.
    void* p = ::mmap(nullptr, bytes + kHugePage, prot, flags, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    uintptr_t start = reinterpret_cast<uintptr_t>(p);
    uintptr_t aligned = roundUp(start, kHugePage);
    if (aligned > start) ::munmap(p, aligned - start);
    uintptr_t end = start + bytes + kHugePage;
    if (end > aligned + bytes)
        ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
    ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<uint8_t*>(aligned);
}

}  // namespace

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr) ::munmap(data_, mapped_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

PageBuffer::~PageBuffer() {
    if (data_ != nullptr) ::munmap(data_, mapped_);
}

void PageBuffer::reserve(size_t capacity) {
    if (capacity <= mapped_) return;
    size_t bytes = capacity;
    uint8_t* p = mapRegion(bytes);
    if (data_ != nullptr) {
        // The pages there so far move to the start of the new region.
        void* moved = ::mremap(data_, mapped_, mapped_, MREMAP_MAYMOVE | MREMAP_FIXED, p);
        if (moved == MAP_FAILED) {
            ::munmap(p, bytes);
            throw std::bad_alloc();
        }
    }
    data_ = p;
    mapped_ = bytes;
}

void PageBuffer::resize(size_t size) {
    // At least doubling keeps repeated small growth from remapping each time; a smaller size only
    // changes size_.
    if (size > mapped_) reserve(std::max(size, 2 * mapped_));
    size_ = size;
}

void PageBuffer::shrinkToFit() {
    // Only whole pages can go back, so the page with the last used byte stays: with 4 KiB pages a
    // size of 5000 keeps 8192 bytes.
    size_t keep = roundUp(size_, pageSize());
    if (keep >= mapped_) return;
    if (keep == 0) {
        ::munmap(data_, mapped_);
        data_ = nullptr;
    } else {
        ::munmap(data_ + keep, mapped_ - keep);
    }
    mapped_ = keep;
}

}  // namespace tsdb
