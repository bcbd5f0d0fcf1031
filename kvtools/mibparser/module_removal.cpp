/*
 * Deletes the MIB modules that no check depends on, then the MIB objects that belonged to no
 * remaining module. Three selections supply modules, objects and checks; Removal joins them by
 * object id and snmpId, counts references from checks upwards through the OID tree, and decides
 * which modules must stay for the referenced objects. The order is fixed: objects are entered
 * first, memberships and references are matched against them, and only then are modules attributed
 * and deletes sent.
 */
#include "kvtools/mibparser/module_removal.h"

#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <vector>

#include "common/errors.h"

namespace mibparser {

const char* const kModulesPath = ". > MibModule$[name] > MibModuleObject[snmpId]";
const char* const kObjectsPath = ". > MibObject[snmpId]";
// Groups below "snmpchecks" and checks both carry mibObject, and a reference from either counts.
const char* const kChecksPath =
    "Domain* > Node[longLabel] > CheckGroup{siblingName=\"snmpchecks\"} > CheckGroup*[mibObject] "
    "> Check[mibObject, active]";

namespace {

struct MibObjectUsage {
    std::string id;
    std::string snmpId;
    std::set<std::string> modules;
    // For an ancestor this counts the stored objects directly below it that became referenced,
    // plus checks naming it itself. Two checks on one column and one on another give the columns 2
    // and 1, and their row 2.
    uint32_t references = 0;
    std::string firstReferrer;
};

class Removal {
  public:
    Removal(std::ostream& errors) : errors_(errors) {}

    void addObjects(const ResultObject& root) {
        for (const ResultObject& child : root.children) {
            auto usage = std::make_unique<MibObjectUsage>();
            usage->id = child.id;
            usage->snmpId = child.text("snmpId");
            MibObjectUsage* u = usage.get();
            // The snmpId entry is made only if the id was new; otherwise usage may already be
            // destroyed and u would dangle. When two objects share an snmpId, the first keeps the
            // entry and receives the memberships.
            if (usageById_.emplace(child.id, std::move(usage)).second)
                usageBySnmpId_.emplace(u->snmpId, u);
        }
    }

    void addMemberships(const ResultObject& root) {
        for (const ResultObject& module : root.children) {
            for (const ResultObject& member : module.children) {
                const std::string snmpId = member.text("snmpId");
                auto it = usageBySnmpId_.find(snmpId);
                if (it == usageBySnmpId_.end())
                    errors_ << "Dangling reference: " << snmpId << std::endl;
                else
                    it->second->modules.insert(module.id);
            }
        }
    }

    void countCheckReferences(const ResultObject& object, const std::string& referrer) {
        if (object.find("mibObject")) {
            const std::string id = object.text("mibObject");
            auto it = usageById_.find(id);
            if (it == usageById_.end())
                errors_ << "Dangling reference: " << id << std::endl;
            else
                addReference(*it->second, referrer);
        }
        std::string childReferrer = referrer;
        if (object.className == "Node") {
            // Everything below a Node is charged to that Node's id; the label is kept for
            // referrerLabel().
            nodeLabels_.emplace(object.id, object.text("longLabel"));
            childReferrer = object.id;
        }
        for (const ResultObject& child : object.children)
            countCheckReferences(child, childReferrer);
    }

    // An object and all its stored ancestors count as referenced; the walk
    // upwards stops at the first ancestor already referenced.
    void addReference(MibObjectUsage& usage, const std::string& referrer) {
        if (usage.firstReferrer.empty()) usage.firstReferrer = referrer;
        // Ancestors were marked when the count left zero, so a repeated reference has no need to
        // climb again.
        if (usage.references++ != 0) return;
        std::string prefix = usage.snmpId;
        for (;;) {
            const std::size_t dot = prefix.rfind('.');
            if (dot == std::string::npos) return;
            prefix.resize(dot);
            auto it = usageBySnmpId_.find(prefix);
            if (it != usageBySnmpId_.end()) {
                addReference(*it->second, referrer);
                return;
            }
        }
    }

    void attributeUsedModules() {
        // Objects with a single module come first because they leave no choice. If X is in modules
        // 12 and 15 and Y only in 15, Y marks 15 and X is then covered; in one mixed pass X could
        // mark 12 as well and keep it needlessly.
        for (const auto& [snmpId, usage] : usageBySnmpId_)
            if (usage->references != 0 && usage->modules.size() == 1)
                markUsed(*usage->modules.begin(), usage->firstReferrer);
        for (const auto& [snmpId, usage] : usageBySnmpId_) {
            if (usage->references == 0 || usage->modules.size() <= 1) continue;
            bool kept = false;
            for (const std::string& m : usage->modules)
                if (usedModules_.count(m)) kept = true;
            // With none of its modules kept so far, the object keeps the one whose id sorts first.
            // Later objects in this pass see that mark.
            if (!kept) markUsed(*usage->modules.begin(), usage->firstReferrer);
        }
    }

