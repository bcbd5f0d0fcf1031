// The server variables: texts by name that outlive the programs, kept in the
// registry key SOFTWARE\Kelvun\KVServer\Variables of the current user (or,
// when that cannot be used, of the local machine).
#pragma once

#include <functional>
#include <map>
#include <string>

namespace kelvund {

inline constexpr const char* kVariablesKey = "SOFTWARE\\Kelvun\\KVServer\\Variables";

class ServerVariables {
  public:
    // Reads the current user's key; when that fails, the local machine's,
    // creating it when missing. A failure there is raised.
    void load();
    // The value, or an empty text.
    std::string get(const std::string& name) const;
    void set(const std::string& name, const std::string& value) { store({{name, value}}); }
    // Sets every pair with a value and removes every pair without one, then
    // writes the whole map (the removed names keep their old value in the
    // key). A failure of both hives is raised. When the current user has the
    // key but it cannot be written (a refused lock, a full disk), the reason
    // goes to the failure log before the local machine's key is written.
    void store(const std::map<std::string, std::string>& values);
    // Where store() reports a failure of the current user's key; none: not
    // reported.
    void setFailureLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

    const std::map<std::string, std::string>& all() const { return vars_; }

  private:
    std::map<std::string, std::string> vars_;
    std::function<void(const std::string&)> log_;
};

}  // namespace kelvund
