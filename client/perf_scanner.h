// The scanner of every performance counter of the host ("perf"): one group
// per object of the counter layer, below it one group per instance where
// the object has instances, and one devnode per counter with a unit guessed
// from its name and display type; the check reads one configured counter,
// kept as the devnode's check state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/device_checks.h"
#include "client/resource_scanners.h"

namespace agent {

error_text scan_perfcnts(devtree& root, check_context& context);
check_outcome check_perfcnt(devnode& node, resnode* result, check_context& context);

// The devnodes of one object, or of one of its instances (by its key), in
// the reverse order of the counter names; the counters that cannot be added
// are left out.
devnode_list retrieve_counters(const std::vector<std::string>& counters, const std::string& object,
                               const std::optional<std::string>& instance_key);

// Whether a word of the text between start and end (at its start or after a
// blank) begins with word, without regard to case.
bool has_word_prefix(const char* start, const char* end, const char* word);

// The unit of a counter by its name and counter type: "ms", "kB", "B/s",
// "/s", "1%", "s", "B", or none.
const char* perf_counter_unit(const std::string& name, uint32_t counter_type);

// The key of the instance at index: its name, or "%s#%d" with the number of
// earlier instances of that name; at most 127 characters.
std::string perf_instance_key(const std::vector<std::string>& instances, std::size_t index);

}  // namespace agent
