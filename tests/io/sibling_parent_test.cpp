// The parent's messenger in this process, with fake children: FIFO nodes
// and FIFO files made by the test, whose read ends show what the parent
// sends, and signals handed to the dispatcher as if they had arrived.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "io/pipe_stream.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "smem_harness.h"
#include "tests/io/messenger_testing.h"

namespace smemtest {
namespace {

using io::inside;
using io::SiblingMessenger;
using io::smem_signal_t;
namespace smem = io::smem;

smem_signal_t ctl(smem::ControlCode code, int arg, int from) {
    return smem_signal_t::control(code, arg, from);
}
smem_signal_t val(smem::SignalKindBits kind, uint64_t v, int from) {
    return smem_signal_t::valued(kind, v, from);
}

// A child that exists only as a FIFO the test reads.
struct FakeChild {
    int id = 0;
    int fd = -1;
    ~FakeChild() {
        if (fd >= 0) close(fd);
    }
};

class ParentTest : public ::testing::Test {
  protected:
    ParentTest() : dir_(makeServerDirectory()), parent(dir_ + "/SMem", 4 << 20) {
        signal(SIGPIPE, SIG_IGN);
        parent.slices[0] = 64 * 1024;
        parent.default_slice = 32 * 1024;
        sm = std::make_unique<SiblingMessenger>(parent);
        sel.add(&sm->someSibling(), 1);
        io::setTurnsEndInWaits(true);
    }
    ~ParentTest() override {
        io::setTurnsEndInWaits(false);
        sel.remove(&sm->someSibling());
        refs.clear();
        sm.reset();
        fakes.clear();
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }

    // A FIFO and FIFO file for id, named with a pid that no process of
    // ours has.
    FakeChild& fake(int id) {
        FakeChild& f = fakes[id];
        f.id = id;
        int pid = 4000000 + id;
        std::string name = "kelvunsmem." + std::to_string(pid);
        std::string node = dir_ + "/" + name;
        EXPECT_EQ(mkfifo(node.c_str(), 0600), 0);
        f.fd = open(node.c_str(), O_RDONLY | O_NONBLOCK);
        writeFile(dir_ + "/SMem." + std::to_string(id), std::to_string(pid) + ":" + name);
        return f;
    }
    void writeFile(const std::string& path, const std::string& content) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    // A child comes up: its FIFO, then its IAmUp.
    FakeChild& up(int id) {
        FakeChild& f = fake(id);
        inside(*sm).processSignal(ctl(smem::CODE_I_AM_UP, 0, id));
        return f;
    }
    // The end of the loop's turn: the messages and acknowledgements it
    // queued leave.
    void endTurn() { io::runTurnEnd(); }
    // Lets the event loop write what waits for watched writers.
    void pump() {
        for (int i = 0; i < 20; ++i) {
            try {
                sel.poll();
            } catch (const io::ENotReady&) {
            }
        }
    }
    std::vector<std::string> received(FakeChild& f) {
        std::vector<std::string> out;
        uint8_t buf[65536];
        ssize_t n;
        while ((n = read(f.fd, buf, sizeof buf)) > 0) {
            EXPECT_EQ(n % 8, 0);
            for (ssize_t i = 0; i + 8 <= n; i += 8)
                out.push_back(io::signalToString(smem_signal_t::decode(buf + i)));
        }
        return out;
    }
    std::vector<std::string> triple(uint64_t off, uint64_t size, int id) {
        return {"ExtraOffset(" + std::to_string(off) + ") [from:0]",
                "ExtraSize(" + std::to_string(size) + ") [from:0]",
                "SiblingAt(" + std::to_string(id) + ") [from:0]"};
    }
    uint64_t areaOf(int id) {
        for (const auto& [off, a] : parent.areas())
            if (a.sibling == id) return off;
        return 0;
    }
    static std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    SiblingMessenger::SiblingRef& ref(int id) {
        auto it = refs.find(id);
        if (it == refs.end()) it = refs.emplace(id, sm->getSibling(id)).first;
        return it->second;
    }
    // One message of these bytes from the parent to id; its offset.
    uint64_t writeMessage(int id, const std::string& bytes) {
        char* area = nullptr;
        std::size_t room = ref(id).ostream().writeBegin(area);
        EXPECT_GE(room, bytes.size());
        std::memcpy(area, bytes.data(), bytes.size());
        uint64_t off = inside(*sm).blocks().searchOff();
        ref(id).ostream().writeCommit(bytes.size());
        return off;
    }

