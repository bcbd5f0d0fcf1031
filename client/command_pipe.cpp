#include "client/command_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "client/agent_log.h"
#include "client/fatal_error.h"

namespace agent {

namespace {

// How long a connected client may take to send its request.
constexpr int kRequestSeconds = 30;

struct pipe_state {
    agent_session* session = nullptr;
    int listener = -1;
    int lock = -1;
    int position = -1;  // in the wait set, 1-based; -1 when not a member
    std::string path;
};

pipe_state& state() {
    static pipe_state s;
    return s;
}

std::string socket_path(const std::string& directory) {
    return directory + "/" + kCommandSocketName;
}

bool fill_address(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The run directory, created 0700 when missing; an existing one must be a
// directory of the agent's user and is made private to it. Whether it can be
// used.
bool make_private_directory(const std::string& directory) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(directory).parent_path(), ec);
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(directory.c_str(), &st) != 0) return false;
    // errno says why, not what the mkdir before left in it.
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(directory.c_str(), 0700) != 0) return false;
    return true;
}

[[noreturn]] void setup_failed(const char* what, int code) {
    log(3, "[cmd] %s: %s", what, std::strerror(code));
    fatal_error("CreateNamedPipe failed");
}

// The same, with the way out after the system's text.
[[noreturn]] void setup_failed(const std::string& what, int code, const char* way_out) {
    log(3, "[cmd] %s: %s; %s", what.c_str(), std::strerror(code), way_out);
    fatal_error("CreateNamedPipe failed");
}

// Whether this user may remove the entry at path: its directory must let it
// write there, and a sticky one (the temporary files') only its own entries
// or those of a directory of its own.
bool may_remove(const std::string& path, const struct stat& entry) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0 || ::access(parent.c_str(), W_OK | X_OK) != 0)
        return false;
    const uid_t self = ::geteuid();
    return (st.st_mode & S_ISVTX) == 0 || self == 0 || entry.st_uid == self || st.st_uid == self;
}

// The run directory could not be made this user's own: why, naming whoever
// holds the name, and the way out that works first.
[[noreturn]] void run_directory_refused(const std::string& directory, int code) {
    const char* way_out = "set RUNTIME_DIRECTORY to a directory of this user's own";
    struct stat st;
    if (::lstat(directory.c_str(), &st) != 0) {
        log(3, "[cmd] Run directory %s: %s; %s", directory.c_str(), std::strerror(code), way_out);
        fatal_error("CreateNamedPipe failed");
    }
    std::string why;
    if (!S_ISDIR(st.st_mode)) {
        why = S_ISLNK(st.st_mode) ? "is a link" : "is not a directory";
    } else {
        why = "belongs to uid " + std::to_string(st.st_uid);
        if (const passwd* owner = ::getpwuid(st.st_uid); owner != nullptr)
            why += std::string(" (") + owner->pw_name + ")";
        why += ", not to this user";
    }
    log(3, "[cmd] Run directory %s %s: %s%s", directory.c_str(), why.c_str(), way_out,
        may_remove(directory, st) ? ", or remove it" : "");
    fatal_error("CreateNamedPipe failed");
}

