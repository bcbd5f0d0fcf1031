// Classes of the object model's own tests over real property kinds: a
// domain that counts the nodes below it and may cap them, a node, a check
// with an inheritance source, two series and the active mark, an agent
// check, a mount point. The check class records the order in which the
// update calls its hooks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/schema_init.h"
#include "server/database/mdb/object_ref.h"

namespace objtest {

using mdb::NodeId;

inline constexpr uint32_t kParentId = 2;
inline constexpr uint32_t kName = 51;
inline constexpr uint32_t kSiblingName = 52;
inline constexpr uint32_t kInherits = 59;
inline constexpr uint32_t kAnyOverridden = 64;
inline constexpr uint32_t kActiveMark = 65;
// The domain's node count and its cap.
inline constexpr uint32_t kNodes = 105;
inline constexpr uint32_t kNodeLimit = 106;
inline constexpr uint32_t kComment = 524;
inline constexpr uint32_t kAgentId = 520;
inline constexpr uint32_t kCheckName = 514;
inline constexpr uint32_t kTsdbIndex = 2600;
inline constexpr uint32_t kSecondSeries = 2601;
// A node's property that refuses a parent named in forbiddenParent().
inline constexpr uint32_t kGuard = 1001;
// Const presets of the check's templates: the first set, the second not.
inline constexpr uint32_t kPreset = 1002;
inline constexpr uint32_t kUnset = 1003;
// The check's subtype selector.
inline constexpr uint32_t kSelector = 1004;
inline constexpr uint32_t kCopyVersion = 3801;
inline constexpr uint32_t kSlaveBuild = 3805;

inline constexpr dbcache::node_type_t kDomainType = 1;
inline constexpr dbcache::node_type_t kNodeType = 7;
inline constexpr dbcache::node_type_t kCheckType = 9;
inline constexpr dbcache::node_type_t kAgentCheckType = 11;
inline constexpr dbcache::node_type_t kMountPointType = 64;
inline constexpr uint32_t kMountPointClass = 74;

// The hooks the check class and its recording kinds ran, each with "+"
// when a transaction was open.
std::vector<std::string>& steps();
// The parent a node's guard refuses after a move (null: none).
NodeId& forbiddenParent();

// The fixture database with these classes registered afresh, the
// resolver and the fake port installed, and a domain of its own below the
// root for the caller.
NodeId openObjectWorld();
const std::vector<dbcache::ClassFactory>& objectFactories();

}  // namespace objtest
