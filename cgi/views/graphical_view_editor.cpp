/*
 * Lists the entries of a graphical view for editing, lets their marks be dragged over the picture,
 * and stores the new positions. graphicalViewEdit draws the list itself and passes longer paths to
 * subPage, which picks the insert, remove, configure and move pages. graphicalViewMoveItems writes
 * two hidden fields per mark, and graphicalViewSavePositions reads them back under the same names.
 * Those names hold only the node's number, so both steps have to walk the view's children in the
 * same order and count them alike.
 */
#include "cgi/views/graphical_view_editor.h"

#include <cstdint>
#include <memory>
#include <string>

#include "cgi/comquery.h"
#include "cgi/editor/requests.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/view_lookups.h"
#include "cgi/views/graphical_view_entries.h"
#include "cgi/views/move_view_entry.h"
#include "cgi/views/view_insert.h"
#include "cgi/views/view_maintenance.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/text.h"
#include "tql/value_codec.h"

namespace cgi::views {

namespace {

// A posted position: decimal digits only. The general reader takes "-5" as
// 4294967291 (and a sign or blanks as part of the number), so a forged
// negative position would be stored as a huge one.
uint32_t parseCoordinate(const std::string& text) {
    // The limit is tested before each multiplication, so the 64-bit value cannot overflow however
    // long the text is. "4294967295" passes, "4294967296" is caught by the test after the loop,
    // and "42949672960" by the test at its last digit.
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > UINT32_MAX)
            throw error::EParseError("Error parsing: " + quoteEscaped(text));
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // An empty text never enters the loop and would otherwise come out as 0.
    if (text.empty() || value > UINT32_MAX)
        throw error::EParseError("Error parsing: " + quoteEscaped(text));
    return static_cast<uint32_t>(value);
}

// Goes to tql::encode with the uint32_t value of each coordinate; the pages read the same
// properties with get_unsigned.
constexpr uint32_t kUnsignedType = 2;
constexpr int32_t kLeft = 2;
// Width and height given to the picture on the list page, except in the PDA style, where the size
// is left alone.
constexpr int32_t kThumbnail = 200;

// NoBreak wraps the label so that a longer one is not split over two lines.
content* textLink(const pagepath& target, const char* label) {
    return new link(target, new NoBreak(new textfield(label, 0)));
}

content* displayViewLink(const pagepath& path) {
    return (new MouseOverLink(pagepath("1.3.14", path), &images::displayView, "Display View"))
        ->setPdaTextLink();
}

// The domain's id comes first because the result is looked up under it, and because the set is
// then never empty, even for a view without nodes. For domain D and nodes with entries A, none and
// B the set holds D, A and B. Unlike entryStatusTreeQuery this also asks for names, comments and
// info URLs.
std::string editorStatusQuery(const std::string& domainId, const tqlquery::Object& view) {
    std::string ids = tqlquery::idLiteral(domainId);
    for (const auto& node : view.children()) {
        if (node->className() != "GraphicalViewNode" || node->is_null("entry")) continue;
        ids += "," + tqlquery::idLiteral(node->get_object("entry"));
    }
    return ".*[name, treeLabel, longLabel] > .$[treeLabel, longLabel, infoUrl, comment, name, "
           "label]{ id in {" +
           ids + "} } > (StatusInfo! | ScoreInfo! | CheckSummary! | ActionConnection)";
}

// Decides by the fourth path element alone and leaves deeper ones to the page: 1.3.12.11.1 arrives
// at graphicalViewMoveItems, which looks at the fifth itself.
content* subPage(const pagepath& path) {
    switch (path.element(3)) {
        case 1:
            return graphicalViewInsertItem(path);
        case 2:
            return graphicalViewRemoveEntry(path);
        case 3:
            return graphicalViewConfigure(path);
        case 4:
            return graphicalViewEditEntry(path);
        case 5:
            return viewEntryNodeClassFilter(path);
        case 6:
            return boxViewInsertNodeClassStatus(path);
        case 7:
            return viewChangelog(path);
        case 11:
            return graphicalViewMoveItems(path);
        default:
            interface_error();
    }
}

}  // namespace

