/*
 * Converts property values between their stored form and the form clients see. Ids turn into
 * references by asking the resolvers for the object's handler, which supplies the origin. A single
 * reference that cannot be resolved is signalled with conversion_null_t, while a set just leaves
 * it out.
 */
#include "server/database/dbcache/conversions.h"

#include "common/errors.h"
#include "common/ipv4.h"
#include "common/units.h"
#include "server/database/tqlengine/id_resolver.h"

namespace dbcache {

namespace {

// Origin kind of a reference that names no object of its own.
constexpr int32_t kFixedOrigin = 33;

// 0.2 and 0.3 name the special alert groups; no handler stands behind them.
bool isFixedId(mdb::NodeId id) { return id.first == 0 && (id.second == 2 || id.second == 3); }

// The object reference of an object the resolvers know, or none.
bool resolvedReference(mdb::NodeId id, tql::object_ref_t& out) {
    // On false, out is untouched, which the callers rely on when they drop the reference or throw.
    if (id == mdb::kNullNodeId) return false;
    tql::id_t tqlId = mdb::toId(id);
    tqlengine::TqlObjectHandlerRef handler = tqlengine::resolveId(tqlId);
    if (!handler) return false;
    out.id = std::move(tqlId);
    out.origin = handler->tqlOrigin();
    return true;
}

}  // namespace

void NodeIdConversionNoOrigin::toStored(const tql::property_object_t& from,
                                        mdb::PropertyNodeId& to) {
    to.value = mdb::toNodeId(from.value.id);
}

// Makes no lookup, so even an id that no longer resolves gives a reference, with the fixed origin.
void NodeIdConversionNoOrigin::toTql(const mdb::PropertyNodeId& from, tql::property_object_t& to) {
    to.value.id = mdb::toId(from.value);
    to.value.origin = tql::origin_t{{}, {}, kFixedOrigin};
}

void nodeIdToObjectReference(mdb::NodeId id, tql::object_ref_t& out) {
    // Must come before the lookup: 0.2 has no handler, so resolving it would end in
    // conversion_null_t. With this test it gives a reference of origin 33, whereas 0.4 goes to the
    // resolvers.
    if (isFixedId(id)) {
        out.id = mdb::toId(id);
        out.origin = tql::origin_t{{}, {}, kFixedOrigin};
        return;
    }
    if (!resolvedReference(id, out)) throw conversion_null_t();
}

void NodeIdConversion::toStored(const tql::property_object_t& from, mdb::PropertyNodeId& to) {
    to.value = mdb::toNodeId(from.value.id);
}

void NodeIdConversion::toTql(const mdb::PropertyNodeId& from, tql::property_object_t& to) {
    nodeIdToObjectReference(from.value, to.value);
}

void UserIdConversion::toStored(const tql::property_object_t& from, mdb::PropertyNodeId& to) {
    to.value = mdb::toNodeId(from.value.id);
}

void UserIdConversion::toTql(const mdb::PropertyNodeId& from, tql::property_object_t& to) {
    mdb::NodeId id = from.value;
    // Here 0.2 is looked up as 0.6 instead of being answered as a fixed id. Only the local copy
    // changes; the stored value stays 0.2.
    if (id == mdb::NodeId{0, 2}) id = mdb::NodeId{0, 6};
    if (!resolvedReference(id, to.value)) throw conversion_null_t();
}

void NodeIdSetConversion::toStored(const tql::property_object_set_t& from, Stored& to) {
    to.elements.clear();
    to.elements.reserve(from.value.size());
    for (const tql::object_ref_t& ref : from.value) to.elements.push_back(mdb::toNodeId(ref.id));
}

void NodeIdSetConversion::toTql(const Stored& from, tql::property_object_set_t& to) {
    to.value.clear();
    // Of three stored ids with one deleted object, two references come out and no error is raised.
    // The stored list itself is not changed.
    for (mdb::NodeId id : from.elements) {
        tql::object_ref_t ref;
        if (resolvedReference(id, ref)) to.value.insert(std::move(ref));
    }
}

void StringListConversion::toStored(const tql::property_string_list_t& from, Stored& to) {
    to.elements = from.value;
}

void StringListConversion::toTql(const Stored& from, tql::property_string_list_t& to) {
    to.value = from.elements;
}

void IPv4Conversion::toStored(const tql::property_string_t& from, Stored& to) {
    // An empty text means no address and is told apart from a malformed one, which gives an error
    // with the parser's text.
    if (from.value.empty()) throw conversion_null_t();
    try {
        to.value = parseIPv4(from.value);
    } catch (const error::EParseError& e) {
        // Translated so that callers see a query error with code 10 instead of the parser's own
        // exception type.
        throw errors::tql(10, e.text());
    }
}

void IPv4Conversion::toTql(const Stored& from, tql::property_string_t& to) {
    to.value = formatIPv4(from.value);
}

void UnitStringToUnitBlobAssign<mdb::PropertyBlob, mdb::PropertyString>::convert(
    const mdb::PropertyString& from, mdb::PropertyBlob& to) {
    // The string serves as a byte container, so its bytes are copied by range, zero bytes
    // included.
    std::string blob = units::Unit(from.value).toBlob();
    to.value.assign(blob.begin(), blob.end());
}

void string_to_oid_conversion_t::convert(const mdb::PropertyString& from,
                                         mdb::PropertySnmpOid& to) {
    to.elements = mdb::stringToOid(from.value);
}

}  // namespace dbcache
