// Memory for the mirror of a run of pointer blocks: whole pages of their own.
// A run is read into address space reserved for the most it can hold, so
// that loading a chain of many megabytes neither copies nor clears what it is
// about to read; large buffers lie on 2 MiB boundaries and ask for
// transparent huge pages, which spares the kernel a fault per 4 KiB page.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tsdb {

class PageBuffer {
  public:
    PageBuffer() = default;
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer();

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    // Address space for at least that many bytes; pages come when touched.
    void reserve(size_t capacity);
    // Keeps the first min(size, new size) bytes; the bytes added are
    // unspecified. Failure to get memory raises std::bad_alloc.
    void resize(size_t size);
    // Gives back the pages beyond the size.
    void shrinkToFit();

  private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;
};

}  // namespace tsdb
