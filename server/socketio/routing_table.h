// The routing table of the front end: for each destination station, the
// way a grid message for it leaves this station. The grid router owns the
// routes and adds and removes them; the front end never changes the table
// by itself. Commands that do not fit the table are broken invariants
// between the router and the front end: a remove for a destination without
// any entry ends the process, other mismatches raise EFatal.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/identifiers.h"
#include "protocol/messages_grid.h"

namespace socketio {

class rt_entry_base_t {
  public:
    virtual ~rt_entry_base_t();
    // 0 when the message was handed to a connection, 1 when not.
    virtual int send(const protocol::GridMessage& message) = 0;
    // The entry in the table's dump.
    virtual std::string describe() const = 0;
};

// The next hop is a direct link.
class rt_entry_link_t final : public rt_entry_base_t {
  public:
    explicit rt_entry_link_t(const tql::id_t& link) : link(link) {}
    // Writes to the link's connection without touching its wait; 1 without
    // a connection or when the write fails ("Link transmission error: ").
    int send(const protocol::GridMessage& message) override;
    std::string describe() const override;

    tql::id_t link;
};

// The station is reached through a member of this station's cluster.
class rt_entry_cluster_t final : public rt_entry_base_t {
  public:
    explicit rt_entry_cluster_t(uint32_t gateway) : gateway(gateway) {}
    // Raises EFatal: nothing is sent across a cluster yet.
    int send(const protocol::GridMessage& message) override;
    std::string describe() const override;

    uint32_t gateway;
};

class RoutingTable {
  public:
    void addNextHop(uint32_t dest, const tql::id_t& link);
    void addClusterMember(uint32_t dest, uint32_t gateway);
    void removeNextHop(uint32_t dest, const tql::id_t& link);
    void removeClusterMember(uint32_t dest, uint32_t gateway);
    // Whether a direct link reaches the destination.
    bool isTransmitterTo(uint32_t dest) const;
    // The destination's entry, or null.
    rt_entry_base_t* route(uint32_t dest) const;
    // The dump's lines between its two frame lines, by ascending GID.
    void dump() const;
    void clear() { entries_.clear(); }

  private:
    std::map<uint32_t, std::unique_ptr<rt_entry_base_t>> entries_;
};

RoutingTable& routingTable();

}  // namespace socketio
