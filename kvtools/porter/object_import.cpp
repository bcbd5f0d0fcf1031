#include "kvtools/porter/object_import.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "cgi/data_queries.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "common/errors.h"
#include "common/identifiers.h"
#include "common/numbers.h"
#include "common/secrets.h"
#include "kvtools/porter/porting_requests.h"
#include "porter/base64.h"
#include "tql/value_codec.h"

namespace porter {

namespace {

constexpr uint32_t kEnumerationBit = 0x10000;
constexpr uint32_t kComputedBit = 0x80000;
constexpr uint32_t kInheritBit = 0x80000000u;
// Set by the server on a property the session may not change.
constexpr uint32_t kReadOnlyBit = 0x100000;

struct Release {
    void operator()(comquery::Request* request) const { request->release(); }
};
template <typename R>
using Handle = std::unique_ptr<R, Release>;

bool isComputed(const protocol::Property& p) { return (p.type & kComputedBit) != 0; }

// The text of a String, Object or OID property; empty for anything else.
std::string textOf(const protocol::Property& p) {
    const uint32_t code = tql::typeCode(p.type);
    if ((code != 6 && code != 7 && code != 15) || tql::holdsNull(p)) return {};
    std::string text;
    tql::decode(p, code, text);
    return text;
}

// A class name enters a query text as it is: only a plain identifier may.
const std::string& checkedClass(const std::string& name) {
    if (name.empty() ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
            std::string::npos)
        throw error::EFatal("Malformed class name: " + name);
    return name;
}

bool isSecretName(const std::string& name) {
    for (const secrets::Property& p : secrets::kProperties)
        if (p.name == name) return true;
    return false;
}

// Sends the request and waits for its answer; its status.
int32_t exchange(comquery::Session& session, comquery::Request& request) {
    try {
        session.send(request);
        return awaitRequest(session, request);
    } catch (const error::ESystemError& e) {
        throw ConnectionLost{e.toString()};
    }
}

Handle<tqlquery::Select> runSelect(comquery::Session& session, const std::string& root,
                                   const std::string& query) {
    Handle<tqlquery::Select> select(new tqlquery::Select(root, query, 0));
    exchange(session, *select);
    return select;
}

// The deepest entry of a path select: the first child, again and again;
// null when the start has no entry or no child matched.
const tqlquery::Object* deepest(const tqlquery::Select& select, const std::string& start) {
    const tqlquery::Object* entry = select.find_result_opt(start);
    if (entry == nullptr || entry->children().empty()) return nullptr;
    while (!entry->children().empty()) entry = entry->children().front().get();
    return entry;
}

// What makes a stored row the same as one of a document: an interval's
// begin and end, an incident's time and text. A record of an older form is
// never taken for a stored one.
using RowKey = std::tuple<int64_t, int64_t, std::string>;
std::optional<RowKey> rowKey(const protocol::DataInterval& interval) {
    const protocol::BerValue* record = interval.data.get();
    if (const auto* i = dynamic_cast<const protocol::DataIntervalIncident*>(record))
        return RowKey{i->time, i->time, i->text};
    if (const auto* s = dynamic_cast<const protocol::DataIntervalSawtooth*>(record))
        return RowKey{s->start, s->end, {}};
    if (const auto* e = dynamic_cast<const protocol::DataIntervalEnum*>(record))
        return RowKey{e->start, e->end, {}};
    if (const auto* c = dynamic_cast<const protocol::DataIntervalContinuous*>(record))
        return RowKey{c->start, c->end, {}};
    return std::nullopt;
}

tqlquery::PropertyList withoutComputed(const std::map<std::string, protocol::Property>& from) {
    tqlquery::PropertyList list;
    for (const auto& [name, p] : from)
        if (!isComputed(p)) list.push_back(p);
    return list;
}

}  // namespace

std::string typeText(uint32_t type) {
    static const char* const kNames[] = {
        nullptr,  "Boolean", "Unsigned Integer", "Signed Integer", "Real", "Date",
        "String", "Object",  "Object Set",       "Action",         "Index"};
    std::string text;
    if ((type & 0x20000) != 0) text = "Const ";
    const uint32_t code = type & 0xFFFF;
    if ((type & kEnumerationBit) != 0)
        text += "Enumeration(" + std::to_string(code) + ")";
    else if (code >= 1 && code <= 10)
        text += kNames[code];
    else if (code == 15)
        text += "SNMP OID";
    else if (code == 18)
        text += "BigNum";
    else
        text += "(Unknown type)";
    if ((type & 0x40000) != 0) text += " Null";
    return text;
}

std::string valueText(const protocol::Property& p) {
    if (isSecretName(p.name)) return std::string(secrets::kMask);
    if (tql::holdsNull(p)) return "Null";
    const uint32_t code = tql::typeCode(p.type);
    if ((code & kEnumerationBit) != 0) {
        uint32_t value = 0;
        tql::decode(p, code, value);
        return "Enumeration(" + std::to_string(value) + ")";
    }
    switch (code) {
        case 1: {
            bool value = false;
            tql::decode(p, code, value);
            return value ? "true" : "false";
        }
        case 2:
        case 13: {
            uint32_t value = 0;
            tql::decode(p, code, value);
            return std::to_string(value);
        }
        case 3: {
            int32_t value = 0;
            tql::decode(p, code, value);
            return std::to_string(value);
        }
        case 4: {
            double value = 0;
            tql::decode(p, code, value);
            return double2str(value, -1, -1);
        }
        case 5: {
            int64_t value = 0;
            tql::decode(p, code, value);
            return "Date(" + std::to_string(value) + ")";
        }
        case 6:
        case 15:
            return "\"" + textOf(p) + "\"";
        case 7:
            return "Object(\"" + textOf(p) + "\")";
        case 8: {
            std::list<std::string> ids;
            tql::decode(p, code, ids);
            std::string text;
            for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
            return "Objects(" + text + ")";
        }
        case 9:
            return "(Action)";
        case 10: {
            uint32_t value = 0;
            tql::decode(p, code, value);
            return "Index(" + std::to_string(value) + ")";
        }
        case 11: {
            std::list<std::string> values;
            tql::decode(p, code, values);
            std::string text;
            for (const std::string& v : values) text += (text.empty() ? "" : ", ") + v;
            return text;
        }
        case 12: {
            if (p.name == "unit" || p.name == "preferredUnit") {
                std::vector<uint8_t> bytes;
                tql::decode(p, code, bytes);
                return "Unit(\"" + std::string(bytes.begin(), bytes.end()) + "\")";
            }
            return "(Blob)";
        }
        case 19:
            return "(Lob)";
        default:
            return "(Unknown type)" + std::to_string(p.type);
    }
}

Importer::Importer(comquery::Session& session, XMLImport& reader, InStream& in, std::ostream& err)
    : session_(session), reader_(reader), in_(in), err_(err) {}

bool Importer::member(const ClassSet& set, const std::string& className) const {
    const auto found = set.find(className);
    return found != set.end() && found->second;
}

void Importer::documentError(const error::Exception& e) const {
    throw DocumentError(e.toString() + " at line " + std::to_string(reader_.line()));
}

int32_t Importer::nextTag() {
    try {
        return reader_.readTag(in_);
    } catch (const DocumentError&) {
        throw;
    } catch (const error::Exception& e) {
        documentError(e);
    }
}

bool Importer::readValue(protocol::Property& property) {
    try {
        return reader_.readPropertyValue(property, ids_);
    } catch (const error::Exception& e) {
        documentError(e);
    }
}

void Importer::readRow(IntervalList& rows, int32_t dataType) {
    try {
        reader_.readDataRow(rows, dataType);
    } catch (const RowRefused&) {
        throw;
    } catch (const error::Exception& e) {
        documentError(e);
    }
}

void Importer::refuseLine(const std::string& what, int64_t line, const std::string& why) {
    err_ << "\n" << what << " at line " << line << " refused: " << why << std::endl;
    failed_ = true;
}

bool Importer::claimId(const std::string& className, const std::string& oldId) {
    const auto [at, fresh] = claims_.try_emplace(oldId, Claim{className, {}, reader_.line()});
    if (fresh) return true;
    // References to the id go to the first element that had it.
    const Claim& first = at->second;
    refuseLine("Object", reader_.line(),
               "id " + oldId + " already used by " + first.className +
                   (first.displayName.empty() ? "" : " \"" + first.displayName + "\"") +
                   " at line " + std::to_string(first.line));
    skipElement();
    return false;
}

void Importer::counted(const std::string& className, const std::string& displayName,
                       const std::string& id, bool created) {
    ++(created ? objectsCreated_ : objectsUpdated_);
    lastMade_ =
        className + (displayName.empty() ? "" : " \"" + displayName + "\"") + " (" + id + ")";
    if (firstMade_.empty()) firstMade_ = lastMade_;
}

std::string Importer::madeText() const {
    const std::size_t objects = objectsCreated_ + objectsUpdated_;
    if (objects == 0 && rowsMade_ == 0) return "nothing was imported before the error";
    const auto counts = [](std::size_t n, const char* what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    std::string text = counts(objects, "object") + " (" + std::to_string(objectsCreated_) +
                       " created, " + std::to_string(objectsUpdated_) + " updated) and " +
                       counts(rowsMade_, "row") + " imported before the error";
    if (objects == 1) text += ": " + firstMade_;
    if (objects > 1) text += ": first " + firstMade_ + ", last " + lastMade_;
    return text;
}

int32_t Importer::skipElement() {
    int depth = 0;
    for (;;) {
        switch (nextTag()) {
            case kTagOpen:
                ++depth;
                break;
            case kTagClose:
                if (depth == 0) return 1;
                --depth;
                break;
            case kTagDeclaration:
                return 5;
            default:
                break;
        }
    }
}

void Importer::skipRest() {
    const int32_t last = reader_.tagKind();
    if (last == kTagClose) return;
    if (last == kTagOpen) skipElement();
    skipElement();
}

void Importer::readProperties(Properties& properties, std::string& displayName,
                              const std::string& oldId) {
    bool siblingSeen = false;
    for (nextTag(); reader_.tagKind() == kTagProperty; nextTag()) {
        protocol::Property p;
        if (readValue(p)) {
            // stateAction and its kin belong to the server that ran the checks.
            if (p.name.compare(0, 8, "stateAct") == 0) continue;
            if (p.name == "siblingName") {
                displayName = textOf(p);
                siblingSeen = true;
            } else if (p.name == "text" && !siblingSeen) {
                displayName = textOf(p);
            }
            properties[p.name] = p;
            continue;
        }
        const uint32_t code = tql::typeCode(p.type);
        if (code == 8) {
            std::list<std::string> targets;
            tql::decode(p, code, targets);
            for (const std::string& target : targets) pending_[target][oldId] = p.name;
            tql::encode(p, p.name, p.type, std::list<std::string>{});
            properties[p.name] = p;
        } else if (code == 7) {
            const std::string target = textOf(p);
            if (!target.empty()) pending_[target][oldId] = p.name;
            if (p.name == "mibObject") properties[p.name] = p;
        }
    }
}

void Importer::mibAdvice(const std::string& oid, const char* lastLine) {
    err_ << "\nCould not lookup MIB object for OID '" << oid << "'. " << std::endl
         << "Please make sure that you have parsed the MIB file associated with "
         << "this OID." << std::endl
         << lastLine << std::endl;
}

bool Importer::lookupCheckMib(const std::string& className, Properties& properties,
                              const std::string& displayName) {
    if (properties.count("mibObject") == 0) return true;
    std::string oid = displayName;
    const char* missing = "This OID will NOT be imported now.";
    const char* failed = "This OID and all children will NOT be imported now.";
    if (className == "CheckGroup") {
        if (displayName == "snmpchecks") return true;
        const auto snmpId = properties.find("snmpId");
        if (snmpId == properties.end())
            throw error::EFatal("no snmpId for SnmpCheckGroup " + displayName);
        oid = textOf(snmpId->second);
        missing = failed;
    }
    try {
        const std::string& root = session_.rootId();
        Handle<tqlquery::Select> select = runSelect(
            session_, root, ". > MibObject! { siblingName = " + tql_quote_literal(oid) + " }");
        properties.erase("mibObject");
        const tqlquery::Object* entry = select->find_result_opt(root);
        if (entry == nullptr || entry->children().empty()) {
            mibAdvice(oid, missing);
            skipRest();
            return false;
        }
        protocol::Property link;
        tql::encode(link, "mibObject", 7, entry->children().front()->id());
        properties["mibObject"] = link;
        return true;
    } catch (const DocumentError&) {
        throw;
    } catch (const error::Exception&) {
        mibAdvice(oid, failed);
        skipRest();
        return false;
    }
}

void Importer::misplaced(const std::string& className) const {
    // Past the children only the end tag may come: the document cannot be
    // read on as it was meant.
    const std::string name = elementName(reader_.kind());
    const char* article = std::string_view("AEIOU").find(className.empty() ? 'x' : className[0]) ==
                                  std::string_view::npos
                              ? "a "
                              : "an ";
    throw DocumentError("<" + name + "> at line " + std::to_string(reader_.line()) +
                        " is no child of " + article + className);
}

void Importer::importChildren(const std::string& parentId, const std::string& oldId, bool root) {
    const std::string where = root ? "ROOT object id [" : "object id [";
    try {
        while (reader_.tagKind() == kTagOpen) {
            const int32_t result = importObject(parentId);
            if (result == 5)
                throw error::EFatal("Error parsing child object of " + where + oldId + "]");
            if (result != 1) {
                if (root)
                    throw error::EFatal("Syntax error parsing child object of ROOT object id [" +
                                        oldId + "] [No object end found]");
                throw error::EFatal("Syntax error (pres=" + std::to_string(result) +
                                    ", type=" + std::to_string(reader_.kind()) +
                                    ") parsing child object of object id [" + oldId +
                                    "] [No class end found]");
            }
            nextTag();
        }
    } catch (const DocumentError&) {
        // Nothing after it can be read: it is said once, at the end.
        throw;
    } catch (const error::Exception& e) {
        err_ << "During parsing of child objects of " << (root ? "ROOT object" : "object")
             << " with id [" << oldId << "]: " << e.toString() << std::endl;
        // The document's place may look like a proper end after this: the
        // run must not end as a success.
        failed_ = true;
        // Short of an end tag, none of the elements still open can end
        // where it should: they end with this error, which was said.
        if (reader_.tagKind() != kTagClose) throw ImportStopped{};
    }
}

bool Importer::transferSession() {
    if (transfer_) return *transfer_;
    // The server's own rule answers: a session that reads its own user's
    // password digest stores the digests it is given as they are.
    transfer_ = false;
    try {
        Handle<tqlquery::Select> self = runSelect(session_, session_.userId(), ".![password]");
        const tqlquery::Object* user = self->find_result_opt(session_.userId());
        transfer_ = user != nullptr && user->has("password") && !user->is_null("password");
    } catch (const error::Exception&) {
    }
    return *transfer_;
}

void Importer::dropForeignDigest(tqlquery::PropertyList& list, const std::string& className,
                                 const std::string& displayName) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->name != "password" || tql::holdsNull(*it)) continue;
        if (transferSession()) return;
        // Any other session's server digests the text once more, which
        // would leave the user with a password nobody knows; without it an
        // existing user keeps the one it has.
        err_ << "\nPassword of " << className << " \"" << displayName
             << "\" left out: only the transfer user stores a digest as it is" << std::endl;
        list.erase(it);
        return;
    }
}

