// What the wizard's pages share: the ids they read from the request and the
// node-class select of a domain.
#pragma once

#include <string>

#include "cgi/nodeclass/hierarchy.h"
#include "cgi/pagepath.h"

namespace cgi::reports {

// The parameter, which must be an object id (error::EParseError).
std::string idParameter(const pagepath& path, const std::string& name);
// The "domain" parameter, or the session's domain when it is empty.
std::string wizardDomain(const pagepath& path);
// Sent from the session's root: the domains down to domainId with the node
// classes on the way, with the properties the hierarchy and, with labels,
// the icons need.
[[nodiscard]] OwnedSelect selectClassHierarchy(const std::string& domainId, bool labels);

}  // namespace cgi::reports
