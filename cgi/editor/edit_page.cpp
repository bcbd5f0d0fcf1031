/*
 * Drives the create and edit page from the posted "submitted" value. Without it the form is filled
 * from the objects; with "edit" it is refilled from the post without validation; with another
 * value the post goes through process_validate and, if nothing stands in the way, process_commit.
 * Errors and warnings become boxes that carry the posted fields in hidden form, so the next post
 * can start from them. A pressed link inside the form leads back to the form itself. A completed
 * save leaves by throwing cgi::NewPage, unless the target's afterSave supplies a widget to show
 * instead.
 */
#include "cgi/editor/edit_page.h"

#include "cgi/comquery.h"
#include "cgi/editor/field_layout.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"

namespace {

// The rows of the form filled from the posted values, for the boxes.
cgi::content* postedCopies(const cgi::pagepath& page, const ObjectList& objects,
                           const metainfo::ClassLayout* layout, std::string& title,
                           const char* submitted) {
    // One list serves as both the visible and the hidden rows, because in a box all of them end up
    // hidden. The value in submitted decides what the next post does: "edit" reopens the form,
    // "confirmed" validates again.
    FieldRows rows;
    FieldTitle record;
    generic_object_fields(rows, rows, page, objects, true, "", layout, &record);
    // The title is a by-product of building the fields, so callers must run this before they word
    // the box's heading.
    title = record.text;
    auto* hidden = new cgi::joined;
    hidden->add(new cgi::GenericHidden("success", "false", ""));
    hidden->add(new cgi::GenericHidden("submitted", submitted, ""));
    auto* fields = new cgi::joined;
    collect_row_widgets(*fields, rows);
    hidden->add(new cgi::Hidden(fields));
    return hidden;
}

}  // namespace

void addErrorItems(cgi::ulist& list, const std::string& error) {
    const std::size_t open = error.find("EXISTS{");
    // close is npos both when the marker is missing and when its brace is never closed. In
    // "EXISTS{1.2.33}" open is 0 and close is 13, so the id starts at 7 and has 13 - 0 - 7 = 6
    // characters.
    const std::size_t close =
        open == std::string::npos ? std::string::npos : error.find('}', open + 7);
    if (close == std::string::npos) {
        list.add(new cgi::textfield(error));
        return;
    }
    std::string id = error.substr(open + 7, close - open - 7);
    try {
        (void)tqlquery::idLiteral(id);  // a well-formed id only
    } catch (const error::EParseError&) {
        // Not an object id: the server's text stands as it is.
        list.add(new cgi::textfield(error));
        return;
    }
    // Looks up the label of the clashing object. If the select does not yield it, the raw error
    // text is shown instead.
    auto* select = new tqlquery::Select(id, ".[longLabel]", 0);
    executeRequest(*select);
    const tqlquery::Object* other = select->find_result_opt(id);
    if (other == nullptr) {
        list.add(new cgi::textfield(error));
    } else {
        list.add(new cgi::textfield(
            "Another object already has the same name as the one you are trying to create. That "
            "object is called : " +
            other->get_string_opt("longLabel", other->id())));
        list.add(new cgi::textfield(
            "Please go back and change the name or label of the object you are creating."));
    }
    // other was obtained from the select, so its label has to be read before this.
    select->release();
}

void require_changeable(const ObjectList& objects) {
    // The page frame loads the login's user before any page runs; without
    // one there is no login to judge.
    const tqlquery::Object* user = cgi::current_user();
    if (user == nullptr) return;
    std::vector<std::string> ids;
    for (const tqlquery::Object* object : objects) {
        if ((object->flags() & 2) != 0) continue;  // a template: what is made from it is judged
        // A user's own object skips only the class test; its id still joins the list for the
        // domain test below.
        const bool ownUser = object->className() == "User" && object->id() == user->id() &&
                             user->get_bool_opt("capSelf", false);
        if (!ownUser && !cgi::may_change_class(object->className()))
            throw errors::resultnotfound("The login may not change " + object->className());
        ids.push_back(object->id());
    }
    // The ids are gathered first so that one call judges the whole list; templates were skipped
    // above and are not in it.
    if (!cgi::changeable_all(ids))
        throw errors::resultnotfound("An object lies outside the login's domain");
}

