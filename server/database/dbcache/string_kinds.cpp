/*
 * Checks text and image values after an update and refuses bad ones with tql error code 10. Each
 * afterUpdate first runs its base kind's check and then adds its own rule on the slot, which it
 * reads without changing. An empty slot skips the added rule, since whether null is allowed is
 * left to the base. Beside these checks stand a comparison that ignores case, a helper that
 * shortens text and the PNG test.
 */
#include "server/database/dbcache/string_kinds.h"

#include <cctype>

#include "common/errors.h"
#include "common/utf8.h"
#include "render/kvml/kvml.h"
#include "server/database/dbcache/pattern_condition.h"

namespace dbcache {

namespace {

constexpr uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// Gives a pointer into the slot, good only while the slot keeps its value. Null means a null
// property, which is not the same as an empty text. The slot must hold a PropertyString, as the
// cast is unchecked.
const std::string* textOf(const ValueSlot& slot) {
    if (!slot.value) return nullptr;
    return &static_cast<const mdb::PropertyString&>(*slot.value).value;
}

// The text in what follows the name directly, so it must bring its own leading space or colon.
[[noreturn]] void refuse(const PropertySchema& schema, const std::string& what) {
    throw errors::tql(10, "Property " + schema.name() + what);
}

// The ranges are spelled out so that the result does not depend on the locale. Bytes of a
// multi-byte UTF-8 character are 128 or more and so fail.
bool identifierByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '_' || c == '-';
}

}  // namespace

std::string clipToProtocolText(std::string text) {
    // The limit counts bytes. The parameter is the function's own copy, so cutting it leaves the
    // caller's text whole.
    text.resize(utf8::fitBytes(text, kMaxProtocolText));
    return text;
}

bool isPngImage(const std::vector<uint8_t>& bytes) {
    // Must come before the loop, which would read past the end of a shorter or empty blob.
    if (bytes.size() < sizeof kPngSignature) return false;
    for (size_t i = 0; i < sizeof kPngSignature; ++i)
        if (bytes[i] != kPngSignature[i]) return false;
    return true;
}

void checkPngImage(const PropertySchema& schema, const std::vector<uint8_t>& bytes) {
    if (!isPngImage(bytes)) refuse(schema, ": Not a valid png image");
}

void PropertyBoundedStringSchema::afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                                              ValueSlot& slot) const {
    StringKind::afterUpdate(handler, chain, slot);
    const std::string* text = textOf(slot);
    if (text == nullptr) return;
    // Sizes are in bytes, so a two-byte UTF-8 letter counts as 2, and both bounds are inclusive.
    // With minimum 2 and maximum 5, sizes 2 and 5 pass, 1 is too short and 6 too long. kNoLimit
    // switches off the upper bound only.
    if (maximum_ != kNoLimit && text->size() > maximum_)
        throw errors::tql(10, "Value of property " + name() + " too long");
    if (text->size() < minimum_)
        throw errors::tql(10, "Value of property " + name() + " too short");
}

void PropertyKvmlSchema::afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                                     ValueSlot& slot) const {
    PropertyBoundedStringSchema::afterUpdate(handler, chain, slot);
    const std::string* text = textOf(slot);
    if (text == nullptr) return;
    // A syntax error becomes a request error that names the property; other exceptions pass
    // through unchanged.
    try {
        kvml::checkSyntax(*text);
    } catch (const error::EParseError& e) {
        throw errors::tql(10, "[" + name() + "]: " + e.message());
    }
}

int PropertyICaseStringSchema::compare(const mdb::Property& a, const mdb::Property& b) const {
    const std::string& x = static_cast<const mdb::PropertyString&>(a).value;
    const std::string& y = static_cast<const mdb::PropertyString&>(b).value;
    // Only the common length is compared byte by byte; if that part is equal, the shorter text
    // comes first. "abc" and "ABC" give 0, and "ab" comes before "ABC".
    size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
        // The cast matters: toupper is undefined for negative values, which a plain char above 127
        // can have.
        int p = std::toupper(static_cast<unsigned char>(x[i]));
        int q = std::toupper(static_cast<unsigned char>(y[i]));
        if (p != q) return p < q ? -1 : 1;
    }
    return x.size() < y.size() ? -1 : y.size() < x.size() ? 1 : 0;
}

void PropertyLoginNameSchema::afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                                          ValueSlot& slot) const {
    PropertyICaseStringSchema::afterUpdate(handler, chain, slot);
    const std::string* text = textOf(slot);
    // A name of exactly kMaxLoginName bytes still passes.
    if (text == nullptr || text->size() <= kMaxLoginName) return;
    refuse(*this, " may be at most " + std::to_string(kMaxLoginName) +
                      " bytes long: a login carries no longer user name");
}

void PropertyIdentifierSchema::afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                                           ValueSlot& slot) const {
    PropertyICaseStringSchema::afterUpdate(handler, chain, slot);
    const std::string* text = textOf(slot);
    if (text == nullptr) return;
    // Needs its own test, because the loop below would accept an empty text without looking at a
    // byte.
    if (text->empty()) refuse(*this, " must not be empty");
    for (char c : *text)
        if (!identifierByte(static_cast<unsigned char>(c)))
            refuse(*this, " may only contain letters (a-z), digits, space, _ and -");
}

void PropertyDomainIdentifierSchema::afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                                                 ValueSlot& slot) const {
    PropertyICaseStringSchema::afterUpdate(handler, chain, slot);
    const std::string* text = textOf(slot);
    if (text == nullptr) return;
    if (text->empty()) refuse(*this, " must not be empty");
    // The period is the only character refused here, so other bytes, non-ASCII ones included, pass
    // this check.
    if (text->find('.') != std::string::npos)
        refuse(*this, " may not contain the character . (period)");
}

void PropertyRegexSchema::afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                                      ValueSlot& slot) const {
    StringKind::afterUpdate(handler, chain, slot);
    const std::string* text = textOf(slot);
    // An empty text is accepted without being tried as an expression.
    if (text == nullptr || text->empty()) return;
    if (std::optional<std::string> e = regexError(*text)) refuse(*this, ": " + *e);
}

void PropertyPatternSchema::afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                                        ValueSlot& slot) const {
    StringKind::afterUpdate(handler, chain, slot);
    const std::string* text = textOf(slot);
    if (text == nullptr) return;
    // Length is checked before the pattern, so a text that fails both is reported as too long. An
    // empty text still goes to the pattern check, unlike in the regex kind.
    if (maximum_ != PropertyBoundedStringSchema::kNoLimit && text->size() > maximum_)
        throw errors::tql(10, "Value of property " + name() + " too long");
    if (std::optional<std::string> e = patternConditionError(*text)) refuse(*this, *e);
}

void PropertyPNGDataSchema::afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                                        ValueSlot& slot) const {
    BlobKind::afterUpdate(handler, chain, slot);
    // Runs after the base check and only for a value, so clearing the image does not fail the
    // signature test.
    if (slot.value) checkPngImage(*this, static_cast<const mdb::PropertyBlob&>(*slot.value).value);
}

}  // namespace dbcache
