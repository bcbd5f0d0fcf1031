// Links from alert messages into the web interface: the domain, node or
// check concerned, the acknowledgement page, an agent action, a check's
// action connections and an object's comment. Every link ends with the
// recipient's user name and top domain, so that the page opens for them.
#pragma once

#include <string>

#include "common/select_tree.h"

namespace alert {

using tree_t = tql::select_result_t;

// The base address (webinterface_url) is used as given; the values of the
// recipient keys are percent-encoded, as the names come from users.
std::string link_domain(const std::string& base, const tree_t& domain, const tree_t& recipientRoot);
std::string link_node(const std::string& base, const tree_t& node, const tree_t& domain,
                      const tree_t& recipientRoot);
std::string link_domain_export(const std::string& base, const tree_t& domainExport,
                               const tree_t& domain, const tree_t& recipientRoot);
std::string link_check(const std::string& base, const tree_t& check, const tree_t& node,
                       const tree_t& domain, const tree_t& recipientRoot);
std::string link_acknowledge(const std::string& base, const tree_t& check, const tree_t& node,
                             const tree_t& domain, const tree_t& recipientRoot);
// With anchor, the link as "<a href=...>[Execute action]</a>".
std::string link_execute_action(const std::string& base, const tree_t& node, const tree_t& domain,
                                const tree_t& actionCheck, const tree_t& recipientRoot,
                                bool anchor);
std::string link_check_actions(const std::string& base, const tree_t& domain, const tree_t& node,
                               const tree_t& check, const tree_t* actionCheck,
                               const tree_t& recipientRoot);
// Empty without a base address.
std::string link_object_comment(const std::string& base, const tree_t& object,
                                const tree_t& recipientRoot);

// Bytes outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string percentEncode(const std::string& text);

}  // namespace alert
