// Fuzz target of the parsers of texts that users type or forms carry:
// interval texts, dates, hexadecimal numbers, GIDs and unit hex texts. Each
// either gives a value or raises error::EParseError, and never reads past
// its text.
//
// Input: the first byte picks the parser, the rest is the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cgi/period_text.h"
#include "common/errors.h"
#include "common/hex_parse.h"
#include "common/time_text.h"
#include "common/units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 5) {
            case 0:
                if (str2period(text) < 0) std::abort();
                break;
            case 1:
                if (str2date(text, TimeZone(data[0] & 0x80 ? 19800 : -18000)) < 0) std::abort();
                break;
            case 2:
                hex2uint(text);
                break;
            case 3:
                parse_gid(text);
                break;
            default:
                units::Unit::fromHex(text);
                break;
        }
    } catch (const error::EParseError&) {
    }
    return 0;
}
