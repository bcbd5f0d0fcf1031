// What the tests of the check pages share: a node's check tree as the check
// queries bring it, the node-class context of its marks, the selection
// boxes, and readers of the rendered markup (the rows of a table, the link
// targets of a piece of it).
#pragma once

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cgi/checks/check_list.h"
#include "cgi/nodeclass/class_checks.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/text.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/nodeclass/nodeclass_fixtures.h"
#include "tests/cgi/object_builder.h"

namespace checkstest {

using test::O;

inline O check(const std::string& id, const std::string& longLabel, const std::string& treeLabel,
               bool overridden = false) {
    O o("Check", id);
    o.text("longLabel", longLabel)
        .text("treeLabel", treeLabel)
        .boolean("anyOverridden", overridden);
    return o;
}

inline O templateOf(const std::string& className, const std::string& id, const std::string& sibling,
                    const std::string& treeLabel) {
    O o(className, id);
    o.flags(2).text("siblingName", sibling).text("treeLabel", treeLabel);
    return o;
}

// The href values of the markup, in order, with "&amp;" read as "&".
inline std::vector<std::string> hrefs(const std::string& html) {
    std::vector<std::string> out;
    static const std::regex href("href=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), href);
         it != std::sregex_iterator(); ++it) {
        std::string value = (*it)[1];
        for (std::size_t at = value.find("&amp;"); at != std::string::npos;
             at = value.find("&amp;", at + 1)) {
            value.replace(at, 5, "&");
        }
        out.push_back(value);
    }
    return out;
}

// The markup split where each table row of the outermost level begins.
inline std::vector<std::string> rowsOf(const std::string& html) {
    std::vector<std::string> rows;
    int depth = 0;
    std::size_t start = std::string::npos;
    for (std::size_t i = 0; i < html.size(); ++i) {
        if (html.compare(i, 6, "<table") == 0) ++depth;
        if (html.compare(i, 8, "</table>") == 0) --depth;
        if (depth == 1 && html.compare(i, 3, "<tr") == 0) {
            if (start != std::string::npos) rows.push_back(html.substr(start, i - start));
            start = i;
        }
    }
    if (start != std::string::npos) rows.push_back(html.substr(start));
    return rows;
}

inline constexpr auto& contains = cgitest::has;

// A hierarchy with the class 5.1 "Servers", and a class-check map whose
// 9.1 and 9.3 belong to it and whose 9.2 belongs to a class 5.7 that the
// hierarchy lacks.
struct MarksWorld {
    MarksWorld()
        : classes(O("Domain", "1").child(nodeclasstest::klass("5.1", "Servers", {}, false, true))),
          outside(nodeclasstest::object(nodeclasstest::klass("5.7", "Elsewhere"))) {
        const tqlquery::Object* servers = classes.hierarchy().classes.at("5.1");
        classChecks["9.1"] = class_check_info_t{servers, ".G1apps", "C1disk", false};
        classChecks["9.2"] = class_check_info_t{outside.get(), "", "M1multi", false};
        classChecks["9.3"] = class_check_info_t{servers, "", "C1cpu", true};
    }
    check_marks_context_t marks() const {
        return check_marks_context_t{classes.hierarchy(), classChecks, conflicts};
    }

    nodeclasstest::Tree classes;
    std::unique_ptr<tqlquery::Object> outside;
    ClassCheckMap classChecks;
    std::set<std::string> conflicts;
};

inline check_selection_t selection() {
    check_selection_t s;
    s.master = new cgi::SelectionCheckBox("selall", "1");
    s.groups = new cgi::SelectionCheckBox("selgroups", "1");
    s.checks = new cgi::SelectionCheckBox("selchecks", "1");
    s.widget = new cgi::textfield("SELECTION", 0);
    return s;
}

}  // namespace checkstest
