/*
 * Checks a stored pattern condition in one pass from left to right, without building a tree.
 * patternConditionError hands the text to a PatternReader, whose read() alternates between a
 * condition and what may follow it, while a counter of open parentheses stands in for recursion.
 * Each quoted expression goes through regexError as soon as its closing quote is read, so a bad
 * expression is reported before a syntax error further on. Failures travel as a thrown Failure and
 * become the returned text.
 */
#include "server/database/dbcache/pattern_condition.h"

#include <regex.h>

#include <cstddef>

#include "common/regex_limits.h"

namespace dbcache {

namespace {

// The compiler's messages go through a buffer of this size.
constexpr size_t kRegexMessageBuffer = 80;

constexpr const char* kExpectedAnd = ": Expected 'and'";
constexpr const char* kExpectedNot = ": Expected 'not'";

// A refusal; without a text, the reader's error_ holds the expression's.
struct Failure {
    const char* text;
};

// Views the text without owning it, so the text must outlive the reader.
class PatternReader {
  public:
    explicit PatternReader(std::string_view text) : text_(text) {}

    // Raises Failure, or a regular-expression message through error_.
    void read() {
        size_t open = 0;
        for (;;) {
            condition(open);
            // After a condition, a keyword leads back to the outer loop for the next condition,
            // while a closing parenthesis stays here, since another one or a keyword may follow.
            // For ('a' or 'b') open goes to 1, the keyword fetches 'b', the parenthesis brings
            // open back to 0, and the end of the text is accepted.
            for (;;) {
                skipSpace();
                if (next('a')) {
                    expect('n', kExpectedAnd);
                    expect('d', kExpectedAnd);
                    break;
                }
                if (next('o')) {
                    expect('r', ": Expected 'or'");
                    break;
                }
                if (open == 0) {
                    if (!atEnd()) throw Failure{": Extra input"};
                    return;
                }
                skipSpace();
                if (!next(')')) throw Failure{": Unbalanced parentheses"};
                --open;
            }
        }
    }

    std::optional<std::string> error_;

  private:
    // A condition, `not` prefixes included; an opening parenthesis counts
    // in open and the condition it starts goes on in the caller's loop.
    void condition(size_t& open) {
        for (;;) {
            skipSpace();
            if (atEnd()) throw Failure{": Expected condition"};
            if (next('n')) {
                expect('o', kExpectedNot);
                expect('t', kExpectedNot);
                continue;
            }
            if (next('(')) {
                ++open;
                continue;
            }
            // Anything else counts as an empty condition and is left unread for read() to judge:
            // () passes, while a stray x ends as extra input.
            if (next('\'')) quoted();
            return;
        }
    }

    // Starts just past the opening quote. The text 'it''s' yields the expression it's, because a
    // quote followed at once by another is kept as one.
    void quoted() {
        std::string expression;
        for (;;) {
            if (atEnd()) throw Failure{": Unbalanced quotes"};
            char c = text_[at_++];
            if (c != '\'') {
                expression += c;
                continue;
            }
            if (!next('\'')) break;
            expression += '\'';
        }
        if (std::optional<std::string> e = regexError(expression)) {
            error_ = ": " + *e;
            // The null text tells patternConditionError to take the message from error_.
            throw Failure{nullptr};
        }
    }

    void expect(char c, const char* failure) {
        if (!next(c)) throw Failure{failure};
    }

    bool atEnd() const { return at_ >= text_.size(); }
    bool next(char c) {
        if (atEnd() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // The cast keeps bytes of 128 and more from turning negative, and so passing for space, where
    // char is signed.
    void skipSpace() {
        while (!atEnd() && static_cast<unsigned char>(text_[at_]) <= 32) ++at_;
    }

    std::string_view text_;
    size_t at_ = 0;
};

}  // namespace

std::optional<std::string> regexError(const std::string& expression) {
    if (regexTooComplex(expression)) return std::string("Regular expression too complex");
    regex_t compiled;
    int rc = ::regcomp(&compiled, expression.c_str(), REG_EXTENDED);
    if (rc == 0) {
        ::regfree(&compiled);
        return std::nullopt;
    }
    // regerror cuts a longer message to fit and ends it with a null byte, which gives the limit of
    // 79 characters.
    char message[kRegexMessageBuffer];
    ::regerror(rc, &compiled, message, sizeof message);
    return std::string(message);
}

std::optional<std::string> patternConditionError(std::string_view text) {
    if (text.empty()) return std::string(": Empty pattern");
    PatternReader reader(text);
    try {
        reader.read();
    } catch (const Failure& f) {
        if (f.text == nullptr) return reader.error_;
        return std::string(f.text);
    }
    return std::nullopt;
}

}  // namespace dbcache
