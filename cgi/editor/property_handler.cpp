#include "cgi/editor/property_handler.h"

#include <map>
#include <memory>

#include "cgi/request.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/page.h"
#include "common/bignum.h"
#include "tql/value_codec.h"

namespace {

// The handlers live until the process ends, and so do the maps that hold
// them: never destroyed, so that nothing counts the handlers as lost.
std::map<std::string, PropertyHandler*>& registry() {
    static auto* handlers = new std::map<std::string, PropertyHandler*>;
    return *handlers;
}

std::map<uint32_t, PropertyHandler*>& defaults() {
    static auto* handlers = new std::map<uint32_t, PropertyHandler*>;
    return *handlers;
}

// The static handler table is built on the first look-up, before any form
// is laid out or read; its handlers live until the process ends.
void ensureStandardHandlers() {
    static bool built = false;
    if (built) return;
    built = true;
    registerStandardHandlers();
}

cgi::content* hiddenOverride(const FieldContext& field) {
    return new cgi::GenericHidden(field.name + "ovr", "on");
}

bool parseUnsigned(const std::string& text, uint32_t& out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

PropertyHandler::PropertyHandler(std::string handlerName) : name(std::move(handlerName)) {
    registry().emplace(name, this);
}

PropertyHandler::~PropertyHandler() = default;

void PropertyHandler::createFieldsEx(FieldRows&, FieldRows&, const tqlquery::Object&,
                                     const tqlquery::Object*, const FieldContext&,
                                     const metainfo::PropertyLayout&, bool) {
    error::assertFail("createFields not implemented");
}

void PropertyHandler::createFields(FieldRows& rows, FieldRows& hiddenRows,
                                   const working_objs_t& workingObjects,
                                   const FieldContext& field,
                                   const metainfo::PropertyLayout& entry, bool fromPost) {
    if (workingObjects.objects.empty()) error::assertFail("No objects given to createFields");
    if (workingObjects.objects.size() > 1) {
        error::assertFail("More than one object given to createField");
    }
    const tqlquery::Object& object = *workingObjects.objects.front().object;
    const tqlquery::Object* inheritSource = workingObjects.objects.front().inheritSource.get();
    try {
        createFieldsEx(rows, hiddenRows, object, inheritSource, field, entry, fromPost);
        if (!object.has(entry.name)) throw cgi::InconsistentAnswer("Property not found");
        const uint32_t t = object.property(entry.name).type;
        if (inheritSource == nullptr || (t & typeword::kNotInheritable) != 0 || rows.empty()) {
            hiddenRows.emplace_back(nullptr, hiddenOverride(field), nullptr);
            return;
        }
        if ((t & (typeword::kConstant | typeword::kComputed | typeword::kReadOnly)) != 0) {
            // An inherited or computed value has nothing of its own to keep.
            if ((t & (typeword::kInherited | typeword::kComputed)) == 0) {
                hiddenRows.emplace_back(nullptr, hiddenOverride(field), nullptr);
            }
            return;
        }
        if (!inheritSource->has(entry.name)) {
            hiddenRows.emplace_back(nullptr, hiddenOverride(field), nullptr);
            return;
        }
        const bool checked = fromPost ? cgi::getFormValue(field.name + "ovr") == "on"
                                      : (t & typeword::kInherited) == 0;
        auto* box = new cgi::GenericCheckBox(field.name + "ovr", "on");
        box->setClass("ovr")->setChecked(checked);
        if (rows.size() > 1) box->setAttribute("ovrlines", std::to_string(rows.size()));
        rows.front().override = box;
    } catch (error::Exception& e) {
        e.setContext(e.context() + " in createFieldsEx handling " + entry.name);
        throw;
    }
}

PropertyHandler* PropertyHandler::findByName(const std::string& handlerName) {
    ensureStandardHandlers();
    if (handlerName.compare(0, 4, "Enum") == 0) {
        uint32_t type = 0;
        if (!parseUnsigned(handlerName.substr(4), type)) {
            throw error::EParseError("Malformed enumeration handler name: " + handlerName);
        }
        return makeEnumHandler(type);
    }
    const auto it = registry().find(handlerName);
    return it == registry().end() ? nullptr : it->second;
}

PropertyHandler* PropertyHandler::defaultForType(uint32_t code) {
    ensureStandardHandlers();
    const auto it = defaults().find(code);
    if (it != defaults().end()) return it->second;
    if ((code & typeword::kEnumBit) != 0) return makeEnumHandler(code);
    return nullptr;
}

PropertyHandler* PropertyHandler::findRegistered(const std::string& handlerName) {
    const auto it = registry().find(handlerName);
    return it == registry().end() ? nullptr : it->second;
}

void PropertyHandler::registerDefault(PropertyHandler* handler, uint32_t code) {
    if (!defaults().emplace(code, handler).second) {
        error::assertFail("More than one default handler for type " + std::to_string(code));
    }
}

bool readPostedAttr(const FieldContext& field, std::string& name, uint32_t& typeWord) {
    const std::string attr = cgi::getFormValue(field.name + "attr");
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= attr.size()) {
        const std::size_t colon = attr.find(':', start);
        const std::size_t end = colon == std::string::npos ? attr.size() : colon;
        if (end > start) parts.push_back(attr.substr(start, end - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 2 || !parseUnsigned(parts[1], typeWord)) {
        throw EWrongEncoding("Wrong encoding");
    }
    name = parts[0];
    uint32_t serverType = typeWord;
    if (field.object != nullptr) {
        // The browser chose the name and the type word: they must be the
        // edited object's, or the post could write what the form never
        // offered.
        if (!field.object->has(name) ||
            ((field.object->property(name).type ^ typeWord) & ~typeword::kInherited) != 0) {
            throw EWrongEncoding("Wrong encoding");
        }
        serverType = field.object->property(name).type;
    }
    return (serverType & (typeword::kComputed | typeword::kReadOnly)) == 0;
}

void addAttrRow(FieldRows& hiddenRows, const FieldContext& field, const std::string& property,
                uint32_t typeWord) {
    hiddenRows.emplace_back(
        nullptr,
        new cgi::GenericHidden(field.name + "attr", property + ":" + std::to_string(typeWord), ""),
        nullptr);
}

template <class T>
void decodeValue(const protocol::Property& p, uint32_t type, T& value) {
    value = T();
    if (!tql::holdsNull(p)) tql::decode(p, type, value);
}

template <class T>
void encodeValue(protocol::Property& p, const std::string& name, uint32_t type, const T& value) {
    tql::encode(p, name, type, value);
}

template <class T>
void PropertyHandlerTemplate<T>::createFieldsEx(FieldRows& rows, FieldRows& hiddenRows,
                                                const tqlquery::Object& object,
                                                const tqlquery::Object* inheritSource,
                                                const FieldContext& field,
                                                const metainfo::PropertyLayout& entry,
                                                bool fromPost) {
    if (!object.has(entry.name)) throw cgi::InconsistentAnswer("Property not found");
    const protocol::Property& property = object.property(entry.name);
    T value{};
    decodeValue(property, type, value);
    const protocol::Property* inheritProperty = nullptr;
    T inheritValue{};
    if (inheritSource != nullptr) {
        if (inheritSource->has(entry.name)) {
            inheritProperty = &inheritSource->property(entry.name);
            decodeValue(*inheritProperty, type, inheritValue);
        }
    } else {
        inheritValue = value;
    }
    addAttrRow(hiddenRows, field, entry.name, property.type);
    createValueFields(rows, hiddenRows, object, property, value, inheritSource, inheritProperty,
                      inheritValue, field, entry, fromPost);
}

template <class T>
void PropertyHandlerTemplate<T>::getPostedField(PostedProperties& properties,
                                                MessageList& errors, const FieldContext& field) {
    std::string name;
    uint32_t t = 0;
    if (!readPostedAttr(field, name, t)) return;
    // The encoder accepts only the handler's own type.
    if ((t & typeword::kCodeMask) != (type & typeword::kCodeMask)) {
        throw EWrongEncoding("Wrong encoding");
    }
    T value{};
    bool isNull = true;
    try {
        getPostedValue(value, isNull, errors, field, t);
    } catch (const ENoValue&) {
        return;
    } catch (const error::EParseError& e) {
        // Typed text that does not parse is the user's slip, not a broken
        // form: it is reported with the form's values kept.
        errors.push_back(e.message());
        return;
    }
    protocol::Property& p = properties.emplace_back();
    if (isNull) {
        tql::encode(p, name, t);
    } else {
        encodeValue(p, name, t, value);
    }
}

#define KELVUN_HANDLER_VALUE(T)                                                              \
    template void decodeValue<T>(const protocol::Property&, uint32_t, T&);                   \
    template void encodeValue<T>(protocol::Property&, const std::string&, uint32_t, const T&); \
    template class PropertyHandlerTemplate<T>;
KELVUN_HANDLER_VALUE(bool)
KELVUN_HANDLER_VALUE(int64_t)
KELVUN_HANDLER_VALUE(std::string)
KELVUN_HANDLER_VALUE(security::BigNum)
KELVUN_HANDLER_VALUE(std::list<std::string>)
KELVUN_HANDLER_VALUE(uint32_t)
KELVUN_HANDLER_VALUE(int32_t)
KELVUN_HANDLER_VALUE(std::vector<uint8_t>)
#undef KELVUN_HANDLER_VALUE
