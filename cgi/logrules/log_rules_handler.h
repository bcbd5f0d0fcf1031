// "LogRules": the rules of a log check (a Check or a node-class check
// configuration whose checkType is 9) shown and edited as one text in the
// log-rule language. The rules are LogCheckRule and LogCheckRuleComment
// children in a stored order; a save parses the text, resolves the forward
// log checks that moveto and copyto name (creating them when the user asks
// for it), deletes every stored rule object and creates them anew.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "cgi/editor/child_handlers.h"
#include "cgi/result_object.h"

namespace logrules {

// The rules of one check as rule-language text and whether any of them is
// the check's own (not inherited). A check without any comment gets the
// example text in front.
std::pair<std::string, bool> logRulesText(const tqlquery::Object& object);

// The example put before the rules of a check that has no comment yet.
const std::string& exampleText();

// Destination name to the id of its forward log check: filled by validate,
// read by the apply of the same request.
std::map<std::string, std::string>& forwardDestinations();

class LogRulesHandler : public ChildObjectHandler {
  public:
    LogRulesHandler() : ChildObjectHandler("LogRules") {}
    std::string childQuery(const metainfo::PropertyLayout& entry) override;
    void createFields(FieldRows& rows, FieldRows& hiddenRows, const working_objs_t& workingObjects,
                      const FieldContext& field, const metainfo::PropertyLayout& entry,
                      bool fromPost) override;
    bool validate(MessageList& errors, const working_objs_t& workingObjects,
                  const FieldContext& field) override;
    void apply(MessageList& errors, working_objs_t& workingObjects,
               const FieldContext& field) override;
};

// Registers the handler with the editor; it lives until the process ends.
void registerLogRulesHandler();

}  // namespace logrules
