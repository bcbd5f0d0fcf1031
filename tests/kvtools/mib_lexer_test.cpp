// The MIB scanner on small texts: which token each word becomes, what the
// tokens carry, how lines are counted and how a parse message reads.
#include "kvtools/mibparser/mib_lexer.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using mibparser::Lexer;
using Tokens = std::vector<std::pair<int32_t, std::string>>;

// Collects each token up to the first 0, which next() returns at the end of the text. The check on
// the error stream applies to every text scanned here, so input that makes the lexer print a
// message fails even if its tokens are right.
Tokens scan(const std::string& text) {
    std::ostringstream errors;
    Lexer lexer = Lexer::overText(text, "t.mib", errors);
    Tokens out;
    // value() belongs to the token just returned, so it is read before the next call to next().
    for (int32_t t; (t = lexer.next()) != 0;) out.emplace_back(t, lexer.value());
    EXPECT_EQ(errors.str(), "");
    return out;
}

// The closing 0 is not part of the expected tokens, since scan() drops it; a text of comments
// alone therefore expects an empty list.
struct Case {
    const char* text;
    Tokens tokens;
};

using namespace mibparser;

// The longest match decides most rows: in "..." the first two dots become RANGE and the third is
// left as a character token. Quoted values come without their quotes, base letter and escaping
// backslashes.
const Case kCases[] = {
    {"ifIndex IfIndex if-index-2 Integer32",
     {{IDENT, "ifIndex"}, {IDENT, "IfIndex"}, {IDENT, "if-index-2"}, {IDENT, "Integer32"}}},
    {"if_index ifIndex- a--b 1x + -",
     {{LOOSE_IDENT, "if_index"},
      {LOOSE_IDENT, "ifIndex-"},
      {LOOSE_IDENT, "a--b"},
      {LOOSE_IDENT, "1x"},
      {LOOSE_IDENT, "+"},
      {LOOSE_IDENT, "-"}}},
    {"-12 007 - 12", {{NUMBER, "-12"}, {NUMBER, "007"}, {LOOSE_IDENT, "-"}, {NUMBER, "12"}}},
    // A comment starts only where no longer word covers the hyphens.
    {"x-- note", {{LOOSE_IDENT, "x--"}, {IDENT, "note"}}},
    {"a -- comment -- still comment\nb", {{IDENT, "a"}, {IDENT, "b"}}},
    {"--only a comment", {}},
    {":: ::= ..", {{ASSIGN, "::"}, {ASSIGN, "::="}, {RANGE, ".."}}},
    {": ...", {{':', ":"}, {RANGE, ".."}, {'.', "."}}},
    {"( ) { } ; , |",
     {{LPAREN, "("},
      {RPAREN, ")"},
      {LBRACE, "{"},
      {RBRACE, "}"},
      {SEMICOLON, ";"},
      {COMMA, ","},
      {BAR, "|"}}},
    {"'0F'H '0f'h ''H ''B '0101'b",
     {{HSTRING, "0F"}, {HSTRING, "0f"}, {HSTRING, ""}, {BSTRING, ""}, {BSTRING, "0101"}}},
    // Not a binary string: the quote alone is a character token.
    {"'012'B", {{'\'', "'"}, {NUMBER, "012"}, {'\'', "'"}, {IDENT, "B"}}},
    {"OBJECT IDENTIFIER OBJECT- OBJECTS OBJECT-TYPEs enterprise",
     {{KW_OBJECT, "OBJECT"},
      {KW_IDENTIFIER, "IDENTIFIER"},
      {LOOSE_IDENT, "OBJECT-"},
      {KW_OBJECTS, "OBJECTS"},
      {IDENT, "OBJECT-TYPEs"},
      {IDENT, "enterprise"}}},
    {"BITS MIN MAX CHOICE begin",
     {{IDENT, "BITS"}, {IDENT, "MIN"}, {IDENT, "MAX"}, {KW_CHOICE, "CHOICE"}, {IDENT, "begin"}}},
    {"\"a\\\"b\\\\c\" \"\"", {{QSTRING, "a\"b\\c"}, {QSTRING, ""}}},
    {"a/b [x]", {{LOOSE_IDENT, "a/b"}, {'[', "["}, {IDENT, "x"}, {']', "]"}}},
    // An unclosed string is no string.
    {"\"open", {{'"', "\""}, {IDENT, "open"}}},
    {"a\r\n\x1a", {{IDENT, "a"}}},
};

