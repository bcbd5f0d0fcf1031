// The only part of the MIB importer that reads or writes MIB data: module
// lookups, module, identifier, type and object stores, each a "create or
// update" (an object whose key exists under the same parent is updated in
// place), with caches so that a name or OID is asked of the server once.
// Every lookup that finds nothing and every TQL error is an
// errors::db_anomaly.
//
// Stored objects (class, parent, key, properties in sending order):
//   MibModule        rootId           name     name
//   MibModuleObject  its MibModule    name     name, snmpId
//   MibModuleType    its MibModule    name     name, snmpType, displayHint
//   MibTypeEnum      type or object   value    value, text
//   MibObject        rootId           snmpId   snmpId, name, snmpType, displayHint,
//                                              description, unit, containingTable
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/units.h"
#include "kvtools/mibparser/object_store.h"
#include "kvtools/mibparser/smi_types.h"
#include "server/snmp/wire/obj_id.h"

namespace mibparser {

class Database;

// Descriptions longer than this many bytes (what a string value of the
// client protocol holds) are cut to it, the last three characters "...";
// the cut falls before a character that would be split.
constexpr std::size_t kMaxDescription = 1024;

// The key filters of a select for one object, as the text between braces.
std::string nameFilter(const std::string& name);
std::string snmpIdFilter(const ObjId& oid);
std::string valueFilter(int32_t value);

// One module's object id and what it defines or imports, as far as known.
class ModuleHandle {
  public:
    ModuleHandle(Database& database, std::string id, std::string name)
        : database_(database), id_(std::move(id)), name_(std::move(name)) {}

    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    void setId(std::string id) { id_ = std::move(id); }

    // From the cache, else the module's stored MibModuleObject of the name.
    ObjId resolveIdentifier(const std::string& name);
    // From the cache, else the module's stored MibModuleType of the name.
    TypeRecord resolveType(const std::string& name);
    void defineIdentifier(const std::string& name, const ObjId& oid);
    void defineType(const std::string& name, const TypeRecord& type);

  private:
    Database& database_;
    std::string id_;
    std::string name_;
    std::map<std::string, ObjId> identifiers_;
    std::map<std::string, TypeRecord> types_;
};

struct MibObjectRecord {
    explicit MibObjectRecord(ObjId oid) : snmpId(std::move(oid)) {}

    std::string id;
    ObjId snmpId;
    std::string name;
    TypeRecord type;
    std::string description;
    units::Unit unit;
    ObjId containingTable;
};

class Database {
  public:
    // One instance per program: a second raises error::EFatal.
    Database(ObjectStore& store, std::string rootId);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    ObjectStore& store() { return store_; }
    const std::string& rootId() const { return rootId_; }

    // A new handle with no id, not cached.
    std::shared_ptr<ModuleHandle> moduleHandle(const std::string& name);
    // The stored module of that name, cached once found.
    std::shared_ptr<ModuleHandle> findModule(const std::string& name);
    void storeModule(ModuleHandle& handle);
    // The stored MibObject of the OID, cached once found; a miss is not.
    std::shared_ptr<MibObjectRecord> findObject(const ObjId& oid);
    // Stores the object and its enumeration values; sets its id.
    void storeObject(MibObjectRecord& record);

    // One store in either order: the new or updated object's id.
    std::string store(const std::string& parent, const std::string& className,
                      const PropertyList& properties, const std::string& filter);
    std::string createFirst(const std::string& parent, const std::string& className,
                            const PropertyList& properties, const std::string& filter,
                            bool mayTurn = true);
    std::string updateFirst(const std::string& parent, const std::string& className,
                            const PropertyList& properties, const std::string& filter,
                            bool mayTurn = true);
    void storeEnumeration(const std::string& parent, const std::map<int32_t, std::string>& values);

    // A select whose failure is "TQL error " + the code's text.
    SelectResult selectOrThrow(const std::string& root, const std::string& path);

    // A module is stored whole or not at all: from beginModule on, the
    // objects that stores create are kept in mind until endModule, and
    // abandonModule deletes them again, newest first (an object below one
    // created here goes with it). Objects that existed and were updated
    // stay. What cannot be deleted is written to errors.
    void beginModule();
    void endModule();
    void abandonModule(std::ostream& errors);

  private:
    struct Created {
        std::string id;
        std::string parent;
        std::string className;
        std::string filter;
    };

    ObjectStore& store_;
    std::string rootId_;
    std::map<std::string, std::shared_ptr<ModuleHandle>> modules_;
    std::map<ObjId, std::shared_ptr<MibObjectRecord>> objects_;
    bool lastStoreUpdated_ = false;
    bool recording_ = false;
    std::vector<Created> created_;
};

}  // namespace mibparser
