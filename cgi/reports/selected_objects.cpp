/*
 * Walks a select tree recursively, gathering chosen domains and nodes by id and chosen checks by
 * their path of sibling names.
 */
#include "cgi/reports/selected_objects.h"

void collect_selected_objects(const tqlquery::Object& object, const std::set<std::string>& chosen,
                              std::vector<std::string>& ids, SelectedCheckMap& checks,
                              std::list<std::string>& path) {
    const std::string& cls = object.className();
    if (cls == "Domain" || cls == "Node") {
        // An object that is not chosen is still descended into, since chosen ones may lie below
        // it.
        if (chosen.count(object.id()) != 0) ids.push_back(object.id());
        for (const auto& child : object.children())
            collect_selected_objects(*child, chosen, ids, checks, path);
    } else if (cls == "CheckGroup") {
        path.push_back(object.get_text("siblingName"));
        for (const auto& child : object.children())
            collect_selected_objects(*child, chosen, ids, checks, path);
        path.pop_back();
    } else if (cls == "Check") {
        // Its children are not visited, so the check works on a copy.
        std::list<std::string> own = path;
        own.push_back(object.get_text("siblingName"));
        // With check "C" in group "Disk" chosen on two nodes, both give the key {"Disk", "C"}; the
        // second is skipped before its label is read.
        if (chosen.count(object.id()) != 0 && checks.count(own) == 0) {
            std::string label = object.get_text("longLabel");
            checks.emplace(own, SelectedCheck{own, std::move(label), &object});
        }
    }
}
