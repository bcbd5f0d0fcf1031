/*
 * Carries an import from the command line to the store: runMibParser reads the options, logs in
 * through the given connector and hands the work to an Importer. Parsing a file queues its modules
 * in pendingModules_ and their names in pendingModuleNames_, and the two have to change together.
 * A module leaves the queue for process() once everything it imports is stored and no longer
 * pending. What still waits drives rounds that look for the missing modules as files in the
 * working directory. Modules that process() turns down are kept in refused_, which bars their
 * reloading and makes the run fail.
 */
#include "kvtools/mibparser/mib_importer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "common/errors.h"
#include "common/port_number.h"
#include "common/text_parse.h"
#include "kvtools/mibparser/mib_grammar.h"
#include "kvtools/mibparser/mib_lexer.h"
#include "kvtools/mibparser/module_removal.h"
#include "tql/option_scanner.h"
#include "tql/password_prompt.h"

namespace mibparser {

const char* const kDefaultServer = "localhost";
const char* const kClientName = "MIB parser";

namespace {

// Pairs of an accepted name and the name it stands for. canonicalModuleName looks a name up once
// and follows no chain, so the right-hand name has to be final: "RFC-1155" gives "SNMPv2-SMI",
// which is no left-hand entry itself.
const char* const kAliases[][2] = {
    {"RFC-1213", "RFC1213-MIB"},   {"RFC1155-SMI", "SNMPv2-SMI"},   {"RFC1155", "SNMPv2-SMI"},
    {"RFC-1155", "SNMPv2-SMI"},    {"SNMPv2-SMI-v1", "SNMPv2-SMI"}, {"SNMPv2-TC-v1", "SNMPv2-TC"},
    {"RFC1286-MIB", "BRIDGE-MIB"}, {"RFC1493-MIB", "BRIDGE-MIB"},
};

// Appended to the canonical name in this order: "IF-MIB" is looked for as "IF-MIB.mib", then as
// "IF-MIB.my".
const char* const kSuffixes[] = {".mib", ".my"};

// A descriptor for reading a module file, or -1 with errno set. Only
// regular files are read (a symbolic link to one too): a FIFO would block
// the run and a device or directory is no module.
int openModuleFile(const std::string& path) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check
    // below can turn it away. The flag is taken off again before the descriptor is handed out.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Chosen before close(), which may overwrite errno; the caller prints the reason from
        // errno.
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Whether the file is there to be read: it opens and its times can be read.
bool fileExists(const std::string& path) {
    // The file type is not checked here: a directory named "X.mib" counts as present, and
    // parseMibFile then turns it down and prints why.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool isPlainModuleName(const std::string& name) {
    if (name.empty()) return false;
    // The ranges are spelled out because isalnum() depends on the locale and is undefined for
    // negative char values. "IF-MIB" passes, "../IF-MIB" fails at its first dot.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-'))
            return false;
    return true;
}

// The members are built in the order of their declaration: database_ needs rootId_ (the parameter
// has been moved from by then), and context_ needs database_ and unitSpellings_. The lambda holds
// this, so an Importer must stay at its address, and it reads moduleAliases_, which is constructed
// after context_, so it must not be called before the constructor body.
Importer::Importer(ObjectStore& store, std::string rootId, std::ostream& out, std::ostream& errors)
    : store_(store),
      rootId_(std::move(rootId)),
      out_(out),
      errors_(errors),
      database_(store, rootId_),
      context_{database_,
               unitSpellings_,
               [this](const std::string& name) { return canonicalModuleName(name); },
               errors_,
               {}} {
    for (const auto& alias : kAliases) addModuleAlias(alias[0], alias[1]);
}

// emplace keeps an entry that is already there, so the first alias for a name wins and the
// built-in ones cannot be replaced through this call.
void Importer::addModuleAlias(const std::string& name, const std::string& canonical) {
    moduleAliases_.emplace(name, canonical);
}

std::string Importer::canonicalModuleName(const std::string& name) const {
    auto it = moduleAliases_.find(name);
    return it == moduleAliases_.end() ? name : it->second;
}

// The database reports an absent module by throwing db_anomaly, which becomes false here. Any
// other exception passes through to the caller, so a failing store is not mistaken for a missing
// module.
bool Importer::moduleExists(const std::string& name) {
    try {
        database_.findModule(canonicalModuleName(name));
        return true;
    } catch (const errors::db_anomaly&) {
        return false;
    }
}

// True only when the whole input was parsed, even if it held no module, which gives just a
// warning. After a syntax error the result is false, but the modules completed before it are
// already queued through the hook and still take part in the import.
bool Importer::parseMibFile(const std::string& path) {
    currentFileName_ = path;
    const int fd = openModuleFile(path);
    if (fd < 0) {
        errors_ << "Error opening \"" << path << "\": " << std::strerror(errno) << std::endl;
        return false;
    }
    bool ok = false;
    try {
        Lexer lexer = Lexer::overDescriptor(fd, path, errors_);
        // Reset for each file, since registerParsedModule counts into it while parse() runs and
        // the warning below must speak of this file alone.
        modulesInFile_ = 0;
        lexer.currentLine = 1;
        Parser parser(lexer, [this](ModuleTree&& m) { registerParsedModule(std::move(m)); });
        if (parser.parse() == 0) {
            if (modulesInFile_ == 0)
                errors_ << "Warning: " << path << " contained no modules" << std::endl;
            ok = true;
        }
    } catch (const error::Exception& e) {
        errors_ << "Exception: " << e.message() << std::endl;
    }
    ::close(fd);
    return ok;
}

void Importer::registerParsedModule(ModuleTree&& module) {
    ++modulesInFile_;
    // The name is copied before the move empties the tree. The set is a multiset, so two pending
    // modules of the same name hold two entries, and the name stays pending until both are done.
    pendingModuleNames_.insert(module.name);
    pendingModules_.push_back(std::move(module));
}

// Has to run before the imports are judged: a clause that names only macros is dropped whole, so
// that its module is not waited for or loaded. A clause with one other symbol left keeps its
// module as a requirement. Running it again over modules already stripped changes nothing.
void Importer::stripMacroImports() {
    for (ModuleTree& module : pendingModules_) {
        if (!module.imports) continue;
        auto& clauses = *module.imports;
        for (ImportClause& clause : clauses)
            std::erase_if(clause.symbols, [](const std::string& s) { return isMacroName(s); });
        std::erase_if(clauses, [](const ImportClause& c) { return c.symbols.empty(); });
    }
}

// Makes one pass over the queue and tells whether a module left it. A module can become ready
// through one that stands behind it in the list, so the caller repeats the pass until it returns
// false.
bool Importer::processReadyModules(bool skipExisting) {
    bool processed = false;
    for (auto it = pendingModules_.begin(); it != pendingModules_.end();) {
        bool ready = true;
        if (it->imports)
            for (const ImportClause& clause : *it->imports)
                if (pendingModuleNames_.count(clause.fromModule) ||
                    !moduleExists(clause.fromModule)) {
                    ready = false;
                    break;
                }
        if (!ready) {
            ++it;
            continue;
        }
        // A refused module leaves the queue too and counts as progress. Modules importing it then
        // find it neither pending nor stored, and stay behind unless the store had it already.
        if (!process(context_, *it, skipExisting)) refused_.push_back(it->name);
        // Erasing through find() removes one entry; erasing by value would drop the entries of
        // other pending modules with that name. It comes before the list erase, which destroys the
        // name.
        pendingModuleNames_.erase(pendingModuleNames_.find(it->name));
        it = pendingModules_.erase(it);
        processed = true;
    }
    return processed;
}

// Names what has to come from outside the queue. Two modules that import each other are both
// pending, so neither is reported as missing, though neither can become ready.
std::set<std::string> Importer::collectMissingModules() {
    std::set<std::string> missing;
    for (const ModuleTree& module : pendingModules_)
        if (module.imports)
            for (const ImportClause& clause : *module.imports)
                if (!pendingModuleNames_.count(clause.fromModule) &&
                    !moduleExists(clause.fromModule))
                    missing.insert(clause.fromModule);
    return missing;
}

bool Importer::importFiles(const std::vector<std::string>& files, bool skipExisting) {
    // Both count files, not modules, and the autoloaded files are added to them later.
    int ok = 0, err = 0;
    for (const std::string& file : files) (parseMibFile(file) ? ok : err) += 1;
    // Kept apart because err grows with autoload failures, while the final result depends on the
    // files the user named.
    const int namedFailures = err;
    errors_ << "Parsed " << ok + err << " files";
    if (err != 0) errors_ << ", " << err << " of which contained errors";
    errors_ << std::endl;

    // Strips again on each call, since autoloading queues modules that have not been through it.
    auto processAll = [&] {
        stripMacroImports();
        while (!pendingModules_.empty() && processReadyModules(skipExisting)) {
        }
    };
    processAll();
    while (!pendingModules_.empty()) {
        int successes = 0, failures = 0;
        // The set is a finished copy, so the parsing inside the loop may add to the queue without
        // disturbing it.
        for (const std::string& name : collectMissingModules()) {
            const std::string canonical = canonicalModuleName(name);
            // Only a plain name becomes a path; any other stays missing. A
            // module refused in this run would be refused again.
            if (!isPlainModuleName(canonical)) continue;
            if (std::find(refused_.begin(), refused_.end(), canonical) != refused_.end()) continue;
            bool found = false;
            for (const char* suffix : kSuffixes) {
                const std::string path = canonical + suffix;
                if (!fileExists(path)) continue;
                found = true;
                if (parseMibFile(path)) {
                    errors_ << "Autoloaded " << path << std::endl;
                    bool contains = false;
                    // A file can parse well and still define other modules than its name promises.
                    // Only the needed module in the queue counts as a success.
                    for (const ModuleTree& m : pendingModules_)
                        if (m.name == canonical) contains = true;
                    if (contains) {
                        ++successes;
                    } else {
                        errors_ << "File " << path << " does not contain the needed module "
                                << canonical << std::endl;
                        ++failures;
                    }
                } else {
                    errors_ << "Autoloading of " << path << " failed" << std::endl;
                    ++failures;
                }
            }
            if (!found) {
                errors_ << "Autoloading of " << canonical << " failed" << std::endl;
                ++failures;
            }
        }
        ok += successes;
        err += failures;
        errors_ << "Parsed " << successes + failures << " additional files";
        if (failures != 0) errors_ << ", " << failures << " of which contained errors";
        errors_ << std::endl;
        // With no needed module gained, another round would meet the same missing names again.
        if (successes == 0) break;
        processAll();
    }
    // The modules still queued are the ones whose imports could not be met. The first list is
    // empty when they wait only for each other.
    if (!pendingModules_.empty()) {
        errors_ << "Missing required modules: ";
        for (const std::string& name : collectMissingModules()) errors_ << name << ", ";
        errors_ << std::endl << "Could not process: ";
        for (const ModuleTree& m : pendingModules_) errors_ << m.name << ", ";
        errors_ << std::endl;
    }
    // A refused module is no success: it is named instead of the summary.
    if (!refused_.empty()) {
        errors_ << "Modules not stored: ";
        for (const std::string& name : refused_) errors_ << name << ", ";
        errors_ << std::endl;
        return false;
    }
    // A module left unstored for want of another is a failed run, as a
    // refused one is: a script must not take it for imported.
    if (!pendingModules_.empty()) return false;
    errors_ << "Processed " << ok << " modules succesfully";
    if (err != 0) errors_ << ", skipped " << err << " because of parse errors" << std::endl;
    errors_ << "." << std::endl;
    // A file the user named that could not be read or parsed was not
    // imported, whatever became of the others.
    return namedFailures == 0;
}

void Importer::listImportedModules() {
    // Asks for the name of each module below the root object. A non-zero status is thrown before
    // anything is printed, and a result without a root means that there are no modules.
    SelectResult result = store_.select(rootId_, ". > MibModule$[name]");
    if (result.status != 0) throw errors::tql(result.status, tql::errorText(result.status));
    if (!result.root) {
        out_ << "No MIB modules currently imported." << std::endl << std::endl;
        return;
    }
    result.root->sortChildren("name");
    out_ << "Currently imported MIB modules: " << std::endl << std::endl;
    for (const ResultObject& module : result.root->children)
        out_ << module.text("name") << std::endl;
    out_ << std::endl;
}

void Importer::removeUnusedModules() {
    // The qualified name is needed: unqualified, the call would find this member function, which
    // takes no arguments.
    mibparser::removeUnusedModules(store_, rootId_, out_, errors_);
}

// The default server comes from the constant, but the port is written out in the text and has to
// be kept in step with kDefaultPort.
void printUsage(std::ostream& e, const char* program) {
    e << "Kelvun MIB importing utility" << std::endl;
    e << "Usage:\n\n" << program << "  [-s server] [-p port]" << std::endl;
    e << "\t<-l login> [-P password] [-n] [-h] <-e | -r | mibfile...>" << std::endl << std::endl;
    e << "   -s server\t: Connect to the server \"server\""
      << " (default: " << kDefaultServer << ")\n";
    e << "   -p port\t: Connect to the port \"port\" (default: 3241)\n";
    e << "   -l login\t: Log in as with the username \"login\".\n";
    e << "   -P password\t: Log in with the given password."
      << " If -P is not used,\n";
    e << "\t\t the user is asked for the password on the command line\n";
    e << "   -n\t\t: Skip MIB modules already in Kelvun database.\n";
    e << "   -e\t\t: Enumerate imported MIB modules.\n";
    e << "   -r\t\t: Remove unused MIB modules.\n";
    e << "   -h\t\t: This help text.\n" << std::endl;
    e << "\nExample: " << program << " -ladmin TCP-MIB.mib\n";
    e.flush();
}

// Works in a fixed order: options, login, password, port, connection, then one action. Mistakes in
// the options are therefore reported before the user is asked for a password. Returns 0 on success
// and 1 on failure.
int runMibParser(int argc, char** argv, const Connector& connect, std::ostream& out,
                 std::ostream& errors) {
    const char* program = argc > 0 ? argv[0] : "kelvun-mibparser";
    std::string server = kDefaultServer;
    std::string login;
    std::string password;
    bool havePassword = false;
    bool skipExisting = false, enumerate = false, removeUnused = false;
    std::vector<std::string> files;
    try {
        int32_t port = kDefaultPort;
        tql::OptionScanner scanner(argc, argv);
        // A colon after a letter means that the option takes an argument. -f has none, so a word
        // after it is taken as a file name.
        static const char* const kOptions = "s:p:P:l:f:nher";
        for (;;) {
            char* argument = nullptr;
            const int option = scanner.next(kOptions, argument);
            if (option == tql::OptionScanner::kEnd) break;
            if (option == tql::OptionScanner::kWord) {
                files.emplace_back(argument);
                continue;
            }
            if (option == tql::OptionScanner::kUnknown) {
                errors << "Error: " << argument << " is not a valid option." << std::endl
                       << std::endl;
                printUsage(errors, program);
                return 1;
            }
            // Finds the letter in the option string and looks at the character behind it: 's' is
            // followed by ':' and needs an argument, 'n' is followed by 'h' and does not.
            const char* takes = std::strchr(kOptions, option);
            if (takes && takes[1] == ':' && argument == nullptr) {
                errors << "Error: Option -" << static_cast<char>(option) << " needs a argument."
                       << std::endl;
                printUsage(errors, program);
                return 1;
            }
            switch (option) {
                case 's':
                    server = argument;
                    break;
                case 'p':
                    port = parseInt(argument);
                    break;
                case 'P':
                    password = tql::takeSecretArgument(argument);
                    // A flag of its own, so that an empty password given with -P is used as it is
                    // and does not lead to the prompt.
                    havePassword = true;
                    break;
                case 'l':
                    login = argument;
                    break;
                case 'n':
                    skipExisting = true;
                    break;
                case 'e':
                    enumerate = true;
                    break;
                case 'r':
                    removeUnused = true;
                    break;
                case 'h':
                    // Ends the run at once with success, before the login is asked for; options
                    // after -h are not looked at.
                    printUsage(errors, program);
                    return 0;
                default:  // -f: accepted and ignored
                    break;
            }
        }
        if (login.empty()) {
            errors << "Error: Missing login parameter!" << std::endl << std::endl;
            printUsage(errors, program);
            return 1;
        }
        if (!havePassword) {
            char buffer[64];
            // A non-null result is the failure here, not the password, which arrives in the
            // buffer.
            if (tql::readPassword(buffer, sizeof buffer, "Password: ") != nullptr) {
                errors << "Error getting password" << std::endl;
                return 1;
            }
            password = buffer;
            std::memset(buffer, 0, sizeof buffer);
        }
        const std::optional<uint16_t> serverPort = ports::portOf(port);
        if (!serverPort) {
            errors << "Failed connecting to server " << server << std::endl
                   << "Invalid port " << port << std::endl;
            return 1;
        }
        // Declared outside the inner try so that the store outlives the importer, which keeps a
        // reference to it. The inner try covers the connecting alone, so that its failures are
        // reported with the server's name.
        Connection connection;
        try {
            connection = connect(server, *serverPort, login, password);
        } catch (const error::Exception& e) {
            errors << "Failed connecting to server " << server << std::endl
                   << e.message() << std::endl;
            return 1;
        }
        Importer importer(*connection.store, connection.rootId, out, errors);
        // One action per run: -r goes before -e, and both leave the file names unused. With
        // neither option and no files, the import reports 0 parsed files and succeeds.
        if (removeUnused)
            importer.removeUnusedModules();
        else if (enumerate)
            importer.listImportedModules();
        else if (!importer.importFiles(files, skipExisting))
            return 1;
        return 0;
    } catch (const error::Exception& e) {
        errors << "Exception: " << e.message() << std::endl;
        return 1;
    }
}

}  // namespace mibparser
