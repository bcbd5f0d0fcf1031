// Which child classes a pattern step can reach, so that a handler's
// tqlChildrenHandlres lists only children worth looking at. Two halves:
// ordinary objects and template entries (steps with the template mark);
// each is a set of class numbers or "any class" (a step of class 13).
#pragma once

#include <cstdint>
#include <set>

#include "common/select_tree.h"

namespace tqlengine {

class ChildClassFilter {
  public:
    enum class Half { ordinary, templates };

    // Step marks read here.
    static constexpr int32_t kRecursiveStep = 1;
    static constexpr int32_t kTemplateStep = 8;

    // Adds the class the step names to its half; a recursive step also
    // adds its next and cond_next steps, which start at the same object or
    // look at the same children.
    void add(const tql::select_node_t& step);
    // Neither "any class" nor a class.
    bool isEmpty(Half half) const;
    bool contains(Half half, uint32_t classNumber) const;

  private:
    struct Classes {
        bool any = false;
        std::set<uint32_t> numbers;
    };
    const Classes& of(Half half) const { return half == Half::ordinary ? ordinary_ : templates_; }

    Classes ordinary_;
    Classes templates_;
};

}  // namespace tqlengine
