// How kelvun-tool's commands name one object of the object database: a path
// of sibling names or an object id, turned into a select text, run from the
// login domain and walked down to exactly one object of a class the command
// accepts.
//
// A path has up to three parts separated by ",": the domains below the root
// separated by "." ("." alone is the root domain), a node's name, and the
// names from the node down to an object below it separated by "^". A
// backslash takes the next character literally. Each part is split as an
// escaped list (common/form_text.h), so the paths that the list commands
// print read back the same.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cgi/query_requests.h"
#include "kvtools/tool/tool_frame.h"

namespace kvtool {

// Gives back the creator's reference of a request.
struct ReleaseRequest {
    void operator()(comquery::Request* request) const { request->release(); }
};
using SelectHandle = std::unique_ptr<tqlquery::Select, ReleaseRequest>;

// Sends the select from root and waits for its answer. Its result code is
// not examined: a refused select has no result objects.
SelectHandle runSelect(Tool& tool, const std::string& root, const std::string& query);

// The select text for a path or (byId) an object id. extra is the property
// list of the wanted object: empty (its siblingName only), "*" (all), or
// names separated by ", ". A malformed path raises error::EFatal "Too many
// ,'s in path specification" or "path invalid or not specified".
std::string buildPathQuery(const std::string& target, bool byId, const std::string& extra);

// The text of a String property the tool needs of every object it walks;
// absent: errors::objecterror "Property \"<name>\" not found in <id>".
std::string requiredText(const tqlquery::Object& object, const std::string& name);

// The names joined by " or ", "object" for none.
std::string classListText(const std::vector<std::string>& classes);

struct ResolvedPath {
    SelectHandle select;  // holds the answer that object belongs to
    tqlquery::Object* object = nullptr;
    // The sibling names passed from the root down: the domains, the node
    // (empty when none) and the check-level objects below it.
    std::vector<std::string> domains;
    std::string node;
    std::vector<std::string> checks;
};

// Finds the one object the target names. allowed empty accepts any class.
// error::EFatal "No <classes> found that matches \"<target>\"", "Path is
// ambiguous." or "Path does not specify a <classes>, as it should.".
ResolvedPath resolvePath(Tool& tool, const std::string& target, bool byId,
                         const std::vector<std::string>& allowed, const std::string& extra);

// The target after a command's options: the id when one was given with -i,
// else the path at argv[index], which must be there; with allowMore false
// nothing may follow the path or the id. index moves past what was read.
std::string readTarget(int argc, char** argv, int& index, const std::string* id, bool allowMore);

}  // namespace kvtool
