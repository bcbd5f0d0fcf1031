// The parent side of the multi-process messenger tests: a parent object
// with scripted answers, the parent's messenger, and real child processes
// (smem-test-child) started from the build tree with the pool and the FIFO
// prefix in their environment.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "platform/spawn.h"
#include "tests/support/scratch.h"
#include "smem_wire.h"

extern char** environ;

namespace smemtest {

class TestParent : public io::SiblingMessengerParent {
  public:
    TestParent(std::string prefix, uint32_t size)
        : SiblingMessengerParent(std::move(prefix), size) {}
    uint64_t sliceSize(int id) override {
        auto it = slices.find(id);
        return it == slices.end() ? default_slice : it->second;
    }
    bool messageToNonexistantSibling(int target, int requester) override {
        requests.emplace_back(target, requester);
        return grant;
    }

    std::map<int, uint64_t> slices;
    uint64_t default_slice = 256 * 1024;
    bool grant = false;
    std::vector<std::pair<int, int>> requests;
};

// The end of a child process, seen through its pidfd.
class ChildEnd : public io::Selectable {
  public:
    explicit ChildEnd(int fd) : fd_(fd) {}
    ~ChildEnd() override { unregisterAll(); }
    std::string name() const override { return "ChildEnd"; }
    platform::Handle handle() const override { return fd_; }
    bool isReady() override { return false; }

  private:
    int fd_;
};

// What a child reported at its end.
struct ChildReport {
    std::map<int, SenderStats> received;
    std::map<int, uint32_t> sent;
    uint32_t failures = 0;
};

inline std::string makeServerDirectory() {
    std::string templ = testsupport::temporaryDirectory() + "/kelvun-smem-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()) == nullptr) return "";
    return buf.data();
}

class Harness {
  public:
    static constexpr int kSomeSibling = -1;
    static constexpr int kNewSiblings = -3;
    static constexpr int kTimer = -9;
    static constexpr int kPoll = -10;
    static constexpr int kEndBase = 1000;

    explicit Harness(uint32_t pool_size = 8 << 20, uint64_t parent_slice = 256 * 1024)
        : dir_(makeServerDirectory()), parent(dir_ + "/SMem", pool_size) {
        signal(SIGPIPE, SIG_IGN);
        parent.slices[0] = parent_slice;
        sm = std::make_unique<io::SiblingMessenger>(parent);
        sel.add(&sm->someSibling(), kSomeSibling);
        sel.add(&sm->newSiblings(), kNewSiblings);
        io::setTurnsEndInWaits(true);
    }

    ~Harness() {
        io::setTurnsEndInWaits(false);
        for (auto& [id, c] : children) {
            if (!c.ended) c.proc.kill();
            int code;
            c.proc.exitCode(code);
        }
        for (auto& [id, c] : children) {
            if (c.watching) sel.remove(c.end.get());
        }
        std::set<int> keys;
        for (auto& [id, c] : ostreams_) keys.insert(id);
        for (int id : keys) sel.remove(ostreams_[id]);
        sel.remove(&sm->someSibling());
        sel.remove(&sm->newSiblings());
        refs.clear();
        sm.reset();
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (!dir_.empty() && system(cmd.c_str()) != 0) {
        }
    }

    const std::string& dir() const { return dir_; }

    // probe: a scenario of the child program instead of its command loop;
    // its standard error is kept in Child::err. with_env false leaves the
    // pool variables out. stallable: the child's standard input is a pipe
    // from the test, which ends a CMD_STALL (release).
    void start(int id, const std::string& probe = "", bool with_env = true,
               bool stallable = false) {
        std::map<std::string, std::string> env;
        if (with_env) parent.setupChildEnvironment(env, "smem");
        platform::SpawnRequest req;
        req.file = std::string(KELVUN_BIN_DIR) + "/smem-test-child";
        Child& c = children[id];
        c.report = dir_ + "/report." + std::to_string(id);
        req.argv = {req.file, std::to_string(id), c.report};
        if (!probe.empty()) req.argv.push_back(probe);
        for (char** e = environ; *e != nullptr; ++e) req.environment.push_back(*e);
        int err_child = -1;
        if (!probe.empty()) {
            ASSERT_EQ(platform::makeChildPipe(false, err_child, c.err_fd), 0);
            req.stderrFd = err_child;
        }
        int in_child = -1;
        if (stallable) {
            ASSERT_EQ(platform::makeChildPipe(true, in_child, c.stall_fd), 0);
            req.stdinFd = in_child;
        }
        for (auto& [k, v] : env) req.environment.push_back(k + "=" + v);
        req.descriptor3 = parent.childDescriptor();
        int err = platform::spawn(req, c.proc);
        if (err_child >= 0) platform::closeDescriptor(err_child);
        if (in_child >= 0) platform::closeDescriptor(in_child);
        ASSERT_EQ(err, 0) << "spawn: " << err;
        c.end = std::make_unique<ChildEnd>(c.proc.pidfd());
        sel.add(c.end.get(), kEndBase + id);
        c.watching = true;
    }

