// The pieces the node-class configuration pages share when they compare
// the checks on a class's nodes with the class's check configurations:
// equivalence sets (checks of one role on several nodes, with the class
// check they belong to), their display order, the classification of a
// set's checks against the class hierarchy, the order of class checks
// against checks, and the walks that tie class checks to their classes.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cgi/nodeclass/hierarchy.h"
#include "common/errors.h"
#include "common/text.h"

struct EquivSet {
    const tqlquery::Object* classCheck = nullptr;
    std::vector<const tqlquery::Object*> checks;
};
using EquivSetMap = std::map<std::string, EquivSet>;

// By the natural order of the labels: the first check's treeLabel, else
// the class check's, else "".
bool equivSetLabelLess(const EquivSet& a, const EquivSet& b);

// What the configuration page of a class knows about it.
struct ClassCheckContext {
    std::map<std::string, std::string> definingClass;  // class check id -> NodeClass id
    std::set<std::string> finalClassChecks;
    std::set<std::string> derivedClasses;  // below the class, not the class itself
    std::set<std::string> baseClasses;     // above the class, not the class itself
    std::string classId;
    bool countsValid = false;
    uint32_t expectedCount = 0;
    uint64_t nodeCount = 0;
    NodeClassHierarchy hierarchy;
    bool isArrayGroup = false;
};

// One line of the check list of the node-class overview.
struct ClassCheckEntry {
    const tqlquery::Object* classCheck = nullptr;
    std::string label;
    std::list<std::string> path;
    std::string tag;
    int32_t pageNumber = 2;
};

// Sets (never clears) the outputs: foreign when a check follows a class
// check of a class outside this class's line, or a final one of a base
// class; overridden when a derived class overrides it; baseClass the base
// class of the last check that follows one. Adds the trimmed tree labels.
// A check following a class check the context does not know means the
// page's selects disagree: error::EFatal "Lost class check".
template <class Iterator>
void classifyEquivSetChecks(bool& foreign, bool& overridden, std::string& baseClass,
                            std::set<std::string>& labels, Iterator first, Iterator last,
                            const ClassCheckContext& context) {
    for (; first != last; ++first) {
        const tqlquery::Object& check = **first;
        if (check.has("treeLabel")) labels.insert(trim(check.get_text("treeLabel"), ' '));
        if (!check.has("inherits") || check.is_null("inherits")) continue;
        const std::string inherited = check.get_object("inherits");
        const auto defining = context.definingClass.find(inherited);
        if (defining == context.definingClass.end()) throw error::EFatal("Lost class check");
        const std::string& owner = defining->second;
        if (owner == context.classId) continue;
        if (context.baseClasses.count(owner) != 0) {
            baseClass = owner;
            if (context.finalClassChecks.count(inherited) != 0) foreign = true;
        } else if (context.derivedClasses.count(owner) != 0) {
            overridden = true;
        } else {
            foreign = true;
        }
    }
}

// -1, 0 or 1: class names first (the class check's against "NodeClass" +
// the check's class + "Config"), then tag against siblingName.
int compareClassCheckToCheck(const tqlquery::Object& classCheck, const tqlquery::Object& check);

// Maps every object below a NodeClass to that class's id and collects the
// final ones.
void mapClassChecksToClasses(std::map<std::string, std::string>& definingClass,
                             std::set<std::string>& finalClassChecks,
                             const tqlquery::Object& object, const std::string& classId);

// The ids the subtree's "inherits" name, children first.
void collectInheritedIds(std::set<std::string>& out, const tqlquery::Object& object);