int32_t Importer::importObject(const std::string& parentId) {
    std::string className, oldId;
    if (reader_.getAttribute(kAttrType, className) || reader_.getAttribute(kAttrId, oldId))
        throw error::EFatal("no type or id for class node");
    const int64_t elementLine = reader_.line();
    // A time-series element's id names the series, not an object.
    if (className != "Data" && !claimId(className, oldId)) return reader_.tagKind();
    err_ << "." << std::flush;
    if (member(skipUpdate, className) && member(skipCreate, className)) {
        skipElement();
        return reader_.tagKind();
    }
    if (className == "Data") return importStatistics(parentId);

    Properties properties;
    std::string displayName;
    readProperties(properties, displayName, oldId);
    claims_[oldId].displayName = displayName;
    if ((className == "Check" || className == "CheckGroup") &&
        !lookupCheckMib(className, properties, displayName))
        return reader_.tagKind();

    Handle<tqlquery::Select> found;
    const tqlquery::Object* existing = nullptr;
    std::string createParent = parentId;
    if (className == "MibModule" || className == "MibObject") {
        try {
            std::string query;
            if (className == "MibObject") {
                const auto snmpId = properties.find("snmpId");
                if (snmpId == properties.end()) throw error::EFatal("MibObject without snmpId");
                query =
                    ". > MibObject! { snmpId = " + tql_quote_literal(textOf(snmpId->second)) + "S}";
            } else {
                query = ". > MibModule! { siblingName = " + tql_quote_literal(displayName) + "}";
            }
            found = runSelect(session_, session_.rootId(), query);
            existing = deepest(*found, session_.rootId());
        } catch (const error::Exception& e) {
            err_ << "During select of MIB parent object: " << e.toString() << std::endl;
            throw ImportExit{1};
        }
        createParent = session_.rootId();
    } else if (className != "ReportIssue" && className != "ReportResult") {
        const std::string query = ". > " + checkedClass(className) +
                                  "! { siblingName = " + tql_quote_literal(displayName) + "}";
        try {
            found = runSelect(session_, parentId, query);
            const tqlquery::Object* entry = found->find_result_opt(parentId);
            if (entry != nullptr && !entry->children().empty())
                existing = entry->children().front().get();
        } catch (const error::Exception& e) {
            err_ << "During select of parent object: " << parentId << ", " << query << " got "
                 << e.toString() << std::endl;
            throw ImportExit{1};
        }
    }
    if ((existing == nullptr && member(skipCreate, className)) ||
        (existing != nullptr && member(skipUpdate, className))) {
        skipRest();
        return reader_.tagKind();
    }

    tqlquery::PropertyList list;
    if (!member(keep, className))
        list = withoutComputed(properties);
    else if (existing != nullptr)
        list = withoutComputed(existing->properties());

    dropForeignDigest(list, className, displayName);

    std::string newId;
    int32_t status = 0;
    try {
        const char* mode = existing != nullptr ? "updated" : "created";
        std::string context;
        if (existing != nullptr) {
            Handle<PortingUpdate> update(
                new PortingUpdate(existing->id(), existing->version(), list));
            try {
                status = exchange(session_, *update);
            } catch (const error::Exception& e) {
                err_ << "During update: " << e.toString() << std::endl;
            }
            status = update->status();
            if (status != 0)
                context = "Error updating " + className + " [" + std::to_string(status) + "]" +
                          update->errorText();
            newId = existing->id();
        } else {
            Handle<PortingCreate> create(new PortingCreate(createParent, className, list));
            try {
                status = exchange(session_, *create);
            } catch (const error::Exception& e) {
                err_ << "During create:  " << e.toString() << std::endl;
            }
            status = create->status();
            if (status != 0)
                context = "Error creating " + className + " [" + std::to_string(status) + "]" +
                          create->errorText();
            newId = create->newId();
        }
        if (newId.empty()) {
            for (const protocol::Property& p : list)
                err_ << "\tName: " << p.name << " Type: " << typeText(p.type)
                     << " Value: " << valueText(p) << std::endl;
            err_ << context << std::endl;
            throw error::EFatal(std::string("Class ") + mode + " couldn't be verified");
        }
        ids_[oldId] = newId;
        names_[newId] = displayName;
        if (status == 0) counted(className, displayName, newId, existing == nullptr);
    } catch (const error::Exception& e) {
        err_ << "During create/update: " << e.toString() << std::endl;
    }
    if (status != 0) {
        // Its siblings and the rest of the document go on; its children
        // only under an object that exists.
        refuseLine("Object", elementLine,
                   "Error during create or update (" + std::to_string(status) + ")[" +
                       tql::errorText(status) + "] of " + className +
                       (displayName.empty() ? "" : " \"" + displayName + "\"") +
                       (newId.empty() ? ", left out with what it holds" : ""));
        if (newId.empty()) {
            skipRest();
            return reader_.tagKind();
        }
    }
    importChildren(newId, oldId, false);
    if (reader_.tagKind() == kTagClose) return 1;
    misplaced(className);
}

