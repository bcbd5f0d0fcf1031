/*
 * Reads rule text by recursive descent and writes rule items back as text. parse() makes a Reader
 * for one text; its run() reserves an item for each rule, builds the canonical condition in
 * condition_ while descending through condition(), andExpression() and term(), and then fills in
 * the action. The first error is thrown as a Failure from any depth and caught in run(), which
 * empties the items and describes the place. quoted() is used by both directions, so that what
 * ruleLine() writes for a valid item can be parsed again.
 */
#include "cgi/logrules/log_rule_parser.h"

#include <regex.h>

#include "common/regex_limits.h"

namespace {

// Lies outside 0 to 255, the range of the characters in cur_, so no byte of the text can be
// mistaken for the end.
constexpr int kEnd = -1;

// Thrown with the message of the first error; the parser stands where it
// was found.
struct Failure {
    // Points to a string literal, or is null when the message was built at run time, as for an
    // error from regcomp.
    const char* message;
    std::string text;  // used when message is null
};

// Works with one character of lookahead: cur_ is the character not yet consumed, and index_
// already stands behind it. The text and the rules are held by reference and must outlive the
// reader.
class Reader {
  public:
    Reader(const std::string& text, std::vector<LogRuleItem>& rules) : text_(text), rules_(rules) {
        next();
    }

    bool run(std::vector<LogRuleError>& errors) {
        try {
            for (;;) {
                skip();
                if (cur_ == kEnd) return true;
                // The rule takes its place before it is read, because skip() appends comments
                // found inside it. Such a comment therefore lands after its rule. An index is kept
                // and not a reference, since those appends can reallocate the vector.
                const std::size_t index = rules_.size();
                rules_.emplace_back();
                rule(index);
            }
        } catch (const Failure& failure) {
            rules_.clear();
            LogRuleError error;
            error.message = failure.message != nullptr ? failure.message : failure.text;
            error.position = position_;
            error.line = line_;
            error.column = column_;
            for (std::size_t i = lineStart_; i < text_.size() && text_[i] != '\n'; ++i) {
                if (text_[i] != '\r') error.lineText += text_[i];
            }
            errors.push_back(std::move(error));
            return false;
        }
    }

  private:
    void next() {
        // The line is counted when its line feed is left behind, not when it is reached, so an
        // error found at the line feed still belongs to the line it ends.
        if (cur_ == '\n') {
            ++line_;
            column_ = 0;
            lineStart_ = index_;
        } else {
            ++column_;
        }
        ++position_;
        while (index_ < text_.size() && text_[index_] == '\r') ++index_;
        if (index_ < text_.size()) {
            // Without the cast a byte of 255 could become -1 on platforms where char is signed,
            // and would end the text early.
            cur_ = static_cast<unsigned char>(text_[index_++]);
        } else {
            cur_ = kEnd;
        }
    }

    static bool blank(int c) { return c >= 0 && c <= 32; }
    static bool letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    [[noreturn]] static void fail(const char* message) { throw Failure{message, {}}; }

    void expect(int c, const char* message) {
        if (cur_ != c) fail(message);
        next();
    }

    void skip() {
        while (cur_ != kEnd) {
            if (blank(cur_)) {
                next();
            } else if (cur_ == '#') {
                // The "#" itself is not stored; ruleLine() puts it back. The line feed is left for
                // the next round, which takes it as a blank.
                next();
                LogRuleItem comment;
                comment.isComment = true;
                while (cur_ != kEnd && cur_ != '\n') {
                    comment.text += static_cast<char>(cur_);
                    next();
                }
                rules_.push_back(std::move(comment));
            } else {
                break;
            }
        }
    }

    std::string word() {
        std::string out;
        while (letter(cur_)) {
            out += static_cast<char>(cur_);
            next();
        }
        return out;
    }

    std::string string() {
        skip();
        expect('\'', "' expected");
        std::string value;
        // The text runs to the closing quote even across line feeds, and "#" has no special
        // meaning in it. A quote is final only if no second one follows: 'it''s' gives it's.
        for (;;) {
            if (cur_ == kEnd) fail("Unterminated character string");
            if (cur_ != '\'') {
                value += static_cast<char>(cur_);
                next();
                continue;
            }
            next();
            if (cur_ != '\'') return value;
            value += '\'';
            next();
        }
    }

