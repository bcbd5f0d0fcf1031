// Filling a property map (tql::property_map, one owned value per property
// id): what a handler's tqlEncode writes into and what a result node
// stores. Each insert function makes one value and enters it under its
// property id; when the map holds that id already, the map keeps its value
// and the new one is dropped. merge moves a whole map into another, the
// moved values replacing what stood under the same ids; presentValue reads
// one value of a known kind back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "common/property.h"

namespace tql {

namespace detail {
template <class T, class... Args>
void insertProperty(property_map& map, uint32_t id, bool isNull, int32_t modifiers,
                    Args&&... value) {
    auto p = std::make_unique<T>(id, std::forward<Args>(value)..., modifiers);
    p->is_null = isNull;
    map.try_emplace(id, std::move(p));
}
}  // namespace detail

void addStringProperty(property_map& map, uint32_t id, std::string text, int32_t modifiers = 0);
// A null text.
void addEmptyStringProperty(property_map& map, uint32_t id, int32_t modifiers = 0);
void insertObjectProperty(property_map& map, uint32_t id, const object_ref_t& ref,
                          int32_t modifiers = 0);
void insertNullObjectProperty(property_map& map, uint32_t id, int32_t modifiers = 0);
void insertObjectSetProperty(property_map& map, uint32_t id, const object_set_t& refs,
                             int32_t modifiers = 0);
void insertRealProperty(property_map& map, uint32_t id, double value, int32_t modifiers = 0);
// A null real (value 0).
void addNullRealProperty(property_map& map, uint32_t id, int32_t modifiers = 0);
void insertDateProperty(property_map& map, uint32_t id, int64_t value, int32_t modifiers = 0);
void insertBooleanProperty(property_map& map, uint32_t id, bool value, int32_t modifiers = 0);
void insertEnumValueProperty(property_map& map, uint32_t id, uint32_t value, uint32_t enumType,
                             int32_t modifiers = 0);
// A null enumeration value (value 0) of the type.
void insertEnumProperty(property_map& map, uint32_t id, uint32_t enumType, int32_t modifiers = 0);
void insertBlobProperty(property_map& map, uint32_t id, const blob_t& bytes, int32_t modifiers = 0);

// A 32-bit value of property_index_t, property_int_t or property_uint_t.
template <class T = property_index_t>
void insertIndexProperty(property_map& map, uint32_t id, typename T::value_type value,
                         int32_t modifiers = 0) {
    static_assert(std::is_same_v<T, property_index_t> || std::is_same_v<T, property_int_t> ||
                  std::is_same_v<T, property_uint_t>);
    detail::insertProperty<T>(map, id, false, modifiers, value);
}

// A null value (0) of property_action_t, property_date_t, property_index_t
// or property_uint_t.
template <class T = property_action_t>
void insertNullActionProperty(property_map& map, uint32_t id, int32_t modifiers = 0) {
    static_assert(std::is_same_v<T, property_action_t> || std::is_same_v<T, property_date_t> ||
                  std::is_same_v<T, property_index_t> || std::is_same_v<T, property_uint_t>);
    detail::insertProperty<T>(map, id, true, modifiers, typename T::value_type{});
}

// The value under id when the map holds one of kind T (any kind for
// property_t) that is not null; null otherwise.
template <class T>
const T* presentValue(const property_map& map, uint32_t id) {
    auto found = map.find(id);
    if (found == map.end() || !found->second || found->second->is_null) return nullptr;
    return dynamic_cast<const T*>(found->second.get());
}

// Moves every value of source into destination, in ascending id order; a
// value of destination under the same id is deleted first. source ends
// empty.
void merge(property_map& destination, property_map& source);

}  // namespace tql
