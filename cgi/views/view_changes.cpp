/*
 * Handles the creation, deletion and change of owner of views. Creation and deletion select the
 * object and pass it to the generic editor pages, with page 1.3 as the place to go afterwards.
 * Taking ownership has its own form and serves two requests: the first shows a question with the
 * view's id and version in hidden fields, the second finds those fields and sends the update.
 * Success leaves that function by an exception that leads to the list.
 */
#include "cgi/views/view_changes.h"

#include <memory>
#include <string>

#include "cgi/comquery.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/editor/requests.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace cgi::views {

namespace {

constexpr uint32_t kObjectReference = 7;
constexpr int32_t kOkButton = 1;
constexpr int32_t kCancelButton = 5;

std::string idParameter(const pagepath& path, const std::string& name) {
    const std::string id = path.getParameter(name);
    (void)tqlquery::idLiteral(id);
    return id;
}

// The session's user as an object reference. Creation and taking ownership both use it, so the
// owner comes from the session and not from a form field.
protocol::Property ownerProperty() {
    protocol::Property owner;
    tql::encode(owner, "owner", kObjectReference, requestSession()->userId());
    return owner;
}

// Asks the domain for a template of the class and opens it in the object editor. Without a
// "domain" parameter the session's own domain is used. Exactly one template is expected; function
// is there to name the caller in the error when several come back.
content* createFromTemplate(const pagepath& path, const std::string& className,
                            const char* function) {
    std::string domainId = path.getParameter("domain");
    if (domainId.empty()) domainId = requestSession()->domainId();
    (void)tqlquery::idLiteral(domainId);
    tqlquery::Select& select = keep_for_page(send_select(domainId, ". > " + className + "#!"));
    await_select(select);
    const tqlquery::Object& domain = select.find_result(domainId);
    // The server hands out a template only where the session may make the
    // object: none is the page of a domain this login may not change.
    if (domain.children().empty()) cgi::not_found_error();
    if (domain.children().size() != 1) {
        throw error::EFatal(std::string("Wrong number of children to domain object in ") +
                            function + ".");
    }
    EditTarget target(pagepath("1.3", path));
    target.setDomainArg("domain");
    // The owner goes along as a preset property, so the new view belongs to the user who creates
    // it.
    return generic_object_edit_single(*domain.children().front(), path, target, defaultValidator(),
                                      PostedProperties{ownerProperty()}, "");
}

}  // namespace

content* view_create(const pagepath& path) {
    return createFromTemplate(path, "View", "view_create");
}

content* graphicalViewCreate(const pagepath& path) {
    return createFromTemplate(path, "GraphicalView", "graphicalViewCreate");
}

content* viewDelete(const pagepath& path) {
    const std::string viewId = idParameter(path, "view");
    tqlquery::Select& select = keep_for_page(send_select(viewId, ".!"));
    await_select(select);
    const tqlquery::Object& view = select.find_result(viewId);
    return generic_object_delete_single(view, path, EditTarget(pagepath("1.3", path)),
                                        PostedProperties{}, false);
}

content* viewTakeOwnership(const pagepath& path) {
    const std::string viewId = idParameter(path, "view");
    const pagepath list = path.prefix(1);
    thePage.setRefresh(-1, "");
    // A posted "id" tells the confirmed form from the first visit, which has to show the question.
    if (hasFormValue("id")) {
        MessageList errors;
        // The version comes from the form, which ties the update to the view as it was when the
        // question was shown. The errors list must outlive the update, which holds its address.
        const std::unique_ptr<CgiUpdate, RequestReleaser> update(
            new CgiUpdate(viewId, getFormValue("ver"), PostedProperties{ownerProperty()}, &errors));
        const int32_t status = executeRequest(*update);
        // The exception unwinds the stack, so the update is still released by its unique_ptr.
        if (status == 0) throw NewPage(list);
        std::string message;
        for (const std::string& text : errors) {
            if (!message.empty()) message += ", ";
            message += text;
        }
        // Messages collected by the update are joined, as in "first, second". When there are none,
        // the text of the status code stands in, so the box does not quote an empty message.
        if (errors.empty()) message = tql::errorText(status);
        auto* box = new messagebox("Operation failed!", messagebox::error);
        box->add(
            new textfield("The operation failed with the following error: \"" + message + "\"", 0));
        box->setPrimaryButton(list, kOkButton);
        return box;
    }
    tqlquery::Select& select = keep_for_page(send_select(viewId, ".[longLabel]"));
    await_select(select);
    const tqlquery::Object& view = select.find_result(viewId);
    const std::string label = view.get_text("longLabel");
    auto* box = new messagebox("Take ownership of " + label, messagebox::warning);
    box->add(new GenericHidden("id", view.id()));
    box->add(new GenericHidden("ver", view.version()));
    box->add(new textfield("Do you want to take ownership of the view " + label + "?", 0));
    // OK leads back to this same path, where the hidden fields select the update branch; Cancel
    // goes to the list and changes nothing.
    box->setPrimaryButton(path, kOkButton);
    box->setSecondaryButton(list, kCancelButton);
    return box;
}

}  // namespace cgi::views
