// The alert paths of a user: the "Paths" tab of the user frame with one row
// per path and one offer per kind of path the user may add, and the pages
// that add, edit, delete and test a path.
#include <list>
#include <memory>
#include <string>

#include "cgi/comquery.h"
#include "cgi/config/object_ids.h"
#include "cgi/config/user_pages.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/editor/requests.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace config {

namespace {

// The pages below hold plain references into the result, such as holder and alertPath, so
// ownership of the finished select moves to keep_for_page instead of ending here with the local
// pointer.
tqlquery::Select& answered(OwnedSelect select) {
    await_select(*select);
    return keep_for_page(std::move(select));
}

// The id goes out as path_id, the parameter that user_path_edit and user_path_test read back
// through page_id.
cgi::pagepath pathPage(const char* page, const cgi::pagepath& current, const std::string& id) {
    cgi::pagepath target(page, current);
    target.setParameter("path_id", id);
    return target;
}

}  // namespace

// The sixth path element picks the page: 1.2.3.2.1 has depth 5 and gives the list itself, while
// 1.2.3.2.1.2 has depth 6 and element(5) == 2, which opens the edit page.
cgi::content* user_path_list(const cgi::pagepath& path) {
    if (path.depth() > 5) {
        switch (path.element(5)) {
            case 1:
                return user_path_create(path);
            case 2:
                return user_path_edit(path, false);
            case 3:
                return user_path_edit(path, true);
            case 4:
                return user_path_test(path);
            default:
                // This case has no return and relies on interface_error ending the request; if it
                // came back, control would run on into the list.
                cgi::interface_error();
        }
    }
    const std::string user = page_id(path, "user");
    // One select brings both the user's own paths and the templates for new ones. The two loops
    // below tell them apart by the flags.
    const tqlquery::Object& holder =
        answered(send_select(user, ".$ > (AlertPath! | AlertPath!#)")).find_result(user);

    auto* table = new cgi::tabular(false, "");
    auto* header = new cgi::tabheader();
    header->add(new cgi::textfield("Type/destination"), "");
    header->add(new cgi::textfield("Options"), "");
    table->addLine(header);
    for (const auto& child : holder.children()) {
        // Bit 2 marks a template. This pass skips templates and the next one takes nothing else,
        // so each child gets exactly one row, with the existing paths above the offers.
        if ((child->flags() & 2) != 0) continue;
        table->newLine();
        table->add(new cgi::textfield(child->get_text("treeLabel")), 2, "", "lb");
        auto* options = new cgi::joined();
        options->add(new cgi::link(pathPage("1.2.3.2.1.2", path, child->id()),
                                   new cgi::textfield("[Edit]")));
        options->add(new cgi::textfield(" "));
        options->add(new cgi::link(pathPage("1.2.3.2.1.4", path, child->id()),
                                   new cgi::textfield("[Test]")));
        options->add(new cgi::textfield(" "));
        options->add(new cgi::link(pathPage("1.2.3.2.1.3", path, child->id()),
                                   new cgi::textfield("[Delete]")));
        table->add(options, 0, "", "lb");
    }
    for (const auto& child : holder.children()) {
        if ((child->flags() & 2) == 0) continue;
        table->newLine();
        cgi::pagepath create("1.2.3.2.1.1", path);
        // Only the template's siblingName travels in the link; user_path_create uses it to find
        // the same template again.
        create.setParameter("template", child->get_text("siblingName"));
        table->add(new cgi::link(create, new cgi::textfield(child->get_text("treeLabel"))), 0, "",
                   "lb");
    }
    return table;
}

cgi::content* user_path_create(const cgi::pagepath& path) {
    const std::string user = page_id(path, "user");
    // The name comes from the request, so it passes through tql_quote_literal to stay a single
    // literal inside the query.
    const tqlquery::Object& holder =
        answered(send_select(user, ". > AlertPath!#{siblingName=" +
                                       tql_quote_literal(path.getParameter("template")) + "}"))
            .find_result(user);
    // No child means that the user has no template of that name, several mean that the name is
    // ambiguous. The front() below needs exactly one.
    if (holder.children().size() != 1) {
        cgi::consistency_error("Wrong number of children to user object in user_path_create.");
    }
    return generic_object_edit_single(*holder.children().front(), path,
                                      EditTarget(cgi::pagepath("1.2.3.2.1", path)),
                                      defaultValidator(), {}, "");
}

// Edit and delete load the same object and both return to the list at 1.2.3.2.1; the flag only
// chooses the page drawn around it.
cgi::content* user_path_edit(const cgi::pagepath& path, bool remove) {
    const std::string id = page_id(path, "path_id");
    const tqlquery::Object& alertPath = answered(send_select(id, ".!")).find_result(id);
    cgi::pagepath after("1.2.3.2.1", path);
    // Set before EditTarget is built from this path, so that the target of a delete carries the
    // label of the path concerned.
    if (remove) after.setParameter("path_name", alertPath.get_text("treeLabel"));
    const EditTarget target(after);
    if (remove) return generic_object_delete_single(alertPath, path, target, {}, false);
    return generic_object_edit_single(alertPath, path, target, defaultValidator(), {}, "");
}

// A test is an ordinary update that sets the property testPath on the path object. It runs while
// the page is being built, so each request for this page with a granted token starts another test.
cgi::content* user_path_test(const cgi::pagepath& path) {
    const std::string id = page_id(path, "path_id");
    const tqlquery::Object& alertPath = answered(send_select(id, ".")).find_result(id);
    // The list starts with one empty entry because encode fills an existing element and does not
    // append one.
    PostedProperties properties(1);
    tql::encode(properties.front(), "testPath", 9);
    MessageList texts;
    int32_t code = 0;
    // A link without the session's form token (a bookmark, one from before
    // a new login) sends nothing: the box says what to do instead.
    const bool granted = comquery::writesGranted();
    if (granted) {
        // The update names the object by the id and version just read. RequestReleaser is the
        // deleter, so the request is released when this block ends, after its code has been taken.
        const std::unique_ptr<CgiUpdate, RequestReleaser> update(
            new CgiUpdate(alertPath.id(), alertPath.version(), properties, &texts));
        code = executeRequest(*update);
    }

    const cgi::pagepath back("1.2.3.2.4", path);
    cgi::messagebox* box = nullptr;
    // The code stays 0 when nothing was sent, so it cannot show success alone; granted has to be
    // tested as well.
    if (!granted || code != 0) {
        box = new cgi::messagebox("Test of path failed!", cgi::messagebox::error);
        box->add(new cgi::textfield("The operation failed with the following error:"));
        auto* items = new cgi::ulist();
        items->add(new cgi::textfield(
            granted ? "Operation failed: " + tql::errorString(code)
                    : std::string("The link did not carry this session's form token (it may come "
                                  "from an older page or another site): nothing was sent. Press "
                                  "[Test] on the path's page again.")));
        box->add(items);
    } else {
        // Code 0 only says that the update was accepted. Whether the message arrives is not known
        // yet, which is why the text points to the User log.
        box = new cgi::messagebox("Test of path", cgi::messagebox::info);
        box->add(new cgi::textfield(
            "Kelvun is currently trying to send via the path. If the test-message doesn't "
            "reach the destination, please consult the User log for further information."));
    }
    box->setPrimaryButton(back, 1);
    cgi::thePage.setRefresh(-1, "");
    return box;
}

}  // namespace config
