#include "cgi/checks/check_add_delete.h"

#include "cgi/checks/page_ids.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace {

cgi::pagepath checkList(const cgi::pagepath& page) { return cgi::pagepath("1.2.2.4", page); }

// The select answered; it owns the objects the page's widgets point to and
// lives to the end of the run.
tqlquery::Select& answered(OwnedSelect select) {
    await_select(*select);
    return keep_for_page(std::move(select));
}

// The server leaves out a parent below which nothing matched: no template.
// An address that names no template there (a typed or out-of-date one, a
// group or domain where a check belongs) names no page either.
const tqlquery::Object& onlyTemplate(const tqlquery::Object* parent, const std::string& failure) {
    const std::size_t count = parent == nullptr ? 0 : parent->children().size();
    if (count == 0) cgi::not_found_error();
    if (count != 1) throw error::EFatal("Got " + std::to_string(count) + failure);
    return *parent->children().front();
}

const tqlquery::Object& labelled(const std::string& id) {
    return answered(send_select(id, ".[longLabel]")).find_result(id);
}

}  // namespace

cgi::content* check_add_page(const cgi::pagepath& page) {
    const std::string group = page_object_id(page, "chkgrp");
    const std::string sibling = page.getParameter("template");
    const tqlquery::Object* parent =
        answered(
            send_select(group, ". > Check#! { siblingName = " + tql_quote_literal(sibling) + " }"))
            .find_result_opt(group);
    const tqlquery::Object& templ =
        onlyTemplate(parent, " templates with siblingName = \"" + sibling + "\"");
    PostedProperties extra;
    if (templ.has("active")) {
        protocol::Property active;
        tql::encode(active, "active", 1, true);
        extra.push_back(active);
    }
    return generic_object_edit_single(templ, page, EditTarget(checkList(page)), defaultValidator(),
                                      extra, "");
}

cgi::content* accumulation_add_page(const cgi::pagepath& page) {
    const std::string check = page_object_id(page, "inchk");
    const tqlquery::Object* parent =
        answered(send_select(check, ". > CheckAccumulation#!")).find_result_opt(check);
    const tqlquery::Object& templ =
        onlyTemplate(parent, " CheckAccumulation templates for check " + check);
    return generic_object_edit_single(templ, page, EditTarget(checkList(page)), defaultValidator(),
                                      {}, "");
}

cgi::content* check_delete_page(const cgi::pagepath& page) {
    const tqlquery::Object& check = labelled(page_object_id(page, "check"));
    return generic_object_delete_single(check, page, EditTarget(checkList(page)), {}, false);
}

EditTarget accumulation_delete_target(const cgi::pagepath& page) {
    const cgi::pagepath list = checkList(page);
    EditTarget target(list);
    cgi::pagepath after = list;
    after.removeParameter("inchk");
    target.setSuccessPage(after);
    return target;
}

cgi::content* accumulation_delete_page(const cgi::pagepath& page) {
    const tqlquery::Object& accumulation = labelled(page_object_id(page, "checkacc"));
    return generic_object_delete_single(accumulation, page, accumulation_delete_target(page), {},
                                        false);
}

cgi::content* checks_delete_page(const cgi::pagepath& page, const std::list<std::string>& ids) {
    std::vector<std::string> roots;
    for (const std::string& id : ids) {
        (void)tqlquery::idLiteral(id);
        roots.push_back(id);
    }
    const tqlquery::Select& select =
        answered(send_select(roots, ".[longLabel,accumType,snmpType,remoteType,checkType]"));
    ObjectList objects;
    for (const std::string& id : ids) objects.push_back(&select.find_result(id));
    return generic_object_delete(objects, page, EditTarget(checkList(page)), {}, true);
}
