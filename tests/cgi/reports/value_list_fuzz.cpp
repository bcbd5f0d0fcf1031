// Fuzz target of the value list codec of the report wizard, whose texts
// arrive in page parameters and check-box values: any text decodes or
// raises error::EParseError (a lone backslash at its end), and what a text
// decodes to encodes to a text that decodes to the same list.
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "cgi/reports/value_list.h"
#include "common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::list<std::string> values;
    try {
        decode_list(text, values);
    } catch (const error::EParseError&) {
        if (!values.empty()) std::abort();
        return 0;
    }
    std::list<std::string> again;
    decode_list(encode_list(values), again);
    if (again != values) std::abort();
    return 0;
}