int32_t Importer::importRootObject(const std::string& importDomainId) {
    std::string className, oldId;
    if (reader_.getAttribute(kAttrType, className) || reader_.getAttribute(kAttrId, oldId))
        throw error::EFatal("no type or id for class node");
    claims_.try_emplace(oldId, Claim{className, {}, reader_.line()});
    Properties properties;
    if (member(keep, className)) {
        do nextTag();
        while (reader_.tagKind() == kTagProperty);
    } else {
        std::string displayName;
        readProperties(properties, displayName, oldId);
    }
    Handle<tqlquery::Select> select;
    const tqlquery::Object* domain = nullptr;
    try {
        select = runSelect(session_, importDomainId, ".$! > .!");
        domain = &select->find_result(importDomainId);
    } catch (const error::Exception& e) {
        err_ << "During select of parent object root : " << e.toString() << std::endl;
    }
    // The document's outermost object lends its properties, less its name,
    // to the import domain.
    properties.erase("name");
    // Only what the session may write on the import domain goes in its
    // update: the server refuses the whole update for one property it
    // keeps to itself (a domain's dependsOn), and marks such a property
    // read-only in its answer, or leaves it out.
    if (domain != nullptr)
        for (auto at = properties.begin(); at != properties.end();) {
            const bool writable =
                domain->has(at->first) && (domain->property(at->first).type & kReadOnlyBit) == 0;
            at = writable ? std::next(at) : properties.erase(at);
        }
    try {
        const tqlquery::PropertyList list = withoutComputed(properties);
        if (domain != nullptr && !list.empty()) {
            Handle<PortingUpdate> update(new PortingUpdate(domain->id(), domain->version(), list));
            exchange(session_, *update);
        }
    } catch (const error::Exception& e) {
        err_ << "During update of ROOT: " << e.toString() << std::endl;
    }
    if (importDomainId.empty()) throw error::EFatal("ROOT object updated couldn't be verified");
    ids_[oldId] = importDomainId;
    importChildren(importDomainId, oldId, true);
    if (reader_.tagKind() == kTagClose) return 1;
    misplaced(className);
}

