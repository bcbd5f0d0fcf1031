// The frame of kelvun-tool: the global options before the command word, the
// command table and its dispatch, the one way a usage error is reported, the
// help text, and the connection and login that every command opens once it
// has found its own arguments valid.
//
// One run performs one command. Help text and results go to the run's
// output stream, usage errors, caught errors and notices to its error
// stream.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "cgi/comquery.h"
#include "common/time_zone.h"

namespace kvtool {

// What the global options set; read by connectToServer and the commands.
struct Settings {
    std::string serverHost = "localhost";
    uint16_t serverPort = 3241;
    std::string loginDomain = ".";
    std::string loginName;
    std::string loginPassword;
    bool passwordGiven = false;
    std::string sessionText;
    // The command's output (or input) file; empty or "-" is the standard one.
    std::string fileName;
};

// Opens the run's session: a login (password empty when none was given on
// the console) or the reopening of a session by its id.
struct Connector {
    std::function<std::unique_ptr<comquery::Session>(const Settings&)> login;
    std::function<std::unique_ptr<comquery::Session>(const Settings&, uint32_t sessionId)> reopen;
    // Asks for the password; null on success, else what failed.
    std::function<const char*(char* buffer, std::size_t size, const char* prompt)> readPassword;
};

// The connector of the real program: TCP through buffered socket I/O, the
// console prompt on the controlling terminal.
Connector socketConnector();

// The state of one run.
struct Tool {
    Tool(std::ostream& out, std::ostream& err, Connector connector)
        : out(out), err(err), connector(std::move(connector)) {}
    ~Tool();
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    // The process's local zone, for the times select writes and insert reads.
    TimeZone zone = timezone_init(TimeZone::OWN_ZONE);

    Settings settings;
    std::ostream& out;
    std::ostream& err;
    Connector connector;
    // Set by connectToServer: the session through which every request of
    // the command goes, and the login domain's object, the root of every
    // path query.
    std::unique_ptr<comquery::Session> session;
    std::string rootId;
};

// Raised by usageError and turned into its report and exit code 1 by
// runTool; deliberately outside the error::Exception family, so that the
// command's guard does not report it as a caught error.
struct UsageError {
    std::string message;
};

// Ends the run with the exit code once the command has said why; like
// UsageError outside the error::Exception family.
struct ExitCode {
    int code;
};

// Whether an argument is an option of the global or a command's options:
// it begins with "-". A word beginning with "/" is an absolute path or a
// value, never an option.
bool isOptionWord(const char* argument);

// The value of the option at argv[index], the word after it: refused as
// missing ("Missing parameter to option " and the option) when there is
// none or when it is itself an option, "-" and a letter, such as the next
// option of a line that left this one's value out. "-" alone is a value
// (the standard input or output), and so is a negative number.
std::string optionValue(int argc, char** argv, int index);

// Ends the run with "Error: " + message, the usage hint and exit code 1.
[[noreturn]] void usageError(std::string message);

void printUsage(std::ostream& out);

// Logs in or reopens the session (see Settings) and lets the run send the
// requests that change data; "Error getting password"
// (error::EFatal) when the console prompt fails, "Protocol error"
// (error::ESystemError) when no session came back.
void connectToServer(Tool& tool);
// For the thread that takes a stopping signal, just before the signal ends
// the process: ends the session that the run logged in with itself, if it
// holds one, since a run stopped by a signal may be blocked anywhere and
// would otherwise leave its session to go stale. A login whose request is
// out and whose answer is not yet read is waited for, and the session it
// made ended; a request being written goes out whole first. Each wait is
// bounded by a few seconds. From then on the run writes nothing more to
// the server and goes no further than its login; it does not come back
// from a login not yet sent.
void endOwnSessionBeforeStop();

// A command: the arguments and the index of the first one after the
// command word.
using Handler = void (*)(Tool& tool, int argc, char** argv, int first);

// The whole program; its exit code. argv's -P value is overwritten with
// zeros once copied.
int runTool(int argc, char** argv, std::ostream& out, std::ostream& err, Connector connector);

}  // namespace kvtool
