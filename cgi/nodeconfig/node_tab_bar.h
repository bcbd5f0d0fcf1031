// The tab bar of a node's configuration pages: editing the node and its
// node classes (for users who may edit nodes), one tab per known check
// group, the node views and, when the node has any, its node-class
// conflicts. It also tells which check group the page shows.
#pragma once

#include <string>

#include "cgi/pagepath.h"
#include "cgi/widgets/dialog.h"

namespace nodeconfig {

// Which check group a page shows, from the group's "siblingName".
enum check_group_kind : int {
    kNoGroup = 0,
    kSnmpGroup = 1,    // "snmpchecks"
    kAgentGroup = 2,   // "agentchecks"
    kNetworkGroup = 3  // "netchecks"
};

// The kind of a sibling name; kNoGroup for any other.
int check_group_kind_of(const std::string& siblingName);

// The bar for the current page (owned by the caller); chkroot receives the
// selected group's id ("" when none), kind its check-group kind. Sends the
// conflicts and the check-group selects together before awaiting either.
cgi::TabbedBar* node_tab_bar(const cgi::pagepath& page, std::string& chkroot, int& kind);

}  // namespace nodeconfig
