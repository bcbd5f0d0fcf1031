// The object pass of kelvun-importer: the object elements of an export
// document, depth-first, matched with existing objects (same class and
// display name under the same parent) and updated, or created; references
// between objects held back until every new id is known and written by the
// repair pass; MIB objects and the MIB link of SNMP checks found by OID in
// the importing server; time-series elements sent in puts of a bounded size
// while they are read.
//
// Display names and OIDs from the document enter query texts only as
// quoted literals; class names only when they are plain identifiers.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "cgi/comquery.h"
#include "cgi/query_requests.h"
#include "porter/port_streams.h"
#include "porter/xml_import.h"
#include "protocol/messages_object.h"

namespace porter {

// Class name to flag: a class is a member when present with the flag set.
using ClassSet = std::map<std::string, bool>;

// Ends the program at once with the code, after its reason was printed.
struct ImportExit {
    int code;
};

// The object pass stopped at an error already reported where it struck:
// the elements still open end with it, without a word each.
struct ImportStopped {};

// The link to the front end failed (the socket layer's error, its text):
// nothing more can be sent, so the run ends with it at once, past every
// handler that would go on with the document.
struct ConnectionLost {
    std::string text;
};

// The type and value texts of the listing of an object that could not be
// verified; secret values print as "***".
std::string typeText(uint32_t type);
std::string valueText(const protocol::Property& property);

class Importer {
  public:
    Importer(comquery::Session& session, XMLImport& reader, InStream& in, std::ostream& err);

    ClassSet skipUpdate;  // E: existing objects left as they are, with their subtree
    ClassSet keep;        // R: existing objects written back unchanged
    ClassSet skipCreate;  // N: new objects not created, with their subtree

    // Called right after the element's opening tag. The kind of the last tag
    // read: 1 when the element's end tag was read; 5 for a malformed
    // time-series element. An object the server refuses to create or
    // update is refused with its line; one not created is skipped with its
    // children.
    // Raises ConnectionLost when the link to the front end fails.
    int32_t importObject(const std::string& parentId);
    // The outermost element, mapped onto the import domain.
    int32_t importRootObject(const std::string& importDomainId);

    // Makes sure the MIB root object "iso" exists.
    void createMibRoot();
    // Writes the references held back for the old id, now that its new id
    // is known.
    void repairReferences(const std::string& oldId, const std::string& newId);
    void reportUnrepaired();
    // The repair pass over the whole id map, in ascending order of old id.
    void repairAll();

    // Reads up to and including the end tag of the element whose opening
    // tag was read last: 1, or 5 when a declaration came first.
    int32_t skipElement();
    // The same for an element of which some tags were read already.
    void skipRest();

    const std::map<std::string, std::string>& idMap() const { return ids_; }
    // What the pass made before it stopped: "N objects (C created, U
    // updated) and M rows imported before the error: first <object>, last
    // <object>", or that nothing was.
    std::string madeText() const;
    // Whether a time-series put, a row or an object was refused or an
    // element's children failed (reported where it struck): the run then
    // ends with a failure.
    bool failed() const { return failed_; }

  private:
    using Properties = std::map<std::string, protocol::Property>;

    // The reader's operations; what they refuse raises DocumentError with
    // the line, a row refused for what it says RowRefused.
    int32_t nextTag();
    bool readValue(protocol::Property& property);
    void readRow(IntervalList& rows, int32_t dataType);
    [[noreturn]] void documentError(const error::Exception& e) const;
    // Refuses an element whose old id an earlier one has, with both lines;
    // the element is skipped. False when it is refused.
    bool claimId(const std::string& className, const std::string& oldId);
    // Whether the object holds the series, as the server answers a read of
    // it; a refused read: the put's own answer tells.
    bool holdsSeries(const std::string& id, const std::string& series);
    void refuseLine(const std::string& what, int64_t line, const std::string& why);
    void counted(const std::string& className, const std::string& displayName,
                 const std::string& id, bool created);

    void readProperties(Properties& properties, std::string& displayName, const std::string& oldId);
    // False when the element is not to be imported (its rest was skipped).
    bool lookupCheckMib(const std::string& className, Properties& properties,
                        const std::string& displayName);
    void mibAdvice(const std::string& oid, const char* lastLine);
    // Refuses the tag read last, standing where only the end tag of an
    // element of the class may: DocumentError "<Data> at line N is no
    // child of a Check".
    [[noreturn]] void misplaced(const std::string& className) const;
    int32_t importStatistics(const std::string& parentId);
    // The object's name and new id, as the console names it.
    std::string objectText(const std::string& id) const;
    bool member(const ClassSet& set, const std::string& className) const;
    // The child elements while an object element opens; errors are
    // reported with the element's old id.
    void importChildren(const std::string& parentId, const std::string& oldId, bool root);
    // Whether the server keeps the password digests of this session as
    // they are (the transfer user); asked once.
    bool transferSession();
    // Takes a password digest out of the list unless this is the transfer
    // user's session, saying so.
    void dropForeignDigest(tqlquery::PropertyList& list, const std::string& className,
                           const std::string& displayName);

    comquery::Session& session_;
    XMLImport& reader_;
    InStream& in_;
    std::ostream& err_;
    std::map<std::string, std::string> ids_;
    // The display name of each object made or updated, by its new id.
    std::map<std::string, std::string> names_;
    // Referenced old id -> referring old id -> property name.
    std::map<std::string, std::map<std::string, std::string>> pending_;
    bool failed_ = false;
    std::optional<bool> transfer_;
    // The class, display name and line of the element of each old id read.
    struct Claim {
        std::string className;
        std::string displayName;
        int64_t line = 0;
    };
    std::map<std::string, Claim> claims_;
    // Objects created or updated and rows the server took, the first and
    // the last object as the console names them.
    std::size_t objectsCreated_ = 0;
    std::size_t objectsUpdated_ = 0;
    std::size_t rowsMade_ = 0;
    std::string firstMade_, lastMade_;
};

}  // namespace porter
