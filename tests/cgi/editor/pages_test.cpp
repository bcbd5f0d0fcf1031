// The child rows of an edit form and the create-from-template page against
// a memory peer: rows added, removed and applied through "order", a failed
// create that skips its child rows, the template choice, and a child field
// whose question page stands in for the form until it is answered.
#include <gtest/gtest.h>

#include "cgi/editor/child_handlers.h"
#include "cgi/editor/edit_page.h"
#include "cgi/editor/field_layout.h"
#include "cgi/editor/requests.h"
#include "cgi/editor/template_page.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "tests/cgi/editor/editor_support.h"
#include "tests/cgi/object_builder.h"

namespace {

// Drives the editor's form functions in process against a scripted peer: a test queues answers by
// request serial, sets the posted fields, calls the editor, and then inspects the written fields
// and the requests that went out. Since answers belong to serials, the number of selects a call
// makes is part of what is tested, and one request more shifts the serials after it. The class
// layouts sit in a cache shared by the whole process, and posted fields stay in force until the
// next post. Pointers collected by a drain point into the messages it returns, so both are kept
// together.
const char* const kCameFirst =
    "Another change came first, and this form still shows the object as it was before it: press "
    "Cancel and open the form again to see the other change, then type your changes again.";

using edtest::entry;
using edtest::group;
using edtest::object;
using edtest::prop;
using test::O;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Returns the first match. The marker for a missing field differs from an empty string, so a test
// can tell a field that was not written from one written empty.
std::string valueOf(const Fields& fields, const std::string& name) {
    for (const auto& [n, v] : fields) {
        if (n == name) return v;
    }
    return "(absent)";
}

// Loads the class layouts of the child class and of the template class
// into the process's cache, once.
void loadLayouts(edtest::Peer& peer, int32_t serial) {
    // The three class names are used by these tests alone, and one answer carries all three
    // layouts. The single load under the name EdChild therefore has to serve the template page and
    // the asking class too.
    O child("ClassLayout");
    child.text("name", "EdChild").text("label", "Child").text("onDelete", "").text("onCreate", "");
    child.child(std::move(
        O("GroupLayout")
            .text("label", "G")
            .child(std::move(O("PropertyLayout").text("name", "name").text("label", "Name")))));
    O templated("ClassLayout");
    templated.text("name", "EdMade")
        .text("label", "Made thing")
        .text("onDelete", "")
        .text("onCreate", "Choose what to make.");
    // Names a template that no test provides, and comes first in order. The choice page must pass
    // over it, so its text "never" has no radio button to stand beside.
    templated.child(std::move(O("TemplateLayout")
                                  .text("siblingName", "absent")
                                  .text("onCreate", "never")
                                  .integer("order", 1)));
    templated.child(std::move(O("TemplateLayout")
                                  .text("siblingName", "plain")
                                  .text("onCreate", "A plain one")
                                  .integer("order", 2)));
    templated.child(std::move(
        O("GroupLayout")
            .text("label", "G")
            .child(std::move(O("PropertyLayout").text("name", "name").text("label", "Name")))));
    // A class whose child field asks the user before it saves.
    O asking("ClassLayout");
    asking.text("name", "EdAsk").text("label", "Asking").text("onDelete", "").text("onCreate", "");
    // The kids line is the second property, so its form fields begin with 1. Its handler name must
    // equal the name AskFirstHandler passes to its base, or the field would not reach that
    // handler.
    asking.child(std::move(
        O("GroupLayout")
            .text("label", "G")
            .child(std::move(O("PropertyLayout").text("name", "name").text("label", "Name")))
            .child(std::move(O("PropertyLayout")
                                 .text("name", "kids")
                                 .text("label", "Kids")
                                 .text("className", "EdChild")
                                 .text("handler", "AskFirst")))));
    auto* answer = new protocol::SelectResp;
    answer->objects.emplace_back(
        O("").child(std::move(child)).child(std::move(templated)).child(std::move(asking)).take());
    // The answer is queued before the request exists, so the serial must be the one the next
    // select will get: 0 on a fresh peer.
    peer.answer(serial, answer);
    // The cache outlives the peer, which is new in each test. Without this flag a later test would
    // queue an answer that nobody fetches, and its own first select would take serial 0 instead of
    // 1.
    static bool loaded = false;
    if (!loaded) {
        metainfo::classLayouts("EdChild", *peer.session);
        loaded = true;
        return;
    }
    // Cached by an earlier test: the answer is taken by a select of its own,
    // so that the serials that follow stay the same in every test.
    auto* select = new tqlquery::Select(std::string(), "MetaInfo", 0);
    peer.session->send(*select);
    peer.session->await(*select);
    // Released only after the wait, when the answer has been taken and the select is no longer
    // needed.
    select->release();
}

// The parent's child select: one existing child "a" and a template "t".
void answerChildren(edtest::Peer& peer, int32_t serial) {
    // The order of the children decides the row indexes: the existing child becomes row 0 and the
    // template row 1, which the forms show as " oa ot". The template has the id 1.5, the same as
    // the parent, so a new row made from it can be recognised by that id.
    O parent("EdParent", "1.5");
    O existing("EdChild", "1.6");
    existing.text("siblingName", "a").text("treeLabel", "A").text("name", "x");
    auto templ = O("EdChild", "1.5");
    templ.text("siblingName", "t").text("treeLabel", "New A").text("name", "");
    // Taking the message ends the use of the builder. The template is appended to the taken
    // message afterwards because its flags are set on the message itself, not through the builder.
    auto message = parent.child(std::move(existing)).take();
    auto t = templ.take();
    t->flags = 2;
    message->children.push_back(std::move(t));
    auto* answer = new protocol::SelectResp;
    answer->objects.push_back(std::move(message));
    peer.answer(serial, answer);
}

// The class name on the second entry is what turns it into a field of child rows. Position gives
// the field prefix: the name is written as 0val, and the fields of the child rows start with 1val.
metainfo::ClassLayout parentLayout() {
    metainfo::PropertyLayout kids = entry("kids", "Kids");
    kids.className = "EdChild";
    return edtest::layout("EdParent", {group("Main", {entry("name", "Name"), kids})});
}

// Flattens the written rows and hidden fields into the pairs a browser would post, so the result
// can be changed and posted again. With fromPost false the stored values are shown, with true the
// posted ones. Writing the child field makes a select, so its answer must be queued first.
Fields writeForm(const tqlquery::Object& parent, const metainfo::ClassLayout& layout, bool fromPost,
                 FieldTitle* title = nullptr) {
    FieldRows rows;
    FieldRows hidden;
    generic_object_fields(rows, hidden, cgi::pagepath(), {&parent}, fromPost, "", &layout, title);
    return edtest::postOf(rows, hidden);
}

// Serials in order: 1 writes the first form, 2 to 5 serve the two presses, 6 writes the form after
// the removal, and 7 to 10 are the commit's select, two updates and one create.
TEST(ChildRows, CreateLinksAddRowsThatCommitAfterTheParent) {
    edtest::Peer peer;
    loadLayouts(peer, 0);
    auto parent = object("EdParent", "1.5", "3", {prop("name", 6, std::string("p"))});
    const auto layout = parentLayout();
    answerChildren(peer, 1);
    Fields form = writeForm(*parent, layout, false);
    EXPECT_EQ(valueOf(form, "1attr"), "obj:ClassEdChild");
    // The order value starts with its delimiter, a space, and the position of a token is the row's
    // index. "oa" is the existing object a and "ot" the template t itself; a row newly made from t
    // is written "tt".
    EXPECT_EQ(valueOf(form, "1valorder"), " oa ot");
    // Row 0 carries the id and version it was shown with, which the commit later compares with the
    // current version.
    EXPECT_EQ(valueOf(form, "1val0:obj"), " 1.6:v");
    EXPECT_EQ(valueOf(form, "1val0:0val"), "x");

    // The create link pressed twice: two new rows, indexes never shift.
    for (int press = 0; press < 2; ++press) {
        // The link value names the field by its prefix 1, then the action: "create" is followed by
        // the template's name t, whereas "del" is followed by a row index.
        edtest::set(form, "generic_formlink", "1vall:createt");
        edtest::post(form);
        // A press costs two selects, one to validate and one to write the form again. The first
        // press uses serials 2 and 3, the second 4 and 5.
        answerChildren(peer, 2 + press * 2);
        MessageList errors;
        MessageList warnings;
        PostedProperties properties;
        const ValidateResult pressed =
            process_validate(errors, warnings, cgi::pagepath(), {parent.get()}, "", properties,
                             defaultValidator(), &layout);
        // A pressed link is reported apart from the errors, with the index of the field it belongs
        // to, so that the caller shows the form again instead of saving.
        EXPECT_TRUE(pressed.linkPressed);
        EXPECT_EQ(pressed.index, 1);
        answerChildren(peer, 3 + press * 2);
        FieldTitle mark{true, 1, ""};
        form = writeForm(*parent, layout, true, &mark);
    }
    // The two presses append one token each, giving the new rows the indexes 2 and 3.
    EXPECT_EQ(valueOf(form, "1valorder"), " oa ot tt tt");
    // A new row has no id of its own yet, so it carries the id and version of the template it is
    // made from.
    EXPECT_EQ(valueOf(form, "1val2:obj"), " 1.5:v");

    // Removing the first new row empties its token; the second keeps index 3.
    edtest::set(form, "generic_formlink", "1vall:del2");
    edtest::post(form);
    answerChildren(peer, 6);
    form = writeForm(*parent, layout, true);
    // The removed row leaves an empty token between two spaces. Dropping the token altogether
    // would move the last row to index 2, while its posted fields are still named 1val3.
    EXPECT_EQ(valueOf(form, "1valorder"), " oa ot  tt");

    // OK: the parent's update, then the existing child's, then the create.
    edtest::set(form, "generic_formlink", "");
    edtest::set(form, "1val3:0val", "new child");
    edtest::post(form);
    // The commit first reads the children again, then sends the parent's update before the
    // children's requests. Answers queued in another order would meet the wrong kind of request.
    answerChildren(peer, 7);
    peer.answerUpdate(8, "4");
    peer.answerUpdate(9, "2");
    peer.answerCreate(10, "1.5.9");
    MessageList errors;
    process_commit(errors, cgi::pagepath(), {parent.get()}, "", nullptr, {}, &layout, nullptr);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
    std::vector<const protocol::UpdateReq*> updates;
    // The collected pointers refer to requests inside the returned messages, which must stay alive
    // while the pointers are read.
    auto keep = peer.drain(updates);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0]->id, "1.5");
    EXPECT_EQ(updates[1]->id, "1.6");
    std::vector<const protocol::CreateReq*> creates;
    // The drain has already taken the messages and collected only the updates, so the creates are
    // picked out of what it returned. Messages that are no requests are skipped.
    for (const auto& message : keep) {
        const auto* request = dynamic_cast<const protocol::Request*>(message.get());
        if (request == nullptr) continue;
        if (const auto* c = dynamic_cast<const protocol::CreateReq*>(request->req.get()))
            creates.push_back(c);
    }
    ASSERT_EQ(creates.size(), 1u);
    // The new child goes under the object being edited, not under an id taken from the form row.
    EXPECT_EQ(creates[0]->parentId, "1.5");
    EXPECT_EQ(creates[0]->className, "EdChild");
}

