// The generic delete page: a warning box that names what is about to go and
// carries the identifiers and versions of the objects in hidden fields;
// its "OK" posts them back, and the same call deletes the objects one by
// one, each with its version, then redirects to the success page.
#pragma once

#include <string>

#include "cgi/editor/edit_target.h"
#include "cgi/editor/requests.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

cgi::content* generic_object_delete(const ObjectList& objects, const cgi::pagepath& page,
                                    const EditTarget& target,
                                    const PostedProperties& replacementProperties, bool fullWidth);
cgi::content* generic_object_delete_single(const tqlquery::Object& object,
                                           const cgi::pagepath& page, const EditTarget& target,
                                           const PostedProperties& replacementProperties,
                                           bool fullWidth);
// Deletes (or, with replacement properties, updates) the posted objects;
// the error box, or cgi::NewPage to the success page.
cgi::content* generic_object_delete_commit(const cgi::pagepath& successPage,
                                           const PostedProperties& replacementProperties);

// "%m" becomes "s" when plural, else nothing; "%n" the names. Placeholders
// are replaced left to right in the original text; inserted names are never
// searched again.
std::string fill_object_text(const std::string& text, const std::string& names, bool plural);
