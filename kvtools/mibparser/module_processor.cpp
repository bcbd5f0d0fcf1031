/*
 * Stores one parsed MIB module in the database or leaves nothing of it behind. process() runs a
 * ModuleProcessor, which opens the module, copies its imported names into the module's handle and
 * turns the tree's definitions into Statement objects. These are resolved in repeated passes: a
 * statement waits while a name it depends on is still pending in the same module, and each success
 * adds a name to the handle for others to look up. An errors::db_anomaly mostly means "not found"
 * here, so it steers retries and fallbacks as well as ending the import.
 */
#include "kvtools/mibparser/module_processor.h"

#include <ostream>

#include "common/errors.h"

namespace mibparser {

namespace {

// importSymbols() passes over these names before any lookup, so the source module need not define
// them. The match is exact and case-sensitive, which is why Gauge and GAUGE both stand here.
const char* const kBuiltinSymbols[] = {
    "ccitt",      "iso",        "ObjectSyntax", "Integer32",     "IpAddress",   "NetworkAddress",
    "Counter32",  "Counter",    "COUNTER",      "Gauge32",       "Gauge",       "GAUGE",
    "TimeTicks",  "TimeStamp",  "Opaque",       "NsapAddress",   "PhysAddress", "Counter64",
    "Uinteger32", "UInteger32", "Unsigned32",   "DisplayString", "BITS",
};

// The names of the value's named components, in order.
std::vector<std::string> namesOf(const OidValue& value) {
    // Bare numbers are left out, since only a name can make a statement wait: { iso org(3) 5 }
    // gives iso and org.
    std::vector<std::string> names;
    for (const OidComponent& c : value)
        if (c.name) names.push_back(*c.name);
    return names;
}

}  // namespace

bool isBuiltinSymbol(const std::string& name) {
    for (const char* builtin : kBuiltinSymbols)
        if (name == builtin) return true;
    return false;
}

bool process(ImportContext& context, const ModuleTree& module, bool skipExisting) {
    try {
        // Constructed inside the try, so that a db_anomaly while fetching the handle is reported
        // like one from run(). A module skipped as existing also counts as success.
        snmp::ModuleProcessor processor(context, module);
        processor.run(skipExisting);
        return true;
    } catch (const errors::db_anomaly& e) {
        context.errors << "Error creating " << module.name << ": " << e.message() << std::endl
                       << "Module " << module.name << " not stored" << std::endl;
        return false;
    }
}

}  // namespace mibparser

namespace snmp {

using mibparser::ModuleTree;
using mibparser::OidNode;
using mibparser::TypeRecord;

// The MODULE-IDENTITY, OID value assignments, object groups and
// OBJECT-IDENTITY definitions: nodes of the OID tree with a name.
class OidNodeStm : public ModuleProcessor::Statement {
  public:
    OidNodeStm(ModuleProcessor& processor, const OidNode& node)
        : Statement(processor, node.name), node_(node) {
        // A name written with a number, such as org(3), is a dependency too: if the module defines
        // org itself, the statement waits for that definition instead of settling for the 3.
        dependencies = mibparser::namesOf(node.oid);
    }
    void resolve() override {
        const ObjId oid = processor.resolveOid(node_.oid);
        mibparser::MibObjectRecord record(oid);
        record.name = node_.name;
        record.type.snmpType = mibparser::kNode;
        // Stored before the name is defined, so a refused store leaves no name in the handle that
        // other statements could build on.
        processor.context().database.storeObject(record);
        processor.handle().defineIdentifier(node_.name, oid);
    }

  private:
    // Refers into the ModuleTree, which therefore has to outlive the statement.
    const OidNode& node_;
};

// This class and the two after it only tell apart where a node came from; all behaviour is that of
// OidNodeStm.
class ModuleProcessor::ModuleIdStm : public OidNodeStm {
    using OidNodeStm::OidNodeStm;
};
class ModuleProcessor::ObjectIdStm : public OidNodeStm {
    using OidNodeStm::OidNodeStm;
};
class ModuleProcessor::ObjectIdentStm : public OidNodeStm {
    using OidNodeStm::OidNodeStm;
};

class ModuleProcessor::ObjectTypeStm : public Statement {
  public:
    ObjectTypeStm(ModuleProcessor& processor, const mibparser::ObjectTypeNode& node)
        : Statement(processor, node.name), node_(node) {
        dependencies = mibparser::namesOf(node.oid);
        // Only a plain named type is waited for; the other syntax kinds, SEQUENCE OF among them,
        // add no dependency.
        if (node.syntax.kind == mibparser::kNamedType && node.syntax.typeName)
            dependencies.push_back(*node.syntax.typeName);
    }