    std::string dir_;
    TestParent parent;
    std::unique_ptr<SiblingMessenger> sm;
    io::Selector<int> sel;
    std::map<int, FakeChild> fakes;
    std::map<int, SiblingMessenger::SiblingRef> refs;
};

TEST_F(ParentTest, ParentAreaAndFifoFiles) {
    EXPECT_EQ(areaOf(0), parent.pageSize());
    EXPECT_EQ(smem::load32(parent.poolBase()), smem::kPoolMagic);
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/SMem.0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(inside(*sm).fifoNode().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::map<std::string, std::string> env{{"smem::mapfile", "9"}};
    parent.setupChildEnvironment(env, "smem");
    EXPECT_EQ(env["smem::mapfile"], "9");  // kept
    EXPECT_EQ(env["smem::mapsize"], std::to_string(4 << 20));
    EXPECT_EQ(env["smem::fifoprefix"], dir_ + "/SMem");
}

// A child finds the daemon by the pid in the daemon's FIFO file, and falls
// back on its parent when there is none to read.
TEST_F(ParentTest, ChildFindsTheDaemonPidInTheFifoFile) {
    struct Case {
        const char* label;
        const char* prefix;    // below the server directory; null: not set
        const char* contents;  // of the prefix's ".0" file; null: the parent's own
        pid_t expected;
    };
    const Case cases[] = {
        {"the parent's published file", "SMem", nullptr, ::getpid()},
        {"no prefix in the environment", nullptr, nullptr, ::getppid()},
        {"no file", "Missing", nullptr, ::getppid()},
        {"no number", "Text", "kelvunsmem.7", ::getppid()},
        {"pid 0", "Zero", "0:kelvunsmem.0", ::getppid()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ::unsetenv("pidtest::fifoprefix");
        if (c.prefix != nullptr) {
            const std::string prefix = dir_ + "/" + c.prefix;
            ::setenv("pidtest::fifoprefix", prefix.c_str(), 1);
            if (c.contents != nullptr) {
                FILE* f = std::fopen((prefix + ".0").c_str(), "w");
                ASSERT_NE(f, nullptr);
                std::fputs(c.contents, f);
                std::fclose(f);
            }
        }
        EXPECT_EQ(io::daemonPid("pidtest"), c.expected);
    }
    ::unsetenv("pidtest::fifoprefix");
}

TEST_F(ParentTest, FourthChildMeetsTheOthersInAreaOrder) {
    up(1);
    up(2);
    up(3);
    for (auto& [id, f] : fakes) received(f);
    FakeChild& f4 = up(4);
    const uint64_t s = 32 * 1024;
    EXPECT_EQ(received(f4),
              join({triple(areaOf(1), s, 1), triple(areaOf(2), s, 2), triple(areaOf(3), s, 3),
                    triple(areaOf(4), s, 4), triple(areaOf(0), 64 * 1024, 0)}));
    for (int id : {1, 2, 3}) EXPECT_EQ(received(fakes[id]), triple(areaOf(4), s, 4)) << id;
    std::vector<int> taken;
    while (sm->newSiblings().isReady()) taken.push_back(sm->takeNewSibling().id());
    EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4}));
    // The areas follow the parent's, in the order of the announcements.
    EXPECT_EQ(areaOf(1), parent.pageSize() + 64 * 1024);
    EXPECT_EQ(areaOf(4), areaOf(3) + s);
}

TEST_F(ParentTest, ShuttingDownSiblingIsNotIntroducedEitherWay) {
    up(1);
    up(2);
    for (auto& [id, f] : fakes) received(f);
    inside(*sm).processSignal(ctl(smem::CODE_INIT_SHUTDOWN, 2, 2));
    EXPECT_EQ(received(fakes[1]), std::vector<std::string>{"InitShutdown(2) [from:0]"});
    FakeChild& f3 = up(3);
    EXPECT_EQ(received(f3), join({triple(areaOf(1), 32768, 1), triple(areaOf(3), 32768, 3),
                                  triple(areaOf(0), 65536, 0)}));
    EXPECT_TRUE(received(fakes[2]).empty());
    EXPECT_EQ(received(fakes[1]), triple(areaOf(3), 32768, 3));
    // 1 acknowledges: 2 may go; 3 was never asked.
    inside(*sm).processSignal(ctl(smem::CODE_ACK_SHUTDOWN, 2, 1));
    EXPECT_EQ(received(fakes[2]), std::vector<std::string>{"AckShutdown(2) [from:0]"});
    // 2 completes: its area is kept for it, not in use; it gets it back.
    uint64_t a2 = areaOf(2);
    inside(*sm).processSignal(ctl(smem::CODE_ACK_SHUTDOWN, 2, 2));
    EXPECT_FALSE(parent.areas().at(a2).in_use);
    EXPECT_TRUE(received(fakes[1]).empty());  // a clean end is no death
    inside(*sm).processSignal(ctl(smem::CODE_I_AM_UP, 0, 2));
    EXPECT_TRUE(parent.areas().at(a2).in_use);
}

TEST_F(ParentTest, OnlyChildIsAllowedAtOnce) {
    FakeChild& f1 = up(1);
    received(f1);
    inside(*sm).processSignal(ctl(smem::CODE_INIT_SHUTDOWN, 1, 1));
    EXPECT_EQ(received(f1), std::vector<std::string>{"AckShutdown(1) [from:0]"});
}

TEST_F(ParentTest, DeadSiblingDoesNotHoldUpAShutdown) {
    up(1);
    up(2);
    for (auto& [id, f] : fakes) received(f);
    inside(*sm).processSignal(ctl(smem::CODE_INIT_SHUTDOWN, 1, 1));
    EXPECT_EQ(received(fakes[2]), std::vector<std::string>{"InitShutdown(1) [from:0]"});
    sm->siblingDied(2);
    EXPECT_EQ(received(fakes[1]),
              (std::vector<std::string>{"SiblingDied(2) [from:0]", "AckShutdown(1) [from:0]"}));
    // A second report of the same death changes nothing.
    sm->siblingDied(2);
    EXPECT_TRUE(received(fakes[1]).empty());
}

// A sibling whose process has ended before the parent has seen its end:
// a write after its end failed, so the request to acknowledge a shutdown
// finds its link broken. Nobody waits for it, and the sibling that asked
// may go at once; its end, seen later, changes nothing.
TEST_F(ParentTest, SiblingGoneUnnoticedDoesNotHoldUpAShutdown) {
    up(1);
    up(2);
    for (auto& [id, f] : fakes) received(f);
    close(fakes[2].fd);
    fakes[2].fd = -1;
    writeMessage(2, "after its end");
    endTurn();
    inside(*sm).processSignal(ctl(smem::CODE_INIT_SHUTDOWN, 1, 1));
    EXPECT_EQ(received(fakes[1]),
              (std::vector<std::string>{"SiblingDied(2) [from:0]", "AckShutdown(1) [from:0]"}));
    EXPECT_TRUE(parent.shutdownTable()[1].empty());
    sm->siblingDied(2);
    EXPECT_TRUE(received(fakes[1]).empty());
}

// The daemon's watch probes a child that is up; the child's answer is told
// with its id. A sibling that is not up, has begun its shutdown or has
// died, cannot be probed.
TEST_F(ParentTest, AProbeReachesAChildThatIsUpAndItsAnswerIsTold) {
    FakeChild& leaving = up(5);
    inside(*sm).processSignal(ctl(smem::CODE_INIT_SHUTDOWN, 5, 5));
    received(leaving);
    EXPECT_FALSE(sm->probeable(5));
    EXPECT_FALSE(sm->probe(5));
    EXPECT_TRUE(received(leaving).empty());
    FakeChild& f = up(3);
    received(f);
    EXPECT_TRUE(sm->probeable(3));
    std::vector<int> answered;
    sm->probeAnswered = [&](int id) { answered.push_back(id); };
    EXPECT_TRUE(sm->probe(3));
    EXPECT_EQ(received(f), std::vector<std::string>{"Probe(0) [from:0]"});
    inside(*sm).processSignal(ctl(smem::CODE_PROBE_ANSWER, 0, 3));
    EXPECT_EQ(answered, std::vector<int>{3});
    EXPECT_FALSE(sm->probe(4));
    EXPECT_FALSE(sm->probe(0));
    sm->siblingDied(3);
    EXPECT_FALSE(sm->probeable(3));
    EXPECT_FALSE(sm->probe(3));
    EXPECT_EQ(received(f), std::vector<std::string>{});
}

TEST_F(ParentTest, RequestPeerAsksTheDaemon) {
    FakeChild& f1 = up(1);
    received(f1);
    parent.grant = true;
    inside(*sm).processSignal(ctl(smem::CODE_REQUEST_PEER, 7, 1));
    EXPECT_TRUE(received(f1).empty());
    parent.grant = false;
    inside(*sm).processSignal(ctl(smem::CODE_REQUEST_PEER, 8, 1));
    EXPECT_EQ(received(f1), std::vector<std::string>{"SiblingDied(8) [from:0]"});
    EXPECT_EQ(parent.requests, (std::vector<std::pair<int, int>>{{7, 1}, {8, 1}}));
}

// A sibling that let another go on its way out, and then has a message for
// it, asks for the other's next life. The daemon would find the leaver still
// running and start nothing: it is asked only once the leaver has ended, and
// a refusal reaches every sibling that waited.
TEST_F(ParentTest, ARequestForASiblingOnItsWayOutWaitsForItsEnd) {
    up(1);
    up(2);
    up(3);
    for (auto& [id, f] : fakes) received(f);
    inside(*sm).processSignal(ctl(smem::CODE_INIT_SHUTDOWN, 2, 2));
    inside(*sm).processSignal(ctl(smem::CODE_ACK_SHUTDOWN, 2, 1));
    inside(*sm).processSignal(ctl(smem::CODE_ACK_SHUTDOWN, 2, 3));
    endTurn();
    EXPECT_EQ(received(fakes[2]), std::vector<std::string>{"AckShutdown(2) [from:0]"});
    // One request while the leaver completes its shutdown, one after.
    inside(*sm).processSignal(ctl(smem::CODE_REQUEST_PEER, 2, 1));
    inside(*sm).processSignal(ctl(smem::CODE_ACK_SHUTDOWN, 2, 2));
    inside(*sm).processSignal(ctl(smem::CODE_REQUEST_PEER, 2, 3));
    endTurn();
    EXPECT_TRUE(parent.requests.empty());
    received(fakes[1]);
    received(fakes[3]);
    sm->siblingDied(2);
    endTurn();
    EXPECT_EQ(parent.requests, (std::vector<std::pair<int, int>>{{2, 1}, {2, 3}}));
    EXPECT_EQ(received(fakes[1]), std::vector<std::string>{"SiblingDied(2) [from:0]"});
    EXPECT_EQ(received(fakes[3]), std::vector<std::string>{"SiblingDied(2) [from:0]"});
    // Asked once: a later end of the same id asks nothing.
    sm->siblingDied(2);
    endTurn();
    EXPECT_EQ(parent.requests.size(), 2u);
}

// Fills the fake child's pipe, so that the parent's next write to it
// finds no room.
void fillPipe(const std::string& node) {
    int w = open(node.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    std::vector<uint8_t> junk(4096, 0);
    while (write(w, junk.data(), junk.size()) > 0) {
    }
    close(w);
}

TEST_F(ParentTest, GlobalOrderIsNeverOvertaken) {
    FakeChild& f3 = up(3);
    FakeChild& f5 = up(5);
    received(f3);
    received(f5);
    fillPipe(dir_ + "/kelvunsmem." + std::to_string(4000003));
    auto& l3 = inside(*sm).addSibling(3);
    auto& l5 = inside(*sm).addSibling(5);
    inside(*sm).queueMessage(l3, ctl(smem::CODE_INIT_SHUTDOWN, 31, 0));  // A
    EXPECT_EQ(inside(*sm).unflushedSibling(), &l3);
    inside(*sm).queueMessage(l5, ctl(smem::CODE_INIT_SHUTDOWN, 51, 0));  // B
    inside(*sm).queueMessage(l3, ctl(smem::CODE_INIT_SHUTDOWN, 32, 0));  // C
    inside(*sm).queueMessage(l3, val(smem::KIND_ACK_MESSAGE_AT, 8192, 0));
    // While 3 is unflushed nothing goes to 5.
    EXPECT_TRUE(received(f5).empty());
    uint8_t junk[65536];
    while (read(f3.fd, junk, sizeof junk) > 0) {
    }
    // The junk is gone; A was in the writer. Now the loop writes on.
    pump();
    EXPECT_EQ(received(f3),
              (std::vector<std::string>{"InitShutdown(31) [from:0]", "AckMessageAt(8192) [from:0]",
                                        "InitShutdown(32) [from:0]"}));
    EXPECT_EQ(received(f5), std::vector<std::string>{"InitShutdown(51) [from:0]"});
    EXPECT_EQ(inside(*sm).unflushedSibling(), nullptr);
    EXPECT_EQ(inside(*sm).orderedQueueSize(), 0u);
}

TEST_F(ParentTest, AcknowledgementGoesBeforeQueuedOrderedSignals) {
    FakeChild& f3 = up(3);
    received(f3);
    fillPipe(dir_ + "/kelvunsmem." + std::to_string(4000003));
    auto& l3 = inside(*sm).addSibling(3);
    inside(*sm).queueMessage(l3, ctl(smem::CODE_INIT_SHUTDOWN, 1, 0));
    inside(*sm).queueMessage(l3, ctl(smem::CODE_INIT_SHUTDOWN, 2, 0));
    inside(*sm).queueMessage(l3, val(smem::KIND_ACK_MESSAGE_AT, 4096, 0));
    uint8_t junk[65536];
    while (read(f3.fd, junk, sizeof junk) > 0) {
    }
    pump();
    EXPECT_EQ(received(f3),
              (std::vector<std::string>{"InitShutdown(1) [from:0]", "AckMessageAt(4096) [from:0]",
                                        "InitShutdown(2) [from:0]"}));
}

TEST_F(ParentTest, AcknowledgementsBeyondOneBufferAllGoOut) {
    FakeChild& f3 = up(3);
    received(f3);
    fillPipe(dir_ + "/kelvunsmem." + std::to_string(4000003));
    // Far more acknowledgements than one pipe write carries pile up behind
    // the full pipe; once it drains, every one of them leaves.
    for (uint64_t k = 1; k <= 2000; ++k) inside(*sm).sendAck(3, 8 * k);
    uint8_t junk[65536];
    while (read(f3.fd, junk, sizeof junk) > 0) {
    }
    std::size_t got = 0;
    for (int round = 0; round < 50 && got < 2000; ++round) {
        pump();
        got += received(f3).size();
    }
    EXPECT_EQ(got, 2000u);
}

TEST_F(ParentTest, MessagesOfATurnLeaveTogetherAtItsEnd) {
    FakeChild& f3 = up(3);
    received(f3);
    std::vector<std::string> expected;
    // An acknowledgement queued during the turn goes before the messages.
    inside(*sm).sendAck(3, 4096);
    expected.push_back("AckMessageAt(4096) [from:0]");
    for (int i = 0; i < 100; ++i) {
        uint64_t off = writeMessage(3, "m" + std::to_string(i));
        expected.push_back("MessageAt(" + std::to_string(off) + ") [from:0]");
    }
    EXPECT_TRUE(received(f3).empty());
    endTurn();
    EXPECT_EQ(received(f3), expected);
    EXPECT_EQ(inside(*sm).orderedQueueSize(), 0u);
}

TEST_F(ParentTest, MessagesOfATurnForSeveralSiblingsWaitBehindAFullPipe) {
    FakeChild& f3 = up(3);
    FakeChild& f5 = up(5);
    received(f3);
    received(f5);
    fillPipe(dir_ + "/kelvunsmem." + std::to_string(4000003));
    uint64_t a = writeMessage(3, "a");
    uint64_t b = writeMessage(5, "b");
    uint64_t c = writeMessage(3, "c");
    endTurn();
    // 3's pipe is full: its messages wait, and 5's behind them.
    EXPECT_EQ(inside(*sm).unflushedSibling(), &inside(*sm).addSibling(3));
    EXPECT_TRUE(received(f5).empty());
    uint8_t junk[65536];
    while (read(f3.fd, junk, sizeof junk) > 0) {
    }
    pump();
    auto at = [](uint64_t off) { return "MessageAt(" + std::to_string(off) + ") [from:0]"; };
    EXPECT_EQ(received(f3), (std::vector<std::string>{at(a), at(c)}));
    EXPECT_EQ(received(f5), std::vector<std::string>{at(b)});
    EXPECT_EQ(inside(*sm).unflushedSibling(), nullptr);
}

TEST_F(ParentTest, MessagesOfATurnForOneSiblingLeaveInOneRunWhateverCameBetween) {
    // Each sibling's messages of the turn go in one write, in their order:
    // 5's full pipe, met between 3's first and second message, holds back
    // neither of 3's, and 7's message waits behind 5's.
    FakeChild& f3 = up(3);
    FakeChild& f5 = up(5);
    FakeChild& f7 = up(7);
    received(f3);
    received(f5);
    received(f7);
    fillPipe(dir_ + "/kelvunsmem." + std::to_string(4000005));
    const uint64_t a = writeMessage(3, "a");
    const uint64_t b = writeMessage(5, "b");
    const uint64_t c = writeMessage(7, "c");
    const uint64_t d = writeMessage(3, "d");
    const uint64_t e = writeMessage(5, "e");
    endTurn();
    auto at = [](uint64_t off) { return "MessageAt(" + std::to_string(off) + ") [from:0]"; };
    EXPECT_EQ(received(f3), (std::vector<std::string>{at(a), at(d)}));
    EXPECT_EQ(inside(*sm).unflushedSibling(), &inside(*sm).addSibling(5));
    EXPECT_TRUE(received(f7).empty());
    uint8_t junk[65536];
    while (read(f5.fd, junk, sizeof junk) > 0) {
    }
    std::vector<std::string> got5;
    for (int round = 0; round < 50 && got5.size() < 2; ++round) {
        pump();
        for (std::string& s : received(f5)) got5.push_back(std::move(s));
    }
    EXPECT_EQ(got5, (std::vector<std::string>{at(b), at(e)}));
    EXPECT_EQ(received(f7), std::vector<std::string>{at(c)});
    EXPECT_EQ(inside(*sm).unflushedSibling(), nullptr);
    EXPECT_EQ(inside(*sm).orderedQueueSize(), 0u);
}

TEST_F(ParentTest, AWaitThatOnlyLooksWritesWhatTheTurnQueued) {
    // A process that waits for an answer in a selector of its own (a
    // blocking read of an event, a look without sleeping) first sends what
    // it queued: its request never waits on its own unwritten signal.
    FakeChild& f3 = up(3);
    received(f3);
    uint64_t off = writeMessage(3, "request");
    io::Timer later(utime_add(utime_now(), utime(3600, 0)));
    EXPECT_THROW(io::waitReady(&later, utime(0, 0)), io::ETimeout);
    EXPECT_EQ(received(f3),
              std::vector<std::string>{"MessageAt(" + std::to_string(off) + ") [from:0]"});
}

TEST_F(ParentTest, MessageToASiblingNotUpWaitsForItsIntroduction) {
    uint64_t off = writeMessage(7, "early");
    EXPECT_EQ(parent.requests, (std::vector<std::pair<int, int>>{{7, 0}}));
    EXPECT_EQ(inside(*sm).unacked().at(off), 7);
    FakeChild& f7 = up(7);
    // The introduction goes at once, the message at the end of the turn.
    EXPECT_EQ(received(f7), join({triple(areaOf(7), 32768, 7), triple(areaOf(0), 65536, 0)}));
    endTurn();
    EXPECT_EQ(received(f7),
              std::vector<std::string>{"MessageAt(" + std::to_string(off) + ") [from:0]"});
}

TEST_F(ParentTest, MessageIsAnnouncedAndFreedByItsAcknowledgement) {
    FakeChild& f3 = up(3);
    received(f3);
    uint64_t off = writeMessage(3, "hello");
    // Announced at the end of the turn, not by the commit itself.
    EXPECT_TRUE(received(f3).empty());
    endTurn();
    EXPECT_EQ(received(f3),
              std::vector<std::string>{"MessageAt(" + std::to_string(off) + ") [from:0]"});
    EXPECT_EQ(inside(*sm).unacked().at(off), 3);
    EXPECT_TRUE(inside(*sm).blocks().used(off));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(parent.poolBase() + off + 16), 5), "hello");
    inside(*sm).processSignal(val(smem::KIND_ACK_MESSAGE_AT, off, 3));
    EXPECT_TRUE(inside(*sm).unacked().empty());
    EXPECT_FALSE(inside(*sm).blocks().used(off));
    // Freed without being wiped: only key material is.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(parent.poolBase() + off + 16), 5), "hello");
}

