#include "kvtools/tool/object_path.h"

#include "cgi/query_parser.h"
#include "common/errors.h"
#include "common/form_text.h"
#include "tql/property_helpers.h"

namespace kvtool {

namespace {

std::vector<std::string> splitPart(const std::string& text, char delimiter) {
    std::vector<std::string> names;
    split_escaped_list(std::string(1, delimiter) + text, delimiter, names);
    return names;
}

// Every name from outside enters the text as a quoted literal.
std::string siblingCondition(const std::string& name) {
    return " { siblingName = " + tql_quote_literal(name) + " }";
}

bool isCheckLevel(const std::string& className) {
    return className == "Check" || className == "CheckGroup" || className == "CheckAccumulation";
}

}  // namespace

SelectHandle runSelect(Tool& tool, const std::string& root, const std::string& query) {
    SelectHandle select(new tqlquery::Select(root, query, 0u));
    tool.session->send(*select);
    (void)tool.session->await(*select);
    return select;
}

std::string buildPathQuery(const std::string& target, bool byId, const std::string& extra) {
    const std::string wanted = extra.empty()  ? "[siblingName]"
                               : extra == "*" ? "!"
                                              : "[siblingName, " + extra + "]";
    if (byId) return ".*[siblingName] > ." + wanted + " { id = " + tql_quote_literal(target) + " }";

    const std::vector<std::string> parts = splitPart(target, ',');
    if (parts.size() > 3) throw error::EFatal("Too many ,'s in path specification");
    if (parts.empty() || parts[0].empty()) throw error::EFatal("path invalid or not specified");

    std::string query;
    if (parts[0] == ".") {
        query = "Domain" + wanted;
    } else {
        query = "Domain[siblingName]";
        const std::vector<std::string> domains = splitPart(parts[0], '.');
        for (std::size_t i = 0; i < domains.size(); ++i) {
            const bool last = i + 1 == domains.size() && parts.size() == 1;
            query += " > Domain" + (last ? wanted : std::string("[siblingName]")) +
                     siblingCondition(domains[i]);
        }
    }
    if (parts.size() >= 2)
        query += " > Node" + (parts.size() == 2 ? wanted : std::string("[siblingName]")) +
                 siblingCondition(parts[1]);
    if (parts.size() == 3) {
        const std::vector<std::string> checks = splitPart(parts[2], '^');
        for (std::size_t i = 0; i < checks.size(); ++i)
            query += " > ." + (i + 1 == checks.size() ? wanted : std::string("[siblingName]")) +
                     siblingCondition(checks[i]);
    }
    return query;
}

std::string requiredText(const tqlquery::Object& object, const std::string& name) {
    if (!object.has(name))
        throw errors::objecterror("Property \"" + name + "\" not found in " + object.id());
    return object.get_text(name);
}

std::string classListText(const std::vector<std::string>& classes) {
    if (classes.empty()) return "object";
    std::string text;
    for (const std::string& name : classes) text += (text.empty() ? "" : " or ") + name;
    return text;
}

ResolvedPath resolvePath(Tool& tool, const std::string& target, bool byId,
                         const std::vector<std::string>& allowed, const std::string& extra) {
    // The query would read another spelling of an id ("+1.5", "1..5") as
    // the id it wraps to, and act on an object the text does not name.
    if (byId && parseWrittenId(target).empty())
        throw error::EFatal("Bad object id \"" + target + "\"");
    ResolvedPath resolved;
    resolved.select = runSelect(tool, tool.rootId, buildPathQuery(target, byId, extra));
    tqlquery::Object* object = resolved.select->find_result_opt(tool.rootId);
    if (object == nullptr)
        throw error::EFatal("No " + classListText(allowed) + " found that matches \"" + target +
                            "\"");
    while (object->children().size() == 1) {
        object = object->children().front().get();
        const std::string& className = object->className();
        if (className == "Domain")
            resolved.domains.push_back(requiredText(*object, "siblingName"));
        else if (className == "Node")
            resolved.node = requiredText(*object, "siblingName");
        else if (isCheckLevel(className))
            resolved.checks.push_back(requiredText(*object, "siblingName"));
    }
    if (!object->children().empty()) throw error::EFatal("Path is ambiguous.");
    if (!allowed.empty()) {
        bool found = false;
        for (const std::string& name : allowed) found = found || name == object->className();
        if (!found)
            throw error::EFatal("Path does not specify a " + classListText(allowed) +
                                ", as it should.");
    }
    resolved.object = object;
    return resolved;
}

std::string readTarget(int argc, char** argv, int& index, const std::string* id, bool allowMore) {
    std::string target;
    if (id != nullptr) {
        target = *id;
    } else {
        if (index >= argc) usageError("No path specified. Either use -i or supply a path.");
        target = argv[index++];
    }
    // A word after the id is as much a mistake as one after a path.
    if (!allowMore && index < argc) usageError("No arguments allowed after path specification.");
    return target;
}

}  // namespace kvtool
