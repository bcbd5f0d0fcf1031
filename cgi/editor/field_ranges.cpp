#include "cgi/editor/field_ranges.h"

#include <cmath>
#include <cstdint>
#include <map>

#include "cgi/editor/handlers_number.h"
#include "cgi/editor/handlers_report.h"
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
        // How often a check runs, and how many tries make one result.
        {"frequency", {1, 86400, std::nullopt, "", true, nullptr, nullptr, nullptr, "Report"}},
        {"checkAttempts", {1, 32, std::nullopt, "", true}},
        {"hideSectionThreshold", {0, 100, std::nullopt, "", true}},
        // A port held in a wider field: 0 and a number past 16 bits name no
        // port (a check's, a check template's, a grid link's, a node's SNMP
        // port).
        {"port", {1, 65535, std::nullopt, "", true}},
        {"snmpPort", {1, 65535, std::nullopt, "", true}},
        // A report's interval is stored as its start and the days to its
        // end: an end before the start is a negative duration, which a
        // date cannot hold.
        {"duration",
         {0, 4294967295.0, std::nullopt, "", true, "ReportPeriod", kIntervalLabel,
          "the end on or after the start"}},
    };
    return table;
}

// The label of the fields the refused property stands for, "" when the
// layout shows none.
std::string labelOf(const FieldRange& range, const std::string& property,
                    const metainfo::ClassLayout& layout) {
    if (range.shownByHandler == nullptr) {
        const auto entry = layout.properties.find(property);
        return entry == layout.properties.end() ? "" : entry->second.label;
    }
    for (const auto& [name, entry] : layout.properties) {
        if (entry.handler == range.shownByHandler) return range.shownLabel;
    }
    return "";
}

std::string unitOf(const metainfo::PropertyLayout& entry) {
    if (entry.unit.empty()) return "";
    // A unit the layout names by a property's value is not known here.
    if (entry.unit.find('$') != std::string::npos) return "";
    return " " + entry.unit;
}

}  // namespace

const std::map<std::string, FieldRange>& fieldRanges() { return ranges(); }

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
    if (range == nullptr) return "";
    const std::string label = labelOf(*range, property, *layout);
    if (label.empty()) return "";
    if (range->rangeWords != nullptr) {
        return label + " is out of range (" + range->rangeWords + ")";
    }
    const auto entry = layout->properties.find(property);
    const std::string unit = entry == layout->properties.end() ? "" : unitOf(entry->second);
    return label + " is out of range " + fieldRangeText(*range, 1, unit);
}
