// Numbers with a measurement unit: the value is shown in a unit that suits
// its size, the user may pick another unit of the same kind, and the posted
// number is converted back into the unit the property is stored in.
// AbsoluteOrPercentHandler edits a property P together with P + "Pct": the
// user enters an absolute value or a percentage, and one of them is set.
#pragma once

#include <list>
#include <string>

#include "cgi/editor/property_handler.h"
#include "common/units.h"

struct UnitChoice {
    units::Unit unit;
    bool selected = false;
};

class NumberHandlerBase {
  public:
    // The units to offer for value v (stored in unit) and the text of v in
    // the selected one.
    static void unitChoices(std::list<UnitChoice>& choices, std::string& text,
                            const units::Unit& unit, const units::Unit& displayUnit, double v);
    // Three decimals, trailing zeros and point dropped: 2.5, 3, 0.
    static std::string formatNumber(double value);
    // (name, code of the type name, value); "uint", "int" and "real" only,
    // else error::EParseError. uint and int store the value truncated toward
    // zero; a value the type cannot hold (nan and the infinities for every
    // type, a truncated value outside 0..4294967295 for uint and outside
    // -2147483648..2147483647 for int) raises error::EParseError
    // "<value> is out of range (<lowest> to <highest>)" rather than being
    // stored as some other number.
    static void encodeTyped(protocol::Property& p, const std::string& name,
                            const std::string& typeName, double value);
    // The typed text of a field read (str2double: "" is 0), converted from
    // the chosen unit into the stored one and encoded as encodeTyped does. A
    // value the type cannot hold raises error::EParseError
    // "<label>: <text> <unit> is out of range (<lowest> to <highest> <unit>)"
    // with the range given in the chosen unit ("(finite numbers only)" for
    // real).
    static void encodePosted(protocol::Property& p, const std::string& name,
                             const std::string& typeName, const std::string& label,
                             const std::string& text, const units::Unit& chosen,
                             const units::Unit& stored);
    static void encodeTypedNull(protocol::Property& p, const std::string& name,
                                const std::string& typeName);
};

class NumberHandler : public PropertyHandler, public NumberHandlerBase {
  public:
    explicit NumberHandler(std::string name) : PropertyHandler(std::move(name)) {}
    void createFieldsEx(FieldRows& rows, FieldRows& hiddenRows, const tqlquery::Object& object,
                        const tqlquery::Object* inheritSource, const FieldContext& field,
                        const metainfo::PropertyLayout& entry, bool fromPost) override;
    void getPostedField(PostedProperties& properties, MessageList& errors,
                        const FieldContext& field) override;
};

class AbsoluteOrPercentHandler : public PropertyHandler, public NumberHandlerBase {
  public:
    explicit AbsoluteOrPercentHandler(std::string name) : PropertyHandler(std::move(name)) {}
    void createFieldsEx(FieldRows& rows, FieldRows& hiddenRows, const tqlquery::Object& object,
                        const tqlquery::Object* inheritSource, const FieldContext& field,
                        const metainfo::PropertyLayout& entry, bool fromPost) override;
    void getPostedField(PostedProperties& properties, MessageList& errors,
                        const FieldContext& field) override;
};

// The type name of a numeric type code: "uint", "int", "real", else "".
std::string numericTypeName(uint32_t code);
