// The MIME reader: a byte stream into the header fields and bodies of
// cgi/mime_body.h. Lenient about line ends (CR LF or a lone LF end a header
// line, a lone CR also ends a line while looking for a boundary), strict about
// field names. Every problem raises error::EParseError whose message ends
// with the position where the reader noticed it, "line L column C": L counts
// line feeds read so far, C the bytes since the last one. A byte pushed back
// and read again counts again; a read at the end of the stream counts
// nothing.
//
// Nested multipart bodies are read by a reader of their own over the part's
// decoded content, so positions in their errors count from that content's
// start; nesting is bounded (kMaxNesting) since the input comes from outside.
// A reader may bound the content of one part (and the preamble) as it reads
// it, so that a huge part is refused before it is held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cgi/mime_body.h"

namespace mime {

using HeaderFields = std::vector<std::unique_ptr<HeaderField>>;

// Multipart bodies inside multipart bodies, the outermost counted as 1.
inline constexpr int kMaxNesting = 16;

class Parser {
  public:
    // depth: the nesting level of the multipart body this reader reads.
    explicit Parser(std::istream& stream, int depth = 1) : stream_(stream), depth_(depth) {}
    // The same, with the bound on one part's content as it stands in the
    // stream (before its transfer coding is undone); nested readers keep it.
    Parser(std::istream& stream, int depth, std::size_t maxPartBytes)
        : stream_(stream), depth_(depth), maxPartBytes_(maxPartBytes) {}

    // One field, name lower-cased; folded lines are joined, at most 1024 line
    // ends (CR LF counts twice) per field.
    std::unique_ptr<BodyHeaderField> readHeaderField();
    // The header block up to its empty line, in input order; Content-Type,
    // Content-Transfer-Encoding and Content-Disposition typed.
    HeaderFields readHeaders();
    // Appends the lines before the next delimiter line ("--" boundary, blanks
    // and tabs around it allowed) to out, each with its own line end; true
    // when the delimiter ended them, false for the close delimiter. Lines of
    // more than the reader's bound fail "A part of more than N bytes"; the
    // delimiter line counts too while it is read, up to its own length.
    bool readUntilBoundary(std::string& out, const std::string& boundary);
    // Every remaining byte.
    std::unique_ptr<StringBody> readStringBody();
    // One part with its headers, and the flag of readUntilBoundary.
    std::pair<std::unique_ptr<Body>, bool> readPart(const std::string& boundary);
    std::unique_ptr<MultipartBody> readMultipart(const std::string& boundary,
                                                 const std::string& subtype);
    // The same read, each part handed over as soon as it is read and then
    // forgotten, the preamble dropped: a reader that wants a little of each
    // part keeps that, not every part whole until the last is in.
    using PartSink = std::function<void(std::unique_ptr<Body>)>;
    void readMultipart(const std::string& boundary, const std::string& subtype,
                       const PartSink& onPart);

    // "line " + line + " column " + column.
    std::string position() const;

    // Byte access for the value readers of this file.
    // The next byte; at the end of the stream the previous byte again, with
    // atEnd() true.
    char get();
    void pushBack(char c) {
        pushed_ = true;
        pushedByte_ = c;
    }
    bool atEnd() const { return atEnd_; }
    // Whether a byte is left to read.
    bool more();

  private:
    // Parts up to the close delimiter, each handed over as it is read.
    void readParts(const std::string& boundary, const PartSink& onPart);

    std::istream& stream_;
    int depth_;
    std::size_t maxPartBytes_ = SIZE_MAX;
    int32_t line_ = 0;
    int32_t column_ = 0;
    char last_ = 0;
    bool atEnd_ = false;
    bool pushed_ = false;
    char pushedByte_ = 0;
};

// Typed fields made from a raw field, which stays as it was.
std::unique_ptr<ContentTypeHeaderField> makeContentTypeField(const BodyHeaderField& field);
std::unique_ptr<ContentTransferEncodingHeaderField> makeTransferEncodingField(
    const BodyHeaderField& field);
std::unique_ptr<ParameterHeaderField> makeDispositionField(const BodyHeaderField& field);

// name=value pairs separated by semicolons, names and values trimmed of
// blanks and tabs, double quotes stripped from both ends of a value (they
// protect nothing); a later pair of a name replaces an earlier one.
std::map<std::string, std::string> readParameters(Parser& reader);

// The first Content-Type field's type and subtype, else text/plain; the first
// Content-Transfer-Encoding field's code, else 7bit.
std::pair<MediaType, std::string> findContentType(const HeaderFields& fields);
TransferEncoding findTransferEncoding(const HeaderFields& fields);

// Lenient decoders: base64 skips bytes outside its alphabet and stops at
// "="; quoted-printable keeps what it cannot decode.
std::string decodeBase64(const std::string& text);
std::string decodeQuotedPrintable(const std::string& text);

}  // namespace mime
