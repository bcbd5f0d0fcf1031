// A child's messenger in this process: the pool of a parent object, FIFO
// nodes and FIFO files made by the test for the parent and the other
// siblings, and signals handed to the dispatcher as if they had arrived.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "io/exceptions.h"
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

constexpr int kMe = 1;
constexpr int kOther = 2;

class ChildTest : public ::testing::Test {
  protected:
    ChildTest() : dir_(makeServerDirectory()), pool(dir_ + "/SMem", 1 << 20) {
        signal(SIGPIPE, SIG_IGN);
        // The child maps a descriptor of its own, as it would its fd 3.
        pool_fd_ = dup(pool.childDescriptor());
        setenv("kchild::mapfile", std::to_string(pool_fd_).c_str(), 1);
        setenv("kchild::mapsize", std::to_string(pool.poolSize()).c_str(), 1);
        setenv("kchild::fifoprefix", (dir_ + "/SMem").c_str(), 1);
        fakeFifo(0);
        sm = std::make_unique<SiblingMessenger>(kMe, "kchild");
    }
    ~ChildTest() override {
        refs.clear();
        sm.reset();
        for (int fd : readers_) close(fd);
        if (pool_fd_ >= 0) close(pool_fd_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }

    // A FIFO node and FIFO file for id, named with a pid that no process of
    // ours has; the test holds its read end.
    void fakeFifo(int id) {
        int pid = 4100000 + id;
        std::string name = "kelvunsmem." + std::to_string(pid);
        ASSERT_EQ(mkfifo((dir_ + "/" + name).c_str(), 0600), 0);
        readers_.push_back(open((dir_ + "/" + name).c_str(), O_RDONLY | O_NONBLOCK));
        reader_of_[id] = readers_.back();
        std::string path = dir_ + "/SMem." + std::to_string(id);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string content = std::to_string(pid) + ":" + name;
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    // The parent's introduction of the area of id.
    void introduce(uint64_t off, uint64_t size, int id) {
        inside(*sm).processSignal(smem_signal_t::valued(smem::KIND_EXTRA_OFFSET, off, 0));
        inside(*sm).processSignal(smem_signal_t::valued(smem::KIND_EXTRA_SIZE, size, 0));
        inside(*sm).processSignal(smem_signal_t::control(smem::CODE_SIBLING_AT, id, 0));
    }
    // A message of these bytes that the other sibling wrote at off.
    void writeBlock(uint64_t off, const std::string& bytes) {
        smem::store64(pool.poolBase() + off, 1);
        smem::store64(pool.poolBase() + off + 8, bytes.size());
        std::memcpy(pool.poolBase() + off + smem::kBlockHeaderSize, bytes.data(), bytes.size());
    }
    void messageAt(uint64_t off, int from) {
        inside(*sm).processSignal(smem_signal_t::valued(smem::KIND_MESSAGE_AT, off, from));
    }
    // What the stream of id lends now, read to its end.
    std::string readAll(int id) {
        auto it = refs.find(id);
        if (it == refs.end()) it = refs.emplace(id, sm->getSibling(id)).first;
        std::string out;
        io::IStream& is = it->second.istream();
        while (is.isReady()) {
            const char* data = nullptr;
            std::size_t n = is.readBegin(data);
            out.append(data, n);
            is.readCommit(n);
        }
        return out;
    }

    // The signals written to id's FIFO since the last look.
    std::vector<std::string> received(int id) {
        std::vector<std::string> out;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(reader_of_.at(id), buf, sizeof buf)) > 0) {
            EXPECT_EQ(n % 8, 0);
            for (ssize_t i = 0; i + 8 <= n; i += 8)
                out.push_back(io::signalToString(smem_signal_t::decode(buf + i)));
        }
        return out;
    }
    // One message of these bytes from this process to id; its offset.
    uint64_t writeMessage(int id, const std::string& bytes) {
        auto it = refs.find(id);
        if (it == refs.end()) it = refs.emplace(id, sm->getSibling(id)).first;
        char* area = nullptr;
        std::size_t room = it->second.ostream().writeBegin(area);
        EXPECT_GE(room, bytes.size());
        std::memcpy(area, bytes.data(), bytes.size());
        const uint64_t off = inside(*sm).blocks().searchOff();
        it->second.ostream().writeCommit(bytes.size());
        return off;
    }
    // This process's own area and the other sibling's, both introduced.
    void bothUp() {
        fakeFifo(kMe);
        introduce(kMyArea, kAreaSize, kMe);
        fakeFifo(kOther);
        introduce(kOtherArea, kAreaSize, kOther);
        received(kOther);
        received(0);
    }
    static std::string at(uint64_t off) { return std::to_string(off); }
    // The other sibling's message at the start of its area, read through,
    // and the turn that read it ended.
    void readARequestAndEndTheTurn() {
        writeBlock(kOtherArea, "request");
        messageAt(kOtherArea, kOther);
        EXPECT_EQ(readAll(kOther), "request");
        io::runTurnEnd();
    }

