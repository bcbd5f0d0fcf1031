/*
 * Evaluates a select pattern against objects and builds the result trees. selectRoots finds a
 * handler for each root and starts the evaluation; select then sends each step to selectPlain or
 * selectRecursive, and both ask objectMatches whether the object itself fits. Child results are
 * attached on the way back up, so a node is made only once it is known to be needed. A null slot
 * means that nothing was found, and the counters in select_statistics are updated along the way.
 */
#include "server/database/tqlengine/select.h"

#include <utility>
#include <vector>

#include "common/errors.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/property_map.h"
#include "server/database/tqlengine/singleton_handler.h"
#include "server/database/tqlengine/update_watcher.h"

namespace tqlengine {

namespace {

// Property 2, the parent's identifier added to a root's node.
constexpr uint32_t kParentIdProperty = 2;
constexpr int32_t kParentIdModifiers = 0x80000;
// A failing value with this modifier can never come to match.
constexpr int32_t kFixedValue = 0x20000;

// The step's own tag and properties on a node it completes.
void complete(TqlObjectHandler& handler, const tql::select_node_t& step, ResultNode& node) {
    // A step without a tag adds nothing to the set, so a node merged from several steps carries
    // just the tags of those that have one.
    if (step.tag != kNoTag) node.tags.insert(step.tag);
    handler.tqlEncode(step, node.properties);
}

// Evaluates steps on the children the handler lists for each and hangs
// what they yield below node, made when the first child yields.
void followSteps(TqlObjectHandler& handler, const tql::select_node_t& step,
                 const tql::select_node_list& steps, ResultSlot& node) {
    // The node stays null until a child yields something, which is how selectPlain learns that no
    // step found anything. It has to exist before attachChild is called, since an included child
    // is hung on it directly.
    for (const auto& n : steps) {
        TqlObjectHandlerList children;
        handler.tqlChildrenHandlres(children, *n);
        for (TqlObjectHandlerRef& c : children) {
            ResultSlot r = select(*c, *n);
            if (!r) continue;
            if (!node) node = makeNode(handler, step);
            attachChild(node, *c, std::move(r));
        }
    }
}

ResultSlot selectPlain(TqlObjectHandler& handler, const tql::select_node_t& step) {
    if (objectMatches(handler, step) != kMatches) return nullptr;
    ResultSlot node;
    if (!step.next.empty()) {
        followSteps(handler, step, step.next, node);
        // With next steps that all came back empty, the object is dropped unless the step is
        // optional. The cond_next steps run after this test, so they can add to a node but cannot
        // rescue an object from being dropped.
        if (!node && (step.flags & kStepOptional) == 0) return nullptr;
        followSteps(handler, step, step.cond_next, node);
    }
    if (!node) node = makeNode(handler, step);
    // Properties are encoded last, so no encoding is spent on objects dropped above.
    complete(handler, step, *node);
    ++select_statistics.included;
    return node;
}

// One object of a recursive step's descent; the handler is held by the
// caller or by the parent frame's children.
struct RecursiveFrame {
    TqlObjectHandler* handler;
    ResultSlot result;
    ResultSlot node;
    TqlObjectHandlerList children;
    // Index of the child to enter next. The child whose answer is being attached is therefore the
    // one at nextChild - 1.
    size_t nextChild = 0;
};

// Walks depth first with one frame per matching object. enter either pushes a frame or leaves a
// finished answer in returned; haveReturn tells the frame on top that this answer belongs to its
// last entered child. The descent stops at an object that does not match, so nothing below it is
// visited for this step.
ResultSlot selectRecursive(TqlObjectHandler& top, const tql::select_node_t& step) {
    std::vector<RecursiveFrame> stack;
    ResultSlot returned;
    // The part of the step before the children: the next steps at the
    // same object, then the match. False when the object is done already
    // (its answer in returned).
    auto enter = [&](TqlObjectHandler& handler) {
        ++select_statistics.considered;
        ResultSlot result;
        // All next steps start at this same object, so their nodes can be spliced into one. This
        // happens before the match, so an object that fails the step still passes on what its next
        // steps found.
        for (const auto& n : step.next) splice(result, select(handler, *n));
        if (objectMatches(handler, step) != kMatches) {
            if (result) ++select_statistics.included;
            returned = std::move(result);
            return false;
        }
        RecursiveFrame frame{&handler, std::move(result), nullptr, {}, 0};
        handler.tqlChildrenHandlres(frame.children, step);
        stack.push_back(std::move(frame));
        return true;
    };
    if (!enter(top)) return returned;
    bool haveReturn = false;
    while (!stack.empty()) {
        RecursiveFrame& f = stack.back();
        if (haveReturn) {
            haveReturn = false;
            if (returned) {
                if (!f.node) f.node = makeNode(*f.handler, step);
                attachChild(f.node, *f.children[f.nextChild - 1], std::move(returned));
            }
        }
        if (f.nextChild < f.children.size()) {
            TqlObjectHandler& c = *f.children[f.nextChild++];
            // A pushed frame can move the stack's storage and leave f dangling, so the loop starts
            // over and fetches the top frame again.
            if (!enter(c)) haveReturn = true;
            continue;
        }
        TqlObjectHandler& h = *f.handler;
        bool made = true;
        // Without next steps, or with an optional step, each matching object gets a node.
        // Otherwise it gets one only when a child yielded: if A holds B and the next step finds
        // something only at B, B passes up that result alone, while A gets a node of its own with
        // B below it.
        if (step.next.empty() || (step.flags & kStepOptional) != 0) {
            if (!f.node) f.node = makeNode(h, step);
        } else if (!f.node) {
            made = false;
        }
        if (made) {
            complete(h, step, *f.node);
            // Joins the step's own node with what the next steps found at this object; where both
            // hold a property, the step's value wins. Afterwards f.result is set, which the
            // cond_next attachments below rely on.
            splice(f.result, std::move(f.node));
            for (TqlObjectHandlerRef& c : f.children)
                for (const auto& m : step.cond_next) attachChild(f.result, *c, select(*c, *m));
        }
        if (f.result) ++select_statistics.included;
        // The answer must leave the frame before pop_back destroys it. Once the last frame is
        // gone, returned holds the answer for the top object.
        returned = std::move(f.result);
        stack.pop_back();
        haveReturn = true;
    }
    return returned;
}

bool sameId(const tql::id_t& a, const tql::id_t& b) { return a == b; }

// The verdict on a condition on the identifier (property 0).
int idCondition(TqlObjectHandler& handler, const tql::condition_t& condition) {
    const tql::id_t own = handler.id();
    switch (condition.rel_op) {
        case tql::REL_EQ:
        case tql::REL_NE: {
            const auto* ref = dynamic_cast<const tql::property_object_t*>(condition.prop.get());
            if (ref == nullptr)
                throw errors::tql_incomparable("Type mismatch, object != type of " +
                                               tql::propertyName(0));
            bool same = sameId(ref->value.id, own);
            if (condition.rel_op == tql::REL_EQ ? !same : same) return kNeverMatches;
            return kMatches;
        }
        case tql::REL_IN: {
            const auto* set = dynamic_cast<const tql::property_object_set_t*>(condition.prop.get());
            if (set == nullptr)
                throw errors::tql_incomparable("Type mismatch, object set != type of " +
                                               tql::propertyName(0));
            // The set holds object references, so the bare identifier is wrapped in one with a
            // default origin for the lookup.
            tql::object_ref_t self{own, tql::origin_t{{}, {}, tql::DEFAULT_ORIGIN_TYPE}};
            return set->value.count(self) != 0 ? kMatches : kNeverMatches;
        }
        default:
            throw errors::tql_incomparable("");
    }
}

}  // namespace

ResultSlot select(TqlObjectHandler& handler, const tql::select_node_t& step) {
    if ((step.flags & kStepRecursive) != 0) return selectRecursive(handler, step);
    // Only plain steps are counted here; a recursive step counts each object it enters by itself.
    ++select_statistics.considered;
    return selectPlain(handler, step);
}

// The tests run from cheap to costly: class, template flag, then conditions, which need encoded
// properties. The first condition that fails decides the verdict, so a failing value followed by a
// missing property gives kValueFails, not kNeverMatches.
int objectMatches(TqlObjectHandler& handler, const tql::select_node_t& step) {
    ++select_statistics.object_matches;
    if (step.class_ != kAnyClass && step.class_ != handler.classNumber()) return kNeverMatches;
    bool templateObject = (handler.tqlFlags() & kTemplateObject) != 0;
    bool templateStep = (step.flags & kStepTemplates) != 0;
    if (templateObject != templateStep) return kNeverMatches;
    if (step.where.empty()) return kMatches;
    ++select_statistics.lengthy_matches;
    // Collects the properties named by all conditions, so that one tqlEncode call fetches them
    // together.
    tql::select_node_t wanted;
    wanted.class_ = kAnyClass;
    for (const tql::condition_t& c : step.where)
        if (c.prop) wanted.wanted_properties.insert(c.prop->name);
    tql::property_map values;
    handler.tqlEncode(wanted, values);
    for (const tql::condition_t& c : step.where) {
        int32_t verdict = kMatches;
        // The handler may judge a condition itself; true means that verdict is set and the encoded
        // values are not consulted for it.
        if (handler.evaluateCondition(verdict, c)) {
            if (verdict != kMatches) return verdict;
            continue;
        }
        // A condition without a value names no property to compare.
        if (!c.prop) throw errors::tql_incomparable("");
        auto it = values.find(c.prop->name);
        if (it != values.end() && it->second) {
            // The modifiers are those of the object's value, not the condition's. A failing value
            // with modifiers 0xA0000 has bit 0x20000 set and gives kNeverMatches; one with 0x80000
            // gives kValueFails.
            if (!it->second->compare(c.rel_op, *c.prop))
                return (it->second->modifiers & kFixedValue) != 0 ? kNeverMatches : kValueFails;
            continue;
        }
        if (c.prop->name != 0) return kNeverMatches;
        int verdictOnId = idCondition(handler, c);
        if (verdictOnId != kMatches) return verdictOnId;
    }
    return kMatches;
}

void selectRoots(ResultList& results, const std::set<tql::id_t>& roots,
                 const tql::select_node_t* pattern, int32_t subscriptionId, bool patch) {
    if (pattern == nullptr) return;
    // Registered before any root is evaluated, so a select that finds nothing now is still
    // watched.
    if (subscriptionId != 0) registerWatchedSelect(subscriptionId, roots, *pattern, patch);
    for (const tql::id_t& root : roots) {
        if (pattern->class_ < kClassCount) {
            if (TqlSingletonHandler* singleton = singleton_handlers(pattern->class_)) {
                // The root's identifier plays no part here: two roots give two results from the
                // same singleton, and no parent identifier is added.
                TqlObjectHandlerRef held = TqlObjectHandlerRef::acquire(singleton);
                if (ResultSlot r = select(*held, *pattern)) results.push_back(std::move(r));
                continue;
            }
        }
        TqlObjectHandlerRef handler = resolveId(root);
        if (!handler) continue;
        ResultSlot r = handler->selectFromRoot(*pattern);
        // The parent's identifier is added on request only, and not when the evaluation has
        // already entered property 2.
        if (r &&
            ((pattern->flags & kStepParentId) != 0 ||
             pattern->wanted_properties.count(kParentIdProperty) != 0) &&
            r->properties.count(kParentIdProperty) == 0) {
            if (TqlObjectHandlerRef parent = handler->tqlParentHandler()) {
                tql::insertObjectProperty(r->properties, kParentIdProperty,
                                          tql::object_ref_t{parent->id(), parent->tqlOrigin()},
                                          kParentIdModifiers);
            } else {
                tql::insertNullObjectProperty(r->properties, kParentIdProperty, kParentIdModifiers);
            }
        }
        if (r) results.push_back(std::move(r));
    }
}

}  // namespace tqlengine
