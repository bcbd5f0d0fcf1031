#include "cgi/graphimage/graph_request.h"

#include <algorithm>
#include <cctype>

#include "cgi/query_parser.h"
#include "common/form_text.h"
#include "common/text.h"

namespace graphimage {

int32_t atoiValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint32_t value = 0;  // wraps like the 32-bit int it ends in
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

int64_t saturatedValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    constexpr int64_t kLimit = INT64_MAX / 10 - 9;  // any more digits only saturate
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value < kLimit ? value * 10 + (text[i] - '0') : kLimit;
    return negative ? -value : value;
}

void checkObjectId(const std::string& id) { (void)tqlquery::idLiteral(id); }

GraphParameters parseGraphParameters(const cgi::pagepath& path, int64_t now) {
    GraphParameters p;
    p.check = path.getParameter("check");
    if (p.check.empty()) {
        split_escaped_list(path.getParameter("checks"), ' ', p.checks);
        for (const std::string& id : p.checks) checkObjectId(id);
    } else {
        checkObjectId(p.check);
    }
    int32_t end = atoiValue(path.getParameter("endtime"));
    // The span from the URL read in 64 bits, saturating, and held within
    // kMaxGraphSpan: a 32-bit read or difference would wrap a huge span into
    // a window in the future or none at all, and a graph of centuries costs
    // minutes.
    int64_t span = saturatedValue(path.getParameter("span"));
    span = std::clamp<int64_t>(span, -kMaxGraphSpan, kMaxGraphSpan);
    if (end == 0) end = static_cast<int32_t>(now);
    p.request.end = end;
    p.request.start =
        static_cast<int32_t>(std::clamp<int64_t>(int64_t{end} - span, INT32_MIN, INT32_MAX));
    p.request.withForecast = path.getParameter("sfc") == "yes";
    p.request.reportMode = path.getParameter("report") == "true";
    p.request.autoscale = path.hasParameter("autoscale");
    if (path.hasParameter("tz")) p.timeZone = atoiValue(path.getParameter("tz"));
    const std::string size = path.getParameter("gs");
    if (!size.empty()) p.request.size = parseUnsigned(size);
    return p;
}

void fatalPage(const std::string& message) { throw FatalPage{message}; }

}  // namespace graphimage
