/*
 * Runs the buffered pipe streams against real pipes in one process, the test itself playing the
 * peer at the other end. Input follows one cycle: a wait starts a read, its completion fills the
 * stream's buffer, readBegin lends those bytes and readCommit gives them back. Output runs the
 * other way, from writeBegin and writeCommit into the buffer, then to the descriptor on a flush or
 * a wait. Errors and the end of a stream are held until the caller next touches it, so most tests
 * wait first and then look at what the following call returns or throws. The last tests check what
 * remains when a thread or the process ends.
 */
#include "io/pipe_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "io/selector.h"
#include "io/stream_buf.h"
#include "io/timer.h"
#include "platform/process_init.h"
#include "tests/support/scratch.h"

namespace {

// Has no destructor: a stream closes the descriptor it was given, and the test closes the others
// itself. An end left open matters too, since a reader sees no end of stream while a write end
// exists.
struct PipeFds {
    int r = -1, w = -1;
    PipeFds() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
};

// The assertion returns from this helper only, so after a short write the calling test goes on.
void writeAll(int fd, const std::string& s) {
    ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// Copies the bytes before committing them, because a commit that empties the buffer lets the next
// read overwrite them. An end of stream or a read error passes through as an exception.
std::string readAvailable(io::IStream& in) {
    const char* p = nullptr;
    std::size_t n = in.readBegin(p);
    std::string s(p, n);
    in.readCommit(n);
    return s;
}

class PipeStreams : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { platform::initProcess(); }
};

TEST_F(PipeStreams, FreshReadLendsNothingThenWhatArrived) {
    PipeFds p;
    io::PipeIStream in("x", p.r);
    EXPECT_EQ(in.name(), "PipeIStream(x)");
    const char* data = nullptr;
    // Asking for bytes never blocks; with nothing buffered it lends zero bytes.
    EXPECT_EQ(in.readBegin(data), 0u);
    EXPECT_FALSE(in.isReady());
    writeAll(p.w, "hello");
    io::waitReady(&in);
    EXPECT_EQ(readAvailable(in), "hello");
    ::close(p.w);
}

TEST_F(PipeStreams, PartialCommitKeepsTheRestFullCommitRewinds) {
    PipeFds p;
    io::PipeIStream in("x", p.r);
    writeAll(p.w, "abcdef");
    io::waitReady(&in);
    const char* first = nullptr;
    ASSERT_EQ(in.readBegin(first), 6u);
    in.readCommit(2);
    const char* rest = nullptr;
    ASSERT_EQ(in.readBegin(rest), 4u);
    EXPECT_EQ(std::string(rest, 4), "cdef");
    // The rest is not moved to the front: after 2 of 6 bytes the next loan starts at offset 2.
    // Once the other 4 are committed too, the following read lands at the start of the buffer
    // again.
    EXPECT_EQ(rest, first + 2);
    in.readCommit(4);
    writeAll(p.w, "g");
    io::waitReady(&in);
    const char* again = nullptr;
    ASSERT_EQ(in.readBegin(again), 1u);
    EXPECT_EQ(again, first);
    ::close(p.w);
}

TEST_F(PipeStreams, ReadAsksForTheWholeBufferOnlyWhenEmpty) {
    PipeFds p;
    io::PipeIStream in("x", p.r);
    writeAll(p.w, std::string(5000, 'a'));
    io::waitReady(&in);
    const char* d = nullptr;
    EXPECT_EQ(in.readBegin(d), 4096u);
    in.readCommit(10);
    // With 4086 bytes still buffered, preparing starts no read. Only when those are committed does
    // the next wait fetch the remaining 5000 - 4096 = 904 bytes.
    in.prepareWait();
    EXPECT_FALSE(in.pending());
    in.readCommit(4086);
    io::waitReady(&in);
    EXPECT_EQ(in.readBegin(d), 904u);
    ::close(p.w);
}

TEST_F(PipeStreams, EndOfStreamOnlyAfterBufferedBytes) {
    PipeFds p;
    io::PipeIStream in("x", p.r);
    writeAll(p.w, "tail");
    ::close(p.w);
    std::string got;
    // Takes two passes: the first returns "tail", the second wakes for the end of the pipe and
    // throws.
    for (;;) {
        io::waitReady(&in);
        try {
            got += readAvailable(in);
        } catch (const io::EEndOfStream& e) {
            EXPECT_EQ(e.text(), "EOS from PipeIStream(x)");
            EXPECT_EQ(e.selectable(), &in);
            break;
        }
    }
    EXPECT_EQ(got, "tail");
    // Final, and close reports it too, leaving the descriptor open.
    const char* d = nullptr;
    EXPECT_THROW(in.readBegin(d), io::EEndOfStream);
    EXPECT_THROW(in.close(), io::EEndOfStream);
    EXPECT_GE(in.fd(), 0);
}

TEST_F(PipeStreams, ReadErrorNamesTheStreamTwice) {
    // A directory can be opened for reading but not read, which gives a read error without any
    // special setup. The wait still returns, and readBegin throws the error.
    int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    io::PipeIStream in("root", dir);
    io::waitReady(&in);
    const char* d = nullptr;
    try {
        in.readBegin(d);
        FAIL();
    } catch (const error::ESystemError& e) {
        EXPECT_EQ(e.text(), "Error in PipeIStream(PipeIStream(root)): Is a directory");
    }
}

TEST_F(PipeStreams, FileInputIsReadToTheEnd) {
    std::string path = testsupport::temporaryDirectory() + "/kelvun-pipe-XXXXXX";
    int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    // Writing leaves the file offset at the end, so it must be moved back before the stream reads.
    // The unlinked file lives on until its descriptor is closed.
    writeAll(fd, "file bytes");
    ::lseek(fd, 0, SEEK_SET);
    ::unlink(path.c_str());
    io::PipeIStream in("file", fd);
    io::Selector<int> sel;
    sel.add(&in, 1);
    std::string got;
    for (;;) {
        sel.wait();
        try {
            got += readAvailable(in);
        } catch (const io::EEndOfStream&) {
            break;
        }
    }
    EXPECT_EQ(got, "file bytes");
}

TEST_F(PipeStreams, WriteFillsTheBufferAndFlushes) {
    PipeFds p;
    io::PipeOStream out("y", p.w);
    io::PipeIStream in("y", p.r);
    EXPECT_EQ(out.name(), "PipeOStream(y)");
    char* d = nullptr;
    ASSERT_EQ(out.writeBegin(d), 4096u);
    std::memset(d, 'z', 4096);
    out.writeCommit(4096);
    // A full buffer lends no room and is not ready; the wait is what writes it out and makes all
    // 4096 bytes available again.
    EXPECT_EQ(out.writeBegin(d), 0u);
    EXPECT_FALSE(out.isReady());
    io::waitReady(&out);
    EXPECT_EQ(out.writeBegin(d), 4096u);
    io::waitReady(&in);
    EXPECT_EQ(readAvailable(in).size(), 4096u);
    // Still the loan from the last writeBegin; reading from the other stream in between does not
    // touch it.
    std::memcpy(d, "abc", 3);
    out.writeCommit(3);
    EXPECT_TRUE(out.flush());
    io::waitReady(&in);
    EXPECT_EQ(readAvailable(in), "abc");
}

TEST_F(PipeStreams, WriteWaitsForRoomInAFullPipe) {
    PipeFds p;
    // Shrinks the pipe to one 4096-byte page, so the first buffer fits and its flush returns true,
    // while the second finds the pipe full and returns false.
    ASSERT_GT(::fcntl(p.w, F_SETPIPE_SZ, 4096), 0);
    io::PipeOStream out("y", p.w);
    io::PipeIStream in("y", p.r);
    char* d = nullptr;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(out.writeBegin(d), 4096u);
        std::memset(d, 'a' + i, 4096);
        out.writeCommit(4096);
        bool done = out.flush();
        EXPECT_EQ(done, i == 0);
    }
    EXPECT_TRUE(out.pending());
    // Appending while the write is in flight is allowed.
    EXPECT_EQ(out.writeBegin(d), 0u);
    io::Selector<int> sel;
    sel.add(&in, 1);
    sel.add(&out, 2);
    std::string got;
    // Both streams must be served from one loop: the second 4096 bytes can go out only after the
    // input has drained the first.
    while (got.size() < 8192) {
        auto [s, key] = sel.wait();
        if (key == 1) got += readAvailable(in);
        // Once written, the output is ready at every call and would be
        // handed out before the input every time.
        if (key == 2 && out.isReady()) sel.remove(&out);
    }
    EXPECT_EQ(got, std::string(4096, 'a') + std::string(4096, 'b'));
    io::waitReady(&out);
}

