#include "kvtools/porter/export_driver.h"

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "cgi/data_queries.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/text_parse.h"
#include "porter/port_streams.h"
#include "porter/xml_export.h"
#include "tql/option_scanner.h"
#include "tql/password_prompt.h"
#include "tql/value_codec.h"

namespace kvporter {

namespace {

constexpr const char* kClientName = "Exporter";
constexpr const char* kOptions = "i:I:t:s:o:d:e:l:p:P:f:chz";
constexpr uint32_t kEnumerationBit = 0x10000;
constexpr uint32_t kComputedBit = 0x80000;

const char* const kChildClassOrder[] = {"User",      "AlertGroup", "MibModule",
                                        "MibObject", "Node",       "Domain"};
const char* const kAlwaysIgnored[] = {"ClusterConfig",   "ReportSelection", "NetworkScan",
                                      "NetworkScanWork", "SnmpScan",        "NotificationJob",
                                      "ForecastModel"};

// The secret properties of a class, which a select of all properties leaves
// out: they are asked for by name. The server hands a user's password
// digest to the transfer user alone (a stored user "Importer" or
// "Exporter" with the right to manage users) and a service password or
// community to whoever may change the object.
struct ClassSecrets {
    const char* className;
    std::vector<const char*> names;
    // Only the transfer user reads them.
    bool transferOnly;
    // Whether an object of the class holds them; null: every object.
    bool (*holds)(const tqlquery::Object&);
};

// The network checks with a login: POP3, FTP and IMAP.
bool holdsCheckPassword(const tqlquery::Object& check) {
    if (!check.has("remoteType") || check.is_null("remoteType")) return false;
    try {
        const uint32_t type = check.get_enum("remoteType", 0x10004);
        return type == 5 || type == 7 || type == 8;
    } catch (const error::Exception&) {
        return false;
    }
}

const ClassSecrets kClassSecrets[] = {
    {"User", {"password"}, true, nullptr},
    {"Node", {"snmpCommunity"}, false, nullptr},
    {"Check", {"checkPassword"}, false, holdsCheckPassword},
    {"NodeClassCheckConfig", {"checkPassword"}, false, nullptr},
};

const ClassSecrets* secretsOf(const std::string& className) {
    for (const ClassSecrets& c : kClassSecrets)
        if (className == c.className) return &c;
    return nullptr;
}

struct Release {
    void operator()(comquery::Request* request) const { request->release(); }
};
template <typename R>
using Handle = std::unique_ptr<R, Release>;

struct Settings : CommonSettings {
    std::string exportPath = ".";
    std::string format = "xml";
    std::set<std::string> include, ignore, subtree;
    bool history = true;
};

void printUsage(std::ostream& err, const char* program) {
    err << "Kelvun database exporting utility\n"
        << "Usage:\n\n"
        << program << "  [-t format] [-s server] [-p port] [-d domain]\n"
        << "\t<-l login> [-P password] [-f filename] [-e export-domain] [-h] [-z]\n\n"
        << "   -s server\t: Connect to the server \"server\" (default: " << kDefaultServer << ")\n"
        << "   -p port\t: Connect to the port \"port\" (default: 3241)\n"
        << "   -d domain\t: Log into the domain \"domain\" (default: .)\n"
        << "   -l login\t: Log in as with the username \"login\".\n"
        << "   -P password\t: Log in with the given password. If -P is not used,\n"
        << "\t\t the user is asked for the password on the command line\n"
        << "   -f filename\t: Save the output in the file \"filename\". If no filename\n"
        << "\t\t  is given, output is sent to stdout.\n"
        << "   -e domain\t: Export everything under the subdomain \"domain\" (default: .)\n"
        << "   -i classes\t: Ignore objects of these classes e.g. MibObject,NodeClass\n"
        << "   -I classes\t: Include only these classes e.g. Domain,Node\n"
        << "             \t  appending a + will cause all sub-objects to be included\n"
        << "   -c\t\t: Export only configuration, no historical data.\n"
        << "   -h\t\t: This help text.\n"
        << "   -z\t\t: The output will be in gz zipped format.\n"
        << "\nExample: kelvun-exporter -ladmin -f backup.dat\n\n";
}

class Exporter {
  public:
    Exporter(const Settings& settings, comquery::Session& session, std::ostream& err)
        : s_(settings),
          session_(session),
          err_(err),
          factory_(porter::kElementObject),
          ignore_(settings.ignore) {}

