/*
 * Turns a protocol message into a tree of objects, each owning its children, and back again, with
 * sorting and typed reads of properties in between. The typed getters look a property up by name
 * and hand it to the codec with the type code they expect. Plain getters throw objecterror when
 * the name is absent, while the _opt ones give the caller's fallback for an absent or null
 * property. Sorting works on direct children only, under an ObjectOrder whose keys are tried in
 * the order they were added.
 */
#include "cgi/result_object.h"

#include <algorithm>

#include "tql/property_compare.h"
#include "tql/value_codec.h"

namespace tqlquery {

namespace {

// Tested on the raw type word: 0x80000003 counts as inherited, 3 does not.
constexpr uint32_t kInheritedBit = 0x80000000u;

}  // namespace

ObjectOrder& ObjectOrder::addKey(std::string name, bool ascending) {
    keys_.emplace_back(std::move(name), ascending);
    return *this;
}

// The first key that tells the two objects apart decides. A missing property ranks below any
// value, so objects without it come first when ascending and last when descending.
bool ObjectOrder::operator()(const Object& a, const Object& b) const {
    for (const auto& [name, ascending] : keys_) {
        const auto inA = a.properties().find(name);
        const auto inB = b.properties().find(name);
        const bool hasA = inA != a.properties().end();
        const bool hasB = inB != b.properties().end();
        if (!hasA && !hasB) continue;
        if (!hasA) return ascending;
        if (!hasB) return !ascending;
        // Both directions are tried because neither being less means a tie, which falls through to
        // the next key. With 2 in a and 5 in b, a descending key returns false here and true for
        // the swapped pair, so 5 comes first.
        if (tql::compare(inA->second, tql::kLess, inB->second)) return ascending;
        if (tql::compare(inB->second, tql::kLess, inA->second)) return !ascending;
    }
    // A full tie must be false both ways, as the sort needs a strict ordering.
    return false;
}

// Class names always ascend, whatever direction the keys have; the keys only order objects within
// one class.
bool ObjectOrder::lessByClass(const Object& a, const Object& b) const {
    if (a.className() != b.className()) return a.className() < b.className();
    return (*this)(a, b);
}

ObjectOrder make_sort_order(std::string name, bool ascending) {
    return ObjectOrder(std::move(name), ascending);
}

Object::Object(const protocol::Object& message)
    : className_(message.className),
      flags_(message.flags),
      numbers_(message.tags.begin(), message.tags.end()),
      id_(message.id),
      version_(message.version) {
    // emplace keeps the first property of a repeated name, whereas set_properties lets the last
    // one win.
    for (const auto& property : message.properties) properties_.emplace(property->name, *property);
    children_.reserve(message.children.size());
    for (const auto& child : message.children)
        children_.push_back(std::make_unique<Object>(*child));
}

Object::~Object() = default;

// Copies the whole subtree recursively, so the message owns its own properties and children and
// the object stays unchanged.
std::unique_ptr<protocol::Object> Object::toMessage() const {
    auto message = std::make_unique<protocol::Object>();
    message->className = className_;
    message->flags = flags_;
    message->tags.assign(numbers_.begin(), numbers_.end());
    message->id = id_;
    message->version = version_;
    for (const auto& [name, property] : properties_)
        message->properties.emplace_back(std::make_unique<protocol::Property>(property));
    for (const auto& child : children_) message->children.emplace_back(child->toMessage());
    return message;
}

// Copies everything but the children. deepCopy builds on it, so a field added to the class has to
// be copied here to reach either kind of copy.
std::unique_ptr<Object> Object::clone() const {
    std::unique_ptr<Object> copy(new Object);
    copy->className_ = className_;
    copy->flags_ = flags_;
    copy->numbers_ = numbers_;
    copy->id_ = id_;
    copy->version_ = version_;
    copy->properties_ = properties_;
    return copy;
}

std::unique_ptr<Object> Object::deepCopy() const {
    std::unique_ptr<Object> copy = clone();
    copy->children_.reserve(children_.size());
    for (const auto& child : children_) copy->children_.push_back(child->deepCopy());
    return copy;
}

// Replaces a property whole, its type word with the inherited bit included; properties not named
// in the list stay as they are.
void Object::set_properties(const std::vector<protocol::Property>& properties) {
    for (const protocol::Property& property : properties)
        properties_.insert_or_assign(property.name, property);
}

void Object::sort_children(const std::pair<std::string, bool>& key) {
    sort_children_by(make_sort_order(key.first, key.second));
}

void Object::sort_children(const std::pair<std::string, bool>& key,
                           const std::pair<std::string, bool>& second) {
    sort_children_by(make_sort_order(key.first, key.second).addKey(second.first, second.second));
}

void Object::sort_children_by(const ObjectOrder& order) {
    // The comparison may refuse two values; sorting borrowed pointers first
    // leaves the children whole when it does.
    std::vector<Object*> sorted;
    sorted.reserve(children_.size());
    for (const auto& child : children_) sorted.push_back(child.get());
    // Stable, so children that tie on every key keep their present order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&order](const Object* a, const Object* b) { return order(*a, *b); });
    // Each slot gives up its pointer before taking the new one, since a plain reset would delete a
    // child that still has to be placed. With A, B sorted to B, A, slot 0 lets go of A and takes
    // B, then slot 1 lets go of B and takes A. Nothing in this loop may throw, because a released
    // child is briefly held only by the sorted list.
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        (void)children_[i].release();
        children_[i].reset(sorted[i]);
    }
}

