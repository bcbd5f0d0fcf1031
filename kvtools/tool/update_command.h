// The update command: sets properties of one object from name=value
// arguments, reading the object first and sending only what changes, and
// starting over when another client changed the object in between.
#pragma once

#include <iosfwd>
#include <string>

#include "kvtools/tool/tool_frame.h"
#include "protocol/messages_object.h"

namespace kvtool {

// After "Succesfully updated object." an update that switched a check
// holding values off (active from true to false or to no value), which
// makes the server delete its series, says so: "Switching off ", the
// target as given and " deleted its stored values (its whole history).".
void runUpdate(Tool& tool, int argc, char** argv, int first);

// A property of existing's name and type word made from text; whether its
// value differs from existing's. "null" gives the null value, "inherited"
// the null value with bit 31 of the type word set (fall back to the
// inherited value). A type this command cannot parse writes "Error unknown
// type<code>" to out and reports no change.
bool setFromText(const protocol::Property& existing, const std::string& text,
                 protocol::Property& made, std::ostream& out);

}  // namespace kvtool
