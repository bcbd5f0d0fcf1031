// Query-language values and objects to and from the client protocol's
// properties and objects, on behalf of one peer whose rights a
// ReferenceMonitor answers. Outbound, objects, references and properties
// the peer may not see are left out or sent as null, what it may not change
// is marked read-only, and a stored password reaches only a peer that may
// handle passwords. Inbound, reference texts are resolved, references the
// peer cannot see are kept, unauthorised writes are refused and an ordinary
// peer's clear-text password is stored as its MD5 digest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "protocol/messages_object.h"
#include "queues/tqlutil.h"

namespace objectio {

// The property that holds a user's password digest.
constexpr uint32_t PASSWORD_PROPERTY = 901;
// The modifier bit of an outbound property the peer may not change.
constexpr uint32_t READ_ONLY_BIT = 0x100000;

// The access checks of one peer.
class ReferenceMonitor {
  public:
    virtual ~ReferenceMonitor() = default;
    virtual bool mayRead(const tql::object_ref_t& ref) = 0;
    virtual bool mayChange(const tql::object_ref_t& ref) = 0;
    // Acknowledging an alert or resetting a score, and running an
    // object's action: by default the right to change the object.
    virtual bool mayAcknowledge(const tql::object_ref_t& ref) { return mayChange(ref); }
    virtual bool mayExecuteAction(const tql::object_ref_t& ref) { return mayChange(ref); }
    virtual bool mayCreate(const tql::object_ref_t& parent, uint32_t class_id) = 0;
    virtual bool mayReadProperty(uint32_t property_id, const tql::select_result_t* node) = 0;
    virtual bool mayWriteProperty(uint32_t property_id, const tql::select_result_t* node,
                                  const tql::select_result_t* parent) = 0;
    // The transfer right: the stored form of passwords goes both ways.
    virtual bool mayHandlePasswords(const tql::select_result_t* node,
                                    const tql::select_result_t* parent) = 0;
    // Whether reference texts are taken as they stand, without a lookup.
    virtual bool trustsReferenceText(tql::id_t& id, const std::string& text);

    // The same questions about a fetched object: its id and origin.
    bool mayReadObject(const tql::select_result_t& object) {
        return mayRead(tql::object_ref_t{object.id, object.origin});
    }
    bool mayModifyObject(const tql::select_result_t& object) {
        return mayChange(tql::object_ref_t{object.id, object.origin});
    }
};

// Grants everything; for a peer that is trusted with the whole database.
class NoReferenceMonitor final : public ReferenceMonitor {
  public:
    bool mayRead(const tql::object_ref_t&) override { return true; }
    bool mayChange(const tql::object_ref_t&) override { return true; }
    bool mayCreate(const tql::object_ref_t&, uint32_t) override { return true; }
    bool mayReadProperty(uint32_t, const tql::select_result_t*) override { return true; }
    bool mayWriteProperty(uint32_t, const tql::select_result_t*,
                          const tql::select_result_t*) override {
        return true;
    }
    bool mayHandlePasswords(const tql::select_result_t*, const tql::select_result_t*) override {
        return true;
    }
    bool trustsReferenceText(tql::id_t&, const std::string&) override { return true; }
};

// The conversion context of one peer. Neither the monitor nor the link is
// owned; the link serves the lookups of reference texts.
struct ObjectConverter {
    ReferenceMonitor* monitor;
    tqlutil::dbms_link* link;

    explicit ObjectConverter(ReferenceMonitor* monitor_, tqlutil::dbms_link* link_ = nullptr);
};

using PropertyList = decltype(protocol::Object::properties);

void convert_out_property(ObjectConverter& c, protocol::Property& out, const tql::property_t& value,
                          bool readOnly);
// A new value owned by the caller, or null for a type code that has no
// query-language kind.
std::unique_ptr<tql::property_t> convert_in_property(ObjectConverter& c,
                                                     const protocol::Property& in,
                                                     const tql::property_map* existing);
void convert_out_properties(ObjectConverter& c, PropertyList& out,
                            const tql::property_map& properties, const tql::select_result_t* node);
// Null when the peer may not see the node.
std::unique_ptr<protocol::Object> convert_out_object(ObjectConverter& c,
                                                     const tql::select_result_t& node);
// On any errors::tql the output is left empty and the error raised again.
void convert_in_properties(ObjectConverter& c, tql::property_vector& out, const PropertyList& in,
                           const tql::property_map* existing, const tql::select_result_t* node,
                           const tql::select_result_t* parent);
tql::id_t parseObjectReference(ObjectConverter& c, const std::string& text);

}  // namespace objectio