TEST_F(ParentTest, KeyMaterialIsWipedWhenItComesBack) {
    FakeChild& f3 = up(3);
    received(f3);
    for (uint32_t type : {138u, 139u, 140u, 189u}) {
        std::string bytes(64, 'k');
        smem::store32(reinterpret_cast<uint8_t*>(bytes.data()), type);
        uint64_t off = writeMessage(3, bytes);
        inside(*sm).processSignal(val(smem::KIND_ACK_MESSAGE_AT, off, 3));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(parent.poolBase() + off + 16), 64),
                  std::string(64, '\0'))
            << type;
    }
    // A stream marked as carrying key material wipes whatever it wrote.
    ref(3).siblingOStream().setKeyMaterial(true);
    uint64_t off = writeMessage(3, "secret");
    ref(3).siblingOStream().setKeyMaterial(false);
    inside(*sm).processSignal(val(smem::KIND_ACK_MESSAGE_AT, off, 3));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(parent.poolBase() + off + 16), 6),
              std::string(6, '\0'));
}

TEST_F(ParentTest, EmptyCommitKeepsTheBlockForTheNextWrite) {
    FakeChild& f3 = up(3);
    FakeChild& f5 = up(5);
    received(f3);
    received(f5);
    char* a = nullptr;
    char* b = nullptr;
    io::OStream& os3 = ref(3).ostream();
    std::size_t room = os3.writeBegin(a);
    std::memcpy(a, "ab", 2);
    os3.writeCommit(0);
    EXPECT_TRUE(received(f3).empty());
    // The same stream continues in the same block at the same place.
    EXPECT_EQ(os3.writeBegin(b), room);
    EXPECT_EQ(a, b);
    os3.writeCommit(0);
    // Another stream's write settles the empty pending write: no message,
    // and the block is still free for it.
    uint64_t before = inside(*sm).blocks().searchOff();
    io::OStream& os5 = ref(5).ostream();
    EXPECT_EQ(os5.writeBegin(b), room);
    EXPECT_EQ(a, b);
    std::memcpy(b, "xyz", 3);
    os5.writeCommit(3);
    endTurn();
    EXPECT_TRUE(received(f3).empty());
    EXPECT_EQ(received(f5),
              std::vector<std::string>{"MessageAt(" + std::to_string(before) + ") [from:0]"});
    EXPECT_EQ(inside(*sm).unacked().size(), 1u);
}

