// Starting child programs and learning how they ended.
//
// A child gets exactly the descriptors it is meant to have: its three
// standard descriptors and, optionally, one more as descriptor 3 (the
// message pool); everything else is closed in the child whatever the
// parent's descriptors look like. It starts in its own process group (or,
// when asked, in a session of its own) with the default disposition for
// every signal and an empty signal mask.
//
// The end of a child is observed through a pidfd, which is readable once
// the child has ended and can be waited on by a selector. The exit status
// is taken from the kernel once and kept. A child whose owner lets go of it
// while it still runs joins a list of orphans whose pidfds wait in the
// thread's completion set: any wait of the event loop reaps such a child as
// soon as it ends, and so does every start of a child, so that no zombie is
// left behind. No reaping ever touches a child it does not own.
//
// Everything here runs on the main thread of a program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// The exit code of a child that has not ended yet.
constexpr int kStillActive = 259;

// The directory of the running program's own executable, with its trailing
// "/"; empty when it cannot be read.
std::string executableDirectory();

// 0 when the path names a directory that can be entered, else the errno.
int checkDirectory(const std::string& path);

// Whether a directory entry of that path exists, a symbolic link whose
// target is missing included.
bool entryExists(const std::string& path);

// Descriptor helpers for what a child inherits. Every descriptor they give
// lies at 10 or above and is close-on-exec in the parent, so that no source
// of a file action of a spawn is also one of its targets.
//
// A pipe between a child and the parent: the child's end, which stays
// blocking (a plain program reads and writes it so), and the parent's end,
// which is non-blocking. childReads tells the direction. 0 or the errno.
int makeChildPipe(bool childReads, int& childEnd, int& parentEnd);
// The null device for a child's standard descriptor. The descriptor, or -1
// with errno set.
int openNullDevice(bool forWriting);
// Closes a descriptor; 0 or the errno.
int closeDescriptor(int fd);

struct SpawnRequest {
    // The file to run. Empty: argv[0] is looked up in PATH.
    std::string file;
    std::vector<std::string> argv;
    // The whole environment of the child, "name=value" entries.
    std::vector<std::string> environment;
    // The descriptors the child gets as 0, 1 and 2.
    int stdinFd = 0;
    int stdoutFd = 1;
    int stderrFd = 2;
    // A descriptor the child gets as 3, or -1 for none.
    int descriptor3 = -1;
    // When not empty, the child starts in this directory.
    std::string workingDirectory;
    // The child starts a session of its own, which also makes it the leader
    // of a new process group: it has no controlling terminal and nothing
    // sent to the parent's session or group reaches it. Otherwise it only
    // gets a process group of its own.
    bool newSession = false;
    // The child starts with SIGTERM and SIGINT blocked, so that one sent
    // before it takes them itself (passOverStopSignals, which lets them in)
    // waits for it instead of ending it. Otherwise its mask is empty.
    bool holdStopSignals = false;
};

// A started child: its pid and pidfd, and its exit status once known.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    // Reaps the child when it has ended, else hands it to the orphan list.
    // Never ends the child.
    ~ChildProcess();

    bool valid() const { return pidfd_ >= 0; }
    pid_t pid() const { return pid_; }
    // Readable once the child has ended (and for ever after).
    int pidfd() const { return pidfd_; }

    // Stores the exit code in code and returns 0, or returns the errno of a
    // failed wait. kStillActive while the child runs; the code of a normal
    // end; 0 for an end by our own kill; 128 + N for another end by signal N.
    // The status is kept after the first reap, so asking again is cheap.
    int exitCode(int& code);
    bool reaped() const { return reaped_; }

    // Sends SIGKILL. 0, or the errno of the failed signal; a child that has
    // ended already is not a failure.
    int kill();
    // Sends SIGKILL to the child and to its whole process group, the group
    // it was started in and leads, so that what the child started beside
    // itself ends with it. The group is signalled only while the child has
    // not been reaped: until then no other group can carry its number. A
    // child reaped already is left alone (0). 0, or the errno of the failed
    // signal; a group that has ended already is not a failure.
    int killGroup();

  private:
    friend int spawn(const SpawnRequest& request, ChildProcess& child);
    void release();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    bool killed_ = false;
    int code_ = kStillActive;
};

// Starts the child of the request; 0, or the errno of the failure (the
// errno of the exec when the program could not be run).
int spawn(const SpawnRequest& request, ChildProcess& child);

// Reaps every orphaned child that has ended; cheap when there is none.
void reapOrphans();
// The number of orphans not reaped yet.
std::size_t orphanCount();

// For a program started by another program of the suite: the kernel ends
// this process with SIGKILL when its parent thread ends, so that a dead
// parent never leaves children behind. Then checks that the parent is
// still the given process, since it may have ended before the request.
// False when it has: the caller exits at once.
bool endWithParent(pid_t parent);

// For a server program started by the daemon: a SIGTERM or SIGINT that does
// not come from the parent is passed over, so that a signal to every
// process of the server (a service manager's kill of the whole unit, an
// administrator's kill of the group) leaves the stop to the parent, which
// then tells each program to end in its order. One that the parent sends
// ends the process as its default does, or calls the handler set by
// setParentStopHandler. The programs this process starts begin with the
// default dispositions again (spawn), so nothing of this reaches them.
// SIGTERM and SIGINT held since the spawn are let in now.
void passOverStopSignals(pid_t parent);
// The handler of the parent's SIGTERM or SIGINT from now on (null: the
// default end again). It runs in the signal's context and may only do what
// a signal handler may: set an event.
void setParentStopHandler(void (*handler)(int));

// The environment of an administrator's program (a custom check, an agent
// action): PATH and HOME as this process has them (each when it has it),
// LANG=C, and TZ when this process has it; nothing else of ours.
std::vector<std::string> commandEnvironment();

// The nice value of a child; 0 or the errno.
int setNice(pid_t pid, int value);

}  // namespace platform
