// The base of the check classes. Network, agent and SNMP checks are all
// objects of query class 1 (Check), stored under node types of their own;
// what every check has (its node-class link, alerting, scores,
// acknowledgement, dependencies, information link, comment) the base
// registers, and the forecast settings each check class registers through
// addCheckProperties, once for every subtype key it needs. An ActionConnection
// may hang below any check.
//
// The base's property schemas are made by whoever holds the class tables
// (they are rows there); the base registers what it is given, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "server/database/dbcache/nodetype_schema.h"

namespace dbcache {

using PropertySchemas = std::vector<std::unique_ptr<PropertySchema>>;

struct CheckBaseProperties {
    // The properties of every check, alertStrategy's default already the
    // class's own.
    PropertySchemas common;
    // A fresh set of the forecast properties, for one call of
    // addCheckProperties.
    std::function<PropertySchemas()> forecast;
};

class CheckSchema : public NodetypeSchema {
  public:
    static constexpr uint32_t kCheckClass = 1;
    static constexpr uint32_t kActionConnectionClass = 86;
    static constexpr node_type_t kActionConnectionNodetype = 80;

    // Registers the common properties for every subtype, then the
    // ActionConnection child.
    CheckSchema(node_type_t nodeType, uint32_t tqlClass, int32_t originCode,
                CheckBaseProperties properties);

    // hasInherits (60), when the selection wants it: whether the check's
    // own inherits (59) is set. A derived class that computes more calls
    // this first.
    void encodeComputed(ObjectHandler& handler, InheritanceChain& chain,
                        const tql::select_node_t& selection, tql::property_map& result) override;

    // Registers the forecast properties under the subtype key.
    virtual void addCheckProperties(int32_t subtype);

  private:
    std::function<PropertySchemas()> forecast_;
};

// Whether the object's own inherits (59) is set (a null entry: false); the
// class must register inherits.
bool ownInheritsSet(NodetypeSchema& schema, ObjectHandler& handler, InheritanceChain& chain);

}  // namespace dbcache
