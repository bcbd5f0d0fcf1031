// The client's copy of one object of the object database, as a select or a
// stored-procedure call brings it back: its class, flags, numbers, id and
// version, its properties by name and its children (the further steps of
// the query). Pages read typed property values through the accessors, sort
// children by property values and turn objects back into messages to pass
// them to a call.
//
// Accessors look the name up first: an absent property is
// errors::objecterror "Property \"name\" not found in <class>" (for
// get_unsigned and get_real the name stands without quotes); a null value
// or one of another type raises the value codec's errors::tql (code 9).
// The _opt accessors give their default for an absent or null property.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "protocol/messages_object.h"

namespace errors {

// A property that an object does not have.
class objecterror : public error::MessageException {
  public:
    explicit objecterror(std::string message) : MessageException(std::move(message)) {}
};

}  // namespace errors

namespace tqlquery {

class Object;

// Sort keys over property values: a name and whether it sorts ascending.
// An object without the property sorts before the others when ascending,
// after them when descending; values compare with the relational "less"
// of their type (tql::compare), whose refusals pass.
class ObjectOrder {
  public:
    ObjectOrder() = default;
    ObjectOrder(std::string name, bool ascending) { addKey(std::move(name), ascending); }

    ObjectOrder& addKey(std::string name, bool ascending);
    // Whether a sorts before b; false when no key decides.
    bool operator()(const Object& a, const Object& b) const;
    // The class names first, then the keys.
    bool lessByClass(const Object& a, const Object& b) const;

  private:
    std::vector<std::pair<std::string, bool>> keys_;
};

ObjectOrder make_sort_order(std::string name, bool ascending);

class Object {
  public:
    // Of two properties of one name the first stays; the children are
    // built from the message's, recursively.
    explicit Object(const protocol::Object& message);
    ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // A message of the object: the numbers ascending, the properties in name
    // order, the children in list order.
    [[nodiscard]] std::unique_ptr<protocol::Object> toMessage() const;
    // The same object without its children.
    [[nodiscard]] std::unique_ptr<Object> clone() const;
    // The object with copies of its children at every depth, in the same
    // order; the copy shares nothing with the source. A failure on the way
    // frees what was copied and leaves the source as it was.
    [[nodiscard]] std::unique_ptr<Object> deepCopy() const;
    // Enters each property under its name, replacing one of that name.
    void set_properties(const std::vector<protocol::Property>& properties);
    // Drops the property of that name, if any (a form that must not offer it).
    void remove_property(const std::string& name) { properties_.erase(name); }
    // Replaces the version (a page that acts on the version a user saw).
    void set_version(const std::string& version) { version_ = version; }
    // A stable sort of the children by one key, by two in the order given, or
    // by an order of any keys. A refused comparison leaves them as they were.
    void sort_children(const std::pair<std::string, bool>& key);
    void sort_children(const std::pair<std::string, bool>& key,
                       const std::pair<std::string, bool>& second);
    void sort_children_by(const ObjectOrder& order);

    const std::string& className() const { return className_; }
    // 4: the session's user may not change the object.
    uint32_t flags() const { return flags_; }
    const std::set<uint32_t>& numbers() const { return numbers_; }
    const std::string& id() const { return id_; }
    const std::string& version() const { return version_; }
    const std::map<std::string, protocol::Property>& properties() const { return properties_; }
    // The map to rebuild in place (a class check filled from the checks it
    // stands for).
    std::map<std::string, protocol::Property>& mutable_properties() { return properties_; }
    const std::vector<std::unique_ptr<Object>>& children() const { return children_; }
    // The children to rearrange in place (pages that merge groups into
    // their parents).
    std::vector<std::unique_ptr<Object>>& mutable_children() { return children_; }

    // Whether the property exists (a null value counts).
    bool has(const std::string& name) const { return properties_.count(name) != 0; }
    bool is_null(const std::string& name) const;
    // Whether the object inherits the value instead of setting it (bit 31
    // of the type code).
    bool is_inherited(const std::string& name) const;
    // The property itself; absent: the quoted "not found" error.
    const protocol::Property& property(const std::string& name) const;

    bool get_bool(const std::string& name) const;
    bool get_bool_opt(const std::string& name, bool fallback) const;
    int32_t get_int(const std::string& name) const;
    uint32_t get_unsigned(const std::string& name) const;
    double get_real(const std::string& name) const;
    int64_t get_time(const std::string& name) const;
    std::string get_text(const std::string& name) const;
    std::string get_string_opt(const std::string& name, const std::string& fallback) const;
    // An unsigned, signed or real value as a number; the fallback for an
    // absent or null property and for every other type, enumerations
    // included.
    double get_number_opt(const std::string& name, double fallback) const;
    // A dotted object identifier (type 15).
    std::string get_string(const std::string& name) const;
    // The id of the referenced object.
    std::string get_object(const std::string& name) const;
    // The ids, replacing what out held.
    void get_objectset(const std::string& name, std::list<std::string>& out) const;
    void get_stringlist(const std::string& name, std::list<std::string>& out) const;
    // An enumeration of the given type code (0x10000 + its number).
    uint32_t get_enum(const std::string& name, uint32_t type) const;
    std::vector<uint8_t> get_blob(const std::string& name) const;
    void get_blob_opt(std::vector<uint8_t>& out, const std::string& name,
                      const std::vector<uint8_t>& fallback) const;

  private:
    Object() = default;
    const protocol::Property* find(const std::string& name) const;
    // The property, or the "not found" error with the name quoted or not.
    const protocol::Property& require(const std::string& name, bool quoted) const;

    std::string className_;
    uint32_t flags_ = 0;
    std::set<uint32_t> numbers_;
    std::string id_;
    std::string version_;
    std::map<std::string, protocol::Property> properties_;
    std::vector<std::unique_ptr<Object>> children_;
};

// Whether the object names any of its states: one of the properties
// "stateLabel0" to "stateLabel31".
bool has_state_labels(const Object& object);

}  // namespace tqlquery
