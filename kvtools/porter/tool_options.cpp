/*
 * Takes a command-line tool from its arguments to a logged-in session. The steps share one
 * CommonSettings and build on each other: scanOptions fills it, askPassword adds a password if
 * none was given, and logIn hands it to a Connector and then blanks the password. Refused options
 * leave as OptionError with the finished text, a failed prompt as false, and login errors as
 * whatever the connector threw.
 */
#include "kvtools/porter/tool_options.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "cgi/osal_socket.h"
#include "common/port_number.h"
#include "common/text_parse.h"
#include "tql/option_scanner.h"
#include "tql/password_prompt.h"

namespace kvporter {

const char* const kDefaultServer = "localhost";

Connector socketConnector() {
    return [](const std::string& server, uint16_t port, const std::string& client,
              const std::string& user, const std::string& password, const std::string& domain) {
        // The unique_ptr takes over the raw pointer; the read timeout is looked up per stream.
        const comquery::StreamFactory factory = [](const std::string& host, uint16_t p) {
            return std::unique_ptr<old_protocol::BasicIo>(
                old_protocol::openBufferIo(host, p, old_protocol::toolReadTimeoutSeconds()));
        };
        return comquery::login(factory, server, port, client, user, password, domain);
    };
}

std::set<std::string> classNames(const std::string& list) {
    std::set<std::string> names;
    // The set also drops repeats and sorts: "Node,Check,Node" gives Check and Node.
    for (const std::string& name : splitToList(list, ", ", false)) names.insert(name);
    return names;
}

void wipe(std::string& secret) {
    // Calling clear alone would reset the length and leave the characters in the buffer.
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

std::string helpLine(const char* program) {
    return "'" + std::string(program) + " -h' for help.\n";
}

// Letters are applied as they are read, so a repeated option keeps its last value, and an
// OptionError can leave common partly filled.
bool scanOptions(int argc, char** argv, const char* options, const char* flags,
                 const OptionWording& wording, CommonSettings& common,
                 const std::function<void(char letter, const char* argument)>& other) {
    tql::OptionScanner scanner(argc, argv);
    const std::string help = helpLine(argv[0]);
    for (;;) {
        char* argument = nullptr;
        const int result = scanner.next(options, argument);
        if (result == tql::OptionScanner::kEnd) return false;
        if (result == tql::OptionScanner::kWord)
            throw OptionError{"Error: " + std::string(argument) +
                              " is not a valid option. Probably a missing option flag.\n" + help};
        if (result == tql::OptionScanner::kUnknown)
            throw OptionError{"Error: " + std::string(argument) + " is not a valid option." +
                              wording.unknownEnd + help};
        const char letter = static_cast<char>(result);
        // Must come before the switch: its cases assign argument to strings, which a null pointer
        // would break.
        if (argument == nullptr && std::strchr(flags, letter) == nullptr)
            throw OptionError{std::string("Error: Option -") + letter + " needs a argument" +
                              wording.missingEnd + help};
        switch (letter) {
            case 's':
                common.server = argument;
                break;
            case 'p': {
                // Cut to 16 bits a number past them would name another port.
                const int32_t number = parseInt(argument);
                // Unchecked, 70000 would be cut to 4464.
                const std::optional<uint16_t> port = ports::portOf(number);
                if (!port) throw OptionError{"Error: " + ports::notAPortText(number) + "\n" + help};
                common.port = *port;
                break;
            }
            case 'd':
                common.domain = argument;
                break;
            case 'l':
                common.login = argument;
                break;
            case 'P':
                common.password = tql::takeSecretArgument(argument);
                // Kept apart from the text so that an empty password still counts as given and
                // askPassword does not prompt.
                common.passwordGiven = true;
                break;
            case 'f':
                common.fileName = argument;
                break;
            case 'z':
                common.gzip = true;
                break;
            case 'h':
                // Options after -h are not looked at.
                return true;
            default:
                other(letter, argument);
                break;
        }
    }
}

bool askPassword(CommonSettings& settings, std::ostream& err) {
    if (settings.passwordGiven) return true;
    char buffer[64];
    // A non-null result is the failure here; a typed password holds at most 63 characters, as the
    // buffer needs its terminator.
    if (tql::readPassword(buffer, sizeof buffer, "Password: ") != nullptr) {
        std::memset(buffer, 0, sizeof buffer);
        err << "Error getting password" << std::endl;
        return false;
    }
    settings.password = buffer;
    std::memset(buffer, 0, sizeof buffer);
    return true;
}

std::unique_ptr<comquery::Session> logIn(const Connector& connect, CommonSettings& settings,
                                         const std::string& client) {
    std::unique_ptr<comquery::Session> session;
    try {
        session = connect(settings.server, settings.port, client, settings.login, settings.password,
                          settings.domain);
    } catch (...) {
        // The settings belong to the caller and outlive the throw, so the password must be blanked
        // on this path too.
        wipe(settings.password);
        throw;
    }
    wipe(settings.password);
    // The run's session ends with it: a user's sessions are bounded, and
    // one left to go stale would end the user's browser session first.
    if (session != nullptr) session->endOnClose = true;
    // Another logIn needs the password set again, as it is empty now.
    return session;
}

}  // namespace kvporter