TEST_F(PipeStreams, CloseDropsBufferedOutput) {
    PipeFds p;
    io::PipeIStream in("y", p.r);
    {
        io::PipeOStream out("y", p.w);
        char* d = nullptr;
        out.writeBegin(d);
        std::memcpy(d, "lost", 4);
        out.writeCommit(4);
        out.close();
        EXPECT_EQ(out.fd(), -1);
        out.close();  // closing an output twice does nothing
    }
    io::waitReady(&in);
    const char* d = nullptr;
    EXPECT_THROW(in.readBegin(d), io::EEndOfStream);
}

TEST_F(PipeStreams, BrokenPipeFailsTheStreamForGood) {
    PipeFds p;
    ::close(p.r);
    io::PipeOStream out("y", p.w);
    char* d = nullptr;
    out.writeBegin(d);
    out.writeCommit(1);
    // The failed write counts as finished, so flush returns true and the stream becomes ready; the
    // error comes out at the next call and at each one after it.
    EXPECT_TRUE(out.flush());
    EXPECT_TRUE(out.isReady());
    for (int i = 0; i < 2; ++i) {
        try {
            out.writeBegin(d);
            FAIL();
        } catch (const error::ESystemError& e) {
            EXPECT_EQ(e.text(), "PipeOStream(y) write: Broken pipe");
        }
    }
    EXPECT_THROW(out.flush(), error::ESystemError);
    EXPECT_THROW(out.close(), error::ESystemError);
}

