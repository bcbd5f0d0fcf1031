// The agent's waits: the main loop spends its idle time in one wait on the
// wait set, so that the command socket, the parent process and a finished
// download can wake it early; the socket operations and the plain sleeps of
// the agent end early when a member of the wake-up set is signalled, so that
// a parent's signal or a finished download also ends a blocked network wait.
//
// A member is a descriptor that counts as signalled while it is readable: an
// event (an eventfd), the end of a thread (an event it sets as it ends), the
// listening command socket. A member made auto-reset is reset by the wait of
// the main loop that it ends; the waits of the wake-up set only look.
//
// Both sets hold at most 4 members in the order they were added; removing one
// moves the later ones down. The wait set belongs to the main thread; the
// wake-up set is read by the socket waits of every thread.
#pragma once

#include <cstddef>

namespace agent {

struct wait_handle {
    int fd = -1;
    bool auto_reset = false;

    bool valid() const { return fd >= 0; }
    friend bool operator==(const wait_handle& a, const wait_handle& b) { return a.fd == b.fd; }
};

constexpr std::size_t kMaxWaitMembers = 4;

// An event, signalled or not at the start. An invalid handle (errno set)
// when the system has no descriptor for it.
wait_handle create_event(bool manual_reset, bool signalled);
void set_event(const wait_handle& event);
void reset_event(const wait_handle& event);
// Closes the event and forgets it; nothing for an invalid handle.
void close_event(wait_handle& event);

// Appends when fewer than 4 members exist; whether it was added. position,
// when asked, becomes the new member's 1-based position.
bool add_wait_event(const wait_handle& handle, int* position = nullptr);
// Removes the first member equal to handle; whether one was found.
bool del_wait_event(const wait_handle& handle);
// Below 1 second: 0 at once, without looking at the members. An empty set:
// sleeps the seconds and gives 0. Otherwise waits up to seconds for any
// member: the 1-based position of the first signalled member (an
// auto-reset one is reset), 0 when the time ran out, -1 when the wait
// failed (a member that is no open descriptor).
int wait_set_members(int seconds);

// Appends the handle to the wake-up set; position is first set to 4, then to
// the new number of members. False when the set is full.
bool add_wakeup_handle(const wait_handle& handle, int* position = nullptr);
// Removes it, keeping the order of the others; whether it was found.
bool del_wakeup_event(const wait_handle& handle);
// Waits that long, ended early by a signalled member of the wake-up set.
void wait_seconds(int seconds);
// The same with the outcome: 0 at once below 1 second; without members it
// sleeps the seconds and gives 0; else 1 + the 0-based index of the first
// signalled member of the wake-up set, or 0 when the time ran out (or the
// wait failed, after the time slept).
int sleep_or_event(int seconds);

// The wait of the socket functions: until the socket shows one of events
// (poll's POLLIN, POLLOUT), at most seconds. 1 when it did, 0 when the time
// ran out, -1 with errno set when the wait failed, EINTR when a member of
// the wake-up set ended it.
int wait_socket(int fd, short events, int seconds);

}  // namespace agent
