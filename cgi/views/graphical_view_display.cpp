/*
 * Draws a graphical view as a picture with marks and bubbles, and answers the page script's
 * requests for status lines or one bubble. graphicalViewDisplay hands over to graphicalViewData
 * when the path has a fourth element, and that call ends by throwing its answer in place of a
 * page. Both load the view first, then the status tree that its nodes ask for, and find each
 * node's object through an ObjectIndex. Both must count nodes in the same way, because the number
 * ties together element ids, status lines and the view_entry parameter.
 */
#include "cgi/views/view_box.h"
#include "cgi/views/graphical_view_display.h"

#include <sstream>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/view_lookups.h"
#include "cgi/views/graphical_view_entries.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/text_parse.h"

namespace cgi::views {

namespace {

// The bubbles show the status of the last hour.
constexpr int64_t kBubbleWindow = 3600;

// Gives the bare words true and false, which the script block needs as unquoted literals.
const char* flagText(const tqlquery::Object& view, const char* name) {
    return view.get_bool(name) ? "true" : "false";
}

// One node that the page shows: its number, its object in the status tree
// and how its status shows.
struct ShownNode {
    int32_t number;
    // Both pointers are borrowed from the selected view and tree, so a ShownNode must not outlive
    // them.
    const tqlquery::Object* node;
    const tqlquery::Object* object;
    std::string entryId;
    uint32_t x;
    uint32_t y;
    // Stays within 0..13, since the colour and word lookups throw on other values.
    int32_t status;
};

// A null object, or one of a class that has no status, gets status 0, which shows as grey and
// "Unknown".
ShownNode shownNode(int32_t number, const tqlquery::Object& node, const tqlquery::Object* object) {
    ShownNode shown{number,
                    &node,
                    object,
                    node.get_object("entry"),
                    node.get_unsigned("xCoordinate"),
                    node.get_unsigned("yCoordinate"),
                    0};
    if (object != nullptr && !graphicalViewEntryStatus(*object, shown.status)) shown.status = 0;
    return shown;
}

// The prefix brings its own trailing blank: "view " with status 12 gives "view yellow
// shortstatus-Warning".
std::string entryClass(const char* prefix, int32_t status) {
    return std::string(prefix) + enum_status2color(status) + " shortstatus-" +
           enum_status2shortstatus(status);
}


}  // namespace

// The assignment to gview_config has to come before gview_start() in the text, so that the
// configuration exists when the script starts.
std::string graphicalViewScriptConfig(const tqlquery::Object& view) {
    std::string text = "gview_config = {\n";
    text += "  view_id: " + tqlquery::idLiteral(view.id()) + ",\n";
    text += std::string("  showPopupOnAlert: ") + flagText(view, "showPopupOnAlert") + ",";
    text += std::string("  showPopupOnWarning: ") + flagText(view, "showPopupOnWarning") + ",\n";
    text += std::string("  showPopupOnDowntime: ") + flagText(view, "showPopupOnDowntime") + ",";
    text += std::string("  showPopupOnUnknown: ") + flagText(view, "showPopupOnUnknown") + ",\n";
    text += std::string("  showPopupOnOK: ") + flagText(view, "showPopupOnOK");
    text += "};\n";
    text += "gview_start();\n";
    return text;
}

content* graphicalViewDisplay(const pagepath& path) {
    if (path.depth() > 3) {
        switch (path.element(3)) {
            // No break is needed after the two data calls: graphicalViewData is declared noreturn
            // and leaves by an exception.
            case 1:
                graphicalViewData(path, true);
            case 2:
                graphicalViewData(path, false);
            default:
                interface_error();
        }
    }
    thePage.setRefresh(-1, "");
    const int64_t now = requestTime();
    const tqlquery::Object& view = selectGraphicalView(path.getParameter("view"));
    const tqlquery::Object& tree = selectEntryStatusTree(view);
    const ObjectIndex objects(tree);
    const std::string rootId = requestSession()->rootId();

    auto* page = new joined();
    if (!style().pda()) page->add(viewFullscreenToggle(path));
    // The marks are placed from the picture's corner: the picture and the
    // marks share a block that their positions are relative to.
    auto* picture = new joined();
    auto* canvas = new div(picture);
    canvas->cssClass = kPictureClass;
    page->add(canvas);
    picture->add(makeGraphicalViewImage(view));
    thePage.addStartupScript(graphicalViewScriptConfig(view));

    // Collects an HTML comment for each entry whose object is not in the tree; they go below the
    // picture, so a missing mark can be traced in the page source.
    std::string missing;
    int32_t number = 0;
    for (const auto& child : view.children()) {
        const tqlquery::Object& node = *child;
        // Counted before any node is skipped: if the second of three nodes has no entry, the marks
        // are numbered 1 and 3.
        ++number;
        if (node.is_null("entry")) continue;
        const std::string entryId = node.get_object("entry");
        std::string label;
        // A node's own label wins over the label of its object; with showLabel off the mark gets
        // an empty text.
        if (node.get_bool("showLabel")) {
            label = node.get_text("label");
            if (label.empty()) label = objectLabel(entryId, tree, rootId);
        }
        const tqlquery::Object* object = objects.find(entryId);
        if (object == nullptr) {
            missing += "<!-- NO " + entryId + "-->\n";
            continue;
        }
        const ShownNode shown = shownNode(number, node, object);
        const std::string elementId = graphicalViewEntryId(number);
        div* bubbleContent = graphicalViewBubbleContent(elementId, path, node, *object, tree,
                                                        shown.status, now - kBubbleWindow, now);
        const auto x = static_cast<int32_t>(shown.x);
        const auto y = static_cast<int32_t>(shown.y);
        // The bubble takes the same position as its mark and an id derived from the mark's, such
        // as "graphical-view-entry-3-bubble".
        picture->add(new GrayBubble(elementId + "-bubble", x, y, bubbleContent));
        auto* entry = new GraphicalViewEntry(x, y, true, new textfield(label, 0));
        entry->id = elementId;
        entry->cssClass = entryClass("view ", shown.status);
        picture->add(entry);
    }
    page->add(new BodyRaw("\n<br>\n" + missing));
    page->add((new MouseOverLink(pagepath("1.3.12", path), &images::editView, "Edit view"))
                  ->setPdaTextLink());
    return page;
}

// Selects the view and tree anew on each request, so the answer carries the status of this moment
// and not that of the page load.
void graphicalViewData(const pagepath& path, bool lines) {
    const int64_t now = requestTime();
    const tqlquery::Object& view = selectGraphicalView(path.getParameter("view"));
    const tqlquery::Object& tree = selectEntryStatusTree(view);
    const ObjectIndex objects(tree);
    const std::string wanted = path.getParameter("view_entry");

    // The header opens the status lines; in bubble mode the rendered bubble replaces it.
    std::string answer = kStatusLinesHeader;
    int32_t number = 0;
    for (const auto& child : view.children()) {
        const tqlquery::Object& node = *child;
        ++number;
        if (node.is_null("entry")) continue;
        const tqlquery::Object* object = objects.find(node.get_object("entry"));
        if (object == nullptr) continue;
        const ShownNode shown = shownNode(number, node, object);
        if (lines) {
            // Fields follow the order of kStatusLinesHeader and are split by single blanks: node 3
            // at 40, 60 with status 12 gives "3", the entry id, then "yellow 12 Warning 40 60".
            answer += std::to_string(number) + " " + shown.entryId + " " +
                      enum_status2color(shown.status) + " " + std::to_string(shown.status) + " " +
                      enum_status2shortstatus(shown.status) + " " + std::to_string(shown.x) + " " +
                      std::to_string(shown.y) + "\n";
        } else if (number == parseInt(wanted)) {
            div* bubble =
                graphicalViewBubbleContent(graphicalViewEntryId(number), path, node, *object, tree,
                                           shown.status, now - kBubbleWindow, now);
            // The bubble is rendered to a string here because the answer is plain text sent
            // without a surrounding page.
            std::ostringstream out;
            RenderState state{kBodyPass, 0, false, 0};
            bubble->render(out, state, style());
            answer = out.str();
        }
    }
    // Has to be set before the throw, which is the only way out of this function.
    thePage.setContentType("text/plain");
    throw ReplaceContent(new BodyRaw(answer), "", "");
}

}  // namespace cgi::views
