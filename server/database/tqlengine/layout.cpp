/*
 * Turns the text of a layout file into a tree of handlers (classes, their templates and groups,
 * property lines) and lets queries read that tree. Lexer cuts the text into tokens; Parser
 * descends through the grammar with one token of lookahead and builds children before the parent
 * that takes them; readLayoutFile stores the finished list. From classLayouts on down,
 * tqlChildrenHandlres hands out the children a step can reach and tqlEncode writes just the
 * properties it wants. Lexer and parser count lines in the caller's variable, which syntax errors
 * report.
 */
#include "server/database/tqlengine/layout.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "common/errors.h"
#include "server/database/tqlengine/child_class_filter.h"
#include "server/database/tqlengine/property_map.h"

namespace tqlengine {

namespace {

using Half = ChildClassFilter::Half;

// Property ids written by the layout objects.
constexpr uint32_t kName = 51;
constexpr uint32_t kSiblingName = 52;
constexpr uint32_t kIsPassword = 55;
constexpr uint32_t kIsMultiline = 150;
constexpr uint32_t kHiddenCreate = 151;
constexpr uint32_t kHandler = 152;
constexpr uint32_t kBlobMime = 153;
constexpr uint32_t kValues = 154;
constexpr uint32_t kText = 1700;
constexpr uint32_t kDescription = 1800;
constexpr uint32_t kValue = 2000;
constexpr uint32_t kLabel = 2100;
constexpr uint32_t kOnDelete = 2101;
constexpr uint32_t kOnCreate = 2102;
constexpr uint32_t kOrder = 2200;
constexpr uint32_t kRequiredExperience = 2201;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kNullText = 2301;
constexpr uint32_t kClassName = 2302;

// The "!" mark of a step.
constexpr int32_t kAllProperties = 2;

void addText(const tql::select_node_t& step, tql::property_map& map, uint32_t id,
             const std::string& text) {
    if (stepWants(step, id)) tql::addStringProperty(map, id, text);
}

void addInt(const tql::select_node_t& step, tql::property_map& map, uint32_t id, int32_t value) {
    if (stepWants(step, id)) tql::insertIndexProperty<tql::property_int_t>(map, id, value);
}

void addBool(const tql::select_node_t& step, tql::property_map& map, uint32_t id, bool value) {
    if (stepWants(step, id)) tql::insertBooleanProperty(map, id, value);
}

// Goes through acquire so that out gets references of its own while the stored tree keeps the ones
// it holds and can serve the next query.
void handOut(TqlObjectHandlerList& out, const TqlObjectHandlerList& children) {
    for (const TqlObjectHandlerRef& c : children)
        out.push_back(TqlObjectHandlerRef::acquire(c.get()));
}

// The tokens of the file.
enum class Tok {
    end,
    identifier,
    number,
    string,
    kwClass,
    kwTemplate,
    kwGroup,
    kwRequiredExperience,
    kwOnDelete,
    kwOnCreate,
    kwObject,
    kwUnit,
    kwNull,
    kwValues,
    kwHandler,
    kwDescription,
    kwPassword,
    kwMultiline,
    kwBlobmime,
    kwHiddenCreate,
    kwSpecial,
    lbrace,
    rbrace,
    semicolon,
    comma,
    // Input that starts no token, such as a lone letter, an unclosed quote or a stray symbol. No
    // rule accepts it, so the parser turns it into a syntax error.
    other,
};

struct Keyword {
    const char* text;
    Tok tok;
};

// Compared with a whole word in exact case, so groups is an identifier but group is not. These
// words are reserved: a class cannot be named group without quotes, because its name must be an
// identifier token.
constexpr Keyword kKeywords[] = {
    {"class", Tok::kwClass},        {"template", Tok::kwTemplate},
    {"group", Tok::kwGroup},        {"required_experience", Tok::kwRequiredExperience},
    {"on_delete", Tok::kwOnDelete}, {"on_create", Tok::kwOnCreate},
    {"object", Tok::kwObject},      {"unit", Tok::kwUnit},
    {"null", Tok::kwNull},          {"values", Tok::kwValues},
    {"handler", Tok::kwHandler},    {"description", Tok::kwDescription},
    {"password", Tok::kwPassword},  {"multiline", Tok::kwMultiline},
    {"blobmime", Tok::kwBlobmime},  {"hidden_create", Tok::kwHiddenCreate},
    {"special", Tok::kwSpecial},
};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
  public:
    // Keeps references to both arguments, so the text must outlive the lexer.
    Lexer(const std::string& text, int32_t& line) : s_(text), line_(line) {}

