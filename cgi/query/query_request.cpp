/*
 * Reads the posted XML and translates it into the text of a select. RequestBody limits the stream
 * to the declared length, XmlTagReader cuts it into tags with one character of lookahead, and
 * translateElements turns nested tags into nested path patterns. The reader holds one current tag:
 * readTag must be called before it is examined, and takeTag empties it. Limits on field size,
 * element count, nesting and select length stop oversized requests with EParseError.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "cgi/query/query.h"
#include "cgi/query_parser.h"
#include "common/errors.h"
#include "common/form_text.h"

namespace querycgi {

namespace {

// The cast keeps bytes above 127 within the range that std::isspace accepts.
bool isSpace(int c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isAlnum(int c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Empty input only sets atEnd_ and does not throw. readTag then leaves an empty tag, and
// parseQuery returns an empty string.
XmlTagReader::XmlTagReader(std::istream& in) : in_(in) {
    const int c = in_.get();
    if (c == std::char_traits<char>::eof())
        atEnd_ = true;
    else
        lookahead_ = c;
}

// For use inside a tag, where running out of input is an error. The whitespace loop in readTag
// reads in_ directly because there the end is allowed.
void XmlTagReader::advance() {
    const int c = in_.get();
    if (c == std::char_traits<char>::eof()) {
        atEnd_ = true;
        throw error::EParseError("Unexpected end of input");
    }
    lookahead_ = c;
}

// Returns one decoded character and moves past it. A decoded character never passes through
// lookahead_, so it cannot act as markup: in "a&quot;b" the entity yields a quote without ending
// the value. Only the five named entities are known; a numeric one such as &#65; fails at '#',
// which is not alphanumeric.
char XmlTagReader::takeChar() {
    const char c = static_cast<char>(lookahead_);
    advance();
    if (c != '&') return c;
    std::string entity;
    while (isAlnum(lookahead_)) {
        entity += static_cast<char>(lookahead_);
        advance();
    }
    if (lookahead_ != ';') throw error::EParseError("Expected ;");
    advance();
    if (entity == "quot") return '"';
    if (entity == "amp") return '&';
    if (entity == "apos") return '\'';
    if (entity == "lt") return '<';
    if (entity == "gt") return '>';
    throw error::EParseError("Unrecognized xml entity: &" + entity + ";");
}

// The size is tested before appending, so a field of exactly kMaxFieldBytes passes and one more
// byte is refused. Decoded bytes count: &amp; counts as one.
void XmlTagReader::takeInto(std::string& text) {
    if (text.size() >= kMaxFieldBytes)
        throw error::EParseError("Request asks for too much: a name or value of more than " +
                                 std::to_string(kMaxFieldBytes) + " bytes");
    text += takeChar();
}

void XmlTagReader::skipSpace() {
    while (isSpace(lookahead_)) advance();
}

XmlTag XmlTagReader::takeTag() {
    XmlTag taken = std::move(tag_);
    tag_ = XmlTag{};
    return taken;
}

// '&' is accepted so that takeChar can decode an entity inside a name.
bool XmlTagReader::isNameChar() const { return isAlnum(lookahead_) || lookahead_ == '&'; }

// Reads the next tag into tag_. The two flags tell the forms apart: <node> sets start, </node>
// sets end, and <node/> sets both. At the end of the input the tag stays empty with neither flag
// set, which ends the loop in translateElements.
void XmlTagReader::readTag() {
    tag_ = XmlTag{};
    if (atEnd_) return;
    // Between tags the end of the input is the end of the document.
    while (isSpace(lookahead_)) {
        const int c = in_.get();
        if (c == std::char_traits<char>::eof()) {
            atEnd_ = true;
            return;
        }
        lookahead_ = c;
    }
    if (lookahead_ != '<') throw error::EParseError("Expected <");
    advance();
    if (lookahead_ == '/') {
        tag_.end = true;
        advance();
    } else {
        tag_.start = true;
    }
    skipSpace();
    while (isNameChar()) takeInto(tag_.name);
    skipSpace();
    if (tag_.start) {
        while (isAlnum(lookahead_)) {
            std::string name;
            while (isNameChar()) takeInto(name);
            skipSpace();
            if (lookahead_ != '=') throw error::EParseError("Expected =");
            advance();
            skipSpace();
            std::string value;
            if (lookahead_ == '"' || lookahead_ == '\'') {
                // The value ends only at the same kind of quote that opened it, so name="it's" is
                // read whole.
                const int quote = lookahead_;
                advance();
                while (lookahead_ != quote) takeInto(value);
                advance();
            } else {
                // An unquoted value runs to whitespace, '/' or '>', so a value containing a slash
                // has to be quoted.
                while (lookahead_ != '/' && lookahead_ != '>' && !isSpace(lookahead_)) {
                    if (lookahead_ == '"' || lookahead_ == '\'')
                        throw error::EParseError("Stray quote");
                    takeInto(value);
                }
            }
            // Room the value grew into and did not fill is given back: a
            // tag holds many values of up to the bound.
            if (value.capacity() - value.size() > value.size() / 8 + 64) value.shrink_to_fit();
            // When an attribute is repeated, the last value replaces the earlier one.
            tag_.attributes[name] = std::move(value);
            skipSpace();
        }
        if (lookahead_ == '/') {
            tag_.end = true;
            advance();
        }
        skipSpace();
    }
    if (lookahead_ != '>') throw error::EParseError("Expected >");
    advance();
    // End tags are not counted, and the count runs over the reader's whole life, so it bounds the
    // document and not a single level.
    if (tag_.start && ++starts_ > kMaxElements)
        throw error::EParseError("Request asks for too much: more than " +
                                 std::to_string(kMaxElements) + " elements");
}

// Builds the condition block for a domain or node. With neither id nor name it returns an empty
// string, leaving the class unrestricted. Quoting keeps a quote or backslash in the value from
// ending the literal early.
std::string whereClause(const XmlTag& tag) {
    std::string conditions;
    if (const auto id = tag.attributes.find("id"); id != tag.attributes.end()) {
        (void)tqlquery::idLiteral(id->second);  // only ids reach the server
        conditions = "id = " + tql_quote_literal(id->second);
    }
    if (const auto name = tag.attributes.find("name"); name != tag.attributes.end()) {
        if (!conditions.empty()) conditions += ", ";
        conditions += "name = " + tql_quote_literal(name->second);
    }
    return conditions.empty() ? conditions : "{" + conditions + "}";
}

namespace {

bool selfClosing(const XmlTag& tag) { return tag.start && tag.end; }
// The start flag must be clear, so that <check/> is not taken for the end of an open check.
bool endTagOf(const XmlTag& tag, const char* name) {
    return tag.end && !tag.start && tag.name == name;
}

// A requested check may be a Check or a CheckAccumulation below one, so the select offers both
// shapes, separated by '|'. An id takes precedence over a name; with neither, the patterns carry
// no id or name condition. The bracketed properties are the ones writeAnswerElement reads.
std::string checkAlternatives(const XmlTag& tag) {
    const auto id = tag.attributes.find("id");
    if (id != tag.attributes.end()) {
        (void)tqlquery::idLiteral(id->second);
        const std::string literal = tql_quote_literal(id->second);
        return "CheckGroup*[siblingName] > Check[siblingName, longLabel]{active=true & id=" +
               literal +
               "} > ScoreInfo[status] | CheckGroup*[siblingName] > Check[siblingName, "
               "longLabel]{active=true} > CheckAccumulation[siblingName, longLabel]{id=" +
               literal + "} > ScoreInfo[status]";
    }
    const auto name = tag.attributes.find("name");
    if (name == tag.attributes.end())
        return "CheckGroup*[siblingName] > Check[siblingName, longLabel]{active=true} > "
               "ScoreInfo[status] | CheckGroup*[siblingName] > Check[siblingName, "
               "longLabel]{active=true} > CheckAccumulation[siblingName, longLabel] > "
               "ScoreInfo[status]";
    std::vector<std::string> parts;
    split_escaped_list("^" + name->second, '^', parts);
    // The last part names the check itself and the parts before it name its ancestors. For parts
    // a, b, c (n = 3) the first alternative is groups a and b with Check c; the second is group a,
    // Check b and CheckAccumulation c.
    const std::size_t n = parts.size();
    auto groups = [&](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += "CheckGroup[siblingName]{siblingName=" + tql_quote_literal(parts[i]) + "} > ";
        return text;
    };
    std::string text = groups(n - 1) + "Check[siblingName, longLabel]{active=true & siblingName=" +
                       tql_quote_literal(parts[n - 1]) + "} > ScoreInfo[status]";
    // An accumulation needs a name for its Check as well as its own. With a single part there is
    // none, and n - 2 would wrap around.
    if (n >= 2)
        text += " | " + groups(n - 2) + "Check[siblingName, longLabel]{active=true & siblingName=" +
                tql_quote_literal(parts[n - 2]) +
                "} > CheckAccumulation[siblingName, longLabel]{siblingName=" +
                tql_quote_literal(parts[n - 1]) + "} > ScoreInfo[status]";
    return text;
}

}  // namespace

// Translates a run of sibling elements, starting from the tag already read, and joins them with "
// | ". It stops at the first tag that does not start a domain, node or check and leaves that tag
// for the caller to judge. For example, <domain name="a"><node/></domain> becomes Domain[name,
// treeLabel]{name = "a"} > (Node[name, treeLabel]).
std::string translateElements(XmlTagReader& reader, int depth) {
    if (depth > kMaxNesting) throw error::EParseError("Nesting too deep");
    std::string result;
    while (reader.tag().start) {
        // This reference points into the reader's tag, which takeTag empties, so the code below
        // tests tag.name instead.
        const std::string& name = reader.tag().name;
        if (name != "domain" && name != "node" && name != "check") break;
        // Taken, not copied: a tag's values may be large, and the reader
        // reads the next tag into a fresh one.
        const XmlTag tag = reader.takeTag();
        if (tag.name == "domain" || tag.name == "node") {
            if (!result.empty()) result += " | ";
            result += tag.name == "domain" ? "Domain[name, treeLabel]" : "Node[name, treeLabel]";
            result += whereClause(tag);
            if (!selfClosing(tag)) {
                reader.readTag();
                const std::string inner = translateElements(reader, depth + 1);
                // The parentheses are needed because inner may hold several alternatives; without
                // them '|' would not belong to this element's successors.
                if (!inner.empty()) result += " > (" + inner + ")";
                if (!endTagOf(reader.tag(), tag.name.c_str()))
                    throw error::EParseError("Expected </" + tag.name + ">");
            }
            reader.readTag();
        } else if (tag.name == "check") {
            if (!result.empty()) result += " | ";
            result += checkAlternatives(tag);
            if (!selfClosing(tag)) {
                reader.readTag();
                // A check takes no child elements: the next tag must be its end tag.
                if (!endTagOf(reader.tag(), "check")) throw error::EParseError("Expected </check>");
            }
            reader.readTag();
        } else {
            break;
        }
        // Tested after each element at every level, so text grown in a nested call is stopped
        // there before the outer levels copy it.
        if (result.size() > kMaxQueryText)
            throw error::EParseError("Request asks for too much: a select of more than " +
                                     std::to_string(kMaxQueryText) + " bytes");
    }
    return result;
}

std::string parseQuery(std::istream& in) {
    XmlTagReader reader(in);
    reader.readTag();
    std::string query = translateElements(reader);
    // A named tag left over here is one that translateElements could not use, such as an unknown
    // element or an unmatched end tag.
    if (!reader.tag().name.empty()) throw error::EParseError("Extra input at end of parsing");
    return query;
}

// A length that is absent, empty or not all digits leaves remaining_ at its initial value.
RequestBody::RequestBody(std::istream& in, const char* contentLength) : source_(*in.rdbuf()) {
    if (contentLength == nullptr || *contentLength == '\0') return;
    std::size_t length = 0;
    for (const char* p = contentLength; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return;
        length = length * 10 + static_cast<std::size_t>(*p - '0');
        // Testing after each digit keeps length small enough that the multiplication cannot
        // overflow, however many digits follow.
        if (length > kMaxBody) throw error::EParseError("Request body too large");
    }
    remaining_ = length;
}

// Refills the buffer without ever asking the source for more than the declared length. A read past
// that could block, since a CGI server need not close the input after the body.
RequestBody::int_type RequestBody::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (remaining_ == 0) return traits_type::eof();
    const std::streamsize got =
        source_.sgetn(buffer_, static_cast<std::streamsize>(std::min(sizeof buffer_, remaining_)));
    if (got <= 0) {
        // A short body is what arrived.
        remaining_ = 0;
        return traits_type::eof();
    }
    remaining_ -= static_cast<std::size_t>(got);
    setg(buffer_, buffer_, buffer_ + got);
    return traits_type::to_int_type(*gptr());
}

// Reads and discards what is left of the declared body. The get area is emptied each time because
// underflow returns the same character again while unread bytes remain, which would make the loop
// endless.
void RequestBody::drain() {
    setg(buffer_, buffer_, buffer_);
    while (underflow() != traits_type::eof()) setg(buffer_, buffer_, buffer_);
}

}  // namespace querycgi