    static constexpr uint64_t kMyArea = 128 * 1024;
    static constexpr uint64_t kOtherArea = 256 * 1024;
    static constexpr uint64_t kAreaSize = 32 * 1024;

    std::map<int, int> reader_of_;
    std::string dir_;
    TestParent pool;
    int pool_fd_ = -1;
    std::vector<int> readers_;
    std::unique_ptr<SiblingMessenger> sm;
    std::map<int, SiblingMessenger::SiblingRef> refs;
};

// The daemon's probe is answered once every message that came before it
// has been read to its end; one that came after it does not hold it up.
// With nothing unread, it is answered at once.
TEST_F(ChildTest, AProbeIsAnsweredOnceTheMessagesBeforeItAreRead) {
    bothUp();
    const smem_signal_t probe = smem_signal_t::control(smem::CODE_PROBE, 0, 0);
    const std::vector<std::string> answer{"ProbeAnswer(0) [from:1]"};
    inside(*sm).processSignal(probe);
    EXPECT_EQ(received(0), answer);
    writeBlock(kOtherArea, "first");
    messageAt(kOtherArea, kOther);
    writeBlock(kOtherArea + 64, "second");
    messageAt(kOtherArea + 64, kOther);
    inside(*sm).processSignal(probe);
    writeBlock(kOtherArea + 128, "third");
    messageAt(kOtherArea + 128, kOther);
    SiblingMessenger::SiblingRef other = sm->getSibling(kOther);
    io::IStream& is = other.istream();
    // One message read at a time.
    const auto readOne = [&] {
        const char* data = nullptr;
        const std::size_t n = is.readBegin(data);
        const std::string got(data, n);
        is.readCommit(n);
        io::runTurnEnd();
        return got;
    };
    EXPECT_EQ(readOne(), "first");
    EXPECT_TRUE(received(0).empty());
    EXPECT_EQ(readOne(), "second");
    EXPECT_EQ(received(0), answer);
    EXPECT_EQ(readOne(), "third");
    EXPECT_TRUE(received(0).empty());
}

// The other sibling was told of this one and wrote to it before the
// parent's introduction of the other reached this one: its messages wait
// for that introduction and are then read in the order they were sent.
TEST_F(ChildTest, MessagesThatComeBeforeTheirSendersIntroductionWaitForIt) {
    const uint64_t area = 256 * 1024;
    const uint64_t size = 32 * 1024;
    writeBlock(area, "first ");
    writeBlock(area + 64, "second");
    fakeFifo(kOther);
    messageAt(area, kOther);
    messageAt(area + 64, kOther);
    EXPECT_TRUE(inside(*sm).rmsgs().empty());
    introduce(area, size, kOther);
    EXPECT_EQ(readAll(kOther), "first second");
    // Once the area is known, a message outside it is still refused.
    EXPECT_DEATH(messageAt(area + size, kOther), "lies outside the area of its sender");
}

// A sibling that dies before it is introduced takes its early messages
// with it.
TEST_F(ChildTest, EarlyMessagesOfASiblingThatDiedAreDropped) {
    const uint64_t area = 256 * 1024;
    writeBlock(area, "lost");
    messageAt(area, kOther);
    inside(*sm).processSignal(smem_signal_t::control(smem::CODE_SIBLING_DIED, kOther, 0));
    fakeFifo(kOther);
    introduce(area, 32 * 1024, kOther);
    EXPECT_TRUE(std::none_of(inside(*sm).rmsgs().begin(), inside(*sm).rmsgs().end(),
                             [](const SiblingMessenger::rmsg_t& m) { return m.length != 0; }));
}

// A sender that floods this process without ever being introduced is held
// only up to a few messages; the next one is refused as any message outside
// a known area is, and what was held still reaches the reader if the
// introduction does come.
TEST_F(ChildTest, AFloodFromASenderNeverIntroducedIsRefusedPastItsCap) {
    const uint64_t area = 256 * 1024;
    const std::size_t most = io::SiblingMessengerTesting::kMostEarlyMessages;
    for (std::size_t i = 0; i < most; ++i) {
        writeBlock(area + 32 * i, "x");
        messageAt(area + 32 * i, kOther);
    }
    EXPECT_TRUE(inside(*sm).rmsgs().empty());
    EXPECT_DEATH(messageAt(area + 32 * most, kOther), "lies outside the area of its sender");
    fakeFifo(kOther);
    introduce(area, 32 * 1024, kOther);
    EXPECT_EQ(readAll(kOther), std::string(most, 'x'));
}

