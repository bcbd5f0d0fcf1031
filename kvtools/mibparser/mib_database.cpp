/*
 * Writes imported MIB modules, objects, types and identifiers into the server's object database
 * through an ObjectStore, and looks them up again. Every write goes through store, which creates
 * or updates an object found by its parent, class and key filter. Lookups are cached, in Database
 * for modules and objects and in ModuleHandle for a module's identifiers and types. Between
 * beginModule and endModule the created objects are recorded, so that abandonModule can delete
 * them. A new module must pass through storeModule before anything is defined in it, since
 * definitions are stored below its id.
 */
#include "kvtools/mibparser/mib_database.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <vector>

#include "cgi/query_parser.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "common/utf8.h"
#include "server/database/mdb/property.h"

namespace mibparser {

namespace {

// Set while a Database lives; the constructor refuses a second one.
bool instanceExists = false;

[[noreturn]] void tqlError(int32_t code) {
    throw errors::db_anomaly(std::string("TQL error ") + tql::errorText(code));
}

// The create status that turns a store into an update. updateFirst also raises it itself when
// neither way can succeed.
constexpr int32_t kDuplicateKey = 4;

// The first object of a class met in the result from root: the root's own
// children first, then the domains below it in order.
const ResultObject* findBelow(const ResultObject& root, const std::string& className) {
    for (const ResultObject& child : root.children)
        if (child.className == className) return &child;
    // Reached only when no direct child matches: with the children Domain A, which holds module X,
    // and module Y, the answer is Y. Among domains, the first one's whole subtree is searched
    // before the second.
    for (const ResultObject& child : root.children)
        if (child.className == "Domain")
            if (const ResultObject* found = findBelow(child, className)) return found;
    return nullptr;
}

}  // namespace

std::string nameFilter(const std::string& name) { return "name=" + tql_quote_literal(name); }

std::string snmpIdFilter(const ObjId& oid) {
    // The S follows the closing quote and is not part of the literal.
    return "snmpId=" + tql_quote_literal(oidToString(oid)) + "S";
}

// The sign is always written: 5 gives value=+5, 0 gives value=+0 and -3 gives value=-3. The value
// is widened before it is negated because -2147483648 has no positive counterpart in 32 bits.
std::string valueFilter(int32_t value) {
    if (value < 0) return "value=-" + std::to_string(-static_cast<int64_t>(value));
    return "value=+" + std::to_string(value);
}

Database::Database(ObjectStore& store, std::string rootId)
    : store_(store), rootId_(std::move(rootId)) {
    // A throw from a constructor does not run the destructor, so the refused instance leaves the
    // flag set for the living one.
    if (instanceExists) throw error::EFatal("You cannot use multiple instances of Database");
    instanceExists = true;
}

Database::~Database() { instanceExists = false; }

// Success does not mean a match: the root may still be absent, and callers test for it before they
// use it.
SelectResult Database::selectOrThrow(const std::string& root, const std::string& path) {
    SelectResult result = store_.select(root, path);
    if (result.status != 0) tqlError(result.status);
    return result;
}

// Both ways end in the same state, and the last store's outcome picks the one to try first. A
// wrong guess costs extra requests: createFirst on an existing object takes a refused create, a
// select and an update, where updateFirst needs only the last two.
std::string Database::store(const std::string& parent, const std::string& className,
                            const PropertyList& properties, const std::string& filter) {
    return lastStoreUpdated_ ? updateFirst(parent, className, properties, filter)
                             : createFirst(parent, className, properties, filter);
}

std::string Database::createFirst(const std::string& parent, const std::string& className,
                                  const PropertyList& properties, const std::string& filter,
                                  bool mayTurn) {
    CreateResult created = store_.create(parent, className, properties);
    if (created.status == 0) {
        lastStoreUpdated_ = false;
        // Only creations are recorded, so abandonModule does not take back updates. The filter is
        // kept as the key by which the object is found again.
        if (recording_) created_.push_back({created.id, parent, className, filter});
        return created.id;
    }
    // Passing false for mayTurn keeps the two functions from calling each other without end; each
    // store changes its way at most once.
    if (created.status == kDuplicateKey && mayTurn)
        return updateFirst(parent, className, properties, filter, false);
    tqlError(created.status);
}

std::string Database::updateFirst(const std::string& parent, const std::string& className,
                                  const PropertyList& properties, const std::string& filter,
                                  bool mayTurn) {
    SelectResult found = selectOrThrow(parent, ". > " + className + "{" + filter + "}");
    if (!found.root) {
        // Found nothing after a create was refused as a duplicate: the
        // store cannot succeed either way.
        if (!mayTurn) tqlError(kDuplicateKey);
        return createFirst(parent, className, properties, filter, false);
    }
    // The key is unique, so a second match is the server's fault; it fails
    // this store rather than the whole run.
    if (found.root->children.size() != 1)
        throw errors::db_anomaly("Assertion failed: More than one child");
    const ResultObject& child = found.root->children.front();
    // The version sent is the one just selected, not one remembered from an earlier store.
    const int32_t status = store_.update(child.id, child.version, properties);
    if (status != 0) tqlError(status);
    // Changed only after success, so a failed update does not influence which way the next store
    // tries first.
    lastStoreUpdated_ = true;
    return child.id;
}

void Database::beginModule() {
    recording_ = true;
    created_.clear();
}

// Keeps what the module stored: with the records gone, a later abandonModule has nothing to
// delete.
void Database::endModule() {
    recording_ = false;
    created_.clear();
}

// Deletes what was created since beginModule. Failures of single selects and deletes are written
// to errors and the rest goes on.
void Database::abandonModule(std::ostream& errors) {
    recording_ = false;
    std::set<std::string> ids;
    // Gathered first, because the test for a created parent below needs the complete set.
    for (const Created& c : created_) ids.insert(c.id);
    // Found objects and modules may be among those deleted.
    objects_.clear();
    std::erase_if(modules_, [&](const auto& m) { return ids.count(m.second->id()) != 0; });
    // An object below one created here goes with it. The others are looked
    // up by their keys for their versions now, which stores below them may
    // have changed since their creation; the selects of one parent, then
    // all deletes, are sent before their answers are awaited.
    std::map<std::string, std::vector<const Created*>> byParent;
    // If module M was created with 50 identifiers below it, only M is listed, as the parent of the
    // others is in ids. Within one parent the newest comes first. The pointers lead into created_,
    // which must therefore stay unchanged until the deletes are answered.
    for (auto c = created_.rbegin(); c != created_.rend(); ++c)
        if (!ids.count(c->parent)) byParent[c->parent].push_back(&*c);
    std::vector<std::pair<std::size_t, const Created*>> deletes;
    for (const auto& [parent, objects] : byParent) {
        std::vector<std::string> paths;
        for (const Created* c : objects)
            paths.push_back(". > " + c->className + "{" + c->filter + "}");
        // found[i] has to answer paths[i], and so objects[i]; the loop below pairs them by index.
        const std::vector<SelectResult> found = store_.selectAll(parent, paths);
        for (std::size_t i = 0; i < objects.size(); ++i) {
            const ResultObject* object = nullptr;
            if (found[i].status == 0 && found[i].root)
                for (const ResultObject& child : found[i].root->children)
                    if (child.id == objects[i]->id) object = &child;
            // Also the case when the key now belongs to an object with another id: that one was
            // not created here and is left alone.
            if (object == nullptr) {
                errors << "Error: " << objects[i]->className << " " << objects[i]->id
                       << " not found for removal" << std::endl;
                continue;
            }
            deletes.emplace_back(store_.sendDelete(object->id, object->version), objects[i]);
        }
    }
    for (const auto& [ticket, c] : deletes) {
        const int32_t code = store_.awaitDelete(ticket);
        if (code != 0)
            errors << "Error: " << tql::errorText(code) << " removing " << c->className << " "
                   << c->id << std::endl;
    }
    created_.clear();
}

// The handle has no id yet and is not entered in modules_; storeModule gives it the id that
// definitions need as their parent.
std::shared_ptr<ModuleHandle> Database::moduleHandle(const std::string& name) {
    return std::make_shared<ModuleHandle>(*this, std::string(), name);
}

std::shared_ptr<ModuleHandle> Database::findModule(const std::string& name) {
    auto cached = modules_.find(name);
    if (cached != modules_.end()) return cached->second;
    SelectResult found = selectOrThrow(rootId_, "Domain* > MibModule{" + nameFilter(name) + "}");
    const ResultObject* module = found.root ? findBelow(*found.root, "MibModule") : nullptr;
    if (!module) throw errors::db_anomaly("Module " + name + " not found");
    auto handle = std::make_shared<ModuleHandle>(*this, module->id, name);
    // Only a module that was found is cached. A failed search leaves no trace, so the same name
    // can be found once the module has been stored.
    modules_.emplace(name, handle);
    return handle;
}

void Database::storeModule(ModuleHandle& handle) {
    handle.setId(store(rootId_, "MibModule", {PropertyValue::string("name", handle.name())},
                       nameFilter(handle.name())));
}

std::shared_ptr<MibObjectRecord> Database::findObject(const ObjId& oid) {
    auto cached = objects_.find(oid);
    // Callers share one record per object identifier, so a change made through one pointer shows
    // in the others.
    if (cached != objects_.end()) return cached->second;
    SelectResult found = selectOrThrow(
        rootId_,
        "Domain* > MibObject[name, snmpType, displayHint, description, unit, containingTable]{" +
            snmpIdFilter(oid) + "}");
    const ResultObject* object = found.root ? findBelow(*found.root, "MibObject") : nullptr;
    if (!object) throw errors::db_anomaly("Object " + oidToString(oid) + " not found");
    // Filled from the properties named in the select; enumeration values are not among them.
    auto record = std::make_shared<MibObjectRecord>(oid);
    record->name = object->text("name");
    record->type.snmpType = static_cast<int32_t>(object->number("snmpType"));
    record->type.displayHint = object->text("displayHint");
    record->description = object->text("description");
    const std::string blob = object->text("unit");
    // A stored unit that does not read is no unit; the object is found all
    // the same.
    if (!blob.empty()) {
        try {
            record->unit = units::Unit::fromBlob(blob);
        } catch (const error::EParseError&) {
        }
    }
    record->containingTable = mdb::stringToOid(object->text("containingTable"));
    objects_.emplace(oid, record);
    return record;
}

void Database::storeEnumeration(const std::string& parent,
                                const std::map<int32_t, std::string>& values) {
    // Each value is an object of its own, keyed by the number alone, so a changed text updates the
    // existing object instead of adding one.
    for (const auto& [value, text] : values)
        store(parent, "MibTypeEnum",
              {PropertyValue::integer("value", kTypeSignedInteger, value),
               PropertyValue::string("text", text)},
              valueFilter(value));
}

void Database::storeObject(MibObjectRecord& record) {
    // The bound is the wire's, in bytes; the cut never splits a character.
    if (record.description.size() > kMaxDescription) {
        // Three bytes are set aside for the dots. With a bound of 10, keep starts at 7; if byte 7
        // continues a character begun at byte 6, keep drops to 6 and the result has 9 bytes. The
        // record itself is shortened, not just the stored copy.
        std::size_t keep = kMaxDescription - 3;
        while (keep > 0 &&
               utf8::isContinuation(static_cast<unsigned char>(record.description[keep])))
            --keep;
        record.description = record.description.substr(0, keep) + "...";
    }
    const std::string oid = oidToString(record.snmpId);
    PropertyList properties = {
        PropertyValue::string("snmpId", oid, kTypeSnmpOid),
        PropertyValue::string("name", record.name),
        PropertyValue::integer("snmpType", kTypeSnmpTypeEnum, record.type.snmpType),
        PropertyValue::string("displayHint", record.type.displayHint),
        PropertyValue::string("description", record.description),
        PropertyValue::string("unit", record.unit.toBlob(), kTypeBlob),
        PropertyValue::string("containingTable", oidToString(record.containingTable), kTypeSnmpOid),
    };
    // The object goes first because its id is the parent of the enumeration values.
    record.id = store(rootId_, "MibObject", properties, snmpIdFilter(record.snmpId));
    storeEnumeration(record.id, record.type.enumeration);
}

ObjId ModuleHandle::resolveIdentifier(const std::string& name) {
    auto cached = identifiers_.find(name);
    if (cached != identifiers_.end()) return cached->second;
    // The search starts at the module's id, so equal names in different modules do not meet; the
    // handle must already have its id.
    SelectResult found =
        database_.selectOrThrow(id_, ". > MibModuleObject[snmpId]{" + nameFilter(name) + "}");
    if (!found.root || found.root->children.empty())
        throw errors::db_anomaly("Identifier " + name + " not found in module " + name_);
    ObjId oid = mdb::stringToOid(found.root->children.front().text("snmpId"));
    identifiers_[name] = oid;
    return oid;
}

TypeRecord ModuleHandle::resolveType(const std::string& name) {
    auto cached = types_.find(name);
    if (cached != types_.end()) return cached->second;
    // One request brings the type and its values, which arrive as children of the type.
    SelectResult found =
        database_.selectOrThrow(id_, ". > MibModuleType$[snmpType, displayHint]{" +
                                         nameFilter(name) + "} > MibTypeEnum[value, text]");
    if (!found.root || found.root->children.empty())
        throw errors::db_anomaly("Identifier " + name + " not found in module " + name_);
    const ResultObject& stored = found.root->children.front();
    TypeRecord type;
    type.snmpType = static_cast<int32_t>(stored.number("snmpType"));
    type.displayHint = stored.text("displayHint");
    for (const ResultObject& value : stored.children)
        type.enumeration[static_cast<int32_t>(value.number("value"))] = value.text("text");
    types_[name] = type;
    return type;
}

// The cache is written after the store, so a store that raises leaves the name unresolved here, as
// it was. Later lookups through this handle then need no request.
void ModuleHandle::defineIdentifier(const std::string& name, const ObjId& oid) {
    database_.store(id_, "MibModuleObject",
                    {PropertyValue::string("name", name),
                     PropertyValue::string("snmpId", oidToString(oid), kTypeSnmpOid)},
                    nameFilter(name));
    identifiers_[name] = oid;
}

void ModuleHandle::defineType(const std::string& name, const TypeRecord& type) {
    const std::string typeId =
        database_.store(id_, "MibModuleType",
                        {PropertyValue::string("name", name),
                         PropertyValue::integer("snmpType", kTypeSnmpTypeEnum, type.snmpType),
                         PropertyValue::string("displayHint", type.displayHint)},
                        nameFilter(name));
    database_.storeEnumeration(typeId, type.enumeration);
    // Entered only once the type and its whole enumeration are stored.
    types_[name] = type;
}

// The pointer leads into properties and holds only until that list changes.
const PropertyValue* ResultObject::find(const std::string& name) const {
    for (const PropertyValue& p : properties)
        if (p.name == name) return &p;
    return nullptr;
}

// A missing property, a null one and an empty text all read as empty; a caller that must tell them
// apart uses find.
std::string ResultObject::text(const std::string& name) const {
    const PropertyValue* p = find(name);
    return p && !p->null ? p->text : std::string();
}

// Likewise 0 stands for a missing or null property as well as for a stored 0.
int64_t ResultObject::number(const std::string& name) const {
    const PropertyValue* p = find(name);
    return p && !p->null ? p->number : 0;
}

void ResultObject::sortChildren(const std::string& property) {
    std::stable_sort(children.begin(), children.end(),
                     [&](const ResultObject& a, const ResultObject& b) {
                         const PropertyValue* pa = a.find(property);
                         const PropertyValue* pb = b.find(property);
                         // Children without a value come before those with one, and two without
                         // count as equal, so the stable sort keeps their order. The comparison
                         // must stay a strict ordering, or std::stable_sort has undefined
                         // behaviour.
                         if (!pa || pa->null) return pb && !pb->null;
                         if (!pb || pb->null) return false;
                         // The order in which the query results sort texts.
                         const int lowered = natural_compare(toLower(pa->text), toLower(pb->text));
                         if (lowered != 0) return lowered < 0;
                         // Texts that differ only in case, such as Eth and eth, are equal so far;
                         // comparing them as written gives them a fixed order.
                         return natural_compare(pa->text, pb->text) < 0;
                     });
}

// Runs the selects one by one. A failed one keeps its place with its status, so results match
// paths by index, as abandonModule requires.
std::vector<SelectResult> ObjectStore::selectAll(const std::string& root,
                                                 const std::vector<std::string>& paths) {
    std::vector<SelectResult> results;
    for (const std::string& path : paths) results.push_back(select(root, path));
    return results;
}

}  // namespace mibparser