TEST(ChildRows, DeletedRowsGoOnlyOnOkAndOnlyWhenUnchanged) {
    edtest::Peer peer;
    loadLayouts(peer, 0);
    auto parent = object("EdParent", "1.5", "3", {prop("name", 6, std::string("p"))});
    const auto layout = parentLayout();
    answerChildren(peer, 1);
    Fields form = writeForm(*parent, layout, false);
    edtest::set(form, "generic_formlink", "1vall:del0");
    edtest::post(form);
    answerChildren(peer, 2);
    form = writeForm(*parent, layout, true);
    // Pressing delete on an existing row only changes its token from "oa" to "da"; the row keeps
    // its index. Its id and version stay in the form for the check on OK, while its value fields
    // are no longer written.
    EXPECT_EQ(valueOf(form, "1valorder"), " da ot");
    EXPECT_EQ(valueOf(form, "1val0:obj"), " 1.6:v");
    EXPECT_EQ(valueOf(form, "1val0:0val"), "(absent)");

    // A child changed meanwhile is not deleted.
    edtest::set(form, "generic_formlink", "");
    // The posted version "old" differs from the version "v" the peer reports, as if the child had
    // changed since the form was written.
    edtest::set(form, "1val0:obj", " 1.6:old");
    edtest::post(form);
    answerChildren(peer, 3);
    // The parent's update is still sent and answered. The conflict stops the child's deletion, not
    // the update that went before it.
    peer.answerUpdate(4, "4");
    MessageList errors;
    process_commit(errors, cgi::pagepath(), {parent.get()}, "", nullptr, {}, &layout, nullptr);
    EXPECT_EQ(errors, (MessageList{"Someone else has updated the object", kCameFirst}));
    std::vector<const protocol::EraseReq*> erased;
    auto keep = peer.drain(erased);
    EXPECT_TRUE(erased.empty());

    // Unchanged: deleted with its version.
    edtest::set(form, "1val0:obj", " 1.6:v");
    edtest::post(form);
    answerChildren(peer, 5);
    peer.answerUpdate(6, "5");
    peer.answer(7, new protocol::EraseResp);
    errors.clear();
    process_commit(errors, cgi::pagepath(), {parent.get()}, "", nullptr, {}, &layout, nullptr);
    EXPECT_TRUE(errors.empty());
    // Cleared before the next drain, because replacing the kept messages frees the ones that
    // earlier pointers referred to.
    erased.clear();
    keep = peer.drain(erased);
    ASSERT_EQ(erased.size(), 1u);
    EXPECT_EQ(erased[0]->id + ":" + erased[0]->version, "1.6:v");

    // A forged order is a message, not a crash.
    edtest::set(form, "1valorder", "oa");
    edtest::post(form);
    answerChildren(peer, 8);
    MessageList warnings;
    PostedProperties properties;
    errors.clear();
    process_validate(errors, warnings, cgi::pagepath(), {parent.get()}, "", properties,
                     defaultValidator(), &layout);
    EXPECT_EQ(errors, MessageList{"String does not contain delimiter as first character"});
}

