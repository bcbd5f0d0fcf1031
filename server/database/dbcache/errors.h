// The exceptions of the object model: a refused duplicate that names the
// object already holding the value, a node type without a class schema, a
// vanished object, and the two failures of inheritance.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors.h"
#include "common/identifiers.h"

namespace errors {

// Code 4: another object already holds the value; it carries that object's
// identifier.
class tql_exists : public tql {
  public:
    tql_exists(std::string message, ::tql::id_t existing);
    const ::tql::id_t& existing() const { return existing_; }

  private:
    ::tql::id_t existing_;
};

}  // namespace errors

namespace dbcache {

// An inheritance parent could not be reached: none named, not found, met
// twice, or not to be loaded during recovery.
class EInheritance : public error::MessageException {
  public:
    explicit EInheritance(std::string message) : MessageException(std::move(message)) {}
};

// A node type without a class schema (or above 88): the code is the node
// type.
class ENoSchema : public error::MessageException {
  public:
    explicit ENoSchema(int32_t nodeType)
        : MessageException("No schema found for nodetype " + std::to_string(nodeType)),
          nodeType_(nodeType) {}
    int32_t code() const { return nodeType_; }

  private:
    int32_t nodeType_;
};

// An object that was to be referred to no longer resolves.
class EDeleted : public error::MessageException {
  public:
    explicit EDeleted(const ::tql::id_t& id)
        : MessageException("Object " + ::tql::id_t::toString(id) + " was deleted") {}
};

// An object lies below neither a node nor a node class.
class ENotInNodeOrNodeClass : public error::Exception {
  public:
    std::string message() const override { return "ENotInNodeOrNodeClass"; }
};

}  // namespace dbcache
