/*
 * Checks how configuration values are read from an option map, what is accepted, and the exact
 * error text for the rest. fileMap() builds a map as if read from a file, with numbered lines, and
 * failure() turns a thrown EParseError into its message. Required getters throw when a name is
 * missing, and the _opt forms return their default. A value that is present but bad throws in
 * both. Senseless bounds abort instead, since they are the caller's mistake and not the user's.
 */
#include "common/options.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace {

option_map_t fileMap(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    option_map_t map;
    int32_t line = 1;
    for (const auto& [name, value] : pairs) addOption(map, name, {value, line++, false, false});
    return map;
}

// Catches EParseError only; any other exception leaves the helper and fails the test. "no error"
// cannot be mistaken for one of the expected messages.
template <class F>
std::string failure(F&& call) {
    try {
        call();
    } catch (const error::EParseError& e) {
        return e.message();
    }
    return "no error";
}

TEST(ParseStringValue, QuotedFileValues) {
    // The value must start with a quote and ends at the next one without a backslash before it.
    // The backslashes stay in the result, as decoding is left to unescape(). After the end, only
    // white space or a # comment may follow. In "C:\dir\" the last backslash hides the closing
    // quote, so no end is found.
    const struct {
        const char* value;
        const char* text;  // nullptr: expect the error
        const char* error;
    } cases[] = {
        {"\"a\\\"b\" # c", "a\\\"b", nullptr},
        {"\"C:\\Kelvun\\log\"", "C:\\Kelvun\\log", nullptr},
        {"\"\"", "", nullptr},
        {"\"x\"   ", "x", nullptr},
        {"\"x\"\t#", "x", nullptr},
        {"\"x\"\n", "x", nullptr},
        {"\"x\"y", nullptr,
         "Unexpected characters after string in line 4. The offending character is \"y\""},
        {"\"x\" y", nullptr,
         "Unexpected characters after string in line 4. The offending character is \"y\""},
        {"x", nullptr, "Expected string value in line 4"},
        {" \"x\"", nullptr, "Expected string value in line 4"},
        {"\"abc", nullptr, "End \" delimiter not found in line 4"},
        {"\"C:\\dir\\\"", nullptr, "End \" delimiter not found in line 4"},
    };
    for (const auto& c : cases) {
        option_value_t v{c.value, 4, false, false};
        if (c.text != nullptr)
            EXPECT_EQ(parse_string_value(v), c.text) << c.value;
        else
            EXPECT_EQ(failure([&] { parse_string_value(v); }), c.error) << c.value;
    }
}

TEST(ParseStringValue, VerbatimValuesStandAsTheyAre) {
    // With the third field set, the text is returned untouched, including values that would be
    // errors if they came from a file.
    for (const char* text : {"\"quoted\"", "x", "\"abc", "C:\\dir\\"})
        EXPECT_EQ(parse_string_value({text, -1, true, false}), text);
}

TEST(Unescape, Sequences) {
    // An unknown escape loses its backslash and keeps the letter, so \q becomes q. A lone
    // backslash at the end is dropped.
    EXPECT_EQ(unescape("a\\nb\\tc\\rd\\\"e\\\\f\\qg\\"), "a\nb\tc\rd\"e\\fqg");
    EXPECT_EQ(unescape("plain"), "plain");
}

TEST(GetString, RequiredOptionalAndEmpty) {
    auto map = fileMap({{"a", "\"x\""}, {"empty", ""}});
    EXPECT_EQ(get_string(map, "a"), "x");
    // Reading an option marks its entry in the map as used.
    EXPECT_TRUE(map["a"].used);
    EXPECT_EQ(failure([&] { get_string(map, "b"); }), "Missing option in configuration: b");
    EXPECT_EQ(failure([&] { get_string(map, "empty"); }),
              "Expected non-empty value in line 2 while looking for empty");
    // A default replaces a missing option only. One that is present but empty is an error even
    // here.
    EXPECT_EQ(failure([&] { get_string_opt(map, "empty", "d"); }),
              "Expected non-empty value in line 2 while looking for empty");
    // The default is returned as passed, not parsed.
    EXPECT_EQ(get_string_opt(map, "missing", "\"d"), "\"d");
    // Unlike the plain getter above, this one decodes escapes in the default too.
    EXPECT_EQ(get_escaped_string_opt(map, "missing", "a\\nb"), "a\nb");
}

TEST(GetString, FirstOccurrenceWins) {
    option_map_t map;
    addOption(map, "k", {"\"first\"", 1, false, false});
    // The map keeps the first entry, so a repeated name neither replaces it nor fails.
    addOption(map, "k", {"\"second\"", 2, false, false});
    EXPECT_EQ(get_string(map, "k"), "first");
}