TEST(ChildRows, AFailedCreateSkipsItsChildRows) {
    edtest::Peer peer;
    loadLayouts(peer, 0);
    // The object has no version and the flags value used for templates in these tests, so the
    // commit sends a create for it where the other tests see an update.
    auto parent = object("EdParent", "1.2", "", {prop("name", 6, std::string("p"))}, 2);
    const auto layout = parentLayout();
    answerChildren(peer, 1);
    Fields form = writeForm(*parent, layout, false);
    edtest::post(form);
    answerChildren(peer, 2);
    peer.answerError(3, 3, {"no room"});
    MessageList errors;
    std::vector<std::string> newIds;
    process_commit(errors, cgi::pagepath(), {parent.get()}, "", nullptr, {}, &layout, &newIds);
    EXPECT_EQ(errors, MessageList{"no room"});
    // The list of new ids keeps an entry for the failed create, left empty, so its positions still
    // match the objects handed in.
    EXPECT_EQ(newIds, std::vector<std::string>{""});
    // Only the parent's create went out: no child request followed it.
    std::vector<const protocol::CreateReq*> creates;
    auto keep = peer.drain(creates);
    EXPECT_EQ(creates.size(), 1u);
    // The last message sent is the create itself, which also rules out a child request of another
    // kind after it.
    const auto* last = dynamic_cast<const protocol::Request*>(keep.back().get());
    ASSERT_NE(last, nullptr);
    EXPECT_NE(dynamic_cast<const protocol::CreateReq*>(last->req.get()), nullptr);
}

