// The two small value types that name things in the object database: the
// node id of an object (also the key of the indexes) and the object
// reference of a stored record ({block, offset} of its chunk).
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "common/identifiers.h"

namespace mdb {

struct NodeId {
    uint32_t first = 0;
    uint32_t second = 0;
    friend bool operator==(const NodeId&, const NodeId&) = default;
    friend auto operator<=>(const NodeId& a, const NodeId& b) {
        return a.first != b.first ? a.first <=> b.first : a.second <=> b.second;
    }
};

// Offset 0xFFFFFFFF is the null reference.
struct ObjectRef {
    static constexpr uint32_t kNullOffset = 0xFFFFFFFF;
    uint32_t block = 0;
    uint32_t offset = kNullOffset;
    bool isNull() const { return offset == kNullOffset; }
    friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
    friend auto operator<=>(const ObjectRef&, const ObjectRef&) = default;
};

// A record as the indexes see a change: its reference and its bytes (the
// record at offset in data), or no bytes when there is no record.
struct ObjectImage {
    ObjectRef ref{0, ObjectRef::kNullOffset};
    const uint8_t* data = nullptr;
    uint32_t offset = 0;
    bool empty() const { return data == nullptr; }
    const uint8_t* record() const { return data + offset; }
};

// The null node id: no object has it.
inline constexpr NodeId kNullNodeId{};

// The node id of a stored object's identifier: its two components, the
// first one first. The empty identifier is the null node id. Any other
// length raises errors::db_anomaly, unless allowLonger is set: then a
// shorter identifier is the null node id and a longer one gives its first
// two components.
NodeId toNodeId(const tql::id_t& id, bool allowLonger = false);
// The identifier of a stored object: empty for the null node id, else the
// two words.
tql::id_t toId(NodeId k);

// "1.27"
std::string toString(NodeId k);
// "block:offset"
std::string toString(ObjectRef r);

}  // namespace mdb