namespace {

// A read of an object whose series property is empty answers so.
constexpr int32_t kNoSeries = 7;
// One whose property names no series (a check switched off, or never
// measured) is answered by the time-series server with this text.
constexpr char kUnallocated[] = "Referenced unallocated check_id";

// Where a series' stored intervals reach: sorted by begin, with the
// greatest end up to each, they answer for every row by a binary search.
class StoredSpans {
  public:
    explicit StoredSpans(const std::vector<std::unique_ptr<protocol::DataInterval>>& stored) {
        for (const auto& interval : stored)
            if (const auto key = rowKey(*interval)) {
                if (dynamic_cast<const protocol::DataIntervalIncident*>(interval->data.get()))
                    incidents_.insert(*key);
                else
                    spans_.emplace_back(std::get<0>(*key), std::get<1>(*key));
            }
        std::sort(spans_.begin(), spans_.end());
        reach_.resize(spans_.size());
        for (std::size_t i = 0; i < spans_.size(); ++i)
            reach_[i] = i == 0 ? spans_[i].second : std::max(reach_[i - 1], spans_[i].second);
    }

    bool holdsIncident(const RowKey& key) const { return incidents_.count(key) != 0; }

    // The greatest end among the stored intervals that begin before the
    // bound (or at it, when inclusive); none: no such interval.
    std::optional<int64_t> reachBefore(int64_t bound, bool inclusive) const {
        const auto at =
            inclusive ? std::upper_bound(spans_.begin(), spans_.end(),
                                         std::pair{bound, std::numeric_limits<int64_t>::max()})
                      : std::lower_bound(spans_.begin(), spans_.end(),
                                         std::pair{bound, std::numeric_limits<int64_t>::min()});
        if (at == spans_.begin()) return std::nullopt;
        return reach_[std::size_t(at - spans_.begin()) - 1];
    }

