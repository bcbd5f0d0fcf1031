#include "cgi/basket/basket_names.h"

#include "cgi/comquery.h"
#include "cgi/editor/working_objects.h"
#include "cgi/nodeclass/class_tree.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/web_constants.h"
#include "cgi/widgets/image.h"
#include "common/errors.h"

namespace {

cgi::content* classImage(const tqlquery::Object& object, bool tree) {
    std::string label;
    const cgi::ImageDescriptor& descriptor = class_label(object, label, tree);
    return new cgi::image(descriptor, label);
}

}  // namespace

std::string TreeLabelNames::properties() {
    return std::string("treeLabel, ") + cgi::kCheckKindProperties + ", nodeClasses";
}

basket_name_t TreeLabelNames::name(const tqlquery::Object& object, const cgi::pagepath& page,
                                   NodeClassHierarchy& hierarchy) {
    basket_name_t out;
    out.id = object.id();
    out.label = object.get_text("treeLabel");
    out.pickable = true;
    out.icon = object.className() == "Node" ? nodeclass_tree(object, page, hierarchy, "")
                                            : classImage(object, true);
    return out;
}

LongLabelNames::~LongLabelNames() {
    comquery::Session* session = cgi::requestSession();
    if (request_ && session != nullptr && session->holds(*request_)) session->forget(*request_);
}

void LongLabelNames::select(const std::vector<std::string>& ids) {
    request_ = send_select(
        ids, std::string(".[longLabel, nodeClasses, ") + cgi::kCheckKindProperties + "]");
}

basket_name_t LongLabelNames::name(const std::string& id, const cgi::pagepath& page,
                                   NodeClassHierarchy& hierarchy) {
    if (!awaited_) {
        await_select(*request_);
        awaited_ = true;
    }
    basket_name_t out;
    const tqlquery::Object* object = request_->find_result_opt(id);
    if (object == nullptr) return out;
    out.id = object->id();
    out.label = object->get_text("longLabel");
    if (object->className() == "NodeClass") {
        out.icon = nodeclass_icon(object->id(), hierarchy);
    } else if (object->className() == "Node") {
        out.icon = nodeclass_tree(*object, page, hierarchy, "");
    } else {
        out.icon = classImage(*object, false);
    }
    return out;
}

std::string next_separator(bool& first) {
    if (first) {
        first = false;
        return "";
    }
    return " | ";
}

void load_domain_nodeclasses(NodeClassHierarchy& hierarchy, const std::string& domainId) {
    if (!hierarchy.classes.empty()) return;
    const std::string domain = tqlquery::idLiteral(domainId);
    OwnedSelect select =
        send_select(cgi::requestSession()->rootId(),
                    "Domain* > (Domain${id=" + domain +
                        "} > NodeClass[longLabel, inheritsFrom, autoPromote, hasIcon] : "
                        "NodeClass[longLabel, inheritsFrom, autoPromote, hasIcon])");
    const int32_t status = await_select(*select);
    if (status != 0) throw errors::tql(status, tql::errorText(status));
    tqlquery::Select& kept = keep_for_page(std::move(select));
    for (const auto& [id, object] : kept.results()) {
        extract_nodeclass_hierarchy_root(hierarchy, *object);
    }
}
