#include "server/main/server_variables.h"

#include <cerrno>
#include <exception>
#include <optional>
#include <string>

#include "common/errors.h"
#include "platform/registry.h"
#include "platform/registry_options.h"

namespace kelvund {

namespace {

// The key whose subtree holds the variables key.
constexpr const char* kServerKey = "SOFTWARE\\Kelvun\\KVServer";

// Writes the variables to the key under root: nothing when it took them,
// else why not.
std::optional<std::string> refusal(platform::RegistryRoot root,
                                   const std::map<std::string, std::string>& vars) {
    try {
        write_registry_key(root, kVariablesKey, vars);
        return std::nullopt;
    } catch (const error::Exception& e) {
        return e.text();
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

void ServerVariables::load() {
    option_map_t map;
    try {
        read_registry_key(platform::RegistryRoot::CurrentUser, kVariablesKey, map, false);
    } catch (...) {
        map.clear();
        try {
            read_registry_key(platform::RegistryRoot::LocalMachine, kVariablesKey, map, true);
        } catch (const error::Exception&) {
            // A hive without a file for the server's keys (a fresh
            // installation, or settings from a configuration file only) has
            // no parent under which the variables key could be created: the
            // key is then created with its file.
            if (!platform::Registry::createFile(platform::RegistryRoot::LocalMachine, kVariablesKey)
                     .ok())
                throw;
            map.clear();
            read_registry_key(platform::RegistryRoot::LocalMachine, kVariablesKey, map, true);
        }
    }
    for (const auto& [name, option] : map) vars_[name] = option.value;
}

std::string ServerVariables::get(const std::string& name) const {
    auto it = vars_.find(name);
    return it == vars_.end() ? std::string() : it->second;
}

void ServerVariables::store(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        if (value.empty())
            vars_.erase(name);
        else
            vars_[name] = value;
    }
    std::optional<std::string> failure = refusal(platform::RegistryRoot::CurrentUser, vars_);
    if (!failure) return;
    // A user without the server's key keeps the variables in the machine's
    // key as a rule; a key that is there and refuses the write is a fault
    // whose reason the machine's key would hide.
    platform::Registry::Key user;
    if (log_ &&
        platform::Registry::open(platform::RegistryRoot::CurrentUser, kServerKey, user).code !=
            ENOENT)
        log_(
            "Cannot store the server variables in the current user's key, storing them in the "
            "local machine's: " +
            *failure);
    // Neither key takes them (a full disk under both hives): the server goes
    // on with them in memory, and the next change that can be stored
    // stores them all; a program's request is no reason to end the server.
    failure = refusal(platform::RegistryRoot::LocalMachine, vars_);
    if (failure && log_)
        log_("Cannot store the server variables in the local machine's key either: " + *failure +
             "; they are kept in memory until a later change can be stored");
}

}  // namespace kelvund
