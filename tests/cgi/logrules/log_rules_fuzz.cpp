// Fuzz target of the log-rule parser: any bytes either parse or give
// exactly one error on a line of the text; what parses, written back as
// rule text, parses again to the same items.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cgi/logrules/log_rule_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<LogRuleItem> rules;
    std::vector<LogRuleError> errors;
    if (!LogRuleParser::parse(text, rules, errors)) {
        if (errors.size() != 1 || !rules.empty()) std::abort();
        if (errors[0].position < 0 || static_cast<size_t>(errors[0].position) > size) std::abort();
        return 0;
    }
    if (!errors.empty()) std::abort();
    std::string written;
    for (const LogRuleItem& item : rules)
        written += logrules::ruleLine(item, logrules::quoted(item.destination));
    std::vector<LogRuleItem> again;
    if (!LogRuleParser::parse(written, again, errors)) std::abort();
    if (again != rules) std::abort();
    return 0;
}
