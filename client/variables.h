// The agent's variables: named texts that survive a restart (its master key
// and hallmark, its host identifier, the names and server lists it last
// used, the read positions of its log checks). They live in memory as a list
// and are written to the registry key SOFTWARE\Kelvun\KVAgent\Variables, one
// string value each, at most once every 30 seconds unless a write is forced.
//
// Names are compared exactly. The list is newest first; a variable that is
// set again keeps its place. A new variable is written by the very next
// write; a change only 30 seconds after the store became dirty, or at a
// forced write. A failed write leaves the store dirty, so the next call tries
// again. Removing a variable removes it from memory only: the registry keeps
// the value last written until the name is set again.
//
// The store goes to the current user's hive when the settings were found
// there, else to the local machine's (variables_root, looked up at every load
// and write). The master key and hallmark are written as they are: the hive
// file is kept 0600 (made so when it is looser) in its 0700 directory, and
// loaded values are taken unchanged. Values are never logged, only their
// names and lengths.
//
// Every operation holds the store's lock for its whole length, since the main
// thread and the upgrade download both use it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentwire/error_text.h"

namespace agent {

struct agent_variable {
    std::string name;
    std::string value;
};

class variable_store {
  public:
    // The clock gives seconds since 1970.
    explicit variable_store(std::function<int64_t()> clock);
    variable_store();

    // Puts every value of the key at the front, from the last down to the
    // first, so that the list ends up in registry order. Values whose name or
    // data do not fit 1024 bytes with their terminating zero are skipped with
    // "Cannot read variabel key \"%s\" - skipped" at level 2. Does not make
    // the store dirty. "Cannot open variables registrykey. returncode ",
    // "Couldn't create the variable registrykey during read", "Cannot get
    // registry info on variables key".
    error_text load();
    std::optional<std::string> get(const std::string& name) const;
    // "Out of memory when cloning variable" when the copy cannot be had.
    error_text set(std::string_view name, std::string_view value);
    void remove(const std::string& name);
    // Logs "%s: %d" (name, length of the value) at level -1 for every value.
    // "Cannot open variables path for write returncode ", "Couldn't create
    // the variable registrykey during flush", "Couldn't create registryvalue
    // in key variables".
    error_text write(bool forced);

    // The variables in list order.
    std::vector<agent_variable> list() const;
    // When the store became dirty, 0 when it holds nothing to write.
    int64_t dirty_since() const;

  private:
    mutable std::mutex mutex_;
    std::function<int64_t()> clock_;
    std::vector<agent_variable> variables_;
    int64_t dirty_ = 0;
};

// The agent's store.
variable_store& variables();

}  // namespace agent
