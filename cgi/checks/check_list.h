// The "Show active" view of a node's check configuration: one table row per
// configured check, accumulation and multi-check in the tree order of the
// node's check groups, then the rows that add checks and multi-checks from
// templates, then the bulk-action box. Each row carries its label, the
// check frequency, the marks cell (made by a node class, overridden, in
// conflict, with dependencies), a selection box and the links to the
// single-object pages. The marks cell and the accumulation tests serve the
// state tree as well.
#pragma once

#include <list>
#include <set>
#include <string>

#include "cgi/nodeclass/class_checks.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi {
class MultiSelectionActionBox;
class SelectionCheckBox;
class tabular;
}  // namespace cgi

// The select-all boxes of a check page and the widget that shows them.
struct check_selection_t {
    cgi::SelectionCheckBox* master = nullptr;
    cgi::SelectionCheckBox* groups = nullptr;  // "selgroups"
    cgi::SelectionCheckBox* checks = nullptr;  // "selchecks"
    cgi::content* widget = nullptr;
};

// What the marks of a row are read against.
struct check_marks_context_t {
    const NodeClassHierarchy& hierarchy;
    const ClassCheckMap& classChecks;
    const std::set<std::string>& conflicts;
};

cgi::tabular* check_list_table(const cgi::pagepath& page, tqlquery::Object& root,
                               const check_marks_context_t& marks,
                               const check_selection_t& selection, cgi::content* leftContent,
                               cgi::MultiSelectionActionBox* actionBox);
void add_check_rows(const cgi::pagepath& page, cgi::tabular& table, tqlquery::Object& parent,
                    const check_marks_context_t& marks, const check_selection_t& selection);
void add_template_rows(const cgi::pagepath& page, cgi::tabular& table, tqlquery::Object& group);
void add_action_box_row(cgi::tabular& table, cgi::content* leftContent,
                        cgi::MultiSelectionActionBox* actionBox);

cgi::content* check_marks_cell(const cgi::pagepath& page, const tqlquery::Object& object,
                               const check_marks_context_t& marks);
void collect_check_marks(std::list<cgi::content*>& out, const cgi::pagepath& page,
                         const tqlquery::Object& object, const check_marks_context_t& marks);

// A child accumulation that is a template (can still be added) / that is
// configured.
bool has_accumulation_template(const tqlquery::Object& object);
bool has_accumulation(const tqlquery::Object& object);
// anyOverridden, or an own log rule, rule comment or plan among the
// children (the check queries ask only for the overridden ones).
bool check_overridden(const tqlquery::Object& object);

// Whether the result object stands for an object that can still be
// created (its class was matched with "#").
inline bool is_template(const tqlquery::Object& object) { return (object.flags() & 2) != 0; }
