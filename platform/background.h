// Starting a program in the background: the pid file that its starter
// creates, the copy of the program that goes on running after the starter
// has ended, and what the two hand over to each other.
//
// The starter creates the pid file exclusively and keeps it locked while it
// runs. It starts the copy in a session of its own with exactly two extra
// descriptors: the write end of a pipe as descriptor 3, on which the copy
// reports a finished start with one byte, and the shutdown event as
// descriptor 4. The starter then waits on the pipe and on the copy's end: a
// byte wins over the copy's end, so a copy that reports and ends at once
// still counts as started.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The descriptors the background copy is given.
constexpr int kStartedDescriptor = 3;
constexpr int kShutdownDescriptor = 4;

// Creates the pid file only when it does not exist yet (mode 0644 before the
// umask) and locks it exclusively until the descriptor is closed. The
// descriptor, or -1 with errno set.
int createPidFile(const std::string& path);
// Opens an existing pid file for reading under a shared lock. While a
// starter holds the file, the lock is refused at once (EWOULDBLOCK). The
// path comes from the command line and may lie in a directory others can
// write: it never blocks on a FIFO and must be a regular file, and a
// symbolic link there is followed only in a directory that no one but root
// and our user can write. The descriptor, or -1 with errno set and why
// holding the reason ("not a regular file", "a symbolic link in a directory
// others can write" or the system's text for errno).
int openPidFile(const std::string& path, std::string& why);
// Writes all the bytes; 0 or the errno.
int writeAll(int fd, std::string_view bytes);
// Reads until size bytes or the end of the file; the count, or -1 with errno
// set.
ssize_t readUpTo(int fd, char* buffer, std::size_t size);

// The starter's side of the copy.
class BackgroundCopy {
  public:
    enum class Outcome {
        Started,     // the copy reported a finished start
        Ended,       // the copy ended (or closed its end) without a report
        WaitFailed,  // the wait itself failed
    };

    BackgroundCopy() = default;
    BackgroundCopy(const BackgroundCopy&) = delete;
    BackgroundCopy& operator=(const BackgroundCopy&) = delete;
    ~BackgroundCopy();

    // Runs this program's own executable again with argv and the current
    // environment, in the current directory and in a new session: standard
    // input on the null device, standard output and error inherited, the
    // started report as descriptor 3, shutdownEvent as descriptor 4, no other
    // descriptor, default signal dispositions and an empty signal mask. 0 or
    // the errno.
    int start(char** argv, int shutdownEvent);
    pid_t pid() const { return pid_; }

    // Waits without limit for the copy's report or its end.
    Outcome wait();

  private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int reportEnd_ = -1;
};

// The copy's side: parses the hand-over value ("%p:%p", the started report's
// descriptor and the shutdown event's), checks that both descriptors are
// open and are FIFOs, and marks them close-on-exec so that no program the
// copy starts inherits them. False when the value names no such pair.
bool takeHandOver(const char* value, int& started, int& shutdown);
// The hand-over value for descriptors 3 and 4.
std::string handOverValue();
// Reports the finished start on the started descriptor and closes it; -1
// afterwards. A starter that has gone already is not an error.
void reportStarted(int& started);

}  // namespace platform
