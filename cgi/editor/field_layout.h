// The field layout of the generic editor: the class layout's groups and
// entries turned into form rows (each entry served by a property handler or
// a child object handler, recorded in P + i + "attr"), the rows laid into
// the form's table as foldable row groups, and the domain browser.
#pragma once

#include <string>

#include "cgi/editor/edit_target.h"
#include "cgi/editor/property_handler.h"
#include "cgi/editor/requests.h"
#include "cgi/metainfo.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"
#include "cgi/widgets/table.h"

// What the edit page learns from a layout run: the pressed child link to
// unfold and focus, and the title of the form.
struct FieldTitle {
    bool linkPressed = false;
    int index = 0;
    std::string text;
};

// Appends the rows of every entry to rows and the hidden rows to hiddenRows
// (one vector may serve as both); fills title when given. Whether the
// objects have inheritance sources (the override column is shown).
bool generic_object_fields(FieldRows& rows, FieldRows& hiddenRows, const cgi::pagepath& page,
                           const ObjectList& objects, bool fromPost, const std::string& prefix,
                           const metainfo::ClassLayout* layout, FieldTitle* title);

void layout_field_rows(cgi::tablinecontainer& container, const FieldRows& rows,
                       bool showOverride);

// Every widget of the rows: label, override, choice, value, extra, then the
// children.
void collect_row_widgets(cgi::joined& joined, const FieldRows& rows);

cgi::content* generic_domain_browser(const cgi::pagepath& page, const EditTarget& target);
