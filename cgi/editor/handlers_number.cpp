/*
 * Shows numeric properties as form rows with a value cell and a unit cell, and turns the posted
 * texts back into typed properties. On the way out a number is read from its property, a fitting
 * unit is preselected, and the cells are laid out by a routine both handlers share. Hidden fields
 * carry the property's name, type word, type name and stored unit to the post, so the suffixes
 * written while rendering must match those read back. On the way in, those fields are checked
 * first, then the text is parsed, converted to the stored unit, range-checked and encoded. The
 * second handler keeps a value either in the property or in its "Pct" sibling.
 */
#include "cgi/editor/handlers_number.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "cgi/editor/field_ranges.h"
#include "cgi/editor/handlers_basic.h"
#include "cgi/request.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/numbers.h"
#include "tql/value_codec.h"

namespace {

using units::Unit;

// The characters of a refused number, or of a text that is none, that
// its message repeats.
constexpr std::size_t kNamedDigits = 32;

// A numeric value; none for null.
std::optional<double> numberOf(const protocol::Property& p) {
    if (tql::holdsNull(p)) return std::nullopt;
    // The mask drops the flag bits, so a nullable uint and a plain one take the same case. A
    // double represents each 32-bit integer exactly, so the casts lose nothing. Another code reads
    // like null here; the handlers tell the two apart later through the empty result of
    // numericTypeName.
    switch (p.type & typeword::kCodeMask) {
        case 2: {
            uint32_t v = 0;
            tql::decode(p, 2, v);
            return static_cast<double>(v);
        }
        case 3: {
            int32_t v = 0;
            tql::decode(p, 3, v);
            return static_cast<double>(v);
        }
        case 4: {
            double v = 0;
            tql::decode(p, 4, v);
            return v;
        }
        default:
            return std::nullopt;
    }
}

void addHidden(FieldRows& hiddenRows, const std::string& name, const std::string& value) {
    hiddenRows.emplace_back(nullptr, new cgi::GenericHidden(name, value, ""), nullptr);
}

// The first selected choice, or null if there is none. The pointer leads into the caller's list
// and is good only while that list lives.
const UnitChoice* selectedChoice(const std::list<UnitChoice>& choices) {
    for (const UnitChoice& c : choices) {
        if (c.selected) return &c;
    }
    return nullptr;
}

// The posted property name, checked against the edited object: it must be
// one of its properties with the posted type word (the inherited bit aside).
// False when the server's flags say it is not posted.
bool checkedName(const FieldContext& field, const std::string& name, uint32_t typeWord) {
    // With no object to compare against, the posted type word alone decides.
    if (field.object == nullptr) {
        return (typeWord & (typeword::kComputed | typeword::kReadOnly)) == 0;
    }
    // The xor leaves the bits in which the two type words differ, so a changed value code or null
    // flag is refused, while a difference in the inherited bit alone passes.
    if (!field.object->has(name) ||
        ((field.object->property(name).type ^ typeWord) & ~typeword::kInherited) != 0) {
        throw EWrongEncoding("Wrong encoding");
    }
    return (field.object->property(name).type & (typeword::kComputed | typeword::kReadOnly)) == 0;
}

uint32_t postedTypeWord(const std::string& text) {
    // Ten digits are enough for 4294967295 and too few to overflow stoull. The digit check also
    // refuses signs and blanks, which stoull itself would accept.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        throw EWrongEncoding("Wrong encoding");
    }
    const uint64_t value = std::stoull(text);
    // Ten digits still reach past 32 bits: 4294967296 passes the length check and is stopped here
    // instead of being cut to 0 by the cast.
    if (value > 0xFFFFFFFFu) throw EWrongEncoding("Wrong encoding");
    return static_cast<uint32_t>(value);
}