TEST_F(PipeStreams, SetHandleSendsBufferedBytesToTheNewDescriptor) {
    PipeFds first, second;
    ::close(first.r);
    // This pipe has no reader, so bytes sent to it instead of the new descriptor would fail with a
    // broken pipe.
    io::PipeOStream out("y", first.w);
    io::PipeIStream in("z", second.r);
    char* d = nullptr;
    out.writeBegin(d);
    std::memcpy(d, "moved", 5);
    out.writeCommit(5);
    out.setHandle(second.w);
    EXPECT_TRUE(out.flush());
    io::waitReady(&in);
    EXPECT_EQ(readAvailable(in), "moved");
}

TEST_F(PipeStreams, SetHandleOnInputDropsWhatTheOldDescriptorBrought) {
    PipeFds first, second;
    io::PipeIStream in("x", first.r);
    writeAll(first.w, "old");
    ::close(first.w);
    io::waitReady(&in);
    ASSERT_EQ(readAvailable(in), "old");
    io::waitReady(&in);  // the end of the first pipe
    in.setHandle(second.r);
    // The old descriptor is closed, its end forgotten.
    EXPECT_EQ(::fcntl(first.r, F_GETFD), -1);
    // The stream had already seen the first pipe's end; were that kept, it would be ready here and
    // throw instead of reading from the second pipe.
    EXPECT_FALSE(in.isReady());
    writeAll(second.w, "new");
    io::waitReady(&in);
    EXPECT_EQ(readAvailable(in), "new");
    ::close(second.w);
}

TEST_F(PipeStreams, NestedWaitCompletesTransfersOfOtherSelectors) {
    PipeFds a, b;
    io::PipeIStream ina("a", a.r), inb("b", b.r);
    io::Selector<int> outer;
    outer.add(&ina, 1);
    // The poll finds nothing ready but leaves a read in flight, which the nested waits below then
    // complete although they do not know this selector.
    EXPECT_THROW(outer.poll(), io::ENotReady);
    EXPECT_TRUE(ina.pending());
    writeAll(a.w, "for the outer loop");
    writeAll(b.w, "x");
    io::waitReady(&inb);
    // waitReady on b may return before a's read ran; a second nested wait
    // on a quiet stream certainly runs it.
    io::PipeIStream quiet("q", PipeFds().r);
    try {
        // Times out after 1 ms; the write end of this pipe stays open, so no end of stream can cut
        // the wait short.
        io::waitReady(&quiet, utime(0, 1000));
    } catch (const io::ETimeout&) {
    }
    EXPECT_FALSE(ina.pending());
    EXPECT_TRUE(ina.isReady());
    EXPECT_EQ(outer.poll().second, 1);
    EXPECT_EQ(readAvailable(ina), "for the outer loop");
}

TEST_F(PipeStreams, EverySelectableIsAskedAgainAfterACompletion) {
    // Ready when another stream, registered elsewhere, has data: only a
    // completion in this selector's wait can make it so.
    struct Dependent : io::Selectable {
        io::PipeIStream* watched = nullptr;
        std::string name() const override { return "Dependent"; }
        bool isReady() override { return watched->isReady(); }
    };
    PipeFds p;
    io::PipeIStream in("x", p.r);
    io::Selector<int> outer;
    outer.add(&in, 1);
    // Puts the read in flight through the other selector; sel itself never holds the stream, only
    // the object that depends on it.
    EXPECT_THROW(outer.poll(), io::ENotReady);
    Dependent dep;
    dep.watched = &in;
    io::Selector<int> sel;
    sel.add(&dep, 2);
    writeAll(p.w, "x");
    EXPECT_EQ(sel.wait().second, 2);
    ::close(p.w);
}

