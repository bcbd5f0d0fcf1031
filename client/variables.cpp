#include "client/variables.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <new>

#include "client/agent_conf.h"
#include "client/agent_log.h"
#include "platform/registry.h"

namespace agent {

namespace {

using platform::Registry;

constexpr const char* kBaseKey = "SOFTWARE\\Kelvun";
constexpr const char* kVariablesKey = "SOFTWARE\\Kelvun\\KVAgent\\Variables";
constexpr int64_t kWriteDelay = 30;
// The buffers of a value's name and data, with room for a text's zero.
constexpr std::size_t kBuffer = 1024;

bool isTextType(platform::RegistryType type) {
    return type == platform::RegistryType::sz || type == platform::RegistryType::expand_sz ||
           type == platform::RegistryType::multi_sz;
}

// Opens the variables key, making it (and its hive file) when it is missing.
bool openVariables(platform::RegistryRoot root, Registry::Key& key) {
    if (Registry::open(root, kVariablesKey, key).ok()) return true;
    Registry::Key agentKey;
    if (Registry::open(root, kAgentKey, agentKey).ok())
        return Registry::create(agentKey, "Variables", key).ok();
    if (!Registry::createFile(root, kVariablesKey).ok()) return false;
    return Registry::open(root, kVariablesKey, key).ok();
}

// The hive file holds the master key: nobody but its owner may read it.
void keepPrivate(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0)
        ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
}

// The variables key of the store's root, its hive file kept private; the
// failure's text when the root's SOFTWARE\Kelvun or the key cannot be had.
error_text openStore(Registry::Key& key, const char* noBase, const char* noKey) {
    const platform::RegistryRoot root = variables_root();
    Registry::Key base;
    if (!Registry::open(root, kBaseKey, base).ok()) return std::string(noBase);
    if (!openVariables(root, key)) return std::string(noKey);
    keepPrivate(key.file());
    return std::nullopt;
}

}  // namespace

variable_store::variable_store(std::function<int64_t()> clock) : clock_(std::move(clock)) {}

variable_store::variable_store()
    : variable_store([] { return static_cast<int64_t>(::time(nullptr)); }) {}

error_text variable_store::load() {
    std::lock_guard<std::mutex> lock(mutex_);
    Registry::Key key;
    if (error_text e = openStore(key, "Cannot open variables registrykey. returncode ",
                                 "Couldn't create the variable registrykey during read"))
        return e;
    uint32_t count = 0;
    if (!Registry::valueCount(key, count).ok())
        return std::string("Cannot get registry info on variables key");
    try {
        for (uint32_t i = count; i-- > 0;) {
            std::string name;
            std::string data;
            platform::RegistryType type = platform::RegistryType::sz;
            bool read = Registry::valueName(key, i, kBuffer - 1, name).ok() &&
                        Registry::query(key, name, kBuffer, data, &type).ok();
            if (read && isTextType(type) && data.size() >= kBuffer) read = false;
            if (!read) {
                // One value too long for the buffers must not cost the others,
                // above all the master key.
                log(2, "Cannot read variabel key \"%s\" - skipped", name.c_str());
                continue;
            }
            variables_.insert(variables_.begin(), agent_variable{name, data.c_str()});
        }
    } catch (const std::bad_alloc&) {
        return std::string("Memory allocation error while parsing variables file");
    }
    return std::nullopt;
}

std::optional<std::string> variable_store::get(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const agent_variable& v : variables_)
        if (v.name == name) return v.value;
    return std::nullopt;
}

error_text variable_store::set(std::string_view name, std::string_view value) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        agent_variable variable{std::string(name), std::string(value)};
        for (agent_variable& v : variables_) {
            if (v.name == variable.name) {
                v = std::move(variable);
                if (dirty_ == 0) dirty_ = clock_();
                return std::nullopt;
            }
        }
        variables_.insert(variables_.begin(), std::move(variable));
    } catch (const std::bad_alloc&) {
        return std::string("Out of memory when cloning variable");
    }
    // Written by the next call, whenever it comes.
    if (dirty_ == 0) dirty_ = 1;
    return std::nullopt;
}

void variable_store::remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = variables_.begin(); it != variables_.end(); ++it) {
        if (it->name == name) {
            variables_.erase(it);
            return;
        }
    }
}

error_text variable_store::write(bool forced) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dirty_ == 0) return std::nullopt;
    if (!forced && clock_() - dirty_ < kWriteDelay) return std::nullopt;
    Registry::Key key;
    if (error_text e = openStore(key, "Cannot open variables path for write returncode ",
                                 "Couldn't create the variable registrykey during flush"))
        return e;
    for (const agent_variable& v : variables_) {
        log(-1, "%s: %d", v.name.c_str(), static_cast<int>(v.value.size()));
        if (!Registry::set(key, v.name, platform::RegistryType::sz, v.value).ok())
            return std::string("Couldn't create registryvalue in key variables");
    }
    dirty_ = 0;
    return std::nullopt;
}

std::vector<agent_variable> variable_store::list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return variables_;
}

int64_t variable_store::dirty_since() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dirty_;
}

variable_store& variables() {
    static variable_store store;
    return store;
}

}  // namespace agent
