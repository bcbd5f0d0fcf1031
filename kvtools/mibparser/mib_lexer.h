// The scanner of MIB module files: one token per call, longest match first
// (an earlier rule wins a tie), with the line counter that every parse
// message of the importer shows. Input is read in blocks of 16384 bytes; a
// token longer than what is buffered makes the buffer grow.
//
// Word rules, in order: keywords (exact, upper case); numbers (an optional
// '-' and decimal digits); identifiers (a letter, then letters and digits in
// groups joined by single hyphens); loose identifiers (any other run of the
// name characters letters, digits, '_', '+', '/' and '-'). "--" starts a
// comment up to the line break wherever no longer word covers it, so a
// second "--" does not end it. A character that no rule covers is a token
// of its own, which the grammar rejects.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace mibparser {

// Token codes; character tokens carry the character's value (a NUL byte
// the code kNulCharacter, so that it can never read as the end).
enum Token : int32_t {
    END_OF_INPUT = 0,
    LPAREN = 258,
    RPAREN,
    LBRACE,
    RBRACE,
    SEMICOLON,
    COMMA,
    ASSIGN,
    RANGE,
    BAR,
    NUMBER,
    QSTRING,
    HSTRING,
    BSTRING,
    IDENT,
    LOOSE_IDENT,
    KW_BEGIN = 273,
    KW_END,
    KW_DEFINITIONS,
    KW_OBJECT,
    KW_IDENTIFIER,
    KW_MACRO,
    KW_TYPE,
    KW_VALUE,
    KW_NOTATION,
    KW_IMPORTS,
    KW_EXPORTS,
    KW_FROM,
    KW_MODULE_IDENTITY,
    KW_OBJECT_IDENTITY,
    KW_LAST_UPDATED,
    KW_ORGANIZATION,
    KW_CONTACT_INFO,
    KW_OBJECT_TYPE,
    KW_SYNTAX,
    KW_WRITE_SYNTAX,
    KW_MIN_ACCESS,
    KW_MAX_ACCESS,
    KW_ACCESS,
    KW_STATUS,
    KW_DESCRIPTION,
    KW_REFERENCE,
    KW_SEQUENCE,
    KW_OF,
    KW_REVISION,
    KW_MODULE_COMPLIANCE,
    KW_OBJECT_GROUP,
    KW_NOTIFICATION_GROUP,
    KW_UNITS,
    KW_INDEX,
    KW_MODULE,
    KW_MANDATORY_GROUPS,
    KW_GROUP,
    KW_OBJECTS,
    KW_NOTIFICATIONS,
    KW_TEXTUAL_CONVENTION,
    KW_INTEGER,
    KW_BIT,
    KW_OCTET,
    KW_STRING,
    KW_SIZE,
    KW_DEFVAL,
    KW_NOTIFICATION_TYPE,
    KW_IMPLIED,
    KW_AUGMENTS,
    KW_DISPLAY_HINT,
    KW_AGENT_CAPABILITIES,
    KW_PRODUCT_RELEASE,
    KW_SUPPORTS,
    KW_INCLUDES,
    KW_VARIATION,
    KW_CREATION_REQUIRES,
    KW_TRAP_TYPE,
    KW_ENTERPRISE,
    KW_VARIABLES,
    KW_CHOICE = 332,
    kNulCharacter = 333,
};

// The keyword's text ("OBJECT-TYPE"), or null for another code.
const char* keywordText(int32_t token);

class Lexer {
  public:
    // Reads up to size bytes into buffer: the count, 0 at the end, -1 on a
    // failure of the input.
    using Reader = std::function<long(char* buffer, std::size_t size)>;

    static constexpr std::size_t kBlockSize = 16384;

    Lexer(Reader reader, std::string fileName, std::ostream& errors);
    // A lexer over a text in memory.
    static Lexer overText(std::string_view text, std::string fileName, std::ostream& errors);
    // A lexer over an open descriptor, which stays the caller's.
    static Lexer overDescriptor(int fd, std::string fileName, std::ostream& errors);

    // The next token; its value (the six kinds with text) in value(). 0 at
    // the end of the input, and again on every later call.
    int32_t next();
    // The value of the last token: the text of a word or number, the
    // unescaped content of a quoted string, the digits of a hexadecimal or
    // binary string.
    const std::string& value() const { return text_; }
    // What the parse messages quote: the last token's text, processed like
    // value() for strings.
    const std::string& text() const { return text_; }

    // Writes file:line: message at "text" on the error stream.
    void error(std::string_view message) const;

    int32_t currentLine = 1;
    const std::string& fileName() const { return fileName_; }

  private:
    // The byte at offset i from the read position, or -1 past the end.
    int at(std::size_t i);
    void fill(std::size_t need);
    int32_t word();
    int32_t quoted();
    int32_t quotedBits();
    int32_t single(int32_t code, std::size_t length);
    [[noreturn]] void fatal(const char* message) const;

    Reader reader_;
    std::string fileName_;
    std::ostream* errors_;
    std::string buffer_;
    std::size_t position_ = 0;
    bool atEnd_ = false;
    std::string text_;
};

}  // namespace mibparser