    void resolve() override {
        mibparser::ImportContext& context = processor.context();
        const ObjId oid = processor.resolveOid(node_.oid);
        const TypeRecord type = mibparser::typeOfSyntax(
            node_.syntax, [&](const std::string& n) { return processor.resolveTypeName(n); });
        mibparser::MibObjectRecord record(oid);
        record.type = type;
        record.name = node_.name;
        if (node_.units) {
            if (const units::Unit* unit = context.unitSpellings.find(*node_.units)) {
                record.unit = *unit;
            } else if (context.warnedUnitSpellings.insert(*node_.units).second) {
                // An unknown spelling does not stop the object from being stored; it goes on to
                // the guess by name below.
                context.errors << "Unknown unit '" << *node_.units << "', ignoring" << std::endl;
            }
        }
        // The guess from the object's name applies only while there is no unit with a label, so a
        // recognised UNITS text wins over it.
        if ((record.unit.empty() || record.unit.label(true).empty()) &&
            mibparser::namesByteCount(node_.name))
            record.unit = units::Unit(units::TYPE_BYTE);
        if (node_.description) record.description = *node_.description;
        if (!oid.empty()) {
            ObjId parent = oid;
            parent.pop_back();
            try {
                auto stored = context.database.findObject(parent);
                if (stored->type.snmpType == mibparser::kTable)
                    record.containingTable = parent;
                else if (!stored->containingTable.empty())
                    record.containingTable = stored->containingTable;
            } catch (const errors::db_anomaly&) {
                // An unstored parent is no table.
            }
        }
        context.database.storeObject(record);
        processor.handle().defineIdentifier(node_.name, oid);
    }

  private:
    const mibparser::ObjectTypeNode& node_;
};

class ModuleProcessor::TypedefStm : public Statement {
  public:
    TypedefStm(ModuleProcessor& processor, const mibparser::TypeNode& node)
        : Statement(processor, node.name), node_(node) {
        if (node.syntax.kind == mibparser::kNamedType && node.syntax.typeName)
            dependencies.push_back(*node.syntax.typeName);
    }

    void resolve() override {
        TypeRecord type = mibparser::typeOfSyntax(
            node_.syntax, [&](const std::string& n) { return processor.resolveTypeName(n); });
        // Applied after typeOfSyntax(), so the module's own hint replaces one that came with the
        // underlying type.
        if (node_.displayHint) type.displayHint = *node_.displayHint;
        processor.handle().defineType(node_.name, type);
    }

