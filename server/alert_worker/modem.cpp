/*
 * Delivers one page or text message through a modem on a serial port and reports the outcome to
 * the parent. runPager takes the job from the queue, deliverPage turns an error::Exception into a
 * logged failure, and a Dialogue opens the port and picks the command sequence by the page's type.
 * Its commands go through modemExchange, which gathers the answer until matchesExpected accepts it
 * or throws dialog_error. The order is fixed: the init string comes first, and for a text message
 * the SIM is unlocked and the message format set before anything is sent, with stored messages
 * deleted last.
 */
#include "server/alert_worker/modem.h"

#include <memory>

#include "common/text.h"
#include "common/text_parse.h"
#include "io/signal.h"
#include "server/alert_worker/sms_pdu.h"
#include "server/alert_worker/worker.h"

namespace errors {

// The base class is initialized before the member, so the error text is built from response before
// the move empties it.
dialog_error::dialog_error(const std::string& command, std::string response)
    : error::EFatal("Sent " + quoteEscaped(command) + ", response " + quoteEscaped(response) +
                    " not what we expected"),
      response_(std::move(response)) {}

}  // namespace errors

namespace alertworker {

namespace {

constexpr std::size_t kReadSize = 128;
constexpr char kCtrlZ = 26;
constexpr char kEscape = 27;

// Only the first "*" is a wildcard. For "CPIN:*\n" and the response "+CPIN: READY\n", the head is
// found at 1 and the line end is searched from 6 on, so the match waits until the whole line has
// arrived.
bool fits(const std::string& answer, const std::string& response) {
    if (answer.empty()) return true;
    const std::size_t star = answer.find('*');
    if (star == std::string::npos) return response.find(answer) != std::string::npos;
    const std::string head = answer.substr(0, star);
    const std::string tail = answer.substr(star + 1);
    const std::size_t at = response.find(head);
    return at != std::string::npos && response.find(tail, at + head.size()) != std::string::npos;
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

std::string hexOctets(const Octets& octets) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t o : octets) {
        out += digits[o >> 4];
        out += digits[o & 0x0F];
    }
    return out;
}

// The one job of a modem run, from the open port to the cleaned store.
class Dialogue {
  public:
    // Keeps references only, so the page, the log and the timings must outlive the object.
    Dialogue(const alert::Pager_Page_Data& page, const ModemLog& log, const ModemTimings& timings)
        : page_(page), log_(log), timings_(timings) {}

    void run() {
        // A negative timeout is taken as 0, since the cast to unsigned would turn it into a huge
        // one.
        const uint32_t seconds =
            page_.modem_pager_timeout > 0 ? static_cast<uint32_t>(page_.modem_pager_timeout) : 0;
        port_ = std::make_unique<platform::SerialPort>(
            page_.modem_port, page_.modem_baud_rate,
            platform::CommTimeouts{500, 0, seconds * 1000, 10, 1000});
        exchange(page_.modem_init + "\r", {"OK"});
        if (page_.type == 2) {
            page();
        } else if (page_.type == 3) {
            sms();
        } else {
            throw error::EFatal("Unhandled path type");
        }
    }

  private:
    std::string exchange(const std::string& command, const Expected& expected,
                         const std::string* shown = nullptr) {
        return modemExchange(*port_, command, expected, timings_, shown);
    }

    // A destination ending in ";" is dialled as a voice call, where any of three endings will do.
    // Any other is dialled as a pager number and must end in NO CARRIER; BUSY alone is a failure
    // there.
    void page() {
        const std::string& dest = page_.dest;
        if (!dest.empty() && dest.back() == ';') {
            checkDialString(dest, true);
            const Expected answers{"NO CARRIER", "OK", "BUSY"};
            try {
                const std::string response = exchange("atd " + dest + "\r", answers);
                // OK means the modem is back in command mode with the call still up, so it must be
                // hung up. After NO CARRIER or BUSY there is no call left. A hang-up that fails
                // here also lands in the handler below.
                if (contains(response, "OK")) exchange("ath\r", {"OK"});
            } catch (const errors::dialog_error&) {
                // A phone that rings out without an answer still got the
                // call: hang up and count it as delivered.
                exchange("\rath\r", answers);
            }
            return;
        }
        if (dest.size() > 1000) throw error::EParseError("Pager number to long");
        checkDialString(dest, false);
        exchange("atd " + dest + "\r", {"NO CARRIER"});
        exchange("ath\r", {"OK"});
    }

