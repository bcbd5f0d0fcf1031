// A tree of fake objects for the evaluation tests: handlers that answer
// from plain fields, list their children through the step's class filter,
// record what they are asked in one call log, and can be told to fail;
// and a resolver that resolves their identifiers and answers obviousMatches
// from a table of class indexes and identifier equalities.
//
// The tree owns its objects and gives their creation references back at
// once, so that every count is 0 whenever no evaluation holds a handler.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/property.h"
#include "server/database/tqlengine/child_class_filter.h"
#include "server/database/tqlengine/dont_delete.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/object_handler.h"
#include "server/database/tqlengine/update_watcher.h"

namespace tqltest {

class FakeTree;

class TreeObject : public tqlengine::TqlObjectHandler {
  public:
    // How a write of this object ends.
    enum class Outcome { done, refuse, fail };

    TreeObject(FakeTree& tree, uint32_t classNumber, tql::id_t id, uint32_t flags)
        : TqlObjectHandler(classNumber), tree_(tree), id_(std::move(id)), flags_(flags) {}

    TreeObject* parent = nullptr;
    std::vector<TreeObject*> children;
    tql::property_map properties;
    tql::version_t version;
    // Failures on demand: each throws errors::tql code 14.
    bool failEncode = false;
    bool failChildren = false;
    Outcome updateOutcome = Outcome::done;
    Outcome deleteOutcome = Outcome::done;
    int parentCalls = 0;
    // Replaces the key under the parent (to build an inconsistent tree).
    std::unique_ptr<tqlengine::TqlInternalId> internalIdOverride;

    void setInt(uint32_t property, int32_t value, int32_t modifiers = 0) {
        properties.insert_or_assign(property,
                                    tql::property_int_t::create(property, value, modifiers));
    }

    tql::id_t id() const override { return id_; }
    tql::version_t tqlVersion() const override { return version; }
    uint32_t tqlFlags() const override { return flags_; }
    tqlengine::TqlInternalId tqlInternalId() const override {
        if (internalIdOverride) return *internalIdOverride;
        return TqlObjectHandler::tqlInternalId();
    }
    void tqlChildrenHandlres(tqlengine::TqlObjectHandlerList& out,
                             const tql::select_node_t& step) override;
    tqlengine::TqlObjectHandlerRef tqlParentHandler() override {
        ++parentCalls;
        return tqlengine::TqlObjectHandlerRef::acquire(parent);
    }
    tql::origin_t tqlOrigin() override { return {{}, {}, 5}; }
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;
    int32_t tqlCreate(const tql::id_t& newId, uint32_t classNumber, const tql::version_t& version,
                      const tql::property_vector& values, int32_t flags) override;
    int32_t tqlUpdate(const tql::version_t& expected, const tql::version_t& version,
                      const tql::property_vector& updates, int32_t flags) override;
    void tqlDelete(const tql::version_t& expected, const tql::version_t& version,
                   int32_t flags) override;
    void afterUpdate() override;
    tqlengine::TqlIdResolver* obviousMatchResolver() override;
    void tqlAddRef() override {}
    void releaseHook() override {}

  private:
    void note(const std::string& what) const;
    void fail(const std::string& what) const {
        throw errors::tql(14, what + " failed at " + tql::id_t::toString(id_));
    }

    FakeTree& tree_;
    tql::id_t id_;
    uint32_t flags_;
};

class FakeResolver : public tqlengine::TqlIdResolver {
  public:
    explicit FakeResolver(FakeTree& tree) : tree_(tree) {}

    // Classes whose objects the resolver can list: every object of the
    // class in the tree, wherever it stands.
    std::map<uint32_t, std::vector<TreeObject*>> index;
    // An identifier condition (property 0, "=") is answered from the tree
    // as long as this is set.
    bool answersIdEquality = true;
    // Hands a null entry out (a broken index).
    bool supplyNull = false;
    // The steps asked about, in order: their tags, "^" for a step below a
    // recursive one.
    std::string asked;