TEST_F(ParentTest, MessageReadInStepsIsAcknowledgedOnce) {
    FakeChild& f3 = up(3);
    received(f3);
    // Child 3 puts a message into its area, as its messenger would.
    uint64_t a3 = areaOf(3);
    io::PoolBlocks b3(parent.poolBase(), parent.poolSize());
    b3.initBlocks(a3, 32 * 1024);
    std::memcpy(parent.poolBase() + a3 + 16, "0123456789", 10);
    uint64_t off = b3.commit(10);
    inside(*sm).processSignal(val(smem::KIND_MESSAGE_AT, off, 3));
    EXPECT_EQ(sm->readySibling(), 3);
    io::IStream& is = ref(3).istream();
    std::string got;
    for (std::size_t step : {3u, 3u, 4u}) {
        const char* p = nullptr;
        ASSERT_GE(is.readBegin(p), step);
        got.append(p, step);
        is.readCommit(step);
        if (got.size() < 10) {
            EXPECT_TRUE(received(f3).empty());
        }
    }
    EXPECT_EQ(got, "0123456789");
    endTurn();
    EXPECT_EQ(received(f3),
              std::vector<std::string>{"AckMessageAt(" + std::to_string(off) + ") [from:0]"});
    EXPECT_FALSE(sm->someSibling().isReady());
    const char* none = nullptr;
    EXPECT_THROW(is.readBegin(none), io::ENotReady);
}