// Writes every octet; false on a failure (errno set).
bool send_all(int fd, const char* data, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to capacity octets until the peer's write shutdown, for at most
// seconds (-1: no limit); the count, or -1 with errno set.
ssize_t receive_all(int fd, char* buffer, std::size_t capacity, int seconds) {
    std::size_t got = 0;
    while (got < capacity) {
        if (seconds >= 0) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, seconds * 1000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return -1;
            if (ready == 0) {
                errno = ETIMEDOUT;
                return -1;
            }
        }
        const ssize_t n = ::recv(fd, buffer + got, capacity - got, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool peer_permitted(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return peer.uid == 0 || peer.uid == ::geteuid();
}

void reply_and_close(int client, const char* reply) {
    const std::size_t length = std::strlen(reply);
    if (send_all(client, reply, length))
        log(1, "handle_named_pipe: Wrote %d bytes back", static_cast<int>(length));
    else
        log(3, "handle_named_pipe: WriteFile failed GLE=%d", errno);
    ::close(client);
}

}  // namespace

std::string agent_run_directory() {
    if (const char* r = std::getenv("RUNTIME_DIRECTORY"); r != nullptr && *r != 0) return r;
    if (::geteuid() == 0) return "/run/kelvun-agent";
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x == '/')
        return std::string(x) + "/kelvun-agent";
    // No login session (su -, ssh without one): a directory of the user's
    // own among the temporary files. Another user who made it first, or a
    // link there, is refused by make_private_directory.
    const char* t = std::getenv("TMPDIR");
    const std::string temporary = t != nullptr && *t == '/' ? t : "/tmp";
    return temporary + "/kelvun-agent-" + std::to_string(::geteuid());
}

std::optional<wait_handle> setup_command_named_pipe(agent_session& session) {
    pipe_state& s = state();
    s.session = &session;
    const std::string directory = agent_run_directory();
    if (!make_private_directory(directory)) run_directory_refused(directory, errno ? errno : EPERM);
    const std::string lock_path = socket_path(directory) + ".lock";
    s.lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (s.lock < 0) setup_failed(lock_path.c_str(), errno);
    // Another agent holds the lock for its life.
    if (::flock(s.lock, LOCK_EX | LOCK_NB) != 0)
        setup_failed("Another agent runs: " + lock_path + " is locked", errno,
                     "stop the agent that holds it (kvagent runs one a run directory), or start "
                     "this one with RUNTIME_DIRECTORY set to a directory of its own");

    s.path = socket_path(directory);
    sockaddr_un address;
    if (!fill_address(s.path, address)) setup_failed(s.path.c_str(), ENAMETOOLONG);
    // What is left there is an agent's that died: the lock was free.
    ::unlink(s.path.c_str());
    s.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.listener < 0) setup_failed("socket", errno);
    if (::bind(s.listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        setup_failed(s.path.c_str(), errno);
    if (::listen(s.listener, 1) != 0) setup_failed("listen", errno);
    log(0, "[cmd] Created named pipe GLE=%d", 0);
    log(0, "[cmd] ConnectNamedPipe -> OK (IO_PENDING)");

    const wait_handle handle{s.listener, false};
    int position = -1;
    if (!add_wait_event(handle, &position)) {
        s.position = -1;
        log(3, "[cmd] add_wait_event(g_pipe_event) failed");
    } else {
        s.position = position;
        log(0, "[cmd] add_wait_event(g_pipe_event) -> 0x%x %d", static_cast<unsigned>(s.listener),
            position);
    }
    return handle;
}

void close_command_pipe() {
    pipe_state& s = state();
    if (s.listener >= 0) {
        ::close(s.listener);
        ::unlink(s.path.c_str());
    }
    if (s.lock >= 0) ::close(s.lock);
    s.listener = -1;
    s.lock = -1;
    s.position = -1;
    s.session = nullptr;
}

int wait_for_object(int seconds) {
    const int position = wait_for_objects(seconds);
    if (position > 0) {
        log(0, "[cmd] wait_for_object Got %d", position);
        if (position == state().position) handle_named_pipe();
    }
    return position;
}

void handle_named_pipe() {
    pipe_state& s = state();
    log(0, "[cmd] handle_named_pipe");
    const int client = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        log(3, "handle_named_pipe: not connected GLE=%d", errno);
        return;
    }
    // Blocking from here on, within the deadline of the request.
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) & ~O_NONBLOCK);
    if (!peer_permitted(client)) {
        log(2, "handle_named_pipe: peer not permitted");
        // The request is taken first, so that the client reads the refusal.
        char ignored[kCommandSize];
        if (receive_all(client, ignored, sizeof ignored, kRequestSeconds) < 0) {
            ::close(client);
            return;
        }
        reply_and_close(client, "FAILURE not permitted");
        return;
    }

    ber_io_ptr io;
    error_text prepared = std::string("no session");
    if (s.session != nullptr) prepared = setup_connection(*s.session, io);
    const auto close_server = [&io] {
        if (!io) return;
        io->close();
        io.reset();
    };

    char buffer[kCommandSize] = {};
    const ssize_t n = receive_all(client, buffer, sizeof buffer - 1, kRequestSeconds);
    if (n < 0) {
        const int code = errno;
        log(3, "handle_named_pipe: ReadFile failed GLE=%d%s bytesRead=%d", code,
            code == EPIPE || code == ECONNRESET ? "(ERROR_BROKEN_PIPE)" : "", 0);
        close_server();
        ::close(client);
        return;
    }
    buffer[n] = 0;
    if (n == 0) {
        std::snprintf(buffer, sizeof buffer, "FAILURE empty command");
    } else {
        log(1, "handle_named_pipe Got \"%s\"", buffer);
        if (prepared) {
            char reply[kCommandSize];
            std::snprintf(reply, sizeof reply, "FAILURE setup_connection: %s", prepared->c_str());
            std::memcpy(buffer, reply, sizeof buffer);
        } else {
            handle_command(*io, buffer);
        }
    }
    close_server();
    reply_and_close(client, buffer);
}

bool send_command(const std::string& command, char* reply, std::size_t capacity) {
    const auto set_reply = [&](const char* text) { std::snprintf(reply, capacity, "%s", text); };
    const std::string directory = agent_run_directory();
    sockaddr_un address;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int code = ENOENT;
    if (fd >= 0 && !directory.empty() && fill_address(socket_path(directory), address)) {
        code = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                   ? 0
                   : errno;
    }
    if (code != 0) {
        if (fd >= 0) ::close(fd);
        if (code == EAGAIN) {
            set_reply("FAILURE Agent is busy. Try later.");
            return true;
        }
        log(3, "[cmd] CreateFile -> Expected ERROR_PIPE_BUSY");
        set_reply("FAILURE Could not connect to agent (expected busy pipe)");
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    log(0, "[cmd] send_command \"%.500s\"", command.c_str());
    if (!send_all(fd, command.data(), command.size())) {
        log(3, "[cmd] send_command: WriteFile failed GLE=%d", errno);
        set_reply("FAILURE Could write command to agent");
        ::close(fd);
        return true;
    }
    ::shutdown(fd, SHUT_WR);
    const ssize_t n = capacity > 0 ? receive_all(fd, reply, capacity - 1, -1) : 0;
    if (n < 0) {
        const int error = errno;
        log(3, "[cmd] ReadFile failed %d%s", error,
            error == EPIPE || error == ECONNRESET ? " ERROR_BROKEN_PIPE" : "");
        set_reply("FAILURE Could not read command result from agent");
    } else if (n == 0) {
        set_reply("FAILURE Got empty command result from agent");
    } else {
        reply[n] = 0;
        log(0, "[cmd] ReadFile OK: \"%.900s\"", reply);
    }
    ::close(fd);
    return true;
}

}  // namespace agent
