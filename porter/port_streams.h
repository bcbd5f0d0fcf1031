// The streams the export document is read from and written to: a plain
// stream (a file the program opened, standard input or output) or a gzip
// file through zlib. The reader takes text up to a delimiter; the writer
// passes text pieces on.
//
// A gzip stream is complete only after it is destroyed (gzclose writes the
// trailer). Reading with gzip passes a file that is not compressed through
// unchanged.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "platform/output_file.h"

namespace porter {

class InStream {
  public:
    virtual ~InStream();
    // Fills line (cleared first) with what stands before the next delimiter;
    // the delimiter is consumed, not stored. At the end the line holds what
    // was left, and every later call gives an empty line. A piece longer
    // than limit raises error::EParseError "Attribute too long" before more
    // of it is held.
    virtual InStream& getline(std::string& line, char delimiter, std::size_t limit) = 0;
    // Whether the last getline met the end of the data rather than its
    // delimiter: the piece it gave is the data's tail, cut wherever the
    // data stopped.
    bool ended() const { return ended_; }
    // Empty, or what made the data stop early (a compressed file's
    // decompressor naming its cut).
    const std::string& endNote() const { return endNote_; }

  protected:
    bool ended_ = false;
    std::string endNote_;
};

class CPPInStream : public InStream {
  public:
    // Borrows the stream.
    explicit CPPInStream(std::istream& in) : in_(&in) {}
    InStream& getline(std::string& line, char delimiter, std::size_t limit) override;

  private:
    std::istream* in_;
};

class GZInStream : public InStream {
  public:
    // gzopen "rb"; error::EFatal "Couldn't open for reading gz-stream: <name>".
    explicit GZInStream(const std::string& fileName);
    ~GZInStream() override;
    GZInStream(const GZInStream&) = delete;
    GZInStream& operator=(const GZInStream&) = delete;

    InStream& getline(std::string& line, char delimiter, std::size_t limit) override;

    static constexpr std::size_t kBlockSize = 16384;

  private:
    gzFile file_;
    // Read from the file, not yet handed out: carry_ from carryStart_ on.
    std::string carry_;
    std::size_t carryStart_ = 0;
};

class OutStream {
  public:
    virtual ~OutStream();
    virtual void write(std::string_view text) = 0;
    // Pushes what is buffered to the file; a failure raises.
    virtual void finish() = 0;
};

class CPPOutStream : public OutStream {
  public:
    explicit CPPOutStream(std::ostream& out) : out_(&out) {}
    // A stream that went bad raises error::EFatal "Error writing export".
    void write(std::string_view text) override;
    void finish() override;

  private:
    std::ostream* out_;
};

// A file the program created, written through its descriptor in blocks.
class FileOutStream : public OutStream {
  public:
    // Owns the descriptor; fileName names it in the errors.
    FileOutStream(int descriptor, std::string fileName);
    ~FileOutStream() override;
    FileOutStream(const FileOutStream&) = delete;
    FileOutStream& operator=(const FileOutStream&) = delete;

    // A failed write raises error::EFatal "Error writing <name>: <system
    // text>".
    void write(std::string_view text) override;
    void finish() override;

  private:
    void flush();

    int descriptor_;
    std::string name_;
    std::string buffer_;
};

class GZOutStream : public OutStream {
  public:
    // Writes through the descriptor, which it then owns; fileName names it
    // in the errors. error::EFatal "Couldn't open for writing gz-stream:
    // <name>".
    GZOutStream(int descriptor, const std::string& fileName);
    ~GZOutStream() override;
    GZOutStream(const GZOutStream&) = delete;
    GZOutStream& operator=(const GZOutStream&) = delete;

    // Fewer bytes taken than given: error::EFatal "Error reading gz-stream:
    // " + zlib's text.
    void write(std::string_view text) override;
    // Closes the file, trailer included; a failure raises as write does.
    void finish() override;

  private:
    gzFile file_;
    std::string name_;
};

// The input of kelvun-importer: with gzip a GZInStream on the file (gzip
// without a file: error::EFatal "Error: when using -z flag you must also use
// the -f flag."), else with a file a plain stream on it ("Error opening:
// <name>: <system text>"), else standard input.
class DocumentInput {
  public:
    DocumentInput(const std::string& fileName, bool gzip, std::istream& standardInput);
    ~DocumentInput();
    InStream& stream() { return *stream_; }

  private:
    std::unique_ptr<std::istream> file_;
    std::unique_ptr<InStream> stream_;
};

// The output of kelvun-exporter, the same choice. A file is written as a
// new file of mode 0600 beside the name and takes the name when finished,
// replacing a file there (whatever its mode); a symbolic link or a FIFO
// under the name is refused. An output never finished leaves nothing.
class DocumentOutput {
  public:
    DocumentOutput(const std::string& fileName, bool gzip, std::ostream& standardOutput);
    ~DocumentOutput();
    OutStream& stream() { return *stream_; }
    // Flushes, closes and puts the file in place; what failed raises. The
    // document is whole only after this returned.
    void finish();

  private:
    std::unique_ptr<OutStream> stream_;
    // The file written, until it has the name.
    platform::ReplacementFile file_;
};

// Removes the file a DocumentOutput is writing, if any: what a handler of
// a signal that ends the program does, so that a stopped export leaves
// nothing. Safe to call in a signal handler.
void removeOutputInWriting() noexcept;

}  // namespace porter