    // Whether some stored interval shares time with the row (a row of no
    // length: holds its instant). The server merges and shortens rows, so
    // a row it kept may be held in part only.
    bool touches(int64_t begin, int64_t end) const {
        const auto reach = reachBefore(end, begin == end);
        return reach && (begin == end ? *reach >= begin : *reach > begin);
    }

  private:
    std::set<RowKey> incidents_;
    std::vector<std::pair<int64_t, int64_t>> spans_;
    std::vector<int64_t> reach_;
};

// What the object's series holds, as the server answers a read of all of
// it: the read's status (kNoSeries: the object has none), the series' data
// type and where its intervals reach.
struct SeriesRead {
    int32_t status = 0;
    int32_t dataType = -1;
    // The server's texts of a refusal; a read that says the object has no
    // series has the status kNoSeries, whichever way it said so.
    std::string reason;
    std::optional<StoredSpans> spans;
};

// A read of a span of a series that keeps the server's texts of a refusal.
class SeriesRequest : public dataquery::GetData {
  public:
    SeriesRequest(const std::string& id, const std::string& series, int32_t begin, int32_t end)
        : GetData(id, series, begin, end, 1, 0, true) {}
    void onError(int32_t, const std::list<std::string>& texts) override { texts_ = texts; }
    const std::list<std::string>& texts() const { return texts_; }

  private:
    std::list<std::string> texts_;
};

// A put that keeps the server's texts of a refusal.
class SeriesPut : public dataquery::PutData {
  public:
    using PutData::PutData;
    void onError(int32_t, const std::list<std::string>& texts) override {
        for (const std::string& text : texts) reason_ += (reason_.empty() ? "" : "; ") + text;
    }
    const std::string& reason() const { return reason_; }

