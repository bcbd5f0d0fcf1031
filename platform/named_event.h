// Events that any process of the machine can find by name, and unnamed
// events inside one process.
//
// A named event is a FIFO in one machine-wide event directory. Every holder
// keeps the FIFO open for reading and writing, so the event exists exactly
// while some process holds it; setting it writes one byte, and the holder
// that takes the byte wakes (auto-reset: one set wakes one waiter). A node
// whose holders have all gone is stale: opening it for writing fails with
// ENXIO, and the next creator of that name removes it.
//
// The event directory is $KELVUN_EVENT_DIR when set, else
// /run/kelvun-events when it exists, else /tmp/kelvun-events (made mode
// 1777 with the sticky bit). It must be a real directory, not a symbolic
// link, owned by root or by us. A new event's name is probed, a stale node
// of ours removed and the FIFO made under an exclusive lock of our user's
// alone, the directory's ".lock-<uid>" (0600, ours, one link), which no
// other user's process can hold. Where that lock cannot be had (another
// user made the file first, or a process holds it past
// kEventLockWaitSeconds) the event is made all the same, stale nodes are
// left in place, and one line (log_message) names the file, its owner and
// the way out. Joining an existing event needs a FIFO of our user or root
// that others cannot write.
//
// An unnamed event is an eventfd: set until it is reset (manual reset), and
// settable from another thread or a signal handler by writing to its
// descriptor.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// How long a new event or a removal waits for our user's lock of the event
// directory.
inline constexpr int kEventLockWaitSeconds = 3;

// 0 and the event directory in path, or the errno.
int eventDirectory(std::string& path);
// The same; a directory refused as another user's is named in refusal, with
// its owner and the way out.
int eventDirectory(std::string& path, std::string& refusal);

// False for a name that may not name an event: empty, holding "/" or
// starting with ".".
bool validEventName(const std::string& name);

class NamedEvent {
  public:
    enum class Mode {
        // A new event: EEXIST while another holder has the name, or another
        // user's stale node, or a stale node of ours while our lock cannot
        // be had.
        CreateNew,
        // Joins the event of that name as one more holder, creating it when
        // it does not exist; takes no lock. A fixed name is never removed as
        // stale, so it must not be used with CreateNew.
        CreateOrOpen,
    };

    NamedEvent() = default;
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;
    NamedEvent(NamedEvent&& other) noexcept;
    NamedEvent& operator=(NamedEvent&& other) noexcept;
    // Lets go of the event; the node stays (see removeNode).
    ~NamedEvent();

    // 0, or the errno (EINVAL for a name refused by validEventName). When
    // the directory or the node cannot be used (EPERM for a directory or
    // FIFO not ours), refusal() names the file and why. A lock that cannot
    // be had does not fail the open; the first open of this object that
    // meets it logs the line, and its later opens do not wait for it.
    int open(const std::string& name, Mode mode);
    // The reason of the last failed open or removeNode, naming the file;
    // empty when the errno says it all.
    const std::string& refusal() const { return refusal_; }
    // True when the last open failed because the name's FIFO belongs to
    // another user (root's included): that user's server made it, and
    // refusal() names it and its owner. A node of another kind that another
    // user left under the name (a link, a file) counts as that user's too.
    bool ownedByAnother() const { return othersNode_; }
    // True when the last open failed because the event directory belongs to
    // another user than root or us (or is a link or file another user left
    // under its name): no event is made there, and refusal() names the
    // directory, its owner and the way out.
    bool directoryOfAnother() const { return othersDirectory_; }
    // Takes over a descriptor of an event inherited from another process.
    void adopt(int fd, std::string name);
    void close();

    bool isOpen() const { return fd_ >= 0; }
    // Readable while the event is set.
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }

    // Sets the event; 0 or the errno.
    int set();
    // Takes every pending set; true when the event was set.
    bool take();
    // Removes the event's node, so that its name is free again at once. While
    // the event is open, only its own node is removed, without the lock: a
    // node that another process made under the same name since is left
    // alone (ENOENT). A closed event's name is removed under the lock
    // (EWOULDBLOCK, with refusal(), for one held too long).
    int removeNode();

    // Sets the event of that name held by any process of this user. 0, or
    // the errno: ENOENT or ENXIO when no such event exists; a refused name
    // or a node that is not a FIFO also gives ENOENT; another user's FIFO
    // EPERM.
    static int setByName(const std::string& name);
    // The name of the event whose descriptor this is, from the node it was
    // opened on; empty when the node is gone or the descriptor is no event.
    static std::string nameOf(int fd);

  private:
    int createNew(const std::string& directory, const std::string& path, int& fd);
    int openOrCreate(const std::string& path, int& fd);

    int fd_ = -1;
    std::string name_;
    std::string refusal_;
    bool othersNode_ = false;
    bool othersDirectory_ = false;
    // The line of a lock that cannot be had was logged.
    bool lockNoted_ = false;
};

// A handle on an event held by another process, with the right to set it
// and nothing more: it does not make the event exist.
class NamedEventSetter {
  public:
    NamedEventSetter() = default;
    NamedEventSetter(const NamedEventSetter&) = delete;
    NamedEventSetter& operator=(const NamedEventSetter&) = delete;
    ~NamedEventSetter();

    // 0, or the errno: ENOENT or ENXIO when no such event exists; a refused
    // name or a node that is not a FIFO also gives ENOENT. A FIFO of
    // another user is EPERM, with refusal() naming it and its owner.
    int open(const std::string& name);
    // The same for the event of a server of serverOwner's: root also takes
    // a FIFO of that user's; any other user only its own.
    int open(const std::string& name, uid_t serverOwner);
    // Why the last open failed with EPERM; empty otherwise.
    const std::string& refusal() const { return refusal_; }
    // Sets the event; 0 or the errno (EPIPE once every holder has gone).
    int set();
    void close();

  private:
    int fd_ = -1;
    std::string refusal_;
};

class UnnamedEvent {
  public:
    UnnamedEvent() = default;
    UnnamedEvent(const UnnamedEvent&) = delete;
    UnnamedEvent& operator=(const UnnamedEvent&) = delete;
    ~UnnamedEvent();

    // A new, unset event; 0 or the errno.
    int create();
    // Takes over a descriptor (an eventfd).
    void adopt(int fd);
    int fd() const { return fd_; }

    // Sets the event; async-signal-safe.
    void set() const;
    void reset() const;
    bool isSet() const;

  private:
    int fd_ = -1;
};

}  // namespace platform