// Builds the answer to the template select: the parent alone, or with one template named "plain".
// Its stored name "tpl" differs from the preset used later, so the form shows which of the two
// won.
std::vector<std::unique_ptr<tqlquery::Object>> templatesUnder(bool withPlain) {
    test::O parent("Domain", "1.2");
    if (withPlain) {
        test::O plain("EdMade", "1.2");
        plain.text("siblingName", "plain").text("longLabel", "Plain thing").text("name", "tpl");
        auto message = parent.take();
        auto t = plain.take();
        t->flags = 2;
        message->children.push_back(std::move(t));
        std::vector<std::unique_ptr<tqlquery::Object>> out;
        out.push_back(std::make_unique<tqlquery::Object>(*message));
        return out;
    }
    std::vector<std::unique_ptr<tqlquery::Object>> out;
    out.push_back(std::make_unique<tqlquery::Object>(parent.message()));
    return out;
}

// Serials 1 to 4 belong to the four calls that look up templates. The redirect in the middle takes
// none, since a posted choice is passed on before any select is made.
TEST(TemplatePage, ChoiceRedirectAndPresets) {
    edtest::Peer peer;
    loadLayouts(peer, 0);
    const cgi::pagepath page("1.2.5.1", cgi::pagepath());
    const EditTarget target(page);
    // An empty post clears what an earlier test left in the posted fields; a leftover template
    // choice would cause a redirect.
    edtest::post({});

    // No template exists: the header, the text and the buttons only.
    peer.answerSelect(1, templatesUnder(false));
    std::string html = edtest::renderPass(
        generic_template_create("1.2", "EdMade", page, target, defaultValidator(), {}),
        cgi::kBodyPass);
    EXPECT_NE(html.find("Create Made thing"), std::string::npos) << html;
    EXPECT_NE(html.find("Choose what to make."), std::string::npos);
    EXPECT_EQ(html.find("type=\"radio\""), std::string::npos);

    // The first template layout has no template: nothing is checked.
    peer.answerSelect(2, templatesUnder(true));
    html = edtest::renderPass(
        generic_template_create("1.2", "EdMade", page, target, defaultValidator(), {}),
        cgi::kBodyPass);
    EXPECT_NE(html.find("value=\"plain\""), std::string::npos) << html;
    EXPECT_EQ(html.find("checked"), std::string::npos);
    EXPECT_NE(html.find("A plain one"), std::string::npos);

    // A posted choice redirects with the parameter.
    edtest::post({{"template", "plain"}});
    // The redirect leaves the page function as an exception, so reaching the line after the call
    // is the failure.
    try {
        generic_template_create("1.2", "EdMade", page, target, defaultValidator(), {});
        ADD_FAILURE() << "no redirect";
    } catch (const cgi::NewPage& next) {
        EXPECT_EQ(next.path.getParameter("template"), "plain");
    }

    // The chosen template's form shows the presets over its values.
    edtest::post({});
    cgi::pagepath chosen = page;
    chosen.setParameter("template", "plain");
    peer.answerSelect(3, templatesUnder(true));
    cgi::content* form =
        generic_template_create("1.2", "EdMade", chosen, target, defaultValidator(),
                                {prop("name", 6, std::string("preset"))});
    html = edtest::renderPass(form, cgi::kBodyPass);
    EXPECT_NE(html.find("value=\"preset\""), std::string::npos) << html;
    EXPECT_NE(html.find("Create Made thing"), std::string::npos);

    // A stale choice names no template.
    chosen.setParameter("template", "gone");
    // The parent comes back without templates, so "gone" matches zero of them, and the page says
    // so instead of showing a form.
    peer.answerSelect(4, templatesUnder(false));
    html = edtest::renderPass(
        generic_template_create("1.2", "EdMade", chosen, target, defaultValidator(), {}),
        cgi::kBodyPass);
    EXPECT_NE(html.find("Not exactly one template"), std::string::npos) << html;
}