    void unlockSim() {
        const std::string state = exchange("at+cpin?\r", {"CPIN:*\n"});
        // A SIM that needs no PIN returns here and also skips the wait.
        if (contains(state, "READY")) return;
        if (contains(state, "SIM PIN")) {
            const std::string shown = "at+cpin=";
            try {
                exchange("at+cpin=" + page_.modem_sim_pin + "\r", {"OK"}, &shown);
            } catch (const errors::dialog_error& e) {
                // A modem that echoes would put the PIN into the response.
                throw errors::dialog_error(shown, masked(e.response()));
            }
            io::sleep(timings_.pinWait);
            return;
        }
        if (contains(state, "SIM PUK")) throw error::EParseError("Sim card requires PUK code");
        throw error::EParseError("GSM box returned unknown error: " + state);
    }

    std::string masked(std::string text) const {
        const std::string& pin = page_.modem_sim_pin;
        // An empty PIN would be found at position 0 each time, and the loop below would never end.
        if (pin.empty()) return text;
        for (std::size_t at; (at = text.find(pin)) != std::string::npos;)
            text.replace(at, pin.size(), "***");
        return text;
    }

    void sms() {
        unlockSim();
        const std::string centre = serviceCentreOption(page_.modem_options);
        const bool textMode = page_.modem_options.count("sms_ascii") != 0;
        if (textMode) {
            sendText(centre);
        } else {
            sendPdu(centre);
        }
        cleanStore(textMode);
    }

    void setServiceCentre(const std::string& centre) {
        // Without a configured centre the modem keeps the one it already has.
        if (!centre.empty()) exchange("at+cscd=\"" + centre + "\"\r", {"OK"});
    }

    void sendText(const std::string& centre) {
        // The number goes between quotes in the command below, so a quote or a carriage return in
        // it would end the argument early. The check refuses both.
        checkDialString(page_.dest, false);
        exchange("at+cmgf=1\r", {"OK"});
        setServiceCentre(centre);
        // The modem shows ">" when it is ready for the text; what is sent before that would not be
        // taken as part of the message.
        exchange("at+cmgs=\"" + page_.dest + "\"\r", {">"});
        // Ctrl-Z would end the text early and ESC abort it, so that the
        // rest of the text would reach the modem as commands.
        std::string body = page_.body;
        for (char& c : body)
            if (c == kCtrlZ || c == kEscape) c = ' ';
        exchange(body + kCtrlZ, {"OK"});
    }

    void sendPdu(const std::string& centre) {
        exchange("at+cmgf=0\r", {"OK"});
        const PhoneNumber recipient(page_.dest);
        // 160 codes of 7 bits fill exactly 140 octets, the room one message has. The check comes
        // before at+cmgs, so the modem is not left waiting at its prompt.
        if (septetCount(page_.body) > 160)
            throw error::EParseError("SMS text may not exceed 160 characters");
        Octets octets;
        // The service centre goes to the modem by command, in front of the message, or, without a
        // configured one, as a single zero octet that tells the modem to use its own setting.
        if (page_.modem_options.count("no_prepend_smsc") != 0) {
            setServiceCentre(centre);
        } else if (!centre.empty()) {
            octets = PhoneNumber(centre).serviceCentre();
        } else {
            octets.push_back(0);
        }
        const std::size_t centreOctets = octets.size();
        SmsSubmit(recipient, page_.body).encode(octets);
        // The announced length leaves out the service centre octets. With the single zero in
        // front, a 12-digit recipient and the text "hi", 16 octets are sent in hex but the command
        // says 15.
        exchange("at+cmgs=" + std::to_string(octets.size() - centreOctets) + "\r", {">"});
        exchange(hexOctets(octets) + kCtrlZ, {"OK"});
    }

    void cleanStore(bool textMode) {
        if (page_.modem_options.count("no_cmgl") != 0) {
            // Without a listing the used slots are unknown, so 1 to 10 are tried blindly and ERROR
            // is accepted for a slot that cannot be deleted.
            for (int n = 1; n <= 10; ++n)
                exchange("at+cmgd=" + std::to_string(n) + "\r", {"OK", "ERROR"});
            return;
        }
        // The argument for all messages depends on the format set earlier: "ALL" in text mode, 4
        // in PDU mode.
        const std::string list = exchange(textMode ? "at+cmgl=\"ALL\"\r" : "at+cmgl=4\r", {"OK"});
        int bad = 0;
        const std::vector<int32_t> slots = listedMessages(list, bad);
        for (int i = 0; i < bad; ++i) log_("Error parsing message from modem: " + list, false);
        for (int32_t slot : slots) exchange("at+cmgd=" + std::to_string(slot) + "\r", {"OK"});
    }

    const alert::Pager_Page_Data& page_;
    const ModemLog& log_;
    const ModemTimings& timings_;
    std::unique_ptr<platform::SerialPort> port_;
};

}  // namespace