// The write system calls this process made so far, as the kernel counts
// them; -1 when it does not say.
long long writeCalls() {
    FILE* f = std::fopen("/proc/self/io", "r");
    if (f == nullptr) return -1;
    char line[128];
    long long n = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "syscw: %lld", &n) == 1) break;
    }
    std::fclose(f);
    return n;
}

TEST_F(ParentTest, ABurstReadFromMemoryIsAcknowledgedInOneWrite) {
    // A burst of messages arrives with one read of the FIFO. The loop takes
    // them one a turn of its own, all from memory, without a look at the
    // operating system between them: their acknowledgements leave together
    // when the loop next asks the system, one write for the whole burst.
    FakeChild& f3 = up(3);
    received(f3);
    uint64_t a3 = areaOf(3);
    io::PoolBlocks b3(parent.poolBase(), parent.poolSize());
    b3.initBlocks(a3, 32 * 1024);
    constexpr int kBurst = 100;
    std::vector<std::string> expected;
    for (int i = 0; i < kBurst; ++i) {
        uint64_t at = b3.searchOff();
        std::memcpy(parent.poolBase() + at + 16, "burst", 5);
        uint64_t off = b3.commit(5);
        inside(*sm).processSignal(val(smem::KIND_MESSAGE_AT, off, 3));
        expected.push_back("AckMessageAt(" + std::to_string(off) + ") [from:0]");
    }
    const long long before = writeCalls();
    for (int i = 0; i < kBurst; ++i) {
        auto [s, key] = sel.wait();
        ASSERT_EQ(s, &sm->someSibling());
        ASSERT_EQ(sm->readySibling(), 3);
        io::IStream& is = ref(3).istream();
        const char* p = nullptr;
        ASSERT_EQ(is.readBegin(p), 5u);
        EXPECT_EQ(std::string(p, 5), "burst");
        is.readCommit(5);
        EXPECT_TRUE(received(f3).empty()) << "acknowledged before the burst was read: " << i;
    }
    // The next wait finds nothing ready in memory: the turn ends.
    EXPECT_FALSE(sel.tryPoll().has_value());
    const long long after = writeCalls();
    EXPECT_EQ(received(f3), expected);
#if !defined(__SANITIZE_ADDRESS__)
    // (The address sanitizer's runtime makes write calls of its own.)
    if (before >= 0 && after >= 0) {
        EXPECT_EQ(after - before, 1);
    }
#else
    (void)before;
    (void)after;
#endif
}

