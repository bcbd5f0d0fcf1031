// The string literal of the query language for a text: the text between
// double quotes, every backslash and double quote in it preceded by a
// backslash, so that the query parser reads the text back unchanged. Every
// text that a client joins into a query comes through here.
#pragma once

#include <string>
#include <string_view>

std::string tql_quote_literal(std::string_view text);
