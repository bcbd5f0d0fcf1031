/*
 * Prints the server's object tree as tab-separated lines and one object's properties as name=value
 * lines. The three tree commands share one route: parse the options, connect, resolve the base
 * object, build a query relative to it and walk the answer depth first. During the walk the names
 * of domains and checks are kept as stacks that start with the base object's path, so a line shows
 * the full path although the query starts lower down. listproperties resolves its object together
 * with the wanted properties and prints them through valueText and typeText. Wrong options and
 * malformed property names are refused before the connection is made.
 */
#include "kvtools/tool/listings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <list>
#include <memory>
#include <sstream>

#include "common/errors.h"
#include "common/form_text.h"
#include "common/identifiers.h"
#include "common/numbers.h"
#include "common/text.h"
#include "kvtools/tool/object_path.h"
#include "kvtools/tool/tool_output.h"
#include "tql/value_codec.h"

namespace kvtool {

namespace {

// A type word holds the type code in its low 16 bits and these flags above it, so code that needs
// the type alone masks with 0xffff. For example 0x40006 is code 6 with kNullAllowed and reads
// "String, NULL allowed".
constexpr uint32_t kEnumerationBit = 0x10000;
constexpr uint32_t kConstant = 0x20000;
constexpr uint32_t kNullAllowed = 0x40000;
constexpr uint32_t kComputed = 0x80000;
constexpr uint32_t kReadOnly = 0x100000;
constexpr uint32_t kPrimaryKey = 0x400000;

// The type names by type code, 1 to 15.
const char* const kTypeNames[] = {nullptr,
                                  "Boolean",
                                  "Unsigned Integer",
                                  "Signed Integer",
                                  "Floating Point Number",
                                  "Date",
                                  "String",
                                  "Id",
                                  "Id Set",
                                  "Action",
                                  "Index",
                                  "String List",
                                  "BLOB",
                                  "GID",
                                  "GID List",
                                  "SNMP OID"};

// Reads the word as a signed number, so 0xFFFFFFFF prints as -1. Enumeration values and unknown
// type words are shown this way.
std::string signedText(uint32_t word) { return std::to_string(static_cast<int32_t>(word)); }

// RFC 4648 with padding, in one line.
std::string base64(const std::vector<uint8_t>& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    // Each step packs up to three bytes into 24 bits and writes them as four digits of six bits;
    // where bytes are lacking, their bits are zero and "=" stands for the digits not needed. The
    // single byte 0x4D gives the group 0x4D0000, the digits 19 and 16, and so "TQ==".
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        const uint32_t group = (uint32_t{bytes[i]} << 16) |
                               (left > 1 ? uint32_t{bytes[i + 1]} << 8 : 0) |
                               (left > 2 ? uint32_t{bytes[i + 2]} : 0);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        text += left > 2 ? kAlphabet[group & 63] : '=';
    }
    return text;
}

// An escaped list without its leading delimiter.
std::string joinedPart(const std::vector<std::string>& names, char delimiter) {
    const std::string text = join_escaped_list(names, delimiter);
    // An empty list joins to an empty text, which has no delimiter to drop; substr(1) on it would
    // throw std::out_of_range.
    return text.empty() ? text : text.substr(1);
}

// The classes whose names form the check part of a path. printTree asks this both before it pushes
// a name and before it pops one, so the answer for a class must be the same at both places.
bool isCheckLevel(const std::string& className) {
    return className == "Check" || className == "CheckGroup" || className == "CheckAccumulation";
}

struct ListOptions {
    std::string letters = "Nip";
    bool recursive = false;
    bool byId = false;
    std::string id;
    std::string target;
};

// Reads the options up to the first word that is none, then the target. A repeated -o or -i
// replaces the earlier value. The letters are checked here against those the command allows, and
// printTree relies on that.
ListOptions parseListOptions(int argc, char** argv, int first, const std::string& allowed) {
    ListOptions options;
    int index = first;
    for (; index < argc && isOptionWord(argv[index]); ++index) {
        const std::string argument = argv[index];
        // Only a dash with a single letter counts. Joined options such as "-ri" leave the letter
        // '\0', which matches no option and is refused as unknown.
        const char letter = argument.size() == 2 ? argument[1] : '\0';
        if (letter == 'r') {
            options.recursive = true;
            continue;
        }
        if (letter != 'i' && letter != 'o') usageError("Unknown option " + argument);
        // optionValue gets the position of the option itself; the increment here and the one of
        // the loop together step over both the option and its value.
        const std::string value = optionValue(argc, argv, index++);
        if (letter == 'i') {
            options.byId = true;
            options.id = value;
            continue;
        }
        for (const char c : value) {
            if (allowed.find(c) == std::string::npos)
                usageError(std::string("Unrecognized output option: '") + c +
                           "'. Allowed values are '" + allowed + "'");
        }
        options.letters = value;
    }
    options.target = readTarget(argc, argv, index, options.byId ? &options.id : nullptr, false);
    return options;
}

// The list query from the base object; its lines go to the output.
void runListQuery(Tool& tool, const ResolvedPath& base, const std::string& query,
                  const std::string& letters, const std::vector<std::string>& printedClasses) {
    SelectHandle select = runSelect(tool, base.object->id(), query);
    Output output(tool);
    if (const tqlquery::Object* answer = select->find_result_opt(base.object->id())) {
        // printTree pushes and pops names on these lists, so it works on copies of the base's
        // path. Starting from that path rather than from empty lists is what makes the printed
        // paths complete. When the answer does not hold the base object, no line is written, but
        // the output is still finished.
        std::vector<std::string> domains = base.domains;
        std::vector<std::string> checks = base.checks;
        printTree(output.stream(), letters, printedClasses, *answer, domains, base.node, checks);
    }
    output.finish();
}

// The string of allowed letters also tells which command is running: the comparisons below select
// the query by it. A letter added in runListDomains or runListNodes must be added to the
// comparison here too, or the command falls through to the query for checks.
void runList(Tool& tool, int argc, char** argv, int first, const std::string& allowedLetters,
             const std::vector<std::string>& allowedClasses) {
    const ListOptions options = parseListOptions(argc, argv, first, allowedLetters);
    connectToServer(tool);
    const ResolvedPath base =
        resolvePath(tool, options.target, options.byId, allowedClasses, std::string());
    const std::string depth = options.recursive ? "*" : "";
    // Each level asks for siblingName because printTree requires it of every domain, node and
    // check-level object to build the path, also of those it prints no line for. longLabel is
    // asked only of the classes that are printed, for the letter 'N'.
    const std::string checks =
        "Node[siblingName] > CheckGroup*[siblingName]> Check$[siblingName,longLabel] "
        "{ active = true } > CheckAccumulation[siblingName,longLabel]";
    std::string query;
    std::vector<std::string> printed;
    if (allowedLetters == "Nipd") {
        query = ". > Domain" + depth + "[siblingName, longLabel]";
        printed = {"Domain"};
    } else if (allowedLetters == "Nipdn") {
        query = "Domain" + depth + "[siblingName] > Node[siblingName, longLabel]";
        printed = {"Node"};
    } else {
        // The base of listchecks is a domain or a node. From a node the query begins directly at
        // the Node level, so -r, which only puts "*" after Domain, changes nothing there.
        query = base.object->className() == "Domain"
                    ? "Domain" + depth + "[siblingName] > " + checks
                    : checks;
        printed = {"Check", "CheckAccumulation"};
    }
    runListQuery(tool, base, query, options.letters, printed);
}

// A property name enters the query's property list, where it cannot be
// quoted: only a plain name may, so that no name changes the query.
void checkPropertyName(const std::string& name) {
    // The empty name needs its own test, since find_first_not_of finds nothing wrong in it.
    if (name.empty() ||
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
        throw error::EFatal("Malformed property name: " + quoteEscaped(name));
}

}  // namespace

// The enumeration flag is tested before the code, so a word carrying it reads "Enumeration"
// whatever its low bits are. An unknown code returns at once with the whole word as a number and
// no attribute: 20 gives "(Unknown type: 20)".
std::string typeText(uint32_t type) {
    const uint32_t code = type & 0xffff;
    std::string text;
    if ((type & kEnumerationBit) != 0)
        text = "Enumeration";
    else if (code >= 1 && code <= 15)
        text = kTypeNames[code];
    else
        return "(Unknown type: " + signedText(type) + ")";
    // The first flag that matches ends the function, so the order of these tests is the order of
    // precedence: 0x140006 carries both kNullAllowed and kReadOnly and reads "String, NULL
    // allowed".
    if ((type & kConstant) != 0) return "Const " + text;
    if ((type & kNullAllowed) != 0) return text + ", NULL allowed";
    if ((type & kComputed) != 0) return text + ", Computed";
    if ((type & kReadOnly) != 0) return text + ", Read Only";
    if ((type & kPrimaryKey) != 0) return text + ", Primary Key";
    return text;
}

// Three steps in a fixed order: null first, whatever the type, then the enumeration flag, then the
// type code. An enumeration must not reach the switch, because its low bits would be taken for one
// of the plain types there.
std::string valueText(const protocol::Property& property) {
    if (tql::holdsNull(property)) return "(NULL)";
    const uint32_t type = property.type;
    const uint32_t code = type & 0xffff;
    if ((type & kEnumerationBit) != 0) {
        uint32_t value = 0;
        tql::decode(property, type, value);
        return signedText(value);
    }
    switch (code) {
        case 1: {
            bool value = false;
            tql::decode(property, type, value);
            return value ? "true" : "false";
        }
        case 2:
        case 10: {
            uint32_t value = 0;
            tql::decode(property, type, value);
            return std::to_string(value);
        }
        case 3: {
            int32_t value = 0;
            tql::decode(property, type, value);
            return std::to_string(value);
        }
        case 4: {
            double value = 0;
            tql::decode(property, type, value);
            return double2str(value, -1, -1);
        }
        case 5: {
            int64_t value = 0;
            tql::decode(property, type, value);
            // A date is printed as its stored integer and not as calendar text.
            return std::to_string(value);
        }
        case 6: {
            std::string value;
            tql::decode(property, type, value);
            return quoteEscaped(value);
        }
        case 7:
        case 15: {
            std::string value;
            tql::decode(property, type, value);
            return value;
        }
        case 8: {
            std::list<std::string> ids;
            tql::decode(property, type, ids);
            return join_escaped_list(std::vector<std::string>(ids.begin(), ids.end()), ',');
        }
        case 9:
            return "action";
        case 11: {
            std::list<std::string> values;
            tql::decode(property, type, values);
            std::string text;
            for (const std::string& value : values)
                text += (text.empty() ? "" : ", ") + quoteEscaped(value);
            return text;
        }
        case 12: {
            std::vector<uint8_t> bytes;
            tql::decode(property, type, bytes);
            return base64(bytes);
        }
        case 13: {
            uint32_t gid = 0;
            tql::decode(property, type, gid);
            return tql::gidToString(gid);
        }
        case 14: {
            std::list<uint32_t> gids;
            tql::decode(property, type, gids);
            std::string text;
            for (const uint32_t gid : gids)
                text += (text.empty() ? "" : ",") + tql::gidToString(gid);
            return text;
        }
        default:
            // The whole type word is shown, flags included, not just the code.
            return "(Unknown type)" + signedText(type);
    }
}

std::string domainPartText(const std::vector<std::string>& domains) {
    return domains.empty() ? "." : joinedPart(domains, '.');
}

// Each part is joined and escaped with its own delimiter first, and the parts are then joined with
// ",". Domains "com" and "example", node "web" and checks "disk" and "usage" give
// "com.example,web,disk^usage". A domain yields one part, a node two, everything else three; below
// the root the first part is ".".
std::string pathText(const std::vector<std::string>& domains, const std::string& node,
                     const std::vector<std::string>& checks, const std::string& className) {
    std::vector<std::string> parts{domainPartText(domains)};
    if (className != "Domain") {
        parts.push_back(node);
        if (className != "Node") parts.push_back(joinedPart(checks, '^'));
    }
    return joinedPart(parts, ',');
}

// Prints the children of the object, not the object itself. A child's name is pushed before its
// line is written, so the path includes it, and is popped after its own children are done, so the
// next sibling starts from the parent's path. The conditions for push and pop must stay in step.
// The node name needs no pop, as each child has its own copy.
void printTree(std::ostream& out, const std::string& letters,
               const std::vector<std::string>& printedClasses, const tqlquery::Object& object,
               std::vector<std::string>& domains, const std::string& node,
               std::vector<std::string>& checks) {
    for (const auto& child : object.children()) {
        const tqlquery::Object& c = *child;
        const std::string& className = c.className();
        std::string childNode = node;
        if (className == "Domain")
            domains.push_back(requiredText(c, "siblingName"));
        else if (className == "Node")
            childNode = requiredText(c, "siblingName");
        else if (isCheckLevel(className))
            checks.push_back(requiredText(c, "siblingName"));

        bool printed = false;
        for (const std::string& name : printedClasses) printed = printed || name == className;
        if (printed) {
            std::string line;
            for (std::size_t i = 0; i < letters.size(); ++i) {
                if (i > 0) line += '\t';
                switch (letters[i]) {
                    case 'N':
                        line += requiredText(c, "longLabel");
                        break;
                    case 'i':
                        line += c.id();
                        break;
                    case 'p':
                        line += pathText(domains, childNode, checks, className);
                        break;
                    case 'd':
                        line += domainPartText(domains);
                        break;
                    case 'n':
                        line += childNode;
                        break;
                    // Unlike the check part of a path, this field keeps the leading delimiter:
                    // checks "disk" and "usage" give "^disk^usage" here and "disk^usage" in the
                    // path.
                    default:  // 'c'
                        line += join_escaped_list(checks, '^');
                        break;
                }
            }
            out << line << "\n";
        }
        // The walk goes on below classes that are not printed, since printed objects may lie
        // beneath them.
        printTree(out, letters, printedClasses, c, domains, childNode, checks);
        if (className == "Domain")
            domains.pop_back();
        else if (isCheckLevel(className))
            checks.pop_back();
    }
}

void printProperties(std::ostream& out, const tqlquery::Object& object, bool types, bool all,
                     const std::set<std::string>& names) {
    // id, class and version are fields of the object rather than entries of its property map, so
    // they are printed separately, with fixed type texts. The other lines follow the order of the
    // map, not that in which the user named them.
    const auto wanted = [&](const std::string& name) { return all || names.count(name) != 0; };
    if (wanted("id")) out << "id=" << object.id() << (types ? " (Const Id)" : "") << "\n";
    if (wanted("class"))
        out << "class=" << object.className() << (types ? " (Const Class Type)" : "") << "\n";
    if (wanted("version"))
        out << "version=" << object.version() << (types ? " (Version String, Read Only)" : "")
            << "\n";
    for (const auto& [name, property] : object.properties()) {
        if (!wanted(name)) continue;
        out << name << "=" << valueText(property);
        if (types) out << " (" << typeText(property.type) << ")";
        out << "\n";
    }
}

void runListDomains(Tool& tool, int argc, char** argv, int first) {
    runList(tool, argc, argv, first, "Nipd", {"Domain"});
}

void runListNodes(Tool& tool, int argc, char** argv, int first) {
    runList(tool, argc, argv, first, "Nipdn", {"Domain"});
}

// A node is accepted as the base here too, and 'c' is allowed only for this command, whose query
// is the one that reaches the check levels.
void runListChecks(Tool& tool, int argc, char** argv, int first) {
    runList(tool, argc, argv, first, "Nipdnc", {"Domain", "Node"});
}

void runListProperties(Tool& tool, int argc, char** argv, int first) {
    bool all = false, types = false, byId = false;
    std::string id;
    int index = first;
    for (; index < argc && isOptionWord(argv[index]); ++index) {
        const std::string argument = argv[index];
        const char letter = argument.size() == 2 ? argument[1] : '\0';
        if (letter == 'a') {
            all = true;
        } else if (letter == 't') {
            types = true;
        } else if (letter == 'i') {
            byId = true;
            id = optionValue(argc, argv, index++);
        } else {
            usageError("Unknown option " + argument);
        }
    }
    const std::string target = readTarget(argc, argv, index, byId ? &id : nullptr, true);
    // The set drops names given twice, so each enters the query once.
    std::set<std::string> names;
    for (; index < argc; ++index) names.insert(argv[index]);
    std::string extra;
    // With -a the names are neither checked nor sent: "*" asks for everything, and printProperties
    // prints everything. Without it the checked names are joined, "a" and "b" giving "a, b".
    if (all) {
        if (!names.empty())
            tool.err << "Notice: Both -a and specific properties specified.\n"
                     << "-a includes all properties." << std::endl;
        extra = "*";
    } else {
        for (const std::string& name : names) {
            checkPropertyName(name);
            extra += (extra.empty() ? "" : ", ") + name;
        }
    }
    connectToServer(tool);
    const ResolvedPath resolved = resolvePath(tool, target, byId, {}, extra);
    Output output(tool);
    printProperties(output.stream(), *resolved.object, types, all, names);
    output.finish();
}

}  // namespace kvtool