TEST_F(ParentTest, ReadySiblingFollowsTheArrivalOrder) {
    up(3);
    up(4);
    std::map<int, io::PoolBlocks> areas;
    for (int id : {3, 4}) {
        areas[id] = io::PoolBlocks(parent.poolBase(), parent.poolSize());
        areas[id].initBlocks(areaOf(id), 32 * 1024);
    }
    auto arrive = [&](int id, char c) {
        uint64_t at = areas[id].searchOff();
        parent.poolBase()[at + 16] = static_cast<uint8_t>(c);
        inside(*sm).processSignal(val(smem::KIND_MESSAGE_AT, areas[id].commit(1), id));
    };
    arrive(3, 'a');
    arrive(4, 'b');
    arrive(3, 'c');
    std::string order;
    while (sm->someSibling().isReady()) {
        int id = sm->readySibling();
        io::IStream& is = ref(id).istream();
        const char* p = nullptr;
        ASSERT_EQ(is.readBegin(p), 1u);
        order += std::to_string(id) + *p;
        is.readCommit(1);
    }
    EXPECT_EQ(order, "3a4b3c");
}

TEST_F(ParentTest, ChildThatDiesEndsItsStreamAfterItsMessages) {
    FakeChild& f3 = up(3);
    FakeChild& f4 = up(4);
    received(f3);
    received(f4);
    uint64_t a3 = areaOf(3);
    io::PoolBlocks b3(parent.poolBase(), parent.poolSize());
    b3.initBlocks(a3, 32 * 1024);
    std::memcpy(parent.poolBase() + a3 + 16, "last", 4);
    inside(*sm).processSignal(val(smem::KIND_MESSAGE_AT, b3.commit(4), 3));
    sm->siblingDied(3);
    EXPECT_EQ(received(f4), std::vector<std::string>{"SiblingDied(3) [from:0]"});
    io::IStream& is = ref(3).istream();
    const char* p = nullptr;
    ASSERT_EQ(is.readBegin(p), 4u);
    is.readCommit(4);
    try {
        is.readBegin(p);
        FAIL();
    } catch (const io::EEndOfStream& e) {
        EXPECT_EQ(e.detail(), "readBegin encountered the null message");
    }
    ref(3).consumeEndOfStream();
    EXPECT_TRUE(inside(*sm).rmsgs().empty());
    // Writes to it fail at once.
    char* w = nullptr;
    try {
        ref(3).ostream().writeBegin(w);
        FAIL();
    } catch (const io::EEndOfStream& e) {
        EXPECT_EQ(e.detail(), "Write to failed process");
    }
}

// A child that dies with signals still on their way: the ones read before
// its end was seen are read, the ones after it (its area gone by then) are
// dropped, wherever they point, and its stream ends.
TEST_F(ParentTest, SignalsOfADeadChildAfterItsAreaWentAreDropped) {
    up(3);
    received(fakes[3]);
    uint64_t a3 = areaOf(3);
    io::PoolBlocks b3(parent.poolBase(), parent.poolSize());
    b3.initBlocks(a3, 32 * 1024);
    std::memcpy(parent.poolBase() + b3.searchOff() + 16, "read", 4);
    inside(*sm).processSignal(val(smem::KIND_MESSAGE_AT, b3.commit(4), 3));
    std::memcpy(parent.poolBase() + b3.searchOff() + 16, "late", 4);
    const uint64_t late = b3.commit(4);
    sm->siblingDied(3);
    inside(*sm).processSignal(val(smem::KIND_MESSAGE_AT, late, 3));
    inside(*sm).processSignal(val(smem::KIND_MESSAGE_AT, parent.poolSize() - 8, 3));
    io::IStream& is = ref(3).istream();
    const char* p = nullptr;
    ASSERT_EQ(is.readBegin(p), 4u);
    EXPECT_EQ(std::string(p, 4), "read");
    is.readCommit(4);
    EXPECT_THROW(is.readBegin(p), io::EEndOfStream);
    ref(3).consumeEndOfStream();
    EXPECT_TRUE(inside(*sm).rmsgs().empty());
}

// ---- a wait for one stream alone ----