content* graphicalViewEdit(const pagepath& path) {
    if (path.depth() > 3) return subPage(path);
    const std::string viewId = path.getParameter("view");
    tqlquery::Object& view = selectGraphicalView(viewId);
    // Reorders the children by label for the list. That is harmless here because this page uses no
    // node numbers; on the move or save page it would attach positions to the wrong nodes.
    view.sort_children({"label", true});
    GraphicalViewImage* picture = makeGraphicalViewImage(view);
    if (!style().pda()) picture->setSize(kThumbnail, kThumbnail);

    const std::string domainId = requestSession()->domainId();
    tqlquery::Select& status =
        keep_for_page(send_select(domainId, editorStatusQuery(domainId, view)));
    // The select has only been sent so far; its result can be looked up once this wait is over.
    await_select(status);
    const tqlquery::Object& tree = status.find_result(domainId);
    const std::string rootId = requestSession()->rootId();

    auto* table = new tabular(false, "");
    table->addLine((new tabheader())
                       ->add(new textfield("Label", 0))
                       ->add(new textfield("Type", 0))
                       ->add(new textfield("Options", 0)));
    for (const auto& child : view.children()) {
        const tqlquery::Object& node = *child;
        std::string label = node.get_text("label");
        // A node without an entry gets no row, as there is no object to name.
        if (node.is_null("entry")) continue;
        const std::string entryId = node.get_object("entry");
        if (label.empty()) label = objectLabel(entryId, tree, rootId);
        const tqlquery::Object* object = findObjectById(tree, entryId);
        // A node whose object is not in the tree keeps its row, with "NO ENTRY" as type, so its
        // links stay within reach. The display and move pages leave such a node out.
        const std::string type = object == nullptr ? "NO ENTRY" : object->className();
        pagepath remove("1.3.12.2", path);
        // The "entry" parameter holds the id of the node within the view, not that of the object
        // it shows. Removing also passes on the version of the node as listed here; editing passes
        // the id only.
        remove.setParameter("entry", node.id()).setParameter("version", node.version());
        pagepath edit("1.3.12.4", path);
        edit.setParameter("entry", node.id());
        auto* options = (new joined())
                            ->add(new link(remove, new textfield("[Remove]", 0)))
                            ->add(new link(edit, new textfield("[Edit]", 0)));
        table->addLine((new tabline())
                           ->add(new textfield(label, 0), 1, kLeft, 0, "", "")
                           ->add(new textfield(type, 0), 1, kLeft, 0, "", "")
                           ->add(options, 1, kLeft, 0, "", ""));
    }

    pagepath configure("1.3.12.3", path);
    configure.setParameter("view", viewId);
    pagepath insert("1.3.12.1", path);
    insert.setParameter("view", viewId);
    auto* page = new joined();
    page->add(table);
    page->add(new Paragraph(picture));
    page->add(textLink(configure, "[Configure]"));
    page->add(textLink(insert, "[Insert Node/Check/Domain/View/Graphical View]"));
    page->add(textLink(pagepath("1.3.12.11", path), "[Move Items]"));
    page->add(new Paragraph(std::string()));
    page->add(displayViewLink(path));
    thePage.setRefresh(-1, "");
    return page;
}

