// The pages of the mass configuration that act on one check template of a
// class, named by the selection path: editing it as a check (1.2.6.9.2),
// deleting it (1.2.6.9.3) and the MultiCheck pages of a MultiCheck
// template (1.2.6.9.5). Each follows the selection path down the class's
// configuration to the template itself, narrowing the nodes' objects on
// the way to those that still have the path.
#include <list>
#include <string>
#include <vector>

#include "cgi/checks/check_edit.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_target.h"
#include "cgi/nodeclass/multicheck/multicheck_pages.h"
#include "cgi/nodeclass/pages/nodeclass_pages.h"
#include "cgi/nodeclass/pages/page_support.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/bind.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace nodeclass_pages {

namespace {

const char* expectedClass(char letter) {
    switch (letter) {
        case 'A':
            return "NodeClassCheckAccumulationConfig";
        case 'C':
            return "NodeClassCheckConfig";
        case 'G':
            return "NodeClassCheckGroupConfig";
        case 'M':
            return "NodeClassMultiCheckConfig";
        case 'T':
            return "Tag";
        default:
            throw error::EFatal("Unknown class prefix");
    }
}

void syncAction(std::string& classId, std::list<std::string>& nodes, std::string& group) {
    sync_group_checks(classId, nodes, group);
}

cgi::content* no_checks_box() {
    auto* box = new cgi::messagebox("No checks based on this template!", cgi::messagebox::error);
    box->add(new cgi::joined(
        {new cgi::textfield(
             "Sorry, it appears no checks on any Nodes has been set up based on this template.  "
             "With no actual checks on which to base the configuration dialog, you cannot edit "
             "the check template. Please go back, delete the check template, and add a new one "
             "to this NodeClass."),
         new cgi::ulist(), nullptr}));
    box->setPrimaryButton(cgi::pagepath(), 0);
    cgi::thePage.setRefresh(-1, "");
    return box;
}

}  // namespace

tqlquery::Object& walk_to_template(MassConfig& config) {
    tqlquery::Object* classObject = config.classObject;
    if (classObject->children().empty()) stale("Configuration group lost");
    tqlquery::Object* current = classObject->children().front().get();
    if (current->className() != "NodeClassNodeConfig") {
        stale("Expected NodeClassNodeConfig, got " + current->className());
    }
    for (const nodeclass_tag_t& item : config.items) {
        // The nodes that no longer have the path drop out; the template
        // itself is still the one the path names.
        if (!config.level.empty()) config.level = narrow_level(config.level, item);
        const char* expected = expectedClass(item.kind);
        if (current->children().empty()) stale("Configuration group lost");
        tqlquery::Object* child = current->children().front().get();
        if (child->className() != expected) stale(std::string("Expected ") + expected);
        const bool forAll = child->get_bool_opt("forAll", false);
        const bool matches = item.mode == '*' ? forAll
                             : item.mode == '1'
                                 ? !forAll && child->get_string_opt("tag", "") == item.tag
                                 : true;
        if (!matches) stale("Class config mismatch in nodeclass_mass_config()");
        current = child;
    }
    return *current;
}

cgi::content* template_pages(MassConfig& config, bool& framed) {
    const cgi::pagepath& path = config.path;
    tqlquery::Object& templ = walk_to_template(config);
    switch (path.element(4)) {
        case 5: {
            framed = false;
            multicheck::nodeclass_basket_info_t info;
            info.nodeClass = config.classObject;
            info.nodeConfig = config.classObject->children().front().get();
            info.multiCheck = &templ;
            info.hierarchy = &config.context.hierarchy;
            // The series picker borrows the record while the page is built.
            return multicheck::nodeclass_multicheck_page(path, templ, info);
        }
        case 2: {
            framed = false;
            if (config.level.empty()) return no_checks_box();
            hooks().updateFromChecks(templ, config.level, 0);
            Bind3<void, std::string, std::list<std::string>, std::string> sync(
                syncAction, config.classId, config.nodes, "action");
            return check_config_page(templ, path, cgi::pagepath(5, path), &sync);
        }
        default: {
            PostedProperties values;
            if (config.codes.size() >= 2 && config.codes[0] == "G1agentchecks" &&
                config.codes[1] == "G1log") {
                values.emplace_back();
                tql::encode(values.back(), "hasConfiguration", 1, false);
            }
            return generic_object_delete_single(templ, path, EditTarget(path.prefix(1)), values,
                                                true);
        }
    }
}

}  // namespace nodeclass_pages
