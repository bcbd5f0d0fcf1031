/*
 * Reads SMI module text by recursive descent with one token of lookahead and builds a ModuleTree
 * for each module. parse() loops over the modules; moduleBody() reads a name, picks the clause
 * reader from the token after it, and moduleDefinition() hands the finished tree to the hook.
 * Imports, identities, object types, and OID and type assignments reach the tree, while
 * compliance, notification, capability, trap and macro clauses are only checked for syntax. The
 * readers share the pending token and the lexer's current value, so a token's text must be taken
 * after advance() and before the next peek(). Errors travel as exceptions up to parse().
 */
#include "kvtools/mibparser/mib_grammar.h"

#include <array>

#include "common/text.h"

namespace mibparser {

namespace {

// The same words as the tokens of isSymbolKeyword, plus BITS. The size is written out: if a name
// is removed and 12 stays, the last element becomes an empty view and isMacroName("") turns true.
const std::array<std::string_view, 12> kMacroNames = {
    "MODULE-IDENTITY",
    "OBJECT-IDENTITY",
    "OBJECT-TYPE",
    "MODULE-COMPLIANCE",
    "OBJECT-GROUP",
    "TEXTUAL-CONVENTION",
    "NOTIFICATION-TYPE",
    "NOTIFICATION-GROUP",
    "AGENT-CAPABILITIES",
    "TRAP-TYPE",
    "BITS",
    "INTEGER",
};

// The keywords that may stand for an imported symbol or name a macro.
bool isSymbolKeyword(int32_t token) {
    // symbolList() turns these tokens back into text with keywordText(), and moduleBody() expects
    // MACRO after one that starts a definition, so a token added here changes both.
    switch (token) {
        case KW_MODULE_IDENTITY:
        case KW_OBJECT_IDENTITY:
        case KW_OBJECT_TYPE:
        case KW_MODULE_COMPLIANCE:
        case KW_OBJECT_GROUP:
        case KW_TEXTUAL_CONVENTION:
        case KW_NOTIFICATION_TYPE:
        case KW_NOTIFICATION_GROUP:
        case KW_AGENT_CAPABILITIES:
        case KW_TRAP_TYPE:
        case KW_INTEGER:
            return true;
        default:
            return false;
    }
}

}  // namespace

// An exact, case-sensitive comparison: "INTEGER" matches, "Integer" does not.
bool isMacroName(std::string_view text) {
    for (std::string_view m : kMacroNames)
        if (m == text) return true;
    return false;
}

// One level of the parse stack, held while a rule is read.
class Parser::Depth {
  public:
    explicit Depth(Parser& parser) : parser_(parser) {
        // Counts first and tests after, so exactly stackLimit levels may be open. A type inside a
        // VARIATION is level 6: parse, moduleDefinition, moduleBody, agentCapabilities, its
        // SUPPORTS block, syntax; a constraint on that type is level 7. When this throws, the
        // destructor does not run and the count stays one too high, which parse() corrects by
        // starting from 0.
        if (++parser_.depth_ > parser_.stackLimit) throw Exhausted{};
    }
    ~Depth() { --parser_.depth_; }
    // A copy would lower the count a second time when destroyed.
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;