    // The next token; its text in value for identifiers, numbers and strings.
    Tok next(std::string& value) {
        // Skips blanks, comments and line ends. A # comment stops in front of its newline, so the
        // next turn of the loop still counts that line. A carriage return without a newline after
        // it is not skipped and becomes other.
        for (;;) {
            if (p_ >= s_.size()) return Tok::end;
            const char c = s_[p_];
            if (c == ' ' || c == '\t') {
                ++p_;
            } else if (c == '#') {
                while (p_ < s_.size() && s_[p_] != '\n') ++p_;
            } else if (c == '\n') {
                ++p_;
                ++line_;
            } else if (c == '\r' && p_ + 1 < s_.size() && s_[p_ + 1] == '\n') {
                // Read as text: the carriage return belongs to the line end.
                ++p_;
            } else {
                break;
            }
        }
        const char c = s_[p_];
        if (c == '"') {
            if (std::optional<std::string> v = stringAt()) {
                value = std::move(*v);
                return Tok::string;
            }
            ++p_;
            return Tok::other;
        }
        if (isDigit(c) || (c == '-' && p_ + 1 < s_.size() && isDigit(s_[p_ + 1]))) {
            // Steps over the first character untested because it may be the minus sign: -12 is one
            // number, a minus with no digit after it is other. Scanning stops at the first
            // non-digit, so 12ab gives the number 12 and then the identifier ab.
            const size_t start = p_++;
            while (p_ < s_.size() && isDigit(s_[p_])) ++p_;
            value.assign(s_, start, p_ - start);
            return Tok::number;
        }
        if (isLetter(c)) {
            size_t q = p_ + 1;
            while (q < s_.size() && (isLetter(s_[q]) || isDigit(s_[q]) || s_[q] == '_')) ++q;
            if (q - p_ >= 2) {
                value.assign(s_, p_, q - p_);
                p_ = q;
                for (const Keyword& k : kKeywords)
                    if (value == k.text) return k.tok;
                return Tok::identifier;
            }
            ++p_;
            return Tok::other;
        }
        ++p_;
        switch (c) {
            case '{':
                return Tok::lbrace;
            case '}':
                return Tok::rbrace;
            case ';':
                return Tok::semicolon;
            case ',':
                return Tok::comma;
            default:
                return Tok::other;
        }
    }

  private:
    // A string closed on its line at p_ (the opening quote), or none.
    std::optional<std::string> stringAt() {
        std::string v;
        size_t q = p_ + 1;
        while (q < s_.size()) {
            const char c = s_[q];
            if (c == '\n') return std::nullopt;
            if (c == '"') {
                // p_ moves only here, past the closing quote. When no string is found it still
                // stands at the opening quote, and next drops that one character.
                p_ = q + 1;
                return v;
            }
            // The backslash is dropped and the character after it kept as it stands, so \" gives a
            // quote and \n gives the letter n, not a newline. A backslash at the end of the line
            // or text leaves the string unclosed.
            if (c == '\\') {
                if (q + 1 >= s_.size() || s_[q + 1] == '\n') return std::nullopt;
                v.push_back(s_[q + 1]);
                q += 2;
                continue;
            }
            v.push_back(c);
            ++q;
        }
        return std::nullopt;
    }

    const std::string& s_;
    size_t p_ = 0;
    int32_t& line_;
};

// One token of lookahead; each reduction takes the values it consumes.
class Parser {
  public:
    // advance runs in the body, after the default initialisers of tok_, value_ and tokLine_, so
    // they cannot overwrite the first token it loads.
    Parser(const std::string& text, int32_t& line) : lexer_(text, line), line_(line) { advance(); }

    // Empty text gives an empty list. The loop ends at the first token that is not class, and the
    // check for the end makes leftover text an error.
    TqlObjectHandlerList file() {
        TqlObjectHandlerList classes;
        while (tok_ == Tok::kwClass) classes.push_back(classDefinition(int32_t(classes.size())));
        expect(Tok::end);
        return classes;
    }

