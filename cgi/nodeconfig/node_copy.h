// Copying one node's configuration (its settings, check groups, active
// checks with their rules, accumulations and plans, and its own plans) to
// new or existing nodes of one destination domain, and the selector that
// picks a destination domain by walking the domain tree.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"
#include "common/errors.h"
#include "protocol/messages_object.h"

namespace errors {

// A create or update of a copy or a move that the server refused.
class copyerror : public error::MessageException {
  public:
    explicit copyerror(std::string message) : MessageException(std::move(message)) {}
};

}  // namespace errors

namespace nodeconfig {

// Copy modes: to new nodes only, conservative merge, destructive merge.
enum copy_mode : int { kCopyNew = 0, kCopyConservative = 1, kCopyDestructive = 2 };

// The mode of a posted "mode" value: "cons" 1, "dest" 2, anything else 0.
int copy_mode_of(const std::string& value);
// The names of a posted "new_dests": split at newline, blank, ";", "," and
// carriage return, empty pieces dropped.
std::vector<std::string> split_destinations(const std::string& text);

// The result of one copy step: the object at the destination and whether
// the step created it.
struct CopiedObject {
    CopiedObject(std::string id_, bool created_) : id(std::move(id_)), created(created_) {}
    std::string id;
    bool created;
};

// How often one object's step is tried again after the server found its
// version stale or the object already there.
inline constexpr int kCopyStepRetries = 5;

// 1.2.2.5 (the form), 1.2.2.5.1 (the copy), 1.2.2.5.2 (the domain choice).
cgi::content* node_copy(const cgi::pagepath& page);

// The copy of the source node (its answer to the tree select) to one
// destination name; raises the error of the first step that fails, what
// was written before it stays.
void copy_node_to(const tqlquery::Object& node, const std::string& domain, int mode,
                  const std::string& name);
void copy_child_tree(const tqlquery::Object& object, const CopiedObject& parent, int mode,
                     bool parentIsNew);
CopiedObject copy_object(const std::list<protocol::Property>& properties,
                         const std::string& className, const std::string& siblingName,
                         const std::string& parentId, int mode, bool failIfExists,
                         bool parentIsNew);

// The domain tree from the session's domain down to the navigation path's
// "domain", with that domain's child domains; each label moves the
// selector, each "[Select]" goes to the choice path with "domain" set.
cgi::content* domain_selector(const cgi::pagepath& navigation, const cgi::pagepath& choice);
// The copy page's selector (1.2.2.5.2), choosing for the copy form.
cgi::content* copy_domain_selector(const cgi::pagepath& page);

}  // namespace nodeconfig