  private:
    std::string reason_;
};

// A stored row that begins before the first row of a put and reaches into
// it is one of a coarser level, which the server made of finer rows: the
// coarsest level of a series spans three hours, so a read of a put's span
// begins a day before its first row.
constexpr int64_t kReachBack = 86400;

// What the series holds of the span from begin to end (the rows that begin
// in it, and those of the day before), as the server answers a read of it.
SeriesRead readSeries(comquery::Session& session, const std::string& id, const std::string& series,
                      int64_t begin, int64_t end) {
    const auto bound = [](int64_t t) {
        return static_cast<int32_t>(std::clamp<int64_t>(t, 0, 2147483647));
    };
    // The read takes the rows that begin before its end: a row of no
    // length at the span's end is one of them.
    Handle<SeriesRequest> data(
        new SeriesRequest(id, series, bound(begin - kReachBack), bound(end + 1)));
    SeriesRead read;
    read.status = exchange(session, *data);
    read.dataType = data->dataType();
    for (const std::string& text : data->texts())
        read.reason += (read.reason.empty() ? "" : "; ") + text;
    if (read.status == 0) read.spans.emplace(data->intervals());
    if (read.status != 0 && read.reason.find(kUnallocated) != std::string::npos)
        read.status = kNoSeries;
    return read;
}

// How many rows a stored series held already (passed over), and how many
// it held only in part (sent, for the server to merge).
struct StoredRows {
    std::size_t passed = 0;
    std::size_t partly = 0;
};

// Takes out of rows those the series holds already (an equal incident; an
// interval within a stored one), so that a document imported again adds
// nothing. Incidents are never merged: one is stored when its time and
// text are. Interval rows are: the server merges older fine rows into
// coarser ones, so a row is stored when a stored row spans it.
StoredRows dropStored(const SeriesRead& stored, IntervalList& rows) {
    if (!stored.spans) return {};
    const StoredSpans& spans = *stored.spans;
    StoredRows counted;
    rows.remove_if([&](const auto& row) {
        const auto key = rowKey(*row);
        if (!key) return false;
        if (dynamic_cast<const protocol::DataIntervalIncident*>(row->data.get())) {
            const bool held = spans.holdsIncident(*key);
            counted.passed += held;
            return held;
        }
        const auto [begin, end] = std::pair{std::get<0>(*key), std::get<1>(*key)};
        const auto within = spans.reachBefore(begin, true);
        if (within && *within >= end) {
            ++counted.passed;
            return true;
        }
        const auto overlapping = spans.reachBefore(end, false);
        if (overlapping && *overlapping > begin) ++counted.partly;
        return false;
    });
    return counted;
}

// A refused read as the console names it: its status, the status's text
// and the server's own texts.
std::string refusalText(const SeriesRead& read) {
    return "(" + std::to_string(read.status) + ")[" + tql::errorText(read.status) + "]" +
           (read.reason.empty() ? "" : ": " + read.reason);
}

std::string rowsText(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " row" : " rows");
}

}  // namespace

bool Importer::holdsSeries(const std::string& id, const std::string& series) {
    try {
        Handle<tqlquery::Select> select = runSelect(session_, id, ".!");
        const tqlquery::Object* object = select->find_result_opt(id);
        return object == nullptr || object->has(series);
    } catch (const error::Exception&) {
        return true;
    }
}

std::string Importer::objectText(const std::string& id) const {
    const auto name = names_.find(id);
    if (name == names_.end()) return "object " + id;
    // A name of nothing would read as a fault of the message.
    if (name->second.empty()) return "object " + id + " (it has no siblingName)";
    return "\"" + name->second + "\" (" + id + ")";
}

