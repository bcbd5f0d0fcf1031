/*
 * Collects what a bulk action did to each check and turns it into one message box. The add methods
 * fill the maps and the counters, the counters choose the title and severity, and the maps supply
 * the lines.
 */
#include "cgi/nodeconfig/outcome_report.h"

#include <vector>

#include "cgi/nodeconfig/page_support.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/text.h"

namespace nodeconfig {

void bulk_outcome_t::addError(const std::string& id, const std::string& message) {
    // emplace leaves an existing entry alone while the counter still rises: two errors for one
    // check give errorCount 2 and one line in the report.
    errors.emplace(id, message);
    ++errorCount;
}

void bulk_outcome_t::addWarning(const std::string& id, const std::string& message) {
    warnings.emplace(id, message);
    ++warningCount;
}

cgi::content* outcome_report(const bulk_outcome_t& outcome, const std::string& action,
                             const std::string& successSentence, const cgi::pagepath& checkList) {
    cgi::messagebox* box = nullptr;
    // Errors outrank warnings: one error and five warnings are titled as failed.
    if (outcome.errorCount != 0) {
        box = new cgi::messagebox(action + " failed", cgi::messagebox::error);
    } else if (outcome.warningCount != 0) {
        box = new cgi::messagebox(action + " warnings", cgi::messagebox::warning);
    } else {
        box = new cgi::messagebox(action + " successful", cgi::messagebox::info);
    }
    box->add(new cgi::textfield(successSentence, 0));
    if (outcome.errorCount != 0 || outcome.warningCount != 0) {
        std::vector<std::string> ids;
        for (const auto& entry : outcome.errors) ids.push_back(entry.first);
        // A check with both an error and a warning puts its id into the list twice.
        for (const auto& entry : outcome.warnings) ids.push_back(entry.first);
        const tqlquery::Select& labels = select_now(ids, ".[longLabel]");
        // Falls back to the id when the check is not in the answer or its label is absent or null,
        // so each line still names its check.
        const auto label = [&labels](const std::string& id) {
            const tqlquery::Object* check = labels.find_result_opt(id);
            if (check == nullptr || !check->has("longLabel") || check->is_null("longLabel")) {
                return id;
            }
            return check->get_text("longLabel");
        };
        for (const auto& [id, message] : outcome.errors) {
            box->add(new cgi::textfield("Could not update: " + label(id) + ": " + message, 0));
        }
        for (const auto& [id, message] : outcome.warnings) {
            box->add(new cgi::textfield("Warning: " + label(id) + ": " + message, 0));
        }
    }
    box->setPrimaryButton(checkList, 1);
    return box;
}

}  // namespace nodeconfig
