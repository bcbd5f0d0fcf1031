/*
 * Checks URL decoding and the escaped-list pair, join_escaped_list and split_escaped_list, with
 * tables of inputs and wanted results. Errors are compared by their message, which parseError
 * extracts from the exception. The join table also runs backwards through split, while a second
 * table covers texts that only split has to handle, such as a trailing backslash.
 */
#include "common/form_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"

namespace {

using V = std::vector<std::string>;

// Only EParseError is caught; another exception leaves the test and fails it. "no error" equals
// none of the messages wanted here, so a missing throw shows as a mismatch.
std::string parseError(auto&& call) {
    try {
        call();
    } catch (const error::EParseError& e) {
        return e.message();
    }
    return "no error";
}

TEST(UrlDecode, PlusEscapesAndPlainBytes) {
    const struct {
        std::string text;
        // A std::string because %00x decodes to a zero byte followed by x, which a C string would
        // cut short.
        std::string decoded;
    } cases[] = {
        {"", ""},
        {"a+b", "a b"},
        {"%41%62", "Ab"},
        {"%2b%2B", "++"},
        {"%00x", std::string("\0x", 2)},
        {"%ff%FF", "\xff\xff"},
        {"100%25", "100%"},
        {"\xc3\xa4+%C3%A4", "\xc3\xa4 \xc3\xa4"},
        // The two characters are read as strtoul reads them.
        {"% f", "\x0f"},
        {"%-1", "\xff"},
        {"%+a", "\x0a"},
        {"%\n1", "\x01"},
    };
    for (const auto& c : cases) EXPECT_EQ(urlDecode(c.text), c.decoded) << c.text;
}

// With fewer than two characters after the percent sign, the message quotes the text from that
// sign on; with two, it names the bad one. %0x41 therefore fails on the pair 0x.
TEST(UrlDecode, ShortAndBadEscapes) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"%", "Unable to parse hexhex at \"%\""},
        {"ab%4", "Unable to parse hexhex at \"%4\""},
        {"%41%", "Unable to parse hexhex at \"%\""},
        {"%4g", "Unexpected character: \"g\" in hex string \"4g\""},
        {"%zz", "Unexpected character: \"z\" in hex string \"zz\""},
        {"%0x41", "Unexpected character: \"x\" in hex string \"0x\""},
        {"%1\n", "Unexpected character: \"\\n\" in hex string \"1\\n\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseError([&] { urlDecode(c.text); }), c.message) << c.text;
}

// The delimiter stands before each element, not between them, which keeps an empty list ("") apart
// from a list of one empty string (",").
TEST(EscapedList, JoinEscapesDelimiterAndBackslash) {
    const struct {
        V list;
        char delimiter;
        const char* text;
    } cases[] = {
        {{}, ',', ""},
        {{""}, ',', ","},
        {{"", ""}, ',', ",,"},
        {{"a", "b,c", ""}, ',', ",a,b\\,c,"},
        {{"a\\b"}, ',', ",a\\\\b"},
        {{"1 2", "3"}, ' ', " 1\\ 2 3"},
        {{"x^y"}, '^', "^x\\^y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_escaped_list(c.list, c.delimiter), c.text);
        V back;
        split_escaped_list(c.text, c.delimiter, back);
        EXPECT_EQ(back, c.list) << c.text;
    }
}

TEST(EscapedList, SplitAppendsAndDropsEscapes) {
    const struct {
        const char* text;
        V list;
    } cases[] = {
        {"", {}},        {",", {""}},   {",a\\,b", {"a,b"}},   {",a,", {"a", ""}},
        {",a\\", {"a"}}, {",\\", {""}}, {",\\x\\\\", {"x\\"}}, {",,,", {"", "", ""}},
    };
    for (const auto& c : cases) {
        // The element already present shows that split appends: ",a," must give kept, a and an
        // empty string.
        V list{"kept"};
        split_escaped_list(c.text, ',', list);
        V expected{"kept"};
        expected.insert(expected.end(), c.list.begin(), c.list.end());
        EXPECT_EQ(list, expected) << c.text;
    }
}

TEST(EscapedList, TextWithoutLeadingDelimiterIsRefusedBeforeAnythingIsAdded) {
    for (const char* text : {"a,b", " ,a", "\\,a"}) {
        V list{"kept"};
        EXPECT_EQ(parseError([&] { split_escaped_list(text, ',', list); }),
                  "String does not contain delimiter as first character")
            << text;
        // The refusal must come before the output is touched.
        EXPECT_EQ(list, V{"kept"});
    }
}

}  // namespace
