/*
 * Runs the splitting functions with and without empty fields, comparing the list and vector forms
 * on the same rows. With empty fields kept, n separators give n + 1 fields, so an empty text still
 * gives one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text_parse.h"

namespace {

using V = std::vector<std::string>;

struct SplitCase {
    const char* text;
    bool keepEmpty;
    V fields;
};

TEST(Split, OneSeparatorCharacter) {
    const SplitCase cases[] = {
        {"a,,b", false, {"a", "b"}},
        {"a,,b", true, {"a", "", "b"}},
        {"a,b,", true, {"a", "b", ""}},
        {",a", true, {"", "a"}},
        {",a,", false, {"a"}},
        {"", true, {""}},
        {"", false, {}},
        {",", true, {"", ""}},
        {",a,,b", true, {"", "a", "", "b"}},
        {",a,,b", false, {"a", "b"}},
        {"a.b", false, {"a.b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitToList(c.text, ',', c.keepEmpty), c.fields) << c.text << c.keepEmpty;
        // Starts with leftover entries to show that the target's old contents are replaced, not
        // appended to.
        V target{"left", "over"};
        splitToVector(target, c.text, ',', c.keepEmpty);
        EXPECT_EQ(target, c.fields) << c.text << c.keepEmpty;
    }
}

TEST(Split, EveryCharacterOfTheSetSeparates) {
    V target{"old"};
    splitToVectorBySet(target, "a.b-c", ".-", false);
    EXPECT_EQ(target, (V{"a", "b", "c"}));
    // Two neighbouring separators enclose an empty field, even when they are different characters
    // of the set.
    splitToVectorBySet(target, "a.-b", ".-", true);
    EXPECT_EQ(target, (V{"a", "", "b"}));
    splitToVectorBySet(target, "", ".-", false);
    EXPECT_EQ(target, V{});
}

}  // namespace
