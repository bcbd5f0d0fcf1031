/*
 * Undoes overrides in two passes. The first loads the selected checks with the objects marked by
 * discard_selector below them, and for each check sends the changes of those objects and then one
 * update of the check itself. The second awaits the check updates, which alone raise the success
 * count, and after them the object changes. Each request is listed with the id of its check, so
 * that an answer is reported for the check and not for an object inside it.
 */
#include "cgi/nodeconfig/discard.h"

#include <memory>
#include <utility>

#include "cgi/nodeclass/result_helpers.h"
#include "cgi/nodeconfig/detail_update.h"
#include "cgi/nodeconfig/outcome_report.h"
#include "cgi/nodeconfig/page_support.h"

namespace nodeconfig {

namespace {

constexpr uint32_t kInheritedBit = 0x80000000u;
// Has to agree with the =1 in the mark text that discard_overrides gives to discard_selector.
constexpr uint32_t kUndoneMark = 1;

using Held = std::unique_ptr<comquery::Request, RequestReleaser>;

template <class T, class... A>
T* send_held(std::vector<std::pair<Held, std::string>>& list, const std::string& checkId,
             A&&... args) {
    auto* request = new T(std::forward<A>(args)...);
    // The list owns the request before it is sent, so a send that throws leaves nothing unowned.
    list.emplace_back(Held(request), checkId);
    session().send(*request);
    return request;
}

}  // namespace

std::string discard_selector(const std::string& mark) {
    // The caller supplies the surrounding parentheses. With the mark "! =1" the first step reads
    // LogCheckRule! =1{hasInherits = false}.
    return " LogCheckRule" + mark + "{hasInherits = false} | LogCheckRuleComment" + mark +
           "{hasInherits = false} | Plan > .* > (Event" + mark +
           "{anyOverridden = true}                | Event" + mark +
           "{hasInherits = false}                | ExpectedEvent" + mark +
           "{anyOverridden = true})";
}

void collect_overridden(tqlquery::PropertyList& out, const tqlquery::Object& object) {
    // The server's "anyOverridden" summarises the same flags; the
    // properties themselves decide what is sent.
    for (const auto& [name, property] : object.properties()) {
        (void)name;
        if (!is_overridden_property(property)) continue;
        out.push_back(property);
        // Only the copy gets the bit, so type 7 is sent as 0x80000007 while the loaded object
        // keeps 7.
        out.back().type |= kInheritedBit;
    }
}

cgi::content* discard_overrides(const cgi::pagepath& page,
                                const std::vector<std::string>& selection) {
    bulk_outcome_t outcome;
    tqlquery::Select& select = select_now(selection, ".$! > (" + discard_selector("! =1") + ")");

    std::vector<std::pair<Held, std::string>> details;
    std::vector<std::pair<Held, std::string>> children;
    for (const std::string& id : selection) {
        tqlquery::Object* check = select.find_result_opt(id);
        if (check == nullptr) {
            outcome.addWarning(id, "Lost check, probably deleted very recently.");
            continue;
        }
        if (!check->has("inherits") || check->is_null("inherits")) {
            outcome.addWarning(id,
                               "Not related to any NodeClass, no overridden setting to discard.");
            continue;
        }
        tqlquery::PropertyList overridden;
        collect_overridden(overridden, *check);
        std::vector<tqlquery::Object*> marked;
        collect_tagged_objects(marked, check, kUndoneMark);
        bool childSent = false;
        for (tqlquery::Object* object : marked) {
            // An object with something to inherit from goes back to it by an update; one without
            // is deleted.
            if (object->get_bool("hasInherits")) {
                tqlquery::PropertyList own;
                collect_overridden(own, *object);
                if (own.empty()) continue;
                send_held<tqlquery::Update>(children, id, object->id(), object->version(),
                                            std::move(own));
            } else {
                send_held<tqlquery::Delete>(children, id, object->id(), object->version());
            }
            childSent = true;
        }
        // Sent even with an empty property list when an object below changed, so that such a check
        // also has an entry in details to be counted.
        if (!overridden.empty() || childSent) {
            send_held<DetailUpdate>(details, id, id, check->version(), std::move(overridden));
        } else {
            outcome.addWarning(id, "No overridden setting to discard.");
        }
    }

    for (auto& [request, id] : details) {
        const int32_t status = session().await(*request);
        if (status == 0) {
            ++outcome.successCount;
            continue;
        }
        ++outcome.errorCount;
        const auto& messages = dynamic_cast<DetailUpdate&>(*request).messages();
        if (messages.empty()) continue;
        auto shown = messages.begin();
        // A leading "Updating:" line is skipped as a heading and the line after it is shown. A
        // heading alone gives no text, though the error is counted.
        if (shown->rfind("Updating:", 0) == 0) ++shown;
        if (shown != messages.end()) outcome.errors.emplace(id, *shown);
    }
    for (auto& [request, id] : children) {
        if (session().await(*request) != 0) outcome.addError(id, "Unknown error");
    }

    const int n = outcome.successCount;
    return outcome_report(outcome, "Discarding",
                          "Successfully discarded overridden settings for " + std::to_string(n) +
                              " check" + (n == 1 ? "" : "s"),
                          check_list_page(page));
}

}  // namespace nodeconfig
