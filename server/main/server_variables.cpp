#include "server/main/server_variables.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/errors.h"
#include "common/registry_options.h"
#include "common/text.h"

namespace kelvund {

namespace {

// A hive without a file for the server's keys (a fresh installation, or
// settings that come from a configuration file only) has no parent under
// which the variables key could be created. The key is then created with
// its file, as the system's registry creates a missing key with its
// parents. Returns false, changing nothing, when the hive has the file
// already or the file cannot be made.
bool createVariablesKeyFile(platform::RegistryRoot root) {
    namespace fs = std::filesystem;
    const std::string dir = platform::Registry::hiveDirectory(root);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (toLower(entry.path().filename().string()) == "kvserver.ini") return false;
    fs::path made;
    for (const fs::path& part : fs::path(dir)) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    const std::string file = dir + "/KVServer.ini";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST;
    const std::string text = std::string("[") + kVariablesKey + "]\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(file.c_str());
        return false;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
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
            if (!createVariablesKeyFile(platform::RegistryRoot::LocalMachine)) throw;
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
    try {
        write_registry_key(platform::RegistryRoot::CurrentUser, kVariablesKey, vars_);
    } catch (...) {
        write_registry_key(platform::RegistryRoot::LocalMachine, kVariablesKey, vars_);
    }
}

}  // namespace kelvund
