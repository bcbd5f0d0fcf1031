#include "kvtools/tool/tool_frame.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <string_view>

#include "cgi/osal_socket.h"
#include "common/errors.h"
#include "common/hex_parse.h"
#include "common/port_number.h"
#include "common/text.h"
#include "kvtools/tool/data_commands.h"
#include "kvtools/tool/listings.h"
#include "kvtools/tool/metric_commands.h"
#include "kvtools/tool/update_command.h"
#include "tql/option_scanner.h"
#include "tql/password_prompt.h"

namespace kvtool {

namespace {

// How long a run being stopped waits for a login under way to answer, and
// then for a request being written to go out, before it dies of the signal
// all the same: a login answers in milliseconds, and a server that does
// not answer must not keep the run from ending.
constexpr std::chrono::seconds kStopBound{5};

// What the thread that stops the run needs to know of the run's own
// session: whether a login request may have made one whose answer is not
// read yet, the session once it is known, and whether the run is being
// stopped, after which it writes no login and goes no further than its
// login. Timed, so that a run blocked while holding it (ending its session
// on a connection nobody reads) cannot keep the stop waiting for ever.
std::timed_mutex ownSessionMutex;
std::condition_variable_any loginAnswered;
bool loginUnderWay = false;
bool stopping = false;
comquery::Session* ownSession = nullptr;

// The run's thread never comes back from here: the stopping thread ends the
// process by the signal.
[[noreturn]] void waitForTheStop(std::unique_lock<std::timed_mutex>& lock) {
    for (;;) loginAnswered.wait(lock);
}

// Just before the login request is written. A run already being stopped
// writes none, so that the server makes no session the stop would not see.
void loginRequestGoesOut() {
    std::unique_lock<std::timed_mutex> lock(ownSessionMutex);
    if (stopping) waitForTheStop(lock);
    loginUnderWay = true;
}

// Once the login answered, with the session it made (or failed, with
// none): the stop that waited for it may end the session now, and the run
// goes no further if it is being stopped.
void loginEnded(comquery::Session* session) {
    std::unique_lock<std::timed_mutex> lock(ownSessionMutex);
    loginUnderWay = false;
    if (session != nullptr) {
        // A session of the run's own ends with it: a user's sessions are
        // bounded, and one left to go stale would end the user's browser
        // session first. One given to reopen stays open for its owner.
        session->endOnClose = true;
        ownSession = session;
    }
    loginAnswered.notify_all();
    if (stopping) waitForTheStop(lock);
}

constexpr const char* kClientName = "Kelvun Tool";

const char kHelpText[] =
    "\n"
    "Kelvun database utility\n"
    "\n"
    "Usage:\n"
    "\n"
    "  kelvun-tool  [-h]\n"
    "or\n"
    "  kelvun-tool  [-s server] [-p port] [-d domain] <-l login> [-P password]\n"
    "               [-f filename] <command> [command-options] <path | -i ID>\n"
    "\n"
    "Parameters:\n"
    "\n"
    "  -h           : Display this help text.\n"
    "  -s server    : The hostname of the Kelvun Server. Default is \"localhost\".\n"
    "  -p port      : The port of the Kelvun Server. Default is 3241.\n"
    "  -d domain    : The login domain. Default is .\n"
    "  -l login     : The login to use for accessing the Kelvun Server \n"
    "  -P password  : The password for the login. If this is not specified, the\n"
    "                 program will ask for the password when run.\n"
    "  -f filename  : The filename to import from or export to. If this is not \n"
    "                 specified standard in/out will be used.\n"
    "\n"
    "  <command> is one of 'select', 'insert', 'listdomains', 'listnodes',\n"
    "  'listchecks', 'listproperties' or 'update'. The commands are described\n"
    "  in detail below.\n"
    "\n"
    "  <path> is a string identifying either a domain, a node or a check. If the\n"
    "  path identifies a domain, the path only consists of one item. This is a '.'\n"
    "  seperated list of the domain names, leading to the domain. So a path to the\n"
    "  'Routers' domain located in the 'Backbone' domain would be\n"
    "  'Backbone.Routers'.\n"
    "  If the path identifies a node, it will consist of two parts seperated by a\n"
    "  ','. The first part will identify the domain, in which the node is located,\n"
    "  in the same way as specifying a path to a domain. The second part is the\n"
    "  node's name (not label) in Kelvun. I.e. a path to a node 'mainrouter' in the\n"
    "  'Routers' subdomain would be 'Backbone.Routers,mainrouter'.\n"
    "  A third part is added when the path identifies a check. This part identifies\n"
    "  the check for the Kelvun Server. However constructing this part by hand is\n"
    "  not easy, so the listchecks command should be used in order to obtain this\n"
    "  part of the path.\n"
    "\n"
    "  <ID> is the ID of the object to inspect. You can retrieve the ID's through\n"
    "  the list commands. \n"
    "\n"
    "The 'select' command:\n"
    "\n"
    "  The select command is used to retrieve the results from a check or the\n"
    "  incident log from a node, and export them as a CSV file.\n"
    "\n"
    "  Syntax:\n"
    "\n"
    "    select [-t format | -u] [-b starttime] [-e endtime]\n"
    "\n"
    "    -t format    : The format of the timestamps in the exported CSV file. See \n"
    "                   the Administrators guide for an explanation of how to\n"
    "                   specify the format.\n"
    "    -u           : Outputs timestamps as the number of seconds since 1970-01-01\n"
    "                   00:00 GMT. Otherwise timestamps are printed in the format\n"
    "                   'YYYY-MM-DD hh:mm:ss'.\n"
    "    -b starttime : Defines the earliest point in time from which to extract\n"
    "                   data.\n"
    "    -e endtime   : The last point in time for which data should be extracted.\n"
    "    -n num       : Extract the first num entries only. This option cannot be\n"
    "                   used in conjuction with the -m option.\n"
    "    -m num       : Extract the last num entries only. This option cannot be\n"
    "                   used in conjuction with the -n optionn\n"
    "                   Note: if only the latest result should be output, then set\n"
    "                         -m 1 and no start and endtime.\n"
    "     starttime and endtime can be specified either as seconds since 1970-01-01\n"
    "     00:00 GMT, or in the ISO time format 'YYYY-MM-DD-Thh:mm:ss'.\n"
    "     The 25th of March 2003, 25 minutes and 3 seconds past midnight will be\n"
    "     written as '2003-03-25-T00:25:03'.\n"
    "\n"
    "The 'insert' command:\n"
    "\n"
    "  The insert command can read a CSV formatted file, and import the data from \n"
    "  it into the Kelvun database.\n"
    "\n"
    "  The command takes no options apart from a path specification. The timeformat\n"
    "  is expected to be either the default exporting format or the format used\n"
    "  when -u is specified to select. The command will autodetect which is used.\n"
    "\n"
    "The 'listdomains' command:\n"
    "\n"
    "  The listdomains command lists all the subdomains of a domain identified\n"
    "  either by an ID or by a path. The data returned will be one line pr. domain,\n"
    "  and when more than one field is returned pr. domain, these fields will be\n"
    "  seperated by tabular.\n"
    "\n"
    "  Syntax:\n"
    "\n"
    "    listdomains [-o N|i|p|d] [-r]\n"
    "\n"
    "    -o N|i|p|d  : Defines which data should be listed. n makes the command\n"
    "                  return the names of the domains as they are displayed in\n"
    "                  the Web Interface. i will return the ID's of the domains,\n"
    "                  for use with the -i switch, and p will return a string usable\n"
    "                  in a path expression. d will return the domain part of the\n"
    "                  path i.e. the same as p. The order of these options will\n"
    "                  determine the order in which they are displayed. If no -o\n"
    "                  switch is given, the default is to function as if -o Nip\n"
    "                  was given.\n"
    "    -r          : Recursively display all subdomains. If this switch is not\n"
    "                  given, only domains that are located directly under the\n"
    "                  selected domain will be displayed.\n"
    "\n"
    "The 'listnodes' command:\n"
    "\n"
    "  The listnodes command lists all the nodes of a domain identified either by\n"
    "  an ID or by a path. Output is in the same format as listdomains.\n"
    "\n"
    "  Syntax:\n"
    "\n"
    "    listnodes [-o N|i|p|d|n] [-r]\n"
    "\n"
    "    -o N|i|p|d|n : This option functions as the -o option to the listdomains\n"
    "                   command. The extra n option will result in the node part of\n"
    "                   the path to the node is printed. The default is -o Nip.\n"
    "    -r           : Also display all nodes in subdomains to the selected domain.\n"
    "\n"
    "The 'listchecks' command:\n"
    "\n"
    "  The listchecks command lists all the active checks on a node or domain\n"
    "  identified either by an ID, or by a path. Output is the same format as\n"
    "  listdomains uses. If the command is run on a domain, all active checks\n"
    "  on nodes directly under the selected domain will be displayed. If a node\n"
    "  is used, all the checks are displayed.\n"
    "\n"
    "  Syntax:\n"
    "\n"
    "    listchecks [-o N|i|p|d|n|c] [-r]\n"
    "\n"
    "    -o N|i|p|d|n|c : The same as the -o option for the listdomains command.\n"
    "                     The c option will print only the check part of the path.\n"
    "    -r             : If the command is run on a domain, it will list all active\n"
    "                     checks on nodes in all subdomains. If used on a node, the\n"
    "                     option will have no effect.\n"
    "\n"
    "The 'listproperties' command:\n"
    "\n"
    "  The listproperties command can be used to list the properties and their\n"
    "  values of a specific domain, node or check.\n"
    "\n"
    "  Syntax:\n"
    "\n"
    "    listproperties [-a] [-t] <path-specification> [property1] ... [propertyX]\n"
    "\n"
    "    -a             : list all properties of this node/domain/check object.\n"
    "    -t             : Print the type of the different properties.\n"
    "\n"
    "     The properties id, class, version and siblingName is always listed.\n"
    "\n"
    "     If the -a option is not provided a only the 4 properties mentioned above\n"
    "     will be returned. If only a few specific properties are wanted, these can\n"
    "     be listed, after the path\n"
    "     specification.\n"
    "\n"
    "The 'update' command:\n"
    "\n"
    "  The update command allows you to update specific properties for a domain,\n"
    "  node or check.\n"
    "\n"
    "  Syntax:\n"
    "\n"
    "    update <path-specification> <property1>=<value1> [property2=value2] ...\n"
    "             [propertyX=valueX]\n"
    "\n"
    "     After the update command, each property that needs update should be\n"
    "     listed. There should be no spaces in a property<->value pair, until after\n"
    "     the first equal sign. Remember to quote the property<->value pair, if the\n"
    "     value contains spaces.\n"
    "\n"
    "When viewing this help-text on a small screen, use:\n"
    "\n"
    "  kelvun-tool | more\n"
    "\n";

const std::map<std::string, Handler>& commandTable() {
    static const std::map<std::string, Handler> table{
        {"select", runSelect},
        {"insert", runInsert},
        {"listdomains", runListDomains},
        {"listnodes", runListNodes},
        {"listchecks", runListChecks},
        {"update", runUpdate},
        {"listproperties", runListProperties},
        {"listmetrics", runListMetrics},
        {"lm", runListMetrics},
        {"monitormetrics", runMonitorMetrics},
        {"mm", runMonitorMetrics},
    };
    return table;
}

// The port as the whole argument in decimal, then in range.
uint16_t portValue(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        usageError("The -p switch takes a number. Perhaps you meant -P?");
    const std::size_t digits = text.size() - std::min(text.find_first_not_of('0'), text.size());
    const long value = digits > 9 ? 0 : std::stol(text);
    const std::optional<uint16_t> port = ports::portOf(value);
    if (!port) usageError("The port number must be between 1 and 65535");
    return *port;
}

void wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

}  // namespace

bool isOptionWord(const char* argument) { return argument[0] == '-'; }

std::string optionValue(int argc, char** argv, int index) {
    const char* next = index + 1 < argc ? argv[index + 1] : nullptr;
    if (next == nullptr || (next[0] == '-' && std::isalpha(static_cast<unsigned char>(next[1]))))
        usageError(std::string("Missing parameter to option ") + argv[index]);
    return next;
}

void usageError(std::string message) { throw UsageError{std::move(message)}; }

void printUsage(std::ostream& out) { out << kHelpText << std::endl; }

Connector socketConnector() {
    Connector c;
    static const comquery::StreamFactory factory = [](const std::string& host, uint16_t port) {
        return std::unique_ptr<old_protocol::BasicIo>(
            old_protocol::openBufferIo(host, port, old_protocol::toolReadTimeoutSeconds()));
    };
    c.login = [](const Settings& s) {
        return comquery::login(factory, s.serverHost, s.serverPort, kClientName, s.loginName,
                               s.loginPassword, s.loginDomain, loginRequestGoesOut);
    };
    c.reopen = [](const Settings& s, uint32_t sessionId) {
        return comquery::reopenSession(factory, s.serverHost, s.serverPort,
                                       security::BigNum(sessionId));
    };
    c.readPassword = [](char* buffer, std::size_t size, const char* prompt) {
        return tql::readPassword(buffer, size, prompt);
    };
    return c;
}

Tool::~Tool() {
    // The session ends (endOnClose) while it is still known as the run's
    // own, so that a stop at this moment either ends it itself or finds
    // it ended.
    const std::lock_guard<std::timed_mutex> lock(ownSessionMutex);
    if (ownSession == session.get()) ownSession = nullptr;
    session.reset();
}

void endOwnSessionBeforeStop() {
    const auto deadline = std::chrono::steady_clock::now() + kStopBound;
    std::unique_lock<std::timed_mutex> lock(ownSessionMutex, deadline);
    if (!lock.owns_lock()) return;
    stopping = true;
    loginAnswered.wait_until(lock, deadline, [] { return !loginUnderWay; });
    if (ownSession != nullptr && ownSession->endOnClose) {
        // After a request being written has gone out whole, never into it.
        auto writes = ownSession->holdWrites(deadline);
        if (writes.owns_lock()) {
            ownSession->endOnClose = false;
            try {
                ownSession->endSession();
            } catch (const error::Exception&) {
                // The server lets the session expire.
            }
            // Kept, as the lock above: nothing more goes out on the
            // connection, and the run neither closes its session nor goes
            // on, before the signal ends the process.
            (void)writes.release();
        }
    }
    (void)lock.release();
}

void connectToServer(Tool& tool) {
    Settings& s = tool.settings;
    if (!s.sessionText.empty()) {
        const uint32_t id = parse_gid(s.sessionText);
        tool.session = tool.connector.reopen(s, id);
    } else {
        if (!s.passwordGiven) {
            char buffer[64];
            if (tool.connector.readPassword(buffer, sizeof buffer, "Password: ") != nullptr) {
                std::memset(buffer, 0, sizeof buffer);
                throw error::EFatal("Error getting password");
            }
            s.loginPassword = buffer;
            std::memset(buffer, 0, sizeof buffer);
        }
        try {
            tool.session = tool.connector.login(s);
        } catch (...) {
            wipe(s.loginPassword);
            loginEnded(nullptr);
            throw;
        }
        // Nothing after the login needs it.
        wipe(s.loginPassword);
        loginEnded(tool.session.get());
    }
    if (tool.session == nullptr) throw error::ESystemError("Protocol error");
    tool.rootId = tool.session->domainId();
    // A tool that logged in speaks for its user: the server judges each
    // write by the user's rights.
    comquery::grantWrites(true);
}

int runTool(int argc, char** argv, std::ostream& out, std::ostream& err, Connector connector) {
    Tool tool(out, err, std::move(connector));
    try {
        if (argc < 2) {
            printUsage(out);
            return 0;
        }
        Settings& s = tool.settings;
        int index = 1;
        for (; index < argc && isOptionWord(argv[index]); ++index) {
            const std::string argument = argv[index];
            const char letter = argument.size() == 2 ? argument[1] : '\0';
            if (letter == '\0' || std::strchr("hspdlPSf", letter) == nullptr)
                usageError("Unknown option " + argument);
            if (letter == 'h') {
                printUsage(out);
                return 0;
            }
            // A password is any text: it may begin with "-" and a letter.
            if (letter == 'P' && index + 1 < argc) {
                s.loginPassword = tql::takeSecretArgument(argv[++index]);
                s.passwordGiven = true;
                continue;
            }
            const std::string value = optionValue(argc, argv, index++);
            switch (letter) {
                case 's':
                    s.serverHost = value;
                    break;
                case 'p':
                    s.serverPort = portValue(value);
                    break;
                case 'd':
                    s.loginDomain = value;
                    break;
                case 'l':
                    s.loginName = value;
                    break;
                case 'S':
                    s.sessionText = value;
                    break;
                default:  // 'f'
                    s.fileName = value;
                    break;
            }
        }
        if (index >= argc) usageError("No command given.");
        if (s.loginName.empty() && s.sessionText.empty()) usageError("A login must be specified.");
        const std::string word = argv[index];
        const auto found = commandTable().find(toLower(word));
        if (found == commandTable().end()) usageError("Unrecognized command `" + word + "'");
        try {
            found->second(tool, argc, argv, index + 1);
        } catch (const error::Exception& e) {
            err << "Caught error: " << e.toString() << std::endl;
            return 1;
        } catch (const UsageError&) {
            throw;
        } catch (const ExitCode& e) {
            out.flush();
            return e.code;
        } catch (const std::bad_alloc&) {
            // Memory run out anywhere in the command, not only in the
            // reading of a line.
            err << "Caught error: Not enough memory" << std::endl;
            return 1;
        } catch (const std::exception& e) {
            err << "Caught error: " << e.what() << std::endl;
            return 1;
        } catch (...) {
            err << "Caught unknown exception." << std::endl;
            return 1;
        }
        out.flush();
        return 0;
    } catch (const UsageError& e) {
        err << "Error: " << e.message << "\n\nFor usage information, use:\n  kelvun-tool -h\n"
            << std::endl;
        return 1;
    }
}

}  // namespace kvtool