// A sibling whose end this child sees first (it is gone before its FIFO
// can be opened) forgets its area at once; the signals it wrote before it
// died still arrive, past the cap of messages held for an introduction
// too: they are dropped, and the parent's SiblingDied that follows them
// ends the sibling's stream.
TEST_F(ChildTest, SignalsOfASiblingSeenDeadAreDroppedUntilTheParentTells) {
    fakeFifo(kMe);
    introduce(kMyArea, kAreaSize, kMe);
    received(0);
    introduce(kOtherArea, kAreaSize, kOther);
    EXPECT_EQ(received(0), std::vector<std::string>{"RequestPeer(2) [from:1]"});
    const std::size_t most = io::SiblingMessengerTesting::kMostEarlyMessages;
    for (std::size_t i = 0; i <= most; ++i) {
        writeBlock(kOtherArea + 32 * i, "x");
        messageAt(kOtherArea + 32 * i, kOther);
    }
    EXPECT_TRUE(inside(*sm).rmsgs().empty());
    inside(*sm).processSignal(smem_signal_t::control(smem::CODE_SIBLING_DIED, kOther, 0));
    EXPECT_TRUE(std::none_of(inside(*sm).rmsgs().begin(), inside(*sm).rmsgs().end(),
                             [](const SiblingMessenger::rmsg_t& m) { return m.length != 0; }));
    SiblingMessenger::SiblingRef other = sm->getSibling(kOther);
    const char* data = nullptr;
    EXPECT_THROW(other.istream().readBegin(data), io::EEndOfStream);
}

// A child waiting for one sibling alone, blocked in a read of its FIFO,
// while that sibling dies: the sibling's last message and then the end of
// its stream reach the waiter (from the parent, which saw the death).
TEST_F(ChildTest, AWaitForOneSiblingEndsWhenTheSiblingDies) {
    bothUp();
    writeBlock(kOtherArea, "last words");
    const std::string node = inside(*sm).fifoNode();
    const pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
    SiblingMessenger::SiblingRef other = sm->getSibling(kOther);
    bool blocked = false;
    std::thread parent([&] {
        blocked = untilInReadOf(me, node);
        writeSignals(node, {smem_signal_t::valued(smem::KIND_MESSAGE_AT, kOtherArea, kOther)});
        writeSignals(node, {smem_signal_t::control(smem::CODE_SIBLING_DIED, kOther, 0)});
    });
    io::IStream& is = other.istream();
    std::string got;
    {
        WaitDeadline deadline("the wait for the sibling that died");
        // The message, then the end: each wait may take one or both.
        for (;;) {
            io::waitReady(&is);
            const char* data = nullptr;
            try {
                const std::size_t n = is.readBegin(data);
                got.append(data, n);
                is.readCommit(n);
            } catch (const io::EEndOfStream&) {
                break;
            }
        }
    }
    parent.join();
    EXPECT_TRUE(blocked) << "the wait did not block in a read of the FIFO";
    EXPECT_EQ(got, "last words");
}

// A child on its way out still answers what it has read: the answer leaves
// before the acknowledgement of the request, since the asker lets the child
// go (and forgets its area) once everything it sent is acknowledged. With
// nothing of the sibling left unanswered, the child starts nothing new.
TEST_F(ChildTest, ALeavingChildAnswersWhatItReadBeforeItAcknowledgesIt) {
    bothUp();
    writeBlock(kOtherArea, "request");
    messageAt(kOtherArea, kOther);
    sm->initiateShutdown();
    EXPECT_EQ(received(0), std::vector<std::string>{"InitShutdown(1) [from:1]"});
    EXPECT_EQ(readAll(kOther), "request");
    EXPECT_TRUE(received(kOther).empty()) << "the acknowledgement waits for the answer";
    const uint64_t answer = writeMessage(kOther, "answer");
    io::runTurnEnd();
    EXPECT_EQ(received(kOther),
              (std::vector<std::string>{"MessageAt(" + at(answer) + ") [from:1]",
                                        "AckMessageAt(" + at(kOtherArea) + ") [from:1]"}));
    char* area = nullptr;
    try {
        refs.at(kOther).ostream().writeBegin(area);
        ADD_FAILURE() << "a new message was taken";
    } catch (const io::EEndOfStream& e) {
        EXPECT_NE(e.text().find("Write to non-parent disabled during shutdown"), std::string::npos)
            << e.text();
    }
}

