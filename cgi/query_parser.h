// The path texts with which pages name the objects of a select, turned into
// the pattern tree that the select request carries, and the two ways a text
// from outside enters such a path text.
//
//   Plan > (WeekPlanner! > DayPlanner! > Event! | ExpectedEvent!)
//   .$[siblingName] > (CheckGroup | Check)
//   Node[name]{state >= ES_WARN and parent = "1.2"I} > Check=3
//
// A step is a class name (upper-case first letter) or ".", its flags
// ("*" 1, "!" 2, "$" 4, "#" 8, "-" 16), an optional tag ("=" digits), an
// optional list of wanted properties ("[a, b]"), optional conditions
// ("{name op constant & ...}") and optional successors after ">": one step,
// or "(" steps separated by "|", with an optional ":" before the steps that
// go to condNext, ")". Only the blank separates tokens. Constants: string
// literals ("..." with backslash escapes; suffix I an object reference, S an
// oid; a plain literal for the property "id" is an object reference), signed
// (+n, -n) and unsigned numbers (suffix T a time-series index, B a big
// number), true, false, bool_null, the ES_, NOTIFY_, RIF_ and NRT_
// enumeration words and sets of ids ({"1.2", "1.3"}).
//
// The parser checks form only: class and property names are the server's
// business.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages_query.h"

namespace tqlquery {

// The deepest chain of steps a text may hold.
inline constexpr std::size_t kMaxQueryDepth = 100;

// The pattern tree of the text; the caller owns it. A malformed text raises
// error::EParseError, a number beyond 64 bits error::ERange; either carries
// ": parsing " and the whole text in its context, and nothing is returned.
[[nodiscard]] std::unique_ptr<protocol::PathPattern> parseQuery(std::string_view text);

// The text of an object id taken from outside (a page parameter, a form
// field) as a literal of a path text: a text that names an identifier
// (tql::id_t::fromString: one to three 32-bit decimal components), else
// error::EParseError "Malformed object id: " and the quoted text. The
// literal is a plain one ("1.2"); append "I" for a reference property other
// than id.
[[nodiscard]] std::string idLiteral(std::string_view id);
// The ids of a list of object ids taken from outside in the escaped form of
// join_escaped_list with blanks (a node class path); "" holds none. A text
// of another form, or an element that names no identifier, raises
// error::EParseError "Malformed object id: " and the quoted text.
[[nodiscard]] std::vector<std::string> idList(std::string_view text);

// One parse; public for the parser's own tests.
class QueryParser {
  public:
    explicit QueryParser(std::string_view text) : text_(text) {}

    // Reads the next token; the empty token is the end of the text.
    const std::string& nextToken();
    // One step at the current token with everything after it.
    [[nodiscard]] std::unique_ptr<protocol::PathPattern> parseStep();
    // What follows ">", into the two successor lists.
    void parseSuccessors(protocol::PathPattern& step);

    const std::string& token() const { return token_; }

  private:
    void parseTag(protocol::PathPattern& step);
    void parseProperties(protocol::PathPattern& step);
    void parseConditions(protocol::PathPattern& step);
    void parseCondition(protocol::PathPattern& step);
    void parseConstant(protocol::Property& property, const std::string& name);
    void parseIdSet(protocol::Property& property, const std::string& name);
    [[noreturn]] void fail(std::string_view lead, std::string_view tail = {}) const;

    std::string text_;
    std::size_t pos_ = 0;
    std::string token_;
    std::size_t depth_ = 0;  // steps open around the current one
};

}  // namespace tqlquery

// The text as a string literal of a path text: in double quotes, with a
// backslash before every backslash and double quote. The parser reads it
// back as the same text.
[[nodiscard]] std::string tql_quote_literal(std::string_view text);
