// The actions connected to a check (its ActionConnection children), listed
// in their order with an "[Execute]" link for users who may start actions.
// It is the child page 20 of every page that shows checks; the paths below
// it lead to the confirmation and the execution of one action.
#pragma once

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace admin {

// position: the number of elements of the actions page's own path (its
// element 20 the last of them); boxed: the table in a box titled with the
// check's label, as the box view display and the alert listing show it.
cgi::content* check_actions_page(const cgi::pagepath& current, int position, bool boxed);

}  // namespace admin
