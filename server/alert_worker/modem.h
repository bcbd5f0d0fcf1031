// The modem mode's dialogue: a fixed sequence of AT commands, each sent
// after whatever the modem said unasked has been read away, and each
// waiting for one of a few expected answers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/utime.h"
#include "platform/serial_port.h"
#include "queues/messages.h"

namespace errors {

// The modem did not give an expected answer.
class dialog_error : public error::EFatal {
  public:
    // "Sent " + quoted command + ", response " + quoted response + " not
    // what we expected".
    dialog_error(const std::string& command, std::string response);
    const std::string& response() const { return response_; }

  private:
    std::string response_;
};

}  // namespace errors

namespace alertworker {

// The waits of the dialogue; the tests shorten them.
struct ModemTimings {
    // Reading away what the modem said before a command.
    platform::CommTimeouts flush{500, 1, 500, 10, 1000};
    // Waiting for the answer to a command.
    platform::CommTimeouts answer{500, 10, 10000, 10, 1000};
    // After the SIM took its PIN.
    utime pinWait{10, 0};
};

// A modem that never stops talking is broken: a flush or an answer ends at
// this many bytes.
constexpr std::size_t kMaxModemResponse = 65536;

using Expected = std::vector<std::string>;

// Whether the response so far satisfies the first expected answer that
// fits: "" fits always, a text without "*" when the response contains it,
// "head*tail" when the response contains head and, after head's first
// occurrence, tail. An empty list matches at once.
bool matchesExpected(const Expected& expected, const std::string& response);

// Sends command and returns the modem's response (carriage returns
// dropped) once it matches; errors::dialog_error when the modem falls
// silent first. shown, when given, names the command in that error in
// place of the command itself (a command that holds a secret).
std::string modemExchange(platform::SerialPort& port, const std::string& command,
                          const Expected& expected, const ModemTimings& timings,
                          const std::string* shown = nullptr);

// The service centre's number: the rest of the first option after "smsc="
// that starts with "smsc="; empty when there is none.
std::string serviceCentreOption(const queues::string_set& options);

// The message slots a list response names: the number after each "CMGL:"
// up to the next ",", at the positions up to 10 before the end. bad
// receives one entry per number that did not parse.
std::vector<int32_t> listedMessages(const std::string& list, int& bad);

// Refuses a number sent to the modem as text: only phone characters and
// blanks ("+" first only), and a final ";" when voice is allowed.
// error::EParseError "Illegal character: " + the character.
void checkDialString(const std::string& number, bool voiceAllowed);

using ModemLog = std::function<void(const std::string& line, bool error)>;

// Opens the port and runs the dialogue of the page: 0 delivered, 1 failed
// (the reason logged as an error).
int32_t deliverPage(const alert::Pager_Page_Data& page, const ModemLog& log,
                    const ModemTimings& timings = ModemTimings());

}  // namespace alertworker
