/*
 * Checks the agent's enciphering stream: AES-128 in ECB mode, short blocks filled with 0x19 at a
 * flush. The first half wraps a Recorder, which writes into the fixture's own fields, so a test
 * sees each call that reaches the wrapped stream and compares its octets with what OpenSSL makes
 * of the same text. The second half joins the agent's stream to the server's crypto streams over a
 * loopback connection and sends messages both ways.
 */
#include "client/crypt_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "agentwire/ber_io.h"
#include "io/pipe_stream.h"
#include "io/selector.h"
#include "tests/client/loopback.h"
#include "tql/aes.h"
#include "tql/crypto_stream.h"

namespace {

const std::string kKey = "9f3a61c07e5d2b48a1c6e0f7d3b52a19";

// What OpenSSL makes of the bytes under the key's 16 octets, block by block.
std::string opensslEcb(const std::string& key, const std::string& plain, bool encrypt) {
    // Two digits make one octet, so exactly the first 32 characters are read; a shorter key makes
    // substr or stoi throw.
    uint8_t raw[16];
    for (int i = 0; i < 16; ++i)
        raw[i] = static_cast<uint8_t>(std::stoi(key.substr(2 * i, 2), nullptr, 16));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, raw, nullptr, encrypt ? 1 : 0);
    // With its own padding on, OpenSSL would add a block when enciphering and strip one when
    // deciphering. With it off the text must be whole blocks, so callers append the 0x19 fill
    // themselves.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // EVP_CipherUpdate may ask for up to a block more room than its input; the resize below cuts
    // the result to what was produced.
    std::string out(plain.size() + 16, '\0');
    int n = 0, tail = 0;
    EVP_CipherUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &n,
                     reinterpret_cast<const uint8_t*>(plain.data()),
                     static_cast<int>(plain.size()));
    EVP_CipherFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// A connection record in memory: what was written, call by call, and octets
// to be read.
struct Recorder : agent::ber_io {
    // Pointers into the fixture, because the stream under test owns the recorder while the tests
    // need the results. They are unset until make() fills them in.
    std::vector<std::string>* writes;
    std::string* input;
    int* reads;
    int* flushes;
    bool* closed;
    // While set, read, write and flush return this text; wait_readable and close take no notice of
    // it.
    agent::error_text failure;

    agent::error_text read(void* buffer, std::size_t count) override {
        // Counted before the failure check, so a failed read counts too.
        ++*reads;
        if (failure) return failure;
        // All or nothing: with too few octets left, the input stays untouched.
        if (input->size() < count) return std::string("Peer closed connection unexpectedly");
        std::memcpy(buffer, input->data(), count);
        input->erase(0, count);
        return std::nullopt;
    }
    agent::error_text write(const void* data, std::size_t count) override {
        if (failure) return failure;
        // One element per call, so tests can check where the writes were cut and not just their
        // octets.
        writes->emplace_back(static_cast<const char*>(data), count);
        return std::nullopt;
    }
    agent::error_text flush() override {
        ++*flushes;
        return failure;
    }
    // True for one value only, which shows that the caller's seconds arrive unchanged.
    bool wait_readable(int seconds) override { return seconds == 7; }
    void close() override { *closed = true; }
};

class CryptStream : public ::testing::Test {
  protected:
    void SetUp() override { stream_ = make(kKey); }
    agent::ber_io_ptr make(const std::string& key) {
        auto recorder = std::make_unique<Recorder>();
        recorder->writes = &writes_;
        recorder->input = &input_;
        recorder->reads = &reads_;
        recorder->flushes = &flushes_;
        recorder->closed = &closed_;
        // Kept before ownership moves into the stream, so that a test can still set failure. Valid
        // only while stream_ lives; another make() points it at the newer recorder.
        recorder_ = recorder.get();
        agent::ber_io_ptr wrapped(std::move(recorder));
        agent::ber_io_ptr stream = agent::crypt_stream_create(wrapped, key);
        // The stream takes the wrapped pointer over and leaves the caller's null.
        EXPECT_FALSE(wrapped);
        return stream;
    }
    // Hands the bytes back so that a test can build up the expected plain text as it writes.
    std::string write(const std::string& bytes) {
        EXPECT_EQ(stream_->write(bytes.data(), bytes.size()), std::nullopt);
        return bytes;
    }
    std::string read(std::size_t n) {
        std::string out(n, '\0');
        EXPECT_EQ(stream_->read(out.data(), n), std::nullopt);
        return out;
    }

