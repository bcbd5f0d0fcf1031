// Fuzz target of the rich-text parser: whatever the bytes, both conversions
// and the syntax check agree on whether the text is well-formed, raise only
// error::EParseError, and well-formed HTML output never holds an ampersand
// that does not begin an entity.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/errors.h"
#include "render/kvml/kvml.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the given bytes, so that a read past them is caught.
    const std::string text(reinterpret_cast<const char*>(data), size);
    bool htmlFailed = false, textFailed = false, checkFailed = false;
    std::string html, plain;
    try {
        kvml::toHtml(html, text, "_blank");
    } catch (const error::EParseError&) {
        htmlFailed = true;
    }
    try {
        kvml::toText(plain, text);
    } catch (const error::EParseError&) {
        textFailed = true;
    }
    try {
        kvml::checkSyntax(text);
    } catch (const error::EParseError&) {
        checkFailed = true;
    }
    check(htmlFailed == textFailed && textFailed == checkFailed);
    if (!htmlFailed) {
        for (size_t i = html.find('&'); i != std::string::npos; i = html.find('&', i + 1))
            check(html.compare(i, 4, "&lt;") == 0 || html.compare(i, 4, "&gt;") == 0 ||
                  html.compare(i, 5, "&amp;") == 0 || html.compare(i, 6, "&quot;") == 0 ||
                  html.compare(i, 2, "&#") == 0);
    }
    return 0;
}
