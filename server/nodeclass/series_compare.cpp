/*
 * Decides whether the expression tree of a Series on a node still has the shape of its configured
 * Series. Both trees are walked together from their roots, and each expression on the node must
 * have the class of its configured counterpart and inherit from it. Terms are stored as ids and
 * looked up among the direct children of their Series, which is why both Series are passed along
 * at each level. Property values such as the check of a leaf are not compared.
 */
#include "server/nodeclass/series_compare.h"

#include "common/class_names.h"
#include "common/logging.h"

namespace nodeclass {

namespace {

// The text is built before this test is reached, so callers on frequent paths ask tracing()
// themselves first.
void trace(const std::string& text) {
    if (tracing()) log_message(text, kTrace);
}

std::string idText(const tql::select_result_t* o) {
    return o == nullptr ? "(null)" : tql::id_t::toString(o->id);
}

std::string classText(const tql::select_result_t* o) {
    return o == nullptr ? "(null)" : tql::className(o->class_);
}

// Null both when the reference is empty and when it names something that is not a child of the
// Series.
const tql::select_result_t* rootOf(const tql::select_result_t& series) {
    const tql::id_t root = referenceOf(series.getProperty(prop::expression));
    return root.empty() ? nullptr : find_child_by_id(series, root);
}

}  // namespace

// Looks at direct children only. The result points into object and is valid only as long as object
// keeps that child.
const tql::select_result_t* find_child_by_id(const tql::select_result_t& object,
                                             const tql::id_t& id) {
    for (const auto& child : object.children) {
        if (child->id == id) return child.get();
    }
    return nullptr;
}

bool compare_series_structure(const tql::select_result_t& node_series,
                              const tql::select_result_t& config_series) {
    return compare_series_children(rootOf(node_series), node_series, rootOf(config_series),
                                   config_series);
}

bool compare_series_children(const tql::select_result_t* node_expression,
                             const tql::select_result_t& node_series,
                             const tql::select_result_t* config_expression,
                             const tql::select_result_t& config_series) {
    if (tracing()) {
        trace("Compare_series_children called with real_obj: " + idText(node_expression) +
              " and nodeclass_obj: " + idText(config_expression));
    }
    // Two missing roots count as the same shape; one missing root does not.
    if (node_expression == nullptr && config_expression == nullptr) return true;
    if (node_expression == nullptr || config_expression == nullptr ||
        node_expression->class_ != config_expression->class_) {
        if (tracing()) {
            trace("Classes different: real: " + classText(node_expression) +
                  " nodeclass: " + classText(config_expression));
        }
        return false;
    }
    const tql::id_t inherits = referenceOf(node_expression->getProperty(prop::inherits));
    // The same class is not enough. If the configured root was replaced by another
    // CheckExpression, the node's root still inherits from the old one and the tree counts as
    // changed.
    if (inherits.empty() || inherits != config_expression->id) {
        if (tracing()) {
            trace("Real inherits from " +
                  (inherits.empty() ? "(null)" : tql::id_t::toString(inherits)) +
                  " but should inherit from " + tql::id_t::toString(config_expression->id));
        }
        return false;
    }
    switch (node_expression->class_) {
        case classid::CheckExpression:
        case classid::MultiCheckExpression:
            return true;
        case classid::SumExpression:
            break;
        default:
            // Both sides hold this class: the database's contents, not
            // our own state, so only this series fails.
            throw errors::tql(kBadContent, "Expected SumExpression but got " +
                                               tql::className(node_expression->class_) +
                                               " in compare_series_structure");
    }
    // Configured terms still without a partner. With C1 and C2 configured and one node term
    // inheriting from C1, the loop leaves {C2}, and the check after it reports a difference.
    std::set<tql::id_t> open = idSetOf(config_expression->getProperty(prop::terms));
    for (const tql::id_t& term : idSetOf(node_expression->getProperty(prop::terms))) {
        const tql::select_result_t* member = find_child_by_id(node_series, term);
        // A term id without an object is passed over; what it stood for then stays in open unless
        // another term covers it.
        if (member == nullptr) continue;
        const tql::id_t memberInherits = referenceOf(member->getProperty(prop::inherits));
        if (memberInherits.empty()) {
            trace("Term " + tql::id_t::toString(term) + " doesn't inherit");
            return false;
        }
        const tql::select_result_t* counterpart = find_child_by_id(config_series, memberInherits);
        if (counterpart == nullptr) {
            trace("Couldn't find nodeclass_series child, that real series inherits from");
            return false;
        }
        open.erase(memberInherits);
        trace("Calling compare_series_children recursively");
        if (!compare_series_children(member, node_series, counterpart, config_series)) return false;
    }
    for (const tql::id_t& left : open) {
        // Only leftovers that exist as children count. create_series_children skips a configured
        // term without an object, so counting it here would have the tree rebuilt on each run.
        if (find_child_by_id(config_series, left) != nullptr) {
            trace("More nodeclass children than series children");
            return false;
        }
    }
    return true;
}

}  // namespace nodeclass
