// What the node configuration pages share: the node and domain they are
// given in their page path, the node's check list they lead back to, and
// the selects they send and keep to the end of the run.
#pragma once

#include <string>
#include <vector>

#include "cgi/nodeclass/hierarchy.h"
#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/web_constants.h"

namespace nodeconfig {

// The session of the request; its absence is a programming error.
comquery::Session& session();

// "domain" checked as an object id, the session's domain when empty.
std::string page_domain(const cgi::pagepath& page);
// A page parameter that must be an object id when present; a malformed one
// ends the page (error::EParseError) before anything is sent.
std::string page_id(const cgi::pagepath& page, const std::string& name);

// The node's check list, with the current page's kept parameters.
cgi::pagepath check_list_page(const cgi::pagepath& page);

// Awaits the select and keeps it for the page, whose widgets may point
// into its objects; the status is not looked at.
tqlquery::Select& answered(OwnedSelect select);
// Sends, awaits and keeps a select of one root / several roots.
tqlquery::Select& select_now(const std::string& root, const std::string& query);
tqlquery::Select& select_now(const std::vector<std::string>& roots, const std::string& query);

// The ids each checked as an object id, in order.
std::vector<std::string> checked_ids(const std::vector<std::string>& ids);

// "\"" + id + "\"": how an id stands in the pages' messages.
std::string quoted(const std::string& id);

// The shared property list of the queries on checks.
inline constexpr const char* kCheckTypeProperties = cgi::kCheckKindProperties;

// Whether the property is one a node overrides: no action, none of the
// attribute bits 17, 19, 21, not inherited.
bool is_overridden_property(const protocol::Property& property);
// Whether the property may be copied into a node-class configuration.
bool is_copyable_property(const protocol::Property& property);

}  // namespace nodeconfig
