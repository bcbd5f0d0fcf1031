// query.cgi: a machine client posts a small XML document naming domains,
// nodes and checks; the answer is an XML document with their ids, labels
// and current status. One request per run.
//
// The request language: elements domain and node (attributes id, name;
// any sequence of domain, node and check inside) and check (id, or name as
// a "^" path of sibling names with backslash escapes; no content). The
// whole body is one element sequence, translated into one select whose
// alternatives all end at the ScoreInfo of a matching check.
#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace comquery {
class Session;
}
namespace tqlquery {
class Object;
}

namespace querycgi {

// Bodies beyond this are refused before they are read, and elements nested
// deeper than kMaxNesting are refused while translating: a request is a few
// lines, and the translation recurses per level.
inline constexpr std::size_t kMaxBody = 16u * 1024 * 1024;
inline constexpr int kMaxNesting = 64;
// What one request may ask of the database: each element becomes many times
// its own text in the select, so the elements and the select's text are
// bounded too ("Request asks for too much").
inline constexpr std::size_t kMaxElements = 1000;
inline constexpr std::size_t kMaxQueryText = 1024 * 1024;
// One tag name, attribute name or value: refused as it grows past this, so
// that a body of one huge name is never held, nor copied into the select
// (a check's name stands there up to four times: one of this size already
// fills the select's bound).
inline constexpr std::size_t kMaxFieldBytes = 256 * 1024;

struct XmlTag {
    bool start = false;
    bool end = false;
    std::string name;
    std::map<std::string, std::string> attributes;
};

// Reads tags one at a time from a stream. The character after every tag is
// read ahead, so a body must carry a byte (a line break) after its last ">".
// Only white space may stand between tags; no declaration, comment or
// character data. Failures are error::EParseError.
class XmlTagReader {
  public:
    explicit XmlTagReader(std::istream& in);

    void readTag();
    const XmlTag& tag() const { return tag_; }
    // The current tag, moved out: the reader's is cleared until the next
    // readTag().
    XmlTag takeTag();

  private:
    void advance();
    char takeChar();
    // Appends takeChar() to text, refused once text holds kMaxFieldBytes.
    void takeInto(std::string& text);
    void skipSpace();
    bool isNameChar() const;

    std::istream& in_;
    int lookahead_ = 0;
    bool atEnd_ = false;
    XmlTag tag_;
    std::size_t starts_ = 0;  // start tags read
};

// The condition "{id = …, name = …}" of the tag's attributes, or the empty
// text when it has neither. An id that is not well-formed (tqlquery::idLiteral) raises
// error::EParseError "Malformed object id: …".
std::string whereClause(const XmlTag& tag);

// The query text of the elements that start at the reader's current tag;
// the empty text when that tag is none of domain, node and check.
std::string translateElements(XmlTagReader& reader, int depth = 0);

// The query text of a whole body.
std::string parseQuery(std::istream& in);

// Exactly CONTENT_LENGTH bytes of the stream (never up to its end), read a
// block at a time as the reader asks: the body is never held whole beside
// what is read from it. A missing or non-numeric length reads the empty
// body, a length beyond kMaxBody raises error::EParseError "Request body
// too large" when it is made.
class RequestBody final : public std::streambuf {
  public:
    RequestBody(std::istream& in, const char* contentLength);
    // Reads and drops what is left: the program takes its whole input,
    // read or refused.
    void drain();

  protected:
    int_type underflow() override;

  private:
    std::streambuf& source_;
    std::size_t remaining_ = 0;
    char buffer_[65536];
};

// Streams elements: two blanks per open level, "\r\n" line ends, an element
// without children as one line ending in "/>", attribute values escaped.
// An element ended by a passing exception writes nothing more, so a failed
// answer stops where it failed.
class XmlWriter {
  public:
    explicit XmlWriter(std::ostream& out) : out_(out) {}

    class Element {
      public:
        Element(XmlWriter& writer, std::string name);
        ~Element();
        Element(const Element&) = delete;
        Element& operator=(const Element&) = delete;

        void attribute(const std::string& name, const std::string& value);

      private:
        XmlWriter& writer_;
        std::string name_;
        bool attributesOpen_ = true;
        int uncaught_;
    };

  private:
    void indent(std::size_t levels);

    std::ostream& out_;
    std::vector<Element*> stack_;
};

// The text of an enumeration value; a type or value the server's table
// lacks raises metainfo::EMetaInfo.
std::string enum_value_name(unsigned type, int value, comquery::Session& session);

// One result object and what lies below it. Domains and nodes become
// elements that hold their children; check groups only lengthen the path;
// a check or accumulation with a ScoreInfo child becomes one check element,
// its accumulations following as siblings. Any other class raises
// error::EFatal "Unhandled class: …".
void writeAnswerElement(XmlWriter& writer, const tqlquery::Object& object,
                        std::vector<std::string>& path, comquery::Session& session);

// Steps after the body was read: the header, the declaration, the select
// from the session's root, the answer; a failure on the way appends
// "Exception: …" and "Query was: …" after what was written.
void answerQuery(comquery::Session& session, const std::string& query, std::ostream& out);

// The whole run; its exit code.
int query_main();

}  // namespace querycgi
