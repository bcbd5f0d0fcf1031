// The outcome of a bulk action on a node's selected checks (the promotion
// into a node class, the discarding of overrides): what happened to each
// check, and the message box that reports it by the checks' labels.
#pragma once

#include <map>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace nodeconfig {

struct bulk_outcome_t {
    // By check id; a second message for a check keeps the first, but every
    // event counts.
    std::map<std::string, std::string> errors;
    std::map<std::string, std::string> warnings;
    int errorCount = 0;
    int warningCount = 0;
    int successCount = 0;

    void addError(const std::string& id, const std::string& message);
    void addWarning(const std::string& id, const std::string& message);
};

// The box titled action + " failed" / " warnings" / " successful", the
// success sentence, then one line per error and per warning; its "OK"
// leads to the check list. Only an outcome with errors or warnings asks the
// server for the checks' labels.
cgi::content* outcome_report(const bulk_outcome_t& outcome, const std::string& action,
                             const std::string& successSentence, const cgi::pagepath& checkList);

}  // namespace nodeconfig