int32_t Importer::importStatistics(const std::string& parentId) {
    err_ << "\nImporting statistics. Please wait." << std::flush;
    std::string typeName, series;
    if (reader_.getAttribute(kAttrDatatype, typeName)) return 5;
    const int32_t dataType = dataTypeFromName(typeName);
    if (reader_.getAttribute(kAttrId, series)) return 5;
    const int64_t elementLine = reader_.line();
    const std::string target = "series " + series + " of " + objectText(parentId);

    // The rows go out in puts of a bounded size while the element is read,
    // so that a series of any length is imported holding one put's rows at
    // a time. What the puts came to is said once the element ends, in
    // totals over the whole series.
    dataquery::PutSplitter batch;
    int64_t firstLine = 0, lastLine = 0, spanBegin = 0, spanEnd = 0;
    std::size_t rows = 0;    // the rows read and not refused
    std::size_t passed = 0;  // held by the series already
    std::size_t partly = 0;  // sent, overlapping stored rows in part
    std::size_t sent = 0;    // sent in puts the server took
    std::size_t lost = 0;    // of those, not found when read back
    std::size_t made = 0;    // of those, kept
    std::size_t unsent = 0;  // not sent after a failure
    bool sending = false;
    std::optional<bool> holds;
    // Set by the failure after which no row of the series is sent: what
    // the run says of it once the element ends (empty: the refusal was
    // said where it struck).
    std::optional<std::function<std::string()>> stopped;

    const auto madeBefore = [&] {
        return made == 0 ? std::string("no row of the series was kept before it")
                         : rowsText(made) + " of the series were kept before it";
    };
    const auto stop = [&](std::function<std::string()> why, std::size_t left) {
        unsent += left;
        stopped = std::move(why);
    };
    const auto putRows = [&] {
        const std::size_t count = batch.rows();
        IntervalList put = batch.take();
        if (stopped) {
            unsent += count;
            return;
        }
        // The front end ends the connection of a client that asks an object
        // for a series it does not hold, and the rest of the document with it.
        if (!holds) holds = holdsSeries(parentId, series);
        if (!*holds) {
            refuseLine("Data element", elementLine,
                       objectText(parentId) + " holds no series " + series);
            stop({}, count);
            return;
        }
        // The read first: it tells the series' data type, and what it holds
        // already. A read that failed could not say either; an object
        // without a series holds nothing yet, and takes the rows.
        const SeriesRead before = readSeries(session_, parentId, series, spanBegin, spanEnd);
        if (before.status != 0 && before.status != kNoSeries) {
            const std::string refusal = refusalText(before);
            stop(
                [&, refusal] {
                    return "Not sending " + rowsText(unsent) + " to " + target +
                           ": reading what it holds failed " + refusal +
                           (sent == 0 ? "" : "; " + madeBefore());
                },
                count);
            return;
        }
        // The server takes rows of another data type and keeps none of them.
        if (before.status == 0 && before.dataType >= 0 && before.dataType != dataType) {
            const std::string held = dataTypeName(before.dataType);
            stop(
                [&, held] {
                    return "Not sending " + rowsText(unsent) + " of " + typeName + " data to " +
                           target + ": it holds " + held + " data" +
                           (sent == 0 ? "" : "; " + madeBefore());
                },
                count);
            return;
        }
        const StoredRows stored = dropStored(before, put);
        passed += stored.passed;
        partly += stored.partly;
        if (put.empty()) return;
        if (!sending) err_ << " Sending..." << std::flush;
        sending = true;
        // Each row sent, and whether it is an incident: an incident of no
        // text is one still, kept by its time and text alone.
        std::vector<std::pair<RowKey, bool>> keys;
        keys.reserve(put.size());
        for (const auto& row : put)
            if (const auto key = rowKey(*row))
                keys.emplace_back(*key, dynamic_cast<const protocol::DataIntervalIncident*>(
                                            row->data.get()) != nullptr);
        const std::size_t putCount = put.size();
        Handle<SeriesPut> request(new SeriesPut(parentId, series, dataType, std::move(put)));
        const int32_t status = exchange(session_, *request);
        const std::string reason = request->reason();
        request.reset();
        // A check switched off has no series to merge into: the server
        // refuses the put for it, or drops its rows after, and every row it
        // took before is gone with the series.
        const auto gone = [&] {
            rowsMade_ -= made;
            made = 0;
        };
        if (status != 0) {
            const bool none = reason.find(kUnallocated) != std::string::npos;
            if (none && sent == 0) {
                stop(
                    [&, putCount] {
                        return "The server kept none of the " + rowsText(putCount + unsent) +
                               " sent to " + target +
                               ": it holds no series (a check switched off keeps none)";
                    },
                    0);
                return;
            }
            if (none) gone();
            const std::string said = "The server refused the put of lines " +
                                     std::to_string(firstLine) + " to " + std::to_string(lastLine) +
                                     " (" + rowsText(putCount) + ") to " + target + " (" +
                                     std::to_string(status) + ")[" + tql::errorText(status) + "]" +
                                     (reason.empty() ? "" : ": " + reason);
            stop(
                [&, said, none] {
                    return said +
                           (none ? ": it holds no series (a check switched off keeps none), "
                                   "and none of the " +
                                       rowsText(sent) + " sent before it was kept"
                                 : "; " + madeBefore()) +
                           (unsent == 0 ? "" : "; " + rowsText(unsent) + " after it not sent");
                },
                0);
            return;
        }
        // The server answers a put it then drops (a check switched off
        // deletes its series) as one it kept: only the span read back tells.
        const SeriesRead after = readSeries(session_, parentId, series, spanBegin, spanEnd);
        if (after.status != 0) {
            const bool none = after.status == kNoSeries;
            if (none) gone();
            const std::string why = none ? ": it holds no series (a check switched off keeps none)"
                                         : ": reading them back failed " + refusalText(after);
            const std::size_t all = none ? sent + putCount : putCount;
            stop(
                [&, why, all] {
                    return "The server kept none of the " + rowsText(all) + " sent to " + target +
                           why +
                           (unsent == 0 ? "" : "; " + rowsText(unsent) + " after them not sent");
                },
                0);
            return;
        }
        const StoredSpans& kept = *after.spans;
        std::size_t missing = 0;
        for (const auto& [key, incident] : keys)
            if (incident ? !kept.holdsIncident(key)
                         : !kept.touches(std::get<0>(key), std::get<1>(key)))
                ++missing;
        sent += putCount;
        lost += missing;
        made += putCount - missing;
        rowsMade_ += putCount - missing;
    };

    // The rows are taken in the order of the document, which is the order
    // of time an export writes: the series reads its records in time order,
    // passing over one that begins before the one read last and shortening
    // one of two that overlap. A row that begins before the end of the row
    // kept before it would cost others their place, and is refused.
    std::optional<std::pair<int64_t, int64_t>> previous;  // its end and line
    while (nextTag() == kTagData) {
        IntervalList one;
        try {
            readRow(one, dataType);
        } catch (const RowRefused& e) {
            refuseLine("Row", reader_.line(), e.toString());
            continue;
        }
        const int64_t line = reader_.line();
        const auto key = rowKey(*one.front());
        const int64_t begin = key ? std::get<0>(*key) : 0, end = key ? std::get<1>(*key) : 0;
        if (previous && begin < previous->first) {
            refuseLine("Row", line,
                       "Begin before the End of line " + std::to_string(previous->second));
            continue;
        }
        std::size_t size = 0;
        try {
            size = dataquery::PutSplitter::encodedSize(*one.front());
        } catch (const protocol::EBer& e) {
            refuseLine("Row", line, e.message());
            continue;
        }
        previous.emplace(end, line);
        ++rows;
        if (batch.dueBefore(size)) putRows();
        if (batch.empty()) {
            firstLine = line;
            spanBegin = begin;
            spanEnd = end;
        }
        batch.add(std::move(one.front()), size);
        lastLine = line;
        spanEnd = std::max(spanEnd, end);
    }
    if (reader_.tagKind() != kTagClose) return 5;
    if (!batch.empty()) putRows();
    if (rows == 0) {
        err_ << " No data." << std::endl;
        err_ << "Importing configuration." << std::flush;
        return 1;
    }
    if (stopped && !*stopped) {
        err_ << "Importing configuration." << std::flush;
        return 1;
    }
    if (!sending && !stopped) {
        err_ << " All " << passed << " rows stored already." << std::endl;
        err_ << "Importing configuration." << std::flush;
        return 1;
    }
    if (passed != 0) err_ << " Passing over " << passed << " rows stored already.";
    if (partly != 0)
        err_ << "\nSending " << partly << " rows that overlap stored rows only in part.";
    // Every way out names the series when its rows did not reach it, and
    // the run ends with a failure after the rest of the document.
    if (lost != 0 || stopped) {
        if (lost != 0)
            err_ << "\nThe server did not keep " << lost << " of the " << rowsText(sent)
                 << " sent to " << target;
        if (stopped) err_ << "\n" << (*stopped)();
        err_ << std::endl;
        err_ << "Importing configuration." << std::flush;
        failed_ = true;
        return 1;
    }
    err_ << std::endl;
    err_ << "Importing configuration." << std::flush;
    return 1;
}

