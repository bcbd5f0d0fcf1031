// What kelvun-exporter and kelvun-importer share around their drivers: the
// connection of a run, the scan of their options with the settings both
// read, the class lists of their options and the default server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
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

// What both programs read from the same options: the server and port, the
// login domain, user and password, the document's file and whether it is
// compressed.
struct CommonSettings {
    std::string server = kDefaultServer;
    uint16_t port = 3241;
    std::string login;
    std::string password;
    bool passwordGiven = false;
    std::string domain = ".";
    std::string fileName;
    bool gzip = false;
};

// A refused command line: the text the program prints before it ends with
// exit code 1.
struct OptionError {
    std::string text;
};

// How a program ends two of its refusals before the line that points to
// the help: after "is not a valid option" and after "needs a argument".
struct OptionWording {
    const char* unknownEnd;
    const char* missingEnd;
};

// "'<program> -h' for help.\n"
std::string helpLine(const char* program);

// Scans the command line with the option letters (a colon after each that
// takes an argument; flags are those that take none). -s, -p, -d, -l, -P,
// -f and -z fill common, -h ends the scan and gives true; every other letter
// goes to other with its argument (null for a flag). A word that is no
// option, an unknown option and an option without its argument are an
// OptionError.
bool scanOptions(int argc, char** argv, const char* options, const char* flags,
                 const OptionWording& wording, CommonSettings& common,
                 const std::function<void(char letter, const char* argument)>& other);

// Asks on the terminal for the password when the command line gave none;
// false, after "Error getting password" on err, when it cannot be read.
bool askPassword(CommonSettings& settings, std::ostream& err);

// Logs in with the settings as the client; the password is wiped
// afterwards, whether the login succeeds or not.
std::unique_ptr<comquery::Session> logIn(const Connector& connect, CommonSettings& settings,
                                         const std::string& client);

}  // namespace kvporter
