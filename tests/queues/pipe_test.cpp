// Events over real pipes under the event loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "io/exceptions.h"
#include "io/pipe_stream.h"
#include "memory_streams.h"
#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "samples.h"

namespace {

using namespace testing_streams;

struct Pipe {
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        in = std::make_unique<io::PipeIStream>("test-in", fds[0]);
        out = std::make_unique<io::PipeOStream>("test-out", fds[1]);
        writeFd = fds[1];
    }
    // For a writer of another thread: the descriptor without its stream.
    int releaseWriteEnd() {
        int fd = ::dup(writeFd);
        out.reset();
        return fd;
    }
    int writeFd;
    std::unique_ptr<io::PipeIStream> in;
    std::unique_ptr<io::PipeOStream> out;
};

std::string dumpOf(const queues::event& e) {
    std::ostringstream os;
    queues::dump(os, e, 0);
    return os.str();
}

// One event of every implemented type with sample payloads.
std::vector<std::unique_ptr<queues::event>> sampleEvents() {
    std::vector<std::unique_ptr<queues::event>> events;
#define KV_MESSAGE(n, NAME, Payload)                                   \
    if constexpr (!is_placeholder<queues::message<n>::data>::value) {  \
        auto e = std::make_unique<queues::event_of<n>>(n % 23, n * 3); \
        Sampler{}(e->payload);                                         \
        events.push_back(std::move(e));                                \
    }
#include "queues/message_types.def"
#undef KV_MESSAGE
    events.push_back(std::make_unique<queues::exevent>(4, 99, "refused"));
    return events;
}

TEST(PipeStream, EveryEventCrossesAPipe) {
    Pipe pipe;
    fdio writer(nullptr, pipe.out.get());
    fdio reader(pipe.in.get(), nullptr);
    auto events = sampleEvents();
    // Well below the pipe's capacity, so one thread can write all, then read.
    for (const auto& e : events) writer << *e;
    writer.flush();
    for (const auto& e : events) {
        std::unique_ptr<queues::event> got;
        reader >> got;
        ASSERT_EQ(got->type, e->type);
        EXPECT_EQ(got->dest, e->dest);
        EXPECT_EQ(got->inresponse, e->inresponse);
        EXPECT_EQ(dumpOf(*got), dumpOf(*e));
    }
}

TEST(PipeStream, LargeEventsFlowWhileTheReaderTakesThem) {
    Pipe pipe;
    const std::string big(3 << 20, 'z');
    const int count = 4;
    // The writer fills the pipe many times over; its own thread waits in its
    // own loop while this one reads.
    int writeEnd = pipe.releaseWriteEnd();
    std::thread writerThread([&] {
        // Streams belong to the thread whose loop waits for them.
        io::PipeOStream out("test-out", writeEnd);
        fdio writer(nullptr, &out);
        for (int i = 0; i < count; ++i) {
            queues::event_of<queues::GRIDSENDMESSAGE> e(16, i);
            e.payload.dest_gid = static_cast<uint32_t>(i);
            e.payload.payload = big;
            writer << e;
        }
        writer.flush();
    });
    fdio reader(pipe.in.get(), nullptr);
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<queues::event> got;
        reader >> got;
        ASSERT_EQ(got->type, queues::GRIDSENDMESSAGE);
        EXPECT_EQ(got->inresponse, i);
        const auto& p = *static_cast<skiogrid::GridSendMessage_Data*>(got->data);
        EXPECT_EQ(p.dest_gid, static_cast<uint32_t>(i));
        EXPECT_TRUE(p.payload == big);
    }
    writerThread.join();
    // The writer is gone: the next read ends the stream.
    std::unique_ptr<queues::event> none;
    EXPECT_THROW(reader >> none, io::EEndOfStream);
}

TEST(PipeStream, EndInsideAnEventDiscardsIt) {
    Pipe pipe;
    {
        fdio writer(nullptr, pipe.out.get());
        writer.writeUint32(queues::DATA_REMCHECK);
        writer.writeUint32(2);
        writer.flush();
    }
    pipe.out.reset();
    fdio reader(pipe.in.get(), nullptr);
    std::unique_ptr<queues::event> got;
    EXPECT_THROW(reader >> got, io::EEndOfStream);
    EXPECT_EQ(got, nullptr);
}

// The same bound for a small child program's queue to its parent (pipe
// mode): the parent writes the chain from a thread of its own, and what the
// refused event leaves in the pipe is taken by the test afterwards.
class NestedEventsOverAPipe : public ::testing::TestWithParam<NestingCase> {};

TEST_P(NestedEventsOverAPipe, ReachTheChildQueueUpToTheBound) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int rest = ::dup(fds[0]);
    const std::string data = nestedEvents(GetParam().levels);
    std::thread parentSide([&] {
        for (std::size_t done = 0; done < data.size();) {
            ssize_t n = ::write(fds[1], data.data() + done, data.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    {
        io::PipeIStream in("parent-in", fds[0]);
        io::PipeOStream out("parent-out", ::open("/dev/null", O_WRONLY | O_CLOEXEC));
        protocol::ioprim parent(&in, &out);
        queues::childqueue q(parent);
        if (GetParam().read) {
            std::unique_ptr<queues::event> e = q.receive();
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->type, queues::SCHEDULE_EVENT_RELATIVE);
        } else {
            try {
                q.receive();
                ADD_FAILURE() << "read";
            } catch (const error::EParseError& x) {
                EXPECT_EQ(x.message(), "Events nested deeper than 64");
            }
            EXPECT_TRUE(parent.inputDropped());
        }
    }
    // Everything the queue left goes, so that the writer can end.
    char buf[65536];
    pollfd p{rest, POLLIN, 0};
    while (::poll(&p, 1, 20000) == 1 && ::read(rest, buf, sizeof buf) > 0) {
    }
    parentSide.join();
    ::close(rest);
}

INSTANTIATE_TEST_SUITE_P(Depths, NestedEventsOverAPipe, ::testing::ValuesIn(kNestingCases),
                         nestingName);

}  // namespace