TEST_F(PipeStreams, DestroyedWhileReadingNeverCompletes) {
    PipeFds p;
    // The stream gets a copy, so that the pipe outlives it.
    auto in = std::make_unique<io::PipeIStream>("x", ::fcntl(p.r, F_DUPFD_CLOEXEC, 0));
    io::Selector<int> sel;
    sel.add(in.get(), 1);
    EXPECT_THROW(sel.poll(), io::ENotReady);
    // Destroys the stream with its read in flight. The data written next would complete that read,
    // so the wait must end with the timer's key 2, not the stream's key 1.
    in.reset();
    writeAll(p.w, "late");
    io::Timer t(utime_add(utime_now(), utime(0, 2000)));
    sel.add(&t, 2);
    EXPECT_EQ(sel.wait().second, 2);
    ::close(p.w);
    ::close(p.r);
}

TEST_F(PipeStreams, Misuse) {
    // Each statement runs in a child process. Here 3 bytes are buffered and 5 committed, hence 2
    // past the end; in the last case 4097 against a 4096-byte buffer is 1.
    EXPECT_DEATH(
        {
            PipeFds p;
            io::PipeIStream in("x", p.r);
            writeAll(p.w, "abc");
            io::waitReady(&in);
            in.readCommit(5);
        },
        "Assertion failed: Overcommit in PipeIStream 5 is 2 bytes past end of buffer");
    EXPECT_DEATH(
        {
            PipeFds p;
            io::PipeIStream in("x", p.r);
            in.close();
            in.close();
        },
        "Assertion failed: Double close on PipeIStream");
    EXPECT_DEATH(
        {
            PipeFds p;
            io::PipeOStream out("x", p.w);
            out.writeCommit(4097);
        },
        "Assertion failed: Overcommit in PipeOStream 4097 is 1 bytes past end of buffer");
}

TEST_F(PipeStreams, IostreamReadsLinesToEndOfFile) {
    PipeFds in_p, out_p;
    io::PipeIStream in("in", in_p.r);
    io::PipeOStream out("out", out_p.w);
    writeAll(in_p.w, "one\ntwo\n");
    ::close(in_p.w);
    io::iostream s(&in, &out, utime(5, 0));
    std::string line;
    ASSERT_TRUE(std::getline(s, line));
    EXPECT_EQ(line, "one");
    ASSERT_TRUE(std::getline(s, line));
    EXPECT_EQ(line, "two");
    EXPECT_FALSE(std::getline(s, line));
    // The failed getline set the end and fail bits, and with them set the insertion below would
    // write nothing.
    s.clear();
    s << "reply\n" << std::flush;
    io::PipeIStream check("check", out_p.r);
    io::waitReady(&check);
    EXPECT_EQ(readAvailable(check), "reply\n");
}

TEST_F(PipeStreams, IostreamFlushTimesOutOnAFullPipe) {
    PipeFds p;
    ASSERT_GT(::fcntl(p.w, F_SETPIPE_SZ, 4096), 0);
    // Fills the pipe completely, so "more" can wait in the buffers but a flush cannot finish
    // within its 20 ms.
    writeAll(p.w, std::string(4096, 'f'));
    io::PipeIStream in("in", PipeFds().r);
    io::PipeOStream out("out", p.w);
    io::iostream s(&in, &out, utime(0, 20000));
    s << "more";
    try {
        s.flush();
        FAIL() << "flush returned";
    } catch (const io::ETimeout& e) {
        EXPECT_EQ(e.text(), "Timeout waiting for PipeOStream(out)");
    }
    s.clear();
    ::close(p.r);
}

}  // namespace

namespace {

// Probes each number below 1024, since F_GETFD fails on a closed descriptor; anything open above
// that is not counted.
int openDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) ++n;
    }
    return n;
}

TEST(LoopThreads, AThreadsWaitSetsGoWithTheThread) {
    int before = openDescriptors();
    std::thread t([] {
        PipeFds p;
        io::PipeIStream in("t", p.r);
        ::close(p.w);
        // With the write end closed, the wait returns for the end of the stream and the poll finds
        // the stream ready instead of throwing.
        io::waitReady(&in);
        io::Selector<int> sel;
        sel.add(&in, 1);
        sel.poll();
    });
    // The thread's thread_local objects are destroyed before join returns, so the count that
    // follows includes their clean-up.
    t.join();
    EXPECT_EQ(openDescriptors(), before);
}

TEST(LoopThreads, SelectorsDestroyedAtProcessEnd) {
    EXPECT_EXIT(
        {
            static PipeFds p;
            static io::PipeIStream in("static", p.r);
            static io::Selector<int> sel;
            sel.add(&in, 1);
            try {
                // Leaves a read in flight when the process exits. std::exit destroys the calling
                // thread's thread_local objects first and then the statics in reverse order, the
                // selector before its stream; exit code 0 shows that this order works.
                sel.poll();
            } catch (const io::ENotReady&) {
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
