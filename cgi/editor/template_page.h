// The create-from-template page: the user picks one of the templates that
// the server keeps for a class under a parent, then edits it in the generic
// edit form, whose save creates the new object.
#pragma once

#include <string>

#include "cgi/editor/edit_target.h"
#include "cgi/editor/requests.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

// The choice form, or the edit form of the template named by the URL
// parameter "template"; a posted choice throws cgi::NewPage to that page.
// The validator is accepted for the callers' sake; the default one is used.
cgi::content* generic_template_create(const std::string& parentId, const std::string& className,
                                      const cgi::pagepath& page, const EditTarget& target,
                                      const Validator& validator,
                                      const PostedProperties& presets);
