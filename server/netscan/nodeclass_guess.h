// Guessing the node classes of a scanned node. A node class carries rules
// (its NodeClassRegexRule children); a class matches when one of its rules
// matches what the scan found: a service's result strings, a port that
// answered, the SNMP system object identifier or one of the node's own
// information lines. Of the matching classes only the most specific stay:
// an ancestor of another matching class is dropped. The result replaces the
// node's nodeClasses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/errors.h"
#include "common/select_tree.h"
#include "queues/tqlutil.h"
#include "server/netscan/target_record.h"

namespace errors {

// The error of one rule; it costs that rule only.
class matcherror : public error::MessageException {
  public:
    explicit matcherror(std::string message) : MessageException(std::move(message)) {}
};

}  // namespace errors

namespace netscan {

// An empty pattern matches everything; otherwise a POSIX extended
// expression that may match anywhere in the text. A pattern that does not
// compile raises errors::matcherror "Error compiling regex: " + reason.
bool regexMatches(const std::string& pattern, const std::string& text);

class NodeClassGuesser {
  public:
    // Reads the node classes that apply to the scan's domain: those of the
    // domains from the root down to it, also below the root's mount points.
    NodeClassGuesser(const ScanEvidence& evidence, tqlutil::dbms_link& link);

    // Guesses and writes the node's classes.
    void guess(const tql::id_t& node);

    // The classes that match the node (its select result with its
    // information groups), ancestors dropped.
    std::set<tql::id_t> match(const tql::select_result_t& node) const;

    const std::map<tql::id_t, const tql::select_result_t*>& classes() const { return classes_; }

  private:
    void collect(const tql::select_result_t& result);
    bool ruleMatches(const tql::select_result_t& rule, const tql::id_t& node,
                     const tql::select_result_t& nodeResult) const;
    void collectAncestors(const tql::select_result_t& nodeClass, std::set<tql::id_t>& into) const;

    const ScanEvidence& evidence_;
    tqlutil::dbms_link& link_;
    std::unique_ptr<tql::select_result_t> direct_;
    std::unique_ptr<tql::select_result_t> mounted_;
    std::map<tql::id_t, const tql::select_result_t*> classes_;
};

}  // namespace netscan