cgi::content* generic_object_edit(const ObjectList& objects, const cgi::pagepath& page,
                                  const EditTarget& target, const Validator& validator,
                                  const PostedProperties& extraProperties,
                                  const std::string& layoutClass) {
    // The code below reads objects.front(), which needs at least one object.
    if (objects.empty())
        throw cgi::InconsistentAnswer("generic_object_edit got no objects to edit");
    // The first object alone decides between create and edit wording for the whole list.
    const bool creating = (objects.front()->flags() & 2) != 0;
    require_changeable(objects);
    const metainfo::ClassLayout* layout =
        layoutClass.empty() ? nullptr : &metainfo::classLayouts(layoutClass, editorSession());
    // True for "edit" as well: such a post skips validation but still refills the form with what
    // was typed.
    const bool fromPost = cgi::hasFormValue("submitted");
    FieldTitle mark;
    if (fromPost && cgi::getFormValue("submitted") != "edit") {
        MessageList errors;
        MessageList warnings;
        PostedProperties properties;
        ValidateResult result;
        try {
            result = process_validate(errors, warnings, page, objects, "", properties, validator,
                                      layout);
        } catch (const AlternateConfirmPage& confirm) {
            // The dialog was raised in the middle of validation, so the fields are built again
            // from the post and hidden inside it. As in postedCopies, one list takes both kinds of
            // rows.
            FieldRows rows;
            FieldTitle record;
            generic_object_fields(rows, rows, page, objects, true, "", layout, &record);
            auto* fields = new cgi::joined;
            collect_row_widgets(*fields, rows);
            auto* carried = new cgi::tabular(false, "");
            carried->add(new cgi::Hidden(fields));
            confirm.dialog->setTarget(page)->setCancelTarget(target.cancelPage);
            confirm.dialog->add(carried);
            cgi::thePage.setRefresh(-1, "");
            return confirm.dialog;
        }
        // Nothing is written while a link was pressed or a warning is open; a link press only asks
        // for the form again with its rows changed.
        if (!result.linkPressed && errors.empty() && warnings.empty()) {
            std::vector<std::string> newIds;
            if (!comquery::writesGranted()) {
                // A post without the session's form token writes nothing;
                // the failure box keeps what was typed, and its button
                // posts it again from a page that carries the token.
                errors.push_back(
                    "The form was not saved: it did not carry this session's form token (it may "
                    "come from an older page or another site). Check the values and save again.");
            } else {
                // This can add to errors too, which is why they are tested again right after it.
                // The ids of created objects come back in newIds.
                process_commit(errors, page, objects, "", &properties, extraProperties, layout,
                               &newIds);
            }
            if (errors.empty()) {
                cgi::pagepath success = target.successPage;
                // The parameter can name just one object. With newIdArg "id" and a new object 1.7,
                // the success page gets id=1.7; several edited objects, or a count of new ids
                // other than one, stop here, after the commit.
                if (!target.newIdArg.empty()) {
                    if (objects.size() > 1) {
                        error::assertFail("Cannot set new_id_arg with multiple objects");
                    }
                    if (newIds.size() != 1) {
                        throw cgi::InconsistentAnswer("Did not get one ID from process_commit");
                    }
                    success.setParameter(target.newIdArg, newIds.front());
                }
                // Runs when the commit is already done, so a widget returned here replaces the
                // redirect but does not undo the save.
                if (target.afterSave) {
                    if (cgi::content* failed = target.afterSave(page)) return failed;
                }
                throw cgi::NewPage(success);
            }
        }
        const std::string action = std::string("Failed to ") + (creating ? "create" : "edit") + " ";
        // Errors come before warnings: with both present one error box lists them together, and
        // the warning box is reached only when there are no errors.
        if (!errors.empty()) {
            std::string title;
            // With "edit" the next post goes straight to the form. This call also fills title, so
            // it must precede the box.
            cgi::content* copies = postedCopies(page, objects, layout, title, "edit");
            auto* box = new cgi::messagebox(action + title + "!", cgi::messagebox::error);
            auto* list = new cgi::ulist;
            for (const std::string& error : errors) addErrorItems(*list, error);
            for (const std::string& warning : warnings) {
                list->add(new cgi::textfield("Warning: " + warning));
            }
            box->add(new cgi::joined{
                new cgi::textfield("The operation failed with the following error:"), list});
            box->setPrimaryButton(page, 6)->setSecondaryButton(target.cancelPage, 5);
            box->add(copies);
            cgi::thePage.setRefresh(-1, "");
            return box;
        }
        if (!warnings.empty()) {
            std::string title;
            // "confirmed" is not "edit", so the next post passes through process_validate again
            // and can reach the commit from there.
            cgi::content* copies = postedCopies(page, objects, layout, title, "confirmed");
            auto* box = new cgi::messagebox(action + title + "!", cgi::messagebox::warning);
            auto* list = new cgi::ulist;
            for (const std::string& warning : warnings) list->add(new cgi::textfield(warning));
            box->add(new cgi::joined{
                new cgi::textfield("The operation caused the following warnings, do you want to "
                                   "proceed with the operation?"),
                list});
            box->setPrimaryButton(page, 1)->setSecondaryButton(target.cancelPage, 5);
            box->add(copies);
            cgi::thePage.setRefresh(-1, "");
            return box;
        }
        // Only a pressed link gets this far, since the other outcomes have returned or thrown. The
        // index tells generic_object_fields which group to unfold and mark.
        mark.linkPressed = true;
        mark.index = result.index;
    }
    // Placed after the post handling, so a submitted form is dealt with before the domain browser
    // can replace the page.
    if (!page.getParameter("browse").empty()) return generic_domain_browser(page, target);

    auto* main = new cgi::tabular(false, "");
    // Added empty to hold its place at the top; its text is known only after generic_object_fields
    // has set mark.text.
    auto* header = new cgi::joined;
    main->addLine(new cgi::fullline(header, true));
    auto* body = new cgi::joined;
    body->add(new cgi::GenericHiddenButton("ok", "OK"));
    auto* frame = new cgi::tabular(false, "");
    frame->setSpacing(0, 0);
    frame->cssClass = "objectconf";
    body->add(frame);
    frame->newLine();
    frame->add(main, 0);
    // "yes" makes the next post a real save attempt, unlike the "edit" that a failure box carries.
    body->add(new cgi::GenericHidden("submitted", "yes", ""));
    auto* buttons = new cgi::tabular(false, "");
    buttons->newLine();
    auto* ok = new cgi::GenericButton("ok", &cgi::images::okButton, "OK");
    ok->setOkButton();
    buttons->add(ok, 0);
    auto* cancel = new cgi::MouseOverLink(target.cancelPage, &cgi::images::cancelButton, "Cancel");
    cancel->setPdaTextLink();
    buttons->add(cancel, 0);
    frame->newLine();
    frame->add(buttons, 1);
    // The fragment matches the "focus" anchor that generic_object_fields puts into the heading of
    // the group whose link was pressed, so the browser returns to that spot.
    cgi::pagepath action = page;
    action.setFragment("focus");
    auto* form = new cgi::GenericForm(body, action);
    form->setId("generic_form")->setMultipart(true);

    // Unlike in the boxes, the lists are kept apart here: visible rows are laid out in the table,
    // hidden ones are flattened into one hidden container.
    FieldRows visible;
    FieldRows hidden;
    const bool showOverride =
        generic_object_fields(visible, hidden, page, objects, fromPost, "", layout, &mark);
    layout_field_rows(*main, visible, showOverride);
    auto* hiddenFields = new cgi::joined;
    collect_row_widgets(*hiddenFields, hidden);
    body->add(new cgi::Hidden(hiddenFields));
    header->add(new cgi::textfield((creating ? "Create " : "Edit ") + mark.text));
    cgi::thePage.setRefresh(-1, "");
    return form;
}

cgi::content* generic_object_edit_single(const tqlquery::Object& object, const cgi::pagepath& page,
                                         const EditTarget& target, const Validator& validator,
                                         const PostedProperties& extraProperties,
                                         const std::string& layoutClass) {
    return generic_object_edit({&object}, page, target, validator, extraProperties, layoutClass);
}

// Carries no posted fields, unlike the boxes of generic_object_edit, so what was typed does not
// travel on through this box.
cgi::content* generic_edit_failed(const cgi::pagepath& page, bool creating,
                                  const MessageList& errors) {
    auto* box = new cgi::messagebox(std::string(creating ? "Create" : "Edit") + " failed!",
                                    cgi::messagebox::error);
    box->setWide(true);
    auto* list = new cgi::ulist;
    for (const std::string& error : errors) addErrorItems(*list, error);
    box->add(new cgi::joined{new cgi::textfield("The operation failed with the following error:"),
                             list});
    box->setPrimaryButton(page, 6);
    cgi::thePage.setRefresh(-1, "");
    return box;
}
