// Property handlers: the pieces that show one property of an object as form
// rows and read the posted form fields of that property back into a value.
// The field layout picks a handler per property (by the name the class
// layout gives, else by the property's type) and the request builder asks
// the same handler for the posted value.
//
// A property's form fields share a base name N; N + "attr" carries the
// property's name and type word through the form, N + "ovr" whether the
// object sets the value itself rather than inheriting it.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "cgi/editor/working_objects.h"
#include "cgi/metainfo.h"
#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"
#include "common/errors.h"
#include "common/units.h"
#include "protocol/messages_object.h"

namespace errors {

// A handler cannot show the property at hand; the layout falls back to the
// default handler of the property's type.
class unhandled : public error::MessageException {
  public:
    explicit unhandled(std::string message = "") : MessageException(std::move(message)) {}
};

}  // namespace errors

// A posted field that no form of this program writes: the request is
// refused and nothing is taken from it.
class EWrongEncoding : public error::MessageException {
  public:
    explicit EWrongEncoding(std::string message) : MessageException(std::move(message)) {}
};

// The bits of a property's type word.
namespace typeword {
inline constexpr uint32_t kCodeMask = 0x1FFFF;
inline constexpr uint32_t kEnumBit = 0x10000;
inline constexpr uint32_t kConstant = 0x20000;
inline constexpr uint32_t kNullAllowed = 0x40000;
inline constexpr uint32_t kComputed = 0x80000;
inline constexpr uint32_t kReadOnly = 0x100000;
inline constexpr uint32_t kNotInheritable = 0x200000;
inline constexpr uint32_t kInherited = 0x80000000u;
}  // namespace typeword

// One row of the form. A row without value is a group row: its label is the
// group header and its children the group's field rows.
struct FieldRow {
    FieldRow(cgi::content* labelWidget, cgi::content* valueWidget, cgi::content* extraWidget)
        : label(labelWidget), value(valueWidget), extra(extraWidget) {}

    cgi::content* label = nullptr;
    cgi::content* override = nullptr;
    cgi::content* choice = nullptr;
    cgi::content* value = nullptr;
    cgi::content* extra = nullptr;
    std::vector<FieldRow> children;
    bool collapsed = false;
};
using FieldRows = std::vector<FieldRow>;

using PostedProperties = std::list<protocol::Property>;
using MessageList = std::list<std::string>;

// What the layout or the request builder tells a handler about one
// property.
struct FieldContext {
    std::string name;  // base name N of the property's form fields
    units::Unit unit;
    units::Unit displayUnit;
    cgi::content* labelWidget = nullptr;
    std::string label;
    std::string nullText;
    cgi::pagepath page;
    // When reading a post: the first edited object, against which a posted
    // N + "attr" is checked (null when there is none to check against).
    const tqlquery::Object* object = nullptr;
    // The class layout of the edited objects (null when unknown).
    const metainfo::ClassLayout* layout = nullptr;
};

class PropertyHandler {
  public:
    // Registers the handler under its name; the first of a name stays.
    explicit PropertyHandler(std::string name);
    virtual ~PropertyHandler();
    PropertyHandler(const PropertyHandler&) = delete;
    PropertyHandler& operator=(const PropertyHandler&) = delete;

    // The rows of one property of one object.
    virtual void createFieldsEx(FieldRows& rows, FieldRows& hiddenRows,
                                const tqlquery::Object& object,
                                const tqlquery::Object* inheritSource, const FieldContext& field,
                                const metainfo::PropertyLayout& entry, bool fromPost);
    // The layout's entry point: createFieldsEx for the one working object,
    // then the override check box.
    virtual void createFields(FieldRows& rows, FieldRows& hiddenRows,
                              const working_objs_t& workingObjects, const FieldContext& field,
                              const metainfo::PropertyLayout& entry, bool fromPost);
    // Appends at most one property read from the posted fields.
    virtual void getPostedField(PostedProperties& properties, MessageList& errors,
                                const FieldContext& field) = 0;

    // "Enum" + a number gives a new enumeration handler of that type word;
    // else the registered handler, or null.
    static PropertyHandler* findByName(const std::string& name);
    // The default handler of a type code; enumerations get a new one.
    static PropertyHandler* defaultForType(uint32_t code);
    static void registerDefault(PropertyHandler* handler, uint32_t code);
    // The registry's entry of the name alone, or null.
    static PropertyHandler* findRegistered(const std::string& name);

    const std::string name;
};

// Reads the posted N + "attr" of the field: the property's name and the type
// word to post it with. False when the property is not to be posted
// (computed or read-only by the server's flags). A value that does not split
// into a name and an unsigned type word, or that names a property or a type
// the edited object does not have, raises EWrongEncoding.
bool readPostedAttr(const FieldContext& field, std::string& name, uint32_t& typeWord);

// The hidden row of N + "attr": the property name, ":" and the type word.
void addAttrRow(FieldRows& hiddenRows, const FieldContext& field, const std::string& property,
                uint32_t typeWord);

// The value decoded from a property of the server; the default for null.
template <class T>
void decodeValue(const protocol::Property& p, uint32_t type, T& value);
// A property of the value (not null).
template <class T>
void encodeValue(protocol::Property& p, const std::string& name, uint32_t type, const T& value);

// Base of the handlers that edit one value of type T.
template <class T>
class PropertyHandlerTemplate : public PropertyHandler {
  public:
    // Thrown by getPostedValue: nothing is to be posted for the property.
    class ENoValue : public error::MessageException {
      public:
        ENoValue() : MessageException("No value on update") {}
    };

    PropertyHandlerTemplate(std::string name, uint32_t typeWord)
        : PropertyHandler(std::move(name)), type(typeWord) {}

    void createFieldsEx(FieldRows& rows, FieldRows& hiddenRows, const tqlquery::Object& object,
                        const tqlquery::Object* inheritSource, const FieldContext& field,
                        const metainfo::PropertyLayout& entry, bool fromPost) override;
    void getPostedField(PostedProperties& properties, MessageList& errors,
                        const FieldContext& field) override;

    // The rows of one decoded value.
    virtual void createValueFields(FieldRows& rows, FieldRows& hiddenRows,
                                   const tqlquery::Object& object,
                                   const protocol::Property& property, const T& value,
                                   const tqlquery::Object* inheritSource,
                                   const protocol::Property* inheritProperty,
                                   const T& inheritValue, const FieldContext& field,
                                   const metainfo::PropertyLayout& entry, bool fromPost) = 0;
    // Parses the posted fields into value; isNull starts true.
    virtual void getPostedValue(T& value, bool& isNull, MessageList& errors,
                                const FieldContext& field, uint32_t typeWord) = 0;

    const uint32_t type;
};

#define KELVUN_HANDLER_VALUE(T) extern template class PropertyHandlerTemplate<T>;
KELVUN_HANDLER_VALUE(bool)
KELVUN_HANDLER_VALUE(int64_t)
KELVUN_HANDLER_VALUE(std::string)
KELVUN_HANDLER_VALUE(security::BigNum)
KELVUN_HANDLER_VALUE(std::list<std::string>)
KELVUN_HANDLER_VALUE(uint32_t)
KELVUN_HANDLER_VALUE(int32_t)
KELVUN_HANDLER_VALUE(std::vector<uint8_t>)
#undef KELVUN_HANDLER_VALUE

// Builds the static handler table (once, on the first look-up).
void registerStandardHandlers();
// A new enumeration handler for the type word (0x10000 + n); it registers
// itself like every handler and lives until the process ends.
PropertyHandler* makeEnumHandler(uint32_t typeWord);
