// The small help pages that the login form and the node-class pages open in
// pop-up windows. They are written straight to the output, without the page
// writer, so that they work while the servers or the configuration do not.
#pragma once

#include <ostream>
#include <string>

namespace cgi {

// The whole answer (header, blank line, document) for the help key; keys
// are compared exactly, an unknown one answers "Unknown page".
void help_page(std::ostream& out, const std::string& key);

}  // namespace cgi
