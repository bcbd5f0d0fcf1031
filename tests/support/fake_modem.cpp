#include "tests/support/fake_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace testsupport {

FakeModem::FakeModem(std::vector<Step> script) : FakeModem(std::move(script), false) {}

FakeModem FakeModem::babbling() { return FakeModem({}, true); }

FakeModem::FakeModem(std::vector<Step> script, bool babble)
    : script_(std::move(script)), babble_(babble) {
    char name[256];
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    // The program's end stays open here too, so that the modem's reads see
    // no hang-up between the program's opens; and raw, so that nothing is
    // echoed or translated before the program sets the line up itself.
    termios line{};
    ::tcgetattr(slave_, &line);
    ::cfmakeraw(&line);
    ::tcsetattr(slave_, TCSANOW, &line);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    path_ = name;
    thread_ = std::thread([this] { run(); });
}

FakeModem::~FakeModem() {
    if (thread_.joinable()) {
        const char c = 0;
        (void)!::write(stop_[1], &c, 1);
        thread_.join();
    }
    for (int fd : {master_, slave_, stop_[0], stop_[1]})
        if (fd >= 0) ::close(fd);
}

std::string FakeModem::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::size_t FakeModem::answered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return step_;
}

bool FakeModem::waitForReceived(const std::string& text, int seconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
        return received_.size() >= text.size() &&
               received_.compare(received_.size() - text.size(), text.size(), text) == 0;
    });
}

void FakeModem::run() {
    std::string pending;   // received since the last answered step
    std::string outgoing;  // replies not yet taken by the line
    bool deaf = false;
    for (;;) {
        if (babble_ && outgoing.size() < 4096) outgoing += "RING\r\n";
        pollfd p[2] = {{stop_[0], POLLIN, 0}, {master_, 0, 0}};
        if (!deaf) p[1].events |= POLLIN;
        if (!outgoing.empty()) p[1].events |= POLLOUT;
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents != 0) return;
        if ((p[1].revents & POLLOUT) != 0 && !outgoing.empty()) {
            const ssize_t n = ::write(master_, outgoing.data(), outgoing.size());
            if (n > 0) outgoing.erase(0, static_cast<std::size_t>(n));
        }
        if (deaf || (p[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) {
            // EIO: no program holds its end just now (the test's own end
            // keeps this rare); wait for the next poll.
            if (n < 0 && errno != EAGAIN && errno != EIO) return;
            if (n < 0 && errno == EIO) {
                pollfd wait{stop_[0], POLLIN, 0};
                if (::poll(&wait, 1, 10) > 0) return;
            }
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buffer, static_cast<std::size_t>(n));
        pending.append(buffer, static_cast<std::size_t>(n));
        while (step_ < script_.size() && !deaf) {
            const Step& s = script_[step_];
            const std::size_t at = pending.find(s.command);
            if (at == std::string::npos) break;
            pending.erase(0, at + s.command.size());
            outgoing += s.reply;
            deaf = s.thenDeaf;
            ++step_;
        }
        changed_.notify_all();
    }
}

}  // namespace testsupport
