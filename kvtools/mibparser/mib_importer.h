// kelvun-mibparser's entry and import driver: the command line, the login,
// the choice between import, listing (-e) and removal (-r), the parsing of
// the given files, the processing of modules in the order of their
// imports, and the automatic loading of imported modules that were not
// given, from the working directory.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kvtools/mibparser/mib_database.h"
#include "kvtools/mibparser/mib_tree.h"
#include "kvtools/mibparser/module_processor.h"
#include "kvtools/mibparser/object_store.h"
#include "kvtools/mibparser/smi_types.h"

namespace mibparser {

constexpr int32_t kDefaultPort = 3241;
extern const char* const kDefaultServer;
extern const char* const kClientName;

// Whether a module name may become a file name: letters, digits and '-'
// only, so that no imported name reaches outside the working directory.
bool isPlainModuleName(const std::string& name);

class Importer {
  public:
    Importer(ObjectStore& store, std::string rootId, std::ostream& out, std::ostream& errors);

    void addModuleAlias(const std::string& name, const std::string& canonical);
    std::string canonicalModuleName(const std::string& name) const;
    bool moduleExists(const std::string& name);

    bool parseMibFile(const std::string& path);
    void registerParsedModule(ModuleTree&& module);
    void stripMacroImports();
    bool processReadyModules(bool skipExisting);
    std::set<std::string> collectMissingModules();
    void listImportedModules();
    void removeUnusedModules();
    // The import road over the files, in order; false when a module was
    // refused, which is then named in "Modules not stored: ", or left
    // pending for a module that could not be loaded ("Could not process: "),
    // or when a file given could not be read or parsed.
    bool importFiles(const std::vector<std::string>& files, bool skipExisting);

    const std::list<ModuleTree>& pendingModules() const { return pendingModules_; }

  private:
    ObjectStore& store_;
    std::string rootId_;
    std::ostream& out_;
    std::ostream& errors_;
    Database database_;
    UnitSpellings unitSpellings_;
    ImportContext context_;
    std::map<std::string, std::string> moduleAliases_;
    std::list<ModuleTree> pendingModules_;
    std::multiset<std::string> pendingModuleNames_;
    // Modules refused in this run, in order; one is not loaded again.
    std::vector<std::string> refused_;
    std::string currentFileName_;
    int modulesInFile_ = 0;
};

// A logged-in connection: the store its requests go through and the
// session's domain object id. Failures raise errors::connect_error or
// another error::Exception.
struct Connection {
    std::unique_ptr<ObjectStore> store;
    std::string rootId;
};
using Connector = std::function<Connection(const std::string& server, uint16_t port,
                                           const std::string& login, const std::string& password)>;

void printUsage(std::ostream& errors, const char* program);

// The whole program; its exit status.
int runMibParser(int argc, char** argv, const Connector& connect, std::ostream& out,
                 std::ostream& errors);

}  // namespace mibparser