// A child field that asks a question before the save goes on: until the
// answer is posted its validate raises the question page.
class AskFirstHandler : public ChildObjectHandler {
  public:
    AskFirstHandler() : ChildObjectHandler("AskFirst") {}
    std::string childQuery(const metainfo::PropertyLayout&) override { return "EdChild[name]"; }
    // Writes a single text box under the field's own name, without row indexes. The posted text is
    // used when the form is written again, which is how typed text gets into the question page.
    void createFields(FieldRows& rows, FieldRows&, const working_objs_t&, const FieldContext& field,
                      const metainfo::PropertyLayout&, bool fromPost) override {
        rows.emplace_back(new cgi::textfield(field.label),
                          new cgi::GenericEdit(field.name, fromPost ? cgi::getFormValue(field.name)
                                                                    : std::string("stored")),
                          nullptr);
    }
    // Passes only when the question's answer is among the posted fields. The dialog holds that
    // answer as a hidden field, so posting the dialog back is what lets the second attempt
    // through.
    bool validate(MessageList&, const working_objs_t&, const FieldContext&) override {
        if (cgi::getFormValue("question") == "answered") return false;
        auto* question = new cgi::dialog("Question first", "");
        question->add(new cgi::GenericHidden("question", "answered", ""));
        throw AlternateConfirmPage(question);
    }
    // Records the posted value and changes no object, so a test can see whether and with what the
    // save reached this field.
    void apply(MessageList&, working_objs_t&, const FieldContext& field) override {
        applied.push_back(cgi::getFormValue(field.name));
    }
    std::vector<std::string> applied;
};