    std::vector<std::string> writes_;
    std::string input_;
    int reads_ = 0, flushes_ = 0;
    bool closed_ = false;
    Recorder* recorder_ = nullptr;
    // Declared last and so destroyed first: the recorder inside goes while the fields it points to
    // still exist.
    agent::ber_io_ptr stream_;
};

TEST_F(CryptStream, AShortMessageIsFilledAtTheFlush) {
    write("hello");
    EXPECT_TRUE(writes_.empty());
    EXPECT_EQ(stream_->flush(), std::nullopt);
    ASSERT_EQ(writes_.size(), 1u);
    // 5 octets of text and 11 of fill make one block of 16.
    EXPECT_EQ(writes_[0], opensslEcb(kKey, "hello" + std::string(11, 0x19), true));
    EXPECT_EQ(flushes_, 1);
}

// Whole blocks are enciphered as they fill and gathered: the message leaves
// in one write at its flush, the partial block filled.
TEST_F(CryptStream, WholeBlocksGatherUntilTheFlushAndLeaveInOneWrite) {
    const std::string block = write("sixteen octets!!");
    EXPECT_TRUE(writes_.empty());
    EXPECT_EQ(stream_->flush(), std::nullopt);
    ASSERT_EQ(writes_.size(), 1u);
    // The text fills its block exactly, so the flush adds no block of fill.
    EXPECT_EQ(writes_[0], opensslEcb(kKey, block, true));
    EXPECT_EQ(flushes_, 1);
    // Nothing is held any more: the next flush writes nothing.
    EXPECT_EQ(stream_->flush(), std::nullopt);
    EXPECT_EQ(writes_.size(), 1u);
}

TEST_F(CryptStream, WritesFillBlocksAcrossCalls) {
    std::string text = write("0123456789");
    text += write("abcdefghijklmnopqrstuvwxyz");
    text += write("!");
    EXPECT_TRUE(writes_.empty());
    EXPECT_EQ(stream_->flush(), std::nullopt);
    ASSERT_EQ(writes_.size(), 1u);
    // 10 + 26 + 1 = 37 octets: two whole blocks and 5 over, which 11 octets of fill bring to 48.
    EXPECT_EQ(writes_[0], opensslEcb(kKey, text + std::string(11, 0x19), true));
}

// A long message leaves 16 KiB at a time as they gather, its rest at the
// flush; the octets are those of block by block.
TEST_F(CryptStream, ALongMessageLeavesInGatheringsOfSixteenKibibytes) {
    std::string text;
    // 1000 is no multiple of 16, so blocks run across the calls, and the changing letter would
    // show a piece out of place.
    for (int i = 0; i < 41; ++i) text += write(std::string(1000, static_cast<char>('a' + i % 26)));
    ASSERT_EQ(writes_.size(), 2u);
    EXPECT_EQ(writes_[0].size(), 16384u);
    EXPECT_EQ(writes_[1].size(), 16384u);
    EXPECT_EQ(stream_->flush(), std::nullopt);
    ASSERT_EQ(writes_.size(), 3u);
    // Rounds up to whole blocks: 41000 becomes 41008, so 8 octets of fill. After two writes of
    // 16384 the flush sends the remaining 8240.
    const std::size_t padded = (text.size() + 15) / 16 * 16;
    EXPECT_EQ(writes_[0] + writes_[1] + writes_[2],
              opensslEcb(kKey, text + std::string(padded - text.size(), 0x19), true));
}

