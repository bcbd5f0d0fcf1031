// What kelvun-exporter and kelvun-importer share around their drivers: the
// connection of a run, the class lists of their options and the default
// server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "cgi/comquery.h"

namespace kvporter {

// Logs in: server, port, client name, user, password, login domain.
using Connector = std::function<std::unique_ptr<comquery::Session>(
    const std::string& server, uint16_t port, const std::string& client, const std::string& user,
    const std::string& password, const std::string& domain)>;

// The connector of the real programs: TCP through buffered socket I/O.
Connector socketConnector();

// The server both programs connect to unless -s names another.
extern const char* const kDefaultServer;

// The names of a class list, split at commas and blanks, empty ones
// dropped.
std::set<std::string> classNames(const std::string& list);

// Overwrites a secret kept in a string before it is dropped.
void wipe(std::string& secret);

}  // namespace kvporter
