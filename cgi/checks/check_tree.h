// The "Show all" view of a node's check configuration: one check group at a
// time as a tree. The groups on the way from the node's root group down to
// the shown object are the upper levels; below it come its sub-groups, its
// checks (active or not), multi-checks and agent actions in one label
// order, its accumulations, and the entries that add checks and
// multi-checks from templates. A check opened with "inchk" is the shown
// object, and its accumulations are listed below it.
#pragma once

#include <string>

#include "cgi/checks/check_list.h"

namespace cgi {
class optiontree;
}

// The query of the page returns the way down with exactly one child per
// level; another shape (objects changed between two requests, a forged
// "chkgrp") ends the page with error::EFatal "Not exactly 1 child in
// check_tree()".
cgi::optiontree* check_tree(const cgi::pagepath& page, tqlquery::Object& root,
                            const std::string& shownId, const check_marks_context_t& marks,
                            const check_selection_t& selection, cgi::content* actionButtons,
                            cgi::MultiSelectionActionBox* actionBox);