    void rule(std::size_t index) {
        // condition() appends to the member condition_, so the previous rule's condition must be
        // cleared first.
        condition_.clear();
        depth_ = 0;
        condition();
        rules_[index].text = condition_;
        skip();
        expect(':', "':' expected");
        skip();
        const std::string action = word();
        uint32_t status = 0;
        uint32_t decision = logrules::kDecisionQuiet;
        std::string destination;
        if (action == "ok") {
            status = 0;
        } else if (action == "warn") {
            status = 1;
        } else if (action == "alert") {
            status = 2;
        } else if (action == "moveto") {
            decision = logrules::kDecisionMoveto;
        } else if (action == "copyto") {
            decision = logrules::kDecisionCopyto;
        } else {
            fail("Action must be 'ok', 'warn', 'alert', 'moveto' or 'copyto'");
        }
        // Relies on moveto and copyto having the highest decision values. Their status stays 0,
        // and ruleLine() does not write it.
        if (decision >= logrules::kDecisionMoveto) {
            destination = string();
        } else {
            skip();
            if (cur_ == ';') {
                // With no decision word, "ok;" becomes quiet, while "warn;" and "alert;" become
                // log.
                decision = status == 0 ? logrules::kDecisionQuiet : logrules::kDecisionLog;
            } else {
                skip();
                const std::string choice = word();
                if (choice == "log") {
                    decision = logrules::kDecisionLog;
                } else if (choice == "quiet") {
                    decision = logrules::kDecisionQuiet;
                } else if (!choice.empty()) {
                    // Where no word stands at all, the missing ";" is what
                    // the user has to be told ("'x': ok" at the end).
                    fail("Log decision must be either 'log' or 'quiet'");
                }
                skip();
            }
        }
        expect(';', "';' expected");
        // The reference is taken only now, when no further skip() can append to the vector and
        // invalidate it.
        LogRuleItem& item = rules_[index];
        item.status = status;
        item.decision = decision;
        item.destination = std::move(destination);
    }

    // Long chains of "or" and "and" are loops, so that only "(" and "not"
    // take stack.
    void condition() {
        for (;;) {
            andExpression();
            skip();
            // One letter is enough to decide, as nothing else that may follow a term starts with
            // "o"; a wrong second letter is then an error and not the end of the condition.
            if (cur_ != 'o') return;
            next();
            expect('r', "or expected");
            condition_ += " or ";
        }
    }

    void andExpression() {
        for (;;) {
            term();
            skip();
            if (cur_ != 'a') return;
            next();
            expect('n', "and expected");
            expect('d', "and expected");
            condition_ += " and ";
        }
    }

    void deeper() {
        // The 64th open level is still accepted and the 65th is refused. term() takes its level
        // back after the nested part, so neighbouring groups do not add up.
        if (++depth_ > logrules::kMaxConditionDepth) fail("Condition nested too deeply");
    }

    void term() {
        skip();
        if (cur_ == '\'') {
            const std::string value = string();
            condition_ += logrules::quoted(value);
            // The closing quote has been consumed by now, so for "'(': ok;" the error is placed at
            // the colon, position 3.
            checkExpression(value);
        } else if (cur_ == 'n') {
            deeper();
            next();
            expect('o', "not expected");
            expect('t', "not expected");
            condition_ += "not ";
            term();
            --depth_;
        } else if (cur_ == '(') {
            deeper();
            next();
            condition_ += "(";
            condition();
            // No skip() is needed before this test, because condition() returns with the blanks
            // already passed.
            if (cur_ != ')') fail("')' expected");
            condition_ += ")";
            next();
            --depth_;
        } else {
            fail("Expected condition");
        }
    }

    // The server compiles what is stored; an expression whose automaton
    // would grow too large is refused here already.
    static void checkExpression(const std::string& value) {
        // This test comes before regcomp, which would otherwise have to build the large automaton
        // itself.
        if (regexTooComplex(value)) fail("Regular expression too complex");
        regex_t compiled;
        const int code = regcomp(&compiled, value.c_str(), REG_EXTENDED);
        if (code == 0) {
            regfree(&compiled);
            return;
        }
        // regerror cuts the message to fit the buffer and ends it with a null. Failure copies it
        // into a string, so it outlives this frame.
        char message[80];
        regerror(code, &compiled, message, sizeof message);
        throw Failure{nullptr, message};
    }

    const std::string& text_;
    std::vector<LogRuleItem>& rules_;
    std::size_t index_ = 0;
    int cur_ = 0;
    int position_ = -1;
    int line_ = 0;
    int column_ = -1;
    std::size_t lineStart_ = 0;
    std::string condition_;
    int depth_ = 0;
};

}  // namespace

bool LogRuleParser::parse(const std::string& text, std::vector<LogRuleItem>& rules,
                          std::vector<LogRuleError>& errors) {
    rules.clear();
    Reader reader(text, rules);
    return reader.run(errors);
}

namespace logrules {

std::string quoted(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        // The inner quote is written twice, so it's becomes 'it''s' and string() reads back the
        // same value.
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

std::string ruleLine(const LogRuleItem& item, const std::string& destinationText) {
    if (item.isComment) return "#" + item.text + "\n";
    std::string out = item.text + ": ";
    // Only log and quiet depend on the status: decision 0 with status 1 gives "warn log", while a
    // moveto writes its destination whatever the status is.
    switch (item.decision) {
        case kDecisionLog:
        case kDecisionQuiet:
            switch (item.status) {
                case 0:
                    out += "ok";
                    break;
                case 1:
                    out += "warn";
                    break;
                case 2:
                    out += "alert";
                    break;
                default:
                    break;
            }
            out += item.decision == kDecisionLog ? " log" : " quiet";
            break;
        case kDecisionMoveto:
            out += "moveto " + destinationText;
            break;
        case kDecisionCopyto:
            out += "copyto " + destinationText;
            break;
        default:
            break;
    }
    return out + ";\n";
}

}  // namespace logrules