    tqlengine::TqlObjectHandlerRef resolve(const tql::id_t& id) override;
    bool obviousMatches(tqlengine::TqlObjectHandlerList& out, const tql::id_t& root,
                        const tql::select_node_t& step, bool topLevel) override;
    void erase(tqlengine::TqlObjectHandler* handler, const tql::version_t& version) override;

  private:
    FakeTree& tree_;
};

class FakeTree {
  public:
    FakeTree() : resolver(*this) {}

    FakeResolver resolver;
    // Objects answer the resolver as their obvious-match resolver.
    bool useResolver = true;
    // What the objects were asked, when recording.
    bool recording = false;
    std::vector<std::string> calls;

    // A stored object with identifier 1.n (n counts from 1) below parent.
    TreeObject& add(TreeObject* parent, uint32_t classNumber, uint32_t flags = 0) {
        return addWithId(parent, classNumber, {1, static_cast<uint32_t>(objects_.size() + 1)},
                         flags);
    }
    TreeObject& addWithId(TreeObject* parent, uint32_t classNumber, tql::id_t id,
                          uint32_t flags = 0) {
        objects_.push_back(std::make_unique<TreeObject>(*this, classNumber, id, flags));
        TreeObject& o = *objects_.back();
        o.tqlRelease();  // the tree keeps no reference
        o.parent = parent;
        if (parent != nullptr) parent->children.push_back(&o);
        byId_[id] = &o;
        return o;
    }
    TreeObject* find(const tql::id_t& id) const {
        auto it = byId_.find(id);
        return it == byId_.end() ? nullptr : it->second;
    }
    void forgetId(const tql::id_t& id) { byId_.erase(id); }
    const std::vector<std::unique_ptr<TreeObject>>& objects() const { return objects_; }
    // The objects still referenced, as "id:count".
    std::string referenced() const {
        std::string out;
        for (const auto& o : objects_)
            if (o->refCount() != 0)
                out += tql::id_t::toString(o->id()) + ":" + std::to_string(o->refCount()) + " ";
        return out;
    }

