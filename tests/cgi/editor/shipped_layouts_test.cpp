// The shipped layout file against the pages that use it: every class a page
// of the web interface hands to the generic create or edit page has a
// layout in scripts/layout.conf, and every line of a layout names a
// property that a class it lays out has. The classes are read from the
// pages' sources, so a new page is checked without being listed here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cgi/editor/handlers_reference.h"
#include "cgi/query_parser.h"
#include "server/database/schemas/classes.h"
#include "server/database/tqlengine/layout.h"
#include "tql/property_helpers.h"

namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The layouts named after no class of their own: the downtime page edits
// nodes and checks with the layout of its name.
const std::map<std::string, std::set<std::string>> kLayoutsOfPages = {
    {"CheckDowntime", {"Node", "Check", "CheckAccumulation"}},
};

// The property names of every class of the object database by class name;
// one name may stand for several class rows (the kinds of check), and a
// layout of a page for the classes it lays out.
std::map<std::string, std::set<std::string>> serverClasses() {
    std::map<std::string, std::set<std::string>> classes;
    std::set<std::string>* current = nullptr;
    auto addAll = [&](std::span<const schemas::Row> rows) {
        for (const schemas::Row& row : rows) {
            if (row.type == schemas::RowType::prop || row.type == schemas::RowType::computed) {
                current->insert(objectio::propertyNameOf(row.id));
            }
        }
    };
    for (const schemas::Row& row : schemas::classRows()) {
        switch (row.type) {
            case schemas::RowType::klass:
                current = &classes[objectio::classNameOf(row.id)];
                // Every object has its id and its three names.
                current->insert({"id", "siblingName", "treeLabel", "longLabel"});
                break;
            case schemas::RowType::prop:
            case schemas::RowType::computed:
                current->insert(objectio::propertyNameOf(row.id));
                break;
            case schemas::RowType::checkBase:
                addAll(schemas::checkBaseRows());
                break;
            case schemas::RowType::checkProperties:
                addAll(schemas::checkPropertyRows());
                break;
            default:
                break;
        }
    }
    for (const auto& [layout, laidOut] : kLayoutsOfPages) {
        for (const std::string& className : laidOut) {
            classes[layout].insert(classes[className].begin(), classes[className].end());
        }
    }
    return classes;
}

// The properties that hold one reference to another object, by class name,
// as the class tables declare them.
std::map<std::string, std::set<std::string>> referenceProperties() {
    std::map<std::string, std::set<std::string>> classes;
    std::set<std::string>* current = nullptr;
    auto add = [&](const schemas::Row& row) {
        if (current != nullptr && row.type == schemas::RowType::prop &&
            row.kind == schemas::Kind::NodeId) {
            current->insert(objectio::propertyNameOf(row.id));
        }
    };
    for (const schemas::Row& row : schemas::classRows()) {
        if (row.type == schemas::RowType::klass) {
            current = &classes[objectio::classNameOf(row.id)];
        } else if (row.type == schemas::RowType::checkBase) {
            for (const schemas::Row& base : schemas::checkBaseRows()) add(base);
        } else {
            add(row);
        }
    }
    return classes;
}

struct ShippedClass {
    std::string label;
    // The plain property lines as the file gives them.
    std::vector<tqlengine::PropertyLine> lines;
    std::vector<std::string> properties;  // plain property lines
    std::vector<std::string> objects;     // the classes of child object lines
    size_t templates = 0;
};

std::map<std::string, ShippedClass> shippedLayouts(const std::string& text) {
    int32_t line = 1;
    std::map<std::string, ShippedClass> out;
    for (const auto& handler : tqlengine::parseLayout(text, line)) {
        const auto& layout = static_cast<const tqlengine::ClassLayoutHandler&>(*handler);
        ShippedClass& shipped = out[layout.name()];
        shipped.label = layout.label();
        shipped.templates = layout.templates().size();
        for (const auto& g : layout.groups()) {
            const auto& group = static_cast<const tqlengine::GroupLayoutHandler&>(*g);
            for (const auto& p : group.properties()) {
                const auto& entry = static_cast<const tqlengine::PropertyLayoutHandler&>(*p).line();
                if (entry.className.empty()) {
                    shipped.properties.push_back(entry.name);
                    shipped.lines.push_back(entry);
                } else if (entry.className != "!parent") {
                    shipped.objects.push_back(entry.className);
                }
            }
        }
    }
    return out;
}