    void run(std::ostream& standardOutput) {
        const std::string root = exportRoot();
        // The root itself must be selectable.
        {
            Handle<tqlquery::Select> check(new tqlquery::Select(root, ".!", 0));
            session_.send(*check);
            session_.await(*check);
            if (check->find_result_opt(root) == nullptr) throw error::EFatal("Domain non existing");
        }
        const std::unique_ptr<porter::ExportBase> header = factory_.newNode(porter::kElementMeta);
        porter::DocumentOutput output(s_.fileName, s_.gzip, standardOutput);
        out_ = &output.stream();
        Handle<tqlquery::Select> top(new tqlquery::Select(root, ".! > .", 0));
        session_.send(*top);
        session_.await(*top);
        const tqlquery::Object& object = top->find_result(root);
        header->writeHeader(*out_);
        for (const char* name : kAlwaysIgnored) ignore_.insert(name);
        std::set<std::string> siblings;
        exportObject(object.className(), object.id(), siblings, s_.exportPath == ".", false);
        header->writeFooter(*out_);
        output.finish();
        if (!leftOut_.empty()) {
            err_ << "\nLeft out of the export, as only the transfer user may read them:\n";
            for (const std::string& line : leftOut_) err_ << "\t" << line << "\n";
            err_ << std::flush;
        }
    }

  private:
    std::string exportRoot() {
        const std::string start = session_.domainId();
        if (s_.exportPath == ".") return start;
        std::string query = ".";
        for (const std::string& part : splitToList(s_.exportPath, '.', false))
            query += " > Domain { name ~= " + tql_quote_literal(part) + " }";
        Handle<tqlquery::Select> select(new tqlquery::Select(start, query, 0));
        session_.send(*select);
        session_.await(*select);
        const tqlquery::Object* entry = select->find_result_opt(start);
        // No Domain matched at all: not the login domain in its place.
        if (entry == nullptr || entry->children().empty())
            throw error::EFatal("Domain \"" + s_.exportPath + "\" does not exist.");
        while (!entry->children().empty()) entry = entry->children().front().get();
        return entry->id();
    }

    bool passes(const std::string& className, bool mib, bool subtree) const {
        if (subtree) return true;
        if ((s_.include.empty() || s_.include.count(className) != 0) &&
            ignore_.count(className) == 0)
            return true;
        return mib && className != "MibObject" && className != "MibModule";
    }

    static bool skipProperty(const protocol::Property& p) {
        if (tql::holdsNull(p)) return true;
        if (p.name == "parentId") return true;
        if ((p.type & kComputedBit) != 0 && p.name != "siblingName" && p.name != "snmpId")
            return true;
        return (p.type & kEnumerationBit) == 0 && (p.type & 0xFFFF) == 9;
    }

    Handle<tqlquery::Select> selectObject(const std::string& id, const char* query) {
        Handle<tqlquery::Select> select(new tqlquery::Select(id, query, 0));
        session_.send(*select);
        session_.await(*select);
        return select;
    }

