// The help window of page 1.99: the label and description of one property
// of a class, from the layout meta-information the database server builds
// from its layout file (cn, pn), or of one MIB object (mib_object).
#pragma once

#include "cgi/pagepath.h"

namespace admin {

// Answers by cgi::ReplaceContent.
[[noreturn]] void help_page(const cgi::pagepath& path);

}  // namespace admin
