/*
 * Compiles the schema definition files into constant tables of rows and offers them to the rest of
 * the program. The macros turn each definition line into a Row, and the included files fill one
 * table with the classes and two more with check rows. At compile time the class table is cut into
 * one extent per class, sorted by node type. The spans and the factories are both made from those
 * extents, so the same index means the same class in both.
 */
#include "server/database/schemas/classes.h"

#include <algorithm>
#include <array>
#include <utility>

#include "server/database/schemas/table_schema.h"

namespace schemas {

namespace {

// clang-format off
#define CLASS(Name, nodeType_, class_, origin_, base_) \
    Row{.type = RowType::klass, .id = class_, .nodeType = nodeType_, .origin = origin_, \
        .base = Base::base_, .name = #Name},
// Arguments after the default are designated initialisers for further Row fields. They must follow
// the order in which Row declares its fields, after def; with none given, the trailing comma is
// still valid.
#define PROP(id_, kind_, flags_, default_, ...) \
    Row{.type = RowType::prop, .id = id_, .kind = Kind::kind_, .flags = flags_, \
        .def = default_, __VA_ARGS__},
#define CHILD(class_, nodeType_) Row{.type = RowType::child, .id = class_, .nodeType = nodeType_},
#define SIBLING(class_) Row{.type = RowType::sibling, .id = class_},
#define COMPUTED(id_, recipe_) Row{.type = RowType::computed, .id = id_, .compute = recipe_},
// Makes three rows, for ids 52, 53 and 54. Each row macro brings its own comma, so the definition
// files put none between entries.
#define NAMES(sibling_, tree_, long_) \
    COMPUTED(52, sibling_) COMPUTED(53, tree_) COMPUTED(54, long_)
// Uses the same three ids as NAMES, told apart from those rows by the templateComputed type alone.
#define TEMPLATE_NAMES(sibling_, tree_, long_) \
    Row{.type = RowType::templateComputed, .id = 52, .compute = sibling_}, \
    Row{.type = RowType::templateComputed, .id = 53, .compute = tree_}, \
    Row{.type = RowType::templateComputed, .id = 54, .compute = long_},
#define TEMPLATE_VALUE(id_, recipe_) \
    Row{.type = RowType::templateComputed, .id = id_, .compute = recipe_},
#define HOOK(strategy_) Row{.type = RowType::hook, .hook = Hook::strategy_},
// Rules borrow general fields: the first id goes into id, the second into from and the text into
// name.
#define RULE(first_, second_, text_) \
    Row{.type = RowType::rule, .id = first_, .from = second_, .name = text_},
#define RULE_FOR(subtype_, first_, second_, text_) \
    Row{.type = RowType::rule, .id = first_, .subtype = subtype_, .from = second_, .name = text_},
// The group number is kept in subtype, and GROUP_CHILD puts its group there too.
#define GROUP(number_, class_) Row{.type = RowType::group, .id = class_, .subtype = number_},
#define GROUP_CHILD(class_, group_, nodeType_) \
    Row{.type = RowType::groupChild, .id = class_, .subtype = group_, .nodeType = nodeType_},
// The alert strategy travels in the default-value field.
#define CHECK_BASE(alertStrategy_) Row{.type = RowType::checkBase, .def = Def(alertStrategy_)},
#define CHECK_PROPERTIES(subtype_) Row{.type = RowType::checkProperties, .subtype = subtype_},
#define END_CLASS Row{.type = RowType::end},

// The order of the includes fixes only the order of classRows(); everything indexed by class is
// sorted later.
constexpr Row kRows[] = {
#include "server/database/schemas/defs/agent_check.def"
#include "server/database/schemas/defs/agent_check_group.def"
#include "server/database/schemas/defs/accumulation.def"
#include "server/database/schemas/defs/action_connection.def"
#include "server/database/schemas/defs/alert.def"
#include "server/database/schemas/defs/cluster.def"
#include "server/database/schemas/defs/domain.def"
#include "server/database/schemas/defs/forecast.def"
#include "server/database/schemas/defs/grid.def"
#include "server/database/schemas/defs/log_rule.def"
#include "server/database/schemas/defs/mib.def"
#include "server/database/schemas/defs/mount_point.def"
#include "server/database/schemas/defs/netcheck.def"
#include "server/database/schemas/defs/multi_check.def"
#include "server/database/schemas/defs/network_scan.def"
#include "server/database/schemas/defs/node_class.def"
#include "server/database/schemas/defs/node_class_config.def"
#include "server/database/schemas/defs/notification_job.def"
#include "server/database/schemas/defs/node.def"
#include "server/database/schemas/defs/node_info.def"
#include "server/database/schemas/defs/plan.def"
#include "server/database/schemas/defs/quick_link.def"
#include "server/database/schemas/defs/report.def"
#include "server/database/schemas/defs/report_result.def"
#include "server/database/schemas/defs/snmp_check.def"
#include "server/database/schemas/defs/snmp_group.def"
#include "server/database/schemas/defs/tag.def"
#include "server/database/schemas/defs/user.def"
#include "server/database/schemas/defs/view.def"
};

// Kept apart from kRows, so no extent or factory is made from these rows.
constexpr Row kCheckBaseRows[] = {
#include "server/database/schemas/defs/check_base.def"
};

constexpr Row kCheckPropertyRows[] = {
#include "server/database/schemas/defs/check_properties.def"
};

#undef END_CLASS
#undef RULE_FOR
#undef RULE
#undef CHECK_PROPERTIES
#undef CHECK_BASE
#undef GROUP_CHILD
#undef GROUP
#undef HOOK
#undef TEMPLATE_VALUE
#undef TEMPLATE_NAMES
#undef NAMES
#undef COMPUTED
#undef SIBLING
#undef CHILD
#undef PROP
#undef CLASS
// clang-format on

constexpr size_t kClassCount = size_t(std::count_if(
    std::begin(kRows), std::end(kRows), [](const Row& r) { return r.type == RowType::klass; }));

// Where each class's rows begin and end, in node-type order.
struct Extent {
    size_t first;
    // One past the class's end row, which is therefore part of the span.
    size_t end;
};

// Finds each klass row and the next end row after it. A class row at 10 with its end row at 14
// gives {10, 15}, five rows. A class without an end row would take the scan past the table, which
// a constant expression does not allow, so the build fails.
constexpr std::array<Extent, kClassCount> extents() {
    std::array<Extent, kClassCount> out{};
    size_t n = 0;
    for (size_t i = 0; i < std::size(kRows); ++i) {
        if (kRows[i].type != RowType::klass) continue;
        size_t end = i;
        while (kRows[end].type != RowType::end) ++end;
        out[n++] = {i, end + 1};
    }
    // Sorts the extents only; the rows stay where they are, and first still points at the klass
    // row that holds the node type.
    std::sort(out.begin(), out.end(), [](const Extent& a, const Extent& b) {
        return kRows[a.first].nodeType < kRows[b.first].nodeType;
    });
    return out;
}

constexpr std::array<Extent, kClassCount> kExtents = extents();

// The factory takes no arguments, so the class it builds is fixed by the template argument: one
// function is instantiated for each position in kExtents.
template <size_t I>
std::unique_ptr<dbcache::NodetypeSchema> factory() {
    return buildClass(std::span<const Row>(kRows + kExtents[I].first, kRows + kExtents[I].end));
}

template <size_t... I>
constexpr std::array<dbcache::ClassFactory, kClassCount> factories(std::index_sequence<I...>) {
    // Expands to &factory<0>, &factory<1> and so on, which keeps the factories in node-type order.
    return {&factory<I>...};
}

constexpr std::array<dbcache::ClassFactory, kClassCount> kFactories =
    factories(std::make_index_sequence<kClassCount>());

}  // namespace

std::span<const Row> classRows() { return kRows; }

std::span<const Row> checkBaseRows() { return kCheckBaseRows; }

std::span<const Row> checkPropertyRows() { return kCheckPropertyRows; }

std::span<const std::span<const Row>> classesByNodetype() {
    // Built once, on the first call. The array is static because the returned span only points
    // into it.
    static const auto spans = [] {
        std::array<std::span<const Row>, kClassCount> out;
        for (size_t i = 0; i < kClassCount; ++i)
            out[i] = std::span<const Row>(kRows + kExtents[i].first, kRows + kExtents[i].end);
        return out;
    }();
    return spans;
}

// Position i builds the class whose rows are at position i of classesByNodetype(); the position is
// a rank, not the node type itself.
std::span<const dbcache::ClassFactory> classFactories() { return kFactories; }

}  // namespace schemas
