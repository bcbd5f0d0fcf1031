// Stream adapters that let a connection switch to encryption in the middle
// of its life. Both start transparent: every operation goes straight to the
// underlying stream. Once a block cipher is installed (once, for good), the
// output adapter enciphers everything written, block by block and in place
// in the underlying stream's own area, and the input adapter deciphers whole
// blocks as they arrive.
//
// Output: every commit is padded on its own to a whole number of blocks with
// the pad byte (0x19 on client-protocol connections); the receiving reader
// skips pad bytes, the input adapter does not remove them.
//
// Input: deciphering happens in prepareWait, from what the underlying stream
// already holds, into a 4096-byte buffer; a block split across reads waits in
// a one-block buffer for its rest. With a cipher the adapter has no wait
// handle of its own: the underlying stream's transfer in flight keeps its
// descriptor watched by every wait of the thread, and the next prepareWait
// deciphers what arrived. The end or a failure of the underlying input is
// raised only after every deciphered byte was delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "io/stream.h"
#include "tql/aes.h"

namespace io {

class CryptoOStream : public OStream {
  public:
    // The underlying stream is not owned; the cipher (may be null) is.
    CryptoOStream(OStream* underlying, char padByte, crypto::BlockCipher* cipher = nullptr);
    ~CryptoOStream() override;

    // Installs the cipher and takes ownership; a stream takes one cipher in
    // its life ("Second cipher installed in CryptoOStream" ends the process).
    void setCipher(crypto::BlockCipher* cipher);
    bool enciphering() const { return cipher_ != nullptr; }

    // With a cipher: the underlying area, its size cut down to whole blocks.
    std::size_t writeBegin(char*& data) override;
    // With a cipher: pads n up to whole blocks, enciphers them in place and
    // commits them to the underlying stream.
    void writeCommit(std::size_t n) override;
    void close() override;

    std::string name() const override;
    platform::Handle handle() const override;
    bool isReady() override;
    bool ignoreSignal() override;
    void prepareWait() override;
    bool getDeadline(utime& out) const override;

  private:
    std::unique_ptr<crypto::BlockCipher> cipher_;
    char* area_ = nullptr;
    std::size_t offered_ = 0;  // size of the area last handed out
    OStream* underlying_;
    char padByte_;
};

class CryptoIStream : public IStream {
  public:
    static constexpr std::size_t kBufferSize = 4096;

    CryptoIStream(IStream* underlying, crypto::BlockCipher* cipher = nullptr);
    ~CryptoIStream() override;

    // Installs the cipher and takes ownership; a second one ends the process
    // ("Second cipher installed in CryptoIStream").
    void setCipher(crypto::BlockCipher* cipher);
    bool enciphering() const { return cipher_ != nullptr; }

    // With a cipher: the deciphered bytes (0 when none yet); never reads the
    // underlying stream. On an empty buffer a recorded end raises
    // EEndOfStream, a recorded failure error::ESystemError "Input error on
    // <name>: <text>", again at every later call.
    std::size_t readBegin(const char*& data) override;
    void readCommit(std::size_t n) override;
    void close() override;
    bool ended() const override;

    std::string name() const override;
    platform::Handle handle() const override;
    bool isReady() override;
    bool ignoreSignal() override;
    void prepareWait() override;
    bool getDeadline(utime& out) const override;

  private:
    void fill();
    void raisePending();

    std::unique_ptr<crypto::BlockCipher> cipher_;
    char buffer_[kBufferSize];
    std::size_t readPos_ = 0, dataEnd_ = 0;  // deciphered, unread: [readPos_, dataEnd_)
    std::unique_ptr<uint8_t[]> partialBlock_;
    std::size_t partialCount_ = 0;
    IStream* underlying_;
    bool endPending_ = false;
    bool errorPending_ = false;
    std::string errorText_;
};

}  // namespace io