// The other side: a sibling lets a leaving one go only once the leaver has
// read everything sent to it and the sibling has read the answers.
TEST_F(ChildTest, ASiblingLetsALeaverGoOnceItsMessagesAreReadAndAnswered) {
    bothUp();
    const uint64_t request = writeMessage(kOther, "request");
    EXPECT_EQ(received(kOther),
              std::vector<std::string>{"MessageAt(" + at(request) + ") [from:1]"});
    inside(*sm).processSignal(smem_signal_t::control(smem::CODE_INIT_SHUTDOWN, kOther, 0));
    EXPECT_TRUE(received(0).empty()) << "the request is not read yet";
    writeBlock(kOtherArea, "answer");
    messageAt(kOtherArea, kOther);
    inside(*sm).processSignal(smem_signal_t::valued(smem::KIND_ACK_MESSAGE_AT, request, kOther));
    EXPECT_TRUE(received(0).empty()) << "the answer is not read yet";
    EXPECT_EQ(readAll(kOther), "answer");
    EXPECT_EQ(received(0), std::vector<std::string>{"AckShutdown(2) [from:1]"});
    EXPECT_EQ(received(kOther),
              std::vector<std::string>{"AckMessageAt(" + at(kOtherArea) + ") [from:1]"});
}

// A loop that ends its turns in waits, as the server's programs run theirs.
struct TurnsEndInWaits {
    TurnsEndInWaits() { io::setTurnsEndInWaits(true); }
    ~TurnsEndInWaits() { io::setTurnsEndInWaits(false); }
};

// There the acknowledgement of what was read waits for the next message
// to its sibling and goes in the same write, ahead of it.
TEST_F(ChildTest, AnAcknowledgementGoesWithTheNextMessageToItsSibling) {
    bothUp();
    TurnsEndInWaits loop;
    readARequestAndEndTheTurn();
    EXPECT_TRUE(received(kOther).empty()) << "the acknowledgement went alone";
    const uint64_t answer = writeMessage(kOther, "answer");
    io::runTurnEnd();
    EXPECT_EQ(received(kOther),
              (std::vector<std::string>{"AckMessageAt(" + at(kOtherArea) + ") [from:1]",
                                        "MessageAt(" + at(answer) + ") [from:1]"}));
}

// With no message to take it, it leaves at its deadline: a wait whose only
// other member is a minute away ends when the acknowledgement reaches the
// sibling's FIFO.
TEST_F(ChildTest, AnAcknowledgementNoMessageTakesLeavesBeforeAWaitGoesOn) {
    bothUp();
    TurnsEndInWaits loop;
    readARequestAndEndTheTurn();
    io::PipeIStream fifo("sibling 2", dup(reader_of_.at(kOther)));
    io::Timer minute(utime_add(utime_now(), utime{60, 0}));
    io::Selector<int> selector;
    selector.add(&fifo, 1);
    selector.add(&minute, 2);
    ASSERT_EQ(selector.wait().second, 1) << "the acknowledgement waited for the minute";
    const char* data = nullptr;
    ASSERT_EQ(fifo.readBegin(data), 8u);
    EXPECT_EQ(io::signalToString(smem_signal_t::decode(reinterpret_cast<const uint8_t*>(data))),
              "AckMessageAt(" + at(kOtherArea) + ") [from:1]");
}

// Nor does one wait once this process or the sibling is on its way out: a
// shutdown waits for every acknowledgement.
class AcknowledgementsInAShutdown : public ChildTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AcknowledgementsInAShutdown, NoneWaitsForAMessage) {
    const bool mine = GetParam();
    bothUp();
    TurnsEndInWaits loop;
    readARequestAndEndTheTurn();
    EXPECT_TRUE(received(kOther).empty());
    if (mine) {
        sm->initiateShutdown();
        io::runTurnEnd();
        EXPECT_EQ(received(0), std::vector<std::string>{"InitShutdown(1) [from:1]"});
    } else {
        inside(*sm).processSignal(smem_signal_t::control(smem::CODE_INIT_SHUTDOWN, kOther, 0));
        EXPECT_EQ(received(0), std::vector<std::string>{"AckShutdown(2) [from:1]"});
    }
    EXPECT_EQ(received(kOther),
              std::vector<std::string>{"AckMessageAt(" + at(kOtherArea) + ") [from:1]"});
}

INSTANTIATE_TEST_SUITE_P(Leaving, AcknowledgementsInAShutdown, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ThisProcess" : "TheSibling");
                         });

}  // namespace
}  // namespace smemtest
