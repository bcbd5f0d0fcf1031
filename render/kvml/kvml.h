// KVML, the small markup of the rich texts users type into comments and
// descriptions: <b>, <i>, <u> spans, <hr>, <link url="..."> and line breaks.
// One strict parser reads it and drives a conversion (HTML or plain text);
// a malformed text raises error::EParseError naming its first fault, and
// what was appended before the fault stays appended.
//
// The HTML escapes here write the apostrophe as "&#39;", so that their
// output is safe inside single-quoted attribute values as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvml {

// The parser and the base of the conversions. The base's operations do
// nothing, so running it over a text is a syntax check.
class KvmlConversion {
public:
    explicit KvmlConversion(std::string* out) : out_(out) {}
    virtual ~KvmlConversion() = default;
    KvmlConversion(const KvmlConversion&) = delete;
    KvmlConversion& operator=(const KvmlConversion&) = delete;

    virtual void beginBold() {}
    virtual void beginItalic() {}
    virtual void beginUnderline() {}
    virtual void endBold() {}
    virtual void endItalic() {}
    virtual void endUnderline() {}
    virtual void horizontalRule() {}
    // The URL as written between the quotes.
    virtual void link(std::string_view) {}
    virtual void lineBreak() {}
    // A run of plain characters: never holds "<", "&", CR or LF.
    virtual void text(std::string_view) {}

    // Parses text and calls the operations in order.
    void convert(std::string_view text);

protected:
    std::string* out_;
};

class KvmlHtmlConversion : public KvmlConversion {
public:
    // target is the target attribute of links ("_blank"), none when empty.
    KvmlHtmlConversion(std::string* out, const std::string& target);

    void beginBold() override { *out_ += "<b>"; }
    void beginItalic() override { *out_ += "<i>"; }
    void beginUnderline() override { *out_ += "<u>"; }
    void endBold() override { *out_ += "</b>"; }
    void endItalic() override { *out_ += "</i>"; }
    void endUnderline() override { *out_ += "</u>"; }
    void horizontalRule() override { *out_ += "<hr>"; }
    // An anchor showing its own URL; a URL of another scheme than http,
    // https, ftp or mailto is written as text only, so that a stored
    // comment cannot run script in a reader's browser.
    void link(std::string_view url) override;
    void lineBreak() override { *out_ += "<br>\n"; }
    void text(std::string_view run) override { out_->append(run); }

private:
    std::string targetAttribute_;
};

// Plain text: emphasis of any kind in capitals, a rule as a line of 72
// hyphens, links as their URL.
class KvmlTextConversion : public KvmlConversion {
public:
    explicit KvmlTextConversion(std::string* out) : KvmlConversion(out) {}

    void beginBold() override { ++depth_; }
    void beginItalic() override { ++depth_; }
    void beginUnderline() override { ++depth_; }
    void endBold() override { --depth_; }
    void endItalic() override { --depth_; }
    void endUnderline() override { --depth_; }
    void horizontalRule() override;
    void link(std::string_view url) override { out_->append(url); }
    void lineBreak() override { *out_ += '\n'; }
    void text(std::string_view run) override;

private:
    int32_t depth_ = 0;
};

// Append the conversion of text to out (which is not cleared first).
void toHtml(std::string& out, std::string_view text, const std::string& target);
void toText(std::string& out, std::string_view text);
// Raises the parser's error::EParseError when text is not well-formed KVML.
void checkSyntax(std::string_view text);

// Whether a link URL may become an anchor: http, https, ftp, mailto or one
// without a scheme (relative).
bool isSafeLinkUrl(std::string_view url);

// '"' & < > as entities, the apostrophe as "&#39;", bytes below 32 as
// numeric references; every other byte as it is.
std::string escapeHtml(std::string_view text);
// The same, except that LF becomes "<BR>\n" and CR is dropped.
std::string escapeHtmlLines(std::string_view text);

}  // namespace kvml

// escapeHtml of the text in double quotes: an attribute value for after "=".
std::string htmlQuote(std::string_view text);