// A read, a wait for input and a close send what was gathered first, with
// no fill: the request goes out before its answer is awaited, whether or
// not its writer flushed. A partial block is still held for its flush.
TEST_F(CryptStream, AReadAWaitOrACloseSendsTheGatheredBlocksFirst) {
    input_ = opensslEcb(kKey, std::string(16, 'r'), true);
    const std::string block = write("a request block!");
    // Four octets, too few for a block: they stay behind when the read sends the first request.
    write("tail");
    EXPECT_TRUE(writes_.empty());
    EXPECT_EQ(read(16), std::string(16, 'r'));
    ASSERT_EQ(writes_.size(), 1u);
    EXPECT_EQ(writes_[0], opensslEcb(kKey, block, true));

    write("another request!");
    EXPECT_FALSE(stream_->wait_readable(1));
    ASSERT_EQ(writes_.size(), 2u);
    // The held "tail" and the first 12 octets of the new text make this block; "est!" waits for
    // the next one.
    EXPECT_EQ(writes_[1], opensslEcb(kKey, "tailanother requ", true));

    write("and one at close");
    stream_->close();
    EXPECT_TRUE(closed_);
    ASSERT_EQ(writes_.size(), 3u);
    // "lose" is left over as a partial block, and the close does not send it.
    EXPECT_EQ(writes_[2], opensslEcb(kKey, "est!and one at c", true));
    // Sending ahead of a read, a wait or a close does not flush the wrapped stream.
    EXPECT_EQ(flushes_, 0);
}

TEST_F(CryptStream, ReadsTakeWholeBlocksAndKeepTheRest) {
    const std::string plain = "twenty octets read, then twelve kept, then more!";
    input_ = opensslEcb(kKey, plain, true);
    EXPECT_EQ(read(20), plain.substr(0, 20));
    // 20 octets need two blocks, so 12 deciphered octets are left over; the next read takes just
    // those and leaves the count at 2.
    EXPECT_EQ(reads_, 2);
    EXPECT_EQ(read(12), plain.substr(20, 12));
    EXPECT_EQ(reads_, 2);
    EXPECT_EQ(read(16), plain.substr(32, 16));
    EXPECT_EQ(reads_, 3);
    EXPECT_TRUE(input_.empty());
}

// Only the first 32 characters make the key; upper-case digits are digits.
TEST_F(CryptStream, TheKeyIsTheFirstThirtyTwoHexadecimalDigits) {
    std::string upper = kKey;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Replaces the stream and its recorder; the new recorder reports into the same fields.
    stream_ = make(upper + "trailing text of the hallmark");
    write("x");
    stream_->flush();
    ASSERT_EQ(writes_.size(), 1u);
    EXPECT_EQ(writes_[0], opensslEcb(kKey, "x" + std::string(15, 0x19), true));
}

TEST_F(CryptStream, TheWrappedStreamsErrorsComeBackUnchanged) {
    // The text changes before each step, so an error remembered from an earlier step would not
    // match.
    recorder_->failure = "socket_send returned error in socket_write_buf: gone";
    // A write's failure comes back from the flush that sends it.
    EXPECT_EQ(stream_->write("0123456789abcdef", 16), std::nullopt);
    EXPECT_EQ(stream_->flush(), recorder_->failure);
    char buffer[4];
    recorder_->failure = "Error receiving data: gone";
    EXPECT_EQ(stream_->read(buffer, 4), recorder_->failure);
    recorder_->failure = "flush failed";
    EXPECT_EQ(stream_->flush(), recorder_->failure);
}

TEST_F(CryptStream, WaitingAndClosingGoToTheWrappedStream) {
    input_ = opensslEcb(kKey, std::string(16, 'a'), true);
    read(1);
    // Fifteen deciphered octets are held, yet the wait asks the wrapped stream.
    EXPECT_TRUE(stream_->wait_readable(7));
    EXPECT_FALSE(stream_->wait_readable(1));
    stream_->close();
    EXPECT_TRUE(closed_);
}

