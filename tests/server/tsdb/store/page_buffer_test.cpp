#include "server/tsdb/store/page_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using tsdb::PageBuffer;

// Every way a buffer grows keeps the bytes it held: within its reserved
// room, past it (the pages move), across the huge-page size, and after the
// room beyond its size was given back.
TEST(PageBuffer, KeepsItsBytesWhileItGrowsAndShrinks) {
    const size_t steps[] = {1, 4096, 5000, 1 << 20, 3 << 20, 5 << 20, 9 << 20};
    std::vector<uint8_t> pattern(9 << 20);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + i / 4096);
    PageBuffer buffer;
    buffer.reserve(8192);
    size_t filled = 0;
    for (size_t size : steps) {
        buffer.resize(size);
        ASSERT_EQ(buffer.size(), size);
        ASSERT_EQ(std::memcmp(buffer.data(), pattern.data(), filled), 0) << size;
        std::memcpy(buffer.data() + filled, pattern.data() + filled, size - filled);
        filled = size;
        buffer.shrinkToFit();
        ASSERT_EQ(std::memcmp(buffer.data(), pattern.data(), filled), 0) << size;
    }
    PageBuffer moved = std::move(buffer);
    EXPECT_EQ(buffer.size(), 0u);
    ASSERT_EQ(moved.size(), filled);
    EXPECT_EQ(std::memcmp(moved.data(), pattern.data(), filled), 0);
    moved.resize(0);
    moved.shrinkToFit();
    EXPECT_EQ(moved.size(), 0u);
}

}  // namespace
