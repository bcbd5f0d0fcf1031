/*
 * Turns the text of a log rule's condition into a tree and tests log entries against it.
 * parse_condition hands the text to a recursive-descent parser whose expression, term and factor
 * call one another, one method per precedence level, and share a cursor and an error text. A leaf
 * compiles its regular expression while parsing, so evaluate_condition only walks the finished
 * tree and runs the matcher. The first error stops the parse: the methods return false at once and
 * leave the cursor where failure() is to point.
 */
#include "client/log_conditions.h"

#include <cstdio>
#include <string>

#include "client/agent_log.h"

namespace agent {

namespace {

// Good for one parse: the cursor is not reset between calls, and the text is only borrowed, so it
// must outlive the parser.
class condition_parser {
  public:
    explicit condition_parser(std::string_view text) : text_(text) {}

    error_text parse(std::unique_ptr<log_check_cond>& tree) {
        if (!expression(tree)) return failure();
        skip();
        // A complete expression may end before the text does, as at the second pattern of "'a'
        // 'b'". The tree is then already set, so callers must go by the returned error and not by
        // the tree.
        if (at_ < text_.size()) {
            error_ = "Extra input";
            return failure();
        }
        return std::nullopt;
    }

  private:
    void skip() {
        while (at_ < text_.size()) {
            // The unsigned value keeps bytes from 128 up from comparing as negative and being
            // skipped as blanks.
            const unsigned char c = static_cast<unsigned char>(text_[at_]);
            if (c == '#') {
                while (at_ < text_.size() && text_[at_] != '\n') ++at_;
            } else if (c <= 32) {
                ++at_;
            } else {
                return;
            }
        }
    }
    bool peek(char c) {
        skip();
        return at_ < text_.size() && text_[at_] == c;
    }
    // The keyword whose first letter is at the cursor.
    bool keyword(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) {
            error_ = std::string(word) + " expected";
            return false;
        }
        at_ += word.size();
        return true;
    }
    static std::unique_ptr<log_check_cond> node(log_check_cond::kind_t kind,
                                                std::unique_ptr<log_check_cond> left,
                                                std::unique_ptr<log_check_cond> right) {
        auto n = std::make_unique<log_check_cond>();
        n->kind = kind;
        n->left = std::move(left);
        n->right = std::move(right);
        return n;
    }

    bool expression(std::unique_ptr<log_check_cond>& out) {
        std::unique_ptr<log_check_cond> left;
        if (!term(left)) return false;
        if (!peek('o')) {
            out = std::move(left);
            return true;
        }
        if (!keyword("or")) return false;
        std::unique_ptr<log_check_cond> right;
        // Recursing into expression instead of looping makes the chain lean right; and since terms
        // are read first, "and" binds tighter: "'a' and 'b' or 'c'" becomes or(and(a, b), c).
        if (!expression(right)) return false;
        out = node(log_check_cond::disjunction, std::move(left), std::move(right));
        return true;
    }
    bool term(std::unique_ptr<log_check_cond>& out) {
        std::unique_ptr<log_check_cond> left;
        if (!factor(left)) return false;
        if (!peek('a')) {
            out = std::move(left);
            return true;
        }
        if (!keyword("and")) return false;
        std::unique_ptr<log_check_cond> right;
        if (!term(right)) return false;
        out = node(log_check_cond::conjunction, std::move(left), std::move(right));
        return true;
    }
    bool factor(std::unique_ptr<log_check_cond>& out) {
        if (peek('n')) {
            if (!keyword("not")) return false;
            std::unique_ptr<log_check_cond> operand;
            if (!factor(operand)) return false;
            out = node(log_check_cond::negation, std::move(operand), nullptr);
            return true;
        }
        if (peek('(')) {
            ++at_;
            if (!expression(out)) return false;
            if (!peek(')')) {
                error_ = "')' expected";
                return false;
            }
            ++at_;
            return true;
        }
        if (at_ >= text_.size()) {
            error_ = "Expected condition";
            return false;
        }
        if (text_[at_] != '\'') {
            error_ = "' expected";
            return false;
        }
        return quoted(out);
    }
    bool quoted(std::unique_ptr<log_check_cond>& out) {
        const std::size_t start = at_++;
        std::string pattern;
        for (;;) {
            if (at_ >= text_.size()) {
                // The error is to point at the opening quote, not at the end of the text.
                at_ = start;
                error_ = "Unterminated character string";
                return false;
            }
            const char c = text_[at_++];
            if (c != '\'') {
                pattern += c;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == '\'') {
                pattern += '\'';
                ++at_;
                continue;
            }
            break;
        }
        auto n = std::make_unique<log_check_cond>();
        const int code = ::regcomp(&n->expression, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
        // A failed regcomp leaves nothing to free, so compiled stays false and the destructor
        // skips regfree; regerror cuts the message to 80 bytes and its ending zero.
        if (code != 0) {
            char message[81];
            ::regerror(code, &n->expression, message, sizeof message);
            error_ = message;
            at_ = start;
            return false;
        }
        n->compiled = true;
        out = std::move(n);
        return true;
    }
    error_text failure() const {
        unsigned line = 0;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < at_ && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        char buffer[160];
        std::snprintf(buffer, sizeof buffer, "line %u column %u: %s", line,
                      static_cast<unsigned>(at_ - line_start + 1), error_.c_str());
        return std::string(buffer);
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::string error_;
};

}  // namespace

// Copying is deleted in the struct, so a compiled expression has one owner and is released once.
log_check_cond::~log_check_cond() {
    if (compiled) ::regfree(&expression);
}

error_text parse_condition(std::string_view text, std::unique_ptr<log_check_cond>& tree) {
    log(-1, "Reading log check clauses string");
    tree.reset();
    return condition_parser(text).parse(tree);
}

bool evaluate_condition(std::string_view entry, const log_check_cond* c) {
    if (c == nullptr) {
        log(3, "Uninitialized log_check_cond");
        return false;
    }
    switch (c->kind) {
        case log_check_cond::regex: {
            if (!c->compiled) break;
            // With REG_STARTEND the range is input: it bounds the match to the entry's size, so
            // the entry needs no ending zero and may contain zero bytes.
            regmatch_t range{0, static_cast<regoff_t>(entry.size())};
            // An empty view may hold a null pointer.
            const char* data = entry.empty() ? "" : entry.data();
            const int code = ::regexec(&c->expression, data, 1, &range, REG_STARTEND);
            if (code == 0) return true;
            if (code != REG_NOMATCH) log(3, "regexec returned error %d", code);
            return false;
        }
        case log_check_cond::negation:
            return !evaluate_condition(entry, c->left.get());
        case log_check_cond::conjunction:
            return evaluate_condition(entry, c->left.get()) &&
                   evaluate_condition(entry, c->right.get());
        case log_check_cond::disjunction:
            return evaluate_condition(entry, c->left.get()) ||
                   evaluate_condition(entry, c->right.get());
    }
    // Reached by a regex node that was never compiled, or by a kind outside the enum.
    log(3, "Uninitialized log_check_cond");
    return false;
}

}  // namespace agent