// The field's label for a message about its posted value: a post's field
// context carries no label, so it is the layout's for the property, else
// the property's name.
std::string postedLabel(const FieldContext& field, const std::string& name) {
    if (!field.label.empty()) return field.label;
    if (field.layout != nullptr) {
        const auto entry = field.layout->properties.find(name);
        if (entry != field.layout->properties.end() && !entry->second.label.empty()) {
            // Without an object the layout's label is taken as it stands. With one it is resolved
            // against the object, and an empty result falls through to the property's name.
            if (field.object == nullptr) return entry->second.label;
            const std::string label = resolve_text(entry->second.label, *field.object);
            if (!label.empty()) return label;
        }
    }
    return name;
}

// The value cells shared by both handlers (the unit cell given).
void valueRows(FieldRows& rows, FieldRows& hiddenRows, const FieldContext& field, uint32_t type,
               bool hasValue, const std::string& text, bool refHasValue, const std::string& refText,
               cgi::content* unitCell, const std::string& unitLabel, bool fromPost) {
    const std::string& n = field.name;
    if (readOnlyKind(type)) {
        // A null that is only shown leaves neither a hidden value nor an "on" field, so a post
        // sees its switch as off.
        if (!hasValue) {
            rows.emplace_back(field.labelWidget, new cgi::textfield(field.nullText), nullptr);
            return;
        }
        addHidden(hiddenRows, n, text);
        addHidden(hiddenRows, n + "on", "on");
        rows.emplace_back(field.labelWidget, new cgi::textfield(text),
                          new cgi::textfield(unitLabel));
        return;
    }
    if (allowsNull(type)) {
        // After a post the typed text is shown again, even one that was refused, rather than the
        // stored value. The text and switch states given as originals come from the reference,
        // which is the inheritance source's value where there is such a source.
        auto* edit =
            new cgi::GenericEdit(n, fromPost ? cgi::getFormValue(n) : (hasValue ? text : ""));
        edit->setNcValue(refHasValue ? refText : "");
        edit->cssClass = "autoenable";
        rows.emplace_back(field.labelWidget, edit, unitCell);
        const bool on = fromPost ? cgi::getFormValue(n + "on") == "on" : hasValue;
        addNullSwitch(rows, field, on, refHasValue, !on, !refHasValue);
        return;
    }
    auto* edit = new cgi::GenericEdit(n, fromPost ? cgi::getFormValue(n) : text);
    edit->setNcValue(refText);
    rows.emplace_back(field.labelWidget, edit, unitCell);
    // This row has no null switch, but getPostedField takes a field without "on" for null, so the
    // hidden field stands in for the switch.
    addHidden(hiddenRows, n + "on", "on");
}

// The whole numbers a stored uint or int holds; none for real, which holds
// every finite number.
struct HeldRange {
    // Both bounds belong to the range.
    double lowest;
    double highest;
};

std::optional<HeldRange> heldRange(const std::string& typeName) {
    // An empty result means no bounds beyond being finite. An unknown type name throws instead, so
    // it can't pass for an unbounded type.
    if (typeName == "real") return std::nullopt;
    if (typeName == "int") return HeldRange{-2147483648.0, 2147483647.0};
    if (typeName == "uint") return HeldRange{0, 4294967295.0};
    throw error::EParseError("Unhandled type in AbsoluteOrPercentHandler::getPostedField");
}

// Whether the value, truncated toward zero as it is stored, lies in the
// range: nan and the infinities never do.
bool holds(const std::optional<HeldRange>& range, double value) {
    if (!std::isfinite(value)) return false;
    if (!range) return true;
    // Comparing the truncated number accepts what the later cast can store: for uint, -0.5 becomes
    // zero and 4294967295.9 becomes 4294967295, so both pass, while -1 and 4294967296 don't.
    // Casting a number outside the range to the integer type would be undefined behaviour.
    const double t = std::trunc(value);
    return t >= range->lowest && t <= range->highest;
}

std::string rangeText(const std::optional<HeldRange>& range, const std::string& unitSuffix) {
    // The suffix brings its own leading blank and follows the upper bound only.
    if (!range) return "(finite numbers only)";
    return "(" + NumberHandlerBase::formatNumber(range->lowest) + " to " +
           NumberHandlerBase::formatNumber(range->highest) + unitSuffix + ")";
}

}  // namespace