  private:
    void advance() {
        value_.clear();
        tok_ = lexer_.next(value_);
        // A token never spans lines and the newline after it is not yet read, so line_ is the
        // token's own line. fail thus names the line of the token that did not fit.
        tokLine_ = line_;
    }

    [[noreturn]] void fail() {
        throw error::EParseError("In: " + std::to_string(tokLine_) + " syntax error");
    }

    void expect(Tok t) {
        if (tok_ != t) fail();
        if (t != Tok::end) advance();
    }

    std::string take(Tok t) {
        if (tok_ != t) fail();
        // The text must be moved out before advance, which clears value_ and fills it with the
        // next token's.
        std::string v = std::move(value_);
        advance();
        return v;
    }

    TqlObjectHandlerRef classDefinition(int32_t position) {
        expect(Tok::kwClass);
        std::string name = take(Tok::identifier);
        std::string label = take(Tok::string);
        expect(Tok::lbrace);
        std::string onDelete, onCreate;
        // Both actions are optional but their order is fixed: an on_delete after on_create matches
        // no later rule and fails at the closing brace. A template after a group fails in the same
        // way.
        if (tok_ == Tok::kwOnDelete) {
            advance();
            onDelete = take(Tok::string);
        }
        if (tok_ == Tok::kwOnCreate) {
            advance();
            onCreate = take(Tok::string);
            expect(Tok::semicolon);
        }
        TqlObjectHandlerList templates;
        while (tok_ == Tok::kwTemplate) {
            advance();
            std::string templateName = take(Tok::string);
            expect(Tok::lbrace);
            expect(Tok::kwOnCreate);
            std::string action = take(Tok::string);
            expect(Tok::semicolon);
            expect(Tok::rbrace);
            // The position is the list's size before the append, so templates count from 0 within
            // their class; groups and property lines are numbered alike.
            templates.emplace_back(new TemplateLayoutHandler(
                int32_t(templates.size()), std::move(templateName), std::move(action)));
        }
        TqlObjectHandlerList groups;
        while (tok_ == Tok::kwGroup) groups.push_back(groupDefinition(int32_t(groups.size())));
        expect(Tok::rbrace);
        return TqlObjectHandlerRef(
            new ClassLayoutHandler(position, std::move(name), std::move(label), std::move(onDelete),
                                   std::move(onCreate), std::move(templates), std::move(groups)));
    }

    // strtoll stops at the long long limits on longer digit runs, so the two tests cover any
    // length: 3000000000 gives 2147483647 and -3000000000 gives -2147483648.
    static int32_t clampedNumber(const std::string& text) {
        errno = 0;
        const long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
        if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
        return int32_t(v);
    }

    TqlObjectHandlerRef groupDefinition(int32_t position) {
        expect(Tok::kwGroup);
        std::string label = take(Tok::string);
        int32_t experience = 0;
        if (tok_ == Tok::kwRequiredExperience) {
            advance();
            experience = clampedNumber(take(Tok::number));
        }
        expect(Tok::lbrace);
        TqlObjectHandlerList lines;
        // A property line starts with a string or with object; any other token ends the list and
        // must be the closing brace. A group may be empty.
        while (tok_ == Tok::string || tok_ == Tok::kwObject)
            lines.emplace_back(new PropertyLayoutHandler(int32_t(lines.size()), propertyLine()));
        expect(Tok::rbrace);
        return TqlObjectHandlerRef(
            new GroupLayoutHandler(position, std::move(label), experience, std::move(lines)));
    }

