// Runs the layout reader over mutated valid layout texts: every input must
// either give its classes or raise error::EParseError "In: <line> syntax
// error" with a line inside the text, never crash, leak or loop (the
// sanitizer build runs this too). What reads must also read back the same
// when written out again. Fixed seed, bounded iterations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "server/database/tqlengine/layout.h"

namespace {

using tqlengine::ClassLayoutHandler;
using tqlengine::GroupLayoutHandler;
using tqlengine::PropertyLayoutHandler;
using tqlengine::TemplateLayoutHandler;
using tqlengine::TqlObjectHandlerList;

const char* const kSeeds[] = {
    "",
    "class Node \"Node\" {}\n",
    "# comment\r\nclass Node \"x\"\r\n{\r\n on_create \"c\";\r\n}\r\n",
    R"(class Node "Node" {
    on_delete "del"
    on_create "make";
    template "Linux" { on_create "tpl"; }
    group "General" required_experience -12 {
        "name" "Name" unit "s" null "none" values "a,b" handler "h"
            description "text" blobmime "image/png" password multiline hidden_create;
        object { "Domain", "owner" } "Owner" special { "9" "nine" } special { "10" "ten" };
    }
    group "Esc" { "esc" "a\"b\\c\n" # tail
        ; }
}
class Domain_2 "Domain" { group "g" {} }
)",
};

// Pieces that mean something to the reader: keywords, punctuation, the
// characters of strings and comments, line ends, numbers.
const char* const kFragments[] = {
    "class",     "template",  "group",    "required_experience",
    "on_delete", "on_create", "object",   "unit",
    "null",      "values",    "handler",  "description",
    "password",  "multiline", "blobmime", "hidden_create",
    "special",   "{",         "}",        ";",
    ",",         "\"",        "\\",       "\r",
    "\n",        "\r\n",      "#",        " ",
    "\t",        "-",         "-7",       "99999999999",
    "x",         "ab",        "\"s\"",    "Classes",
    "=",         "\"\\\"\"",  "\0",
};

std::string mutate(std::string s, std::mt19937& rng) {
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    const int rounds = 1 + int(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        switch (rng() % 6) {
            case 0: {
                const char* f = kFragments[pick(std::size(kFragments))];
                const std::string piece = *f ? std::string(f) : std::string(1, '\0');
                s.insert(pick(s.size() + 1), piece);
                break;
            }
            case 1:
                if (!s.empty()) {
                    const size_t a = pick(s.size());
                    s.erase(a, 1 + pick(std::min<size_t>(12, s.size() - a)));
                }
                break;
            case 2:
                if (!s.empty()) {
                    const size_t a = pick(s.size());
                    const std::string part =
                        s.substr(a, 1 + pick(std::min<size_t>(40, s.size() - a)));
                    s.insert(pick(s.size() + 1), part);
                }
                break;
            case 3:
                if (!s.empty()) s.resize(pick(s.size()));
                break;
            case 4:
                if (!s.empty()) s[pick(s.size())] = char(rng());
                break;
            default:
                if (!s.empty()) s[pick(s.size())] ^= char(1u << (rng() % 8));
                break;
        }
    }
    return s;
}

std::string quoted(const std::string& v) {
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The classes written out again in the file's own syntax.
std::string written(const TqlObjectHandlerList& classes) {
    std::string out;
    for (const auto& c : classes) {
        const auto& cls = static_cast<const ClassLayoutHandler&>(*c);
        out += "class " + cls.name() + " " + quoted(cls.label()) + " {\n";
        if (!cls.onDelete().empty()) out += " on_delete " + quoted(cls.onDelete()) + "\n";
        if (!cls.onCreate().empty()) out += " on_create " + quoted(cls.onCreate()) + ";\n";
        for (const auto& t : cls.templates()) {
            const auto& tpl = static_cast<const TemplateLayoutHandler&>(*t);
            out += " template " + quoted(tpl.name()) + " { on_create " + quoted(tpl.onCreate()) +
                   "; }\n";
        }
        for (const auto& g : cls.groups()) {
            const auto& group = static_cast<const GroupLayoutHandler&>(*g);
            out += " group " + quoted(group.label()) + " required_experience " +
                   std::to_string(group.requiredExperience()) + " {\n";
            for (const auto& p : group.properties()) {
                const tqlengine::PropertyLine& l =
                    static_cast<const PropertyLayoutHandler&>(*p).line();
                out += "  ";
                if (!l.className.empty())
                    out += "object { " + quoted(l.className) + ", " + quoted(l.name) + " } ";
                else
                    out += quoted(l.name) + " ";
                out += quoted(l.label);
                const std::pair<const char*, const std::string*> texts[] = {
                    {"unit", &l.unit},
                    {"null", &l.nullText},
                    {"values", &l.values},
                    {"handler", &l.handler},
                    {"description", &l.description},
                    {"blobmime", &l.blobMime}};
                for (const auto& [keyword, text] : texts)
                    if (!text->empty()) out += std::string(" ") + keyword + " " + quoted(*text);
                if (l.password) out += " password";
                if (l.multiline) out += " multiline";
                if (l.hiddenCreate) out += " hidden_create";
                for (const auto& [value, text] : l.specials)
                    out += " special { " + quoted(value) + " " + quoted(text) + " }";
                out += ";\n";
            }
            out += " }\n";
        }
        out += "}\n";
    }
    return out;
}

// Empty when the input behaved; else what went wrong. reads: whether it
// gave its classes.
std::string readOne(const std::string& input, bool& reads) {
    static const std::regex kSyntaxError("In: ([0-9]+) syntax error");
    int32_t line = 1;
    reads = false;
    try {
        const TqlObjectHandlerList classes = tqlengine::parseLayout(input, line);
        const std::string out = written(classes);
        int32_t again = 1;
        const std::string back = written(tqlengine::parseLayout(out, again));
        if (back != out) return "reads back otherwise:\n" + out + "\n---\n" + back;
        reads = true;
        return "";
    } catch (const error::EParseError& e) {
        std::smatch m;
        const std::string text = e.text();
        if (!std::regex_match(text, m, kSyntaxError)) return "unexpected error text: " + text;
        const long reported = std::stol(m[1]);
        const long lines = 1 + long(std::count(input.begin(), input.end(), '\n'));
        if (reported < 1 || reported > lines)
            return "line " + std::to_string(reported) + " outside the " + std::to_string(lines) +
                   " lines";
        return "";
    } catch (const std::exception& e) {
        return std::string("unexpected exception: ") + e.what();
    }
}

TEST(LayoutFuzz, MutatedFilesReadOrFailWithTheirLine) {
    std::mt19937 rng(20261219);
    // Inputs that still read are mutated further, so that the mutations
    // reach past the first statements.
    std::vector<std::string> corpus(std::begin(kSeeds), std::end(kSeeds));
    const size_t kSeedCount = corpus.size();
    int accepted = 0, refused = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string input = mutate(corpus[rng() % corpus.size()], rng);
        bool reads = false;
        ASSERT_EQ(readOne(input, reads), "") << "input:\n" << input;
        if (!reads) {
            ++refused;
        } else {
            ++accepted;
            if (corpus.size() < 64)
                corpus.push_back(input);
            else
                corpus[kSeedCount + rng() % (corpus.size() - kSeedCount)] = input;
        }
    }
    // Both outcomes were reached, so the mutations are neither all fatal nor
    // all harmless.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
