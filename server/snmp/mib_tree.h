// The MIB objects that kelvun-snmp's scans recognise: one tree per domain
// root (the station's own domains, and each mount point's), kept equal to
// the MIB selection by the MIB subscriber, with the look-ups the scans use
// (by exact identifier, by successor, by longest prefix) and the naming of
// an identifier by its MIB object.
//
// Entries are shared: a scan that holds one keeps it valid after the tree
// lost it (a changed or deleted MibObject).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/identifiers.h"
#include "common/units.h"
#include "server/snmp/wire/obj_id.h"
#include "tql/incremental_subscriber.h"

namespace snmp {

struct MibEntry {
    ObjId oid;
    // The MIB importer's snmpType; 10 until set.
    int32_t type = 10;
    // Names of enumeration values; the subscriber leaves them empty.
    std::map<int32_t, std::string> enumNames;
    std::string displayHint;
    std::string name;
    std::string description;
    units::Unit unit;
    // Empty unless the object is a table column.
    ObjId containingTable;
    // The identifier of the MibObject (for what is made from it).
    tql::id_t objectId;
};

using MibEntryRef = std::shared_ptr<const MibEntry>;

class MibTree {
  public:
    struct Slot {
        tql::id_t objectId;
        MibEntryRef entry;
    };
    using Map = std::map<ObjId, Slot>;

    // The entry of exactly oid; errors::db_anomaly "<oid> not found".
    MibEntryRef findMibEntry(const ObjId& oid) const;
    // The entry of the smallest identifier beyond oid; errors::db_anomaly
    // "No objects follow <oid>".
    MibEntryRef nextMibEntry(const ObjId& oid) const;
    // The entry whose identifier is the longest prefix of oid (oid itself
    // included); errors::db_anomaly "Prefix of <oid> not found".
    MibEntryRef findMibPrefix(const ObjId& oid) const;
    // The name of the longest prefix's entry with the remaining components
    // ("ifDescr.7"); the dotted text when no prefix is known.
    std::string oidToName(const ObjId& oid) const;

    const Map& entries() const { return map_; }
    Map& entries() { return map_; }

  private:
    Map map_;
};

// Follows the MIB selection: the root tree holds the MibObjects of the
// station's own domains, each MountPoint its own tree.
class MibSubscriber : public tql::IncrementalSubscriber {
  public:
    MibSubscriber();
    ~MibSubscriber() override;

    // The root tree for an empty id, a known mount point's tree, else an
    // empty tree; shared, so that a scan keeps the tree of a mount point
    // that goes away meanwhile.
    std::shared_ptr<const MibTree> treeForMountPoint(const tql::id_t& mountPoint) const;
    // 0.1 for an empty id, a known mount point's Domain, else the empty id.
    tql::id_t domainForMountPoint(const tql::id_t& mountPoint) const;

    class MibMountPoint;
    std::map<tql::id_t, MibMountPoint*>& mountPoints() { return mountPoints_; }
    MibTree& rootTree() { return *root_; }

  protected:
    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;

  private:
    std::shared_ptr<MibTree> root_;
    std::shared_ptr<const MibTree> empty_;
    std::map<tql::id_t, MibMountPoint*> mountPoints_;
};

}  // namespace snmp
