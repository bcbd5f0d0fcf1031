// The two cluster objects every database holds: ClusterConfig 0.512 below
// the root and this server's ClusterServerConfig 0.513 below it, named by
// the host and numbered 1. Made at the end of the start-up when they are
// missing, with the version stamp taken for them; a deleted-object record
// under either id must carry an older version.
#pragma once

#include <string>

#include "common/identifiers.h"

namespace dbms {

// Node types of the two classes.
inline constexpr int32_t kClusterConfigType = 43;
inline constexpr int32_t kClusterServerConfigType = 44;

// Property numbers of the server's object.
inline constexpr uint32_t kNameProperty = 51;
inline constexpr uint32_t kServerNumberProperty = 3601;

void ensureClusterObjects(const tql::version_t& version, const std::string& hostName);

}  // namespace dbms