// The parent's messenger, waiting for child 3 alone, with the test playing
// child 3 on a thread of its own.
class LoneWaitTest : public ParentTest {
  protected:
    LoneWaitTest()
        : f3(up(3)),
          b3(parent.poolBase(), parent.poolSize()),
          node(inside(*sm).fifoNode()),
          me(static_cast<pid_t>(syscall(SYS_gettid))) {
        received(f3);
        b3.initBlocks(areaOf(3), 32 * 1024);
    }
    // Child 3's message of these bytes, put into its area; the signal that
    // announces it.
    smem_signal_t childMessage(const char* bytes) {
        const std::size_t n = std::strlen(bytes);
        std::memcpy(parent.poolBase() + b3.searchOff() + smem::kBlockHeaderSize, bytes, n);
        return val(smem::KIND_MESSAGE_AT, b3.commit(n), 3);
    }
    // Waits for child 3's stream alone, as a program's synchronous read
    // does.
    void waitForChild(const char* what) {
        WaitDeadline deadline(what);
        io::waitReady(&ref(3).istream());
    }
    std::string readChild() {
        io::IStream& is = ref(3).istream();
        const char* p = nullptr;
        const std::size_t n = is.readBegin(p);
        std::string out(p, n);
        is.readCommit(n);
        return out;
    }

    FakeChild& f3;
    io::PoolBlocks b3;
    const std::string node;
    const pid_t me;
};

TEST_F(LoneWaitTest, TakesAMessageThatCameBeforeOrDuringItsRead) {
    // The wait looks at the stream and then blocks in a read of the FIFO: a
    // signal written before the read (after the look) waits in the FIFO for
    // it, one written while it blocks ends it.
    for (const bool during : {false, true}) {
        SCOPED_TRACE(during ? "during the read" : "before the read");
        const smem_signal_t signal = childMessage(during ? "late" : "soon");
        bool blocked = false;
        std::thread child;
        if (during) {
            child = std::thread([&] {
                blocked = untilInReadOf(me, node);
                writeSignals(node, {signal});
            });
        } else {
            writeSignals(node, {signal});
        }
        waitForChild("the wait for child 3's message");
        if (child.joinable()) child.join();
        if (during) {
            EXPECT_TRUE(blocked) << "the wait did not block in a read of the FIFO";
        }
        EXPECT_EQ(readChild(), during ? "late" : "soon");
        endTurn();
        EXPECT_EQ(received(f3),
                  std::vector<std::string>{"AckMessageAt(" + std::to_string(signal.value()) +
                                           ") [from:0]"});
    }
}

TEST_F(LoneWaitTest, WhatTheTurnQueuedLeavesBeforeItBlocks) {
    // A request and the wait for its answer: the request's signal waits for
    // the end of the turn, which must come before the wait sleeps, or the
    // answer never comes.
    const uint64_t ping = writeMessage(3, "ping");
    EXPECT_TRUE(received(f3).empty());
    std::vector<std::string> seen;
    std::thread child([&] {
        if (untilReadable(f3.fd)) seen = received(f3);
        writeSignals(node, {val(smem::KIND_ACK_MESSAGE_AT, ping, 3), childMessage("pong")});
    });
    waitForChild("the wait for child 3's answer");
    child.join();
    EXPECT_EQ(seen, std::vector<std::string>{"MessageAt(" + std::to_string(ping) + ") [from:0]"});
    EXPECT_EQ(readChild(), "pong");
    EXPECT_TRUE(inside(*sm).unacked().empty()) << "the request's block was not given back";
}

TEST_F(LoneWaitTest, LeavesToTheSelectorWhatElseMustMoveMeanwhile) {
    // The answer comes only once something else of the thread has moved:
    // bytes of another stream that wait for room in its pipe, or the
    // request's own signal waiting for room in the child's FIFO. A wait that
    // blocked in the FIFO's read would leave them where they are, and the
    // answer would never come.
    struct Case {
        const char* name;
        bool request_stalls;
    };
    for (const Case& c : {Case{"another stream's write", false},
                          Case{"the request's signal in a full FIFO", true}}) {
        SCOPED_TRACE(c.name);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        // The writer's side becomes non-blocking; the reader's stays as it is.
        io::PipeOStream other("other", p[1]);
        // Child 3's FIFO (the node its FIFO file names), or the other pipe.
        const int filler = c.request_stalls ? open((dir_ + "/kelvunsmem.4000003").c_str(),
                                                   O_WRONLY | O_NONBLOCK | O_CLOEXEC)
                                            : p[1];
        ASSERT_GE(filler, 0);
        fcntl(filler, F_SETPIPE_SZ, 4096);
        std::size_t stuffed = 0;
        const std::vector<char> junk(4096, 'j');
        for (ssize_t n; (n = write(filler, junk.data(), junk.size())) > 0;) stuffed += n;
        if (c.request_stalls) {
            close(filler);
            writeMessage(3, "ping");
        } else {
            char* area = nullptr;
            ASSERT_GE(other.writeBegin(area), 4u);
            std::memcpy(area, "tail", 4);
            other.writeCommit(4);
            ASSERT_FALSE(other.flush()) << "the pipe had room after all";
        }
        // The child takes what is stuck, then answers.
        bool unstuck = false;
        std::thread child([&] {
            const int from = c.request_stalls ? f3.fd : p[0];
            std::string got;
            const std::size_t expected = stuffed + (c.request_stalls ? smem::kSignalSize : 4);
            char buf[8192];
            while (got.size() < expected && untilReadable(from)) {
                const ssize_t n = read(from, buf, sizeof buf);
                if (n <= 0) continue;
                got.append(buf, static_cast<std::size_t>(n));
            }
            unstuck = got.size() == expected;
            writeSignals(node, {childMessage("pong")});
        });
        waitForChild(c.name);
        child.join();
        EXPECT_TRUE(unstuck) << "what had to move meanwhile did not";
        EXPECT_EQ(readChild(), "pong");
        close(p[0]);
        endTurn();
        received(f3);
    }
}