// Created on first use and kept until the process ends, since the layout finds the handler by name
// and not through a pointer the test holds.
AskFirstHandler& askFirst() {
    static AskFirstHandler* handler = new AskFirstHandler;
    return *handler;
}

// The edit page of an object whose child field asks first: the question in
// place of the form, the posted form carried along in hidden fields, nothing
// saved; posted back with its answer, the save goes through.
TEST(AlternateConfirm, TheQuestionReplacesTheFormAndCarriesThePost) {
    AskFirstHandler& handler = askFirst();
    // The handler outlives a test, so values recorded by an earlier run are dropped here.
    handler.applied.clear();
    edtest::Peer peer;
    loadLayouts(peer, 0);
    auto parent = object("EdAsk", "1.5", "3", {prop("name", 6, std::string("p"))});
    const cgi::pagepath page("1.2.7", cgi::pagepath());
    EditTarget target(page);
    // The success and cancel pages differ, so the checks can tell a completed save from a way out.
    target.setSuccessPage(cgi::pagepath("1.2", cgi::pagepath()));
    target.cancelPage = cgi::pagepath("1.2.8", cgi::pagepath());

    // The form as first shown, then posted with both fields changed.
    edtest::post({});
    answerChildren(peer, 1);
    const std::string shown = edtest::renderPass(
        generic_object_edit({parent.get()}, page, target, defaultValidator(), {}, "EdAsk"),
        cgi::kHiddenPass);
    Fields form = edtest::hiddenInputs(shown);
    ASSERT_EQ(valueOf(form, "1attr"), "obj:AskFirst") << shown;
    // Only hidden inputs were read from the page, so the values of the two visible fields are
    // filled in by hand.
    edtest::set(form, "0val", "renamed");
    edtest::set(form, "1val", "typed");
    edtest::post(form);

    answerChildren(peer, 2);  // the working objects of the check
    answerChildren(peer, 3);  // the fields written again into the question
    cgi::content* asked =
        generic_object_edit({parent.get()}, page, target, defaultValidator(), {}, "EdAsk");
    // The page function catches the handler's exception and returns the question as content, so
    // nothing has to be caught here.
    ASSERT_NE(dynamic_cast<cgi::dialog*>(asked), nullptr);
    const std::string body = edtest::renderPass(asked, cgi::kBodyPass);
    EXPECT_NE(body.find("Question first"), std::string::npos) << body;
    EXPECT_EQ(body.find("generic_form"), std::string::npos) << body;
    EXPECT_NE(body.find("path=1.2.7"), std::string::npos) << body;  // posts to the same page
    EXPECT_NE(body.find("path=1.2.8"), std::string::npos) << body;  // cancel leads away
    // Both passes are searched, because the carried fields may be written in either of them.
    const Fields carried = edtest::hiddenInputs(edtest::renderPass(asked, cgi::kHiddenPass) + body);
    EXPECT_EQ(valueOf(carried, "0val"), "renamed");
    EXPECT_EQ(valueOf(carried, "1val"), "typed");
    EXPECT_EQ(valueOf(carried, "obj"), valueOf(form, "obj"));
    EXPECT_EQ(valueOf(carried, "question"), "answered");
    std::vector<const protocol::UpdateReq*> updates;
    auto sent = peer.drain(updates);
    EXPECT_TRUE(updates.empty());
    EXPECT_TRUE(handler.applied.empty());

    // The question's form posted back: saved, then on to the success page.
    Fields answer = carried;
    edtest::set(answer, "submitted", "yes");
    edtest::post(answer);
    // The answered post again reads the children twice, and only then sends the parent's update,
    // as serial 6.
    answerChildren(peer, 4);
    answerChildren(peer, 5);
    peer.answerUpdate(6, "4");
    try {
        generic_object_edit({parent.get()}, page, target, defaultValidator(), {}, "EdAsk");
        ADD_FAILURE() << "no redirect after the answer";
    } catch (const cgi::NewPage& next) {
        EXPECT_EQ(next.path.elements(), (std::vector<uint32_t>{1, 2}));
    }
    updates.clear();
    sent = peer.drain(updates);
    ASSERT_EQ(updates.size(), 1u);
    // One entry means the field was applied once, and its text is what was typed before the
    // question appeared.
    EXPECT_EQ(handler.applied, std::vector<std::string>{"typed"});
}

}  // namespace
