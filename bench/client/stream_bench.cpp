// Messages per second through the agent's encrypted stream over a socket
// pair (write and flush on one end, read on the other), beside the plain
// socket stream moving the same octets in 16-octet writes and reads, which is
// what the encrypted stream asks of the stream it wraps: one call per block.
// A whole-message plain transfer (one write, one read) is shown too; it is
// no peer of the others, since the plain stream does not buffer.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "agentwire/ber_io.h"
#include "client/crypt_stream.h"

namespace {

const char* const kKey = "25d55ad283aa400af464c76d713c07ad";

struct Pair {
    agent::ber_io_ptr writer;
    agent::ber_io_ptr reader;

    explicit Pair(bool enciphered) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        writer = agent::socket_adopt(fds[0]);
        reader = agent::socket_adopt(fds[1]);
        if (enciphered) {
            writer = agent::crypt_stream_create(writer, kKey);
            reader = agent::crypt_stream_create(reader, kKey);
        }
    }
};

std::size_t padded(std::size_t n) { return (n + 15) / 16 * 16; }

void BM_EncryptedStream(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    Pair pair(true);
    const std::string message(n, 'm');
    std::vector<char> in(padded(n));
    for (auto _ : state) {
        pair.writer->write(message.data(), n);
        pair.writer->flush();
        // The peer takes the fill octets with the message.
        if (pair.reader->read(in.data(), in.size())) state.SkipWithError("read failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(padded(n)));
}

void BM_PlainStream16(benchmark::State& state) {
    const std::size_t n = padded(static_cast<std::size_t>(state.range(0)));
    Pair pair(false);
    const std::string message(n, 'm');
    char in[16];
    for (auto _ : state) {
        for (std::size_t at = 0; at < n; at += 16) pair.writer->write(message.data() + at, 16);
        pair.writer->flush();
        for (std::size_t at = 0; at < n; at += 16)
            if (pair.reader->read(in, 16)) state.SkipWithError("read failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void BM_PlainStreamWhole(benchmark::State& state) {
    const std::size_t n = padded(static_cast<std::size_t>(state.range(0)));
    Pair pair(false);
    const std::string message(n, 'm');
    std::vector<char> in(n);
    for (auto _ : state) {
        pair.writer->write(message.data(), n);
        pair.writer->flush();
        if (pair.reader->read(in.data(), n)) state.SkipWithError("read failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

BENCHMARK(BM_EncryptedStream)->Arg(200)->Arg(4096);
BENCHMARK(BM_PlainStream16)->Arg(200)->Arg(4096);
BENCHMARK(BM_PlainStreamWhole)->Arg(200)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