TEST(GetIntegerOpt, BoundsAndParsing) {
    // 4294972296 is 2^32 + 5000. Cut to 32 bits it would be 5000 and pass, so the bounds must be
    // checked before narrowing. Leading blanks and a plus are accepted, but a trailing blank or
    // quotes are not.
    const struct {
        const char* value;
        int32_t result;
        const char* error;
    } cases[] = {
        {"3241", 3241, nullptr},
        {"+2000", 2000, nullptr},
        {"  1025", 1025, nullptr},
        {"32767", 32767, nullptr},
        {"1024", 0, "Integer value too low in line 1, minimum is 1025 while looking for port"},
        {"32768", 0, "Integer value too high in line 1, maximum is 32767 while looking for port"},
        {"99999999999", 0,
         "Integer value too high in line 1, maximum is 32767 while looking for port"},
        {"4294972296", 0,
         "Integer value too high in line 1, maximum is 32767 while looking for port"},
        {"2000 ", 0, "Error parsing: \"2000 \""},
        {"\"2000\"", 0, "Error parsing: \"\\\"2000\\\"\""},
        {"", 0, "Expected an integer in line 1 while looking for port"},
    };
    for (const auto& c : cases) {
        auto map = fileMap({{"port", c.value}});
        if (c.error == nullptr)
            EXPECT_EQ(get_integer_opt(map, "port", 1025, 32767, 3241), c.result) << c.value;
        else
            EXPECT_EQ(failure([&] { get_integer_opt(map, "port", 1025, 32767, 3241); }), c.error)
                << c.value;
    }
    option_map_t none;
    EXPECT_EQ(get_integer_opt(none, "port", 1025, 32767, 3241), 3241);
    EXPECT_EQ(failure([&] { get_integer(none, "port", 1, 2); }),
              "Missing option in configuration: port");
}

TEST(GetIntegerOptDeath, BoundsThatDoNotHoldTheDefault) {
    option_map_t map;
    // The map is empty, so these asserts fire before the option is even looked up. The default
    // must lie within the bounds as well: 11 is above 10.
    EXPECT_DEATH(get_integer_opt(map, "x", 5, 10, 11),
                 "Assertion failed: get_integer_opt expects low <= def <= high");
    EXPECT_DEATH(get_integer(map, "x", 5, 4), "Assertion failed: get_integer expects low <= high");
}

TEST(GetEnumOpt, AllowedValues) {
    const std::vector<int32_t> rates{200, 300, 9600};
    auto ok = fileMap({{"r", "300"}});
    EXPECT_EQ(get_enum_opt(ok, "r", rates, 9600), 300);
    auto bad = fileMap({{"r", "301"}});
    EXPECT_EQ(failure([&] { get_enum_opt(bad, "r", rates, 9600); }),
              "Integer value invalid in line 1, expected one of 200, 300, 9600");
    auto empty = fileMap({{"r", ""}});
    EXPECT_EQ(failure([&] { get_enum_opt(empty, "r", rates, 9600); }),
              "Expected an integer in line 1 while looking for r");
    option_map_t none;
    // The default is not checked against the list.
    EXPECT_EQ(get_enum_opt(none, "r", rates, 5), 5);
}

TEST(GetBoolOpt, TrueOrFalseInAnyCase) {
    // The text is put in upper case before it is compared, which is why the messages show YES for
    // "yes". Blanks and quotes are not removed, so " true" and a quoted true are both refused.
    const struct {
        const char* value;
        int result;  // -1: error
        const char* error;
    } cases[] = {
        {"True", 1, nullptr},
        {"tRUE", 1, nullptr},
        {"FALSE", 0, nullptr},
        {"false", 0, nullptr},
        {"yes", -1,
         "Expected either \"true\" or \"false\" value in line 1 (YES) while looking for b"},
        {" true", -1,
         "Expected either \"true\" or \"false\" value in line 1 ( TRUE) while looking for b"},
        {"\"true\"", -1,
         "Expected either \"true\" or \"false\" value in line 1 (\"TRUE\") while looking for b"},
        {"", -1, "Expected either \"true\" or \"false\" value in line 1 () while looking for b"},
    };
    for (const auto& c : cases) {
        auto map = fileMap({{"b", c.value}});
        // The default passed is the opposite of the expected result, so a getter that ignored the
        // value and returned its default would fail.
        if (c.result >= 0)
            EXPECT_EQ(get_bool_opt(map, "b", !c.result), c.result == 1) << c.value;
        else
            EXPECT_EQ(failure([&] { get_bool_opt(map, "b", false); }), c.error) << c.value;
    }
    option_map_t none;
    EXPECT_TRUE(get_bool_opt(none, "b", true));
    EXPECT_EQ(failure([&] { get_bool(none, "b"); }), "Missing option in configuration: b");
}

TEST(GetListOpt, CommasSplitNothingTrimmed) {
    auto map = fileMap({{"l", "\"page, sms,,x,\""}});
    // The text splits into "page", " sms", "", "x" and "". Empty parts are dropped, but the blank
    // before sms stays.
    EXPECT_EQ(get_list_opt(map, "l", ""), (std::vector<std::string>{"page", " sms", "x"}));
    // The set sorts by byte, so the leading blank puts " sms" before "page".
    EXPECT_EQ(get_string_set_opt(map, "l", ""), (std::set<std::string>{" sms", "page", "x"}));
    option_map_t none;
    // The default is split like a value but needs no quotes around it.
    EXPECT_EQ(get_list_opt(none, "l", "wince,symbian"),
              (std::vector<std::string>{"wince", "symbian"}));
}

}  // namespace