std::string numericTypeName(uint32_t code) {
    // These codes must stay in step with numberOf, encodeTyped and encodeTypedNull. The empty name
    // marks a type the number handlers can't edit, and rendering throws on it.
    switch (code) {
        case 2:
            return "uint";
        case 3:
            return "int";
        case 4:
            return "real";
        default:
            return "";
    }
}

// The value v is measured in unit, while displayUnit only steers which units are offered. The list
// must come in empty, because the preselected entry is found by counting from its beginning.
void NumberHandlerBase::unitChoices(std::list<UnitChoice>& choices, std::string& text,
                                    const Unit& unit, const Unit& displayUnit, double v) {
    // Parsed once: forms show many fields of these units.
    static const Unit percent(std::string("1%"));
    static const Unit milliseconds(std::string("ms"));
    static const Unit seconds(std::string("s"));
    const std::string label = unit.label();
    Unit selected;
    if (unit.shortLabel() == "%") {
        selected = percent;
        choices.push_back({selected, true});
    } else if (label == "c") {
        selected = Unit(7, Unit());
        choices.push_back({selected, true});
    } else if (label == "ms" && (displayUnit.label() == "ms" || displayUnit.label() == "s")) {
        // Here v is in milliseconds: 999 stays "999" in ms, while 1500 is shown as "1.5" in s.
        // Both units are offered either way.
        choices.push_back({milliseconds, v < 1000});
        choices.push_back({seconds, v >= 1000});
        selected = v < 1000 ? milliseconds : seconds;
    } else if (Unit::termsHaveType(unit.numerator()) || Unit::termsHaveType(unit.denominator())) {
        // Starts at the display unit without prefixes and climbs at most four entries, stopping
        // early where no higher prefix exists. The last entry that still shows at least 1 is
        // preselected. With steps of 1000, 2500000 gives 2500000, 2500, 2.5 and 0.0025, so the
        // third wins and the text is "2.5". Zero, negative numbers and those below 1 throughout
        // keep the first entry.
        std::optional<Unit> candidate = displayUnit.withoutPrefixes();
        std::size_t best = 0;
        std::size_t index = 0;
        while (candidate && index < 4) {
            choices.push_back({*candidate, false});
            if (units::convertValue(v, unit, *candidate) >= 1) best = index;
            ++index;
            candidate = candidate->nextPrefix(units::PrefixStep::up);
        }
        auto it = choices.begin();
        std::advance(it, static_cast<long>(best));
        it->selected = true;
        selected = it->unit;
    } else {
        choices.push_back({unit, true});
    }
    text = formatNumber(units::convertValue(v, unit, selected));
}

std::string NumberHandlerBase::formatNumber(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The largest double has 309 digits before the point; with a sign, the point, three decimals
    // and the terminator it fits.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%1.3f", value);
    std::string text = buffer;
    // Trailing zeros may go only after a decimal point, or "100" would shrink to "1". So "1.500"
    // becomes "1.5" and "2.000" becomes "2"; digits past the third decimal are rounded away.
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    // A small negative number such as -0.0001 is rounded to "-0.000" and stripped to "-0".
    if (text == "-0") text = "0";
    return text;
}

void NumberHandlerBase::encodeTyped(protocol::Property& p, const std::string& name,
                                    const std::string& typeName, double value) {
    // The check comes before the casts below, which rely on it. heldRange has thrown for an
    // unknown name by then, so the last branch can only be uint.
    const std::optional<HeldRange> range = heldRange(typeName);
    if (!holds(range, value)) {
        throw error::EParseError(formatNumber(value) + " is out of range " + rangeText(range, ""));
    }
    if (typeName == "real") {
        tql::encode(p, name, 4, value);
    } else if (typeName == "int") {
        tql::encode(p, name, 3, static_cast<int32_t>(std::trunc(value)));
    } else {
        tql::encode(p, name, 2, static_cast<uint32_t>(std::trunc(value)));
    }
}