void Importer::createMibRoot() {
    tqlquery::PropertyList list(3);
    tql::encode(list[0], "name", 6, std::string("iso"));
    tql::encode(list[1], "snmpId", 6, std::string("1"));
    tql::encode(list[2], "snmpType", 0x10008, uint32_t{10});
    Handle<PortingCreate> create(new PortingCreate(session_.rootId(), "MibObject", list));
    try {
        const int32_t status = exchange(session_, *create);
        if (status != 0) err_ << "Error creating ISO object [" << status << "]" << std::endl;
    } catch (const errors::tql& e) {
        // 4: the root exists already.
        if (e.code() == 4) return;
        err_ << "During create of snmp ISO object:  " << e.toString() << std::endl;
        throw ImportExit{1};
    }
}

void Importer::repairReferences(const std::string& oldId, const std::string& newId) {
    const auto entry = pending_.find(oldId);
    if (entry == pending_.end()) return;
    for (const auto& [referrer, name] : entry->second) {
        const auto mapped = ids_.find(referrer);
        if (mapped == ids_.end())
            throw error::EFatal("Error: Tried to fix object reference on object not yet imported");
        Handle<tqlquery::Select> select;
        const tqlquery::Object* object = nullptr;
        try {
            select = runSelect(session_, mapped->second, ".!");
            object = select->find_result_opt(mapped->second);
        } catch (const error::Exception& e) {
            err_ << "During select of parent object: " << e.toString() << std::endl;
            throw ImportExit{1};
        }
        if (object == nullptr)
            throw error::EFatal(
                "Error: Tried to fix object reference on object not yet imported. Unable to "
                "look it up.");
        if (!object->has(name))
            throw error::EFatal("Error: Tried to fix object reference on object " + object->id() +
                                ", property " + name +
                                ". But couldn't find existing property in object.");
        protocol::Property p = object->property(name);
        // A value is set now: the inherited mark would ask the server to
        // drop it again.
        const uint32_t type = p.type & ~kInheritBit;
        if (tql::typeCode(type) == 8) {
            std::list<std::string> members;
            if (!tql::holdsNull(p)) tql::decode(p, 8, members);
            members.push_back(newId);
            tql::encode(p, name, type, members);
        } else {
            tql::encode(p, name, type, newId);
        }
        try {
            Handle<PortingUpdate> update(new PortingUpdate(object->id(), object->version(), {p}));
            exchange(session_, *update);
        } catch (const error::Exception& e) {
            err_ << "During update: " << e.toString() << std::endl;
            throw ImportExit{1};
        }
    }
    pending_.erase(entry);
}

void Importer::repairAll() {
    for (const auto& [oldId, newId] : ids_) repairReferences(oldId, newId);
}

void Importer::reportUnrepaired() {
    if (pending_.empty()) return;
    err_ << "\nThe following Old IDs were not repaired. This is probably because" << std::endl
         << "the appropriate MIB files hasn't been loaded into server before importing."
         << std::endl
         << "The IDs is:" << std::endl;
    for (const auto& [target, referrers] : pending_) {
        err_ << target << " in: ";
        bool first = true;
        for (const auto& [referrer, name] : referrers) {
            err_ << (first ? "" : ", ") << "(" << referrer << "," << name << ")";
            first = false;
        }
        err_ << std::endl;
    }
    err_ << std::endl;
}

}  // namespace porter