  private:
    const mibparser::TypeNode& node_;
};

ModuleProcessor::ModuleProcessor(mibparser::ImportContext& context, const ModuleTree& module)
    : context_(context), module_(module), handle_(context.database.moduleHandle(module.name)) {}

void ModuleProcessor::run(bool skipExisting) {
    if (skipExisting) {
        bool stored = true;
        try {
            // Serves as an existence test: the result is dropped, and a db_anomaly means the
            // module is not stored. It comes before beginModule(), so a skip has nothing to undo.
            context_.database.findModule(module_.name);
        } catch (const errors::db_anomaly&) {
            stored = false;
        }
        if (stored) {
            context_.errors << "Skipping existing module " << module_.name << std::endl;
            return;
        }
    }
    context_.database.beginModule();
    try {
        storeWhole();
    } catch (const errors::db_anomaly&) {
        // A definition left unresolved, or a source module missing: what
        // was stored of the module would be listed as imported, and a later
        // -n run would skip the module for good.
        context_.database.abandonModule(context_.errors);
        // No message here, because process() reports a db_anomaly. The branch below writes its
        // own, as process() lets other exceptions pass.
        throw;
    } catch (...) {
        // A store was refused: the module is stored whole or not at all.
        context_.database.abandonModule(context_.errors);
        context_.errors << "Module " << module_.name << " not stored" << std::endl;
        throw;
    }
    context_.database.endModule();
}

void ModuleProcessor::storeWhole() {
    // The module's record goes in before its imports are looked at; if a source module is missing,
    // run() takes the record out again.
    context_.database.storeModule(*handle_);
    context_.errors << "Processing module " << module_.name << std::endl;
    importSymbols();

    std::vector<std::unique_ptr<Statement>> statements;
    if (module_.moduleIdentity)
        statements.push_back(std::make_unique<ModuleIdStm>(*this, *module_.moduleIdentity));
    for (const OidNode& node : module_.oidAssignments)
        statements.push_back(std::make_unique<ObjectIdStm>(*this, node));
    for (const OidNode& node : module_.objectIdentities)
        statements.push_back(std::make_unique<ObjectIdentStm>(*this, node));
    for (const auto& node : module_.objectTypes)
        statements.push_back(std::make_unique<ObjectTypeStm>(*this, node));
    // Types come last in the list, so an object that uses a type of its own module is normally
    // blocked in the first pass and resolved in a later one.
    for (const auto& node : module_.typeAssignments)
        statements.push_back(std::make_unique<TypedefStm>(*this, node));
    resolveStatements(std::move(statements));
}

void ModuleProcessor::importSymbols() {
    if (!module_.imports) return;
    for (const mibparser::ImportClause& clause : *module_.imports) {
        const std::string source = context_.canonicalModuleName(clause.fromModule);
        // Done even if all symbols of the clause are built in, and outside the inner try blocks: a
        // missing source module refuses the whole import, while a missing symbol is only reported.
        auto from = context_.database.findModule(source);
        for (const std::string& symbol : clause.symbols) {
            if (mibparser::isBuiltinSymbol(symbol)) continue;
            try {
                // Identifiers are tried before types, and a symbol found here is not looked up as
                // a type.
                const ObjId oid = from->resolveIdentifier(symbol);
                handle_->defineIdentifier(symbol, oid);
                continue;
            } catch (const errors::db_anomaly&) {
            }
            try {
                const TypeRecord type = from->resolveType(symbol);
                handle_->defineType(symbol, type);
                continue;
            } catch (const errors::db_anomaly&) {
            }
            context_.errors << "Could not find symbol " << symbol << " imported from " << source
                            << std::endl;
        }
    }
}

void ModuleProcessor::resolveStatements(std::vector<std::unique_ptr<Statement>> statements) {
    // Holds the names this module defines but has not resolved yet. A dependency that is not in
    // the set, such as an imported name, does not block; resolve() finds it or throws.
    std::set<std::string> undefined;
    for (const auto& s : statements) undefined.insert(s->definitions.begin(), s->definitions.end());
    // A pass that resolves nothing is the last, so the loop ends. With a ::= { b 1 }, b ::= { c 1
    // } and c ::= { iso 9 } listed in that order, the first pass resolves only c, the second b and
    // the third a; listed the other way round, one pass resolves all three.
    for (bool changed = true; changed;) {
        changed = false;
        for (auto it = statements.begin(); it != statements.end();) {
            Statement& s = **it;
            bool blocked = false;
            for (const std::string& d : s.dependencies)
                if (undefined.count(d)) blocked = true;
            if (!blocked) {
                try {
                    s.resolve();
                    // Unblocks statements further down in this same pass as well. It has to come
                    // before erase(), which destroys s.
                    for (const std::string& d : s.definitions) undefined.erase(d);
                    it = statements.erase(it);
                    changed = true;
                    continue;
                } catch (const errors::db_anomaly&) {
                    // Stays for a later pass.
                }
            }
            ++it;
        }
    }
    if (statements.empty()) return;
    context_.errors << "Unresolved symbols BEGIN" << std::endl;
    // The passes above swallowed their exceptions, so each leftover is tried once more for its
    // message, now without the dependency check. The module is refused whatever happens here.
    for (const auto& s : statements) {
        try {
            s->resolve();
        } catch (const errors::db_anomaly& e) {
            context_.errors << e.message() << std::endl;
        }
    }
    throw errors::db_anomaly("Unresolved symbols");
}

// Works from left to right. A number extends the result, while a name that resolves replaces it
// with that name's full OID. For { iso org(3) 5 } with org unknown, iso gives 1, org falls back to
// its number for 1.3, and 5 makes it 1.3.5.
ObjId ModuleProcessor::resolveOid(const mibparser::OidValue& value) {
    if (value.empty()) throw errors::db_anomaly("Empty object identifier");
    ObjId result;
    for (const mibparser::OidComponent& c : value) {
        if (!c.name) {
            result.push_back(static_cast<uint32_t>(c.number));
            continue;
        }
        ObjId resolved;
        try {
            resolved = resolveName(*c.name);
        } catch (const errors::db_anomaly&) {
            // -1 marks a name written without a number. Nothing can stand in for it, so the
            // exception goes on and keeps the statement for a later pass.
            if (c.number == -1) throw;
            result.push_back(static_cast<uint32_t>(c.number));
            continue;
        }
        if (!result.empty() &&
            (resolved.size() != result.size() + 1 || !isPrefixOf(result, resolved)))
            context_.errors << "Warning: " << *c.name
                            << " is not child of previous object identifier" << std::endl;
        result = std::move(resolved);
    }
    return result;
}

ObjId ModuleProcessor::resolveName(const std::string& name) {
    if (name == "ccitt") return {0};
    if (name == "iso") return {1};
    try {
        return handle_->resolveIdentifier(name);
    } catch (const errors::db_anomaly&) {
        // Lets a module use names of SNMPv2-SMI without importing them. The handle is asked first,
        // so the module's own or imported name wins.
        return context_.database.findModule("SNMPv2-SMI")->resolveIdentifier(name);
    }
}

TypeRecord ModuleProcessor::resolveTypeName(const std::string& name) {
    // Base types come first, so a type of the same name in the module is not consulted.
    if (auto base = mibparser::baseType(name)) return *base;
    try {
        return handle_->resolveType(name);
    } catch (const errors::db_anomaly& e) {
        // Adds the type's name but keeps the exception class, which resolveStatements() relies on
        // for its retry.
        throw errors::db_anomaly("Error resolving " + name + ": " + e.message());
    }
}

}  // namespace snmp
