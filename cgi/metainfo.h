// The web interface's copy of the server's meta-information: the display
// texts of enumeration values and the class layouts by which the generic
// editor presents and edits objects. Both are fetched with one select each
// below the server's MetaInfo object and kept for the life of the process,
// so a page asks the server at most once for what exists; a lookup of
// something the server does not have loads everything again before it
// raises EMetaInfo.
//
// The caches are plain process-wide maps: a CGI program has one thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "cgi/comquery.h"
#include "common/errors.h"

namespace metainfo {

class EMetaInfo : public error::MessageException {
  public:
    explicit EMetaInfo(std::string message) : MessageException(std::move(message)) {}
};

struct PropertyLayout {
    std::string unit;
    std::string name;
    std::string className;
    std::string label;
    std::string nullText;
    std::string handler;
    std::string blobMime;
    std::string lobMime;
    std::string description;
    std::string values;
    // (value, display text) in the order the server listed them.
    std::list<std::pair<std::string, std::string>> specialValues;
    bool isPassword = false;
    bool isMultiline = false;
    bool hiddenCreate = false;
};

struct GroupLayout {
    std::string label;
    std::list<PropertyLayout> properties;
    int32_t requiredExperience = 0;
};

struct ClassLayout {
    // The class whose lookup caused the load that stored this layout.
    std::string className;
    std::string label;
    std::string onDelete;
    std::string onCreate;
    // (sibling name, on-create text) by ascending order.
    std::list<std::pair<std::string, std::string>> templates;
    std::list<GroupLayout> groups;
    // Every group's property layouts by name; of two of one name the first
    // (in group order, then property order) stays.
    std::map<std::string, PropertyLayout> properties;
};

// The texts of the enumeration with the type code (0x10000 + its number),
// by value. The reference stays valid until the next load of enumerations,
// which a lookup of an unknown type starts: callers that keep it take a
// copy.
const std::map<uint32_t, std::string>& enumNames(uint32_t type, comquery::Session& session);

// The layout of the class; it stays valid for the life of the process.
const ClassLayout& classLayouts(const std::string& className, comquery::Session& session);

// The query texts of the two loads.
inline constexpr const char* kEnumerationQuery = "MetaInfo > Enumeration$! > .*!";
inline constexpr const char* kClassLayoutQuery =
    "MetaInfo$ > ClassLayout!$ > (TemplateLayout! | GroupLayout!$ > PropertyLayout!$ > "
    "PropertySpecialValue!)";

}  // namespace metainfo
