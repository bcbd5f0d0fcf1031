// The pages of a node's configuration that work on the node itself: its
// creation from the domain's node template, its editing and deletion, the
// choice of its node classes, the choice of its node classes, the rescans of its agent and SNMP
// checks and the page of its node-class conflicts.
#pragma once

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace nodeconfig {

// 1.2.2.1 "Add node": the creation form of the domain's one node template,
// without "nodeClasses" (chosen on the node's tab once it exists); then to
// 1.2. A domain without exactly one template is error::EFatal "Wrong number
// of children to domain object in node_create.".
cgi::content* node_create(const cgi::pagepath& page);
// 1.2.2.2 "Edit node" (then to the check list 1.2.2.4) and, with remove,
// 1.2.2.3 "Delete node" (then to 1.2).
cgi::content* node_edit_page(const cgi::pagepath& page, bool remove);

// 1.2.2.8: the node's "nodeClasses" in the basket selector (classes that
// are not abstract, along "inheritsFrom"), back to the check list, with the
// offer of an automatic assignment by a port scan of the node (1.2.7.3).
cgi::content* node_classes_tab(const cgi::pagepath& page);

// 1.2.2.4.4 (agent) and 1.2.2.4.5 (snmp): marks the node for a rescan with
// one request, then back to the check list without "chkgrp"; an agent that
// never checked in gets the "No rescan" box and nothing is sent.
cgi::content* node_rescan(const cgi::pagepath& page, bool snmp);

// 1.2.2.9: the node's conflicts, the places each check is defined and the
// explanation of every conflict type shown.
cgi::content* node_conflicts(const cgi::pagepath& page);

}  // namespace nodeconfig
