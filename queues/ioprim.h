// The buffered reader and writer of event-stream primitives over one input
// and one output byte stream. Bytes go straight into the output stream's
// lent buffer and come straight out of the input stream's lent buffer; no
// event is assembled in memory first.
//
// All numbers are little-endian. A fixed-width primitive (4 or 8 bytes)
// never straddles two output areas; on input any read may straddle areas.
// A read area is committed the moment its last byte is taken (with the
// sibling messenger that releases the sender's block); a write area is
// committed when it is full or on flush.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace io {
class IStream;
class OStream;
}  // namespace io

namespace protocol {

// What a writer does while its output has no room. The default waits for
// the output alone; a process whose peers may be waiting for it in turn
// reads and sets aside what they sent meanwhile, so that two writers never
// wait on each other's full areas.
class RoomWait {
  public:
    virtual ~RoomWait() = default;
    // Returns once output is ready (it has room, or it failed).
    virtual void waitForRoom(io::OStream* output) = 0;
};

class ioprim {
  public:
    // The largest string or container accepted from a pipe; a messenger
    // stream sets the pool's size instead.
    static constexpr std::size_t kDefaultReadLimit = 16u << 20;

    ioprim(io::IStream* input, io::OStream* output);
    ioprim(const ioprim&) = delete;
    ioprim& operator=(const ioprim&) = delete;
    virtual ~ioprim();

    // Appends n bytes (4 or 8) that must lie in one write area.
    void writePrimitive(std::size_t n, const void* bytes);
    // Appends n bytes of any length over as many write areas as needed.
    void writeBytes(std::size_t n, const void* bytes);
    // Hands the written bytes to the output stream and waits until it has
    // taken them; with nothing written it does nothing.
    void flush();

    // Takes n bytes of any length from the input stream, waiting for them
    // (the bytes set aside first).
    void readBytes(std::size_t n, void* out);
    // Moves what the input holds now into memory without waiting: what is
    // left of the area taken last or, when none is left, the stream's next
    // area. The area is released, so that its sender may use the room
    // again; later reads take the moved bytes first. The bytes moved: 0
    // when the stream has nothing (or only its end, which stays there).
    std::size_t setAsideInput();
    // Bytes set aside and not read yet.
    std::size_t inputAside() const { return aside_.size() - asideAt_; }
    // Takes the next readable area of the input stream.
    void fill();

    uint32_t readUint32();
    uint64_t readUint64();
    std::string readString();
    void writeUint32(uint32_t v);
    void writeUint64(uint64_t v);
    void writeString(const std::string& s);

    // Bound on one string length or container count read from the input;
    // beyond it the read is an error::EParseError.
    std::size_t readLimit() const { return readLimit_; }
    void setReadLimit(std::size_t limit) { readLimit_ = limit; }
    // Raises error::EParseError unless count elements of at least
    // elementBytes each fit within the read limit.
    void checkCount(uint64_t count, std::size_t elementBytes, const char* what) const;

    io::IStream* input() const { return input_; }
    io::OStream* output() const { return output_; }
    // The wait for room in the output; null: the plain wait.
    void setRoomWait(RoomWait* wait) { roomWait_ = wait; }

    // The type and dest of the last event read through this object, for the
    // failure text of the next one.
    int32_t lastTypeRead() const { return lastType_; }
    int32_t lastDestRead() const { return lastDest_; }
    void setLastRead(int32_t type, int32_t dest) {
        lastType_ = type;
        lastDest_ = dest;
    }

    // Set once an event on the input could not be decoded: the stream has
    // no lengths to find the next event by, so it is never read again.
    bool inputDropped() const { return inputDropped_; }
    void dropInput() { inputDropped_ = true; }
    // Takes and throws away every byte the input holds now, without
    // waiting, so that a dropped sender's bytes are released rather than
    // left to fill its buffers. The end of the input propagates as
    // io::EEndOfStream.
    void discardReadable();
    // Forgets a dropped input and any area half read: the next byte starts
    // a new stream (a new sender behind the same input).
    void resumeInput();

  private:
    void openWriteArea();
    void waitForOutput();

    char* writeArea_ = nullptr;
    std::size_t writeSize_ = 0;
    std::size_t written_ = 0;
    std::string aside_;
    std::size_t asideAt_ = 0;
    const char* readArea_ = nullptr;
    std::size_t readCount_ = 0;
    std::size_t consumed_ = 0;
    io::IStream* input_;
    io::OStream* output_;
    RoomWait* roomWait_ = nullptr;
    std::size_t readLimit_ = kDefaultReadLimit;
    int32_t lastType_ = 0;
    int32_t lastDest_ = 0;
    bool inputDropped_ = false;
};

}  // namespace protocol

// The event codec's name for the primitive reader and writer.
using fdio = protocol::ioprim;