    void exportObject(const std::string& className, const std::string& id,
                      std::set<std::string>& siblings, bool mib, bool subtree) {
        if (!passes(className, mib, subtree)) return;
        const bool childSubtree = s_.subtree.count(className) != 0 || subtree;
        Handle<tqlquery::Select> select = selectObject(id, ".! > .");
        const tqlquery::Object* object = select->find_result_opt(id);
        if (object == nullptr) {
            select = selectObject(id, ".!");
            object = select->find_result_opt(id);
        }
        if (object == nullptr) throw error::EFatal("Couldn't get object " + id + " from database");
        const std::string& objectClass = object->className();
        if (objectClass == "MibObject" || objectClass == "MibModule") {
            if (!mib) return;
            mib = false;
        }
        if (object->has("siblingName") && !object->is_null("siblingName")) {
            if (!siblings.insert(object->get_text("siblingName")).second) return;
        } else if (objectClass == "AlertPathUsage" || objectClass == "NodeAgentStatus" ||
                   object->has("siblingName")) {
            return;
        } else {
            throw error::EFatal("Couldn't get siblingName for " + id + " of class " + objectClass);
        }
        if (objectClass == "Domain")
            err_ << "\nExporting domain " << object->get_text("treeLabel") << std::flush;
        else
            err_ << "." << std::flush;

        const std::unique_ptr<porter::ExportBase> element =
            factory_.newNode(porter::kElementObject);
        element->setAttribute(porter::kAttrType, objectClass);
        element->setAttribute(porter::kAttrId, object->id());
        element->writeBegin(*out_);

        std::map<std::string, const protocol::Property*> properties;
        for (const auto& [name, property] : object->properties()) properties[name] = &property;
        Handle<tqlquery::Select> secretSelect;
        if (const ClassSecrets* secrets = secretsOf(objectClass);
            secrets != nullptr && (secrets->holds == nullptr || secrets->holds(*object))) {
            std::string query = ".![";
            for (std::size_t i = 0; i < secrets->names.size(); ++i)
                query += std::string(i ? ", " : "") + secrets->names[i];
            secretSelect = selectObject(id, (query + "]").c_str());
            const tqlquery::Object* named = secretSelect->find_result_opt(id);
            for (const char* name : secrets->names) {
                const protocol::Property* value = nullptr;
                if (named != nullptr && named->has(name)) value = &named->property(name);
                if (value != nullptr && !tql::holdsNull(*value)) {
                    properties[name] = value;
                } else if (secrets->transferOnly || (object->flags() & 4u) != 0) {
                    leftOut_.push_back(std::string(name) + " of " + objectClass + " " +
                                       displayName(*object));
                }
            }
        }

        std::vector<std::string> series;
        for (const auto& [name, propertyRef] : properties) {
            const protocol::Property& property = *propertyRef;
            if ((property.type & kEnumerationBit) == 0 && (property.type & 0xFFFF) == 10) {
                series.push_back(name);
                continue;
            }
            bool skip = false;
            try {
                skip = skipProperty(property);
            } catch (const error::Exception&) {
                throw error::EFatal("Error resolving property");
            }
            if (skip) continue;
            const std::unique_ptr<porter::ExportBase> p =
                factory_.newNode(porter::kElementProperty);
            if (p->setProperty(property) == 0) p->writeEmpty(*out_);
        }
        if (s_.history && !series.empty()) {
            for (const std::string& name : series) exportSeries(*object, name);
            err_ << "\n";
        }

        std::set<std::string> childSiblings;
        if (mib) {
            Handle<tqlquery::Select> mibs =
                selectObject(session_.rootId(), ".! > (MibModule | MibObject)");
            if (const tqlquery::Object* rootEntry = mibs->find_result_opt(session_.rootId()))
                for (const auto& child : rootEntry->children())
                    exportObject(child->className(), child->id(), childSiblings, true,
                                 childSubtree);
        }
        std::vector<const tqlquery::Object*> children;
        for (const auto& child : object->children()) children.push_back(child.get());
        for (const char* ordered : kChildClassOrder) {
            for (auto it = children.begin(); it != children.end();) {
                if ((*it)->className() != ordered) {
                    ++it;
                    continue;
                }
                if (((*it)->flags() & 1u) == 0)
                    exportObject((*it)->className(), (*it)->id(), childSiblings, false,
                                 childSubtree);
                it = children.erase(it);
            }
        }
        for (const tqlquery::Object* child : children)
            if ((child->flags() & 1u) == 0)
                exportObject(child->className(), child->id(), childSiblings, false, childSubtree);
        if (objectClass == "Domain") err_ << "\n";
        element->writeEnd(*out_);
    }

    static std::string displayName(const tqlquery::Object& object) {
        for (const char* name : {"siblingName", "name"})
            if (object.has(name) && !object.is_null(name))
                return "\"" + object.get_text(name) + "\" (" + object.id() + ")";
        return object.id();
    }

