/*
 * Cuts the input into the tokens the parser asks for, one per call of next(). Bytes come from a
 * Reader through fill(), which appends them to buffer_, and position_ marks the first byte not yet
 * consumed. next() chooses by the first character and leaves the longer forms to word(), quoted()
 * and quotedBits(), which look ahead first and move position_ only once the token is settled. The
 * token's text is copied into text_, where the next token replaces it. Since fill() may move the
 * buffer, pointers into it must be taken anew after each call.
 */
#include "kvtools/mibparser/mib_lexer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <unordered_map>

namespace mibparser {

namespace {

// In code order, starting at KW_BEGIN.
const char* const kKeywords[] = {
    "BEGIN",
    "END",
    "DEFINITIONS",
    "OBJECT",
    "IDENTIFIER",
    "MACRO",
    "TYPE",
    "VALUE",
    "NOTATION",
    "IMPORTS",
    "EXPORTS",
    "FROM",
    "MODULE-IDENTITY",
    "OBJECT-IDENTITY",
    "LAST-UPDATED",
    "ORGANIZATION",
    "CONTACT-INFO",
    "OBJECT-TYPE",
    "SYNTAX",
    "WRITE-SYNTAX",
    "MIN-ACCESS",
    "MAX-ACCESS",
    "ACCESS",
    "STATUS",
    "DESCRIPTION",
    "REFERENCE",
    "SEQUENCE",
    "OF",
    "REVISION",
    "MODULE-COMPLIANCE",
    "OBJECT-GROUP",
    "NOTIFICATION-GROUP",
    "UNITS",
    "INDEX",
    "MODULE",
    "MANDATORY-GROUPS",
    "GROUP",
    "OBJECTS",
    "NOTIFICATIONS",
    "TEXTUAL-CONVENTION",
    "INTEGER",
    "BIT",
    "OCTET",
    "STRING",
    "SIZE",
    "DEFVAL",
    "NOTIFICATION-TYPE",
    "IMPLIED",
    "AUGMENTS",
    "DISPLAY-HINT",
    "AGENT-CAPABILITIES",
    "PRODUCT-RELEASE",
    "SUPPORTS",
    "INCLUDES",
    "VARIATION",
    "CREATION-REQUIRES",
    "TRAP-TYPE",
    "ENTERPRISE",
    "VARIABLES",
    "CHOICE",
};
// Checks the number of entries only, not their order: a new keyword has to go to the same place in
// this table and among the codes.
static_assert(sizeof kKeywords / sizeof kKeywords[0] == KW_CHOICE - KW_BEGIN + 1);

// Built on first use and never freed, so it stays valid while the program exits. The keys are
// views of the literals above and need no copies.
const std::unordered_map<std::string_view, int32_t>& keywordCodes() {
    static const auto* table = [] {
        auto* t = new std::unordered_map<std::string_view, int32_t>;
        for (int32_t i = 0; i <= KW_CHOICE - KW_BEGIN; ++i) t->emplace(kKeywords[i], KW_BEGIN + i);
        return t;
    }();
    return *table;
}

// Letters, digits, '_', '+', '/' and '-'.
constexpr bool isNameChar(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '+' || c == '/' || c == '-';
}
// These take int because at() gives -1 at the end of input, which is in none of the ranges and so
// ends a scanning loop.
constexpr bool isLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(int c) { return c >= '0' && c <= '9'; }
constexpr bool isAlnum(int c) { return isLetter(c) || isDigit(c); }
constexpr bool isHexDigit(int c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

const char* keywordText(int32_t token) {
    if (token < KW_BEGIN || token > KW_CHOICE) return nullptr;
    return kKeywords[token - KW_BEGIN];
}

Lexer::Lexer(Reader reader, std::string fileName, std::ostream& errors)
    : reader_(std::move(reader)), fileName_(std::move(fileName)), errors_(&errors) {}

// The text is not copied and has to outlive the lexer. The remaining view is held by a shared
// pointer, so copies of the reader advance together; once it is empty the reader returns 0, which
// means the end.
Lexer Lexer::overText(std::string_view text, std::string fileName, std::ostream& errors) {
    auto rest = std::make_shared<std::string_view>(text);
    return Lexer(
        [rest](char* buffer, std::size_t size) -> long {
            const std::size_t n = std::min(size, rest->size());
            std::memcpy(buffer, rest->data(), n);
            rest->remove_prefix(n);
            return static_cast<long>(n);
        },
        std::move(fileName), errors);
}

// The descriptor stays the caller's to close, and must be open as long as the lexer reads.
Lexer Lexer::overDescriptor(int fd, std::string fileName, std::ostream& errors) {
    return Lexer(
        [fd](char* buffer, std::size_t size) -> long {
            for (;;) {
                const ssize_t n = ::read(fd, buffer, size);
                // A read interrupted by a signal is repeated. Other errors go back as a negative
                // count, which fill() treats as fatal.
                if (n >= 0 || errno != EINTR) return static_cast<long>(n);
            }
        },
        std::move(fileName), errors);
}

// Ends the whole process with status 2, so callers need no path for a failed read.
void Lexer::fatal(const char* message) const {
    *errors_ << message << std::endl;
    std::exit(2);
}

// Reads until at least need bytes lie after position_ or the input ends, so a caller must still
// check what it got. Short reads are fine: the buffer grows by a block, is cut back to what
// arrived, and the loop asks again.
void Lexer::fill(std::size_t need) {
    while (!atEnd_ && buffer_.size() - position_ < need) {
        const std::size_t old = buffer_.size();
        try {
            buffer_.resize(old + kBlockSize);
        } catch (const std::bad_alloc&) {
            fatal("out of dynamic memory in yy_get_next_buffer()");
        }
        const long n = reader_(buffer_.data() + old, kBlockSize);
        if (n < 0) fatal("input in flex scanner failed");
        buffer_.resize(old + static_cast<std::size_t>(n));
        if (n == 0) atEnd_ = true;
    }
}

int Lexer::at(std::size_t i) {
    if (position_ + i >= buffer_.size()) {
        fill(i + 1);
        if (position_ + i >= buffer_.size()) return -1;
    }
    // The cast keeps bytes from 0x80 up positive; without it a 0xFF byte could look like the -1 of
    // the end.
    return static_cast<unsigned char>(buffer_[position_ + i]);
}

void Lexer::error(std::string_view message) const {
    *errors_ << fileName_ << ':' << currentLine << ": " << message << " at \"" << text_ << "\""
             << std::endl;
}

// The bytes taken must already be in the buffer, which holds because callers have looked at them.
// The text is copied before position_ moves.
int32_t Lexer::single(int32_t code, std::size_t length) {
    text_.assign(buffer_, position_, length);
    position_ += length;
    return code;
}

int32_t Lexer::next() {
    for (;;) {
        // What was read before the token is never looked at again.
        if (position_ >= kBlockSize * 4) {
            // Done only after several blocks have been consumed, because each erase moves the rest
            // of the buffer to the front.
            buffer_.erase(0, position_);
            position_ = 0;
        }
        const int c = at(0);
        switch (c) {
            case -1:
                // Leaves an empty text for messages about the end. position_ stays, so a further
                // call gives END_OF_INPUT again.
                text_.clear();
                return END_OF_INPUT;
            case ' ':
            case '\t':
            case '\r':
            case 26:
                ++position_;
                continue;
            case '\n':
                ++currentLine;
                ++position_;
                continue;
            case '-':
                if (at(1) == '-') {
                    std::size_t i = 2;
                    // Stops in front of the newline, so that the next turn counts the line. A
                    // second "--" does not end the comment: all of "-- a -- b" is skipped.
                    for (int d; (d = at(i)) != -1 && d != '\n';) ++i;
                    position_ += i;
                    continue;
                }
                return word();
            case '(':
                return single(LPAREN, 1);
            case ')':
                return single(RPAREN, 1);
            case '{':
                return single(LBRACE, 1);
            case '}':
                return single(RBRACE, 1);
            case ';':
                return single(SEMICOLON, 1);
            case ',':
                return single(COMMA, 1);
            case '|':
                return single(BAR, 1);
            case ':':
                // Both "::=" and a bare "::" give ASSIGN; only the length taken differs.
                if (at(1) == ':') return single(ASSIGN, at(2) == '=' ? 3 : 2);
                return single(':', 1);
            case '.':
                // A dot is no name character, so "1..5" comes out as NUMBER, RANGE, NUMBER.
                if (at(1) == '.') return single(RANGE, 2);
                return single('.', 1);
            case '"':
                return quoted();
            case '\'':
                return quotedBits();
            case 0:
                return single(kNulCharacter, 1);
            default:
                if (isNameChar(c)) return word();
                return single(c, 1);
        }
    }
}

// Takes the longest run of name characters and then classifies it as a whole. "ifIndex-2" is an
// IDENT and "-5" a NUMBER; "a--b", "foo-", "foo_bar", "1a" and a lone "-" are LOOSE_IDENT. A "--"
// inside a run therefore starts no comment.
int32_t Lexer::word() {
    // The whole run of name characters is buffered first, so that the rules
    // below read it in place.
    std::size_t run = 0;
    for (;;) {
        const char* p = buffer_.data() + position_;
        const std::size_t have = buffer_.size() - position_;
        while (run < have && isNameChar(static_cast<unsigned char>(p[run]))) ++run;
        if (run < have || atEnd_) break;
        // Asks for one byte beyond the run, since a name that touches the end of the buffer may go
        // on in the next block. run keeps its value, so no byte is tested twice.
        fill(run + 1);
    }
    const unsigned char* w = reinterpret_cast<const unsigned char*>(buffer_.data() + position_);
    const int first = w[0];
    if (isLetter(first)) {
        std::size_t i = 1;
        for (;;) {
            while (i < run && isAlnum(w[i])) ++i;
            // A hyphen is accepted only between two alphanumeric characters, so both are stepped
            // over at once.
            if (i + 1 < run && w[i] == '-' && isAlnum(w[i + 1])) {
                i += 2;
                continue;
            }
            break;
        }
        if (i == run) {
            // Every keyword is upper case: a second lower-case letter is
            // no keyword, which spares the look-up for type names.
            if (first >= 'A' && first <= 'Z' && (run == 1 || !(w[1] >= 'a' && w[1] <= 'z'))) {
                const auto& keywords = keywordCodes();
                auto k = keywords.find(std::string_view(buffer_.data() + position_, run));
                if (k != keywords.end()) return single(k->second, run);
            }
            return single(IDENT, run);
        }
    } else {
        std::size_t i = first == '-' ? 1 : 0;
        const std::size_t digits = i;
        while (i < run && isDigit(w[i])) ++i;
        // At least one digit is required, which keeps a lone "-" from becoming a number.
        if (i == run && i > digits) return single(NUMBER, run);
    }
    return single(LOOSE_IDENT, run);
}

int32_t Lexer::quoted() {
    // Find the closing quote first: an unclosed string is no string.
    std::size_t i = 1;
    bool escapes = false;
    for (;;) {
        const char* p = buffer_.data() + position_;
        const std::size_t have = buffer_.size() - position_;
        while (i < have && p[i] != '"' && p[i] != '\\') ++i;
        if (i < have && p[i] == '"') break;
        // A backslash covers the byte after it, so \" does not close the string. That byte must be
        // in the buffer before both are skipped; otherwise two more positions are asked for below.
        if (i + 1 < have) {
            escapes = true;
            i += 2;
            continue;
        }
        // Without a closing quote only the quote character itself is consumed, and reading goes on
        // right behind it.
        if (atEnd_) return single('"', 1);
        fill(i + 2);
    }
    const char* p = buffer_.data() + position_;
    // Counts the line breaks inside the string, so a later message names the right line.
    currentLine += static_cast<int32_t>(std::count(p + 1, p + i, '\n'));
    if (!escapes) {
        text_.assign(p + 1, i - 1);
    } else {
        text_.clear();
        for (std::size_t j = 1; j < i; ++j) {
            // Drops the backslash and keeps the next byte as it is: a\"b becomes a"b, and \n
            // becomes the letter n. The scan above made sure that this byte lies before the
            // closing quote.
            if (p[j] == '\\') ++j;
            text_.push_back(p[j]);
        }
    }
    position_ += i + 1;
    return QSTRING;
}

// Tries the hexadecimal form first, then the binary one; the letter behind the closing quote
// decides. '1F'H stops with hex at 3, stores the two digits and consumes five bytes. '01'B also
// passes the hexadecimal digit loop, but fails at the letter and is scanned again. No digits at
// all are accepted, and if neither form fits, only the quote is taken.
int32_t Lexer::quotedBits() {
    std::size_t hex = 1;
    while (isHexDigit(at(hex))) ++hex;
    if (at(hex) == '\'' && (at(hex + 1) == 'H' || at(hex + 1) == 'h')) {
        text_.assign(buffer_, position_ + 1, hex - 1);
        position_ += hex + 2;
        return HSTRING;
    }
    std::size_t bin = 1;
    while (at(bin) == '0' || at(bin) == '1') ++bin;
    if (at(bin) == '\'' && (at(bin + 1) == 'B' || at(bin + 1) == 'b')) {
        text_.assign(buffer_, position_ + 1, bin - 1);
        position_ += bin + 2;
        return BSTRING;
    }
    return single('\'', 1);
}

}  // namespace mibparser