  private:
    Parser& parser_;
};

Parser::Parser(Lexer& lexer, ModuleHook registerParsedModule)
    : lexer_(lexer), hook_(std::move(registerParsedModule)) {}

// Returns 0 at the end of input, 1 on a syntax error and 2 when the depth limit is passed. Modules
// completed before an error have already gone to the hook, and empty input returns 0 without
// calling it. An exception of another type, such as one from the hook, passes through to the
// caller.
int32_t Parser::parse() {
    pending_ = false;
    depth_ = 0;
    try {
        Depth d(*this);
        while (peek() != END_OF_INPUT) moduleDefinition();
        return 0;
    } catch (const SyntaxError&) {
        // failure_ holds a specific message where one was given, as oidNumber() does; otherwise
        // the general text is used.
        lexer_.error(failure_.empty() ? "syntax error" : failure_);
        return 1;
    } catch (const Exhausted&) {
        lexer_.error("memory exhausted");
        return 2;
    }
}

// The token is read only when a decision needs it, so that a message about
// a finished clause names the clause's last token and line.
int32_t Parser::peek() {
    if (!pending_) {
        token_ = lexer_.next();
        pending_ = true;
    }
    return token_;
}

// The token is consumed only if it matches; on a mismatch it is still pending when fail() is
// called.
void Parser::expect(int32_t token) {
    if (peek() != token) fail();
    advance();
}

bool Parser::atName() {
    const int32_t t = peek();
    return t == IDENT || t == LOOSE_IDENT;
}

std::string Parser::name() {
    if (!atName()) fail();
    advance();
    // advance() has used up the name but the next token is not read yet, so the lexer still holds
    // this name's text. A peek() in between would replace it.
    return lexer_.value();
}

std::string Parser::qstring() {
    expect(QSTRING);
    return lexer_.value();
}

void Parser::moduleDefinition() {
    Depth d(*this);
    std::string moduleName = name();
    // A module may carry its own OID between its name and DEFINITIONS; it is read and dropped.
    if (peek() == LBRACE) oidValue();
    expect(KW_DEFINITIONS);
    expect(ASSIGN);
    expect(KW_BEGIN);
    ModuleTree tree = moduleBody();
    expect(KW_END);
    tree.name = std::move(moduleName);
    // The hook runs only after END has been accepted, so it gets no partly read module.
    hook_(std::move(tree));
}

ModuleTree Parser::moduleBody() {
    Depth d(*this);
    ModuleTree tree;
    for (;;) {
        const int32_t t = peek();
        // END stays pending for moduleDefinition() to consume. Should the input end first, no case
        // accepts that token and name() below fails.
        if (t == KW_END) return tree;
        if (t == KW_IMPORTS) {
            auto clause = importsClause();
            // A repeated clause is reported but does not stop the parse: the later one replaces
            // the earlier. MODULE-IDENTITY below is handled the same way.
            if (tree.imports) lexer_.error("Multiple instances of IMPORTS");
            tree.imports = std::move(clause);
            continue;
        }
        if (t == KW_EXPORTS) {
            advance();
            if (atSymbol()) symbolList();
            expect(SEMICOLON);
            continue;
        }
        // Must come before name(), which rejects keywords: a line such as "OBJECT-TYPE MACRO ::=
        // BEGIN" starts with one.
        if (isSymbolKeyword(t)) {
            advance();
            if (peek() != KW_MACRO) fail();
            macroRest();
            continue;
        }
        std::string n = name();
        switch (peek()) {
            case KW_MACRO:
                macroRest();
                break;
            case KW_MODULE_IDENTITY: {
                OidNode node = moduleIdentity(std::move(n));
                if (tree.moduleIdentity) lexer_.error("Multiple instances of MODULE-IDENTITY");
                tree.moduleIdentity = std::move(node);
                break;
            }
            case KW_OBJECT_IDENTITY: {
                Depth inner(*this);
                advance();
                statusClause();
                descriptionPart(nullptr, nullptr);
                expect(ASSIGN);
                tree.objectIdentities.push_back({std::move(n), oidValue()});
                break;
            }
            case KW_OBJECT_TYPE:
                tree.objectTypes.push_back(objectType(std::move(n)));
                break;
            case KW_OBJECT:
                advance();
                expect(KW_IDENTIFIER);
                expect(ASSIGN);
                tree.oidAssignments.push_back({std::move(n), oidValue()});
                break;
            case ASSIGN:
                advance();
                // The brace decides between the two kinds of assignment: "a ::= { b 1 }" is an
                // OID, "A ::= INTEGER" a type.
                if (peek() == LBRACE) {
                    tree.oidAssignments.push_back({std::move(n), oidValue()});
                } else {
                    TypeNode type = typeDefinition();
                    type.name = std::move(n);
                    tree.typeAssignments.push_back(std::move(type));
                }
                break;
            case KW_MODULE_COMPLIANCE:
                moduleCompliance();
                break;
            case KW_OBJECT_GROUP: {
                Depth inner(*this);
                advance();
                expect(KW_OBJECTS);
                expect(LBRACE);
                nameList();
                expect(RBRACE);
                if (peek() == KW_STATUS) statusClause();
                descriptionPart(nullptr, nullptr);
                expect(ASSIGN);
                // The group's member names are dropped, but its OID is kept as a plain assignment,
                // as if written with OBJECT IDENTIFIER. The OIDs of notification groups and
                // notification types below are dropped.
                tree.oidAssignments.push_back({std::move(n), oidValue()});
                break;
            }
            case KW_NOTIFICATION_GROUP: {
                Depth inner(*this);
                advance();
                expect(KW_NOTIFICATIONS);
                expect(LBRACE);
                nameList();
                expect(RBRACE);
                statusClause();
                descriptionPart(nullptr, nullptr);
                expect(ASSIGN);
                oidValue();
                break;
            }
            case KW_NOTIFICATION_TYPE: {
                Depth inner(*this);
                advance();
                if (peek() == KW_OBJECTS) {
                    advance();
                    expect(LBRACE);
                    nameList();
                    expect(RBRACE);
                }
                statusClause();
                descriptionPart(nullptr, nullptr);
                expect(ASSIGN);
                oidValue();
                break;
            }
            case KW_TRAP_TYPE:
                trapType();
                break;
            case KW_AGENT_CAPABILITIES:
                agentCapabilities();
                break;
            default:
                fail();
        }
    }
}

// Groups follow one another without a separator: "A, B FROM X C FROM Y;" gives {A, B} from X and
// {C} from Y. "IMPORTS ;" gives an empty list, which still counts as a clause when moduleBody()
// looks for a second one.
std::vector<ImportClause> Parser::importsClause() {
    Depth d(*this);
    advance();
    std::vector<ImportClause> groups;
    while (peek() != SEMICOLON) {
        ImportClause clause;
        clause.symbols = symbolList();
        expect(KW_FROM);
        clause.fromModule = name();
        groups.push_back(std::move(clause));
    }
    advance();
    return groups;
}

bool Parser::atSymbol() { return atName() || isSymbolKeyword(peek()); }

std::vector<std::string> Parser::symbolList() {
    Depth d(*this);
    std::vector<std::string> symbols;
    auto symbol = [&] {
        const int32_t t = peek();
        if (!atSymbol()) fail();
        advance();
        // The token number is saved before advance() because a keyword's text comes from the
        // keyword table and not from the lexer's value.
        symbols.push_back(isSymbolKeyword(t) ? std::string(keywordText(t)) : lexer_.value());
    };
    symbol();
    while (peek() == COMMA) {
        advance();
        // A comma need not be followed by a symbol, so "A, B, FROM X" and "A,,B" are accepted. At
        // least one symbol is required, by the call before the loop.
        if (atSymbol()) symbol();
    }
    return symbols;
}

OidNode Parser::moduleIdentity(std::string n) {
    Depth d(*this);
    advance();
    expect(KW_LAST_UPDATED);
    qstring();
    expect(KW_ORGANIZATION);
    qstring();
    expect(KW_CONTACT_INFO);
    qstring();
    descriptionPart(nullptr, nullptr);
    // Each further date and its description is read and dropped; only the name and the OID of the
    // identity are returned.
    while (peek() == KW_REVISION || peek() == KW_LAST_UPDATED) {
        Depth inner(*this);
        advance();
        qstring();
        descriptionPart(nullptr, nullptr);
    }
    expect(ASSIGN);
    return {std::move(n), oidValue()};
}

uint32_t Parser::oidNumber() {
    // parseUnsigned stops at 2^32 - 1: a larger arc would become that one.
    const std::string& digits = lexer_.value();
    // Leading zeros do not count towards the length. Ten digits are compared as text, which for
    // equal lengths is numeric order: "0004294967296" has ten digits from position 3 and is
    // greater than "4294967295", so it fails. A component of zeros only finds no first digit and
    // passes as 0.
    const std::size_t first = digits.find_first_not_of('0');
    if (first != std::string::npos &&
        (digits.size() - first > 10 ||
         (digits.size() - first == 10 && digits.compare(first, 10, "4294967295") > 0)))
        fail("identifier component out of range");
    return parseUnsigned(digits);
}

// A component has a number, a name or both: "{ iso org(3) 6 }" gives name iso, name org with 3,
// and number 6. "{ }" gives an empty value, so callers cannot count on a first component.
OidValue Parser::oidValue() {
    Depth d(*this);
    expect(LBRACE);
    OidValue value;
    for (;;) {
        const int32_t t = peek();
        if (t == RBRACE) break;
        OidComponent component;
        if (t == NUMBER) {
            advance();
            component.number = oidNumber();
        } else {
            component.name = name();
            if (peek() == LPAREN) {
                advance();
                expect(NUMBER);
                component.number = oidNumber();
                expect(RPAREN);
            }
        }
        value.push_back(std::move(component));
    }
    advance();
    return value;
}

// Reads a type where it is used. Only the kind, the type name and the named numbers are returned;
// size and range limits are checked for form and dropped. SEQUENCE must be followed by OF here,
// since column lists are left to typeDefinition().
SyntaxNode Parser::syntax() {
    Depth d(*this);
    SyntaxNode node;
    switch (peek()) {
        case KW_OCTET:
            advance();
            expect(KW_STRING);
            node.kind = kOctetString;
            constraintPart();
            return node;
        case KW_INTEGER:
            advance();
            node.kind = kInteger;
            constraintPart();
            if (peek() == LBRACE) node.namedNumbers = namedNumberList();
            return node;
        case KW_BIT:
            advance();
            expect(KW_STRING);
            node.kind = kBitString;
            constraintPart();
            if (peek() == LBRACE) node.namedNumbers = namedNumberList();
            return node;
        case KW_OBJECT:
            advance();
            expect(KW_IDENTIFIER);
            node.kind = kObjectIdentifier;
            return node;
        case KW_SEQUENCE:
            advance();
            expect(KW_OF);
            node.kind = kSequenceOf;
            node.typeName = name();
            return node;
        default:
            // Tokens that start no known type also end up here, and name() turns them into the
            // syntax error.
            node.kind = kNamedType;
            node.typeName = name();
            constraintPart();
            if (peek() == LBRACE) node.namedNumbers = namedNumberList();
            return node;
    }
}

void Parser::constraintPart() {
    if (peek() != LPAREN) return;
    Depth d(*this);
    advance();
    // SIZE adds a second pair of parentheses: "(0..255)" closes once, "(SIZE (0..255))" twice,
    // which is why the flag is checked again at the end.
    const bool size = peek() == KW_SIZE;
    if (size) {
        advance();
        expect(LPAREN);
    }
    for (;;) {
        rangeBound();
        if (peek() == RANGE) {
            advance();
            rangeBound();
        }
        if (peek() != BAR) break;
        advance();
    }
    expect(RPAREN);
    if (size) expect(RPAREN);
}

void Parser::rangeBound() {
    const int32_t t = peek();
    // Names are allowed as bounds, so "(MIN..10)" passes if the lexer gives MIN as an identifier.
    if (t == NUMBER || t == HSTRING || t == BSTRING || t == IDENT || t == LOOSE_IDENT) {
        advance();
        return;
    }
    fail();
}

// Needs at least one entry but tolerates extra commas, as in "{ up(1), down(2), }". Entries keep
// their order, and repeated names or values are not filtered out.
std::vector<NamedNumber> Parser::namedNumberList() {
    Depth d(*this);
    advance();
    std::vector<NamedNumber> list;
    auto namedNumber = [&] {
        NamedNumber entry;
        entry.name = name();
        expect(LPAREN);
        entry.value = numberValue();
        expect(RPAREN);
        list.push_back(std::move(entry));
    };
    namedNumber();
    while (peek() == COMMA) {
        advance();
        if (atName()) namedNumber();
    }
    expect(RBRACE);
    return list;
}

// Returns the digits as text together with their base, without converting them, so the range check
// is left to whoever uses the value.
NumberToken Parser::numberValue() {
    switch (peek()) {
        case NUMBER:
            advance();
            return {10, lexer_.value()};
        case HSTRING:
            advance();
            return {16, lexer_.value()};
        case BSTRING:
            advance();
            return {2, lexer_.value()};
        default:
            fail();
    }
}

// Both parts are optional but must come in this order. A null pointer means the text is read and
// dropped; a missing part leaves the caller's optional untouched, so it can be told from an empty
// string.
void Parser::descriptionPart(std::optional<std::string>* description,
                             std::optional<std::string>* reference) {
    if (peek() == KW_DESCRIPTION) {
        advance();
        std::string text = qstring();
        if (description) *description = std::move(text);
    }
    if (peek() == KW_REFERENCE) {
        advance();
        std::string text = qstring();
        if (reference) *reference = std::move(text);
    }
}

void Parser::statusClause() {
    expect(KW_STATUS);
    // The status word is not compared with a list: whatever name follows is accepted, and the same
    // holds for the access word below.
    name();
}

void Parser::accessPart() {
    const int32_t t = peek();
    if (t == KW_MIN_ACCESS || t == KW_MAX_ACCESS || t == KW_ACCESS) {
        advance();
        name();
    }
}

void Parser::syntaxPart() {
    if (peek() == KW_SYNTAX) {
        advance();
        syntax();
    }
}

void Parser::nameList() {
    Depth d(*this);
    name();
    while (peek() == COMMA) {
        advance();
        if (atName()) name();
    }
}

void Parser::defvalPart() {
    if (peek() != KW_DEFVAL) return;
    Depth d(*this);
    advance();
    // A bare name without braces is accepted as the whole default.
    if (atName()) {
        name();
        return;
    }
    expect(LBRACE);
    switch (peek()) {
        // The inner braces hold a list of names, which may be empty: "{ { a, b } }" and "{ { } }"
        // both pass.
        case LBRACE:
            advance();
            if (atName()) nameList();
            expect(RBRACE);
            break;
        case NUMBER:
        case HSTRING:
        case BSTRING:
        case QSTRING:
        case IDENT:
        case LOOSE_IDENT:
            advance();
            break;
        default:
            fail();
    }
    expect(RBRACE);
}

// The clauses have a fixed order, and one out of place fails at the next expect(). The caller has
// already seen OBJECT-TYPE, which the first advance() consumes.
ObjectTypeNode Parser::objectType(std::string n) {
    Depth d(*this);
    advance();
    ObjectTypeNode node;
    node.name = std::move(n);
    expect(KW_SYNTAX);
    node.syntax = syntax();
    if (peek() == KW_UNITS) {
        advance();
        node.units = qstring();
    }
    accessPart();
    statusClause();
    descriptionPart(&node.description, &node.reference);
    if (peek() == KW_INDEX) {
        advance();
        expect(LBRACE);
        std::vector<IndexItem> items;
        for (;;) {
            IndexItem item;
            switch (peek()) {
                case KW_IMPLIED:
                    advance();
                    item.kind = IndexItem::kImplied;
                    item.name = name();
                    break;
                case KW_INTEGER:
                    // An index entry may be a bare type instead of a column; it then has a kind
                    // and no name.
                    advance();
                    item.kind = IndexItem::kInteger;
                    break;
                case KW_OCTET:
                    advance();
                    expect(KW_STRING);
                    item.kind = IndexItem::kOctetString;
                    break;
                default:
                    item.kind = IndexItem::kColumn;
                    item.name = name();
            }
            items.push_back(std::move(item));
            // Stricter than nameList(): after a comma another entry must follow, and an empty
            // INDEX list fails.
            if (peek() != COMMA) break;
            advance();
        }
        expect(RBRACE);
        node.index = std::move(items);
    } else if (peek() == KW_AUGMENTS) {
        advance();
        expect(LBRACE);
        node.augments = name();
        expect(RBRACE);
    }
    defvalPart();
    expect(ASSIGN);
    node.oid = oidValue();
    return node;
}

// Reads the right side of a type assignment; the caller fills in the name afterwards. A column
// list is checked but only its kind is kept, while a textual convention also keeps its display
// hint.
TypeNode Parser::typeDefinition() {
    Depth d(*this);
    TypeNode node;
    if (peek() == KW_SEQUENCE) {
        advance();
        if (peek() == KW_OF) {
            advance();
            node.syntax.kind = kSequenceOf;
            node.syntax.typeName = name();
            return node;
        }
        expect(LBRACE);
        for (;;) {
            name();
            syntax();
            // The comma between columns may be missing, as the loop then simply reads the next
            // column. A comma before the closing brace is an error, because name() must find a
            // column there.
            if (peek() == COMMA)
                advance();
            else if (peek() == RBRACE)
                break;
        }
        advance();
        node.syntax.kind = kSequence;
        return node;
    }
    if (peek() == KW_TEXTUAL_CONVENTION) {
        advance();
        if (peek() == KW_DISPLAY_HINT) {
            advance();
            node.displayHint = qstring();
        }
        statusClause();
        descriptionPart(nullptr, nullptr);
        expect(KW_SYNTAX);
        node.syntax = syntax();
        return node;
    }
    node.syntax = syntax();
    return node;
}

void Parser::moduleCompliance() {
    Depth d(*this);
    advance();
    statusClause();
    descriptionPart(nullptr, nullptr);
    // The loop below would accept no MODULE clause at all, so the first one is demanded here.
    if (peek() != KW_MODULE) fail();
    while (peek() == KW_MODULE) {
        // Lives for one pass of the loop, so a long run of MODULE clauses does not add up to more
        // depth.
        Depth inner(*this);
        advance();
        // The module name may be left out; the next token is then a clause keyword, which atName()
        // rejects.
        if (atName()) name();
        if (peek() == KW_MANDATORY_GROUPS) {
            advance();
            expect(LBRACE);
            nameList();
            expect(RBRACE);
        }
        // GROUP and OBJECT entries may be mixed in whatever order; the first other token ends this
        // MODULE clause.
        for (;;) {
            if (peek() == KW_GROUP) {
                advance();
                name();
                descriptionPart(nullptr, nullptr);
            } else if (peek() == KW_OBJECT) {
                advance();
                name();
                syntaxPart();
                if (peek() == KW_WRITE_SYNTAX) {
                    advance();
                    syntax();
                }
                accessPart();
                descriptionPart(nullptr, nullptr);
            } else {
                break;
            }
        }
    }
    expect(ASSIGN);
    oidValue();
}

void Parser::agentCapabilities() {
    Depth d(*this);
    advance();
    expect(KW_PRODUCT_RELEASE);
    qstring();
    statusClause();
    descriptionPart(nullptr, nullptr);
    // Unlike MODULE in a compliance statement, SUPPORTS may be absent altogether.
    while (peek() == KW_SUPPORTS) {
        Depth inner(*this);
        advance();
        name();
        expect(KW_INCLUDES);
        expect(LBRACE);
        nameList();
        expect(RBRACE);
        while (peek() == KW_VARIATION) {
            advance();
            name();
            syntaxPart();
            if (peek() == KW_WRITE_SYNTAX) {
                advance();
                syntax();
            }
            accessPart();
            if (peek() == KW_CREATION_REQUIRES) {
                advance();
                nameList();
            }
            defvalPart();
            descriptionPart(nullptr, nullptr);
        }
    }
    expect(ASSIGN);
    oidValue();
}

void Parser::trapType() {
    Depth d(*this);
    advance();
    expect(KW_ENTERPRISE);
    // The enterprise may be written as an OID in braces or as a bare name.
    if (peek() == LBRACE)
        oidValue();
    else
        name();
    if (peek() == KW_VARIABLES) {
        advance();
        expect(LBRACE);
        nameList();
        expect(RBRACE);
    }
    descriptionPart(nullptr, nullptr);
    expect(ASSIGN);
    // A trap is assigned a plain number, as in "::= 2", not an OID in braces.
    numberValue();
}

// Skips a macro body without interpreting it. Only the listed tokens are passed over; the first
// other one must be END, so a nested BEGIN or a keyword outside the list is a syntax error.
void Parser::macroRest() {
    Depth d(*this);
    advance();
    expect(ASSIGN);
    expect(KW_BEGIN);
    for (;;) {
        switch (peek()) {
            case KW_TYPE:
            case KW_NOTATION:
            case ASSIGN:
            case BAR:
            case KW_VALUE:
            case KW_OBJECT:
            case KW_IDENTIFIER:
            case QSTRING:
            case LPAREN:
            case RPAREN:
            case IDENT:
            case LOOSE_IDENT:
                advance();
                continue;
            default:
                // This leaves only the switch; the break after it ends the loop, while the listed
                // tokens go round again through continue.
                break;
        }
        break;
    }
    expect(KW_END);
}

}  // namespace mibparser