    void exportSeries(const tqlquery::Object& object, const std::string& name) {
        Handle<dataquery::GetData> data(
            new dataquery::GetData(object.id(), name, 0, 2147483647, 1, 0, true));
        err_ << "\nExporting statistical data (" << object.id() << "). Please wait." << std::flush;
        session_.send(*data);
        if (session_.await(*data) != 0 || data->intervals().empty()) return;
        const std::unique_ptr<porter::ExportBase> container =
            factory_.newNode(porter::kElementObject);
        container->setAttribute(porter::kAttrType, "Data");
        container->setAttribute(porter::kAttrDatatype, porter::dataTypeName(data->dataType()));
        container->setAttribute(porter::kAttrId, name);
        container->writeBegin(*out_);
        std::vector<const protocol::DataInterval*> rows;
        rows.reserve(data->intervals().size());
        for (const auto& interval : data->intervals()) rows.push_back(interval.get());
        factory_.newNode(porter::kElementObject)->writeRows(*out_, data->dataType(), rows);
        container->writeEnd(*out_);
    }

    const Settings& s_;
    comquery::Session& session_;
    std::ostream& err_;
    porter::XMLExport factory_;
    std::set<std::string> ignore_;
    porter::OutStream* out_ = nullptr;
    // The secrets the session could not read, one line each.
    std::vector<std::string> leftOut_;
};

Settings readOptions(int argc, char** argv, bool& help) {
    Settings s;
    help = scanOptions(
        argc, argv, kOptions, "chz", OptionWording{" \n", ".\n"}, s,
        [&](char letter, const char* argument) {
            switch (letter) {
                case 'e':
                    s.exportPath = argument;
                    break;
                case 'i':
                case 'I': {
                    if (!s.include.empty() || !s.ignore.empty())
                        throw OptionError{"Error: -i and -I may be given at most once\n" +
                                          helpLine(argv[0])};
                    for (std::string name : classNames(argument)) {
                        if (letter == 'i') {
                            s.ignore.insert(name);
                            continue;
                        }
                        if (!name.empty() && name.back() == '+') {
                            name.pop_back();
                            s.subtree.insert(name);
                        }
                        s.include.insert(name);
                    }
                    break;
                }
                case 't':
                    s.format = argument;
                    break;
                case 'c':
                    s.history = false;
                    break;
                default:  // 'o': accepted and ignored
                    break;
            }
        });
    return s;
}

}  // namespace

int runExporter(int argc, char** argv, std::ostream& out, std::ostream& err,
                const Connector& connect) {
    Settings s;
    try {
        bool help = false;
        try {
            s = readOptions(argc, argv, help);
        } catch (const OptionError& e) {
            err << e.text;
            return 1;
        }
        if (help) {
            printUsage(err, argv[0]);
            return 0;
        }
        if (s.gzip && s.fileName.empty()) {
            err << "Error: when using -z flag you must also use the -f flag." << std::endl;
            return 1;
        }
        if (s.format != "bin" && s.format != "xml") {
            err << "Error: nu such format : '" << s.format << "'" << std::endl;
            printUsage(err, argv[0]);
            return 1;
        }
        if (s.login.empty()) {
            err << "Error: Missing login argument!\n\n";
            printUsage(err, argv[0]);
            return 1;
        }
        if (!askPassword(s, err)) return 1;
        if (!s.fileName.empty())
            err << "Exporting database" << (s.gzip ? " using gz " : "") << std::flush;
        const std::unique_ptr<comquery::Session> session = logIn(connect, s, kClientName);
        Exporter(s, *session, err).run(out);
        if (!s.fileName.empty()) err << "\nDone" << std::endl;
        return 0;
    } catch (const errors::connect_error& e) {
        err << "Failed connecting to server " << s.server << "\n" << e.toString() << std::endl;
    } catch (const error::Exception& e) {
        err << "Error\n" << e.toString() << std::endl;
    }
    return 1;
}

}  // namespace kvporter
