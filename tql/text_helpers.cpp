/*
 * Formats byte sizes, looks up ids by name and owns the one property table, which callers fill
 * through the reference they get.
 */
#include "tql/text_helpers.h"

#include <cstdio>

std::string formatByteSize(double value) {
    constexpr double kGiga = 1073741824.0;
    constexpr double kMega = 1048576.0;
    constexpr double kKilo = 1024.0;
    double shown = value;
    const char* suffix = "";
    // The unit is chosen before rounding, so 1048575 stays in kilo and prints as 1024.00k;
    // negative values get no suffix.
    if (value >= kGiga) {
        shown = value / kGiga;
        suffix = "G";
    } else if (value >= kMega) {
        shown = value / kMega;
        suffix = "M";
    } else if (value >= kKilo) {
        shown = value / kKilo;
        suffix = "k";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%6.2f", shown);
    return std::string(text) + suffix;
}

namespace tql {

uint32_t idByName(const NameTable& table, const std::string& name) {
    auto it = table.find(name);
    return it == table.end() ? kNoSuchName : it->second;
}

}  // namespace tql

tql::NameTable& propertyTable() {
    static tql::NameTable table;
    return table;
}

uint32_t propertyIdByName(const std::string& name) { return tql::idByName(propertyTable(), name); }
