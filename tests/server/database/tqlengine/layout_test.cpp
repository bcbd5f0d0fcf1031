#include "server/database/tqlengine/layout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/errors.h"
#include "server/database/tqlengine/meta_info.h"
#include "server/database/tqlengine/select.h"
#include "tests/server/database/tqlengine/fake_tree.h"
#include "tests/server/database/tqlengine/result_text.h"
#include "tests/support/scratch.h"

namespace {

using tqlengine::ClassLayoutHandler;
using tqlengine::TqlObjectHandlerList;
using tqltest::Step;

// Every property, and keep the object when its next steps find nothing.
constexpr int32_t kAll = 2 | 4;

struct GrammarCase {
    const char* label;
    std::string text;
    // Empty when the text is valid.
    std::string error;
    size_t classes = 0;
};

std::string parseError(const std::string& text, size_t& classes) {
    int32_t line = 1;
    try {
        classes = tqlengine::parseLayout(text, line).size();
        return "";
    } catch (const error::EParseError& e) {
        return e.text();
    }
}

TEST(LayoutGrammar, AcceptsTheFormsAndReportsTheLineOfTheOffendingToken) {
    const std::string tenLines(10, '\n');
    const std::vector<GrammarCase> cases = {
        {"empty file", "", "", 0},
        {"blanks comments line feeds", " \t# a comment \"x\n\n  # more\n", "", 0},
        {"minimal class", "class Node \"Node\" {}", "", 1},
        {"two classes", "class Node \"N\" {} class Domain \"D\" {}", "", 2},
        {"longer word is an identifier", "class classes \"x\" {}", "", 1},
        {"crlf line ends", "class Node \"x\"\r\n{\r\n}\r\n", "", 1},
        {"all clauses",
         "class Node \"x\" { on_delete \"d\" on_create \"c\"; template \"t\" { on_create \"a\"; }"
         " group \"g\" required_experience -3 { \"p\" \"l\" unit \"u\" password; } }",
         "", 1},
        {"one-letter class name", "class N \"N\" {}", "In: 1 syntax error"},
        {"keyword as class name", "class group \"x\" {}", "In: 1 syntax error"},
        {"capitalised keyword", "Class Node \"x\" {}", "In: 1 syntax error"},
        {"semicolon after delete clause", "class Node \"x\" { on_delete \"d\"; }",
         "In: 1 syntax error"},
        {"create clause without semicolon", "class Node \"x\" {\n on_create \"c\" }",
         "In: 2 syntax error"},
        {"delete after create", "class Node \"x\" { on_create \"c\"; on_delete \"d\" }",
         "In: 1 syntax error"},
        {"second create clause", "class Node \"x\" { on_create \"c\"; on_create \"c\"; }",
         "In: 1 syntax error"},
        {"template after group",
         "class Node \"x\" { group \"g\" {}\n template \"t\" { on_create \"a\"; } }",
         "In: 2 syntax error"},
        {"semicolon after class", "class Node \"x\" {};", "In: 1 syntax error"},
        {"property line without semicolon", "class Node \"x\" { group \"g\" { \"p\" \"l\"\n} }",
         "In: 2 syntax error"},
        {"lone carriage return", "class Node \"x\" {\r}", "In: 1 syntax error"},
        {"unclosed string", "class Node \"x {}\n", "In: 1 syntax error"},
        {"escaped line feed in string", "class Node \"x\\\n\" {}", "In: 1 syntax error"},
        {"error on the first token of line 12", std::string(11, '\n') + "=", "In: 12 syntax error"},
        {"file ends inside a class", "class Node \"x\" {" + tenLines, "In: 11 syntax error"},
        {"number as experience only", "class Node \"x\" { group \"g\" required_experience x1 {} }",
         "In: 1 syntax error"},
        {"stray punctuation", ",", "In: 1 syntax error"},
    };
    for (const GrammarCase& c : cases) {
        size_t classes = 0;
        EXPECT_EQ(parseError(c.text, classes), c.error) << c.label;
        if (c.error.empty()) {
            EXPECT_EQ(classes, c.classes) << c.label;
        }
    }
}

TEST(LayoutGrammar, LineCounterGoesOnAcrossReads) {
    int32_t line = 1;
    tqlengine::parseLayout("\n\n", line);
    EXPECT_EQ(line, 3);
    try {
        tqlengine::parseLayout("=", line);
        FAIL();
    } catch (const error::EParseError& e) {
        EXPECT_EQ(e.text(), "In: 3 syntax error");
    }
}

TEST(LayoutGrammar, LongTokenIsReadWhole) {
    int32_t line = 1;
    const std::string name(10 * 1024 * 1024, 'a');
    const TqlObjectHandlerList classes =
        tqlengine::parseLayout("class " + name + " \"x\" {}", line);
    ASSERT_EQ(classes.size(), 1u);
    EXPECT_EQ(static_cast<ClassLayoutHandler*>(classes[0].get())->name().size(), name.size());
    size_t none = 0;
    EXPECT_EQ(parseError(name, none), "In: 1 syntax error");
}

// One file with every statement form, read as a select below MetaInfo.
const char* const kGolden = R"(# layout
class Node "Node" {
    on_delete "del"
    on_create "make";
    template "Linux" { on_create "tpl"; }
    template "Win" { on_create "w"; }
    group "General" {
        "name" "Name" unit "s" unit "min" null "none" values "a,b" handler "h"
            description "text" blobmime "image/png" password multiline hidden_create;
        object { "Domain", "owner" } "Owner" special { "9" "nine" } special { "10" "ten" }
            special { "9" "other" };
    }
    group "Advanced" required_experience 99999999999 {
        "esc" "a\"b\\c\n";
    }
}
class Domain "Domain" {}
)";