// The string literals of a C++ source, escapes left as written.
std::vector<std::string> literals(const std::string& source) {
    std::vector<std::string> out;
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\'' && i + 2 < source.size()) {
            i += source[i + 1] == '\\' ? 3 : 2;  // a character literal
            continue;
        }
        if (source[i] != '"') continue;
        std::string text;
        for (++i; i < source.size() && source[i] != '"'; ++i) {
            if (source[i] == '\\' && i + 1 < source.size()) text += source[i++];
            text += source[i];
        }
        out.push_back(std::move(text));
    }
    return out;
}

// The classes the pages name in their query texts and class arguments: a
// class followed by '#' (the templates a create page fetches) and a string
// literal that is a class name, in every source that calls the generic
// editor. The editor itself only hands on what it is given.
std::map<std::string, std::set<std::string>> classesOfPages(
    const std::map<std::string, std::set<std::string>>& known) {
    std::map<std::string, std::set<std::string>> found;  // class -> files
    const std::regex templated("([A-Z][A-Za-z]*)!?#");
    const fs::path cgi = fs::path(KELVUN_SOURCE_DIR) / "cgi";
    for (const auto& file : fs::recursive_directory_iterator(cgi)) {
        if (file.path().extension() != ".cpp") continue;
        if (file.path().parent_path().filename() == "editor") continue;
        const std::string source = readText(file.path());
        if (source.find("generic_object_edit") == std::string::npos &&
            source.find("generic_template_create") == std::string::npos) {
            continue;
        }
        const std::string name = fs::relative(file.path(), KELVUN_SOURCE_DIR).string();
        for (const std::string& text : literals(source)) {
            if (known.count(text) != 0) found[text].insert(name);
            for (std::sregex_iterator t(text.begin(), text.end(), templated), end; t != end; ++t) {
                if (known.count((*t)[1]) != 0) found[(*t)[1]].insert(name);
            }
        }
    }
    return found;
}

// Classes the editing pages name only to read them: a parent they look
// up, a kind they test an object against, the objects a page lists.
const std::set<std::string> kReadOnly = {
    "AlertPathUsage",   // the selection's pages list the paths' usage
    "CheckGroup",       // a check's parent, tested for its kind
    "NetworkScanWork",  // the running scan shown beside the scan's form
    "Plan",             // the report wizard upgrades a template's plans itself
    "SumExpression",    // made by the series page's own request
};

TEST(ShippedLayouts, EveryClassAPageEditsHasALayoutWhoseLinesItsClassesHave) {
    const auto server = serverClasses();
    const auto shipped =
        shippedLayouts(readText(fs::path(KELVUN_SOURCE_DIR) / "scripts" / "layout.conf"));
    const auto edited = classesOfPages(server);
    ASSERT_GT(edited.size(), 20u) << "the pages' sources were not found";
    for (const auto& [className, files] : edited) {
        if (kReadOnly.count(className) != 0) continue;
        std::string where;
        for (const std::string& file : files) where += " " + file;
        EXPECT_EQ(shipped.count(className), 1u)
            << "no layout for class " << className << ", handed to the editor by" << where;
    }
    for (const std::string& className : kReadOnly) {
        EXPECT_EQ(edited.count(className), 1u)
            << className << " is no longer named by an editing page: drop it from the list";
    }
    for (const auto& [className, layout] : shipped) {
        const auto it = server.find(className);
        ASSERT_NE(it, server.end()) << "layout of an unknown class " << className;
        EXPECT_FALSE(layout.label.empty()) << className;
        for (const std::string& property : layout.properties) {
            EXPECT_EQ(it->second.count(property), 1u)
                << "layout " << className << " has a line for " << property << ", which no class "
                << className << " has";
        }
        for (const std::string& child : layout.objects) {
            EXPECT_EQ(server.count(child), 1u) << "layout " << className << ": class " << child;
        }
    }
}