TEST_F(ParentTest, FifoFilesMustNameANodeOfTheirOwnPid) {
    struct Case {
        const char* content;
        const char* text;
    };
    const Case cases[] = {
        {"4000009:../kelvunsmem.4000009", "Cannot duplicate sibling id 9 FIFO for writing"},
        {"4000009:kelvunsmem.4000010", "Cannot duplicate sibling id 9 FIFO for writing"},
        {"4000009:/tmp/x", "Cannot duplicate sibling id 9 FIFO for writing"},
        {"junk", "Cannot duplicate sibling id 9 FIFO for writing"},
        {"4000009:kelvunsmem.4000009",
         "Cannot duplicate sibling id 9 FIFO for writing"},  // no node
    };
    for (const Case& c : cases) {
        writeFile(dir_ + "/SMem.9", c.content);
        try {
            inside(*sm).openFifo(inside(*sm).addSibling(9));
            ADD_FAILURE() << c.content;
        } catch (const error::ESystemError& e) {
            EXPECT_EQ(e.message().rfind(c.text, 0), 0u) << e.message();
        }
    }
    unlink((dir_ + "/SMem.9").c_str());
    EXPECT_THROW(inside(*sm).openFifo(inside(*sm).addSibling(9)), error::EFileNotFoundError);
    // A child whose FIFO is gone before it is introduced is left alone.
    inside(*sm).processSignal(ctl(smem::CODE_I_AM_UP, 0, 9));
    EXPECT_TRUE(inside(*sm).unavailable(9));
}

TEST(ParentServerDirectory, MustBeOursAlone) {
    std::string dir = makeServerDirectory();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    TestParent parent(dir + "/SMem", 1 << 20);
    parent.slices[0] = 8192;
    try {
        SiblingMessenger sm(parent);
        FAIL();
    } catch (const error::ESystemError& e) {
        EXPECT_EQ(e.message().rfind("Cannot create anonymous pipe: ", 0), 0u) << e.message();
    }
    rmdir(dir.c_str());
}

using ParentDeath = ParentTest;

TEST_F(ParentDeath, ProtocolViolationsAreAssertions) {
    EXPECT_DEATH(inside(*sm).processSignal(smem_signal_t{5, 1}),
                 "Assertion failed: Got MT_Undefined");
    EXPECT_DEATH(inside(*sm).processSignal(val(smem::KIND_ACK_MESSAGE_AT, 8192, 3)),
                 "Not one of my messages: AckMessageAt\\(8192\\) \\[from:3\\]");
    EXPECT_DEATH(inside(*sm).processSignal(ctl(smem::CODE_SIBLING_DIED, 3, 0)),
                 "MT_SiblingDied not valid to parent");
    EXPECT_DEATH(
        {
            inside(*sm).processSignal(val(smem::KIND_EXTRA_SIZE, 64, 0));
            inside(*sm).processSignal(ctl(smem::CODE_SIBLING_AT, 3, 0));
        },
        "Stack size is 1 on SiblingAt");
    EXPECT_DEATH(
        {
            inside(*sm).processSignal(val(smem::KIND_EXTRA_OFFSET, 64, 0));
            inside(*sm).processSignal(val(smem::KIND_EXTRA_SIZE, 64, 0));
            inside(*sm).processSignal(ctl(smem::CODE_EXTRA_SIBLING_ID, 3, 0));
        },
        "Too big a stack: \n 0 -> 3\n 1 -> 4\n 2 -> 10");
    parent.slices[6] = 1001;
    EXPECT_DEATH(up(6), "Slice size for sibling id 6 is not 8 byte aligned!");
    up(2);
    EXPECT_DEATH(inside(*sm).processSignal(ctl(smem::CODE_I_AM_UP, 0, 2)),
                 "Found shared memory area for sibling 2 at offset");
}

TEST_F(ParentDeath, ReferencesAndQueuesAreChecked) {
    EXPECT_DEATH(sm->readySibling(), "dequeue SomeSibling on empty list without process error");
    EXPECT_DEATH(
        {
            SiblingMessenger::SiblingRef r = sm->getSibling(3);
            r.link()->refcount = 0;
        },
        "Reference count zero at Sibling destructor");
    SiblingMessenger::SiblingRef a = sm->getSibling(3);
    {
        SiblingMessenger::SiblingRef b = a;
        EXPECT_EQ(a.link()->refcount, 2);
    }
    EXPECT_EQ(a.link()->refcount, 1);
}

TEST_F(ParentDeath, PartialSignalOnTheFifo) {
    int w = open(inside(*sm).fifoNode().c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    uint8_t twelve[12] = {};
    ASSERT_EQ(write(w, twelve, 12), 12);
    close(w);
    EXPECT_DEATH(pump(), "Read 12 bytes on input FIFO");
}

TEST_F(ParentDeath, MessageOutsideItsSendersArea) {
    up(3);
    uint64_t a3 = areaOf(3);
    smem::store64(parent.poolBase() + a3, 1);
    smem::store64(parent.poolBase() + a3 + 8, 40 * 1024);  // beyond the 32 KiB area
    EXPECT_DEATH(inside(*sm).processSignal(val(smem::KIND_MESSAGE_AT, a3, 3)),
                 "lies outside the area of its sender");
    // A block in another sibling's area is not the sender's either.
    smem::store64(parent.poolBase() + a3 + 8, 16);
    EXPECT_DEATH(inside(*sm).processSignal(val(smem::KIND_MESSAGE_AT, a3, 4)),
                 "lies outside the area of its sender");
}

// A signal for the pool's last 8 bytes, from the sibling whose area ends
// there: the header would lie past the mapping, so it is never read, and the
// text names no length.
TEST_F(ParentDeath, MessageHeaderPastTheEndOfThePool) {
    const uint64_t pool = parent.poolSize();
    parent.slices[3] = pool - areaOf(0) - 64 * 1024;
    up(3);
    ASSERT_EQ(areaOf(3) + parent.slices[3], pool);
    EXPECT_DEATH(inside(*sm).processSignal(val(smem::KIND_MESSAGE_AT, pool - 8, 3)),
                 "Assertion failed: Message at " + std::to_string(pool - 8) +
                     " from 3 lies outside the area of its sender\n");
}

}  // namespace
}  // namespace smemtest
