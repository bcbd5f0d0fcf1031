/*
 * Turns a client's select pattern into a select tree, children and conditional children by
 * recursion, and prints such a tree as one line. Conversion is all or nothing: a condition that
 * names an unknown or forbidden property throws from any depth, and the nodes built so far are
 * freed with their owners. One operator table serves both directions, from wire operator to
 * condition code and from condition code to text.
 */
#include "tql/where_clause.h"

#include "tql/property_helpers.h"

namespace objectio {

std::unique_ptr<tql::select_node_t> convert_in_pattern(ObjectConverter& c,
                                                       const protocol::PathPattern& pattern) {
    auto node = std::make_unique<tql::select_node_t>();
    node->class_ = classIdOf(pattern.className);
    node->flags = static_cast<int32_t>(pattern.flags);
    // -1 marks a node without a tag, so a tag of 0 that was sent stays distinct.
    node->tag = pattern.hasTag ? static_cast<int32_t>(pattern.nodeTag) : -1;
    for (const auto& p : pattern.next)
        if (p) node->next.emplace_back(convert_in_pattern(c, *p));
    for (const auto& p : pattern.condNext)
        if (p) node->cond_next.emplace_back(convert_in_pattern(c, *p));
    for (const auto& expr : pattern.where) {
        // A missing condition or property gives an empty name and leaves value null, so the test
        // below throws with nothing after the colon.
        std::string name = expr && expr->prop ? expr->prop->name : std::string();
        std::unique_ptr<tql::property_t> value;
        if (expr && expr->prop) value = convert_in_property(c, *expr->prop, nullptr);
        if (!value || value->name == 0xFFFFFFFF)
            throw ENoConversion("Unknown property in where clause: " + name);
        // Comparing password digests is for transfer sessions alone: anyone
        // else could probe a digest through the answers.
        if (!c.monitor->mayReadProperty(value->name, nullptr) ||
            (value->name == PASSWORD_PROPERTY && !c.monitor->mayHandlePasswords(nullptr, nullptr)))
            throw ENoConversion("Inaccessible property in where clause: " + name);
        node->where.push_back(tql::condition_t{tql::property_ptr(std::move(value)),
                                               tql::relOperatorCode(expr->relOp)});
    }
    for (const auto& name : pattern.wantedProperties) {
        // A wanted name without an id is skipped, while an unknown name in a condition throws:
        // leaving out a condition would change which objects match.
        uint32_t id = propertyIdOf(name);
        if (id != 0xFFFFFFFF) node->wanted_properties.insert(id);
    }
    return node;
}

}  // namespace objectio

namespace tql {

namespace {

struct OperatorRow {
    int32_t code;
    int32_t wire;
    const char* text;
};

// Condition code, wire operator, printed operator.
constexpr OperatorRow kOperators[] = {
    {1, 0, " = "},          {2, 1, " > "},         {3, 2, " < "},           {4, 3, " >= "},
    {5, 4, " <= "},         {6, 5, " <> "},        {7, 6, " ~= "},          {8, 7, " !~= "},
    {9, 10, " <= "},        {10, 11, " >= "},      {11, 9, " intersects "}, {12, 8, " in "},
    {13, -1, " contains "}, {14, 12, " isubstr "},
};

// Six or more children are cut to the first three and the last, so seven print as a | b | c |  ...
// | g. A null child prints as empty text between its separators.
void appendList(std::string& out, const select_node_list& list) {
    auto text = [](const deep_ptr<select_node_t>& n) {
        return n ? selectNodeToString(*n) : std::string();
    };
    if (list.size() >= 6) {
        for (std::size_t i = 0; i < 3; ++i) out += (i ? " | " : "") + text(list[i]);
        out += " |  ... | " + text(list.back());
        return;
    }
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? " | " : "") + text(list[i]);
}

}  // namespace

int32_t relOperatorCode(int32_t wire) {
    // The sign test keeps a wire value of -1 from matching the row of code 13, which has no wire
    // operator. Wire 10 gives 9; wire 99 has no row and gives 0.
    for (const auto& row : kOperators)
        if (row.wire >= 0 && row.wire == wire) return row.code;
    return 0;
}

const char* relOperatorText(int32_t code) {
    // Codes 5 and 9 print the same text, so a log line does not tell them apart.
    for (const auto& row : kOperators)
        if (row.code == code) return row.text;
    return " ? ";
}

std::string selectNodeToString(const select_node_t& node) {
    std::string out = className(node.class_);
    static constexpr struct {
        int32_t bit;
        const char* mark;
    } kMarks[] = {{1, "*"}, {2, "!"}, {4, "$"}, {8, "#"}};
    for (const auto& m : kMarks)
        if (node.flags & m.bit) out += m.mark;
    if (!node.wanted_properties.empty()) {
        if (node.wanted_properties.size() > 5) {
            out += "[...]";
        } else {
            out += "[";
            bool first = true;
            for (uint32_t id : node.wanted_properties) {
                if (!first) out += ", ";
                first = false;
                out += propertyName(id);
            }
            out += "]";
        }
    }
    if (!node.where.empty()) {
        out += "{";
        for (std::size_t i = 0; i < node.where.size(); ++i) {
            const auto& cond = node.where[i];
            if (i) out += " & ";
            const property_t* v = cond.prop.get();
            out += propertyName(v ? v->name : 0xFFFFFFFF);
            out += relOperatorText(cond.rel_op);
            // The operand of a secret property (the password's above all)
            // prints masked.
            out += propertyValueText(v);
        }
        out += "}";
    }
    // A single plain child follows without brackets, as in A > B > C; two children and a
    // conditional one give A > ( B | C : D ). Conditional children alone still get brackets and
    // colon, which marks them as conditional.
    if (node.next.size() == 1 && node.cond_next.empty()) {
        out += " > " + (node.next[0] ? selectNodeToString(*node.next[0]) : std::string());
    } else if (!node.next.empty() || !node.cond_next.empty()) {
        out += " > ( ";
        appendList(out, node.next);
        if (!node.cond_next.empty()) {
            out += " : ";
            appendList(out, node.cond_next);
        }
        out += " )";
    }
    return out;
}

}  // namespace tql
