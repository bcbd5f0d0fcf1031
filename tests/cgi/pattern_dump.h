// A one-line text of a select pattern for the tests of the query layer:
//   Class[/flags][=tag][[props]][{name op type:value,...}][>(next|...[:cond|...])]
#pragma once

#include <string>

#include "protocol/messages_query.h"

namespace test {

// Tries the value classes in turn. A null pointer and a NullProp give the same text, and a class
// not listed gives "?". Strings are not quoted, so the type number that dumpPattern() prints in
// front is what tells the text 5 from the number 5.
inline std::string dumpValue(const protocol::BerValue* v) {
    if (v == nullptr || dynamic_cast<const protocol::NullProp*>(v) != nullptr) return "null";
    if (const auto* s = dynamic_cast<const protocol::StringProp*>(v)) return s->value;
    if (const auto* u = dynamic_cast<const protocol::UnsignedIntProp*>(v))
        return std::to_string(u->value);
    if (const auto* i = dynamic_cast<const protocol::SignedIntProp*>(v))
        return std::to_string(i->value);
    if (const auto* b = dynamic_cast<const protocol::BooleanProp*>(v))
        return b->value ? "true" : "false";
    if (const auto* n = dynamic_cast<const protocol::BigNumProp*>(v)) return n->value.toString();
    if (const auto* l = dynamic_cast<const protocol::StringListProp*>(v)) {
        std::string out = "(";
        // The opening bracket alone has size 1, so the comma starts with the second value: a and b
        // give (a,b).
        for (const std::string& s : l->values) out += (out.size() > 1 ? "," : "") + s;
        return out + ")";
    }
    return "?";
}

// Parts left at their defaults are omitted. Class Node with flags 2, tag 5, wanted property label
// and a next pattern Check gives Node/2=5[label]>(Check).
inline std::string dumpPattern(const protocol::PathPattern& p) {
    std::string out = p.className;
    if (p.flags != 0) out += "/" + std::to_string(p.flags);
    // Depends on hasTag and not on the number, so a tag of 0 is still shown as =0.
    if (p.hasTag) out += "=" + std::to_string(p.nodeTag);
    if (!p.wantedProperties.empty()) {
        out += "[";
        bool first = true;
        for (const std::string& name : p.wantedProperties) {
            out += (first ? "" : ",") + name;
            first = false;
        }
        out += "]";
    }
    if (!p.where.empty()) {
        out += "{";
        bool first = true;
        for (const auto& e : p.where) {
            out += first ? "" : ",";
            first = false;
            // An entry needs its prop, but the data inside may be null. Name id, operator 1, type
            // 2 and value 7 give "id 1 2:7".
            out += e->prop->name + " " + std::to_string(e->relOp) + " " +
                   std::to_string(e->prop->type) + ":" + dumpValue(e->prop->data.get());
        }
        out += "}";
    }
    if (!p.next.empty() || !p.condNext.empty()) {
        out += ">(";
        bool first = true;
        for (const auto& n : p.next) {
            out += (first ? "" : "|") + dumpPattern(*n);
            first = false;
        }
        if (!p.condNext.empty()) {
            out += ":";
            // Starts the separators afresh after the colon. With no next patterns and one
            // conditional pattern X the result is >(:X).
            first = true;
            for (const auto& n : p.condNext) {
                out += (first ? "" : "|") + dumpPattern(*n);
                first = false;
            }
        }
        out += ")";
    }
    return out;
}

}  // namespace test