void NumberHandlerBase::encodePosted(protocol::Property& p, const std::string& name,
                                     const std::string& typeName, const std::string& label,
                                     const std::string& text, const Unit& chosen,
                                     const Unit& stored) {
    // A text thousands of characters long is named by its start, so that
    // the box stays as wide as the form.
    const std::string typed =
        text.size() > kNamedDigits ? text.substr(0, kNamedDigits) + "..." : text;
    // The number is parsed from the full text; the shortened one appears in messages only.
    double number = 0;
    try {
        number = str2double(text);
    } catch (const error::EParseError&) {
        // A short text keeps the parser's own message. For a shortened one the message is built
        // anew, as the parser was given the full text.
        if (typed == text) throw;
        throw error::EParseError("Error parsing: \"" + typed + "\"");
    }
    // From here on the number is in the stored unit, which is the unit both range checks work in.
    const double converted = units::convertValue(number, chosen, stored);
    // The check is on the value as stored, so a number that only leaves the
    // type's range through the unit's factor is refused too; the message
    // speaks the unit the user typed in.
    // A field held to less than its type holds says its own range, in the
    // same words, whichever bound the value passes: the type's range would
    // name numbers the field refuses.
    const FieldRange* field = fieldRange(name);
    // This affects only the wording of the first refusal below. A field with either of these
    // pointers set gets the type's range named instead.
    const bool ownRange =
        field != nullptr && field->shownByHandler == nullptr && field->unboundedIn == nullptr;
    const std::optional<HeldRange> range = heldRange(typeName);
    if (!holds(range, converted)) {
        const std::string unitLabel = chosen.label(true);
        const std::string suffix = unitLabel.empty() ? "" : " " + unitLabel;
        std::optional<HeldRange> shown;
        if (range) {
            // The type's bounds are turned back into the typed unit. For a uint stored in
            // milliseconds and typed in seconds, 5000000 becomes 5000000000 and is refused, and
            // the upper bound is shown as 4294967.295.
            shown = HeldRange{units::convertValue(range->lowest, stored, chosen),
                              units::convertValue(range->highest, stored, chosen)};
        }
        throw error::EParseError(
            (label.empty() ? name : label) + ": " + typed + suffix + " is out of range " +
            (ownRange ? fieldRangeText(*field, units::convertValue(1, chosen, stored), suffix)
                      : rangeText(shown, suffix)));
    }
    // Reached by numbers the type can hold but the field may not. Fields marked heldByServer are
    // not refused here. The comparison uses the converted number before truncation.
    if (field != nullptr && !field->heldByServer && !inFieldRange(*field, converted)) {
        const std::string unitLabel = chosen.label(true);
        const std::string suffix = unitLabel.empty() ? "" : " " + unitLabel;
        throw error::EParseError(
            (label.empty() ? name : label) + ": " + typed + suffix + " is out of range " +
            fieldRangeText(*field, units::convertValue(1, chosen, stored), suffix));
    }
    encodeTyped(p, name, typeName, converted);
}

void NumberHandlerBase::encodeTypedNull(protocol::Property& p, const std::string& name,
                                        const std::string& typeName) {
    // The null keeps the type code of the property it stands for.
    if (typeName == "real") {
        tql::encode(p, name, 4);
    } else if (typeName == "int") {
        tql::encode(p, name, 3);
    } else if (typeName == "uint") {
        tql::encode(p, name, 2);
    } else {
        throw error::EParseError("Unhandled type in AbsoluteOrPercentHandler::getPostedField");
    }
}

