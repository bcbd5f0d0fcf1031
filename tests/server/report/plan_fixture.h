// Plan trees as a select answers them, built by the tests.
#pragma once

#include <memory>
#include <string>

#include "common/class_names.h"
#include "common/property.h"
#include "common/select_tree.h"

namespace reporttest {

using Result = std::unique_ptr<tql::select_result_t>;

// Builds plan trees in memory: object makes a node of a class, add hangs it below a parent, and
// addPlanner and addEvent use both for named planners and their events. A tree is filled from the
// top down, since each call needs its parent.
inline Result object(uint32_t classId) {
    auto r = std::make_unique<tql::select_result_t>();
    r->class_ = classId;
    return r;
}

inline tql::select_result_t& add(tql::select_result_t& parent, Result child) {
    parent.children.emplace_back(std::move(child));
    return *parent.children.back();
}

inline tql::select_result_t& addPlanner(tql::select_result_t& parent, uint32_t classId,
                                        const std::string& name) {
    auto& p = add(parent, object(classId));
    p.properties[51] = tql::property_ptr(tql::property_string_t::create(51, name));
    return p;
}

// Both times are in seconds: 8 * 3600 and 9 * 3600 in a day planner mean 08:00 to 17:00.
inline void addEvent(tql::select_result_t& planner, int64_t start, int64_t duration,
                     bool active = true) {
    auto& e = add(planner, object(classid::Event));
    e.properties[305] = tql::property_ptr(tql::property_date_t::create(305, start));
    e.properties[306] = tql::property_ptr(tql::property_date_t::create(306, duration));
    e.properties[502] = tql::property_ptr(tql::property_boolean_t::create(502, active));
}

}  // namespace reporttest