// The pointer reaches into this object's own table, so it must not outlive the object.
const protocol::Property* Object::find(const std::string& name) const {
    const auto found = properties_.find(name);
    return found == properties_.end() ? nullptr : &found->second;
}

// The quoted flag changes only the wording of the error, putting the name in quotation marks or
// leaving it bare.
const protocol::Property& Object::require(const std::string& name, bool quoted) const {
    const protocol::Property* property = find(name);
    if (property == nullptr) {
        const std::string shown = quoted ? "\"" + name + "\"" : name;
        throw errors::objecterror("Property " + shown + " not found in " + className_);
    }
    return *property;
}

const protocol::Property& Object::property(const std::string& name) const {
    return require(name, true);
}

// An absent property throws here; it does not count as null.
bool Object::is_null(const std::string& name) const { return tql::holdsNull(require(name, true)); }

bool Object::is_inherited(const std::string& name) const {
    return (require(name, true).type & kInheritedBit) != 0;
}

namespace {

// T has to suit the type code passed beside it, as nothing here ties the two together.
template <typename T>
T decoded(const protocol::Property& property, uint32_t type) {
    T value{};
    tql::decode(property, type, value);
    return value;
}

}  // namespace

bool Object::get_bool(const std::string& name) const {
    return decoded<bool>(require(name, true), 1);
}

bool Object::get_bool_opt(const std::string& name, bool fallback) const {
    const protocol::Property* property = find(name);
    if (property == nullptr || tql::holdsNull(*property)) return fallback;
    return decoded<bool>(*property, 1);
}

int32_t Object::get_int(const std::string& name) const {
    return decoded<int32_t>(require(name, true), 3);
}

uint32_t Object::get_unsigned(const std::string& name) const {
    return decoded<uint32_t>(require(name, false), 2);
}

double Object::get_real(const std::string& name) const {
    return decoded<double>(require(name, false), 4);
}

int64_t Object::get_time(const std::string& name) const {
    return decoded<int64_t>(require(name, true), 5);
}

std::string Object::get_text(const std::string& name) const {
    return decoded<std::string>(require(name, true), 6);
}

// Decodes under code 6 as get_text does, while get_string uses 15.
std::string Object::get_string_opt(const std::string& name, const std::string& fallback) const {
    const protocol::Property* property = find(name);
    if (property == nullptr || tql::holdsNull(*property)) return fallback;
    return decoded<std::string>(*property, 6);
}

std::string Object::get_string(const std::string& name) const {
    return decoded<std::string>(require(name, true), 15);
}

std::string Object::get_object(const std::string& name) const {
    return decoded<std::string>(require(name, true), 7);
}

void Object::get_objectset(const std::string& name, std::list<std::string>& out) const {
    tql::decode(require(name, true), 8, out);
}

void Object::get_stringlist(const std::string& name, std::list<std::string>& out) const {
    tql::decode(require(name, true), 11, out);
}

uint32_t Object::get_enum(const std::string& name, uint32_t type) const {
    return decoded<uint32_t>(require(name, true), type);
}

double Object::get_number_opt(const std::string& name, double fallback) const {
    const protocol::Property* property = find(name);
    if (property == nullptr || tql::holdsNull(*property)) return fallback;
    // Enum values give the fallback even though get_enum reads them as numbers, so this test comes
    // before the switch on the type code.
    if (property->type & tql::TYPE_ENUM_BIT) return fallback;
    // Both 32-bit integer types fit a double exactly, so widening loses nothing: a stored -7 under
    // code 3 comes back as -7.0.
    switch (tql::typeCode(property->type)) {
        case 2:
            return decoded<uint32_t>(*property, 2);
        case 3:
            return decoded<int32_t>(*property, 3);
        case 4:
            return decoded<double>(*property, 4);
        default:
            return fallback;
    }
}

std::vector<uint8_t> Object::get_blob(const std::string& name) const {
    return decoded<std::vector<uint8_t>>(require(name, true), 12);
}

void Object::get_blob_opt(std::vector<uint8_t>& out, const std::string& name,
                          const std::vector<uint8_t>& fallback) const {
    const protocol::Property* property = find(name);
    if (property == nullptr || tql::holdsNull(*property))
        out = fallback;
    else
        tql::decode(*property, 12, out);
}

bool has_state_labels(const Object& object) {
    // Looks at stateLabel0 to stateLabel31 and stops at the first one present; an object with only
    // stateLabel32 gives false.
    for (int i = 0; i < 32; ++i) {
        if (object.has("stateLabel" + std::to_string(i))) return true;
    }
    return false;
}

}  // namespace tqlquery
