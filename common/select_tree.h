// Select trees and their results.
//
// A select is a tree of pattern nodes: each names an object class, the
// properties to fetch and the conditions the objects must meet, and lists
// the nodes to follow from every match to related objects. The database
// answers with a tree of result nodes, one per object found. These types
// only carry the trees (the query engine gives the marks, tags and
// cond_next their meaning); every node owns its children, conditions and
// values, and copies are deep.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "common/deep_ptr.h"
#include "common/identifiers.h"
#include "common/property.h"

namespace tql {

struct select_node_t;
using select_node_list = std::vector<deep_ptr<select_node_t>>;
using condition_list = std::vector<condition_t>;

struct select_node_t {
    uint32_t class_ = 0;
    // Marks: bit 0 "*", bit 1 "!", bit 2 "$", bit 3 "#".
    int32_t flags = 0;
    // The requester's number for this node; -1 when none.
    int32_t tag = -1;
    // Patterns applied to the objects related to each match (alternatives).
    select_node_list next;
    // A second list of follow-on patterns, kept apart from next.
    select_node_list cond_next;
    // All must hold.
    condition_list where;
    std::set<uint32_t> wanted_properties;

    static std::unique_ptr<select_node_t> create(uint32_t class_id, int32_t flags);
    static std::unique_ptr<select_node_t> createWithProperties(uint32_t class_id,
                                                               const std::set<uint32_t>& properties,
                                                               int32_t flags);
    static std::unique_ptr<select_node_t> createWithWhere(uint32_t class_id,
                                                          const condition_list& where,
                                                          int32_t flags);
    // Two nodes in that order, for setNext.
    static select_node_list makeList(std::unique_ptr<select_node_t> first,
                                     std::unique_ptr<select_node_t> second);

    // Appends node to next; returns this node so that calls chain.
    select_node_t* addNext(std::unique_ptr<select_node_t> node);
    // next takes the nodes of the list in order.
    select_node_t* setNext(select_node_list nodes);

    // The whole tree below this node, every value cloned.
    std::unique_ptr<select_node_t> clone() const;

    friend bool operator==(const select_node_t&, const select_node_t&) = default;
};

struct select_result_t;
using select_result_list = std::vector<deep_ptr<select_result_t>>;

// Origin type of a result nobody set.
constexpr int32_t DEFAULT_ORIGIN_TYPE = 37;

struct select_result_t {
    uint32_t class_ = 0;
    int32_t flags = 0;
    std::set<uint32_t> tags;
    id_t id;
    version_t version;
    property_map properties;
    select_result_list children;
    origin_t origin{{}, {}, DEFAULT_ORIGIN_TYPE};

    select_result_t() = default;
    // Deep: every value cloned, every child copied.
    select_result_t(const select_result_t& other);
    select_result_t& operator=(const select_result_t& other);
    select_result_t(select_result_t&&) = default;
    select_result_t& operator=(select_result_t&&) = default;

    // The value of a fetched property; a missing one is errors::tql code 6
    // "Property <name> not found in class <class>".
    const property_t& getProperty(uint32_t property_id) const;
    // The value, or null when the object has no such property (a null
    // value is returned as a value with is_null set).
    const property_t* findProperty(uint32_t property_id) const;

    friend bool operator==(const select_result_t& a, const select_result_t& b);
};

}  // namespace tql