    // Reads the name, alone or in braces after object and a class name, then the label, then
    // attributes in any order up to the semicolon. A repeated text attribute keeps its last value.
    // For example "size" "Size" unit "MB" password; sets name, label, unit and the password flag
    // and leaves className untouched.
    PropertyLine propertyLine() {
        PropertyLine l;
        if (tok_ == Tok::kwObject) {
            advance();
            expect(Tok::lbrace);
            l.className = take(Tok::string);
            expect(Tok::comma);
            l.name = take(Tok::string);
            expect(Tok::rbrace);
        } else {
            l.name = take(Tok::string);
        }
        l.label = take(Tok::string);
        for (;;) {
            // Points at the field the keyword fills. The flags and special take no single string,
            // so they finish their own work and go round the loop with continue.
            std::string* text = nullptr;
            switch (tok_) {
                case Tok::kwUnit:
                    text = &l.unit;
                    break;
                case Tok::kwNull:
                    text = &l.nullText;
                    break;
                case Tok::kwValues:
                    text = &l.values;
                    break;
                case Tok::kwHandler:
                    text = &l.handler;
                    break;
                case Tok::kwDescription:
                    text = &l.description;
                    break;
                case Tok::kwBlobmime:
                    text = &l.blobMime;
                    break;
                case Tok::kwPassword:
                    l.password = true;
                    advance();
                    continue;
                case Tok::kwMultiline:
                    l.multiline = true;
                    advance();
                    continue;
                case Tok::kwHiddenCreate:
                    l.hiddenCreate = true;
                    advance();
                    continue;
                case Tok::kwSpecial: {
                    advance();
                    expect(Tok::lbrace);
                    std::string v = take(Tok::string);
                    std::string t = take(Tok::string);
                    expect(Tok::rbrace);
                    // The first text wins when a value is listed twice, because try_emplace leaves
                    // an existing entry alone.
                    l.specials.try_emplace(std::move(v), std::move(t));
                    continue;
                }
                default:
                    // Whatever is no attribute has to be the semicolon, so a misspelt keyword is
                    // reported here.
                    expect(Tok::semicolon);
                    return l;
            }
            advance();
            *text = take(Tok::string);
        }
    }

    Lexer lexer_;
    int32_t& line_;
    Tok tok_ = Tok::end;
    std::string value_;
    int32_t tokLine_ = 0;
};

TqlObjectHandlerList& classList() {
    static TqlObjectHandlerList list;
    return list;
}

// The reader's line counter: it starts at 1 and is never reset.
int32_t layoutLine = 1;

}  // namespace

bool stepWants(const tql::select_node_t& step, uint32_t propertyId) {
    return (step.flags & kAllProperties) != 0 || step.wanted_properties.count(propertyId) != 0;
}

TqlInternalId LayoutObjectHandler::tqlInternalId() const {
    return TqlInternalId::indexed(classNumber(), position_);
}

// The parser gives layout objects no link upward, so asking one for its parent counts as a
// programming error.
TqlObjectHandlerRef LayoutObjectHandler::tqlParentHandler() {
    error::assertFail("tqlParentHandler() invoked");
}

tql::origin_t LayoutObjectHandler::tqlOrigin() { return {{}, {}, kLayoutOrigin}; }

TemplateLayoutHandler::TemplateLayoutHandler(int32_t position, std::string name,
                                             std::string onCreate)
    : LayoutObjectHandler(kTemplateLayoutClass, position),
      name_(std::move(name)),
      onCreate_(std::move(onCreate)) {}

void TemplateLayoutHandler::tqlEncode(const tql::select_node_t& step, tql::property_map& map) {
    addInt(step, map, kOrder, position());
    addText(step, map, kSiblingName, name_);
    addText(step, map, kOnCreate, onCreate_);
}

PropertyLayoutHandler::PropertyLayoutHandler(int32_t position, PropertyLine line)
    : LayoutObjectHandler(kPropertyLayoutClass, position), line_(std::move(line)) {}

void PropertyLayoutHandler::tqlEncode(const tql::select_node_t& step, tql::property_map& map) {
    addText(step, map, kClassName, line_.className);
    addText(step, map, kName, line_.name);
    addText(step, map, kLabel, line_.label);
    addText(step, map, kUnit, line_.unit);
    addText(step, map, kNullText, line_.nullText);
    addText(step, map, kValues, line_.values);
    // An empty handler text takes a call of its own, unlike the other texts, which go through
    // addText whatever their length.
    if (stepWants(step, kHandler)) {
        if (line_.handler.empty())
            tql::addEmptyStringProperty(map, kHandler);
        else
            tql::addStringProperty(map, kHandler, line_.handler);
    }
    addText(step, map, kDescription, line_.description);
    addText(step, map, kBlobMime, line_.blobMime);
    addInt(step, map, kOrder, position());
    addBool(step, map, kIsPassword, line_.password);
    addBool(step, map, kIsMultiline, line_.multiline);
    addBool(step, map, kHiddenCreate, line_.hiddenCreate);
}

