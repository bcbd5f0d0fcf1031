/*
 * Builds the table of class schemas and settles which properties can be inherited.
 * initClassSchemas registers what the factories make and then calls finalizeSchemas, which has to
 * come after the last registration because it compares classes with one another. Apart from that,
 * a set of excluded property numbers and its switch sit in one shared static; the set is filled
 * during initialisation, and excludedFromInheritance heeds it only while the switch is on.
 */
#include "server/database/dbcache/schema_init.h"

#include <algorithm>
#include <vector>

#include "common/errors.h"
#include "common/property.h"
#include "server/database/dbcache/abort_hook.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/transaction_lists.h"
#include "server/database/mdb/storage.h"

namespace dbcache {

namespace {

constexpr uint32_t kInherits = 59;

// The properties excluded from inheritance, as ranges of numbers.
struct ExclusionRange {
    uint32_t first;
    uint32_t last;
};
constexpr ExclusionRange kExclusions[] = {
    {203, 203}, {205, 206}, {326, 326}, {400, 403},   {501, 506},   {510, 512},
    {515, 516}, {524, 524}, {536, 536}, {2100, 2100}, {2700, 2731},
};

struct Exclusions {
    std::set<uint32_t> numbers;
    bool on = false;
};

// Constructed on the first call, so the accessors also work before initClassSchemas; the set is
// then still empty and the switch off.
Exclusions& exclusions() {
    static Exclusions e;
    return e;
}

void fillExclusions() {
    std::set<uint32_t>& numbers = exclusions().numbers;
    // Both bounds are included: {400, 403} adds 400, 401, 402 and 403, and {203, 203} adds 203
    // alone.
    for (const ExclusionRange& r : kExclusions)
        for (uint32_t n = r.first; n <= r.last; ++n) numbers.insert(n);
}

const PropertyEntry* inheritsEntry(const NodetypeSchema& schema) {
    const std::vector<PropertyEntry>& table = schema.properties();
    // The binary search needs the table sorted by number, with the kAllSubtypes entry last within
    // its number, since entries for single subtypes compare as smaller.
    auto at = std::lower_bound(
        table.begin(), table.end(), kInherits, [](const PropertyEntry& e, uint32_t n) {
            return e.number < n || (e.number == n && e.subtype != kAllSubtypes);
        });
    // The search may also stop at a higher number or at the end; either way the class has no
    // inherits entry that covers every subtype.
    if (at == table.end() || at->number != kInherits || at->subtype != kAllSubtypes) return nullptr;
    return &*at;
}

// Every inheritable property of from must stand in target for every
// subtype; both tables are walked together in number order.
void checkInheritable(const NodetypeSchema& from, const NodetypeSchema& target) {
    const std::vector<PropertyEntry>& theirs = target.properties();
    size_t j = 0;
    for (const PropertyEntry& e : from.properties()) {
        if (e.schema->has(pflag::noInherit)) continue;
        while (j < theirs.size() && theirs[j].number < e.number) ++j;
        // Steps over entries that cover a single subtype only. If none for all subtypes follows, j
        // lands on another number or the end, and the test below throws.
        while (j < theirs.size() && theirs[j].number == e.number &&
               theirs[j].subtype != kAllSubtypes)
            ++j;
        if (j == theirs.size() || theirs[j].number != e.number)
            throw error::EFatal("The class " + tql::className(from.tqlClass()) +
                                " has inheritable property " + tql::propertyName(e.number) +
                                " which is not present in class " +
                                tql::className(target.tqlClass()));
    }
}

}  // namespace

void finalizeSchemas() {
    for (node_type_t c = 0; c < kNodetypeCount; ++c) {
        NodetypeSchema* from = nodetypeSchema(c);
        if (from == nullptr) continue;
        const PropertyEntry* inherits = inheritsEntry(*from);
        if (inherits == nullptr) {
            for (const PropertyEntry& e : from->properties()) e.schema->addFlags(pflag::noInherit);
            continue;
        }
        auto* targets = dynamic_cast<const ReferenceTargets*>(inherits->schema);
        // An inherits schema that lists no target classes leaves nothing to compare.
        if (targets == nullptr) continue;
        const std::set<uint32_t>& classes = targets->allowedClasses();
        for (node_type_t d = 0; d < kNodetypeCount; ++d) {
            NodetypeSchema* target = nodetypeSchema(d);
            // A class trivially has its own properties, so inheriting within the same class needs
            // no check.
            if (target == nullptr || target == from) continue;
            if (classes.count(target->tqlClass()) != 0) checkInheritable(*from, *target);
        }
    }
}

void initClassSchemas(std::span<const ClassFactory> factories) {
    mdb::setAbortHook(transactionAborted);
    mdb::setCommitHook(transactionCommitted);
    fillExclusions();
    for (ClassFactory make : factories) registerNodetype(make());
    finalizeSchemas();
    // Reached only if every factory and the finalising succeeded, as an exception from them leaves
    // before this.
    mdb::setObjectHook(assertNotCached);
}

const std::set<uint32_t>& inheritanceExclusions() { return exclusions().numbers; }

void setInheritanceExclusion(bool on) { exclusions().on = on; }

bool inheritanceExclusionOn() { return exclusions().on; }

bool excludedFromInheritance(uint32_t property) {
    const Exclusions& e = exclusions();
    // With the set filled and the switch on, 203 is excluded and 204 is not; with the switch off
    // neither is.
    return e.on && e.numbers.count(property) != 0;
}

}  // namespace dbcache
