/*
 * Reads KVML in one pass from front to back and turns it into calls on a conversion's virtual
 * operations, which append HTML or plain text to the caller's string. A stack of open span names
 * checks the nesting. Operations run as soon as their tag is recognised, so a fault found later in
 * the same tag comes after its output. Separate escaping functions prepare ordinary text for HTML,
 * and the link output uses them too.
 */
#include "render/kvml/kvml.h"

#include <vector>

#include "common/errors.h"
#include "common/text.h"

namespace kvml {

namespace {

// ASCII letters of both cases count as part of a name, but the names are compared in lower case,
// so "<B>" is read whole and then refused as unrecognized.
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

[[noreturn]] void fail(const std::string& message) { throw error::EParseError(message); }

void appendEscaped(std::string& out, std::string_view text, bool lines) {
    for (char ch : text) {
        // Unsigned, so that bytes from 128 up, as in UTF-8 text, do not compare as below 32 and
        // turn into references.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&#39;"; break;
            default:
                if (lines && c == '\n') {
                    out += "<BR>\n";
                } else if (lines && c == '\r') {
                } else if (c < 32) {
                    out += "&#" + std::to_string(c) + ";";
                } else {
                    out.push_back(ch);
                }
        }
    }
}

}  // namespace

void KvmlConversion::convert(std::string_view in) {
    std::vector<std::string> tags;
    size_t i = 0;
    const size_t n = in.size();
    auto skipSpaces = [&] {
        while (i < n && isSpace(in[i])) ++i;
    };
    while (i < n) {
        const char c = in[i];
        // Dropping CR makes a CR LF pair a single line break.
        if (c == '\r') {
            ++i;
            continue;
        }
        if (c == '\n') {
            ++i;
            lineBreak();
            continue;
        }
        if (c == '&') fail("& (ampersand) not allowed");
        if (c != '<') {
            // The character at i is none of the four searched for, so the run is never empty and
            // the loop moves on.
            const size_t end = in.find_first_of("<&\r\n", i);
            const size_t stop = end == std::string_view::npos ? n : end;
            text(in.substr(i, stop - i));
            i = stop;
            continue;
        }
        ++i;
        // Each tag name goes on the stack at once. Only b, i and u stay there; hr and link have no
        // closing tag and take themselves off, and a closing tag removes itself and then its
        // partner.
        tags.emplace_back();
        std::string& name = tags.back();
        if (i < n && in[i] == '/') name.push_back(in[i++]);
        while (i < n && isLetter(in[i])) name.push_back(in[i++]);
        if (name == "b") {
            beginBold();
        } else if (name == "i") {
            beginItalic();
        } else if (name == "u") {
            beginUnderline();
        } else if (name == "hr") {
            tags.pop_back();
            horizontalRule();
        } else if (name == "link") {
            tags.pop_back();
            skipSpaces();
            std::string attribute;
            while (i < n && isLetter(in[i])) attribute.push_back(in[i++]);
            if (attribute != "url") fail("Unrecognized attribute to link: " + attribute);
            skipSpaces();
            if (i >= n || in[i] != '=') fail("Expected = after url");
            ++i;
            skipSpaces();
            if (i >= n || (in[i] != '"' && in[i] != '\'')) fail("Expected \" after =");
            const char quote = in[i++];
            // The URL ends at the same kind of quote that opened it, so it may contain the other
            // kind. "&" and "<" are allowed here too, since this search bypasses the checks on
            // plain text.
            size_t close = in.find(quote, i);
            if (close == std::string_view::npos) close = n;
            link(in.substr(i, close - i));
            if (close >= n) fail("Improperly quoted attribute");
            i = close + 1;
        } else if (name.empty() || name[0] != '/') {
            fail("Unrecognized tag: " + name);
        } else {
            // Copied because name refers to the stack entry that the next line destroys. In
            // "<b><i></b>" the element is "b" while the top is "i", which is a mismatch.
            const std::string element = name.substr(1);
            tags.pop_back();
            if (tags.empty() || tags.back() != element) fail("Mismatched tags");
            tags.pop_back();
            if (element == "b")
                endBold();
            else if (element == "i")
                endItalic();
            else
                endUnderline();
        }
        skipSpaces();
        if (i >= n || in[i] != '>') fail("Improperly terminated tag");
        ++i;
    }
    if (!tags.empty()) fail("Unterminated " + tags.back() + "-tag");
}

KvmlHtmlConversion::KvmlHtmlConversion(std::string* out, const std::string& target)
    : KvmlConversion(out) {
    // The trailing blank lets link() put this directly before href; without a target it adds
    // nothing.
    if (!target.empty()) targetAttribute_ = "target=" + htmlQuote(target) + " ";
}

void KvmlHtmlConversion::link(std::string_view url) {
    if (!isSafeLinkUrl(url)) {
        appendEscaped(*out_, url, true);
        return;
    }
    *out_ += "<a ";
    *out_ += targetAttribute_;
    *out_ += "href=";
    *out_ += htmlQuote(url);
    *out_ += ">";
    appendEscaped(*out_, url, true);
    *out_ += "</a>";
}

void KvmlTextConversion::horizontalRule() {
    *out_ += '\n';
    out_->append(72, '-');
    *out_ += '\n';
}

// The depth counts nested spans, so in "<b><i>x</i>y</b>" the y is still in capitals at depth 1.
void KvmlTextConversion::text(std::string_view run) {
    if (depth_ > 0)
        *out_ += toUpper(run);
    else
        out_->append(run);
}

void toHtml(std::string& out, std::string_view text, const std::string& target) {
    KvmlHtmlConversion(&out, target).convert(text);
}

void toText(std::string& out, std::string_view text) { KvmlTextConversion(&out).convert(text); }

// The null output is fine for the base class alone, whose operations never touch out_; the derived
// conversions write through it.
void checkSyntax(std::string_view text) { KvmlConversion(nullptr).convert(text); }

bool isSafeLinkUrl(std::string_view url) {
    // Browsers drop tabs and line breaks anywhere in a URL and controls and
    // blanks around it, so the scheme is read as they would read it.
    std::string cleaned;
    for (char c : url) {
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    size_t first = 0;
    while (first < cleaned.size() && static_cast<unsigned char>(cleaned[first]) <= ' ') ++first;
    // Only this copy is cleaned; the caller still writes the URL as it was given.
    cleaned.erase(0, first);
    const size_t colon = cleaned.find(':');
    // A colon after the first "/", "?" or "#" is part of a relative URL.
    if (colon == std::string::npos || cleaned.find_first_of("/?#") < colon) return true;
    const std::string scheme = toLower(cleaned.substr(0, colon));
    return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "mailto";
}

std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text, false);
    return out;
}

std::string escapeHtmlLines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text, true);
    return out;
}

}  // namespace kvml

// Both kinds of quote inside the text are escaped, so the value cannot end early. A line feed
// becomes "&#10;" here, not a "<BR>", which would be wrong inside an attribute.
std::string htmlQuote(std::string_view text) {
    std::string out = "\"";
    out += kvml::escapeHtml(text);
    out += '"';
    return out;
}
