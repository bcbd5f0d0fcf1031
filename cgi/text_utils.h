// Small texts of the web pages: durations as clock texts, strings made safe
// inside JavaScript string literals, and names listed in English. Byte
// strings; no locale is consulted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Hours, minutes and seconds, each at least two digits: "01:02:05", or with
// units "01h 02m 05s " (the blank at the end belongs to it). The hours are
// not limited (360000 s is "100:00:00"); a negative duration gives negative
// parts (integer division toward zero).
std::string durationText(int64_t seconds, bool units);

// The text inside a JavaScript string literal: a backslash before every
// double quote, single quote and backslash, line ends as \n and \r, and the
// slash of "</" as "\/" (so that the literal cannot end a script element).
// Nothing else changed.
std::string escapeJsQuotes(const std::string& text);

// "a", "a and b", "a, b and c"; nothing for no names.
std::string joinWithAnd(const std::vector<std::string>& names);
