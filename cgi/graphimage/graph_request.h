// What one graph request of graphimage asks for, read from the request's
// parameters: the objects, the time window, the options that the data
// requests and the graph builders read, the time zone and the image size;
// and the text answer that ends a request before a graph exists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/pagepath.h"

namespace graphimage {

struct GraphRequest {
    uint32_t size = 1;  // 0 small, 1 normal, 2 large; others fail in the draw
    int32_t start = 0;  // seconds since 1970
    int32_t end = 0;
    bool withForecast = false;
    bool reportMode = false;
    bool autoscale = false;
};

// The longest time window a graph shows: ten years, about 120 ticks of the
// coarsest (monthly) axis. A longer span from the URL is cut to it.
constexpr int64_t kMaxGraphSpan = 10 * 365 * 86400;

// Marks a missing time zone: the server's own zone.
constexpr int32_t kNoTimeZone = 0xFFFFFF;

struct GraphParameters {
    std::string check;                // the one object, empty when none
    std::vector<std::string> checks;  // used when check is empty
    GraphRequest request;
    int32_t timeZone = kNoTimeZone;
};

// The number a text begins with, as the C library's atoi reads it: leading
// white space, a sign, digits; anything else reads as 0.
int32_t atoiValue(std::string_view text);

// The same reading in 64 bits, where more digits than fit stay at a bound
// far above any span instead of wrapping.
int64_t saturatedValue(std::string_view text);

// The object ids checked to be well-formed (tqlquery::idLiteral), since they travel on to the
// server and into answer headers: error::EParseError "Malformed object id: ".
void checkObjectId(const std::string& id);

// Reads the graph parameters. now is the server's current time, used when
// endtime reads as 0; the window is span seconds (at most kMaxGraphSpan
// either way) before the end. Parse errors (a malformed gs or checks) raise
// error::EParseError.
GraphParameters parseGraphParameters(const cgi::pagepath& path, int64_t now);

// The short text answer that ends a request (exit 0): thrown to the entry,
// which writes it, so that no error image follows. Deliberately no
// error::Exception, which the error-image path catches.
struct FatalPage {
    std::string message;
};
[[noreturn]] void fatalPage(const std::string& message);

}  // namespace graphimage