void NumberHandler::createFieldsEx(FieldRows& rows, FieldRows& hiddenRows,
                                   const tqlquery::Object& object,
                                   const tqlquery::Object* inheritSource, const FieldContext& field,
                                   const metainfo::PropertyLayout& entry, bool fromPost) {
    if (!object.has(entry.name))
        throw cgi::InconsistentAnswer("Property not found in NumberHandler");
    const protocol::Property& property = object.property(entry.name);
    const std::string& n = field.name;
    const std::optional<double> value = numberOf(property);
    std::optional<double> reference = value;
    // An inheritance source replaces the reference even if it lacks the property; the reference is
    // then null, not the object's own value.
    if (inheritSource != nullptr) {
        reference = inheritSource->has(entry.name) ? numberOf(inheritSource->property(entry.name))
                                                   : std::nullopt;
    }
    std::list<UnitChoice> choices;
    std::string text;
    // A null is treated as 0 here so that units can still be offered; for a nullable property
    // valueRows leaves the box empty rather than showing that 0.
    unitChoices(choices, text, field.unit, field.displayUnit, value.value_or(0));
    // Without an inheritance source the reference is the value itself.
    std::list<UnitChoice> refChoices;
    std::string refText = text;
    if (inheritSource != nullptr) {
        unitChoices(refChoices, refText, field.unit, field.displayUnit, reference.value_or(0));
    }
    const std::list<UnitChoice>& reference_choices =
        inheritSource != nullptr ? refChoices : choices;
    // The post converts from the chosen unit back into this one, so it must be the unit the
    // property is stored in, not the one displayed.
    addHidden(hiddenRows, n + "orig", Unit::toHex(field.unit));
    addHidden(hiddenRows, n + "binary", field.displayUnit.binary() ? "on" : "off");
    std::string unitLabel;
    cgi::content* unitCell = nullptr;
    // A single unit needs no list. It travels as a hidden field under the name the list would
    // have, so the post reads it the same way in both cases.
    if (choices.size() == 1) {
        unitLabel = choices.front().unit.label();
        addHidden(hiddenRows, n + "unit", Unit::toHex(choices.front().unit));
        unitCell = new cgi::textfield(unitLabel);
    } else {
        auto* list = new cgi::GenericComboBox(n + "unit");
        std::string selectedHex;
        for (const UnitChoice& c : choices) {
            const std::string hex = Unit::toHex(c.unit);
            const std::string label = c.unit.label();
            list->addOption(label, hex);
            if (c.selected && selectedHex.empty()) {
                selectedHex = hex;
                unitLabel = label;
            }
        }
        if (!fromPost && !selectedHex.empty()) list->setSelected(selectedHex);
        if (const UnitChoice* r = selectedChoice(reference_choices)) {
            // When value and reference share one list, the hex text found above is reused instead
            // of being built a second time.
            list->setNcValue(&reference_choices == &choices ? selectedHex : Unit::toHex(r->unit));
        }
        // Comes after the options are added and restores the unit the user had picked, to go with
        // the typed text that valueRows puts back.
        if (fromPost) list->setSelected(cgi::getFormValue(n + "unit"));
        unitCell = list;
    }
    valueRows(rows, hiddenRows, field, property.type, value.has_value(), text,
              reference.has_value(), refText, unitCell, unitLabel, fromPost);
    addHidden(hiddenRows, n + "attr", entry.name);
    addHidden(hiddenRows, n + "type", std::to_string(property.type));
    const std::string typeName = numericTypeName(property.type & typeword::kCodeMask);
    addHidden(hiddenRows, n + "type_str", typeName);
    if (typeName.empty()) {
        throw errors::unhandled("Property " + entry.name + " has unhandled type");
    }
}

void NumberHandler::getPostedField(PostedProperties& properties, MessageList& errors,
                                   const FieldContext& field) {
    const std::string& n = field.name;
    const std::string name = cgi::getFormValue(n + "attr");
    const std::string typeName = cgi::getFormValue(n + "type_str");
    const uint32_t type = postedTypeWord(cgi::getFormValue(n + "type"));
    // Computed and read-only properties end here without a property or a message.
    if (!checkedName(field, name, type)) return;
    // The type name is posted beside the type word and must agree with it: code 3 goes only with
    // "int". encodePosted chooses the encoding by the name, so a mismatch would store another type
    // than the one checked.
    if (numericTypeName(type & typeword::kCodeMask) != typeName)
        throw EWrongEncoding("Wrong encoding");
    if (cgi::getFormValue(n + "on") != "on") {
        // With the switch off, a property that may not be null adds nothing to the post.
        if (allowsNull(type)) encodeTypedNull(properties.emplace_back(), name, typeName);
        return;
    }
    try {
        Unit chosen = Unit::fromHex(cgi::getFormValue(n + "unit"));
        const Unit stored = Unit::fromHex(cgi::getFormValue(n + "orig"));
        const std::string binary = cgi::getFormValue(n + "binary");
        // An absent field leaves the unit's own setting alone; a present one turns binary off for
        // "off" and on for other texts.
        if (!binary.empty()) chosen.setBinary(binary != "off");
        // Built aside and added only after encoding succeeds, so a refused number leaves a message
        // and no half-made property.
        protocol::Property p;
        encodePosted(p, name, typeName, postedLabel(field, name), cgi::getFormValue(n), chosen,
                     stored);
        properties.push_back(std::move(p));
    } catch (const error::EParseError& e) {
        // Typed text that does not parse keeps the form's values.
        errors.push_back(e.message());
    }
}

