// The handlers of plain values: truth values, texts, big numbers, uploaded
// files and enumeration values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cgi/editor/property_handler.h"
#include "common/bignum.h"

// Value-type handlers share one signature of createValueFields; this macro
// keeps the declarations of the many handlers short and alike.
#define KELVUN_VALUE_HANDLER_OPS(T)                                                             \
    void createValueFields(FieldRows& rows, FieldRows& hiddenRows,                              \
                           const tqlquery::Object& object, const protocol::Property& property, \
                           const T& value, const tqlquery::Object* inheritSource,              \
                           const protocol::Property* inheritProperty, const T& inheritValue,   \
                           const FieldContext& field, const metainfo::PropertyLayout& entry,   \
                           bool fromPost) override;                                            \
    void getPostedValue(T& value, bool& isNull, MessageList& errors, const FieldContext& field, \
                        uint32_t typeWord) override;

class BooleanHandler : public PropertyHandlerTemplate<bool> {
  public:
    explicit BooleanHandler(std::string name) : PropertyHandlerTemplate(std::move(name), 1) {}
    KELVUN_VALUE_HANDLER_OPS(bool)
};

class BoolNullHandler : public PropertyHandlerTemplate<bool> {
  public:
    explicit BoolNullHandler(std::string name) : PropertyHandlerTemplate(std::move(name), 1) {}
    KELVUN_VALUE_HANDLER_OPS(bool)
};

// "String", "LongString" (read-only values in a read-only input),
// "SnmpCommunity" (a password form that keeps an empty value) and
// "NoEmptyString" (an empty value is refused).
class StringHandler : public PropertyHandlerTemplate<std::string> {
  public:
    explicit StringHandler(std::string name) : PropertyHandlerTemplate(std::move(name), 6) {}
    KELVUN_VALUE_HANDLER_OPS(std::string)
};

class BigNumHandler : public PropertyHandlerTemplate<security::BigNum> {
  public:
    explicit BigNumHandler(std::string name) : PropertyHandlerTemplate(std::move(name), 18) {}
    KELVUN_VALUE_HANDLER_OPS(security::BigNum)
};

class EnumHandler : public PropertyHandlerTemplate<uint32_t> {
  public:
    explicit EnumHandler(uint32_t typeWord)
        : PropertyHandlerTemplate("Enum" + std::to_string(typeWord), typeWord) {}
    KELVUN_VALUE_HANDLER_OPS(uint32_t)
};

// An uploaded file of at most limit bytes; its N + "attr" names the
// property alone.
class FileHandler : public PropertyHandler {
  public:
    FileHandler(std::string name, uint32_t typeCode, std::size_t limit, std::string tooLarge)
        : PropertyHandler(std::move(name)),
          typeCode_(typeCode),
          limit_(limit),
          tooLarge_(std::move(tooLarge)) {}
    void createFieldsEx(FieldRows& rows, FieldRows& hiddenRows, const tqlquery::Object& object,
                        const tqlquery::Object* inheritSource, const FieldContext& field,
                        const metainfo::PropertyLayout& entry, bool fromPost) override;
    void getPostedField(PostedProperties& properties, MessageList& errors,
                        const FieldContext& field) override;

  private:
    uint32_t typeCode_;
    std::size_t limit_;
    std::string tooLarge_;
};

// Whether the type word marks a value the form only shows.
inline bool readOnlyKind(uint32_t type) {
    return (type & (typeword::kConstant | typeword::kComputed | typeword::kReadOnly)) != 0;
}
inline bool allowsNull(uint32_t type) { return (type & typeword::kNullAllowed) != 0; }

// The long form of the display unit, "" for none.
std::string unitText(const FieldContext& field);

// The null switch of a value row: the radio N + "on" ("on", id N + "_on")
// as the value row's choice, then a row with the null text and the radio
// N + "on" (empty value, id N + "off").
void addNullSwitch(FieldRows& rows, const FieldContext& field, bool on, bool onOriginal,
                   bool off, bool offOriginal);
