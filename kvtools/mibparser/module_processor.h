// What happens to one parsed module once every module it imports from is
// stored: the module is stored, its imported symbols are brought into its
// own name space, and its definitions are resolved as statements in as many
// passes as their references to each other need, each computing its OID (or
// type) and storing it through the database writer.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kvtools/mibparser/mib_database.h"
#include "kvtools/mibparser/mib_tree.h"
#include "kvtools/mibparser/smi_types.h"

namespace mibparser {

// What the processing of every module of a run shares.
struct ImportContext {
    Database& database;
    const UnitSpellings& unitSpellings;
    std::function<std::string(const std::string&)> canonicalModuleName;
    std::ostream& errors;
    // UNITS texts already reported as unknown in this run.
    std::set<std::string> warnedUnitSpellings;
};

// Symbols an IMPORTS clause may name without anything being looked up.
bool isBuiltinSymbol(const std::string& name);

}  // namespace mibparser

namespace snmp {

class ModuleProcessor {
  public:
    class Statement {
      public:
        Statement(ModuleProcessor& processor, std::string name)
            : processor(processor), definitions{std::move(name)} {}
        virtual ~Statement() = default;
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;

        // Computes and stores the definition; errors::db_anomaly when
        // something it needs cannot be found.
        virtual void resolve() = 0;

        ModuleProcessor& processor;
        std::vector<std::string> dependencies;
        std::vector<std::string> definitions;
    };
    class ModuleIdStm;
    class ObjectIdStm;
    class ObjectIdentStm;
    class ObjectTypeStm;
    class TypedefStm;

    ModuleProcessor(mibparser::ImportContext& context, const mibparser::ModuleTree& module);

    // Stores the module whole or not at all: any failure takes out what the
    // module stored before and passes the exception on; a store refused
    // other than by a database anomaly also writes "Module <name> not
    // stored" here.
    void run(bool skipExisting);

    // The OID of a written value: named components resolved in the module,
    // a number where a name is unknown.
    ObjId resolveOid(const mibparser::OidValue& value);
    ObjId resolveName(const std::string& name);
    // A base type, else a type the module defines or imports.
    mibparser::TypeRecord resolveTypeName(const std::string& name);

    mibparser::ImportContext& context() { return context_; }
    mibparser::ModuleHandle& handle() { return *handle_; }

  private:
    void storeWhole();
    void importSymbols();
    void resolveStatements(std::vector<std::unique_ptr<Statement>> statements);

    mibparser::ImportContext& context_;
    const mibparser::ModuleTree& module_;
    std::shared_ptr<mibparser::ModuleHandle> handle_;
};

}  // namespace snmp

namespace mibparser {

// Processes one module, stored whole or not at all; false when a database
// anomaly (a definition left unresolved, a source module missing) refused
// it, reported as "Error creating <module>: <text>" and "Module <module>
// not stored". Other exceptions pass.
bool process(ImportContext& context, const ModuleTree& module, bool skipExisting);

}  // namespace mibparser
