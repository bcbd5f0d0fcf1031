// The pages that act on objects ticked in the configuration tree, reached
// through the selection actions page with the selection's (id, version)
// pairs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"
#include "protocol/messages_object.h"

namespace nodeconfig {

// An object of the selection and the version under which the user saw it.
using selection_entry_t = std::pair<std::string, std::string>;

// The selection's text ("id:version" pieces joined by blanks) kept in a
// variable store of the session for an hour from its last reading: the
// store's number, which the action pages carry as "selstore". A URL holds
// about 370 nodes before the web server refuses its request line, a
// domain many more.
// A store the server refuses (a user's stores are bounded) raises
// SelectionRefused with the server's text.
struct SelectionRefused {
    std::string text;
};
int32_t store_selection(const std::string& text);
// The tree a selection is stored as: its blank-separated entries packed
// into texts of at most a kilobyte, a child each.
protocol::Object selection_tree(const std::string& text);
// The selection of the action page: the text of its "selstore" store, else
// its "selection" parameter. A store the session no longer holds (expired,
// or another session's number) is the not-found page.
std::string page_selection(const cgi::pagepath& page);

// Page 1.2.8.2: the generic delete page for the selected objects, each
// deleted at the version the user saw, so that an object changed meanwhile
// is refused; confirming, cancelling and success lead to 1.2. A malformed
// id ends the page before anything is sent.
cgi::content* delete_selection(const cgi::pagepath& page,
                               const std::vector<selection_entry_t>& selection);

// One object-set property of several objects at once, in the basket
// selector: page 1.2.8.3, the node classes of the selected objects (with
// the offer of a port scan of them, 1.2.7.4), next and back 1.2; the
// dependencies of the objects; the manual tags of checks, chosen among the
// tags below "chkgrp". A repeated id is edited once.
cgi::content* class_selection(const cgi::pagepath& page,
                              const std::vector<selection_entry_t>& selection);
cgi::content* depend_selection(const std::vector<std::string>& ids, const cgi::pagepath& page,
                               const cgi::pagepath& next, const cgi::pagepath& back);
// Page 1.2.8.1: the choice of the target domain; 1.2.8.1.1: the selected
// objects moved there one by one, each at the version the user saw. Moves
// the server refuses for references the target domain cannot see (its
// "MOVE_ERR{...}" list) are explained, with the offer to clear the
// alert-group and node-class references and move those objects again.
cgi::content* move_selection(const cgi::pagepath& page,
                             const std::vector<selection_entry_t>& selection);
// One object's "parentId" set to the new parent at the given version;
// errors::copyerror with the server's text when it refuses.
void move_object(const std::string& id, const std::string& version, const std::string& parent);

cgi::content* tag_selection(const std::vector<std::string>& ids, const cgi::pagepath& page,
                            const cgi::pagepath& next, const cgi::pagepath& back);

}  // namespace nodeconfig
