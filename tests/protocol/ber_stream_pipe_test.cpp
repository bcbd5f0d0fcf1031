// The stream reader and writer on the two ends of a real pipe, driven by the
// event loop: large messages go through a small pipe without a blocking
// write, and arrive whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "io/pipe_stream.h"
#include "io/selector.h"
#include "protocol/stream/ber_stream.h"
#include "tests/protocol/test_messages.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

const TestProtocol kProtocol;

TEST(BerStreamPipe, MessagesCrossAPipeThroughTheLoop) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    io::PipeIStream in("r", fds[0]);
    io::PipeOStream out("w", fds[1]);
    BerReader reader(kProtocol, &in);
    BerWriter writer(&out);

    TCheckin big;
    for (int i = 0; i < 2000; ++i) {
        auto r = std::make_unique<TResult>();
        r->checkTime = i;
        r->comment = "result " + std::to_string(i);
        r->path = {"group", "check"};
        r->value.reset(new BerIntegerTemplate<int32_t>(i, BE_INTEGER));
        big.results.emplace_back(std::move(r));
    }
    TWants wants;
    wants.version = 515;
    wants.authentication.reset(new TNoAuth);
    const std::vector<std::vector<uint8_t>> sent = {encode(big, false), encode(TAck(), false),
                                                    encode(wants, false)};
    ASSERT_GT(sent[0].size(), 40000u);
    writer.write(big);
    writer.write(TAck());
    writer.write(wants);
    EXPECT_GT(writer.pending(), 0u);  // the write did not block

    io::Selector<int> selector;
    selector.add(&reader, 1);
    selector.add(&writer, 2);
    bool writing = true;
    std::vector<std::vector<uint8_t>> received;
    for (int guard = 0; received.size() < sent.size() && guard < 100000; ++guard) {
        auto [selectable, key] = selector.wait();
        if (key == 1) {
            while (auto message = reader.read()) received.push_back(encode(*message, false));
        } else if (writing && writer.pending() == 0) {
            selector.remove(&writer);
            writing = false;
        }
    }
    EXPECT_EQ(received, sent);
    if (writing) selector.remove(&writer);
    selector.remove(&reader);
}

}  // namespace
}  // namespace protocol
