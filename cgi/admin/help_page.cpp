/*
 * Fills a small help window from one of two sources, chosen by the parameter the path carries: cn,
 * together with pn, looks up a property in the layout meta-information, and mib_object reads one
 * MIB object. Each branch sends a select, waits for it and sets a heading and a body. The shared
 * tail joins the two and throws them as cgi::ReplaceContent, so control never returns to the
 * caller.
 */
#include "cgi/admin/help_page.h"

#include "cgi/admin/admin_pages.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace admin {

namespace {

constexpr const char* kNoHelp = "Sorry, no help on this topic";

std::string helpText(const tqlquery::Object& object, const std::string& name) {
    return object.get_string_opt(name, kNoHelp);
}

}  // namespace

void help_page(const cgi::pagepath& path) {
    std::string label;
    cgi::content* description = new cgi::textfield("", 0);
    OwnedSelect select;
    // A path that carries both cn and mib_object is answered from cn, because the branches are
    // tested in this order.
    if (path.hasParameter("cn")) {
        select = send_select(
            "", "MetaInfo > ClassLayout { name = " + tql_quote_literal(path.getParameter("cn")) +
                    " } > GroupLayout > PropertyLayout[description, label] "
                    "{ name = " +
                    tql_quote_literal(path.getParameter("pn")) + " } ");
        await_select(*select);
        label = kNoHelp;
        std::string text = kNoHelp;
        // When nothing is found, the heading and the text both keep kNoHelp.
        if (const tqlquery::Object* at = select->find_result_opt("")) {
            while (at->children().size() == 1) at = at->children().front().get();
            // The loop above follows single children down to the property, so it stops at a leaf
            // or at an object with two or more children. The latter means that the names matched
            // more than one property.
            if (!at->children().empty()) cgi::consistency_error("Wrong number of children in help");
            label = helpText(*at, "label");
            text = helpText(*at, "description");
        }
        if (label == "!GraphIntervals") label = "Graph Intervals";
        // The server's own layout file: its descriptions carry markup.
        description = new cgi::Raw(text);
    } else if (path.hasParameter("mib_object")) {
        const std::string id = page_id(path, "mib_object");
        select = send_select(id, ".[name, snmpId, description]");
        await_select(*select);
        const tqlquery::Object& mib = select->find_result(id);
        // The identifier is the object's OID, in dotted form.
        label = mib.get_text("name") + " (" + mib.get_string("snmpId") + ")";
        // A missing description is read as empty, so both cases end in kNoHelp.
        std::string text = mib.get_string_opt("description", "");
        if (text.empty()) text = kNoHelp;
        // Imported MIB files are outside input: shown as text.
        description = new cgi::textfield(text, 0);
    }

    auto* content = new cgi::joined();
    content->add((new cgi::headerfield(label, 2))->setClass("help"));
    content->add((new cgi::Paragraph(description))->setClass("help"));
    // The page settings have to come before the throw, since nothing after it runs.
    cgi::thePage.setRefresh(-1, "");
    cgi::thePage.setRefreshCounter(false);
    throw cgi::ReplaceContent(content, "Kelvun Help", "help");
}

}  // namespace admin
