/*
 * Finds out which node class defines a given check configuration and where inside the class it
 * sits. A select fetches the wanted configurations together with the objects above them, and a
 * recursive walk over the result builds the path from the elements it passes. The select has to be
 * made first; read_class_check_configs then waits for it and fills the map. The map's entries
 * point at class objects of the result, so the result must outlive them.
 */
#include "cgi/nodeclass/class_checks.h"

#include "cgi/comquery.h"
#include "cgi/runtime.h"
#include "common/errors.h"
#include "common/form_text.h"

namespace {

bool isConfiguration(const std::string& className) {
    return className == "NodeClassCheckConfig" || className == "NodeClassCheckAccumulationConfig" ||
           className == "NodeClassMultiCheckConfig";
}

std::string pathText(std::vector<std::string>::const_iterator first,
                     std::vector<std::string>::const_iterator last) {
    return join_escaped_list(std::vector<std::string>(first, last), '.');
}

}  // namespace

OwnedSelect select_class_check_configs(const std::string& rootId,
                                       const std::set<std::string>& ids) {
    // The same id set filters all three kinds of configuration. Only the filtered levels ask for
    // "final"; the levels above them do not.
    const std::string in = "{id in " + tqlSetLiteral(ids, false) + "}";
    const std::string query =
        "Domain* > NodeClass > NodeClassNodeConfig > NodeClassCheckGroupConfig*[tag, forAll, "
        "tagId] > (NodeClassCheckConfig[tag, forAll, tagId, final]" +
        in +
        " | NodeClassCheckConfig[tag, forAll, tagId] > NodeClassCheckAccumulationConfig[tag, "
        "forAll, tagId, final]" +
        in + " | NodeClassMultiCheckConfig[tag, forAll, tagId, final]" + in + ")";
    return send_select(rootId, query);
}

// Joins a kind letter, "T" with the tagId if there is one, and "*" or "1" with the tag. A check
// with tagId 57 and tag disk gives "CT571disk", or "CT57*" when it is for all. Other classes yield
// just the tagId part, which is empty without a tagId.
std::string class_check_element(const tqlquery::Object& object) {
    std::string prefix;
    if (object.has("tagId") && !object.is_null("tagId")) prefix = "T" + object.get_object("tagId");
    const std::string& name = object.className();
    char kind = 0;
    if (name == "NodeClassCheckGroupConfig") kind = 'G';
    if (name == "NodeClassCheckConfig") kind = 'C';
    if (name == "NodeClassCheckAccumulationConfig") kind = 'A';
    if (name == "NodeClassMultiCheckConfig") kind = 'M';
    if (kind == 0) return prefix;
    const std::string suffix = object.get_bool("forAll") ? "*" : "1" + object.get_text("tag");
    return std::string(1, kind) + prefix + suffix;
}

void collect_class_check_configs(ClassCheckMap& out, const tqlquery::Object& object,
                                 const tqlquery::Object* nodeClass,
                                 std::vector<std::string>& path) {
    const std::string element = class_check_element(object);
    const std::string& name = object.className();
    if (name == "NodeClass") nodeClass = &object;
    // "final" tells a configuration that was asked for from one that is only an ancestor, such as
    // the check above an accumulation. The path does not contain the object's own element yet.
    if (isConfiguration(name) && object.has("final")) {
        out.emplace(object.id(), class_check_info_t{nodeClass, pathText(path.begin(), path.end()),
                                                    element, object.get_bool("final")});
    }
    // An expression has no tag of its own, so it is recorded under the configuration around it:
    // that one's element is the last of path, and the rest is its path.
    if ((name == "CheckExpression" || name == "MultiCheckExpression") && !path.empty()) {
        out.emplace(object.id(),
                    class_check_info_t{nodeClass, pathText(path.begin(), path.end() - 1),
                                       path.back(), true});
    }
    if (!element.empty()) path.push_back(element);
    for (const auto& child : object.children()) {
        collect_class_check_configs(out, *child, nodeClass, path);
    }
    // Undoes the push under the same condition, so siblings start from the same path.
    if (!element.empty()) path.pop_back();
}

bool read_class_check_configs(tqlquery::Select& select, ClassCheckMap& out) {
    const int32_t status = await_select(select);
    if (status != 0) throw errors::tql(status, tql::errorText(status));
    comquery::Session* session = cgi::requestSession();
    if (session == nullptr)
        error::assertFail("read_class_check_configs needs the request's session");
    const tqlquery::Object* root = select.find_result_opt(session->rootId());
    // Nothing has been added to out in this case.
    if (root == nullptr) return false;
    std::vector<std::string> path;
    collect_class_check_configs(out, *root, nullptr, path);
    return true;
}
