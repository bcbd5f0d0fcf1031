// The "Reports" tab of the domain frame (1.2.1.5): the domain's report
// header and footer with their rendered texts, and the pages that add,
// edit and delete them (1.2.1.5.1 to 1.2.1.5.3), all returning to the tab.
#include "cgi/comquery.h"
#include "cgi/config/config_pages.h"
#include "cgi/config/object_ids.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/index/breadcrumbs.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_requests.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "tql/value_codec.h"

namespace config {

namespace {

constexpr uint32_t kReportTextType = 0x10024;

constexpr const char* kExplanation =
    "Adding report headers/footers, will cause all reports generated in this domain, and its "
    "subdomains to include the header/footer in the report. The header/footer can be overridden "
    "for a subdomain, by creating a header/footer in the subdomain.";

tqlquery::Select& answered(const std::string& id, const std::string& query) {
    tqlquery::Select& select = keep_for_page(send_select(id, query));
    await_select(select);
    return select;
}

cgi::pagepath withText(const char* page, const cgi::pagepath& current, const std::string& id) {
    cgi::pagepath target(page, current);
    target.setParameter("reporttext", id);
    return target;
}

}  // namespace

const tqlquery::Object* find_report_text(const tqlquery::Object& domain, uint32_t type) {
    for (const auto& child : domain.children()) {
        if (!child->has("type") || child->is_null("type")) continue;
        if (child->get_enum("type", kReportTextType) == type) return child.get();
    }
    return nullptr;
}

void report_text_section(cgi::tabular& table, const cgi::pagepath& path,
                         const tqlquery::Object& domain, uint32_t type) {
    table.add(new cgi::textfield("Report " + cgi::report_text_type_name(type) + ":"));
    if (const tqlquery::Object* text = find_report_text(domain, type)) {
        auto* actions = new cgi::joined();
        actions->add(
            new cgi::link(withText("1.2.1.5.2", path, text->id()), new cgi::textfield("[Edit]")));
        actions->add(
            new cgi::link(withText("1.2.1.5.3", path, text->id()), new cgi::textfield("[Delete]")));
        table.add(actions);
        table.newLine();
        table.add(new cgi::KVMLText(text->get_string_opt("comment", "")), 0, "", "lbox");
        return;
    }
    cgi::pagepath add("1.2.1.5.1", path);
    add.setParameter("type", cgi::report_text_type_name(type));
    table.add(new cgi::link(add, new cgi::textfield("[Add]")));
    table.newLine();
    table.add(new cgi::nbsp(), 0, "", "lbox");
}

cgi::content* report_text_page(const cgi::pagepath& path) {
    if (path.depth() > 4) {
        switch (path.element(4)) {
            case 1:
                return report_text_create(path);
            case 2:
                return report_text_edit(path, false);
            case 3:
                return report_text_edit(path, true);
            default:
                cgi::interface_error();
        }
    }
    auto* table = new cgi::tabular(false, "100%");
    table->setSpacing(0, 0);
    auto* header = new cgi::tabheader();
    header->cssClass = "shadedext";
    header->add(new cgi::textfield("Report header/footer"), "shadedext");
    table->addLine(header);
    table->newLine();
    table->add(new cgi::WidthConstraint(new cgi::textfield(kExplanation), "4t6"));
    table->newLine();
    table->add(new cgi::nbsp());
    table->newLine();

    const std::string domainId = page_id(path, "cfgdomain");
    const tqlquery::Object& domain = answered(domainId, "Domain$ > ReportText!").find_only_result();
    if (domain.children().size() > 2) {
        cgi::consistency_error("More than two ReportText children to Domain?");
    }
    report_text_section(*table, path, domain, 0);
    table->newLine();
    table->add(new cgi::nbsp());
    table->newLine();
    report_text_section(*table, path, domain, 1);
    return table;
}

cgi::content* report_text_create(const cgi::pagepath& path) {
    // The kind is read before anything is asked: a wrong one changes
    // nothing, and names no page to add.
    const std::string kind = path.getParameter("type");
    uint32_t type = 0;
    if (kind == "header") {
        type = 0;
    } else if (kind == "footer") {
        type = 1;
    } else {
        cgi::not_found_error();
    }
    const std::string domainId = page_id(path, "cfgdomain");
    const tqlquery::Object& domain = answered(domainId, ". > ReportText#!").find_only_result();
    PostedProperties preset(1);
    tql::encode(preset.front(), "type", kReportTextType, type);
    if (domain.children().size() != 1)
        cgi::consistency_error("Number of ReportText templates != 1");
    return generic_object_edit_single(*domain.children().front(), path,
                                      EditTarget(cgi::pagepath("1.2.1.5", path)),
                                      defaultValidator(), preset, "");
}

cgi::content* report_text_edit(const cgi::pagepath& path, bool remove) {
    const std::string id = page_id(path, "reporttext");
    const tqlquery::Object& text = answered(id, ".!").find_only_result();
    const EditTarget target(cgi::pagepath("1.2.1.5", path));
    if (remove) return generic_object_delete_single(text, path, target, {}, false);
    return generic_object_edit_single(text, path, target, defaultValidator(), {}, "");
}

}  // namespace config