    io::SiblingMessenger::SiblingRef& ref(int id) {
        auto it = refs.find(id);
        if (it == refs.end()) it = refs.emplace(id, sm->getSibling(id)).first;
        return it->second;
    }

    void send(int id, const Record& r) { outbox[id].push(encode(r)); }

    void command(int id, uint32_t count, uint32_t lo, uint32_t hi, uint32_t seed,
                 const std::vector<int>& targets) {
        Record r{CMD_SEND, 0, 0, std::vector<uint8_t>(16 + 4 * targets.size())};
        io::smem::store32(r.payload.data(), count);
        io::smem::store32(r.payload.data() + 4, lo);
        io::smem::store32(r.payload.data() + 8, hi);
        io::smem::store32(r.payload.data() + 12, seed);
        for (std::size_t i = 0; i < targets.size(); ++i)
            io::smem::store32(r.payload.data() + 16 + 4 * i, static_cast<uint32_t>(targets[i]));
        send(id, r);
    }

    // Stops (false) or resumes (true) child id's reading of DATA and waits
    // until the child has taken the order: until then it goes on reading
    // whatever its siblings send, however long the parent's own message
    // takes to reach it.
    bool setReading(int id, bool on) {
        const int before = reading_changes[id];
        send(id, Record{CMD_READ, 0, on ? 1u : 0u, {}});
        return runUntil([&] { return reading_changes[id] > before; });
    }

    // Runs the parent's loop until pred holds; false when the deadline
    // (seconds from now) passes first.
    bool runUntil(const std::function<bool()>& pred, int seconds = 30) {
        io::Timer timer(utime_add(utime_now(), utime(seconds, 0)));
        sel.add(&timer, kTimer);
        // Some conditions (a child's area filling up) send the parent no
        // signal: they are looked at again every few milliseconds.
        io::Timer poll(utime_add(utime_now(), utime(0, 2000)));
        sel.add(&poll, kPoll);
        bool ok = false;
        for (;;) {
            for (auto& [id, ob] : outbox) {
                if (!ob.empty() && !ob.pump(ref(id).ostream())) ob.clear();
            }
            if (pred()) {
                ok = true;
                break;
            }
            for (auto& [id, ob] : outbox) {
                bool want = !ob.empty();
                bool has = ostreams_.count(id) != 0;
                if (want && !has) {
                    ostreams_[id] = &ref(id).ostream();
                    sel.add(ostreams_[id], 2000 + id);
                } else if (!want && has) {
                    sel.remove(ostreams_[id]);
                    ostreams_.erase(id);
                }
            }
            auto [s, key] = sel.wait();
            if (key == kTimer) break;
            if (key == kPoll) poll.deadline = utime_add(utime_now(), utime(0, 2000));
            if (key == kSomeSibling) {
                while (sm->someSibling().isReady()) readFrom(sm->readySibling());
            } else if (key == kNewSiblings) {
                while (sm->newSiblings().isReady()) introduced.push_back(sm->takeNewSibling().id());
            } else if (key >= kEndBase && key < 2000) {
                int id = key - kEndBase;
                Child& c = children[id];
                sel.remove(c.end.get());
                c.watching = false;
                c.ended = true;
                c.proc.exitCode(c.exit_code);
                if (c.err_fd >= 0) {
                    char buf[4096];
                    ssize_t n;
                    while ((n = read(c.err_fd, buf, sizeof buf)) > 0) c.err.append(buf, n);
                    platform::closeDescriptor(c.err_fd);
                    c.err_fd = -1;
                }
                sm->siblingDied(id);
            }
        }
        sel.remove(&timer);
        sel.remove(&poll);
        return ok;
    }

    void readFrom(int id) {
        std::vector<Record> recs;
        if (!inbox[id].pump(ref(id), recs)) ended_streams.insert(id);
        for (Record& r : recs) {
            switch (r.type) {
                case HELLO:
                    hello.insert(id);
                    break;
                case READING:
                    ++reading_changes[id];
                    break;
                case DONE:
                    ++done[id];
                    failures[id] += r.arg;
                    break;
                case DATA: {
                    SenderStats& st = received[id];
                    if (r.seq != st.next_seq) ++st.out_of_order;
                    st.next_seq = r.seq + 1;
                    if (!dataIntact(r)) ++st.corrupt;
                    ++st.count;
                    break;
                }
                default:
                    ADD_FAILURE() << "unexpected record " << r.type << " from " << id;
            }
        }
    }

