// The reader of the export document: a tokenizer that reads one tag at a
// time and turns the two kinds of leaf tag into values, a Property tag into
// a protocol::Property and a Data row into a time-series interval. It builds
// no tree; the importer calls it in document order and decides what each
// tag means there.
//
// What a document can make the reader hold is bounded: a tag of at most
// kMaxTagLength bytes, an attribute value of at most kMaxAttributeLength
// decoded bytes ("Attribute too long") and kMaxNesting open elements
// ("Document nesting too deep"), both error::EParseError, raised before
// anything is built from that tag.
//
// The reader counts the lines it passed, so that what it refuses can be
// found in the document: line() is the line of the last tag's "<".
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "porter/port_streams.h"
#include "porter/xml_format.h"
#include "protocol/ber_owned.h"
#include "protocol/messages_data.h"
#include "protocol/messages_object.h"

namespace porter {

using IntervalList = std::list<protocol::Owned<protocol::DataInterval>>;
// Old object id (of the exporting server) to the new one.
using IdMap = std::map<std::string, std::string>;

// The document cannot be read on: it ended inside an open element, or a
// tag or value of it was refused. The text names the line.
class DocumentError : public error::EFatal {
  public:
    using error::EFatal::EFatal;
};

// One Data row refused for what it says, not for how it is written: the
// rows after it can still be read.
class RowRefused : public error::ERange {
  public:
    using error::ERange::ERange;
};

enum TagKind : int32_t {
    kTagOpen = 0,
    kTagClose = 1,
    kTagProperty = 2,
    kTagMeta = 3,
    kTagData = 4,
    kTagDeclaration = 5,
};

class ImportBase : public PortBase {
  public:
    using PortBase::PortBase;

    [[nodiscard]] virtual std::unique_ptr<ImportBase> newNode(int32_t kind) const = 0;
    virtual int32_t readTag(InStream& in) = 0;
    virtual bool readPropertyValue(protocol::Property& property, const IdMap& ids) = 0;
    virtual void readDataRow(IntervalList& intervals, int32_t dataType) = 0;
};

class XMLImport : public ImportBase {
  public:
    explicit XMLImport(int32_t kind) : ImportBase(kind) {}

    std::unique_ptr<ImportBase> newNode(int32_t kind) const override;
    // The kind of the next tag; the table and element kind describe it.
    // Errors: "Malformed xml tag (type N)", "Unknown XML tag '<name>' read",
    // "To many attributes for tag : <name>" (error::EFatal), the attribute
    // errors of str2attrib and xmlUnescape, and the bounds above. Data
    // that end while an element is open raise DocumentError "the document
    // ends inside <name> at line N", the innermost open element named;
    // outside every element "the document is empty", "the document ends
    // inside its XML declaration at line N", "... after its XML
    // declaration at line N" and "... inside <Meta> at line N" (the tag
    // cut short).
    int32_t readTag(InStream& in) override;
    // The current Property tag as a property. True when the value is final;
    // false when it holds old object ids (an Object not in ids, an
    // ObjectSet) or none at all (an Action). An unknown type word raises
    // error::EFatal "Got unknown property type".
    bool readPropertyValue(protocol::Property& property, const IdMap& ids) override;
    // Appends the interval of the current Data tag. A missing attribute
    // raises error::EFatal "Couln't find needed attribute '<name>' in data
    // row"; a type other than 2..6 "Unsupported data type for row, during
    // import". A row whose end lies before its start raises RowRefused "End
    // before Begin", after every other check of the row.
    void readDataRow(IntervalList& intervals, int32_t dataType) override;

    // After the outermost element's end: reads the data to their end.
    // Anything but blanks raises DocumentError "content after the
    // outermost element at line N"; a stream that stopped short of its
    // proper end (a gzip file cut or damaged) "the document's file ends
    // damaged after line N (<the decompressor's text>)".
    void readEnd(InStream& in);

    int32_t tagKind() const { return tagKind_; }
    // Elements opened and not yet closed.
    int openElements() const { return static_cast<int>(open_.size()); }
    // The line of the last tag's "<" (of the end of the data, when none
    // came), counted from 1.
    int64_t line() const { return line_; }

  private:
    void parseAttributes(const std::string& piece, std::size_t pos, std::string_view name);
    // The data stopped inside the piece just read (its "<" at open):
    // raises DocumentError naming where, unless the piece is what past the
    // end of the outermost element it always was.
    void endOfData(const InStream& in, std::size_t open) const;
    std::string attribute(uint32_t number) const;
    const std::string& required(uint32_t number) const;

    int32_t tagKind_ = kTagDeclaration;
    // The names of the elements open, the innermost last.
    std::vector<std::string> open_;
    // Line ends passed so far.
    int64_t lines_ = 0;
    int64_t line_ = 1;
    // Whether the data read so far end in a line end.
    bool atLineStart_ = true;
    // The name of the last tag read whole; empty before the first.
    std::string lastTag_;
    std::string piece_;
};

}  // namespace porter
