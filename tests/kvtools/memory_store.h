// An object tree in memory behind the importer's store interface, for the
// tests: selects evaluate the query paths the importer sends (class steps
// joined by " > ", with "." for the root, "*" for a recursive step, "$" to
// keep an object whose next steps find nothing, and one {property=literal}
// condition), creates refuse a duplicate key with code 4, and every request
// is logged.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvtools/mibparser/object_store.h"

namespace mibtest {

struct StoredObject {
    std::string id;
    std::string version = "1";
    std::string className;
    mibparser::PropertyList properties;
    StoredObject* parent = nullptr;
    std::vector<StoredObject*> children;

    const mibparser::PropertyValue* find(const std::string& name) const;
    std::string text(const std::string& name) const;
    int64_t number(const std::string& name) const;
};

class MemoryStore : public mibparser::ObjectStore {
  public:
    MemoryStore();

    mibparser::SelectResult select(const std::string& root, const std::string& path) override;
    mibparser::CreateResult create(const std::string& parent, const std::string& className,
                                   const mibparser::PropertyList& properties) override;
    int32_t update(const std::string& id, const std::string& version,
                   const mibparser::PropertyList& properties) override;
    std::size_t sendDelete(const std::string& id, const std::string& version) override;
    int32_t awaitDelete(std::size_t ticket) override;

    const std::string& rootId() const { return root_->id; }
    // Adds an object directly (no log entry); its id.
    std::string add(const std::string& parent, const std::string& className,
                    mibparser::PropertyList properties);
    StoredObject* object(const std::string& id);
    // Every object of the class, in creation order.
    std::vector<StoredObject*> all(const std::string& className) const;

    // One line per request: "select <root> <path>", "create <class>",
    // "update <id>", "delete <id>".
    std::vector<std::string> log;
    // A code that the next creates answer with instead of storing.
    int32_t failCreates = 0;
    // Deletes of these ids are refused with this code.
    std::map<std::string, int32_t> refuseDeletes;

  private:
    void erase(StoredObject* object);

    std::map<std::string, std::unique_ptr<StoredObject>> objects_;
    std::vector<StoredObject*> order_;
    StoredObject* root_ = nullptr;
    uint64_t nextId_ = 100;
    std::vector<int32_t> deleteResults_;
};

}  // namespace mibtest
