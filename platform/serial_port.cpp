/*
 * Drives a terminal device through a non-blocking descriptor and does its waiting in poll. The
 * constructor resolves the setting to a device, opens it and sets the line up, closing it again if
 * any step fails. Reads and writes then loop: each turns its time-outs into a deadline, moves what
 * the device will take or give, and works out afresh before each poll how long it may still wait.
 * A total of zero becomes an endless wait.
 */
#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/syserror.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

struct Speed {
    int32_t bits;
    speed_t code;
};

// A speed must match an entry exactly; 14400, for instance, is refused with EINVAL.
constexpr Speed kSpeeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// Never negative, because poll takes a negative time as endless. Fractions are cut off, so 0.6 ms
// left counts as 0 and ends the wait.
int millisecondsLeft(Clock::time_point until) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// TIOCMBIS sets the given bit only, so raising RTS leaves DTR raised.
void raiseLine(int fd, int line, const char* what) {
    if (::ioctl(fd, TIOCMBIS, &line) == 0) return;
    // A pseudo-terminal has no modem lines.
    if (errno == ENOTTY || errno == EINVAL) return;
    throw error::syserror(what);
}

}  // namespace

std::string SerialPort::devicePath(const std::string& setting) {
    if (!setting.empty() && setting[0] == '/') return setting;
    if (setting.size() < 4 || setting.compare(0, 3, "COM") != 0) return std::string();
    uint32_t n = 0;
    for (std::size_t i = 3; i < setting.size(); ++i) {
        const char c = setting[i];
        // The bound is tested before the multiplication, so n stays at or below 1000009 and cannot
        // overflow.
        if (c < '0' || c > '9' || n > 100000) return std::string();
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    // COM1 gives /dev/ttyS0; for COM0 the unsigned n - 1 would wrap round.
    if (n == 0) return std::string();
    return "/dev/ttyS" + std::to_string(n - 1);
}

SerialPort::SerialPort(const std::string& setting, int32_t speed, const CommTimeouts& timeouts)
    : timeouts_(timeouts) {
    const std::string path = devicePath(setting);
    if (path.empty()) throw error::syserror("Error opening " + setting, std::strerror(ENOENT));
    // Non-blocking: the open must not wait for a carrier, and the reads
    // and writes wait in poll under the port's time-outs.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) throw error::syserror("Error opening " + setting);
    try {
        termios line{};
        if (::tcgetattr(fd_, &line) != 0) throw error::syserror("Error calling SetCommState");
        const Speed* chosen = nullptr;
        for (const Speed& s : kSpeeds)
            if (s.bits == speed) chosen = &s;
        if (chosen == nullptr)
            throw error::syserror("Error calling SetCommState", std::strerror(EINVAL));
        ::cfmakeraw(&line);
        // CSIZE is a mask over the size bits and must be cleared before CS8 is set.
        line.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
        line.c_cflag |= CS8 | CLOCAL | CREAD;
        line.c_iflag &= ~(IXON | IXOFF | IXANY);
        // With both at zero a read returns at once with what is there, leaving the waiting to
        // poll.
        line.c_cc[VMIN] = 0;
        line.c_cc[VTIME] = 0;
        if (::cfsetspeed(&line, chosen->code) != 0 || ::tcsetattr(fd_, TCSANOW, &line) != 0)
            throw error::syserror("Error calling SetCommState");
        // Nobody else may open the line while the dialogue runs.
        (void)::ioctl(fd_, TIOCEXCL);
        raiseLine(fd_, TIOCM_DTR, "Error raising DTR");
        raiseLine(fd_, TIOCM_RTS, "Error raising RTS");
    } catch (...) {
        ::close(fd_);
        // The destructor does not run for an object whose constructor throws, so the descriptor is
        // closed here first.
        throw;
    }
}

SerialPort::~SerialPort() {
    if (fd_ >= 0) ::close(fd_);
}

std::string SerialPort::read(std::size_t count) {
    std::string got;
    const auto start = Clock::now();
    // With constant 1000, multiplier 10 and count 100 the read may last 2000 ms; the sum is done
    // in 64 bits because the product can exceed 32.
    const uint64_t total = uint64_t{timeouts_.readConstant} +
                           uint64_t{timeouts_.readMultiplier} * static_cast<uint64_t>(count);
    const auto deadline = start + std::chrono::milliseconds(total);
    auto lastByte = start;
    while (got.size() < count) {
        int wait = total == 0 ? -1 : millisecondsLeft(deadline);
        // The gap counts only once a byte has arrived; until then the total alone limits the wait.
        // With 2000 ms left and an interval of 50, poll waits at most 50.
        if (!got.empty() && timeouts_.readInterval != 0) {
            const int gap =
                millisecondsLeft(lastByte + std::chrono::milliseconds(timeouts_.readInterval));
            wait = wait < 0 ? gap : std::min(wait, gap);
        }
        if (wait == 0) break;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw error::syserror("Error reading from port");
        }
        // The next pass finds no time left and breaks with the bytes collected so far.
        if (ready == 0) continue;
        char buffer[512];
        const std::size_t want = std::min(sizeof buffer, count - got.size());
        const ssize_t n = ::read(fd_, buffer, want);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
            lastByte = Clock::now();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A line that hung up (a pseudo-terminal whose other side closed
        // reads EIO) brings nothing more.
        if (n == 0 || errno == EIO) break;
        throw error::syserror("Error reading from port");
    }
    return got;
}

void SerialPort::write(const std::string& bytes) {
    const uint64_t total =
        uint64_t{timeouts_.writeConstant} +
        uint64_t{timeouts_.writeMultiplier} * static_cast<uint64_t>(bytes.size());
    const auto deadline = Clock::now() + std::chrono::milliseconds(total);
    // The write is tried before any wait, and partial writes advance done. The deadline is not
    // extended by progress.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw error::syserror("Error writing to port");
        const int wait = total == 0 ? -1 : millisecondsLeft(deadline);
        // Part of the bytes may already have gone out when this is raised.
        if (wait == 0) throw error::syserror("Error writing to port", std::strerror(ETIMEDOUT));
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, wait) < 0 && errno != EINTR)
            throw error::syserror("Error writing to port");
    }
}

}  // namespace platform