// Special values have no stored handlers: each call makes new ones and gives them to out. Their
// positions follow the iteration order of specials, not the order in the file.
void PropertyLayoutHandler::tqlChildrenHandlres(TqlObjectHandlerList& out,
                                                const tql::select_node_t& step) {
    ChildClassFilter filter;
    filter.add(step);
    if (!filter.contains(Half::ordinary, kPropertySpecialValueClass)) return;
    int32_t position = 0;
    for (const auto& entry : line_.specials)
        out.emplace_back(new PropertySpecialValueHandler(position++, entry));
}

PropertySpecialValueHandler::PropertySpecialValueHandler(
    int32_t position, const std::pair<const std::string, std::string>& entry)
    : LayoutObjectHandler(kPropertySpecialValueClass, position), entry_(entry) {}

void PropertySpecialValueHandler::tqlEncode(const tql::select_node_t& step,
                                            tql::property_map& map) {
    addText(step, map, kValue, entry_.first);
    addText(step, map, kText, entry_.second);
}

GroupLayoutHandler::GroupLayoutHandler(int32_t position, std::string label,
                                       int32_t requiredExperience, TqlObjectHandlerList properties)
    : LayoutObjectHandler(kGroupLayoutClass, position),
      label_(std::move(label)),
      requiredExperience_(requiredExperience),
      properties_(std::move(properties)) {}

void GroupLayoutHandler::tqlEncode(const tql::select_node_t& step, tql::property_map& map) {
    addText(step, map, kLabel, label_);
    addInt(step, map, kOrder, position());
    addInt(step, map, kRequiredExperience, requiredExperience_);
}

void GroupLayoutHandler::tqlChildrenHandlres(TqlObjectHandlerList& out,
                                             const tql::select_node_t& step) {
    ChildClassFilter filter;
    filter.add(step);
    if (filter.contains(Half::ordinary, kPropertyLayoutClass)) handOut(out, properties_);
}

ClassLayoutHandler::ClassLayoutHandler(int32_t position, std::string name, std::string label,
                                       std::string onDelete, std::string onCreate,
                                       TqlObjectHandlerList templates, TqlObjectHandlerList groups)
    : LayoutObjectHandler(kClassLayoutClass, position),
      name_(std::move(name)),
      label_(std::move(label)),
      onDelete_(std::move(onDelete)),
      onCreate_(std::move(onCreate)),
      templates_(std::move(templates)),
      groups_(std::move(groups)) {}

void ClassLayoutHandler::tqlEncode(const tql::select_node_t& step, tql::property_map& map) {
    addText(step, map, kName, name_);
    addText(step, map, kLabel, label_);
    addText(step, map, kOnDelete, onDelete_);
    addText(step, map, kOnCreate, onCreate_);
}

void ClassLayoutHandler::tqlChildrenHandlres(TqlObjectHandlerList& out,
                                             const tql::select_node_t& step) {
    ChildClassFilter filter;
    filter.add(step);
    if (filter.contains(Half::ordinary, kGroupLayoutClass)) handOut(out, groups_);
    // Looked up in the ordinary half although it is about templates: a step with the template mark
    // adds nothing to that half and so reaches no layout object.
    if (filter.contains(Half::ordinary, kTemplateLayoutClass)) handOut(out, templates_);
}

// line goes in as the number of the first line and is advanced in place, also when a syntax error
// is thrown. Two newlines read from 1 leave it at 3.
TqlObjectHandlerList parseLayout(const std::string& text, int32_t& line) {
    return Parser(text, line).file();
}

size_t readLayoutFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) throw error::EFatal("Error opening " + path);
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    // A read error ends the whole process with status 2, whereas a file that cannot be opened only
    // throws.
    if (std::ferror(f)) {
        std::fputs("input in flex scanner failed\n", stderr);
        std::exit(2);
    }
    // Closed before parsing, so a syntax error cannot leave the file open.
    std::fclose(f);
    TqlObjectHandlerList classes = parseLayout(text, layoutLine);
    // Reached only when the whole text has parsed; after a syntax error the previous layouts stay
    // in place.
    classList() = std::move(classes);
    return classList().size();
}

// The reference outlives a reload but the contents do not, so hold no iterator across
// readLayoutFile.
const TqlObjectHandlerList& classLayouts() { return classList(); }

}  // namespace tqlengine