    bool allHello(const std::vector<int>& ids) {
        for (int id : ids)
            if (hello.count(id) == 0) return false;
        return true;
    }
    bool allEnded(const std::vector<int>& ids) {
        for (int id : ids)
            if (!children[id].ended) return false;
        return true;
    }

    ChildReport report(int id) {
        ChildReport r;
        std::ifstream in(children[id].report);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream is(line);
            std::string what;
            is >> what;
            if (what == "recv") {
                int from;
                SenderStats st;
                is >> from >> st.count >> st.next_seq >> st.out_of_order >> st.corrupt;
                r.received[from] = st;
            } else if (what == "sent") {
                int to;
                uint32_t n;
                is >> to >> n;
                r.sent[to] = n;
            } else if (what == "failures") {
                is >> r.failures;
            }
        }
        return r;
    }

    // Lets a stalled child go on.
    bool release(int id) {
        char go = 1;
        return ::write(children[id].stall_fd, &go, 1) == 1;
    }

    // The FIFO of child id takes no more bytes: every write to it fails
    // with EAGAIN until its owner reads.
    bool fifoFull(int id) {
        Child& c = children[id];
        if (c.fifo_probe < 0) {
            std::string node = dir_ + "/kelvunsmem." + std::to_string(c.proc.pid());
            c.fifo_probe = ::open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (c.fifo_probe < 0) return false;
        }
        pollfd p{c.fifo_probe, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    // The area of a sibling has no free block with room left.
    bool areaFull(int id) {
        for (const auto& [off, a] : parent.areas()) {
            if (a.sibling != id) continue;
            io::PoolBlocks b(parent.poolBase(), parent.poolSize());
            uint64_t end = a.offset + a.size;
            uint64_t o = a.offset;
            for (int steps = 0; o < end && steps < 100000; ++steps) {
                if (!b.used(o) && b.length(o) > 0) return false;
                uint64_t n = b.nextOffset(o);
                if (n <= o || n > end) return false;
                o = n;
            }
            return o == end;
        }
        return false;
    }

    struct Child {
        platform::ChildProcess proc;
        std::unique_ptr<ChildEnd> end;
        std::string report;
        bool watching = false;
        bool ended = false;
        int exit_code = -1;
        int err_fd = -1;
        std::string err;
        int stall_fd = -1;
        int fifo_probe = -1;
        ~Child() {
            if (stall_fd >= 0) ::close(stall_fd);
            if (fifo_probe >= 0) ::close(fifo_probe);
        }
    };

  private:
    std::string dir_;

  public:
    TestParent parent;
    std::unique_ptr<io::SiblingMessenger> sm;
    io::Selector<int> sel;
    std::map<int, Child> children;
    std::map<int, io::SiblingMessenger::SiblingRef> refs;
    std::map<int, Inbox> inbox;
    std::map<int, Outbox> outbox;
    std::map<int, io::Selectable*> ostreams_;
    std::set<int> hello;
    std::map<int, int> done;
    std::map<int, int> reading_changes;
    std::map<int, uint32_t> failures;
    std::map<int, SenderStats> received;
    std::set<int> ended_streams;
    std::vector<int> introduced;
};

// ---- a sibling played by a thread of the test while the test's thread waits ----

// Whether thread tid of this process sits in a read() of a descriptor of the
// FIFO node at path (the messenger's own wait for one stream).
inline bool inReadOf(pid_t tid, const std::string& node) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string fd;
    if (!(in >> number >> fd) || number != SYS_read) return false;
    const std::string link = "/proc/self/fd/" + std::to_string(std::stol(fd, nullptr, 16));
    char target[4096];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<std::size_t>(n)) == node;
}

// Until thread tid sits in a read() of the node; false when the deadline
// (seconds from now) passes first.
inline bool untilInReadOf(pid_t tid, const std::string& node, int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!inReadOf(tid, node)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Until fd is readable; false when the deadline passes first.
inline bool untilReadable(int fd, int seconds = 10) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, seconds * 1000) == 1;
}

// Writes the signals into the FIFO node in one write, as a sibling's
// messenger does.
inline void writeSignals(const std::string& node, const std::vector<io::smem_signal_t>& signals) {
    std::vector<uint8_t> bytes(signals.size() * io::smem::kSignalSize);
    for (std::size_t i = 0; i < signals.size(); ++i)
        signals[i].encode(bytes.data() + i * io::smem::kSignalSize);
    const int fd = open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << node;
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// A wait of the test's thread that should end: if it has not ended by the
// deadline, the wake-up it waits for was lost, and the test program ends
// with a message instead of holding the whole run.
class WaitDeadline {
  public:
    explicit WaitDeadline(const char* what, int seconds = 30)
        : watcher_([this, what, seconds] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!ended_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                  std::fprintf(stderr, "%s: the wait never ended\n", what);
                  std::_Exit(1);
              }
          }) {}
    ~WaitDeadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        watcher_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace smemtest
