// The small pages around the generic editor for a node's check
// configuration: adding a check or an accumulation from its template, and
// deleting checks and accumulations, one or several at once. Every page
// returns to the node's check list.
#pragma once

#include <list>
#include <string>

#include "cgi/editor/edit_target.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

// 1.2.2.4.1: the template check of "chkgrp" named "template"; none or
// several are error::EFatal "Got N templates with siblingName = \"...\"".
cgi::content* check_add_page(const cgi::pagepath& page);
// 1.2.2.4.7: the accumulation template of the check "inchk".
cgi::content* accumulation_add_page(const cgi::pagepath& page);
// 1.2.2.4.3 ("check") and 1.2.2.4.9 ("checkacc"); deleting an
// accumulation returns to the list without "inchk", cancelling keeps it.
cgi::content* check_delete_page(const cgi::pagepath& page);
cgi::content* accumulation_delete_page(const cgi::pagepath& page);
// Where deleting an accumulation leads: the check list, without "inchk"
// after the change (the check may have no accumulation left), with it on
// cancel.
EditTarget accumulation_delete_target(const cgi::pagepath& page);
// The bulk delete of the selected checks, in the order of the selection.
cgi::content* checks_delete_page(const cgi::pagepath& page, const std::list<std::string>& ids);
