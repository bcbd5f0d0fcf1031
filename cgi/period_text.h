// The interval texts that users type on the history pages ("2d 12h") and
// lengths of time in words ("3 months and 1 day").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The seconds of an interval text: terms of a decimal number and a unit
// letter in either case, d 86400, h 3600, m 2592000 (30 days, not minutes),
// w 604800, y 31536000, in any order and number, white space between them
// or none ("1w 1w", "2d12h"). Errors (error::EParseError): "Empty string",
// "Expected number", "Expected period modifier" at the end of the text,
// "Expected period modifier, got \"x\"", and "Period term out of range" for
// a term above 2147483647 seconds.
int64_t str2period(std::string_view text);

// Years, months, days, hours and minutes in words, joined in English
// ("1 day, 1 hour and 1 minute"); a remainder of exactly half a 365-day year
// after the years reads "6 months" alone. Seconds are dropped: less than a
// minute, or a negative length, gives the empty text.
std::string duration2words(int64_t seconds);
