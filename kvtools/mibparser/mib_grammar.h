// The grammar of MIB module files (SMIv1 and SMIv2): reads the tokens of
// one file and hands a syntax tree to the caller for every module it has
// read whole, in file order, before it goes on with the next module. Only
// what the importer stores is kept; compliance statements, notifications,
// traps, capabilities, macros and exports are checked for their form and
// dropped.
//
// There is no error recovery: the first token that no production allows
// ends the parse with "syntax error" (the modules completed before it stay
// handed over). A second IMPORTS clause or MODULE-IDENTITY in one module is
// reported and replaces the first, and the parse goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "kvtools/mibparser/mib_lexer.h"
#include "kvtools/mibparser/mib_tree.h"

namespace mibparser {

// True for the names of the SMI macros and of the two types the SMI defines
// by macro (BITS, INTEGER): what an IMPORTS clause may name without needing
// the module it names.
bool isMacroName(std::string_view text);

class Parser {
  public:
    using ModuleHook = std::function<void(ModuleTree&& module)>;

    // The parse stack's bound: a parse deeper than this ends with "memory
    // exhausted".
    static constexpr std::size_t kStackLimit = 10000;

    Parser(Lexer& lexer, ModuleHook registerParsedModule);

    // 0 when the whole input was read as a sequence of modules, 1 after a
    // syntax error, 2 when the stack bound was reached.
    int32_t parse();

    std::size_t stackLimit = kStackLimit;

  private:
    struct SyntaxError {};
    struct Exhausted {};
    class Depth;

    int32_t peek();
    void advance() { pending_ = false; }
    [[noreturn]] void fail() { throw SyntaxError{}; }
    // The same with a message of its own in place of "syntax error".
    [[noreturn]] void fail(std::string message) {
        failure_ = std::move(message);
        throw SyntaxError{};
    }
    void expect(int32_t token);
    bool atName();
    std::string name();
    std::string qstring();

    void moduleDefinition();
    ModuleTree moduleBody();
    std::vector<ImportClause> importsClause();
    std::vector<std::string> symbolList();
    bool atSymbol();
    OidNode moduleIdentity(std::string name);
    OidValue oidValue();
    // The number just read as an identifier component: above 2^32 - 1 it
    // ends the parse.
    uint32_t oidNumber();
    SyntaxNode syntax();
    void constraintPart();
    void rangeBound();
    std::vector<NamedNumber> namedNumberList();
    NumberToken numberValue();
    void descriptionPart(std::optional<std::string>* description,
                         std::optional<std::string>* reference);
    void statusClause();
    void accessPart();
    void syntaxPart();
    void nameList();
    void defvalPart();
    ObjectTypeNode objectType(std::string name);
    TypeNode typeDefinition();
    void moduleCompliance();
    void agentCapabilities();
    void trapType();
    void macroRest();

    Lexer& lexer_;
    ModuleHook hook_;
    int32_t token_ = 0;
    bool pending_ = false;
    std::size_t depth_ = 0;
    std::string failure_;
};

}  // namespace mibparser
