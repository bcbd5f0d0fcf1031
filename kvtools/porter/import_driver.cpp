/*
 * Runs one import, from the command line to the exit code. Options become a Settings; after login
 * the import path is resolved to a domain id, the document's head is checked, and porter::Importer
 * walks the objects. The reader and the importer share one input stream and one position in it, so
 * the order is fixed: head, objects, reference repair, end of document. A fault during the walk is
 * printed with a summary of what was made and becomes ImportExit, which runImporter turns into the
 * exit code.
 */
#include "kvtools/porter/import_driver.h"

#include <cstring>
#include <iostream>
#include <memory>

#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "common/errors.h"
#include "common/text_parse.h"
#include "kvtools/porter/object_import.h"
#include "kvtools/porter/porting_requests.h"
#include "porter/port_streams.h"
#include "porter/xml_import.h"
#include "tql/option_scanner.h"
#include "tql/password_prompt.h"

namespace kvporter {

namespace {

constexpr const char* kClientName = "Importer";
constexpr const char* kOptions = "s:o:d:q:l:i:p:P:f:e:r:n:mhz";
const char* const kDefaultSkipped[] = {"ClusterConfig", "ReportSelection", "NetworkScan",
                                       "NetworkScanWork"};

struct Settings : CommonSettings {
    std::string importPath = ".";
    // A class counts as a member only if its flag is true. skipUpdate passes over objects that
    // exist and skipCreate those that don't, each with its whole subtree; a class in both is
    // skipped without a look at the server. For a class in keep, an existing object is sent its
    // own stored properties back instead of the document's.
    porter::ClassSet skipUpdate, keep, skipCreate;
    bool replaceOutermost = true;
};

void printUsage(std::ostream& err, const char* program) {
    err << "Kelvun database XML importing utility\n"
        << "Usage:\n\n"
        << program << "  [-s server] [-p port] [-d domain]\n"
        << "\t<-l login> [-P password] [-f filename] [-i import-domain] [-m] [-z] [-h]\n\n"
        << "   -s server\t: Connect to the server \"server\" (default: " << kDefaultServer << ")\n"
        << "   -p port\t: Connect to the port \"port\" (default: 3241)\n"
        << "   -d domain\t: Log into the domain \"domain\" (default: .)\n"
        << "   -l login\t: Log in as with the username \"login\".\n"
        << "   -P password\t: Log in with the given password. If -P is not used,\n"
        << "\t\t the user is asked for the password on the command line\n"
        << "   -f filename\t: Get the input from the file \"filename\". If no filename\n"
        << "\t\t  is given, input is expected on stdin.\n"
        << "   -i domain\t: Import everything into the subdomain \"domain\" (default: .)\n"
        << "   -m\t\t: When this switch is given the importer will not ignore the\n"
        << "\t\t  outermost domain in the xml.\n"
        << "   -z\t\t: The input is in gz- zipped format.\n"
        << "   -h\t\t: This help text.\n"
        << "\n\nExample: kelvun-importer -ladmin -f backup.dat\n";
}

// Adds the names of the list, each echoed, then lists the whole set.
void parseClassList(porter::ClassSet& set, const std::string& list, std::ostream& out) {
    // The set is not cleared first, so a repeated option adds to it: "-e Node -e User" ends with
    // both names set, and the second echo lists Node again.
    for (const std::string& name : splitToList(list, " ,", false)) {
        set[name] = true;
        out << "inserting " << name << "\n";
    }
    set[""] = false;
    for (const auto& [name, flag] : set) out << ", " << name << " " << (flag ? 1 : 0) << "\n";
    out << "\n";
}

Settings readOptions(int argc, char** argv, std::ostream& out, bool& help) {
    Settings s;
    help = scanOptions(argc, argv, kOptions, "hmz", OptionWording{"\n", ". "}, s,
                       [&](char letter, const char* argument) {
                           switch (letter) {
                               case 'i':
                                   s.importPath = argument;
                                   break;
                               case 'e':
                                   parseClassList(s.skipUpdate, argument, out);
                                   break;
                               case 'r':
                                   parseClassList(s.keep, argument, out);
                                   break;
                               case 'n':
                                   parseClassList(s.skipCreate, argument, out);
                                   break;
                               case 'm':
                                   s.replaceOutermost = false;
                                   break;
                               default:  // 'o', 'q': accepted and ignored
                                   break;
                           }
                       });
    return s;
}

// Requests are given up through their own release(), so every unique_ptr that holds one needs this
// deleter in place of plain delete.
struct Release {
    void operator()(comquery::Request* request) const { request->release(); }
};

// The import domain: the login domain for ".", else the Domain chain named
// by the path below it.
std::string importDomain(comquery::Session& session, const std::string& path) {
    const std::string start = session.domainId();
    // The login domain needs no lookup: its id is known from the session.
    if (path == ".") return start;
    // Each part of the path adds one nested Domain step: "a.b" selects a Domain named a below the
    // login domain, then one named b below that. The names are quoted because they come from the
    // command line.
    std::string query = ".";
    for (const std::string& part : splitToList(path, '.', false))
        query += " > Domain { name ~= " + tql_quote_literal(part) + "}";
    std::unique_ptr<tqlquery::Select, Release> select(new tqlquery::Select(start, query, 0));
    session.send(*select);
    porter::awaitRequest(session, *select);
    const tqlquery::Object* entry = select->find_result_opt(start);
    // No children means that nothing matched the path, unless the path gave no parts at all: the
    // query is then still "." and the login domain itself is the answer.
    if (entry == nullptr || (entry->children().empty() && query != "."))
        throw error::EFatal("Domain \"" + path + "\" does not exist.");
    while (!entry->children().empty()) entry = entry->children().front().get();
    // The walk took the first child at each level, so of several matching domains the first one
    // wins. The entry belongs to the select, which is released on return; the id is handed back as
    // a string of its own.
    return entry->id();
}

// The XML declaration, the Meta element and the root's open tag.
void readHead(porter::XMLImport& reader, porter::InStream& in, porter::Importer& importer,
              std::ostream& err) {
    reader.readTag(in);
    // The first tag has to carry a version attribute; if not, the attributes that were read are
    // printed to show what the input began with.
    if (reader.kind() != porter::kElementUnknown ||
        reader.findAttribute(porter::kAttrVersion) == nullptr) {
        for (const auto& [number, text] : reader.attributes())
            err << number << ", " << text << std::endl;
        throw error::EFatal("Illformed import data - No xml version information");
    }
    if (reader.readTag(in) != porter::kTagMeta)
        throw error::EFatal("Illformed import data - No header information");
    // skipElement passes over whatever Meta holds and returns 1 at its end tag, or 5 if another
    // declaration turns up first.
    if (importer.skipElement() != 1)
        throw error::EFatal("Illformed import data - Meta tag is not a containing tag");
    // The reader must be left on this open tag: importRootObject and importObject take the type
    // and id of the outermost object from it.
    if (reader.readTag(in) != porter::kTagOpen)
        throw error::EFatal("Illformed import data tree for root domain");
}

int runImport(Settings& s, comquery::Session& session, std::istream& in, std::ostream& err) {
    const std::string domainId = importDomain(session, s.importPath);
    std::unique_ptr<tqlquery::Select, Release> domainSelect(
        new tqlquery::Select(domainId, ".!", 0));
    session.send(*domainSelect);
    porter::awaitRequest(session, *domainSelect);
    // This reference points into domainSelect, which therefore has to live as long as domain is
    // used below.
    const tqlquery::Object& domain = domainSelect->find_result(domainId);

    porter::DocumentInput input(s.fileName, s.gzip, in);
    porter::XMLImport reader(porter::kElementUnknown);
    // The importer keeps references to the session, the reader, the stream and err, so it is
    // declared after input and reader and destroyed before them.
    porter::Importer importer(session, reader, input.stream(), err);
    importer.skipUpdate = s.skipUpdate;
    importer.keep = s.keep;
    importer.skipCreate = s.skipCreate;
    // Makes sure the MIB root "iso" exists before the walk; the server's answer that it exists
    // already is accepted.
    importer.createMibRoot();

    // A head the reader refuses (a file of NULs, say) is said with its line
    // and the summary, as a fault further in is.
    try {
        readHead(reader, input.stream(), importer, err);
    } catch (const error::EParseError& e) {
        err << "\t\t\tError\n"
            << e.toString() << " at line " << reader.line() << "\n"
            << importer.madeText() << std::endl;
        throw porter::ImportExit{1};
    } catch (const porter::DocumentError& e) {
        // Its text names its line already (an empty or damaged file none).
        err << "\t\t\tError\n" << e.toString() << "\n" << importer.madeText() << std::endl;
        throw porter::ImportExit{1};
    }

    err << " into domain " << domain.id();
    // Nothing is rolled back: a run that stops says what it left behind.
    try {
        if (s.replaceOutermost) {
            err << " and replacing it." << std::endl << "Importing configuration." << std::flush;
            // Maps the outermost object's id to the import domain and updates that domain with the
            // object's properties, except its name and those the session may not write. Its
            // children are then imported directly below.
            importer.importRootObject(domain.id());
        } else {
            err << " in a new domain." << std::endl << "Importing configuration." << std::flush;
            // The outermost object becomes a child of the import domain. If an object of its class
            // and siblingName is there already, that one is updated and no second one is created.
            importer.importObject(domain.id());
        }
        // References can point to objects that come later in the document, so they are repaired
        // only once the old-to-new id map is complete. Those left over are then listed, and a
        // fault in the document's end is met with the repairs already written.
        importer.repairAll();
        importer.reportUnrepaired();
        reader.readEnd(input.stream());
    } catch (const porter::ImportStopped&) {
        // The cause was printed where the walk stopped, so only the summary is added.
        err << "\t\t\tError\n" << importer.madeText() << std::endl;
        throw porter::ImportExit{1};
    } catch (const porter::ConnectionLost& e) {
        err << "\t\t\tError\n" << e.text << "\n" << importer.madeText() << std::endl;
        throw porter::ImportExit{1};
    } catch (const porter::ImportExit&) {
        // Whoever threw this has printed the reason; the rethrow keeps its exit code.
        err << importer.madeText() << std::endl;
        throw;
    } catch (const error::Exception& e) {
        err << "\t\t\tError\n" << e.toString() << "\n" << importer.madeText() << std::endl;
        throw porter::ImportExit{1};
    }
    // Refused objects or rows do not stop the walk, so a run can get this far and still have to
    // end with 1.
    return importer.failed() ? 1 : 0;
}

}  // namespace

int runImporter(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err,
                const Connector& connect) {
    // Declared outside the try because the connect_error handler names s.server.
    Settings s;
    try {
        bool help = false;
        try {
            s = readOptions(argc, argv, out, help);
        } catch (const OptionError& e) {
            err << e.text;
            return 1;
        }
        // Tested before the other checks, so -h works without a login and exits with 0.
        if (help) {
            printUsage(err, argv[0]);
            return 0;
        }
        if (s.gzip && s.fileName.empty()) {
            err << "Error: when using -z flag you must also use the -f flag." << std::endl;
            return 1;
        }
        if (s.login.empty()) {
            err << "Error: Missing login parameter!\n\n";
            printUsage(err, argv[0]);
            return 1;
        }
        // Asked only after the option checks, so nobody types a password for a run that cannot
        // start.
        if (!askPassword(s, err)) return 1;
        err << "Importing database" << std::flush;
        // Added after the options are read, so none of them can take these classes out. Being in
        // both sets, their elements are skipped whole, children included.
        for (const char* name : kDefaultSkipped) {
            s.skipUpdate[name] = true;
            s.skipCreate[name] = true;
        }
        const std::unique_ptr<comquery::Session> session = logIn(connect, s, kClientName);
        // The importer writes: creates, updates and puts.
        comquery::grantWrites(true);
        const int code = runImport(s, *session, in, err);
        // Printed whenever the walk reached its end, even if code is 1 because something was
        // refused.
        err << "\t\t\tDone" << std::endl;
        return code;
    } catch (const porter::ImportExit& e) {
        // Nothing is printed here: the message went out before the throw.
        return e.code;
    } catch (const porter::ConnectionLost& e) {
        // Before the object pass (the MIB root's create): nothing was made.
        err << "\t\t\tError\n" << e.text << std::endl;
    } catch (const errors::connect_error& e) {
        err << "Failed connecting to server " << s.server << "\n" << e.toString() << std::endl;
    } catch (const error::Exception& e) {
        err << "\t\t\tError\n" << e.toString() << std::endl;
    }
    return 1;
}

}  // namespace kvporter
