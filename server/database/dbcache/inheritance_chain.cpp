/*
 * Loads the records of an object and its inheritance ancestors one level at a time, and turns
 * references inherited from a template inside a node class into references below the inheriting
 * node. Asking for a level runs loadNext until it exists; each run takes the next id from the
 * override or from the last record's `inherits` and finds the record through the id index.
 * Translation loads level 1 to learn the template's id, builds a handler chain for each side, and
 * descends from their common ancestor with findCorresponding. Both halves share the loaded levels,
 * so a new override also changes the template.
 */
#include "server/database/dbcache/inheritance_chain.h"

#include <algorithm>
#include <utility>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/property.h"
#include "server/database/dbcache/errors.h"
#include "server/database/dbcache/record_entries.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/index.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/parent_walk.h"

namespace dbcache {

namespace {

constexpr uint32_t kIdProperty = 0;
constexpr uint32_t kInherits = 59;
constexpr uint32_t kSiblingName = 52;
constexpr uint32_t kTag = 1600;
constexpr uint32_t kForAll = 3554;
constexpr uint32_t kIdIndex = 0;
constexpr int32_t kDebugCategory = 2;

// A missing record and an unreadable id both give the null id. The cycle test in loadNext then
// can't recognise level 0: with A inheriting B and B inheriting A, A is loaded again as level 2,
// and the walk ends when B comes up a second time.
mdb::NodeId idOfRecord(const mdb::ObjectBuffer& record) {
    if (!record.loaded()) return mdb::kNullNodeId;
    mdb::PropertyNodeId id(kIdProperty);
    try {
        id.load(record);
    } catch (const mdb::error_generic&) {
        return mdb::kNullNodeId;
    }
    return id.value;
}

bool isNodeOrNodeClassNode(uint32_t tqlClass) {
    return tqlClass == classid::Node || tqlClass == classid::NodeClassNodeConfig;
}

bool sameObject(const tqlengine::TqlObjectHandlerRef& a, const tqlengine::TqlObjectHandlerRef& b) {
    return a.get() == b.get() || a->id() == b->id();
}

const tql::property_t* valueOf(const tql::property_map& map, uint32_t property) {
    auto it = map.find(property);
    if (it == map.end() || !it->second || it->second->is_null) return nullptr;
    return it->second.get();
}

bool isTrue(const tql::property_map& map, uint32_t property) {
    auto* v = dynamic_cast<const tql::property_boolean_t*>(valueOf(map, property));
    return v != nullptr && v->value;
}

// The pointer leads into the map's own value, so it is good only while the map lives; null covers
// an absent, null or differently typed property.
const std::string* textOf(const tql::property_map& map, uint32_t property) {
    auto* v = dynamic_cast<const tql::property_string_t*>(valueOf(map, property));
    return v != nullptr ? &v->value : nullptr;
}

std::string idText(const tqlengine::TqlObjectHandler& h) { return tql::id_t::toString(h.id()); }

// An errors::tql of a translation, with the property named.
[[noreturn]] void rethrowNamed(const errors::tql& e, uint32_t property) {
    throw errors::tql(e.code(),
                      e.message() + " translating property " + tql::propertyName(property));
}

}  // namespace

uint32_t correspondingClass(uint32_t tqlClass) {
    switch (tqlClass) {
        case classid::NodeClassCheckGroupConfig:
            return classid::CheckGroup;
        case classid::NodeClassCheckConfig:
            return classid::Check;
        case classid::NodeClassCheckAccumulationConfig:
            return classid::CheckAccumulation;
        default:
            return tqlClass;
    }
}

InheritanceChain::InheritanceChain(mdb::ObjectRef ref, bool recoveryOnly)
    : ref_(ref), recoveryOnly_(recoveryOnly) {
    if (!ref.isNull()) own_ = mdb::ObjectBuffer::load(ref);
    level0_ = &own_;
    id0_ = idOfRecord(own_);
}

InheritanceChain::InheritanceChain(const mdb::ObjectBuffer& record, bool recoveryOnly)
    : ref_(record.loaded() ? record.ref : mdb::ObjectRef{}), recoveryOnly_(recoveryOnly) {
    level0_ = &record;
    id0_ = idOfRecord(record);
}

// A reference to a level above 0 stays good while more levels load, but setInheritsOverride
// destroys those records, so don't hold one across that call.
const mdb::ObjectBuffer& InheritanceChain::level(size_t a) {
    if (level0_ == nullptr) error::assertFail("Handles list empty");
    if (a == 0) return *level0_;
    while (a > upper_.size()) loadNext();
    return *upper_[a - 1].record;
}

bool InheritanceChain::hasInheritanceParent() {
    // The override is tested before the kept answer and never stored in it, so setting one takes
    // effect even after the stored `inherits` has been read.
    if (overrideSet_) return override_ != mdb::kNullNodeId;
    if (!hasParent_) {
        const mdb::ObjectBuffer& own = *level0_;
        bool named = false;
        if (own.loaded()) {
            mdb::PropertyNodeId inherits(kInherits);
            named = loadOptional(inherits, own) && inherits.value != mdb::kNullNodeId;
        }
        hasParent_ = named;
    }
    return *hasParent_;
}

void InheritanceChain::setInheritsOverride(mdb::NodeId id) {
    override_ = id;
    overrideSet_ = true;
    upper_.clear();
    // The override must already be in place here, because loadNext reads it while upper_ is empty.
    // If this load throws, the override stays set with no level above 0.
    if (id != mdb::kNullNodeId) level(1);
}

void InheritanceChain::noParent(const std::string& text) {
    log_message("No inheritance parent: " + text, 0);
    throw EInheritance("No inheritance parent: " + text);
}

void InheritanceChain::loadNext() {
    if (recoveryOnly_) {
        log_message("Attempted loading of inheritance parent on object " + mdb::toString(id0_) +
                        " loaded only for recovery",
                    0);
        throw EInheritance("No inheritance parent during recovery");
    }
    mdb::NodeId next;
    try {
        // The override replaces only the step from level 0 to level 1; from level 2 on, the id
        // comes from the last loaded record's `inherits`.
        if (upper_.empty() && overrideSet_) {
            next = override_;
        } else {
            const mdb::ObjectBuffer& last = upper_.empty() ? *level0_ : *upper_.back().record;
            if (!last.loaded()) throw mdb::error_nullobj("Inherits is null");
            mdb::PropertyNodeId inherits(kInherits);
            inherits.load(last);
            next = inherits.value;
        }
        if (next == mdb::kNullNodeId) throw mdb::error_nullobj("Inherits is null");
    } catch (const mdb::error_nullprop& e) {
        noParent(e.text());
    } catch (const mdb::error_nullobj& e) {
        noParent(e.text());
    }
    // A parent met before would start the same levels again.
    if (next == id0_ ||
        std::any_of(upper_.begin(), upper_.end(), [next](const Level& l) { return l.id == next; }))
        noParent("Inheritance cycle through " + mdb::toString(next));
    mdb::ObjectRef ref;
    try {
        ref = mdb::uniqueLookup(kIdIndex, next);
    } catch (const mdb::error_nomatch& e) {
        log_message("Error locating inheritance parent " + mdb::toString(next) + " to object " +
                        mdb::toString(id0_) + ": " + e.text(),
                    0);
        throw EInheritance("No parent: " + e.text());
    }
    // The level is appended only after lookup and load have succeeded, so a failure leaves the
    // chain as it was and a later request tries the same step again.
    upper_.push_back({std::make_unique<mdb::ObjectBuffer>(mdb::ObjectBuffer::load(ref)), next});
}

// Collects handlers upwards and reverses them, so front() is the node or node class and back() the
// object itself; a handler that is already a node gives a chain of one. A null handler raises the
// same error as a walk that reaches the top.
HandlerChain InheritanceChain::chainToNode(tqlengine::TqlObjectHandler* handler) {
    HandlerChain chain;
    if (handler == nullptr) throw ENotInNodeOrNodeClass();
    tqlengine::ParentWalk walk(*handler);
    for (;;) {
        chain.push_back(walk.ref());
        if (isNodeOrNodeClassNode(walk.current().classNumber())) break;
        if (!walk.up()) throw ENotInNodeOrNodeClass();
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// A child must fit by class first, then by name. For a template of class 70 tagged "cpu", a child
// of class 1 matches when its sibling name is "cpu", and a child of class 70 when its tag is. A
// template with kForAll true takes the fitting children whatever their names, and one with neither
// kForAll nor a tag takes none.
void InheritanceChain::findCorresponding(tqlengine::TqlObjectHandlerList& result,
                                         tqlengine::TqlObjectHandler& container,
                                         tqlengine::TqlObjectHandler& templateHandler) {
    uint32_t ownClass = templateHandler.classNumber();
    uint32_t mapped = correspondingClass(ownClass);
    tql::select_node_t step;
    step.class_ = mapped;
    step.wanted_properties = {kSiblingName, kTag, kForAll};
    tql::property_map templateValues;
    templateHandler.tqlEncode(step, templateValues);
    bool forAll = isTrue(templateValues, kForAll);
    const std::string* tag = textOf(templateValues, kTag);

    tqlengine::TqlObjectHandlerList children;
    container.tqlChildrenHandlres(children, step);
    for (tqlengine::TqlObjectHandlerRef& child : children) {
        uint32_t c = child->classNumber();
        if (c != mapped && c != ownClass) continue;
        bool corresponds = forAll;
        if (!corresponds && tag != nullptr) {
            tql::property_map childValues;
            child->tqlEncode(step, childValues);
            // A child that is itself a node-class object carries the tag.
            bool templateLike = correspondingClass(c) != c;
            const std::string* name = textOf(childValues, templateLike ? kTag : kSiblingName);
            corresponds = name != nullptr && *name == *tag;
        }
        if (corresponds) result.push_back(std::move(child));
    }
}

void InheritanceChain::translateReference(std::vector<mdb::NodeId>& result, mdb::NodeId y,
                                          const HandlerChain& inheriting,
                                          const HandlerChain& templateChain) {
    HandlerChain target;
    try {
        // The temporary from resolveId keeps the handler alive until the walk is done; the chain
        // then holds its own references. An id that resolves to no handler raises the same error
        // and is passed through unchanged.
        target = chainToNode(tqlengine::resolveId(mdb::toId(y)).get());
    } catch (const ENotInNodeOrNodeClass&) {
        result.push_back(y);
        return;
    }
    if (target.front()->classNumber() != classid::NodeClassNodeConfig) {
        result.push_back(y);
        return;
    }
    const std::string inheritingId = idText(*inheriting.back());
    if (!sameObject(target.front(), templateChain.front()))
        throw errors::tql(10, "Cross-nodeclass reference in " + inheritingId);
    // The last common ancestor of the target and the template, and its
    // counterpart on the inheriting side.
    size_t common = 1;
    // The first entries are already known to be equal, so counting starts at 1. With target N, G,
    // C2, template N, G, C1 and inheriting chain M, H, D, common ends at 2: the descent starts at
    // inheriting[1], which is H, and looks there for counterparts of C2. A reference to the
    // template itself leaves nothing to descend and gives inheriting[common - 1].
    while (common < target.size() && common < templateChain.size() &&
           sameObject(target[common], templateChain[common]))
        ++common;
    if (common - 1 >= inheriting.size())
        throw errors::tql(10, "Translation error in " + inheritingId);
    tqlengine::TqlObjectHandlerList candidates;
    candidates.push_back(inheriting[common - 1]);
    // Each pass replaces the candidates with their counterparts one level down, so a kForAll
    // template can fan out to several objects, and a level without a match leaves the result
    // empty. The callers treat empty differently: a single reference fails, a set just loses that
    // member.
    for (size_t e = common; e < target.size(); ++e) {
        tqlengine::TqlObjectHandlerList next;
        for (tqlengine::TqlObjectHandlerRef& candidate : candidates) {
            tqlengine::TqlObjectHandlerList found;
            findCorresponding(found, *candidate, *target[e]);
            for (tqlengine::TqlObjectHandlerRef& f : found) {
                bool known = std::any_of(next.begin(), next.end(),
                                         [&](const auto& n) { return sameObject(n, f); });
                if (!known) next.push_back(std::move(f));
            }
        }
        candidates = std::move(next);
    }
    for (const tqlengine::TqlObjectHandlerRef& c : candidates)
        result.push_back(mdb::toNodeId(c->id()));
}

bool InheritanceChain::translationChains(tqlengine::TqlObjectHandler& h, const std::string& what,
                                         HandlerChain& inheriting, HandlerChain& templates) {
    // Must come first: it fills upper_[0], which the next line reads, or raises EInheritance when
    // there is no parent.
    level(1);
    mdb::NodeId templateId = upper_[0].id;
    if (logEnabled(kDebugCategory))
        log_message(what + " in object " + idText(h) + ":" + tql::className(h.classNumber()) +
                        " inheriting from " + mdb::toString(templateId),
                    kDebugCategory);
    try {
        inheriting = chainToNode(&h);
        templates = chainToNode(tqlengine::resolveId(mdb::toId(templateId)).get());
    } catch (const ENotInNodeOrNodeClass&) {
        return false;
    }
    return true;
}

void InheritanceChain::translateNodeIdProperty(mdb::PropertyNodeId& value,
                                               tqlengine::TqlObjectHandler& h) {
    HandlerChain inheriting, templates;
    if (!translationChains(h, "Translating id " + mdb::toString(value.value), inheriting,
                           templates))
        return;
    try {
        std::vector<mdb::NodeId> found;
        translateReference(found, value.value, inheriting, templates);
        if (found.empty())
            throw errors::tql(10, "No object corresponding to " + mdb::toString(value.value));
        if (found.size() > 1)
            throw errors::tql(
                10, "More than one object corresponding to " + mdb::toString(value.value));
        // Written only once exactly one counterpart is known, so an error leaves the inherited id
        // in place.
        value.value = found.front();
    } catch (const errors::tql& e) {
        rethrowNamed(e, value.number);
    }
}

void InheritanceChain::translateNodeIdSetProperty(mdb::PropertyList<mdb::PropertyNodeId>& value,
                                                  tqlengine::TqlObjectHandler& h) {
    HandlerChain inheriting, templates;
    if (!translationChains(h, "Translating id set", inheriting, templates)) return;
    try {
        // Counterparts gather in a separate list that replaces the members at the end, so an error
        // on one member leaves the whole set unchanged. They keep the order in which they are
        // first met, and repeats are dropped: members giving {a, b} and {b, c} become a, b, c.
        std::vector<mdb::NodeId> translated;
        for (mdb::NodeId member : value.elements) {
            std::vector<mdb::NodeId> found;
            translateReference(found, member, inheriting, templates);
            for (mdb::NodeId f : found)
                if (std::find(translated.begin(), translated.end(), f) == translated.end())
                    translated.push_back(f);
        }
        value.elements = std::move(translated);
    } catch (const errors::tql& e) {
        rethrowNamed(e, value.number);
    }
}

}  // namespace dbcache
