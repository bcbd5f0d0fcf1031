#include "tql/password_prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tql {

namespace {

int openDevice(const char* device, int flags) {
    int fd;
    do fd = ::open(device, flags | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool writeAll(int fd, const char* text, size_t length) {
    ssize_t n;
    do n = ::write(fd, text, length);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(length);
}

// Reads, restarting after a signal; what was typed is not lost by that.
ssize_t readLine(int fd, char* buffer, size_t size) {
    ssize_t n;
    do n = ::read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

const char* readPassword(char* buffer, size_t size, const char* prompt, const char* device) {
    int in = openDevice(device, O_RDWR);
    if (in < 0) return "Could not open CONIN$";
    int out = openDevice(device, O_WRONLY);
    if (out < 0) {
        ::close(in);
        return "Could not open CONOUT$";
    }
    struct termios old;
    if (::tcgetattr(in, &old) != 0) {
        ::close(in);
        ::close(out);
        return "GetConsoleMode failed";
    }
    struct termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ICANON;
    if (::tcsetattr(in, TCSANOW, &quiet) != 0) {
        ::close(in);
        ::close(out);
        return "SetConsoleMode failed";
    }
    const char* result = nullptr;
    if (!writeAll(out, prompt, std::strlen(prompt))) {
        result = "Could not write";
    } else {
        ssize_t n = size > 0 ? readLine(in, buffer, size - 1) : 0;
        if (n < 0) {
            result = "Could not read";
        } else if (n == 0) {
            result = "read returned 0";
        } else {
            size_t end = 0;
            while (end < size_t(n) && buffer[end] != '\0' && buffer[end] != '\n' &&
                   buffer[end] != '\r')
                ++end;
            buffer[end] = '\0';
            if (!writeAll(out, "\n", 1)) result = "Could not write";
        }
    }
    if (::tcsetattr(in, TCSANOW, &old) != 0 && result == nullptr) result = "SetConsoleMode failed";
    ::close(in);
    ::close(out);
    return result;
}

}  // namespace tql
