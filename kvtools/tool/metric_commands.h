// The commands that show the server processes' own metrics: listmetrics
// prints the metric tree with each metric's kind, unit and description;
// monitormetrics samples chosen metrics every 5 seconds, one line per
// cycle, as values, differences per interval or timing statistics.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include "cgi/result_object.h"
#include "kvtools/tool/tool_frame.h"
#include "protocol/messages_object.h"

namespace kvtool {

void runListMetrics(Tool& tool, int argc, char** argv, int first);
void runMonitorMetrics(Tool& tool, int argc, char** argv, int first);

// The listing lines of a "Group" (and of the "Table" objects in it).
void printMetricGroup(std::ostream& out, const tqlquery::Object& group, const std::string& prefix);
void printMetricTable(std::ostream& out, const tqlquery::Object& table, const std::string& prefix);

// The 64-bit value of an answer's property of type code 16; errors::tql (9)
// "Type mismatch for property: ..." or "Null given for integer property:
// ...".
uint64_t readUnsignedInt64(const std::map<std::string, protocol::Property>& answer,
                           const std::string& name);

// One field of a monitoring line from a timing's values: n, min, max, sum
// and sumSquares, the seconds between the two samples (differences) and the
// unit's scale; mode 0 share of time, 1 mean and deviation, 2 count.
std::string timingText(int mode, bool difference, uint64_t n, uint64_t min, uint64_t max,
                       double sum, double squares, double count, double scale, double seconds);

}  // namespace kvtool
