/*
 * Keeps a tree of objects in memory and answers select, create, update and delete on it with
 * result codes, noting each request in the log. A select path is parsed into steps, which are then
 * matched recursively from the starting object downwards, copying what matches into a result tree.
 * The id map owns the objects, while the parent and child links and the creation-order list are
 * plain pointers into it, so adding and erasing must keep all of them in agreement. A successful
 * update changes the object's version, and a later update or delete must name the current one.
 */
#include "tests/kvtools/memory_store.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace mibtest {

using mibparser::PropertyList;
using mibparser::PropertyValue;
using mibparser::ResultObject;

namespace {

struct Step {
    std::string className;  // "." for the root itself
    bool recursive = false;
    bool keep = false;
    std::string condProperty;
    std::string condText;
    bool condNumber = false;
    int64_t condValue = 0;
    bool hasCond = false;
};

// "value=-3", "name=\"x\"", "snmpId=\"1.3\"S".
void parseCondition(const std::string& text, Step& step) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) throw std::runtime_error("bad condition " + text);
    step.hasCond = true;
    step.condProperty = text.substr(0, eq);
    // Quotes decide the kind of comparison: "value=-3" compares the number -3, while a quoted
    // value compares text. Anything after the closing quote is dropped, so "1.3"S gives the text
    // 1.3. An unquoted value that is no number makes stoll throw.
    std::string value = text.substr(eq + 1);
    if (!value.empty() && value[0] == '"') {
        std::string out;
        std::size_t i = 1;
        for (; i < value.size() && value[i] != '"'; ++i) {
            if (value[i] == '\\') ++i;
            out.push_back(value[i]);
        }
        step.condText = out;
    } else {
        step.condNumber = true;
        step.condValue = std::stoll(value);
    }
}

// Splits a path at " > " and reads the marks after each class name. For example, ". >
// MibObject*{value=3}" gives two steps: the root itself, then a recursive MibObject step with a
// numeric condition. Text in square brackets is skipped and leaves nothing in the step.
std::vector<Step> parsePath(const std::string& path) {
    std::vector<Step> steps;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find(" > ", at);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(at, end - at);
        Step step;
        std::size_t i = 0;
        while (i < part.size() && part[i] != '*' && part[i] != '$' && part[i] != '[' &&
               part[i] != '{')
            ++i;
        step.className = part.substr(0, i);
        for (; i < part.size(); ++i) {
            if (part[i] == '*')
                step.recursive = true;
            else if (part[i] == '$')
                step.keep = true;
            else if (part[i] == '[')
                i = part.find(']', i);
            else if (part[i] == '{') {
                // The last brace closes the condition, so a brace inside a quoted value does not
                // cut it short.
                const std::size_t close = part.rfind('}');
                parseCondition(part.substr(i + 1, close - i - 1), step);
                i = close;
            }
        }
        steps.push_back(step);
        // Steps over the three characters of " > ". After the last part this lands beyond the
        // path's size, which ends the loop.
        at = end + 3;
    }
    return steps;
}

bool matches(const StoredObject& o, const Step& step, bool isRoot) {
    if (step.className == ".") {
        if (!isRoot) return false;
    } else if (o.className != step.className) {
        return false;
    }
    if (!step.hasCond) return true;
    const PropertyValue* p = o.find(step.condProperty);
    // An object without the property fails the condition, even where the wanted value is 0 or
    // empty text.
    if (!p) return false;
    return step.condNumber ? p->number == step.condValue : p->text == step.condText;
}

// Returns a copy of the object with its matching descendants, or nothing if the object does not
// match step i. The last step returns its object without children, even when it is marked
// recursive.
std::optional<ResultObject> evaluate(const StoredObject& o, const std::vector<Step>& steps,
                                     std::size_t i, bool isRoot) {
    const Step& step = steps[i];
    if (!matches(o, step, isRoot)) return std::nullopt;
    ResultObject node;
    node.id = o.id;
    node.version = o.version;
    node.className = o.className;
    node.properties = o.properties;
    if (i + 1 == steps.size()) return node;
    for (const StoredObject* child : o.children)
        if (auto r = evaluate(*child, steps, i + 1, false)) node.children.push_back(std::move(*r));
    // A recursive step also tries the same step on the children, so nested objects of one class
    // are followed to any depth. These come after the children matched by the next step.
    if (step.recursive)
        for (const StoredObject* child : o.children)
            if (auto r = evaluate(*child, steps, i, false)) node.children.push_back(std::move(*r));
    // An object on the way to no match is pruned unless its step is marked with $, and that can in
    // turn prune its ancestors.
    if (node.children.empty() && !step.keep) return std::nullopt;
    return node;
}

// The key of a class: the property that is unique among siblings.
std::string keyOf(const std::string& className) {
    if (className == "MibObject") return "snmpId";
    if (className == "MibTypeEnum") return "value";
    return "name";
}

}  // namespace