// In a directory of the run's own: a name in the shared temporary
// directory may be another account's, or a link to one.
std::string writeFile(const std::string& name, const std::string& text) {
    const std::string dir = testsupport::scratchDirectory("layout");
    const std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wx");
    if (f == nullptr) return path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
}

TEST(LayoutFile, EveryStatementFormAsASelectResult) {
    const std::string path = writeFile("golden.layout", kGolden);
    ASSERT_EQ(tqlengine::readLayoutFile(path), 2u);
    std::remove(path.c_str());
    tqlengine::MetaInfoHandler meta;
    auto pattern =
        Step(16)
            .next(Step(23, kAll).next(Step(13, kAll).next(Step(25, kAll).next(Step(26, kAll)))))
            .take();
    const std::string expected =
        R"(16:[23:f1{51="Node",2100="Node",2101="del",2102="make"}[)"
        R"(24:f1{2100="General",2200=0,2201=0}[)"
        R"(25:f1{51="name",55=true,150=true,151=true,152="h",153="image/png",154="a,b",)"
        R"(1800="text",2100="Name",2200=0,2300="min",2301="none",2302=""} )"
        R"(25:f1{51="owner",55=false,150=false,151=false,152=null,153="",154="",1800="",)"
        R"(2100="Owner",2200=1,2300="",2301="",2302="Domain"})"
        R"([26:f1{1700="ten",2000="10"} 26:f1{1700="nine",2000="9"}]] )"
        R"(24:f1{2100="Advanced",2200=1,2201=2147483647}[25:f1{51="esc",55=false,150=false,)"
        R"(151=false,152=null,153="",154="",1800="",2100="a"b\cn",2200=0,2300="",2301="",)"
        R"(2302=""}] 73:f1{52="Linux",2102="tpl",2200=0} 73:f1{52="Win",2102="w",2200=1}] )"
        R"(23:f1{51="Domain",2100="Domain",2101="",2102=""}])";
    EXPECT_EQ(tqltest::resultText(tqlengine::select(meta, *pattern)), expected);
}

TEST(LayoutFile, SpecialValuesAreMadeAfreshForEachRequest) {
    int32_t line = 1;
    TqlObjectHandlerList classes = tqlengine::parseLayout(
        "class Node \"x\" { group \"g\" { \"p\" \"l\" special { \"1\" \"a\" }; } }", line);
    auto* cls = static_cast<ClassLayoutHandler*>(classes[0].get());
    auto* group = static_cast<tqlengine::GroupLayoutHandler*>(cls->groups()[0].get());
    auto step = Step(26).take();
    TqlObjectHandlerList first, second;
    group->properties()[0]->tqlChildrenHandlres(first, *step);
    group->properties()[0]->tqlChildrenHandlres(second, *step);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0].get(), second[0].get());
    EXPECT_EQ(first[0]->tqlInternalId(), second[0]->tqlInternalId());
    // Another class asked: none.
    TqlObjectHandlerList none;
    group->properties()[0]->tqlChildrenHandlres(none, *Step(24).take());
    EXPECT_TRUE(none.empty());
}

TEST(LayoutFile, MissingFileIsFatalAndWritesAreRefused) {
    try {
        tqlengine::readLayoutFile("/nonexistent/layout.conf");
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Error opening /nonexistent/layout.conf");
    }
    int32_t line = 1;
    TqlObjectHandlerList classes = tqlengine::parseLayout("class Node \"x\" {}", line);
    EXPECT_THROW(classes[0]->tqlUpdate({}, {}, {}, 0), errors::tql);
    EXPECT_THROW(classes[0]->tqlDelete({}, {}, 0), errors::tql);
    EXPECT_EQ(classes[0]->tqlOrigin().type, 35);
    EXPECT_DEATH(classes[0]->tqlParentHandler(),
                 "Assertion failed: tqlParentHandler\\(\\) invoked");
}

TEST(LayoutFile, ReadErrorEndsTheProcessWithExitTwo) {
    // A directory opens for reading but cannot be read.
    EXPECT_EXIT(tqlengine::readLayoutFile(testsupport::scratchDirectory("layout-dir")),
                ::testing::ExitedWithCode(2),
                "input in flex scanner failed");
}

}  // namespace
