#include "common/select_tree.h"

#include "common/errors.h"

namespace tql {

std::unique_ptr<select_node_t> select_node_t::create(uint32_t class_id, int32_t flags) {
    auto node = std::make_unique<select_node_t>();
    node->class_ = class_id;
    node->flags = flags;
    return node;
}

std::unique_ptr<select_node_t> select_node_t::createWithProperties(
    uint32_t class_id, const std::set<uint32_t>& properties, int32_t flags) {
    auto node = create(class_id, flags);
    node->wanted_properties = properties;
    return node;
}

std::unique_ptr<select_node_t> select_node_t::createWithWhere(uint32_t class_id,
                                                              const condition_list& where,
                                                              int32_t flags) {
    auto node = create(class_id, flags);
    node->where = where;
    return node;
}

select_node_list select_node_t::makeList(std::unique_ptr<select_node_t> first,
                                         std::unique_ptr<select_node_t> second) {
    select_node_list list;
    list.emplace_back(std::move(first));
    list.emplace_back(std::move(second));
    return list;
}

select_node_t* select_node_t::addNext(std::unique_ptr<select_node_t> node) {
    next.emplace_back(std::move(node));
    return this;
}

select_node_t* select_node_t::setNext(select_node_list nodes) {
    for (auto& node : nodes) next.push_back(std::move(node));
    return this;
}

std::unique_ptr<select_node_t> select_node_t::clone() const {
    auto node = std::make_unique<select_node_t>();
    node->class_ = class_;
    node->flags = flags;
    node->tag = tag;
    for (const auto& n : next) node->next.emplace_back(n->clone());
    for (const auto& n : cond_next) node->cond_next.emplace_back(n->clone());
    node->where = where;
    node->wanted_properties = wanted_properties;
    return node;
}

select_result_t::select_result_t(const select_result_t& other)
    : class_(other.class_),
      flags(other.flags),
      tags(other.tags),
      id(other.id),
      version(other.version),
      children(other.children),
      origin(other.origin) {
    for (const auto& [key, value] : other.properties) {
        if (!properties.emplace(key, value).second) error::assertFail("Could not insert property");
    }
}

select_result_t& select_result_t::operator=(const select_result_t& other) {
    if (this != &other) {
        select_result_t copy(other);
        *this = std::move(copy);
    }
    return *this;
}

const property_t& select_result_t::getProperty(uint32_t property_id) const {
    const property_t* p = findProperty(property_id);
    if (p == nullptr) {
        throw errors::tql(6, "Property " + propertyName(property_id) + " not found in class " +
                                 className(class_));
    }
    return *p;
}

const property_t* select_result_t::findProperty(uint32_t property_id) const {
    auto it = properties.find(property_id);
    return it == properties.end() ? nullptr : it->second.get();
}

bool operator==(const select_result_t& a, const select_result_t& b) {
    return a.class_ == b.class_ && a.flags == b.flags && a.tags == b.tags && a.id == b.id &&
           versionEqual(a.version, b.version) && a.properties == b.properties &&
           a.children == b.children && a.origin.domain_id == b.origin.domain_id &&
           a.origin.user_id == b.origin.user_id && a.origin.type == b.origin.type;
}

}  // namespace tql