TEST(MibLexer, TokenTable) {
    for (const Case& c : kCases) EXPECT_EQ(scan(c.text), c.tokens) << c.text;
}

TEST(MibLexer, EveryKeywordHasItsCode) {
    // Relies on the keyword codes from KW_BEGIN to KW_CHOICE being contiguous, each with a
    // spelling in keywordText().
    for (int32_t code = KW_BEGIN; code <= KW_CHOICE; ++code) {
        const std::string word = keywordText(code);
        EXPECT_EQ(scan(word), (Tokens{{code, word}})) << word;
        // One more letter makes a longer word, so the keyword at its start must not win: "CHOICEx"
        // is an IDENT.
        EXPECT_EQ(scan(word + "x"), (Tokens{{IDENT, word + "x"}})) << word;
    }
}

TEST(MibLexer, NulByteIsACharacterTokenNotTheEnd) {
    // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
    // would end at "a".
    const std::string text("a\0b", 3);
    // kNulCharacter has to differ from 0, or scan() would take the byte for the end and lose "b".
    EXPECT_EQ(scan(text),
              (Tokens{{IDENT, "a"}, {kNulCharacter, std::string(1, '\0')}, {IDENT, "b"}}));
}

TEST(MibLexer, LinesCountedInsideStringsAndComments) {
    std::ostringstream errors;
    Lexer lexer = Lexer::overText("a -- c\n\"one\ntwo\\\nthree\n\nfive\" b\r\nc", "f.mib", errors);
    EXPECT_EQ(lexer.next(), IDENT);
    // The newline that ends the comment is not counted until the next call.
    EXPECT_EQ(lexer.currentLine, 1);
    EXPECT_EQ(lexer.next(), QSTRING);
    // The backslash before a newline is dropped, but the newline itself stays in the value.
    EXPECT_EQ(lexer.value(), "one\ntwo\nthree\n\nfive");
    EXPECT_EQ(lexer.currentLine, 6);
    EXPECT_EQ(lexer.next(), IDENT);
    EXPECT_EQ(lexer.next(), IDENT);
    // The CR LF pair counts as one line.
    EXPECT_EQ(lexer.currentLine, 7);
    EXPECT_EQ(lexer.next(), 0);
    // The end is lasting: asking again still gives 0.
    EXPECT_EQ(lexer.next(), 0);
}

TEST(MibLexer, ErrorMessageNamesFileLineAndText) {
    std::ostringstream errors;
    Lexer lexer = Lexer::overText("\n\nfoo SYNTAX", "foo.mib", errors);
    lexer.next();
    // The message quotes the latest token, so the second call is needed to get past "foo" to
    // "SYNTAX".
    lexer.next();
    lexer.error("syntax error");
    EXPECT_EQ(errors.str(), "foo.mib:3: syntax error at \"SYNTAX\"\n");
}

// Tokens that straddle the input blocks, and one longer than a block.
TEST(MibLexer, TokensAcrossBlocks) {
    // Leaves room for two characters in the first block, so "abcdef" is split after "ab".
    std::string text(Lexer::kBlockSize - 2, ' ');
    const std::string longName = "x" + std::string(3 * Lexer::kBlockSize, 'y');
    const std::string longText(5 * Lexer::kBlockSize, 'z');
    text += "abcdef " + longName + " \"" + longText + "\" ::=";
    EXPECT_EQ(scan(text),
              (Tokens{{IDENT, "abcdef"}, {IDENT, longName}, {QSTRING, longText}, {ASSIGN, "::="}}));
}

TEST(MibLexer, FailingInputEndsTheProcess) {
    // The body runs in a child process, whose exit status and standard error are checked; text
    // sent to a string stream there would be lost, hence std::cerr.
    EXPECT_EXIT(
        {
            Lexer lexer([](char*, std::size_t) -> long { return -1; }, "x.mib", std::cerr);
            lexer.next();
        },
        testing::ExitedWithCode(2), "input in flex scanner failed");
}

}  // namespace