// A reference is chosen from a drop-down list of what its line offers: the
// objects its selector finds and its special values. A line with neither,
// and no handler of its own, offers the empty choice alone, and the form
// stores whatever it is saved with as null.
TEST(ShippedLayouts, EveryReferenceLineOffersSomethingToChoose) {
    const auto references = referenceProperties();
    const auto shipped =
        shippedLayouts(readText(fs::path(KELVUN_SOURCE_DIR) / "scripts" / "layout.conf"));
    std::size_t lines = 0;
    for (const auto& [className, layout] : shipped) {
        const auto it = references.find(className);
        if (it == references.end()) continue;
        for (const tqlengine::PropertyLine& line : layout.lines) {
            if (it->second.count(line.name) == 0 || !line.handler.empty()) continue;
            ++lines;
            EXPECT_TRUE(!line.values.empty() || !line.specials.empty())
                << "layout " << className << ": the line for " << line.name
                << " offers nothing to choose";
        }
    }
    // The check, node and domain lines of alert groups at least.
    EXPECT_GE(lines, 3u) << "no reference lines found";
}

// A selector becomes a query once its markers name the objects of the
// edited object's chain; with none found they stand for no object, and the
// query still reads.
TEST(ShippedLayouts, EverySelectorOfALineIsAQuery) {
    const auto shipped =
        shippedLayouts(readText(fs::path(KELVUN_SOURCE_DIR) / "scripts" / "layout.conf"));
    for (const auto& [className, layout] : shipped) {
        for (const tqlengine::PropertyLine& line : layout.lines) {
            if (line.values.empty()) continue;
            const std::string query = rewriteChoiceQuery(line.values, {});
            EXPECT_NO_THROW((void)tqlquery::parseQuery(query))
                << className << "." << line.name << ": " << query;
            EXPECT_NE(query.find("=0[longLabel]"), std::string::npos)
                << className << "." << line.name << " tags no candidates: " << query;
        }
    }
}

// The alert group lines offer the special values each class accepts: a
// check and a check template alert as their node or as their domain, an
// accumulation and its template as its node; the classes without special
// values offer the groups alone.
TEST(ShippedLayouts, AlertGroupLinesOfferTheSpecialValuesTheirClassesAccept) {
    const auto shipped =
        shippedLayouts(readText(fs::path(KELVUN_SOURCE_DIR) / "scripts" / "layout.conf"));
    using Specials = std::map<std::string, std::string>;
    const Specials check{{"0.2", "as the node"}, {"0.3", "as the domain"}};
    const Specials accumulation{{"0.2", "as the node"}};
    const std::pair<const char*, Specials> cases[] = {
        {"Check", check},
        {"NodeClassCheckConfig", check},
        {"CheckAccumulation", accumulation},
        {"NodeClassCheckAccumulationConfig", accumulation},
        {"Node", {}},
        {"Domain", {}},
        {"DomainExport", {}},
    };
    for (const auto& [className, specials] : cases) {
        ASSERT_EQ(shipped.count(className), 1u) << className;
        const tqlengine::PropertyLine* found = nullptr;
        for (const auto& line : shipped.at(className).lines) {
            if (line.name == "alertGroup") found = &line;
        }
        ASSERT_NE(found, nullptr) << className << " has no alertGroup line";
        EXPECT_EQ(found->specials, specials) << className;
        EXPECT_NE(found->values.find("AlertGroup=0"), std::string::npos) << className;
        EXPECT_FALSE(found->nullText.empty()) << className;
    }
}

// The templates the create pages offer come from the layout: a class
// whose server keeps several templates lists them, or the choice page is
// empty.
TEST(ShippedLayouts, TheClassesCreatedFromAChoiceOfTemplatesListThem) {
    const auto shipped =
        shippedLayouts(readText(fs::path(KELVUN_SOURCE_DIR) / "scripts" / "layout.conf"));
    for (const char* className : {"Report"}) {
        ASSERT_EQ(shipped.count(className), 1u) << className;
        EXPECT_GT(shipped.at(className).templates, 0u) << className;
    }
}

}  // namespace
