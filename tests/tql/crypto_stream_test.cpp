/*
 * Drives the enciphering and deciphering streams over in-memory streams, so that every byte
 * crossing the boundary can be inspected. PieceIStream hands out queued pieces and then an end or
 * a failure, while AreaOStream lends an area of limited size and records the commits. The helpers
 * encipher and decipher work on plain strings with the same key, which gives expected bytes
 * without going through the streams under test. On the input side the usual cycle is to queue a
 * piece beneath, call prepareWait, then readBegin and readCommit; on the output side it is
 * writeBegin, fill, writeCommit.
 */
#include "tql/crypto_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/errors.h"
#include "io/exceptions.h"

namespace {

// Shared by newCipher, encipher and decipher: what a stream seals can be opened by the helpers,
// and the other way round.
const char* const kKey = "000102030405060708090a0b0c0d0e0f";

// Returns a new object on each call, so no two streams share one. The tests hand the pointer to a
// stream's constructor or setCipher and never delete it themselves.
crypto::AESCipher* newCipher() { return new crypto::AESCipher(kKey, crypto::AESCipher::MODE_ECB); }

// Works block by block on a copy. A tail shorter than 16 bytes would stay clear (20 bytes give 16
// enciphered and 4 unchanged), so callers pass multiples of 16 and add any loose bytes afterwards.
std::string encipher(const std::string& plain) {
    crypto::AESCipher c(kKey, crypto::AESCipher::MODE_ECB);
    std::string out = plain;
    // Written as a sum because size() - 16 would wrap around for a string shorter than one block.
    for (size_t i = 0; i + 16 <= out.size(); i += 16) {
        auto* p = reinterpret_cast<uint8_t*>(out.data() + i);
        c.encryptBlock(p, p);
    }
    return out;
}

// In ECB mode each block stands alone, so any run of whole blocks can be opened without those
// before it. The tests rely on this when they decipher only a later part of what was written.
std::string decipher(const std::string& sealed) {
    crypto::AESCipher c(kKey, crypto::AESCipher::MODE_ECB);
    std::string out = sealed;
    for (size_t i = 0; i + 16 <= out.size(); i += 16) {
        auto* p = reinterpret_cast<uint8_t*>(out.data() + i);
        c.decryptBlock(p, p);
    }
    return out;
}

// An input stream that offers its data in the pieces it was given, then
// the end or a failure once everything was read.
class PieceIStream : public io::IStream {
  public:
    std::deque<std::string> pieces;
    bool over = false;  // everything was given
    bool failed = false;
    // Counts the waits passed down, which shows whether the stream above really turned to this
    // one.
    int prepared = 0;
    int closed = 0;

    std::string name() const override { return "Piece"; }
    // An end or a failure also counts as ready: the reader has to call readBegin to learn of it,
    // and would otherwise wait for bytes that never come.
    bool isReady() override { return !pieces.empty() || over || failed; }
    void prepareWait() override { ++prepared; }
    // Queued pieces go first, so the end or failure is raised only when all of them are taken, and
    // again on every later call. One call offers the rest of the front piece and never joins two;
    // 0 means nothing has arrived yet.
    std::size_t readBegin(const char*& data) override {
        if (pieces.empty()) {
            if (over) throw io::EEndOfStream(this, "");
            if (failed) throw error::ESystemError("Socket_IStream: Connection reset by peer");
            return 0;
        }
        data = pieces.front().data() + used_;
        return pieces.front().size() - used_;
    }
    // Needs a queued piece and an n no larger than readBegin offered. Only an exact match with the
    // piece's size drops it and resets the offset, so going past it would leave the piece in place
    // with a wrapped remainder.
    void readCommit(std::size_t n) override {
        used_ += n;
        if (used_ == pieces.front().size()) {
            pieces.pop_front();
            used_ = 0;
        }
    }
    void close() override { ++closed; }
    // With knowsEnd left false this models a stream whose end shows only through the exception
    // from readBegin.
    bool ended() const override { return knowsEnd && pieces.empty() && over; }
    // Whether ended tells the end before readBegin would raise it.
    bool knowsEnd = false;

  private:
    // Offset of the first unread byte within the front piece; it goes back to 0 whenever that
    // piece is dropped.
    std::size_t used_ = 0;
};

// An output stream that lends an area of a chosen size and keeps what was
// committed.
class AreaOStream : public io::OStream {
  public:
    std::size_t areaSize = 4096;
    std::string written;
    std::vector<std::size_t> commits;
    bool ready = true;
    int prepared = 0;

