/*
 * Confirms and carries out the deletion of one or more objects in two requests that share one
 * entry point. The first builds a warning box whose hidden fields hold the ids and versions; when
 * those fields come back, generic_object_delete_commit checks the pairs and sends one request per
 * object. The two lists are matched by position alone, so the code that writes them and the code
 * that splits them must agree on order and separator. Success leaves by throwing cgi::NewPage, so
 * a returned widget is a box to show.
 */
#include "cgi/editor/delete_page.h"

#include <vector>

#include "cgi/comquery.h"
#include "cgi/editor/edit_page.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"

namespace {

// Drops empty pieces. For "1.5  1.6" with two blanks, the first pass takes "1.5" and moves start
// to 4, the second finds a blank right there and adds nothing, and the third takes "1.6". After
// the last piece start is text.size() + 1, which ends the loop.
std::vector<std::string> blankSeparated(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t blank = text.find(' ', start);
        const std::size_t end = blank == std::string::npos ? text.size() : blank;
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Turns the parser's exception into a bool; the parsed literal itself is not needed.
bool isId(const std::string& text) {
    try {
        (void)tqlquery::idLiteral(text);
        return true;
    } catch (const error::EParseError&) {
        return false;
    }
}

// Versions are dotted numbers, as object ids are.
bool isVersion(const std::string& text) { return isId(text); }

cgi::content* failureBox(const cgi::pagepath& successPage, const std::string& text) {
    auto* box = new cgi::messagebox("Delete failed!", cgi::messagebox::error);
    box->add(new cgi::textfield(text));
    box->setPrimaryButton(successPage, 1);
    cgi::thePage.setRefresh(-1, "");
    return new cgi::joined{box};
}

}  // namespace

// With names "a%mb" and plural set, "Drop %n%m" gives "Drop a%mbs": the index runs over text only,
// so the "%m" inside the name is left alone. A "%" at the end or before another letter is copied
// unchanged.
std::string fill_object_text(const std::string& text, const std::string& names, bool plural) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 'm' || text[i + 1] == 'n')) {
            out += text[i + 1] == 'm' ? (plural ? "s" : "") : names;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

cgi::content* generic_object_delete(const ObjectList& objects, const cgi::pagepath& page,
                                    const EditTarget& target,
                                    const PostedProperties& replacementProperties, bool fullWidth) {
    require_changeable(objects);
    // A non-empty "delobjects" is what tells the confirming post from the first request, so the
    // box below must keep writing that field.
    if (!cgi::getFormValue("delobjects").empty()) {
        return generic_object_delete_commit(target.successPage, replacementProperties);
    }
    // Stays null for several objects. The onDelete text further down reads it under the same
    // size() == 1 test, and the two tests must stay alike.
    const metainfo::ClassLayout* layout = nullptr;
    std::string title;
    if (objects.size() == 1) {
        layout = &metainfo::classLayouts(objects.front()->className(), editorSession());
        title = "Delete " + layout->label;
    } else {
        title = "Delete " + std::to_string(objects.size()) + " objects";
    }
    auto* box = new cgi::messagebox(title, cgi::messagebox::warning);
    box->setWide(fullWidth);
    std::string ids;
    std::string versions;
    // Both strings grow in step, with one blank test serving both. Objects 1.5 at version 3 and
    // 1.6 at version 4 give "1.5 1.6" and "3 4".
    for (const tqlquery::Object* object : objects) {
        if (!ids.empty()) {
            ids += ' ';
            versions += ' ';
        }
        ids += object->id();
        versions += object->version();
    }
    box->add(new cgi::joined{new cgi::GenericHidden("delobjects", ids, ""),
                             new cgi::GenericHidden("versions", versions, "")});
    if (objects.size() == 1) {
        const std::string text = fill_object_text(
            layout->onDelete, objects.front()->get_string_opt("longLabel", ""), false);
        if (!text.empty()) box->add(new cgi::textfield(text));
    } else {
        box->add(new cgi::textfield("Are you sure that you want to delete the following objects?"));
        auto* table = new cgi::tabular(false, "");
        for (const tqlquery::Object* object : objects) {
            table->newLine();
            std::string label;
            const cgi::ImageDescriptor& icon = class_label(*object, label, false);
            table->add(new cgi::image(icon, label), 4);
            table->add(new cgi::textfield(object->get_text("longLabel")), 6);
        }
        box->add(table);
        box->add(new cgi::textfield(
            "All statistical information for the nodes and their checks will also be deleted."));
    }
    // The primary button leads back to page, where the hidden fields select the commit branch.
    box->setPrimaryButton(page, 1)->setSecondaryButton(target.cancelPage, 5);
    cgi::thePage.setRefresh(-1, "");
    return box;
}

// The one-element list takes the single-object branches: the class label in the title and the
// layout's onDelete text.
cgi::content* generic_object_delete_single(const tqlquery::Object& object,
                                           const cgi::pagepath& page, const EditTarget& target,
                                           const PostedProperties& replacementProperties,
                                           bool fullWidth) {
    return generic_object_delete({&object}, page, target, replacementProperties, fullWidth);
}

cgi::content* generic_object_delete_commit(const cgi::pagepath& successPage,
                                           const PostedProperties& replacementProperties) {
    const std::vector<std::string> ids = blankSeparated(cgi::getFormValue("delobjects"));
    const std::vector<std::string> versions = blankSeparated(cgi::getFormValue("versions"));
    // The size test comes first and also guards the loop: with two ids and one version the loop is
    // never entered, so versions[i] stays in range.
    bool wellFormed = ids.size() == versions.size();
    for (std::size_t i = 0; wellFormed && i < ids.size(); ++i) {
        wellFormed = isId(ids[i]) && isVersion(versions[i]);
    }
    if (!wellFormed) {
        // A forged or damaged list deletes nothing rather than a guess.
        return failureBox(successPage, "Not same number of ids and versions when trying to delete");
    }
    // Tested once before the loop, so a refused post sends no request at all.
    if (!comquery::writesGranted()) {
        return failureBox(successPage,
                          "Nothing was deleted: the confirmation did not carry this session's "
                          "form token (it may come from an older page or another site). Open "
                          "the delete page again and confirm there.");
    }
    // Requests go out one at a time and the first failure ends the loop. If the second of three
    // fails, the first has already been carried out and the third is not sent.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        comquery::Request* request = nullptr;
        if (replacementProperties.empty()) {
            request = new tqlquery::Delete(ids[i], versions[i]);
        } else {
            request = new tqlquery::Update(
                ids[i], versions[i],
                tqlquery::PropertyList(replacementProperties.begin(), replacementProperties.end()));
        }
        const int32_t status = executeRequest(*request);
        // The status is already copied out, and the error text below is made from it alone, so the
        // request can go before either exit.
        request->release();
        if (status != 0) {
            return failureBox(successPage,
                              "The delete operation failed with the following error: \"" +
                                  std::string(tql::errorText(status)) + "\"");
        }
    }
    throw cgi::NewPage(successPage);
}