const PropertyValue* StoredObject::find(const std::string& name) const {
    for (const PropertyValue& p : properties)
        if (p.name == name) return &p;
    return nullptr;
}

std::string StoredObject::text(const std::string& name) const {
    const PropertyValue* p = find(name);
    return p ? p->text : std::string();
}

int64_t StoredObject::number(const std::string& name) const {
    const PropertyValue* p = find(name);
    return p ? p->number : 0;
}

MemoryStore::MemoryStore() {
    const std::string id = std::to_string(nextId_++);
    auto root = std::make_unique<StoredObject>();
    root->id = id;
    root->className = "Domain";
    root_ = root.get();
    // The root is not entered in order_, so all("Domain") does not return it.
    objects_.emplace(id, std::move(root));
}

std::string MemoryStore::add(const std::string& parent, const std::string& className,
                             PropertyList properties) {
    StoredObject* p = object(parent);
    if (!p) throw std::runtime_error("no parent " + parent);
    auto o = std::make_unique<StoredObject>();
    o->id = std::to_string(nextId_++);
    o->className = className;
    o->properties = std::move(properties);
    o->parent = p;
    p->children.push_back(o.get());
    order_.push_back(o.get());
    // The id is copied first because o is empty once it has been moved into the map.
    const std::string id = o->id;
    objects_.emplace(id, std::move(o));
    return id;
}

StoredObject* MemoryStore::object(const std::string& id) {
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : it->second.get();
}

std::vector<StoredObject*> MemoryStore::all(const std::string& className) const {
    std::vector<StoredObject*> out;
    for (StoredObject* o : order_)
        if (o->className == className) out.push_back(o);
    return out;
}

mibparser::SelectResult MemoryStore::select(const std::string& root, const std::string& path) {
    log.push_back("select " + root + " " + path);
    mibparser::SelectResult result;
    StoredObject* start = object(root);
    if (!start) return result;
    // The starting object counts as the root whatever its id, so "." matches it and none of its
    // descendants.
    result.root = evaluate(*start, parsePath(path), 0, true);
    return result;
}

mibparser::CreateResult MemoryStore::create(const std::string& parent, const std::string& className,
                                            const PropertyList& properties) {
    log.push_back("create " + className);
    if (failCreates != 0) return {failCreates, {}};
    StoredObject* p = object(parent);
    if (!p) return {1, {}};
    const std::string key = keyOf(className);
    const PropertyValue* mine = nullptr;
    for (const PropertyValue& v : properties)
        if (v.name == key) mine = &v;
    for (const StoredObject* sibling : p->children) {
        // Only siblings of the same class can clash, and without a key property there is no
        // duplicate check. Both text and number must be equal for code 4.
        if (sibling->className != className || !mine) continue;
        const PropertyValue* theirs = sibling->find(key);
        if (theirs && theirs->text == mine->text && theirs->number == mine->number) return {4, {}};
    }
    return {0, add(parent, className, properties)};
}

int32_t MemoryStore::update(const std::string& id, const std::string& version,
                            const PropertyList& properties) {
    log.push_back("update " + id);
    StoredObject* o = object(id);
    if (!o) return 1;
    // A stale version is refused before any property changes. After an update takes version "7" to
    // "8", a second one still naming "7" gets 3.
    if (o->version != version) return 3;
    for (const PropertyValue& v : properties) {
        auto it = std::find_if(o->properties.begin(), o->properties.end(),
                               [&](const PropertyValue& p) { return p.name == v.name; });
        if (it == o->properties.end())
            o->properties.push_back(v);
        else
            *it = v;
    }
    o->version = std::to_string(std::stoi(o->version) + 1);
    return 0;
}

// Removes the whole subtree, children first. Each child takes itself out of its parent's list,
// which is what ends the loop. Dropping the map entry frees the object, so it comes last.
void MemoryStore::erase(StoredObject* o) {
    while (!o->children.empty()) erase(o->children.back());
    if (o->parent) std::erase(o->parent->children, o);
    std::erase(order_, o);
    objects_.erase(o->id);
}

std::size_t MemoryStore::sendDelete(const std::string& id, const std::string& version) {
    log.push_back("delete " + id);
    int32_t code = 0;
    auto refused = refuseDeletes.find(id);
    StoredObject* o = object(id);
    // A refusal set for the id wins over the other checks and stays in force for later deletes.
    if (refused != refuseDeletes.end())
        code = refused->second;
    else if (!o)
        code = 1;
    else if (o->version != version)
        code = 3;
    else
        erase(o);
    // The delete is already decided here; the ticket is the index of its stored code, which
    // awaitDelete can read repeatedly and in any order.
    deleteResults_.push_back(code);
    return deleteResults_.size() - 1;
}

int32_t MemoryStore::awaitDelete(std::size_t ticket) { return deleteResults_.at(ticket); }

}  // namespace mibtest
