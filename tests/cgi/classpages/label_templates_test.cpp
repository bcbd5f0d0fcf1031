// The label templates of check templates: references, conditionals, the
// value table's types, trimming, the operator errors, and the property
// list that the instantiator leaves for the editor.
#include "cgi/classpages/label_templates.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "tql/value_codec.h"

namespace {

// "drive" stands in the list twice, first "C" and last "D". The tests expect "C", so a lookup has
// to stop at the first entry of a name. "nothing" has a name and a type but no value, which is a
// different case from a name that is not in the list at all.
PostedProperties posted() {
    PostedProperties list;
    auto add = [&](auto&& fill) {
        list.emplace_back();
        fill(list.back());
    };
    add([](protocol::Property& p) { tql::encode(p, "drive", 6, std::string("C")); });
    add([](protocol::Property& p) { tql::encode(p, "port", 2, uint32_t{8080}); });
    add([](protocol::Property& p) { tql::encode(p, "offset", 3, int32_t{-4}); });
    add([](protocol::Property& p) { tql::encode(p, "secure", 1, true); });
    add([](protocol::Property& p) { tql::encode(p, "plain", 1, false); });
    add([](protocol::Property& p) { tql::encode(p, "word", 6, std::string("true")); });
    add([](protocol::Property& p) { tql::encode(p, "period", 0x10019, uint32_t{5}); });
    add([](protocol::Property& p) { tql::encode(p, "nothing", 6); });
    add([](protocol::Property& p) { tql::encode(p, "ratio", 4, 0.5); });
    add([](protocol::Property& p) { tql::encode(p, "drive", 6, std::string("D")); });
    return list;
}

// Absent, empty and unprintable values all expand to nothing, and only the outer blanks are
// trimmed: "a $missing b" keeps both inner spaces. An opening parenthesis after the dollar belongs
// to the reference and is printed only with a value, so "$(missing)" leaves ")". A conditional
// also takes the text "true" as true, and may end without its colon or closing brace.
TEST(LabelTemplates, ExpansionTable) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"Disk $drive", "Disk C"},
        {"$port/$offset", "8080/-4"},
        {"$period check", "Daily check"},
        {"a $missing b", "a  b"},
        {"a $nothing b", "a  b"},
        {"$ratio", ""},
        {"$$drive", "$C"},
        {"$(drive)", "(C)"},
        {"$(missing)", ")"},
        {"  $drive  ", "C"},
        {"${secure?https:http}://x", "https://x"},
        {"${plain?yes:no}", "no"},
        {"${word?yes:no}", "yes"},
        {"${missing?yes:no}", "no"},
        {"${nothing?yes:no}", "no"},
        {"${secure?open", "open"},
        {"${plain?a:b", "b"},
        {"no dollars", "no dollars"},
    };
    const PostedProperties properties = posted();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(expand_label_template(c.text, properties), c.expected);
    }
}

TEST(LabelTemplates, UnknownOperatorsAreParseErrors) {
    const PostedProperties properties = posted();
    try {
        // The character after the name must be a question mark; any other one is quoted in the
        // error.
        expand_label_template("${secure!a:b}", properties);
        FAIL();
    } catch (const error::EParseError& e) {
        EXPECT_NE(e.text().find("Unknown operator !"), std::string::npos) << e.text();
    }
    try {
        expand_label_template("x ${secure", properties);
        FAIL();
    } catch (const error::EParseError& e) {
        // The text ends right after the name, so the operator quoted is the terminating zero.
        // Building a std::string keeps that zero in the searched text, where a plain literal would
        // end before it.
        EXPECT_NE(e.text().find(std::string("Unknown operator ") + '\0'), std::string::npos);
    }
}

TEST(LabelTemplates, APeriodOutsideItsNamesEndsThePage) {
    PostedProperties properties(1);
    // 5 of this type prints as "Daily", while 9 has no name and raises EFatal instead of expanding
    // to nothing.
    tql::encode(properties.front(), "period", 0x10019, uint32_t{9});
    EXPECT_THROW(expand_label_template("$period", properties), error::EFatal);
}

TEST(LabelTemplates, TheInstantiatorReplacesTheLabelsAndAppendsTheTag) {
    PostedProperties properties = posted();
    for (const char* name : {"treeLabel", "longLabel", "checkName", "tag"}) {
        properties.emplace_back();
        tql::encode(properties.back(), name, 6, std::string("old"));
    }
    MessageList errors;
    MessageList warnings;
    // The first template fills "tag", the second both labels. The blanks around the second are
    // trimmed after expansion, giving "Disk C (secure)".
    TemplateInstantiator("disk_$drive", " Disk $drive ${secure?(secure):} ")
        .apply(properties, errors, warnings);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(warnings.empty());
    std::vector<std::pair<std::string, std::string>> tail;
    int treeLabels = 0;
    for (const protocol::Property& p : properties) {
        EXPECT_NE(p.name, "checkName");
        if (p.name == "treeLabel") ++treeLabels;
    }
    EXPECT_EQ(treeLabels, 1);
    auto it = properties.end();
    // The three new entries are read from the end of the list, in the order they were appended.
    std::advance(it, -3);
    for (; it != properties.end(); ++it) {
        std::string value;
        tql::decode(*it, 6, value);
        tail.emplace_back(it->name, value);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"tag", "disk_C"}, {"treeLabel", "Disk C (secure)"}, {"longLabel", "Disk C (secure)"}};
    EXPECT_EQ(tail, expected);
    // The older "tag" stays in front.
    int tags = 0;
    for (const protocol::Property& p : properties) tags += p.name == "tag" ? 1 : 0;
    EXPECT_EQ(tags, 2);
}

}  // namespace
