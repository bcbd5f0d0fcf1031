// Result trees as one line of text, for comparing them in tests:
// class:id#tags{property=value/modifiers,...} with "~" for a node that is
// not included and the children in brackets, in their map order.
#pragma once

#include <string>

#include "server/database/tqlengine/result_node.h"

namespace tqltest {

inline std::string resultText(const tqlengine::ResultNode& n) {
    std::string out = std::to_string(n.classNumber) + ":" + tql::id_t::toString(n.id);
    if (n.flags != 0) out += "f" + std::to_string(n.flags);
    if (!n.included) out += "~";
    for (int32_t t : n.tags) out += "#" + std::to_string(t);
    if (!n.properties.empty()) {
        out += "{";
        bool first = true;
        for (const auto& [id, value] : n.properties) {
            if (!first) out += ",";
            first = false;
            out += std::to_string(id) + "=" + tql::propertyValueText(value.get());
            if (value && value->modifiers != 0) out += "/" + std::to_string(value->modifiers);
        }
        out += "}";
    }
    if (!n.children.empty()) {
        out += "[";
        bool first = true;
        for (const auto& [key, child] : n.children) {
            if (!first) out += " ";
            first = false;
            out += child ? resultText(*child) : std::string("-");
        }
        out += "]";
    }
    return out;
}

inline std::string resultText(const tqlengine::ResultSlot& slot) {
    return slot ? resultText(*slot) : std::string("none");
}

inline std::string resultText(const tqlengine::ResultList& list) {
    std::string out;
    for (const auto& n : list) {
        if (!out.empty()) out += " | ";
        out += resultText(n);
    }
    return out;
}

}  // namespace tqltest
