/*
 * Runs a login and logout dialogue one command at a time, driven by the event loop. The base class
 * handles the connection, the reading and the limit on the reply; the protocol classes supply the
 * first step, the command for the current state and the judgement of the reply. They meet in
 * state: processReply moves it on, and when the socket is next writable nextCommand picks the
 * command from it and empties reply, so each answer is judged without the one before.
 */
#include "server/netcheck/mail_checks.h"

#include "common/errors.h"
#include "common/logging.h"

namespace netcheck {

namespace {

constexpr uint32_t kUser = 517;
constexpr uint32_t kCheckPassword = 535;
constexpr uint32_t kUseSsl = 559;

constexpr int32_t kCouldNotSend = 4;
constexpr int32_t kBadReply = 6;

bool hasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

bool endsWithLine(const std::string& text) {
    return text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
}

}  // namespace

// The backslash keeps a quote inside text from ending the string early: a"b becomes "a\"b".
std::string imapQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// ---- MailNetCheck ----

void MailNetCheck::start() {
    useSsl = booleanProperty(kUseSsl, false);
    user = stringProperty(kUser, "");
    password = stringProperty(kCheckPassword, "");
    // Without a user neither protocol sends a login, so the password does not matter then.
    if (!user.empty() && (hasLineBreak(user) || hasLineBreak(password))) {
        log_message(prefix() + "user or password holds a line break");
        reportResult(kCouldNotSend);
        return;
    }
    connect();
}

void MailNetCheck::handleIo(io::Selectable* ready) {
    if (isConnector(ready)) {
        if (!connected(true, useSsl, conf.host)) return;
        // The time runs from the established connection.
        timer.restart();
        begin();
        return;
    }
    if (isOutput(ready)) {
        if (state == 0) {
            // POP3: the connection is writable; the greeting comes first.
            loop.remove(output);
            state = 1;
            loop.add(input, this);
        } else if (!sent) {
            sendCommand(nextCommand(), "Sending " + protocol() + " request");
        } else {
            commandSent(false);
        }
        return;
    }
    if (!isInput(ready)) return;
    if (!receive()) return;
    // Unfinished replies go on being collected, so this limit ends a dialogue whose answer grows
    // without ever being complete.
    if (reply.size() > kMaxReply) {
        log_message(prefix() + "reply longer than " + std::to_string(kMaxReply) + " bytes");
        reportResult(kBadReply);
        return;
    }
    processReply();
}

// ---- POP3NetCheck ----

POP3NetCheck::POP3NetCheck(Loop& loop, ParentHandler& parent, const remcheck::remcheck_conf& conf)
    : MailNetCheck(loop, parent, conf, "POP3") {}

void POP3NetCheck::begin() { loop.add(output, this); }

std::string POP3NetCheck::nextCommand() {
    reply.clear();
    switch (state) {
        case 2:
            return "USER " + user + "\r\n";
        case 3:
            return "PASS " + password + "\r\n";
        case 4:
            return "QUIT\r\n";
        default:
            error::assertFail("Unknown state");
    }
}

// With a user the states run 1 greeting, 2 USER, 3 PASS, 4 QUIT; without one the greeting leads
// straight to 4.
void POP3NetCheck::processReply() {
    // Checked on every read: a "-ERR" fails before it is complete.
    if (reply.empty() || reply[0] != '+') {
        log_message("POP3: bad reply", kDebug);
        reportResult(kBadReply);
        return;
    }
    if (!endsWithLine(reply)) {
        loop.add(input, this);
        return;
    }
    switch (state) {
        case 1:
            stat.result_strings.push_back(reply);
            state = user.empty() ? 4 : 2;
            break;
        case 2:
            state = 3;
            break;
        case 3:
            state = 4;
            break;
        case 4:
            state = 0;
            // The check is gone after this call; the return keeps the loop.add below from using a
            // deleted object.
            reportSuccess();
            return;
        default:
            error::assertFail("Unknown state");
    }
    loop.add(output, this);
}

// ---- IMAPNetCheck ----

IMAPNetCheck::IMAPNetCheck(Loop& loop, ParentHandler& parent, const remcheck::remcheck_conf& conf)
    : MailNetCheck(loop, parent, conf, "IMAP") {}

void IMAPNetCheck::begin() {
    // Set before output is watched: state 0 would make handleIo wait for a greeting first, as POP3
    // does.
    state = user.empty() ? 2 : 1;
    loop.add(output, this);
}

std::string IMAPNetCheck::nextCommand() {
    reply.clear();
    switch (state) {
        case 1:
            return "0 LOGIN " + imapQuoted(user) + " " + imapQuoted(password) + "\r\n";
        case 2:
            return "0 LOGOUT\r\n";
        default:
            error::assertFail("Unknown state");
    }
}

void IMAPNetCheck::processReply() {
    if (!endsWithLine(reply)) {
        loop.add(input, this);
        return;
    }
    const std::string* tagged = nullptr;
    const std::vector<std::string> lines = tokenize_reply(reply, "\r\n");
    for (const std::string& line : lines) {
        if (line[0] != '*') {
            tagged = &line;
            break;
        }
    }
    // Just untagged lines so far, such as "* OK ready": the answer to the command is still to
    // come.
    if (tagged == nullptr) {
        loop.add(input, this);
        return;
    }
    // Both commands carry the tag 0. "0 OK done" passes, while "0 NO" or "0 BAD" gives code 6.
    if (tagged->compare(0, 4, "0 OK") != 0) {
        log_message("IMAP: bad reply", kDebug);
        reportResult(kBadReply);
        return;
    }
    switch (state) {
        case 1:
            stat.result_strings.push_back(reply);
            state = 2;
            loop.add(output, this);
            return;
        case 2:
            state = 0;
            stat.result_strings.push_back(reply);
            reportSuccess();
            return;
        default:
            error::assertFail("Unknown state");
    }
}

}  // namespace netcheck
