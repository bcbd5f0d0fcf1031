#include "cgi/editor/field_ranges.h"

#include <cmath>
#include <cstdint>
#include <map>

#include "cgi/editor/handlers_number.h"
#include "common/notification_methods.h"

namespace {

const std::map<std::string, FieldRange>& ranges() {
    static const std::map<std::string, FieldRange> table = {
        // A refresh of 0 would send every refreshing page back to itself at
        // once; -1 turns refreshing off.
        {"refreshInterval", {1, 2147483647.0, -1, "no refresh", false}},
        {"graphNo", {0, kMailGraphsMost, std::nullopt, "", false}},
        {"logCheckLines", {0, kMailLogLinesMost, std::nullopt, "", false}},
        {"checkinFrequency", {1, 86400, std::nullopt, "", true}},
    };
    return table;
}

std::string unitOf(const metainfo::PropertyLayout& entry) {
    if (entry.unit.empty()) return "";
    // A unit the layout names by a property's value is not known here.
    if (entry.unit.find('$') != std::string::npos) return "";
    return " " + entry.unit;
}

}  // namespace

const FieldRange* fieldRange(const std::string& property) {
    const auto found = ranges().find(property);
    return found == ranges().end() ? nullptr : &found->second;
}

bool inFieldRange(const FieldRange& range, double value) {
    if (!std::isfinite(value)) return false;
    const double whole = std::trunc(value);
    if (range.alone && whole == *range.alone) return true;
    return whole >= range.lowest && whole <= range.highest;
}

std::string fieldRangeText(const FieldRange& range, double factor, const std::string& unitSuffix) {
    std::string text = "(";
    if (range.alone) {
        text += NumberHandlerBase::formatNumber(*range.alone / factor) + " (" + range.aloneMeaning +
                ") or ";
    }
    return text + NumberHandlerBase::formatNumber(range.lowest / factor) + " to " +
           NumberHandlerBase::formatNumber(range.highest / factor) + unitSuffix + ")";
}

std::string namedBoundRefusal(const std::string& text, const metainfo::ClassLayout* layout) {
    static const std::string lead = "Value for ";
    if (layout == nullptr || text.compare(0, lead.size(), lead) != 0) return "";
    const std::size_t end = text.find(' ', lead.size());
    if (end == std::string::npos) return "";
    const std::string rest = text.substr(end);
    if (rest.compare(0, 8, " too low") != 0 && rest.compare(0, 9, " too high") != 0) return "";
    const std::string property = text.substr(lead.size(), end - lead.size());
    const FieldRange* range = fieldRange(property);
    const auto entry = layout->properties.find(property);
    if (range == nullptr || entry == layout->properties.end() || entry->second.label.empty())
        return "";
    return entry->second.label + " is out of range " +
           fieldRangeText(*range, 1, unitOf(entry->second));
}