    std::string name() const override { return "Area"; }
    bool isReady() override { return ready; }
    void prepareWait() override { ++prepared; }
    // Wipes the area on each call, so bytes filled in but not committed are gone and cannot turn
    // up in a later commit.
    std::size_t writeBegin(char*& data) override {
        area_.assign(areaSize, '\0');
        data = area_.data();
        return areaSize;
    }
    // Records zero-length commits too, which lets a test tell an empty commit from none at all.
    // The n bytes are taken from the start of the area and must fit in it.
    void writeCommit(std::size_t n) override {
        commits.push_back(n);
        written.append(area_.data(), n);
    }
    void close() override {}

  private:
    std::vector<char> area_;
};

// Makes exactly one commit per call, and so one separately padded unit on an enciphering stream.
// ASSERT_GE returns from this helper only: when the area is too small nothing is written and the
// calling test goes on.
void writeText(io::OStream& out, const std::string& text) {
    char* area = nullptr;
    std::size_t room = out.writeBegin(area);
    ASSERT_GE(room, text.size());
    std::memcpy(area, text.data(), text.size());
    out.writeCommit(text.size());
}

// Does a single round rather than looping to the end: it returns what one readBegin offers,
// possibly nothing, and lets an end or failure pass through as an exception.
std::string readAll(io::IStream& in) {
    std::string got;
    const char* data = nullptr;
    std::size_t n = in.readBegin(data);
    got.append(data, n);
    in.readCommit(n);
    return got;
}

TEST(CryptoOStream, ClearPassesThrough) {
    AreaOStream under;
    under.areaSize = 10;
    io::CryptoOStream out(&under, 0x19);
    EXPECT_EQ(out.name(), "CryptoOStream(Area)");
    char* area = nullptr;
    // Without a cipher the area is offered whole; with one, these 10 bytes would be cut to 0.
    EXPECT_EQ(out.writeBegin(area), 10u);
    std::memcpy(area, "abc", 3);
    out.writeCommit(3);
    EXPECT_EQ(under.written, "abc");
    under.ready = false;
    EXPECT_FALSE(out.isReady());
    out.prepareWait();
    EXPECT_EQ(under.prepared, 1);
}

// The offer is the area rounded down to a multiple of 16, so 40 gives 32 and 10 gives 0. Any
// commit within the offer then still fits after padding, as rounding up to a block cannot pass a
// whole number of blocks.
TEST(CryptoOStream, AreaCutToWholeBlocks) {
    const std::pair<std::size_t, std::size_t> cases[] = {{40, 32}, {10, 0}, {16, 16}, {4096, 4096}};
    for (auto [area, offered] : cases) {
        AreaOStream under;
        under.areaSize = area;
        io::CryptoOStream out(&under, 0x19, newCipher());
        char* p = nullptr;
        EXPECT_EQ(out.writeBegin(p), offered) << area;
    }
}

// Each commit is padded on its own with the pad byte and enciphered.
TEST(CryptoOStream, CommitsArePaddedAndEnciphered) {
    AreaOStream under;
    io::CryptoOStream out(&under, 0x19, newCipher());
    char* p = nullptr;
    out.writeBegin(p);
    out.writeCommit(0);
    // An empty commit travels down as 0 and does not grow into a block of pad bytes.
    EXPECT_EQ(under.commits, std::vector<std::size_t>{0});
    EXPECT_EQ(under.written, "");

    std::string seventeen = "0123456789abcdefg";
    writeText(out, seventeen);
    ASSERT_EQ(under.written.size(), 32u);
    // Shows that the first block was enciphered and not merely copied; the next check covers its
    // content and the padding: 17 bytes fill two blocks, leaving 15 pad bytes.
    EXPECT_NE(under.written.substr(0, 16), seventeen.substr(0, 16));
    EXPECT_EQ(decipher(under.written), seventeen + std::string(15, '\x19'));

    writeText(out, std::string(16, 'x'));  // a whole block gets no pad
    EXPECT_EQ(under.written.size(), 48u);
    EXPECT_EQ(decipher(under.written.substr(32)), std::string(16, 'x'));
}

// Blocks are counted from the switch, not from the start of the stream: the 5 clear bytes stay as
// they were, and the first enciphered block starts at offset 5 with 6 bytes of text and 10 of
// padding.
TEST(CryptoOStream, SwitchesMidLife) {
    AreaOStream under;
    io::CryptoOStream out(&under, 0x19);
    writeText(out, "clear");
    out.setCipher(newCipher());
    EXPECT_TRUE(out.enciphering());
    writeText(out, "secret");
    EXPECT_EQ(under.written.substr(0, 5), "clear");
    EXPECT_EQ(decipher(under.written.substr(5)), "secret" + std::string(10, '\x19'));
}

TEST(CryptoIStream, ClearPassesThrough) {
    PieceIStream under;
    under.pieces = {"hello"};
    io::CryptoIStream in(&under);
    EXPECT_EQ(in.name(), "CryptoIStream(Piece)");
    EXPECT_TRUE(in.isReady());
    EXPECT_EQ(readAll(in), "hello");
    EXPECT_FALSE(in.isReady());
    in.prepareWait();
    EXPECT_EQ(under.prepared, 1);
}

// Bytes arriving five at a time wait in the partial block until a whole
// block is there; only then is the stream ready.
TEST(CryptoIStream, SplitBlocksWaitForTheirRest) {
    PieceIStream under;
    io::CryptoIStream in(&under, newCipher());
    std::string sealed = encipher("0123456789abcdefFEDCBA9876543210");
    EXPECT_EQ(in.handle(), platform::kNullHandle);
    // Runs for offsets 0, 5 and 10, which brings in 15 bytes, one short of a block. Each round
    // must still show the stream not ready and offering 0 bytes.
    for (std::size_t pos = 0; pos < 15; pos += 5) {
        under.pieces.push_back(sealed.substr(pos, 5));
        in.prepareWait();
        EXPECT_FALSE(in.isReady()) << pos;
        const char* data = nullptr;
        EXPECT_EQ(in.readBegin(data), 0u);
    }
    // Brings the total to 20: the first block is complete and readable, and 4 bytes stay behind
    // for the second. The 12 bytes queued later complete that one.
    under.pieces.push_back(sealed.substr(15, 5));
    in.prepareWait();
    ASSERT_TRUE(in.isReady());
    EXPECT_EQ(readAll(in), "0123456789abcdef");
    under.pieces.push_back(sealed.substr(20));
    in.prepareWait();
    EXPECT_EQ(readAll(in), "FEDCBA9876543210");
    // Three waits in the loop and two after it: every one was passed to the stream beneath, since
    // no deciphered bytes were waiting at the time.
    EXPECT_EQ(under.prepared, 5);
}

TEST(CryptoIStream, PartialCommitsAndBufferLimit) {
    PieceIStream under;
    io::CryptoIStream in(&under, newCipher());
    std::string plain;
    for (int i = 0; i < 6000; ++i) plain += char('a' + i % 26);
    // Keeps the text a whole number of blocks, as encipher would leave a tail clear. 6000 is 375
    // blocks, so nothing is cut here, but another count could need it.
    plain.resize(6000 / 16 * 16);
    under.pieces.push_back(encipher(plain));
    in.prepareWait();
    const char* data = nullptr;
    // One wait deciphers no more than the buffer holds, although the single piece beneath has 6000
    // bytes; the rest stays there uncommitted.
    ASSERT_EQ(in.readBegin(data), io::CryptoIStream::kBufferSize);
    EXPECT_EQ(std::string(data, 10), plain.substr(0, 10));
    in.readCommit(10);
    in.prepareWait();  // bytes still waiting: nothing more deciphered
    // Exactly 10 fewer than before: the buffer is refilled only once it has been read empty, so a
    // partial commit just moves the reading position.
    EXPECT_EQ(in.readBegin(data), io::CryptoIStream::kBufferSize - 10);
    in.readCommit(io::CryptoIStream::kBufferSize - 10);
    in.prepareWait();
    EXPECT_EQ(readAll(in), plain.substr(io::CryptoIStream::kBufferSize));
}

TEST(CryptoIStream, EndComesAfterTheDecipheredBytes) {
    PieceIStream under;
    io::CryptoIStream in(&under, newCipher());
    // Two whole blocks and four bytes of a third that never completes.
    under.pieces.push_back(encipher(std::string(32, 'q')) + "abcd");
    under.over = true;
    in.prepareWait();
    EXPECT_TRUE(in.isReady());
    EXPECT_EQ(readAll(in), std::string(32, 'q'));
    in.prepareWait();  // finds the end behind the incomplete block
    EXPECT_TRUE(in.isReady());
    const char* data = nullptr;
    // Two rounds, because the end has to be lasting: a second readBegin must raise it again
    // instead of reporting 0 bytes.
    for (int i = 0; i < 2; ++i) {
        try {
            in.readBegin(data);
            FAIL();
        } catch (const io::EEndOfStream& e) {
            EXPECT_EQ(e.message(), "EOS from CryptoIStream(Piece)");
            // The exception names the stream the caller reads from, not the one beneath that first
            // raised the end.
            EXPECT_EQ(e.selectable(), &in);
        }
    }
    // Closing raises the end as well, yet the stream beneath must have been closed, and only once.
    EXPECT_THROW(in.close(), io::EEndOfStream);
    EXPECT_EQ(under.closed, 1);
}

// Known by the stream beneath, the end is known above it as well, and only
// once the deciphered bytes are read.
TEST(CryptoIStream, AKnownEndIsKnownAboveTheDecipheredBytes) {
    PieceIStream under;
    under.knowsEnd = true;
    io::CryptoIStream in(&under, newCipher());
    under.pieces.push_back(encipher(std::string(16, 'q')));
    under.over = true;
    in.prepareWait();
    // The stream beneath is already drained and knows its end, but 16 deciphered bytes are still
    // unread here, so reporting the end now would lose them.
    EXPECT_FALSE(in.ended());
    EXPECT_EQ(readAll(in), std::string(16, 'q'));
    in.prepareWait();
    EXPECT_TRUE(in.isReady());
    EXPECT_TRUE(in.ended());
    const char* data = nullptr;
    EXPECT_THROW(in.readBegin(data), io::EEndOfStream);
    // Without a cipher the stream beneath answers.
    PieceIStream plain;
    plain.knowsEnd = true;
    // A null cipher means the same as passing none: ended is simply forwarded.
    io::CryptoIStream bare(&plain, nullptr);
    EXPECT_FALSE(bare.ended());
    plain.over = true;
    EXPECT_TRUE(bare.ended());
}

TEST(CryptoIStream, FailureComesAfterTheDecipheredBytes) {
    PieceIStream under;
    io::CryptoIStream in(&under, newCipher());
    under.pieces.push_back(encipher(std::string(16, 'z')));
    under.failed = true;
    in.prepareWait();
    EXPECT_EQ(readAll(in), std::string(16, 'z'));
    const char* data = nullptr;
    // No further prepareWait is needed for the failure to show, and like the end it is raised on
    // each attempt. It keeps its type and text, with the name of this stream put in front.
    for (int i = 0; i < 2; ++i) {
        try {
            in.readBegin(data);
            FAIL();
        } catch (const error::ESystemError& e) {
            EXPECT_EQ(
                e.message(),
                "Input error on CryptoIStream(Piece): Socket_IStream: Connection reset by peer");
        }
    }
}

// The wire carries 37 bytes: 5 clear ones, then 18 bytes of text padded with 14 to fill two
// blocks. The reader gets the padding back too, so the length of the text has to be known by other
// means.
TEST(CryptoStreams, RoundTripWithSwitch) {
    AreaOStream wire;
    io::CryptoOStream out(&wire, 0x19);
    writeText(out, "hello");
    out.setCipher(newCipher());
    writeText(out, "enciphered message");

    PieceIStream under;
    io::CryptoIStream in(&under);
    under.pieces.push_back(wire.written);
    const char* data = nullptr;
    ASSERT_EQ(in.readBegin(data), wire.written.size());
    EXPECT_EQ(std::string(data, 5), "hello");
    // The 32 enciphered bytes must still be uncommitted beneath when the cipher is installed; had
    // they been taken as clear bytes, there would be nothing left to decipher.
    in.readCommit(5);  // the reader takes only the clear part before the switch
    in.setCipher(newCipher());
    in.prepareWait();
    EXPECT_EQ(readAll(in), "enciphered message" + std::string(14, '\x19'));
}

using CryptoStreamDeathTest = testing::Test;

// Each statement runs in a child process, since a broken rule aborts the program. A stream accepts
// one cipher in its life, whether from the constructor or setCipher, and a commit may not exceed
// what was offered.
TEST(CryptoStreamDeathTest, ProgrammingErrorsAbort) {
    EXPECT_DEATH(
        {
            PieceIStream under;
            io::CryptoIStream in(&under, newCipher());
            in.setCipher(newCipher());
        },
        "Assertion failed: Second cipher installed in CryptoIStream");
    EXPECT_DEATH(
        {
            AreaOStream under;
            io::CryptoOStream out(&under, 0x19, newCipher());
            out.setCipher(newCipher());
        },
        "Assertion failed: Second cipher installed in CryptoOStream");
    // One block is deciphered, so 16 bytes are on offer and a commit of 17 is one too many.
    EXPECT_DEATH(
        {
            PieceIStream under;
            under.pieces.push_back(encipher(std::string(16, 'a')));
            io::CryptoIStream in(&under, newCipher());
            in.prepareWait();
            in.readCommit(17);
        },
        "Assertion failed: Overcommit in CryptoIStream");
    // The area of 20 is offered as 16. A commit of 17 would need 32 bytes once padded.
    EXPECT_DEATH(
        {
            AreaOStream under;
            under.areaSize = 20;
            io::CryptoOStream out(&under, 0x19, newCipher());
            char* p = nullptr;
            out.writeBegin(p);
            out.writeCommit(17);  // would pad past the 20-byte area
        },
        "Assertion failed: Overcommit in CryptoOStream");
}

}  // namespace
