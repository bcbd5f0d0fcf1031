/*
 * Parses query text into a tree of PathPattern steps by recursive descent, and provides helpers
 * that quote and check literals. QueryParser keeps a single current token in token_: a parse
 * method starts on the first token of its construct and, except for the constant parsers, leaves
 * the first token after it. The caller must therefore read one token before parseStep, as
 * parseQuery does. Errors are thrown as EParseError, and parseQuery adds the full text to their
 * context.
 */
#include "cgi/query_parser.h"

#include <array>
#include <list>
#include <utility>

#include "common/bignum_text.h"
#include "common/errors.h"
#include "common/form_text.h"
#include "common/identifiers.h"
#include "common/text.h"
#include "tql/value_codec.h"

namespace tqlquery {

namespace {

// Plain ASCII ranges, independent of the locale. Case matters in the grammar: class names start
// with an upper-case letter, property names with a lower-case one.
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isLetter(char c) { return isUpper(c) || isLower(c); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool startsWith(const std::string& token, std::string_view prefix) {
    return token.compare(0, prefix.size(), prefix) == 0;
}

// Zero means "not a flag" and ends the flag loop in parseStep. Each flag has its own bit, so they
// combine: "*!" gives 1 | 2 = 3.
uint32_t flagBit(const std::string& token) {
    if (token.size() != 1) return 0;
    switch (token[0]) {
        case '*':
            return 1;
        case '!':
            return 2;
        case '$':
            return 4;
        case '#':
            return 8;
        case '-':
            return 16;
        default:
            return 0;
    }
}

struct Operator {
    const char* text;
    int32_t code;
};
// Several spellings may share a code, such as "<>" and "!=" with 5. A symbol added here must also
// be one that nextToken reads as a single token, or it can never match.
constexpr std::array<Operator, 15> kOperators{{{"=", 0},
                                               {"==", 0},
                                               {">", 1},
                                               {"<", 2},
                                               {">=", 3},
                                               {"<=", 4},
                                               {"<>", 5},
                                               {"!=", 5},
                                               {"~=", 6},
                                               {"!~", 7},
                                               {"in", 8},
                                               {"intersects", 9},
                                               {"subsetof", 10},
                                               {"supersetof", 11},
                                               {"isubstr", 12}}};

// The enumeration words of conditions, by family: a word with a family's
// prefix that is not in its list is refused.
struct EnumFamily {
    const char* prefix;
    uint32_t type;
    const char* unknown;
};
// The type is handed to tql::encode with the word's value. 65541 is 0x10005, the number
// query_answer.cpp uses for the status enumeration.
constexpr std::array<EnumFamily, 4> kEnumFamilies{{{"ES_", 65541, " (ES_unknown)"},
                                                   {"NOTIFY_", 65550, " (NOTIFY_unknown)"},
                                                   {"RIF_", 65545, " (RIF_unknown)"},
                                                   {"NRT_", 65557, " (NRT_unknown)"}}};
struct EnumWord {
    const char* name;
    uint32_t value;
};
// Values start again at 0 in each family, so a value has meaning only together with its family's
// type: ES_GOOD and RIF_Intro are both 1. A word that starts with none of the family prefixes
// would never be looked up.
constexpr EnumWord kEnumWords[] = {{"ES_NA", 0},
                                   {"ES_GOOD", 1},
                                   {"ES_DOWN_GOOD", 2},
                                   {"ES_DEPEND_GOOD", 3},
                                   {"ES_DOWN_UNKNOWN", 4},
                                   {"ES_DEPEND_UNKNOWN", 5},
                                   {"ES_DOWN_WARN", 6},
                                   {"ES_DEPEND_WARN", 7},
                                   {"ES_DOWN_ALERT", 8},
                                   {"ES_DEPEND_ALERT", 9},
                                   {"ES_UNINITIALIZED", 10},
                                   {"ES_UNKNOWN", 11},
                                   {"ES_WARN", 12},
                                   {"ES_ALERT", 13},
                                   {"NOTIFY_None", 0},
                                   {"NOTIFY_AsWarning", 1},
                                   {"NOTIFY_AsAlert", 2},
                                   {"RIF_None", 0},
                                   {"RIF_Intro", 1},
                                   {"RIF_Summary", 2},
                                   {"RIF_Graph", 4},
                                   {"RIF_Table", 8},
                                   {"NRT_None", 0},
                                   {"NRT_Node", 1},
                                   {"NRT_Domain", 2},
                                   {"NRT_Check", 3},
                                   {"NRT_Grouping", 4}};

// A token starts with a quote only when nextToken read a string literal, so the first character is
// enough to tell.
bool isLiteral(const std::string& token) { return !token.empty() && token[0] == '"'; }

// The suffix letter of a literal token (I or S), or 0.
char literalSuffix(const std::string& token) {
    // An unsuffixed literal ends with its closing quote, so a different last character must be the
    // suffix. The shortest suffixed literal is two quotes and a letter, hence the size of 3.
    return token.size() >= 3 && token.back() != '"' ? token.back() : 0;
}

// The text between the quotes of a literal token.
std::string literalText(const std::string& token) {
    // For "1.2"I, six characters long, closing is 4 and the three characters from index 1 are
    // returned. Quotes inside the text do no harm, since positions are counted from the ends and
    // nothing is searched for.
    const std::size_t closing = literalSuffix(token) != 0 ? token.size() - 2 : token.size() - 1;
    return token.substr(1, closing - 1);
}

}  // namespace

// Puts the current token between lead and tail, so it must be called before the next token is
// read. It never returns, and callers rely on that: parseCondition uses op right after its null
// test.
void QueryParser::fail(std::string_view lead, std::string_view tail) const {
    std::string message(lead);
    message += '"';
    message += token_;
    message += '"';
    message += tail;
    throw error::EParseError(std::move(message));
}

// Reads the next token into token_, which is empty at the end of the text. The returned reference
// is to the same string that the next call overwrites, so a token needed later must be copied.
// Only spaces are skipped; a tab or newline becomes a token of its own and is refused by the
// grammar.
const std::string& QueryParser::nextToken() {
    token_.clear();
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    if (pos_ >= text_.size()) return token_;
    // Reads as '\0' past the end, so the lookahead below needs no bounds test of its own.
    const auto at = [this](std::size_t i) { return i < text_.size() ? text_[i] : '\0'; };
    const char c = text_[pos_];
    if (isLetter(c)) {
        const std::size_t start = pos_;
        ++pos_;
        while (pos_ < text_.size() &&
               (isLetter(text_[pos_]) || isDigit(text_[pos_]) || text_[pos_] == '_'))
            ++pos_;
        token_.assign(text_, start, pos_ - start);
    } else if (c == '"') {
        token_ += '"';
        ++pos_;
        // Backslashes are removed here, undoing tql_quote_literal, while the outer quotes are kept
        // to mark the token as a literal.
        for (;;) {
            if (pos_ >= text_.size()) throw error::EParseError("Unterminated string literal");
            char next = text_[pos_++];
            if (next == '"') break;
            if (next == '\\') {
                if (pos_ >= text_.size()) throw error::EParseError("Unterminated string literal");
                next = text_[pos_++];
            }
            token_ += next;
        }
        token_ += '"';
        // The suffix counts only directly after the closing quote; after a space it would be a
        // separate word.
        if (at(pos_) == 'I' || at(pos_) == 'S') token_ += text_[pos_++];
    } else if (c == '+' || c == '-' || isDigit(c)) {
        token_ += c;
        ++pos_;
        bool digits = isDigit(c);
        while (isDigit(at(pos_))) {
            token_ += text_[pos_++];
            digits = true;
        }
        // T and B belong to the number only after a digit. A lone '-' stays a one-character token,
        // which flagBit reads as a flag.
        if (digits && (at(pos_) == 'T' || at(pos_) == 'B')) token_ += text_[pos_++];
    } else {
        token_ += c;
        ++pos_;
        const char next = at(pos_);
        // Operators of more than one character are taken whole, so ">=" is not split into the
        // successor sign '>' and a '='.
        if ((c == '!' || c == '=') && next == '=') {
            token_ += text_[pos_++];
            if (c == '!' && at(pos_) == '~') token_ += text_[pos_++];
        } else if (c == '!' && next == '~') {
            token_ += text_[pos_++];
        } else if ((c == '~' && next == '=') || (c == '<' && (next == '=' || next == '>')) ||
                   (c == '>' && next == '=')) {
            token_ += text_[pos_++];
        }
    }
    return token_;
}

// Parses one step: class name or ".", then flags, tag, properties, conditions and successors. Each
// part after the name is optional, but the order is fixed, because each is tested once. A chain
// such as A > B > C nests: C is built inside the call for B, and B inside the call for A.
std::unique_ptr<protocol::PathPattern> QueryParser::parseStep() {
    if (!(token_ == "." || (!token_.empty() && isUpper(token_[0]))))
        fail("Expected class name got: ");
    // Each step is a call here and a level of the tree that the request's
    // encoder and the destructor walk again: a text from a URL must not
    // nest as deep as the stack.
    if (depth_ >= kMaxQueryDepth)
        throw error::EParseError("Path pattern nested deeper than " +
                                 std::to_string(kMaxQueryDepth) + " steps");
    ++depth_;
    // Lowers the count on every exit, including a throw. depth_ thus counts the steps open at the
    // moment, and alternatives beside each other do not add up.
    struct Leave {
        std::size_t& depth;
        ~Leave() { --depth; }
    } leave{depth_};
    auto step = std::make_unique<protocol::PathPattern>();
    step->className = token_;
    step->flags = 0;
    step->hasTag = false;
    step->nodeTag = 0;
    for (;;) {
        nextToken();
        const uint32_t bit = flagBit(token_);
        if (bit == 0) break;
        step->flags |= bit;
    }
    if (token_ == "=") parseTag(*step);
    if (token_ == "[") parseProperties(*step);
    if (token_ == "{") parseConditions(*step);
    if (token_ == ">") {
        nextToken();
        parseSuccessors(*step);
    }
    return step;
}

// Reads the number after '='. Each character must be a digit, so a token such as 42T, which
// nextToken reads as one, is refused. "42" builds up as 4, then 4 * 10 + 2.
void QueryParser::parseTag(protocol::PathPattern& step) {
    nextToken();
    if (token_.empty() || !isDigit(token_[0]))
        fail("Expected constant got: ", " after parsing '='(1).");
    uint32_t value = 0;
    for (const char c : token_) {
        if (!isDigit(c)) fail("Expected constant(2) got: ", " after parsing '='(2).");
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    step.nodeTag = value;
    step.hasTag = true;
    nextToken();
}

// Entered on '[', which the first nextToken steps past. At least one name is required: "[]" fails
// because ']' is not a lower-case letter.
void QueryParser::parseProperties(protocol::PathPattern& step) {
    do {
        nextToken();
        if (token_.empty() || !isLower(token_[0]))
            fail("Expected property name got: ", " after parsing '['");
        step.wantedProperties.push_back(token_);
        nextToken();
    } while (token_ == ",");
    if (token_ != "]") fail("Expected ] got: ");
    nextToken();
}

void QueryParser::parseConditions(protocol::PathPattern& step) {
    do {
        nextToken();
        // A bare "true" adds no condition, so {true} leaves step.where as it was.
        if (token_ == "true")
            nextToken();
        else
            parseCondition(step);
    } while (token_ == "&" || token_ == "and");
    if (token_ != "}") fail("Expected } got: ");
    nextToken();
}

// Parses property, operator and constant, and appends the result to step.where only when all three
// were accepted.
void QueryParser::parseCondition(protocol::PathPattern& step) {
    if (token_.empty() || !isLower(token_[0]))
        fail("Expected property name got: ", " after parsing '{'");
    // Copied because token_ is overwritten by the operator and then by the constant.
    const std::string name = token_;
    nextToken();
    const Operator* op = nullptr;
    for (const Operator& candidate : kOperators)
        if (token_ == candidate.text) op = &candidate;
    if (op == nullptr) fail("Expected relational operator got: ");
    nextToken();
    auto expr = std::make_unique<protocol::RelativeExpr>();
    expr->relOp = op->code;
    expr->prop.reset(new protocol::Property);
    parseConstant(*expr->prop, name);
    step.where.emplace_back(std::move(expr));
    // parseConstant stops on the last token of the constant, which for an id set is its closing
    // brace, so the step past it is made here for all kinds.
    nextToken();
}

void QueryParser::parseConstant(protocol::Property& property, const std::string& name) {
    if (token_.empty()) fail("Expected constant got: ", " (blank)");
    const char first = token_[0];
    if (isLiteral(token_)) {
        const char suffix = literalSuffix(token_);
        if (suffix == 'I' && token_ == "\"\"I")
            tql::encode(property, name, 7);
        else if (suffix == 'I')
            tql::encode(property, name, 7, literalText(token_));
        else if (suffix == 'S')
            tql::encode(property, name, 15, literalText(token_));
        else
            tql::encode(property, name, name == "id" ? 7 : 6, literalText(token_));
        return;
    }
    if (first == '+' || first == '-') {
        uint32_t value = 0;
        for (std::size_t i = 1; i < token_.size(); ++i) {
            if (!isDigit(token_[i])) fail("Expected constant got: ", " after parsing '+/-'");
            value = value * 10 + static_cast<uint32_t>(token_[i] - '0');
        }
        // The negation is done on unsigned numbers, where wrapping is defined. For -5, value goes
        // from 5 to 4294967291, which the cast turns into -5.
        if (first == '-') value = 0u - value;
        tql::encode(property, name, 3, static_cast<int32_t>(value));
        return;
    }
    if (isDigit(first)) {
        std::string digits = token_;
        char suffix = 0;
        // The suffix selects the type: 12 is encoded as 2, 12T as 10 and 12B as 18. It is removed
        // first so that the digit test and fromString see digits only.
        if (digits.back() == 'T' || digits.back() == 'B') {
            suffix = digits.back();
            digits.pop_back();
        }
        for (const char c : digits)
            if (!isDigit(c)) fail("Expected constant got: ", " parsing uint or tsdb idx.");
        const security::BigNum number = security::fromString(digits);
        // Only B passes the whole number on; the other two forms take a 32-bit value.
        if (suffix == 'B') {
            tql::encode(property, name, 18, number);
        } else {
            const auto low = static_cast<uint32_t>(number.toUint64());
            tql::encode(property, name, suffix == 'T' ? 10 : 2, low);
        }
        return;
    }
    if (token_ == "true" || token_ == "false") {
        tql::encode(property, name, 1, token_ == "true");
        return;
    }
    if (token_ == "bool_null") {
        // Same type as true and false, but encoded without a value.
        tql::encode(property, name, 1);
        return;
    }
    for (const EnumFamily& family : kEnumFamilies) {
        // A matching prefix commits the token to that family: an unlisted word such as ES_FOO
        // fails below and is not tried as anything else.
        if (!startsWith(token_, family.prefix)) continue;
        for (const EnumWord& word : kEnumWords) {
            if (token_ == word.name) {
                tql::encode(property, name, family.type, word.value);
                return;
            }
        }
        fail("Expected constant got: ", family.unknown);
    }
    if (token_ == "{") {
        parseIdSet(property, name);
        return;
    }
    fail("Expected constant but got: ");
}

// Reads a braced list of literals and stops on the closing brace. An empty set {} is accepted and
// encodes an empty list; a trailing comma is refused, because a literal must follow it.
void QueryParser::parseIdSet(protocol::Property& property, const std::string& name) {
    std::list<std::string> ids;
    nextToken();
    if (token_ != "}") {
        for (;;) {
            if (!isLiteral(token_)) fail("Expected id got: ");
            ids.push_back(literalText(token_));
            nextToken();
            if (token_ == "}") break;
            if (token_ != ",") fail("Expected } but got: ");
            nextToken();
        }
    }
    tql::encode(property, name, 8, ids);
}

// Several successors need parentheses. In A > B | C the step for A takes only B and leaves '|' as
// the current token for whoever called it. Inside parentheses, steps after ':' go to condNext and
// those before it to next.
void QueryParser::parseSuccessors(protocol::PathPattern& step) {
    if (token_ != "(") {
        step.next.emplace_back(parseStep());
        return;
    }
    nextToken();
    step.next.emplace_back(parseStep());
    while (token_ == "|") {
        nextToken();
        step.next.emplace_back(parseStep());
    }
    if (token_ == ":") {
        nextToken();
        step.condNext.emplace_back(parseStep());
        while (token_ == "|") {
            nextToken();
            step.condNext.emplace_back(parseStep());
        }
    }
    if (token_ != ")") fail("Expected ) got: ");
    nextToken();
}

// Parses a complete text into its root step. parseStep stops at the first token it cannot use, so
// the test for an empty token is what refuses trailing text.
std::unique_ptr<protocol::PathPattern> parseQuery(std::string_view text) {
    try {
        QueryParser parser(text);
        parser.nextToken();
        std::unique_ptr<protocol::PathPattern> root = parser.parseStep();
        if (!parser.token().empty()) throw error::EParseError("Extra input at end of expression");
        return root;
    } catch (error::Exception& e) {
        // The exception is caught by non-const reference and rethrown with a bare throw, so the
        // added context stays on it and its type, which callers may select on, is kept.
        e.setContext(e.context() + ": parsing " + std::string(text));
        throw;
    }
}

// Checks and quotes an id. It rejects malformed text, where tql_quote_literal accepts any text and
// escapes it. Some callers discard the result and call it only for the exception.
std::string idLiteral(std::string_view id) {
    // Digits and dots alone would let through texts that no identifier has
    // ("1.2.3.4", "1..2", a component beyond 32 bits): the server fails the
    // whole request on them, or takes them for another object.
    if (!tql::id_t::fromString(id))
        throw error::EParseError("Malformed object id: " + quoteEscaped(id));
    std::string literal;
    literal.reserve(id.size() + 2);
    literal += '"';
    literal += id;
    literal += '"';
    return literal;
}

// Splits a space-separated list and checks every entry, so one malformed id refuses the whole
// list. A failure to split is reported with the same message as a bad id, quoting the full text.
std::vector<std::string> idList(std::string_view text) {
    std::vector<std::string> ids;
    try {
        split_escaped_list(text, ' ', ids);
    } catch (const error::EParseError&) {
        throw error::EParseError("Malformed object id: " + quoteEscaped(text));
    }
    for (const std::string& id : ids) (void)idLiteral(id);
    return ids;
}

}  // namespace tqlquery

// Quotes text as a literal that nextToken reads back unchanged. A backslash goes before each quote
// and backslash, so a"b becomes "a\"b"; escaping the quote alone would let a final backslash
// swallow the closing quote.
std::string tql_quote_literal(std::string_view text) {
    std::string literal;
    literal.reserve(text.size() + 2);
    literal += '"';
    for (const char c : text) {
        if (c == '\\' || c == '"') literal += '\\';
        literal += c;
    }
    literal += '"';
    return literal;
}
