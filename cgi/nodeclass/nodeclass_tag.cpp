#include "cgi/nodeclass/nodeclass_tag.h"

#include "cgi/query_parser.h"
#include "common/errors.h"

nodeclass_tag_t::nodeclass_tag_t(const std::string& text) { parse_nodeclass_tag(*this, text); }

void parse_nodeclass_tag(nodeclass_tag_t& out, const std::string& text) {
    const auto fail = [&text]() {
        throw error::EParseError("Cannot parse NodeClass tag: " + text);
    };
    if (text.size() < 2) fail();
    out.kind = text[0];
    std::size_t i = 1;
    if (text[1] == 'T') {
        for (i = 2; i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.');
             ++i) {
            out.tagId += text[i];
        }
        if (i == text.size()) fail();
        // A tag id names an object: one followed by anything but a mode, or
        // that no identifier has, is a malformed id as any other link's is.
        const char mode = text[i];
        if (mode != '*' && mode != '0' && mode != '1')
            (void)tqlquery::idLiteral(text.substr(2, i - 1));
        if (!out.tagId.empty()) (void)tqlquery::idLiteral(out.tagId);
    }
    out.mode = text[i];
    if (out.mode == '0' || out.mode == '1') {
        out.tag = text.substr(i + 1);
    } else if (out.mode != '*') {
        fail();
    }
}

std::string format_nodeclass_tag(const nodeclass_tag_t& tag) {
    std::string text(1, tag.kind);
    if (!tag.tagId.empty()) text += "T" + tag.tagId;
    text += tag.mode;
    text += tag.tag;
    return text;
}
