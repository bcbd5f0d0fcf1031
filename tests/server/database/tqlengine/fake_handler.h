// Small handler classes for the engine's and the object cache's tests: every
// abstract operation answered trivially, the reference hooks counted, the
// destruction recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/database/tqlengine/object_handler.h"

namespace tqltest {

// What a fake saw: hook calls in order ("addref", "release") and the tags
// of destroyed handlers.
struct Journal {
    std::vector<std::string> hooks;
    std::set<int> destroyed;
};

// Base is TqlObjectHandler or a class derived from it with the same
// constructor.
template <class Base>
class Fake : public Base {
  public:
    Fake(uint32_t classNumber, int tag, Journal* journal = nullptr)
        : Base(classNumber), tag_(tag), journal_(journal) {}
    ~Fake() override {
        if (journal_ != nullptr) journal_->destroyed.insert(tag_);
    }

    int tag() const { return tag_; }
    void setId(tql::id_t id) { id_ = std::move(id); }
    // Borrowed; the parent answer takes a reference to it.
    void setParent(tqlengine::TqlObjectHandler* parent) { parent_ = parent; }
    // Owned children, handed out with a reference each.
    void addChild(tqlengine::TqlObjectHandler* child) { children_.push_back(child); }
    // The classes of the steps tqlChildrenHandlres was asked with.
    const std::vector<uint32_t>& childQueries() const { return childQueries_; }
    int propagations() const { return propagations_; }

    tql::id_t id() const override { return id_; }
    tql::version_t tqlVersion() const override { return {}; }
    void tqlChildrenHandlres(tqlengine::TqlObjectHandlerList& out,
                             const tql::select_node_t& step) override {
        childQueries_.push_back(step.class_);
        for (tqlengine::TqlObjectHandler* c : children_)
            out.push_back(tqlengine::TqlObjectHandlerRef::acquire(c));
    }
    tqlengine::TqlObjectHandlerRef tqlParentHandler() override {
        return tqlengine::TqlObjectHandlerRef::acquire(parent_);
    }
    tql::origin_t tqlOrigin() override { return {}; }
    void tqlEncode(const tql::select_node_t&, tql::property_map&) override {}
    int32_t tqlCreate(const tql::id_t&, uint32_t, const tql::version_t&,
                      const tql::property_vector&, int32_t) override {
        return 0;
    }
    int32_t tqlUpdate(const tql::version_t&, const tql::version_t&, const tql::property_vector&,
                      int32_t) override {
        return 0;
    }
    void tqlDelete(const tql::version_t&, const tql::version_t&, int32_t) override {}
    void propagateToChildren(tqlengine::InheritanceContext& context) override {
        ++propagations_;
        Base::propagateToChildren(context);
    }
    void tqlAddRef() override {
        if (journal_ != nullptr) journal_->hooks.push_back("addref " + std::to_string(tag_));
    }
    void releaseHook() override {
        if (journal_ != nullptr) journal_->hooks.push_back("release " + std::to_string(tag_));
    }

  private:
    int tag_;
    Journal* journal_;
    tql::id_t id_;
    tqlengine::TqlObjectHandler* parent_ = nullptr;
    std::vector<tqlengine::TqlObjectHandler*> children_;
    std::vector<uint32_t> childQueries_;
    int propagations_ = 0;
};

using FakeHandler = Fake<tqlengine::TqlObjectHandler>;

}  // namespace tqltest