void AbsoluteOrPercentHandler::createFieldsEx(FieldRows& rows, FieldRows& hiddenRows,
                                              const tqlquery::Object& object,
                                              const tqlquery::Object* inheritSource,
                                              const FieldContext& field,
                                              const metainfo::PropertyLayout& entry,
                                              bool fromPost) {
    const std::string& n = field.name;
    const std::string pct = entry.name + "Pct";
    if (!object.has(entry.name)) throw cgi::InconsistentAnswer("Property not found");
    if (!object.has(pct)) throw errors::unhandled("Property " + entry.name + "Pct not found");
    // A percentage is offered only where both ends of the range are present and not null.
    auto ranged = [](const tqlquery::Object& o) {
        return o.has("rangeMin") && !o.is_null("rangeMin") && o.has("rangeMax") &&
               !o.is_null("rangeMax");
    };
    // The absolute value wins if both are set; the sibling is looked at only when the property
    // itself is null. The flag is set only together with a returned value, which the dereferences
    // further down depend on.
    auto read = [&](const tqlquery::Object& o, bool& isPercent) -> std::optional<double> {
        isPercent = false;
        if (std::optional<double> v = numberOf(o.property(entry.name))) return v;
        if (o.has(pct) && !o.is_null(pct)) {
            isPercent = true;
            return o.get_real(pct);
        }
        return std::nullopt;
    };
    const protocol::Property& property = object.property(entry.name);
    const bool hasRange = ranged(object);
    bool isPercent = false;
    const std::optional<double> value = read(object, isPercent);
    bool refPercent = isPercent;
    std::optional<double> reference = value;
    bool refRange = hasRange;
    if (inheritSource != nullptr) {
        // Must be reset: if the source lacks the property, read is not called, and a flag left
        // over from the object's own percentage would make the code below dereference an empty
        // reference.
        refPercent = false;
        reference =
            inheritSource->has(entry.name) ? read(*inheritSource, refPercent) : std::nullopt;
        refRange = ranged(*inheritSource);
    }
    std::list<UnitChoice> refChoices;
    std::string refText;
    unitChoices(refChoices, refText, field.unit, field.displayUnit, reference.value_or(0));
    // unitChoices took the percentage for a number in the field's unit and may have scaled it, so
    // its text is replaced by the plain percentage.
    if (refPercent) refText = formatNumber(*reference);
    std::list<UnitChoice> choices;
    std::string text;
    unitChoices(choices, text, field.unit, field.displayUnit, value.value_or(0));
    if (isPercent) text = formatNumber(*value);
    addHidden(hiddenRows, n + "orig", Unit::toHex(field.unit));
    std::string unitLabel;
    cgi::content* unitCell = nullptr;
    if (choices.size() == 1) {
        addHidden(hiddenRows, n + "unit", Unit::toHex(choices.front().unit));
        unitLabel = choices.front().unit.label();
        unitCell = new cgi::textfield(unitLabel);
    } else {
        auto* list = new cgi::GenericComboBox(n + "unit");
        bool hasPercent = false;
        for (const UnitChoice& c : choices) {
            list->addOption(c.unit.label(), Unit::toHex(c.unit));
            // If the field's own unit is already a percentage, a second "%" entry is not added.
            hasPercent = hasPercent || c.unit.label() == "%";
        }
        const UnitChoice* s = selectedChoice(choices);
        // For a percentage the preselected unit is ignored, since it was chosen from a number that
        // is not in that unit.
        if (s != nullptr && !isPercent) {
            list->setSelected(Unit::toHex(s->unit));
            unitLabel = s->unit.label();
        }
        if (hasRange && !hasPercent) {
            // This entry's value is the bare "%" and not a unit in hex; getPostedField recognises
            // a percentage by exactly this text.
            list->addOption("%", "%");
            if (isPercent) {
                list->setSelected("%");
                unitLabel = "%";
            }
        }
        std::string original;
        if (const UnitChoice* r = selectedChoice(refChoices)) original = Unit::toHex(r->unit);
        if (refRange && refPercent) original = "%";
        list->setNcValue(original);
        if (fromPost) list->setSelected(cgi::getFormValue(n + "unit"));
        unitCell = list;
    }
    // The type word is the absolute property's, but the value counts as present if either of the
    // two is set, so a percentage alone also turns the null switch on.
    valueRows(rows, hiddenRows, field, property.type, value.has_value(), text,
              reference.has_value(), refText, unitCell, unitLabel, fromPost);
    const std::string typeName = numericTypeName(property.type & typeword::kCodeMask);
    if (typeName.empty()) throw errors::unhandled("Property " + entry.name + " has unhandled type");
    // The type name goes under ".type" here, whereas NumberHandler uses "type_str"; each handler
    // reads back its own spelling.
    addHidden(hiddenRows, n + ".type", typeName);
    addHidden(hiddenRows, n + "attr", entry.name);
    addHidden(hiddenRows, n + "type", std::to_string(property.type));
}

