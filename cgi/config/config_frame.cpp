/*
 * Turns a page path of the configuration section into the function that draws the page.
 * configuration_view asks configuration_route for a route, calls the tree and the domain pages
 * directly and sends the rest through the dispatchers to cgi::runPageEntry under a dotted key. An
 * empty key means an unknown page and ends in interface_error. install_configuration_section has
 * to run before the first request, since it registers the section entry and several page entries.
 */
#include "cgi/config/config_pages.h"

#include "cgi/index/main_view.h"
#include "cgi/index/road.h"

namespace config {

namespace {

std::string key(const cgi::pagepath& path, int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        if (i > 0) text += '.';
        text += std::to_string(path.element(i));
    }
    return text;
}

// The small dispatchers choose by the fourth element among the known ones;
// a path that stops at the third names no page of theirs.
std::string byFourth(const cgi::pagepath& path, std::initializer_list<uint32_t> known) {
    if (path.depth() < 4) return "";
    for (uint32_t element : known) {
        if (path.element(3) == element) return key(path, 4);
    }
    return "";
}

cgi::content* run(const std::string& route, const cgi::pagepath& path) {
    if (route.empty()) cgi::interface_error();
    return cgi::runPageEntry(route, path);
}

}  // namespace

std::string configuration_route(const cgi::pagepath& path) {
    if (path.depth() <= 2) return "1.2";
    switch (path.element(2)) {
        case 1:
            return "1.2.1";
        case 3:
            return byFourth(path, {1, 2, 3});
        case 4:
            return byFourth(path, {1, 2, 3});
        case 5:
            return byFourth(path, {1, 2, 3});
        case 7:
            if (path.depth() >= 4 && path.element(3) == 4) return "1.2.7.3";
            return byFourth(path, {1, 2, 3});
        case 2:
        case 6:
        case 8:
        case 9:
        case 10:
        case 11:
            return key(path, 3);
        default:
            return "";
    }
}

cgi::content* parse_user_config(const cgi::pagepath& path) {
    return run(byFourth(path, {1, 2, 3}), path);
}

cgi::content* parse_group_config(const cgi::pagepath& path) {
    return run(byFourth(path, {1, 2, 3}), path);
}

cgi::content* parse_networkscan_config(const cgi::pagepath& path) {
    // Repeats the special case of configuration_route, since byFourth would reject a 4; the two
    // places have to change together.
    if (path.depth() >= 4 && path.element(3) == 4) return run("1.2.7.3", path);
    return run(byFourth(path, {1, 2, 3}), path);
}

cgi::content* configuration_view(const cgi::pagepath& path) {
    const std::string route = configuration_route(path);
    if (route == "1.2") return configuration_tree(path);
    if (route == "1.2.1") return parse_domain_config(path);
    if (route.empty()) cgi::interface_error();
    // element(2) exists here: paths of depth 2 or less got the route "1.2" and have already
    // returned.
    switch (path.element(2)) {
        case 3:
            return parse_user_config(path);
        case 4:
            return parse_group_config(path);
        case 7:
            return parse_networkscan_config(path);
        default:
            return run(route, path);
    }
}

void install_configuration_section() {
    cgi::setSectionEntry(cgi::Section::configuration, configuration_view);
    cgi::setPageEntry("1.2.1.5", report_text_page);
    cgi::setPageEntry("1.2.4.1", group_create);
    // A page entry takes only the path, so the lambda supplies the remove flag.
    cgi::setPageEntry("1.2.4.2", [](const cgi::pagepath& p) { return group_edit(p, false); });
    cgi::setPageEntry("1.2.4.3", [](const cgi::pagepath& p) { return group_edit(p, true); });
    cgi::setPageEntry("1.2.10", parse_export_config);
}

}  // namespace config
