/*
 * Builds typed property values in a property map, with one thin function per type and form, and
 * merges two such maps. The insert functions all go through detail::insertProperty, which gets the
 * value type as template argument and then the map, the id, a flag for a missing value, the
 * modifiers and the value itself.
 */
#include "server/database/tqlengine/property_map.h"

namespace tql {

void addStringProperty(property_map& map, uint32_t id, std::string text, int32_t modifiers) {
    detail::insertProperty<property_string_t>(map, id, false, modifiers, std::move(text));
}

void addEmptyStringProperty(property_map& map, uint32_t id, int32_t modifiers) {
    // The flag is true here, which sets this apart from addStringProperty called with a text of
    // length 0.
    detail::insertProperty<property_string_t>(map, id, true, modifiers, std::string());
}

void insertObjectProperty(property_map& map, uint32_t id, const object_ref_t& ref,
                          int32_t modifiers) {
    detail::insertProperty<property_object_t>(map, id, false, modifiers, ref);
}

void insertNullObjectProperty(property_map& map, uint32_t id, int32_t modifiers) {
    detail::insertProperty<property_object_t>(map, id, true, modifiers, object_ref_t{});
}

void insertObjectSetProperty(property_map& map, uint32_t id, const object_set_t& refs,
                             int32_t modifiers) {
    detail::insertProperty<property_object_set_t>(map, id, false, modifiers, refs);
}

void insertRealProperty(property_map& map, uint32_t id, double value, int32_t modifiers) {
    detail::insertProperty<property_real_t>(map, id, false, modifiers, value);
}

void addNullRealProperty(property_map& map, uint32_t id, int32_t modifiers) {
    // The 0.0 only fills the value's place; the flag tells this property from a real zero.
    detail::insertProperty<property_real_t>(map, id, true, modifiers, 0.0);
}

void insertDateProperty(property_map& map, uint32_t id, int64_t value, int32_t modifiers) {
    detail::insertProperty<property_date_t>(map, id, false, modifiers, value);
}

void insertBooleanProperty(property_map& map, uint32_t id, bool value, int32_t modifiers) {
    detail::insertProperty<property_boolean_t>(map, id, false, modifiers, value);
}

void insertEnumValueProperty(property_map& map, uint32_t id, uint32_t value, uint32_t enumType,
                             int32_t modifiers) {
    detail::insertProperty<property_enum_t>(map, id, false, modifiers, value, enumType);
}

void insertEnumProperty(property_map& map, uint32_t id, uint32_t enumType, int32_t modifiers) {
    // Even without a value the property carries its enumeration type; the 0 is a filler.
    detail::insertProperty<property_enum_t>(map, id, true, modifiers, 0u, enumType);
}

void insertBlobProperty(property_map& map, uint32_t id, const blob_t& bytes, int32_t modifiers) {
    detail::insertProperty<property_blob_t>(map, id, false, modifiers, bytes);
}

void merge(property_map& destination, property_map& source) {
    // On a duplicate id the source wins: merging {2: c, 3: d} into {1: a, 2: b} gives {1: a, 2: c,
    // 3: d}. The values are moved out, so the source is emptied afterwards, and the two maps must
    // be different objects.
    for (auto& [id, value] : source) destination.insert_or_assign(id, std::move(value));
    source.clear();
}

}  // namespace tql
