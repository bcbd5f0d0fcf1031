// The object ids that the check pages take from their page parameters.
#pragma once

#include <string>

#include "cgi/pagepath.h"
#include "cgi/query_parser.h"

// The parameter's value when it is a well-formed object id (digits and
// full stops); anything else ends the page with error::EParseError
// "Malformed object id: ..." before a request is made of it.
inline std::string page_object_id(const cgi::pagepath& page, const std::string& name) {
    std::string id = page.getParameter(name);
    (void)tqlquery::idLiteral(id);
    return id;
}
