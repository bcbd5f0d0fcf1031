// The MultiCheck pages: one MultiCheck of a node (1.2.2.4.11 to 1.2.2.4.13)
// or one MultiCheck template of a node class (1.2.6.9.5) in a frame with
// the tabs "Edit MultiCheck" and "Series"; the series list below "Series"
// with the pages that add, edit and delete a series; the pickers that let
// the person choose a series' checks in the basket selector; and the
// quick creation of a MultiCheck from a check history's list of checks.
//
// The frame is told how its series pages fill the basket selector: over
// the node's check tree for a node, over the class's configuration tree
// for a node class.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cgi/basket/basket_conf.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"

namespace cgi {
class TabbedBar;
}

namespace multicheck {

class NodeClassBasketNames;

// A picker of a series page: the selector's configuration and the name
// providers made for it, which the page owns while the selector runs.
struct BasketPicker {
    BasketPicker();
    ~BasketPicker();
    basket_conf_t conf;
    std::unique_ptr<NodeClassBasketNames> names;
};
// Fills a new picker for the series page of the path.
using BasketConfigure = std::function<void(BasketPicker&, const cgi::pagepath&)>;

// What the mass configuration of a node class hands its MultiCheck
// template page; all borrowed.
struct nodeclass_basket_info_t {
    const tqlquery::Object* nodeClass = nullptr;
    const tqlquery::Object* nodeConfig = nullptr;  // the class's NodeClassNodeConfig
    const tqlquery::Object* multiCheck = nullptr;  // the NodeClassMultiCheckConfig
    const NodeClassHierarchy* hierarchy = nullptr;
};

// ---- the frame ----

cgi::content* multicheck_node_page(const cgi::pagepath& path);
cgi::content* nodeclass_multicheck_page(const cgi::pagepath& path,
                                        const tqlquery::Object& multiCheck,
                                        const nodeclass_basket_info_t& info);
// display is the object the inheritance note is about, or null.
cgi::content* multicheck_page(const cgi::pagepath& path, const std::string& domainId,
                              const tqlquery::Object* display, const tqlquery::Object& multiCheck,
                              const BasketConfigure& configure);
cgi::TabbedBar* multicheck_tabs(const cgi::pagepath& path, bool editable);
cgi::content* multicheck_edit(const cgi::pagepath& path, const tqlquery::Object& multiCheck);
cgi::content* multicheck_create(const cgi::pagepath& path);
cgi::content* multicheck_delete(const cgi::pagepath& path);
// False only for a node's MultiCheck whose "hasInherits" is true.
bool multicheck_editable(const tqlquery::Object& multiCheck);

// ---- the pickers ----

void multicheck_node_basket(BasketPicker& picker, const cgi::pagepath& path);
void multicheck_nodeclass_basket(const nodeclass_basket_info_t& info, BasketPicker& picker,
                                 const cgi::pagepath& path);

// ---- the series pages, below M.2 of a MultiCheck page M ----

cgi::content* series_list(const cgi::pagepath& path, const tqlquery::Object& multiCheck,
                          bool editable, const BasketConfigure& configure);
cgi::content* series_pick_checks(const cgi::pagepath& path, const BasketConfigure& configure);
cgi::content* series_save_checks(const cgi::pagepath& path, const tqlquery::Object& multiCheck);
cgi::content* series_edit(const cgi::pagepath& path, const BasketConfigure& configure);
cgi::content* series_store_chosen_checks(const cgi::pagepath& path);
cgi::content* series_delete(const cgi::pagepath& path);
// The ids of "chk", empty parts dropped, each checked for an object id.
std::vector<std::string> chosen_checks(const cgi::pagepath& path, const char* parameter = "chk");

// ---- the quick MultiCheck of a history page H: H.2, H.2.1, H.2.2 ----

cgi::content* save_checks(const cgi::pagepath& path);

// Installs the node's MultiCheck pages as page entries and the quick
// MultiCheck as the history page's save step.
void install_multicheck_pages();

}  // namespace multicheck