// --- Against the server's own enciphered streams over loopback TCP ----------

class AgainstTheServer : public ::testing::Test {
  protected:
    // Delegates so that both descriptors of one pair are at hand in the initialisers below.
    AgainstTheServer() : AgainstTheServer(agenttest::loopbackPair()) {}
    explicit AgainstTheServer(std::pair<int, int> fds)
        : rawIn_("server", ::dup(fds.second)),
          rawOut_("server", fds.second),
          in_(&rawIn_, new crypto::AESCipher(kKey, crypto::AESCipher::MODE_ECB)),
          out_(&rawOut_, agent::kBlockFill,
               new crypto::AESCipher(kKey, crypto::AESCipher::MODE_ECB)) {
        agent::ber_io_ptr plain = agent::socket_adopt(fds.first);
        agent_ = agent::crypt_stream_create(plain, kKey);
    }

    // What the server's stream delivers, until n octets have come.
    std::string serverReads(std::size_t n) {
        // Takes all that is ready at each turn, so the result can be longer than n. Fill octets
        // are kept in it.
        std::string got;
        while (got.size() < n) {
            io::waitReady(&in_, utime{10, 0});
            const char* data = nullptr;
            while (std::size_t k = in_.readBegin(data)) {
                got.append(data, k);
                in_.readCommit(k);
            }
        }
        return got;
    }
    void serverWrites(const std::string& message) {
        char* area = nullptr;
        const std::size_t room = out_.writeBegin(area);
        // The message goes out in a single copy, so it has to fit the room offered.
        ASSERT_GE(room, message.size());
        std::memcpy(area, message.data(), message.size());
        out_.writeCommit(message.size());
        io::waitReady(&rawOut_, utime{10, 0});
    }
    // The next message as the codec's tag reader finds it: fill octets
    // before it are skipped.
    std::string agentReads(std::size_t n) {
        // Starting with the fill octet makes the loop read at least once. The message must not
        // itself begin with that octet, and n must be at least 1, as n - 1 is unsigned.
        char c = agent::kBlockFill;
        while (c == agent::kBlockFill) EXPECT_EQ(agent_->read(&c, 1), std::nullopt);
        std::string rest(n - 1, '\0');
        EXPECT_EQ(agent_->read(rest.data(), rest.size()), std::nullopt);
        return c + rest;
    }

    // The raw streams come before the crypto streams built on their addresses: members are made in
    // this order and destroyed in the reverse.
    io::PipeIStream rawIn_;
    io::PipeOStream rawOut_;
    io::CryptoIStream in_;
    io::CryptoOStream out_;
    agent::ber_io_ptr agent_;
};

TEST_F(AgainstTheServer, MessagesFlowBothWays) {
    // The 0x19 inside the text shows that an octet equal to the fill survives within a message.
    const std::string first = "\x60\x80\x02\x02\x02\x02 a message of the agent \x19 inside";
    const std::string second = "short";
    ASSERT_EQ(agent_->write(first.data(), first.size()), std::nullopt);
    ASSERT_EQ(agent_->flush(), std::nullopt);
    ASSERT_EQ(agent_->write(second.data(), second.size()), std::nullopt);
    ASSERT_EQ(agent_->flush(), std::nullopt);
    const std::size_t firstPadded = (first.size() + 15) / 16 * 16;
    // 38 octets are filled to 48, and "short" takes one more block: 64 in all.
    const std::string got = serverReads(firstPadded + 16);
    EXPECT_EQ(got, first + std::string(firstPadded - first.size(), 0x19) + second +
                       std::string(11, 0x19));

    const std::string answers[] = {"\x61\x80 the server's offer",
                                   std::string("\x62\x80\x00\x00", 4), std::string(4000, 'z')};
    // All three are sent before the first is read, so the agent has to find each start behind the
    // fill of the one before.
    for (const std::string& answer : answers) serverWrites(answer);
    for (const std::string& answer : answers) EXPECT_EQ(agentReads(answer.size()), answer);
}

}  // namespace
