// A URL split into its parts, changed in place and written back. The HTTP
// check takes host and port from the configured URL and then writes the
// request target from what is left. No part is percent-decoded or encoded:
// every byte passes through as it came.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

class Url {
  public:
    // Raises error::EParseError when the text ends right after the "//"
    // that opens an authority, or when its port is not a decimal number.
    explicit Url(std::string_view text);

    const std::string& getScheme() const { return scheme_; }
    const std::string& getHost() const { return host_; }
    uint16_t getPort() const { return port_; }
    const std::vector<std::string>& getPath() const { return path_; }
    bool isRelative() const { return relative_; }
    const std::map<std::string, std::string>& getQuery() const { return query_; }
    const std::string& getFragment() const { return fragment_; }

    void setScheme(std::string scheme) { scheme_ = std::move(scheme); }
    void setHost(std::string host) { host_ = std::move(host); }
    void setPort(uint16_t port) { port_ = port; }
    void setRelative(bool relative) { relative_ = relative; }

    // Query parameters come out sorted by name, the way the map holds them.
    std::string toString() const;

  private:
    size_t readPath(std::string_view text, size_t p);

    std::string scheme_;
    std::string host_;
    uint16_t port_ = 0;
    std::vector<std::string> path_;
    bool relative_ = false;
    std::map<std::string, std::string> query_;
    std::string fragment_;
};

}  // namespace netcheck
