#include "client/utilities.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

TEST(ParseUint64, ReadsDigitsUpToTheFirstOtherCharacter) {
    struct {
        const char* text;
        uint64_t value;
        std::size_t end;
    } cases[] = {
        {"  42abc", 42, 4},
        {"", 0, 0},
        {"   ", 0, 3},
        {"-5", 0, 0},
        {"+5", 0, 0},
        {"\t7\n", 7, 2},
        {"18446744073709551615", UINT64_MAX, 20},
        // No overflow check: the value wraps.
        {"18446744073709551616", 0, 20},
        {"0x10", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::size_t end = 99;
        EXPECT_EQ(agent::parse_uint64(c.text, &end), c.value);
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(agent::parse_uint64(c.text), c.value);
    }
}

TEST(FileSeek64, MovesPastFourGibibytesInASparseFile) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int64_t far = (int64_t{1} << 32) + 5;  // beyond 32 bits
    ASSERT_EQ(agent::file_seek64(file, far, SEEK_SET), 0);
    ASSERT_EQ(std::fputc('x', file), 'x');
    EXPECT_EQ(agent::file_tell64(file), far + 1);  // the buffered byte counts
    EXPECT_EQ(agent::file_seek64(file, -1, SEEK_END), 0);
    EXPECT_EQ(agent::file_tell64(file), far);
    EXPECT_EQ(std::fgetc(file), 'x');
    EXPECT_EQ(agent::file_seek64(file, 0, SEEK_SET), 0);
    EXPECT_EQ(std::fgetc(file), 0);  // the hole reads as zeros
    // A position before the start is refused and leaves the stream where it was.
    EXPECT_EQ(agent::file_seek64(file, -10, SEEK_SET), 1);
    EXPECT_EQ(agent::file_tell64(file), 1);
    std::fclose(file);
}

TEST(ParseInt64, ReadsAnyBaseWithSign) {
    struct {
        const char* text;
        int64_t value;
    } cases[] = {
        {"0x1F", 31},
        {"017", 15},
        {"-5", -5},
        {"", 0},
        {"  +12z", 12},
        {"abc", 0},
        {"-0x10", -16},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"-9223372036854775809", INT64_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(agent::parse_int64(c.text), c.value);
    }
    // Bytes after an embedded NUL are not part of the number.
    EXPECT_EQ(agent::parse_int64(std::string_view("12\0" "34", 5)), 12);
}

TEST(CopyText, KeepsToTheSizeAndEndsWithNul) {
    struct {
        const char* source;
        std::size_t size;
        const char* copied;
    } cases[] = {
        {"abcdefghij", 4, "abc"},
        {"abcdefghij", 1, ""},
        {"abc", 10, "abc"},
        {"abc", 4, "abc"},
        {"", 5, ""},
        // A cut that would split a two- or three-byte sequence backs up.
        {"ab\xC3\xA9", 4, "ab"},
        {"ab\xC3\xA9", 5, "ab\xC3\xA9"},
        {"a\xE2\x82\xAC", 4, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        char out[16];
        std::memset(out, 'X', sizeof out);
        agent::copy_text(out, c.source, c.size);
        EXPECT_STREQ(out, c.copied);
        EXPECT_EQ(out[c.size], 'X') << "wrote past the size";
    }
    char untouched = 'X';
    agent::copy_text(&untouched, "abc", 0);
    EXPECT_EQ(untouched, 'X');
}

}  // namespace