  private:
    std::vector<std::unique_ptr<TreeObject>> objects_;
    std::map<tql::id_t, TreeObject*> byId_;
};

inline void TreeObject::note(const std::string& what) const {
    if (tree_.recording) tree_.calls.push_back(what + " " + tql::id_t::toString(id_));
}

inline void TreeObject::tqlChildrenHandlres(tqlengine::TqlObjectHandlerList& out,
                                            const tql::select_node_t& step) {
    note("children");
    if (failChildren) fail("children");
    tqlengine::ChildClassFilter filter;
    filter.add(step);
    for (TreeObject* c : children) {
        auto half = (c->tqlFlags() & tqlengine::kTemplateObject) != 0
                        ? tqlengine::ChildClassFilter::Half::templates
                        : tqlengine::ChildClassFilter::Half::ordinary;
        if (filter.contains(half, c->classNumber()))
            out.push_back(tqlengine::TqlObjectHandlerRef::acquire(c));
    }
}

inline void TreeObject::tqlEncode(const tql::select_node_t& step, tql::property_map& map) {
    note("encode");
    if (failEncode) fail("encode");
    for (uint32_t p : step.wanted_properties) {
        auto it = properties.find(p);
        if (it != properties.end()) map.try_emplace(p, it->second);
    }
}

inline int32_t TreeObject::tqlCreate(const tql::id_t& newId, uint32_t classNumber,
                                     const tql::version_t& stamp,
                                     const tql::property_vector& values, int32_t) {
    note("create under");
    TreeObject& child = tree_.addWithId(this, classNumber, newId);
    child.version = stamp;
    for (const auto& p : values) child.properties.insert_or_assign(p->name, p);
    // The first update of a new object is watched as its creation.
    child.takeReference();
    {
        tqlengine::TqlUpdateWatcher watch(&child, true);
        child.note("store");
    }
    child.tqlRelease();
    return 0;
}

inline int32_t TreeObject::tqlUpdate(const tql::version_t&, const tql::version_t& stamp,
                                     const tql::property_vector& updates, int32_t) {
    note("update");
    if (updateOutcome == Outcome::fail) fail("update");
    for (const auto& p : updates) properties.insert_or_assign(p->name, p);
    version = stamp;
    return 0;
}

inline void TreeObject::tqlDelete(const tql::version_t&, const tql::version_t&, int32_t) {
    note("delete");
    if (deleteOutcome == Outcome::refuse) throw errors::tql_dont_delete();
    if (deleteOutcome == Outcome::fail) fail("delete");
}

inline void TreeObject::afterUpdate() { note("afterUpdate"); }

inline tqlengine::TqlIdResolver* TreeObject::obviousMatchResolver() {
    if (!tree_.useResolver || (flags_ & tqlengine::kComputedObject) != 0) return nullptr;
    return &tree_.resolver;
}

inline tqlengine::TqlObjectHandlerRef FakeResolver::resolve(const tql::id_t& id) {
    return tqlengine::TqlObjectHandlerRef::acquire(tree_.find(id));
}

inline bool FakeResolver::obviousMatches(tqlengine::TqlObjectHandlerList& out, const tql::id_t&,
                                         const tql::select_node_t& step, bool topLevel) {
    asked += std::to_string(step.tag) + (topLevel ? " " : "^ ");
    if (supplyNull) {
        out.emplace_back(nullptr);
        return true;
    }
    if (answersIdEquality) {
        for (const tql::condition_t& c : step.where) {
            if (!c.prop || c.prop->name != 0 || c.rel_op != tql::REL_EQ) continue;
            const auto* ref = dynamic_cast<const tql::property_object_t*>(c.prop.get());
            if (ref == nullptr) continue;
            if (TreeObject* o = tree_.find(ref->value.id))
                out.push_back(tqlengine::TqlObjectHandlerRef::acquire(o));
            return true;
        }
    }
    auto it = index.find(step.class_);
    if (it == index.end()) return false;
    for (TreeObject* o : it->second) out.push_back(tqlengine::TqlObjectHandlerRef::acquire(o));
    return true;
}

inline void FakeResolver::erase(tqlengine::TqlObjectHandler* handler, const tql::version_t&) {
    if (tree_.recording) tree_.calls.push_back("erase " + tql::id_t::toString(handler->id()));
    tree_.forgetId(handler->id());
}

// Registers the tree's resolver as the only one for the fixture's life.
class TreeFixtureBase {
  public:
    TreeFixtureBase() {
        tqlengine::clearIdResolvers();
        tqlengine::registerIdResolver(&tree.resolver);
    }
    ~TreeFixtureBase() { tqlengine::clearIdResolvers(); }

    FakeTree tree;
};

// Builds pattern steps in one expression:
// Step(3).tag(1).next(Step(4).where(intIs(1000, 2))).take().
class Step {
  public:
    explicit Step(uint32_t classNumber, int32_t flags = 0)
        : step_(tql::select_node_t::create(classNumber, flags)) {}
    Step&& tag(int32_t t) && {
        step_->tag = t;
        return std::move(*this);
    }
    Step&& want(uint32_t property) && {
        step_->wanted_properties.insert(property);
        return std::move(*this);
    }
    Step&& where(tql::condition_t c) && {
        step_->where.push_back(std::move(c));
        return std::move(*this);
    }
    Step&& next(Step&& n) && {
        step_->next.emplace_back(std::move(n.step_));
        return std::move(*this);
    }
    Step&& cond(Step&& n) && {
        step_->cond_next.emplace_back(std::move(n.step_));
        return std::move(*this);
    }
    std::unique_ptr<tql::select_node_t> take() && { return std::move(step_); }

  private:
    std::unique_ptr<tql::select_node_t> step_;
};

inline tql::condition_t intIs(uint32_t property, int32_t value, int32_t relOp = tql::REL_EQ) {
    return {tql::property_int_t::create(property, value), relOp};
}

inline tql::condition_t idIs(const tql::id_t& id, int32_t relOp = tql::REL_EQ) {
    return {tql::property_object_t::create(0, tql::object_ref_t{id, {}}), relOp};
}

}  // namespace tqltest