content* graphicalViewMoveItems(const pagepath& path) {
    if (path.depth() > 4) {
        if (path.element(4) != 1) interface_error();
        return graphicalViewSavePositions(path);
    }
    thePage.setRefresh(-1, "");
    // Only starts the script; the gview_config block of the display page is not written here.
    thePage.addStartupScript("gview_start();\n");
    const tqlquery::Object& view = selectGraphicalView(path.getParameter("view"));
    const tqlquery::Object& tree = selectEntryStatusTree(view);
    const std::string rootId = requestSession()->rootId();

    auto* inner = new joined();
    inner->add(new Paragraph("Use the mouse to move drag an entry to the desired position"));
    // As on the display page, the marks count from the picture's corner.
    auto* picture = new joined();
    auto* canvas = new div(picture);
    canvas->cssClass = kPictureClass;
    inner->add(canvas);
    picture->add(makeGraphicalViewImage(view));
    int32_t number = 0;
    for (const auto& child : view.children()) {
        const tqlquery::Object& node = *child;
        // Counted ahead of both skips below, as in graphicalViewSavePositions, so that a skipped
        // node leaves a gap and does not shift the numbers after it.
        ++number;
        if (node.is_null("entry")) continue;
        const std::string entryId = node.get_object("entry");
        const uint32_t x = node.get_unsigned("xCoordinate");
        const uint32_t y = node.get_unsigned("yCoordinate");
        std::string label = node.get_text("label");
        if (label.empty()) label = objectLabel(entryId, tree, rootId);
        const tqlquery::Object* object = findObjectById(tree, entryId);
        if (object == nullptr) continue;
        const std::string elementId = graphicalViewEntryId(number);
        int32_t status = 0;
        // Classes without a status are drawn like status 0, which keeps them movable.
        if (!graphicalViewEntryStatus(*object, status)) status = 0;
        // The text shows the class and the label whatever the node's showLabel says, so that each
        // mark can be told apart while it is dragged.
        auto* entry =
            new GraphicalViewEntry(static_cast<int32_t>(x), static_cast<int32_t>(y), false,
                                   new textfield(object->className() + " " + label, 0));
        entry->id = elementId;
        entry->cssClass = std::string("view_move ") + enum_status2color(status) + " shortstatus-" +
                          enum_status2shortstatus(status);
        picture->add(entry);
        // The fields start with the stored position, so a mark that is not moved posts its old
        // values. Their names must match those read in graphicalViewSavePositions.
        picture->add(new GenericHidden(elementId + "-x", std::to_string(x), elementId + "-x"));
        picture->add(new GenericHidden(elementId + "-y", std::to_string(y), elementId + "-y"));
    }
    // This is the highest node number, not the number of marks: with five nodes, one of them
    // without an entry, it is 5 although at most four marks are drawn. Numbers up to it may
    // therefore have no element.
    inner->add(new GenericHidden("object-count", std::to_string(number), ""));
    auto* buttons = new tabular(false, "");
    buttons->newLine();
    buttons->add((new GenericButton("ok", &images::okButton, "OK"))->setOkButton());
    buttons->add(
        (new MouseOverLink(path.prefix(1), &images::cancelButton, "Cancel"))->setPdaTextLink());
    inner->add(buttons);
    return (new joined())->add(new GenericForm(inner, pagepath("1.3.12.11.1", path)));
}

// Selects the view again and finds each node's fields by its number. Every node with both fields
// posted is written, whether or not its position changed.
content* graphicalViewSavePositions(const pagepath& path) {
    const tqlquery::Object& view = selectGraphicalView(path.getParameter("view"));
    int32_t number = 0;
    for (const auto& child : view.children()) {
        const tqlquery::Object& node = *child;
        ++number;
        if (node.is_null("entry")) continue;
        const std::string elementId = graphicalViewEntryId(number);
        const std::string x = getFormValue(elementId + "-x");
        const std::string y = getFormValue(elementId + "-y");
        // The move page posts no fields for marks it could not show.
        if (x.empty() || y.empty()) continue;
        protocol::Property xProperty;
        protocol::Property yProperty;
        // Text that is not a plain number throws here, before the update for this node is built.
        tql::encode(xProperty, "xCoordinate", kUnsignedType, parseCoordinate(x));
        tql::encode(yProperty, "yCoordinate", kUnsignedType, parseCoordinate(y));
        // A new request for each node; the RequestReleaser frees it at the end of each turn, also
        // on the early return below.
        const std::unique_ptr<tqlquery::Update, RequestReleaser> update(new tqlquery::Update(
            node.id(), node.version(), tqlquery::PropertyList{xProperty, yProperty}));
        const int32_t status = executeRequest(*update);
        // The first failing update ends the loop and its error text becomes the page; updates of
        // earlier nodes have already been carried out by then.
        if (status != 0) return viewErrorText(status);
    }
    thePage.setRefresh(-1, "");
    return (new joined())->add(new Paragraph("Saved your changes."))->add(displayViewLink(path));
}

}  // namespace cgi::views
