/*
 * Works on the ends of an ObjId: tests and removes prefixes and suffixes, pops the last component,
 * and builds an instance's name from its object's. The removing and naming functions test their
 * precondition first and report a violation through error::assertFail.
 */
#include "server/snmp/wire/obj_id.h"

#include <algorithm>

#include "common/errors.h"
#include "common/text.h"

// The size test comes first because std::equal reads prefix.size() components of id. An empty
// prefix matches, as does an identical identifier.
bool isPrefixOf(const ObjId& prefix, const ObjId& id) {
    return prefix.size() <= id.size() && std::equal(prefix.begin(), prefix.end(), id.begin());
}

bool isSuffixOf(const ObjId& suffix, const ObjId& id) {
    return suffix.size() <= id.size() && std::equal(suffix.rbegin(), suffix.rend(), id.rbegin());
}

void removePrefix(ObjId& id, const ObjId& prefix) {
    if (!isPrefixOf(prefix, id)) error::assertFail("removePrefix called with non-prefix");
    id.erase(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
}

void removeSuffix(ObjId& id, const ObjId& suffix) {
    if (!isSuffixOf(suffix, id)) error::assertFail("removeSuffix called with non-suffix");
    id.resize(id.size() - suffix.size());
}

uint32_t popBack(ObjId& id) {
    if (id.empty()) error::assertFail("popBack called on an empty ObjId");
    const uint32_t last = id.back();
    id.pop_back();
    return last;
}

// Appends the components id has beyond objectId: name x with 1.3.6 and 1.3.6.4.7 gives x.4.7;
// equal identifiers give the bare name.
std::string suffixedName(const std::string& name, const ObjId& objectId, const ObjId& id) {
    if (!isPrefixOf(objectId, id)) {
        error::assertFail("suffixedName got an ObjId(" + oidToString(id) +
                          "), which is not an instance of this Object(" + oidToString(objectId) +
                          ")");
    }
    std::string text = name;
    for (std::size_t i = objectId.size(); i < id.size(); ++i) {
        text += '.';
        text += std::to_string(id[i]);
    }
    return text;
}
