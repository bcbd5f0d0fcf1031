/*
 * Wraps a text in double quotes and escapes it in one pass: a"b becomes "a\"b".
 */
#include "tql/quote_literal.h"

std::string tql_quote_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}