bool matchesExpected(const Expected& expected, const std::string& response) {
    if (expected.empty()) return true;
    for (const std::string& answer : expected)
        if (fits(answer, response)) return true;
    return false;
}

std::string modemExchange(platform::SerialPort& port, const std::string& command,
                          const Expected& expected, const ModemTimings& timings,
                          const std::string* shown) {
    const std::string& named = shown != nullptr ? *shown : command;
    port.setTimeouts(timings.flush);
    std::size_t flushed = 0;
    // An empty read means the modem has gone quiet. Without this step a late answer to the
    // previous command could be taken for the answer to this one.
    for (std::string away; !(away = port.read(kReadSize)).empty();) {
        flushed += away.size();
        if (flushed > kMaxModemResponse) throw errors::dialog_error(named, std::string());
    }
    port.setTimeouts(timings.answer);
    port.write(command);
    std::string response;
    for (;;) {
        const std::string got = port.read(kReadSize);
        if (got.empty()) break;
        // Reads may split an answer anywhere, so the test runs on all text gathered so far: "O"
        // followed by "K" still matches "OK".
        for (char c : got)
            if (c != '\r') response += c;
        if (matchesExpected(expected, response)) return response;
        if (response.size() > kMaxModemResponse) break;
    }
    throw errors::dialog_error(named, response);
}

std::string serviceCentreOption(const queues::string_set& options) {
    // Options with this prefix sort directly behind the bare "smsc=", so looking at one element is
    // enough. "smsc=+4912" yields "+4912"; a bare "smsc=" is passed over.
    const auto it = options.upper_bound("smsc=");
    if (it == options.end() || it->compare(0, 5, "smsc=") != 0) return std::string();
    return it->substr(5);
}

std::vector<int32_t> listedMessages(const std::string& list, int& bad) {
    std::vector<int32_t> slots;
    // The size is unsigned, so for a shorter list the subtraction in the loop bound would wrap
    // around.
    if (list.size() <= 10) return slots;
    for (std::size_t at = 0; at < list.size() - 10; ++at) {
        if (list.compare(at, 5, "CMGL:") != 0) continue;
        const std::size_t comma = list.find(',', at + 5);
        if (comma == std::string::npos) continue;
        try {
            // For "+CMGL: 3,..." the tag is at 1 and the comma at 8, so the two characters " 3" go
            // to parseInt.
            slots.push_back(parseInt(std::string_view(list).substr(at + 5, comma - at - 5)));
        } catch (const error::EParseError&) {
            // The count is added to the caller's value, which must start at 0.
            ++bad;
        }
    }
    return slots;
}

void checkDialString(const std::string& number, bool voiceAllowed) {
    bool first = true;
    for (std::size_t i = 0; i < number.size(); ++i) {
        const char c = number[i];
        // Blanks leave first untouched, so " +49" passes while "4+9" is refused. A ";" must be the
        // very last character, even before a blank.
        if (c == ' ' || c == '\t') continue;
        const bool allowed = isPhoneDigit(c) || (c == '+' && first) ||
                             (c == ';' && voiceAllowed && i + 1 == number.size());
        if (!allowed) throw error::EParseError(std::string("Illegal character: ") + c);
        first = false;
    }
}

// Only error::Exception becomes a result of 1; anything else thrown passes through to the caller.
int32_t deliverPage(const alert::Pager_Page_Data& page, const ModemLog& log,
                    const ModemTimings& timings) {
    try {
        Dialogue(page, log, timings).run();
    } catch (const error::Exception& e) {
        log(e.text(), true);
        return 1;
    }
    log("pager exiting successfully...", false);
    return 0;
}

void runPager(queues::childqueue& queue) {
    std::unique_ptr<queues::event> e;
    try {
        e = receiveJob(queue, queues::PAGER_PAGE);
    } catch (const error::Exception&) {
        // A parent that speaks another language gets no answer.
        return;
    }
    auto* job = dynamic_cast<queues::event_of<queues::PAGER_PAGE>*>(e.get());
    if (job == nullptr) {
        queue.log("Got bad message from parent!", false);
        return;
    }
    queue.log("pager running...", false);
    const ModemLog log = [&queue](const std::string& line, bool error) { queue.log(line, error); };
    queues::event_of<queues::PAGER_STATUS> status(6, 0);
    // A failed dialogue comes back as a value, not as an exception, so the parent gets a status
    // event for it too.
    status.payload.status = deliverPage(job->payload, log);
    status.payload.seq = job->payload.seq;
    status.inresponse = queue.nextSerial();
    queue.send(status);
}

}  // namespace alertworker
