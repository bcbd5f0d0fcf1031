#include "cgi/nodeclass/multicheck/nodeclass_names.h"

#include "cgi/editor/working_objects.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/class_tree.h"
#include "cgi/nodeclass/result_helpers.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/web_constants.h"
#include "cgi/widgets/image.h"
#include "common/errors.h"

namespace multicheck {

namespace {

std::string siblingName(const tqlquery::Object& config) {
    return config.get_string_opt("siblingName", "");
}
bool wildcard(const tqlquery::Object& config) {
    const std::string name = siblingName(config);
    return !name.empty() && name.front() == '*';
}
// The sibling name without its marker character.
std::string bareName(const tqlquery::Object& config) {
    const std::string name = siblingName(config);
    return name.empty() ? name : name.substr(1);
}

cgi::content* classImage(const tqlquery::Object& object) {
    std::string label;
    const cgi::ImageDescriptor& image = class_label(object, label, false);
    return new cgi::image(image, label);
}

comquery::Session& session() { return *cgi::requestSession(); }

constexpr const char* kAllEntriesIn = "All entries in ";

}  // namespace

void addObjectQuery(std::string& text, const tqlquery::Object& config, bool withLongLabel) {
    const std::string labels = withLongLabel ? "longLabel, treeLabel" : "treeLabel";
    const std::string kinds = cgi::kCheckKindProperties;
    const std::string& cls = config.className();
    if (cls == "NodeClassNodeConfig") {
        text += "Node[" + labels + "]";
    } else {
        if (cls == "NodeClassCheckGroupConfig") {
            text += "CheckGroup[siblingName, " + labels + ", " + kinds + "]";
        } else if (cls == "NodeClassCheckConfig") {
            text += "Check[siblingName, isContinuous, " + labels + ", " + kinds + "]";
        } else if (cls == "NodeClassCheckAccumulationConfig") {
            text += "CheckAccumulation[siblingName, " + labels + ", " + kinds + "]";
        } else {
            throw error::EFatal("Unexpected class " + cls + " in addObjectQuery");
        }
        if (!wildcard(config)) {
            text += " { siblingName = " + tql_quote_literal(bareName(config)) + " }";
        }
    }
    if (config.children().empty()) return;
    text += " > (";
    bool first = true;
    for (const auto& child : config.children()) {
        if (!first) text += " | ";
        first = false;
        addObjectQuery(text, *child, withLongLabel);
    }
    text += ")";
}

void ConfigPaths::index(const tqlquery::Object& root) {
    root_ = &root;
    objects_.clear();
    parents_.clear();
    std::vector<const tqlquery::Object*> open{&root};
    while (!open.empty()) {
        const tqlquery::Object* at = open.back();
        open.pop_back();
        objects_.emplace(at->id(), at);
        for (const auto& child : at->children()) {
            parents_.emplace(child.get(), at);
            open.push_back(child.get());
        }
    }
}

std::vector<const tqlquery::Object*> ConfigPaths::path(const std::string& id) const {
    std::vector<const tqlquery::Object*> out;
    const auto found = objects_.find(id);
    if (found == objects_.end()) return out;
    for (const tqlquery::Object* at = found->second; at != nullptr;) {
        out.push_back(at);
        const auto parent = parents_.find(at);
        at = parent == parents_.end() ? nullptr : parent->second;
    }
    return {out.rbegin(), out.rend()};
}

NodeClassTreeNames::NodeClassTreeNames(const tqlquery::Object& nodeClass,
                                       const NodeClassHierarchy& hierarchy, bool continuity)
    : nodeClass_(nodeClass), hierarchy_(hierarchy), continuity_(continuity) {
    const auto [domain, selector] = nodes_in_class_query(nodeClass.id(), hierarchy, "", "");
    nodeRequest_ =
        send_select(session().domainId(), "Domain* > Domain{id=" + tql_quote_literal(domain) +
                                              "} > Domain* > (" + selector + ")");
}

NodeClassTreeNames::~NodeClassTreeNames() {
    // Requests never awaited are given back by the session, which would
    // otherwise hold them.
    for (OwnedSelect* request : {&nodeRequest_, &treeRequest_}) {
        if (*request && session().holds(**request)) session().forget(**request);
    }
}

void NodeClassTreeNames::loadNodes() {
    if (nodesLoaded_) return;
    nodesLoaded_ = true;
    await_select(*nodeRequest_);
    std::list<std::string> ids;
    collect_ids_of_class(ids, &nodeRequest_->find_result(session().domainId()), "Node");
    nodeIds_.assign(ids.begin(), ids.end());
}

void NodeClassTreeNames::prepare(const tqlquery::Object& root) {
    root_ = &root;
    loadNodes();
    if (root.className() != "NodeClassNodeConfig") {
        cgi::consistency_error("Root is not a NodeClassNodeConfig in NodeClassTreeNames");
    }
    treePaths_.index(root);
    std::string text;
    addObjectQuery(text, root, false);
    treeRequest_ = send_select(nodeIds_, text);
}

basket_name_t NodeClassTreeNames::ending(const tqlquery::Object& config,
                                         const tqlquery::Object& real, std::string label) const {
    basket_name_t record;
    record.id = config.id();
    record.label = std::move(label);
    if (real.className() == "Check" && continuity_) {
        record.pickable = real.get_bool_opt("isContinuous", false);
    }
    record.icon = config.className() == "NodeClassNodeConfig"
                      ? nodeclass_icon(nodeClass_.id(), hierarchy_)
                      : classImage(real);
    return record;
}

bool NodeClassTreeNames::resolvePath(basket_name_t& record, std::size_t position,
                                     const std::vector<const tqlquery::Object*>& path,
                                     const tqlquery::Object& real) const {
    if (position == path.size()) {
        const tqlquery::Object& last = *path.back();
        record = ending(last, real,
                        wildcard(last) ? "All entries" : real.get_string_opt("treeLabel", ""));
        return true;
    }
    const tqlquery::Object& config = *path[position];
    if (config.className() == "NodeClassNodeConfig") {
        return resolvePath(record, position + 1, path, real);
    }
    if (!wildcard(config)) {
        const std::string name = bareName(config);
        for (const auto& child : real.children()) {
            if (child->get_string_opt("siblingName", "") == name) {
                return resolvePath(record, position + 1, path, *child);
            }
        }
        return false;
    }
    for (const auto& child : real.children()) {
        if (resolvePath(record, position + 1, path, *child)) return true;
    }
    return false;
}

basket_name_t NodeClassTreeNames::name(const tqlquery::Object& object, const cgi::pagepath& page,
                                       NodeClassHierarchy& hierarchy) {
    (void)page;
    (void)hierarchy;
    if (!treeAnswered_) {
        treeAnswered_ = true;
        await_select(*treeRequest_);
    }
    const std::vector<const tqlquery::Object*> path = treePaths_.path(object.id());
    if (!path.empty()) {
        for (const auto& [id, node] : treeRequest_->results()) {
            (void)id;
            basket_name_t record;
            if (resolvePath(record, 0, path, *node)) return record;
        }
    }
    basket_name_t record;
    record.id = object.id();
    record.label = siblingName(object);
    record.icon = classImage(object);
    return record;
}

NodeClassBasketNames::~NodeClassBasketNames() {
    for (OwnedSelect* request : {&selectionRequest_, &basketRequest_}) {
        if (*request && session().holds(**request)) session().forget(**request);
    }
}

void NodeClassBasketNames::select(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    for (const std::string& id : ids) (void)tqlquery::idLiteral(id);
    selectionRequest_ = send_select(nodeClass_.id(), ".*[siblingName] > .[siblingName]{ id in " +
                                                         tqlSetLiteral(ids, false) + "}");
    await_select(*selectionRequest_);
    const tqlquery::Object* top = selectionRequest_->find_result_opt(nodeClass_.id());
    if (top == nullptr) {
        outside_.select(ids);
        outsideAsked_ = true;
        return;
    }
    if (top->children().size() != 1) cgi::consistency_error("More than one child to nodeclass?");
    selectionRoot_ = top->children().front().get();
    basketPaths_.index(*selectionRoot_);
    std::string text;
    addObjectQuery(text, *selectionRoot_, true);
    loadNodes();
    basketRequest_ = send_select(nodeIds_, text);
    pending_ = true;
    // Ids the class does not hold get their own labels.
    std::vector<std::string> outside;
    for (const std::string& id : ids) {
        if (basketPaths_.path(id).empty()) outside.push_back(id);
    }
    if (!outside.empty()) {
        outside_.select(outside);
        outsideAsked_ = true;
    }
}

std::string NodeClassBasketNames::pathLabel(const std::vector<const tqlquery::Object*>& path,
                                            const tqlquery::Object& top) const {
    basket_name_t record;
    if (!resolveBasketPath(record, 0, path, top, top)) return "";
    return record.label;
}

bool NodeClassBasketNames::resolveBasketPath(basket_name_t& record, std::size_t position,
                                             const std::vector<const tqlquery::Object*>& path,
                                             const tqlquery::Object& real,
                                             const tqlquery::Object& top) const {
    if (position == path.size()) {
        const tqlquery::Object& last = *path.back();
        std::string label;
        std::string under;
        if (path.size() >= 2 && wildcard(*path[path.size() - 2])) {
            under = pathLabel({path.begin(), path.end() - 1}, top);
            // The level above reads "All entries in X": this one names X.
            if (under.rfind(kAllEntriesIn, 0) == 0) under = under.substr(15);
        }
        if (!under.empty()) {
            label = "All " + real.get_string_opt("treeLabel", "") + " under " + under;
        } else if (wildcard(last)) {
            label = kAllEntriesIn + pathLabel({path.begin(), path.end() - 1}, top);
        } else {
            label = real.get_string_opt("longLabel", "");
        }
        record = ending(last, real, label);
        record.pickable = true;
        return true;
    }
    const tqlquery::Object& config = *path[position];
    if (config.className() == "NodeClassNodeConfig") {
        return resolveBasketPath(record, position + 1, path, real, top);
    }
    if (!wildcard(config)) {
        const std::string name = bareName(config);
        for (const auto& child : real.children()) {
            if (child->get_string_opt("siblingName", "") == name) {
                return resolveBasketPath(record, position + 1, path, *child, top);
            }
        }
        return false;
    }
    for (const auto& child : real.children()) {
        if (resolveBasketPath(record, position + 1, path, *child, top)) return true;
    }
    return false;
}

basket_name_t NodeClassBasketNames::name(const std::string& id, const cgi::pagepath& page,
                                         NodeClassHierarchy& hierarchy) {
    if (pending_) {
        pending_ = false;
        await_select(*basketRequest_);
    }
    const std::vector<const tqlquery::Object*> path = basketPaths_.path(id);
    if (path.empty()) {
        if (outsideAsked_) return outside_.name(id, page, hierarchy);
        return basket_name_t{};
    }
    for (const auto& [nodeId, node] : basketRequest_->results()) {
        (void)nodeId;
        basket_name_t record;
        if (resolveBasketPath(record, 0, path, *node, *node)) return record;
    }
    basket_name_t record;
    record.id = id;
    record.label = siblingName(*path.back());
    record.icon = classImage(*path.back());
    return record;
}

}  // namespace multicheck
