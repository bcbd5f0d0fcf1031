/*
 * Turns truth values, texts, big numbers, enumerations and uploaded files into form rows, and
 * reads the posted form back into values. Both directions meet only in the input names: field.name
 * for the value, with "on", "again" or "attr" appended for the null switch, the repeated password
 * and the property name, so a suffix changed on one side must change on the other. The value
 * readers set isNull only to false, so a field left blank keeps the state the caller passed in.
 * Bad input ends as a message in errors or as an exception, depending on the handler.
 */
#include "cgi/editor/handlers_basic.h"

#include "cgi/editor/requests.h"
#include "cgi/request.h"
#include "cgi/style.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/text.h"
#include "common/bignum_text.h"
#include "tql/value_codec.h"

namespace {

bool isNullValue(const protocol::Property& p) { return tql::holdsNull(p); }
// A missing inherited property counts as null, so callers can pass the pointer on unchecked.
bool inheritedNull(const protocol::Property* p) { return p == nullptr || tql::holdsNull(*p); }

const char* onOff(bool value) { return value ? "on" : "off"; }

int32_t areaColumns() { return cgi::style().pda() ? 30 : 60; }

// Blanks only: tabs and other white space stay.
std::string trimBlanks(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    // Text of blanks only has no first position, and substr would throw on npos. Otherwise "  ab "
    // gives first 2 and last 3, hence a length of 2.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The row has neither label nor extra widget; the hidden input takes the place of the value.
void addHidden(FieldRows& hiddenRows, const std::string& name, const std::string& value) {
    hiddenRows.emplace_back(nullptr, new cgi::GenericHidden(name, value, ""), nullptr);
}

cgi::content* unitExtra(const FieldContext& field) {
    const std::string text = unitText(field);
    return text.empty() ? nullptr : new cgi::textfield(text);
}

// Bit 2 of the flags is read as the mark of an object still being created. Without an object the
// answer is false.
bool creatingObject(const FieldContext& field) {
    return field.object != nullptr && (field.object->flags() & 2) != 0;
}

// Accepts digits only, of any length: a sign, a blank or an empty text is refused before
// assignDecimal sees it, and out then keeps its old value.
bool parseDecimal(const std::string& text, security::BigNum& out) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    out.assignDecimal(text);
    return true;
}

bool parseUnsignedText(const std::string& text, uint32_t& out) {
    // Ten digits are enough for the largest 32-bit number, and the cap keeps the 64-bit sum below
    // from overflowing. Leading zeros count towards it.
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // 4294967295 passes and 4294967296 is refused. out is written only after this test, so a
    // failed parse leaves it alone.
    if (value > 0xFFFFFFFFu) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

std::string unitText(const FieldContext& field) { return field.displayUnit.label(); }

// Adds the choice between a value and null to a field. The value's row must already be the last of
// rows, because the "on" button is attached to it; a second row then carries the null text and the
// other button. The buttons share one name, so the browser posts either "on" or an empty text,
// which is what the getPostedValue methods test.
void addNullSwitch(FieldRows& rows, const FieldContext& field, bool on, bool onOriginal, bool off,
                   bool offOriginal) {
    auto* onButton = new cgi::GenericRadioButton(field.name + "on", "on");
    onButton->setId(field.name + "_on")->setChecked(on)->setNcValue(onOriginal);
    rows.back().choice = onButton;
    // From here rows.back() is the null row, so the "on" button has to be placed before this line.
    rows.emplace_back(nullptr, new cgi::textfield(field.nullText), nullptr);
    auto* offButton = new cgi::GenericRadioButton(field.name + "on", "");
    offButton->setId(field.name + "off")->setChecked(off)->setNcValue(offOriginal);
    rows.back().choice = offButton;
}

// ---- truth values ----

void BooleanHandler::createValueFields(FieldRows& rows, FieldRows&, const tqlquery::Object&,
                                       const protocol::Property& property, const bool& value,
                                       const tqlquery::Object*, const protocol::Property*,
                                       const bool& inheritValue, const FieldContext& field,
                                       const metainfo::PropertyLayout&, bool fromPost) {
    const std::string& n = field.name;
    if (readOnlyKind(property.type)) {
        // A null property shows an empty text and posts an empty hidden value, instead of being
        // shown as "off".
        const bool null = isNullValue(property);
        std::string hidden;
        if (!null) hidden = fromPost ? onOff(cgi::getFormValue(n) == "on") : onOff(value);
        rows.emplace_back(field.labelWidget, new cgi::textfield(null ? "" : onOff(value)),
                          new cgi::GenericHidden(n, hidden, ""));
        return;
    }
    auto* box = new cgi::GenericCheckBox(n, "on");
    // Browsers leave an unticked box out of the post, so on a redisplay a missing value has to
    // mean unticked and must not fall back to the stored one.
    box->setChecked(fromPost ? cgi::getFormValue(n) == "on" : value)->setNcValue(inheritValue);
    rows.emplace_back(field.labelWidget, box, nullptr);
}

void BooleanHandler::getPostedValue(bool& value, bool& isNull, MessageList&,
                                    const FieldContext& field, uint32_t) {
    // An unticked box posts nothing and reads as false. This handler therefore always yields a
    // value, never null.
    value = cgi::getFormValue(field.name) == "on";
    isNull = false;
}

// Offers three states in one list: null as the empty option, "on" and "off". The empty text stands
// for null in the hidden input too, so getPostedValue reads both forms of the field alike.
void BoolNullHandler::createValueFields(FieldRows& rows, FieldRows& hiddenRows,
                                        const tqlquery::Object&, const protocol::Property& property,
                                        const bool& value, const tqlquery::Object*,
                                        const protocol::Property* inheritProperty,
                                        const bool& inheritValue, const FieldContext& field,
                                        const metainfo::PropertyLayout&, bool fromPost) {
    const std::string& n = field.name;
    const bool null = isNullValue(property);
    if (readOnlyKind(property.type)) {
        addHidden(hiddenRows, n, null ? "" : onOff(value));
        const std::string text =
            null ? (field.nullText.empty() ? std::string("Default") : field.nullText) : onOff(value);
        rows.emplace_back(field.labelWidget, new cgi::textfield(text), nullptr);
        return;
    }
    auto* list = new cgi::GenericComboBox(n);
    // The null option is offered only where the type allows null.
    if (allowsNull(property.type)) list->addOption(field.nullText, "");
    list->addOption("on", "on")->addOption("off", "off");
    list->setSelected(fromPost ? cgi::getFormValue(n) : (null ? "" : onOff(value)));
    list->setNcValue(inheritedNull(inheritProperty) ? "" : onOff(inheritValue));
    rows.emplace_back(field.labelWidget, list, nullptr);
}

void BoolNullHandler::getPostedValue(bool& value, bool& isNull, MessageList&,
                                     const FieldContext& field, uint32_t) {
    const std::string posted = cgi::getFormValue(field.name);
    // Empty means null was chosen or the field was not posted; value and isNull stay as the caller
    // set them.
    if (posted.empty()) return;
    value = posted == "on";
    isNull = false;
}

// ---- texts ----

void StringHandler::createValueFields(FieldRows& rows, FieldRows& hiddenRows,
                                      const tqlquery::Object&, const protocol::Property& property,
                                      const std::string& value, const tqlquery::Object*,
                                      const protocol::Property* inheritProperty,
                                      const std::string& inheritValue, const FieldContext& field,
                                      const metainfo::PropertyLayout& entry, bool fromPost) {
    const std::string& n = field.name;
    const bool null = isNullValue(property);
    if (entry.isPassword || name == "SnmpCommunity") {
        // A stored secret never goes back to the browser: the inputs show
        // only what the user typed in this form.
        rows.emplace_back(field.labelWidget,
                          new cgi::GenericPassword(n, fromPost ? cgi::getFormValue(n) : ""),
                          unitExtra(field));
        // The second input does more than catch typing errors: its presence in the post is how
        // getPostedValue recognises a password field, whatever the layout says.
        rows.emplace_back(new cgi::textfield(field.label + " again"),
                          new cgi::GenericPassword(n + "again",
                                                   fromPost ? cgi::getFormValue(n + "again") : ""),
                          unitExtra(field));
        return;
    }
    const std::string shown = fromPost ? cgi::getFormValue(n) : value;
    if (readOnlyKind(property.type)) {
        // The hidden copies are left out only when both flags are set. A property with just one of
        // them still posts its stored value.
        if ((property.type & (typeword::kComputed | typeword::kReadOnly)) !=
            (typeword::kComputed | typeword::kReadOnly)) {
            addHidden(hiddenRows, n, value);
            // Stands in for the null switch, so that getPostedValue takes the value as set; for a
            // null it is omitted.
            if (!null) addHidden(hiddenRows, n + "on", "on");
        }
        // Long texts keep an input, made read-only, with the shown text and the unit; other names
        // get plain text.
        if (name == "LongString") {
            cgi::content* input = nullptr;
            if (entry.isMultiline) {
                input = (new cgi::GenericTextArea(n, shown, 10, areaColumns()))->setReadOnly(true);
            } else {
                input = (new cgi::GenericEdit(n, shown))->setReadOnly(true);
            }
            rows.emplace_back(field.labelWidget, input, unitExtra(field));
        } else {
            rows.emplace_back(field.labelWidget, new cgi::textfield(value), nullptr);
        }
        return;
    }
    cgi::content* input = nullptr;
    if (entry.isMultiline) {
        input = (new cgi::GenericTextArea(n, shown, 10, areaColumns()))->setNcValue(inheritValue);
    } else {
        input = (new cgi::GenericEdit(n, shown))->setNcValue(inheritValue);
    }
    rows.emplace_back(field.labelWidget, input, unitExtra(field));
    // The switch needs a text to label its null row. Without one, an empty input is the way to
    // enter null.
    if (allowsNull(property.type) && !field.nullText.empty()) {
        // A redisplay follows the button the user pressed, a first display whether the stored
        // value is null.
        const bool on = fromPost ? cgi::getFormValue(n + "on") == "on" : !null;
        const bool inheritedSet = !inheritedNull(inheritProperty);
        addNullSwitch(rows, field, on, inheritedSet, !on, !inheritedSet);
    }
}

// Tries three forms of the field in order: the password pair, a text with a null switch, then a
// plain text. Each of the first two returns on its own, so the later rules don't apply to it.
void StringHandler::getPostedValue(std::string& value, bool& isNull, MessageList& errors,
                                   const FieldContext& field, uint32_t t) {
    const std::string& n = field.name;
    const std::string v = trimBlanks(cgi::getFormValue(n));
    if (cgi::hasFormValue(n + "again")) {
        if (v != cgi::getFormValue(n + "again")) {
            errors.emplace_back("The two passwords don't match");
        } else if (v.empty() && (!creatingObject(field) || name == "SnmpCommunity")) {
            // The inputs start empty: leaving both empty keeps the stored
            // secret, and a new object's community the class's default,
            // since the form never showed it.
            throw ENoValue();
        } else if (!v.empty()) {
            // A new object's password left empty in both inputs reaches none of the three
            // branches, so value and isNull stay as passed in.
            value = v;
            isNull = false;
        }
        return;
    }
    if (allowsNull(t) && cgi::hasFormValue(n + "on")) {
        // "On" with an empty text still counts as null for an editable field. A read-only kind may
        // be empty, since the user had no way to type into it.
        if (cgi::getFormValue(n + "on") == "on" && (!v.empty() || readOnlyKind(t))) {
            value = v;
            isNull = false;
        }
        return;
    }
    // With no switch posted, the text alone decides: empty after trimming leaves the null state
    // untouched.
    if (allowsNull(t)) {
        if (!v.empty()) {
            value = v;
            isNull = false;
        }
        return;
    }
    // For a type without null, the empty text is itself a value, except under "NoEmptyString".
    // There an input of three blanks is trimmed to "" and ends in the message below.
    if (!v.empty() || name != "NoEmptyString") {
        value = v;
        isNull = false;
        return;
    }
    errors.push_back("You must specify a " + field.label);
}

// ---- big numbers ----

void BigNumHandler::createValueFields(FieldRows& rows, FieldRows&, const tqlquery::Object&,
                                      const protocol::Property& property,
                                      const security::BigNum& value, const tqlquery::Object*,
                                      const protocol::Property* inheritProperty,
                                      const security::BigNum& inheritValue,
                                      const FieldContext& field,
                                      const metainfo::PropertyLayout& entry, bool) {
    const std::string& n = field.name;
    const bool readOnly = readOnlyKind(property.type);
    const std::string text = value.toString();
    // Worked out once because it decides two things that belong together: the class on the edit
    // and the switch rows added at the end.
    const bool nullSwitch = !readOnly && allowsNull(property.type) && !field.nullText.empty();
    cgi::content* input = nullptr;
    if (entry.isMultiline) {
        auto* area = new cgi::GenericTextArea(n, text, 10, areaColumns());
        area->setReadOnly(readOnly);
        if (!readOnly) area->setNcValue(inheritValue.toString());
        input = area;
    } else {
        auto* edit = new cgi::GenericEdit(n, text);
        edit->setReadOnly(readOnly);
        if (!readOnly) edit->setNcValue(inheritValue.toString());
        if (nullSwitch) edit->cssClass = "autoenable";
        input = edit;
    }
    // Must come before addNullSwitch, which attaches its first button to the last row.
    rows.emplace_back(field.labelWidget, input, unitExtra(field));
    if (nullSwitch) {
        const bool null = isNullValue(property);
        const bool inheritedSet = !inheritedNull(inheritProperty);
        addNullSwitch(rows, field, !null, inheritedSet, null, !inheritedSet);
    }
}

void BigNumHandler::getPostedValue(security::BigNum& value, bool& isNull, MessageList& errors,
                                   const FieldContext& field, uint32_t t) {
    const std::string& n = field.name;
    const std::string s = cgi::getFormValue(n);
    // Shared by the switch path and the plain path. The text is not trimmed, so "12" is taken,
    // while "-5", "1a" and " 12" give the message.
    auto parse = [&] {
        if (parseDecimal(s, value)) {
            isNull = false;
        } else {
            errors.push_back("You must enter a number in " + field.label);
        }
    };
    if (allowsNull(t) && cgi::hasFormValue(n + "on")) {
        // With the switch off the typed text is ignored, even if it is no number, so no message
        // arises for it.
        if (cgi::getFormValue(n + "on") == "on" && (!s.empty() || readOnlyKind(t))) parse();
        return;
    }
    if (s.empty()) {
        // Only a type without null needs an entry here; otherwise empty leaves isNull as passed
        // in.
        if (!allowsNull(t)) errors.push_back("You must specify a " + field.label);
        return;
    }
    parse();
}

// ---- enumerations ----

void EnumHandler::createValueFields(FieldRows& rows, FieldRows& hiddenRows,
                                    const tqlquery::Object&, const protocol::Property& property,
                                    const uint32_t& value, const tqlquery::Object*,
                                    const protocol::Property* inheritProperty,
                                    const uint32_t& inheritValue, const FieldContext& field,
                                    const metainfo::PropertyLayout&, bool fromPost) {
    const std::string& n = field.name;
    uint32_t current = value;
    bool currentNull = isNullValue(property);
    if (fromPost) {
        // Posted input replaces the stored state: it counts as null until a readable number is
        // found, so an empty or malformed entry is redisplayed as null and not as the stored
        // choice.
        currentNull = true;
        const std::string posted = cgi::getFormValue(n);
        if (!posted.empty() && parseUnsignedText(posted, current)) currentNull = false;
    }
    // A caller that passes one vector for both wants the field hidden, so no label or list is
    // built and just the number is sent, 0 for a null.
    if (&rows == &hiddenRows) {
        addHidden(hiddenRows, n, std::to_string(currentNull ? 0 : current));
        return;
    }
    // The mask strips the flag bits, leaving the code by which the names are looked up. The map
    // keeps the options in order of their numbers, not of their texts.
    const std::map<uint32_t, std::string> names =
        metainfo::enumNames(property.type & typeword::kCodeMask, editorSession());
    if (readOnlyKind(property.type)) {
        std::string text;
        if (currentNull) {
            text = field.nullText;
            addHidden(hiddenRows, n, "");
        } else {
            const auto it = names.find(current);
            // A number without a name shows as empty text, but the hidden input still carries it,
            // so posting the form does not lose the value.
            if (it != names.end()) text = it->second;
            addHidden(hiddenRows, n, std::to_string(current));
        }
        rows.emplace_back(field.labelWidget, new cgi::textfield(text), nullptr);
        return;
    }
    auto* list = new cgi::GenericComboBox(n);
    if (allowsNull(property.type)) list->addOption(field.nullText, "");
    for (const auto& [number, text] : names) list->addOption(text, std::to_string(number));
    list->setSelected(currentNull ? "" : std::to_string(current));
    list->setNcValue(inheritedNull(inheritProperty) ? "" : std::to_string(inheritValue));
    rows.emplace_back(field.labelWidget, list, nullptr);
}

void EnumHandler::getPostedValue(uint32_t& value, bool& isNull, MessageList&,
                                 const FieldContext& field, uint32_t) {
    const std::string text = cgi::getFormValue(field.name);
    if (text.empty()) return;
    // The list offers only numbers, so other text does not come from a normal choice. It throws
    // instead of adding a message, and isNull is not yet changed at that point.
    if (!parseUnsignedText(text, value)) throw error::EParseError("Error parsing: \"" + text + "\"");
    isNull = false;
}

// ---- uploaded files ----

void FileHandler::createFieldsEx(FieldRows& rows, FieldRows& hiddenRows,
                                 const tqlquery::Object&, const tqlquery::Object*,
                                 const FieldContext& field, const metainfo::PropertyLayout& entry,
                                 bool) {
    auto* upload = new cgi::GenericFileUpload(field.name);
    // The handler's type code picks which of the entry's two lists of accepted types applies: code
    // 12 the blob one, any other the lob one.
    const std::string& accept = typeCode_ == 12 ? entry.blobMime : entry.lobMime;
    if (!accept.empty()) upload->setAccept(accept);
    rows.emplace_back(field.labelWidget, upload, nullptr);
    // getPostedField is not given the layout entry, so the property's name travels with the form
    // in this hidden input.
    hiddenRows.emplace_back(nullptr, new cgi::GenericHidden(field.name + "attr", entry.name, ""),
                            nullptr);
}

void FileHandler::getPostedField(PostedProperties& properties, MessageList& errors,
                                 const FieldContext& field) {
    const std::string name = cgi::getFormValue(field.name + "attr");
    // The name comes back from the browser, so it is checked against the object: the property must
    // exist, have this handler's type code and be neither computed nor read-only. has comes first,
    // so that property is asked only for a name the object knows.
    if (field.object != nullptr &&
        (!field.object->has(name) ||
         (field.object->property(name).type & typeword::kCodeMask) != typeCode_ ||
         (field.object->property(name).type & (typeword::kComputed | typeword::kReadOnly)) != 0)) {
        throw EWrongEncoding("Wrong encoding");
    }
    const std::string data = cgi::getFormValue(field.name);
    // No file chosen, or an empty one, adds nothing to properties, so an upload cannot be used to
    // clear the content.
    if (data.empty()) return;
    // The limit itself is allowed: with 2048, a file of 2048 bytes passes and one of 2049 gets the
    // message.
    if (data.size() > limit_) {
        errors.push_back(tooLarge_);
        return;
    }
    // The entry is appended first and filled in place, so every check that can refuse the upload
    // has to stand above this line.
    protocol::Property& p = properties.emplace_back();
    tql::encode(p, name, typeCode_, std::vector<uint8_t>(data.begin(), data.end()));
}
