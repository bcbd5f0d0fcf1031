// Fuzz target of the parsers of request input from outside: posted MIME
// bodies, URL-encoded bodies, cookie headers of both syntaxes and the values
// of the typed MIME header fields. Each either gives its result or raises
// error::EParseError; what it keeps can never be more than it was given.
//
// Input: the first byte picks the parser, the rest is the text.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "cgi/mime_reader.h"
#include "cgi/request.h"
#include "common/errors.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

size_t contentBytes(const mime::Body& body) {
    if (const auto* text = dynamic_cast<const mime::StringBody*>(&body)) {
        return text->content().size();
    }
    size_t total = 0;
    for (const auto& part : dynamic_cast<const mime::MultipartBody&>(body).parts()) {
        total += contentBytes(*part);
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 6) {
            case 0: {
                std::istringstream in(text);
                const auto body = mime::Parser(in).readMultipart("b", "form-data");
                check(contentBytes(*body) <= text.size());
                break;
            }
            case 1: {
                cgi::FormFields fields;
                cgi::parseMultipartBody("multipart/form-data; boundary=b", text, fields);
                for (const auto& [name, value] : fields) {
                    check(!name.empty() && value.size() <= text.size());
                }
                break;
            }
            case 2: {
                cgi::FormFields fields;
                cgi::parseUrlEncodedBody(text, fields);
                for (const auto& [name, value] : fields) {
                    check(name.size() + value.size() < text.size());
                }
                break;
            }
            case 3: {
                cgi::CookieMap cookies;
                cgi::parsePlainCookies(text, cookies);
                for (const auto& [name, value] : cookies) {
                    check(name.size() + value.size() < text.size());
                }
                break;
            }
            case 4: {
                cgi::CookieMap cookies;
                cgi::parseVersion1Cookies(text, cookies);
                for (const auto& [name, value] : cookies) {
                    check(name[0] != '$' && name.size() + value.size() < text.size());
                }
                break;
            }
            default: {
                const mime::BodyHeaderField field("content-type", text);
                if (data[0] & 0x80) {
                    mime::makeContentTypeField(field);
                } else {
                    mime::makeDispositionField(field);
                }
                break;
            }
        }
    } catch (const error::EParseError&) {
    }
    return 0;
}
