// The requests the MIB importer makes of the object database, as an
// interface: selects by query path, creates, updates and deletes, each
// answered with the TQL result code. The importer's program speaks them
// over its client session; the tests put an object tree in memory behind
// them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mibparser {

// Type words of the client protocol for the values the importer stores.
constexpr uint32_t kTypeSignedInteger = 3;
constexpr uint32_t kTypeString = 6;
constexpr uint32_t kTypeBlob = 12;
constexpr uint32_t kTypeSnmpOid = 15;
constexpr uint32_t kTypeSnmpTypeEnum = 65544;  // the enumeration flag 65536 + enumeration 8
constexpr uint32_t kTypeObject = 7;

// One property of a create or update, or of a result object. Texts, OIDs
// in dotted form, object references and blobs are in text; numbers in number.
struct PropertyValue {
    std::string name;
    uint32_t type = kTypeString;
    std::string text;
    int64_t number = 0;
    bool null = false;

    static PropertyValue string(std::string name, std::string text, uint32_t type = kTypeString) {
        return {std::move(name), type, std::move(text), 0, false};
    }
    static PropertyValue integer(std::string name, uint32_t type, int64_t number) {
        return {std::move(name), type, {}, number, false};
    }
};
using PropertyList = std::vector<PropertyValue>;

// One object of a select's result, with the children that matched below it.
struct ResultObject {
    std::string id;
    std::string version;
    std::string className;
    PropertyList properties;
    std::vector<ResultObject> children;

    const PropertyValue* find(const std::string& name) const;
    // The text of a property; empty when it is absent or null.
    std::string text(const std::string& name) const;
    int64_t number(const std::string& name) const;
    // Sorts the children by a text property, ascending, as query results
    // sort texts (case folded, digit runs by value); stable, an absent
    // property first.
    void sortChildren(const std::string& property);
};

struct SelectResult {
    int32_t status = 0;
    // The root object when something matched.
    std::optional<ResultObject> root;
};

struct CreateResult {
    int32_t status = 0;
    std::string id;
};

class ObjectStore {
  public:
    virtual ~ObjectStore() = default;

    // A select of the path below root (the path's "." is root itself).
    virtual SelectResult select(const std::string& root, const std::string& path) = 0;
    // Several selects in flight together, answered in order.
    virtual std::vector<SelectResult> selectAll(const std::string& root,
                                                const std::vector<std::string>& paths);
    virtual CreateResult create(const std::string& parent, const std::string& className,
                                const PropertyList& properties) = 0;
    virtual int32_t update(const std::string& id, const std::string& version,
                           const PropertyList& properties) = 0;

    // A delete sent now and awaited later: its ticket.
    virtual std::size_t sendDelete(const std::string& id, const std::string& version) = 0;
    // The result code of a delete sent before.
    virtual int32_t awaitDelete(std::size_t ticket) = 0;
};

}  // namespace mibparser