    void markUsed(const std::string& module, const std::string& referrer) {
        // emplace() leaves an existing entry alone, so the first referrer stays the one shown, and
        // the number counts the objects attributed to the module.
        auto [it, inserted] = usedModules_.emplace(module, std::make_pair(referrer, 0u));
        ++it->second.second;
    }

    bool used(const std::string& module) const { return usedModules_.count(module) != 0; }
    std::string referrerLabel(const std::string& module) const {
        auto it = usedModules_.find(module);
        if (it == usedModules_.end()) return {};
        auto label = nodeLabels_.find(it->second.first);
        return label == nodeLabels_.end() ? std::string() : label->second;
    }
    const MibObjectUsage* usage(const std::string& id) const {
        auto it = usageById_.find(id);
        return it == usageById_.end() ? nullptr : it->second.get();
    }

  private:
    std::ostream& errors_;
    std::map<std::string, std::unique_ptr<MibObjectUsage>> usageById_;
    std::map<std::string, MibObjectUsage*> usageBySnmpId_;
    std::map<std::string, std::string> nodeLabels_;
    std::map<std::string, std::pair<std::string, uint32_t>> usedModules_;
};

}  // namespace

void removeUnusedModules(ObjectStore& store, const std::string& rootId, std::ostream& out,
                         std::ostream& errors) {
    out << "Removing all unused MIB modules. "
        << "Processing may take a while..." << std::endl
        << std::endl;
    std::vector<SelectResult> results =
        store.selectAll(rootId, {kModulesPath, kObjectsPath, kChecksPath});
    // All three results are checked before anything is deleted: a failed selection of checks would
    // otherwise make used modules look unused.
    for (const SelectResult& r : results)
        if (r.status != 0) throw errors::tql(r.status, tql::errorText(r.status));
    // The results are read in the order in which the paths were passed.
    std::optional<ResultObject>& modules = results[0].root;
    const std::optional<ResultObject>& objects = results[1].root;
    const std::optional<ResultObject>& checks = results[2].root;

    Removal removal(errors);
    if (objects) removal.addObjects(*objects);
    if (modules) removal.addMemberships(*modules);
    if (checks) removal.countCheckReferences(*checks, std::string());
    removal.attributeUsedModules();

    std::vector<std::size_t> pendingDeletes;
    std::set<std::string> unusedModules;
    if (modules) {
        modules->sortChildren("name");
        out << "Currently imported MIB modules: " << std::endl << std::endl;
        std::size_t removed = 0;
        for (const ResultObject& module : modules->children) {
            out << module.text("name");
            if (!removal.used(module.id)) {
                out << ": unused";
                unusedModules.insert(module.id);
                pendingDeletes.push_back(store.sendDelete(module.id, module.version));
                ++removed;
            } else {
                out << ": in use by " << removal.referrerLabel(module.id);
            }
            out << std::endl;
        }
        out << "Removed a total of " << removed << " MIB modules." << std::endl;
    }
    if (objects) {
        for (const ResultObject& object : objects->children) {
            const MibObjectUsage* u = removal.usage(object.id);
            // The length is in characters, so short roots such as "1" and "1.3" are kept, while
            // "1.3.6" with five goes on to the test.
            if (!u || u->snmpId.size() <= 3) continue;
            // One remaining module is enough to keep a shared object. An object listed in no
            // module passes this test too.
            bool allUnused = true;
            for (const std::string& m : u->modules)
                if (!unusedModules.count(m)) allUnused = false;
            if (!allUnused) continue;
            // Each referenced object with a module has had one of its modules kept, so only a
            // referenced object without any recorded module gets here; it is reported and stays.
            if (u->references != 0)
                out << "About to delete referred obj: " << u->snmpId << std::endl;
            else
                pendingDeletes.push_back(store.sendDelete(object.id, object.version));
        }
    }
    // The answers are collected after all deletes are sent. A refused delete is printed and does
    // not stop the others.
    for (std::size_t ticket : pendingDeletes) {
        const int32_t code = store.awaitDelete(ticket);
        if (code != 0) out << "Error: " << tql::errorText(code) << std::endl;
    }
}

}  // namespace mibparser
