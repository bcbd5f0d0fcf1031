// The two ways a payload leaves for another station: secured with the
// station's endpoint secret, or in the clear. Both wrap it in a grid
// message from this station (time to live grid_default_ttl) and hand it to
// the destination's route. Nothing is queued or retried here.
#pragma once

#include <cstdint>
#include <string>

namespace socketio {

// 0 handed to a connection; 1 unknown station, no route or a failed
// write; 2 the station has no endpoint secret.
int secureSend(uint32_t gid, const std::string& payload);
// 0 handed to a connection; 1 no route or a failed write. The station
// table is not asked.
int cleartextSend(uint32_t gid, const std::string& payload);

}  // namespace socketio