void AbsoluteOrPercentHandler::getPostedField(PostedProperties& properties, MessageList& errors,
                                              const FieldContext& field) {
    const std::string& n = field.name;
    const std::string name = cgi::getFormValue(n + "attr");
    const std::string typeName = cgi::getFormValue(n + ".type");
    const uint32_t type = postedTypeWord(cgi::getFormValue(n + "type"));
    if (!checkedName(field, name, type)) return;
    if (numericTypeName(type & typeword::kCodeMask) != typeName)
        throw EWrongEncoding("Wrong encoding");
    const std::string pct = name + "Pct";
    if (cgi::getFormValue(n + "on") != "on") {
        if (allowsNull(type)) {
            // Both are set to null together. Clearing only the absolute value would let read find
            // an old percentage and show it again.
            encodeTypedNull(properties.emplace_back(), name, typeName);
            tql::encode(properties.emplace_back(), pct, 4);
        }
        return;
    }
    try {
        const std::string text = cgi::getFormValue(n);
        const std::string chosen = cgi::getFormValue(n + "unit");
        protocol::Property absolute;
        protocol::Property percent;
        if (chosen == "%") {
            // The percentage is a real of its own, held by the same check.
            static const Unit percentUnit(std::string("1%"));
            // read prefers the absolute value, so it has to become null for the percentage to
            // show. Posting 25 with "%" gives a null property and a "Pct" of 25; the other branch
            // does the reverse.
            encodeTypedNull(absolute, name, typeName);
            // With the same unit on both sides the number is not scaled. The label is looked up
            // under the main property's name, so a message names the field the user sees.
            encodePosted(percent, pct, "real", postedLabel(field, name), text, percentUnit,
                         percentUnit);
        } else {
            encodePosted(absolute, name, typeName, postedLabel(field, name), text,
                         Unit::fromHex(chosen), Unit::fromHex(cgi::getFormValue(n + "orig")));
            tql::encode(percent, pct, 4);
        }
        // Both are added only once both are encoded, so a refused text changes neither and the
        // pair can't end up half updated.
        properties.push_back(std::move(absolute));
        properties.push_back(std::move(percent));
    } catch (const error::EParseError& e) {
        errors.push_back(e.message());
    }
}
