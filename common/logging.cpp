/*
 * Sends log lines to a registered parent or, with none set, to standard error, and administrator
 * texts to syslog or a socket named in the environment. log_message indents by the current
 * nesting, records the stop-text match, then picks the destination; it never consults the mask.
 * The state is plain process-wide variables without locking.
 */
#include "common/logging.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

logging::ParentLog* parent = nullptr;
uint32_t mask = 0xffffffffu;
std::string stopText;
bool stopSeen = false;

// The datagram form of a syslog entry: priority (daemon facility, error
// level), ident, text.
void sendToTestSocket(const char* path, const std::string& text) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The strict comparison leaves room for the terminating zero; a longer path drops the entry
    // silently.
    if (std::strlen(path) < sizeof(addr.sun_path)) {
        std::strcpy(addr.sun_path, path);
        // LOG_DAEMON is 24 and LOG_ERR is 3, so the datagram begins "<27>Kelvun: ".
        std::string datagram = "<" + std::to_string(LOG_DAEMON | LOG_ERR) + ">Kelvun: " + text;
        (void)::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    }
    ::close(fd);
}

}  // namespace

namespace logging {

void setParentLog(ParentLog* p) { parent = p; }
ParentLog* parentLog() { return parent; }
bool stopOnLogMatchSeen() { return stopSeen; }

}  // namespace logging

namespace {
int nesting = 0;
}  // namespace

namespace logging {
Nesting::Nesting() { ++nesting; }
Nesting::~Nesting() { --nesting; }
int nestingLevel() { return nesting; }
}  // namespace logging

void log_message(const std::string& message, int32_t category) {
    const std::string text =
        nesting > 0 ? std::string(2 * static_cast<std::size_t>(nesting), ' ') + message : message;
    // An empty search text would be found in every line, hence the guard. The match runs on the
    // indented text, before the parent's early return, and each line overwrites the previous
    // result.
    if (!stopText.empty()) stopSeen = text.find(stopText) != std::string::npos;
    if (parent != nullptr) {
        parent->logToParent(text, category);
        return;
    }
    std::string line = "Log: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void setLogMask(uint32_t m) { mask = m; }
uint32_t logMask() { return mask; }
// One shared bit is enough: category 6 passes a mask of 4.
bool logEnabled(uint32_t category) { return category == 0 || (category & mask) != 0; }

void setStopOnLogMatch(std::string text) {
    stopText = std::move(text);
    stopSeen = false;
}

void log_to_eventlog(const std::string& text) {
    const char* testSocket = std::getenv("KELVUN_SYSLOG_SOCKET");
    if (testSocket != nullptr && *testSocket != 0) {
        sendToTestSocket(testSocket, text);
        return;
    }
    ::openlog("Kelvun", 0, LOG_DAEMON);
    ::syslog(LOG_ERR, "%s", text.c_str());
    ::closelog();
}
