#include "server/database/dbcache/name_list.h"

#include <cstdint>
#include <optional>

#include "common/class_names.h"
#include "common/property.h"
#include "common/text.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/mdb/errors.h"

namespace dbcache {

namespace {

constexpr uint32_t kName = 51;
constexpr uint32_t kCheckNameFormat = 602;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits read from at in text, saturating far above any list's length.
uint64_t readNumber(const std::string& text, size_t& at) {
    uint64_t n = 0;
    while (at < text.size() && isDigit(text[at])) {
        if (n < (uint64_t(1) << 40)) n = n * 10 + uint64_t(text[at] - '0');
        ++at;
    }
    return n;
}

// The position that N and its side (l or r) name in a list of length
// names.
size_t position(uint64_t n, char side, size_t length) {
    if (side == 'l') {
        if (n >= length) throw errors::format("Index out of bounds");
        return size_t(n);
    }
    if (n >= length) throw errors::format("Index out of bounds");
    return length - size_t(n) - 1;
}

// An index text of a range directive: digits, then exactly one l or r.
size_t parseIndex(const std::string& text, size_t length) {
    size_t at = 0;
    const uint64_t n = readNumber(text, at);
    if (at >= text.size()) throw errors::format("Format ends with number");
    const char side = text[at];
    if (side != 'l' && side != 'r') throw errors::format("Expected either l or r");
    if (at + 1 != text.size()) throw errors::format("Extra input after l or r");
    return position(n, side, length);
}

// One field of a range directive, up to the next delimiter, which is
// skipped.
std::string readField(const std::string& format, size_t& at, char delimiter) {
    const size_t end = format.find(delimiter, at);
    if (end == std::string::npos) throw errors::format(std::string("Expected ") + delimiter);
    std::string field = format.substr(at, end - at);
    at = end + 1;
    return field;
}

// The stored text of the object's own record; none for a null one.
std::optional<std::string> ownText(ObjectHandler& handler, InheritanceChain& chain, uint32_t id) {
    NodetypeSchema& schema = *handler.schema();
    mdb::PropertyString value(id);
    try {
        schema.properties()[schema.findProperty(id, handler.subtype())].schema->loadStored(value,
                                                                                           chain);
    } catch (const mdb::error_nullprop&) {
        return std::nullopt;
    }
    return value.value;
}

}  // namespace

void formatNameList(std::string& out, const std::string& format,
                    const std::vector<std::string>& names) {
    out.clear();
    size_t at = 0;
    while (at < format.size()) {
        const char c = format[at];
        if (c != '%') {
            out += c;
            ++at;
            continue;
        }
        ++at;
        if (at >= format.size()) throw errors::format("Format ends with %");
        const char directive = format[at];
        if (directive == 'c') {
            ++at;
            if (at >= format.size()) throw errors::format("Format ends with %c");
            const char delimiter = format[at++];
            if (at >= format.size())
                throw errors::format(std::string("Format ends with %c") + delimiter);
            const std::string left = readField(format, at, delimiter);
            const std::string separator = readField(format, at, delimiter);
            const std::string right = readField(format, at, delimiter);
            const size_t first = parseIndex(left, names.size());
            const size_t last = parseIndex(right, names.size());
            if (first > last) throw errors::format("Left > right");
            for (size_t i = first; i <= last; ++i) {
                if (i != first) out += separator;
                out += names[i];
            }
        } else if (isDigit(directive)) {
            const uint64_t n = readNumber(format, at);
            if (at >= format.size()) throw errors::format("Format ends with number");
            const char side = format[at];
            if (side != 'l' && side != 'r') throw errors::format("Expected either l or r");
            ++at;
            out += names[position(n, side, names.size())];
        }
        // Any other byte after % is read again as it stands: copied, or the
        // start of a new directive when it is a % itself.
    }
}

void get_name_list_and_format(std::vector<std::string>& names, std::string& format,
                              tqlengine::TqlObjectHandler& handler) {
    const uint32_t cls = handler.classNumber();
    if (cls == classid::Node) {
        names.clear();
        format = kDefaultNameFormat;
        return;
    }
    if (cls != classid::CheckGroup)
        throw error::EFatal("get_name_list_and_format encountered " + tql::className(cls));
    ObjectHandler* group = asObjectHandler(&handler);
    tqlengine::TqlObjectHandlerRef parent = group != nullptr && group->stored()
                                                ? handler.tqlParentHandler()
                                                : tqlengine::TqlObjectHandlerRef();
    if (!parent) {
        // A group template, or the node's own group of agent checks.
        names.clear();
        format = kDefaultNameFormat;
        return;
    }
    get_name_list_and_format(names, format, *parent);
    InheritanceChain chain(group->storageRef(), group->recoveryOnly());
    std::optional<std::string> name = ownText(*group, chain, kName);
    if (!name) throw mdb::error_implicit_nullprop("name");
    names.push_back(std::move(*name));
    std::optional<std::string> own = ownText(*group, chain, kCheckNameFormat);
    if (own && !own->empty()) format = std::move(*own);
}

std::string nameFormatFailure(const std::string& format, const std::vector<std::string>& names,
                              const std::string& error) {
    std::string line = "AgentCheck format \"" + format + "\" with arguments ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i != 0) line += ", ";
        line += quoteEscaped(names[i]);
    }
    return line + ": " + error;
}

}  // namespace dbcache
