// A CGI that writes one page with every widget family of the toolkit, for
// the browser tests: ?PDA=1 for the handheld style, ?refresh=N for a
// refreshing page, ?selftest=1 for a page that exercises its own scripts
// once loaded (folds a row group, checks a select-all box, clicks a posting
// link) and posts what it saw. A post shows the posted fields.
#include <iostream>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/request.h"
#include "cgi/style.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/logo.h"
#include "cgi/widgets/option_tree.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "cgi/widgets/time_input.h"

namespace {

// What the self-test reports (run after the page's behaviours are
// attached): window errors and what each click changed.
constexpr const char* kSelfTest =
    "var selftestErrors = [];\n"
    "window.onerror = function (message) { selftestErrors.push(String(message)); };\n"
    "function selftest() {\n"
    "  var report = [];\n"
    "  try {\n"
    "    var header = getById('foldgroup0');\n"
    "    header.click();\n"
    "    report.push('folded=' + (getById('grouprow0').style.display == 'none'));\n"
    "    header.click();\n"
    "    report.push('unfolded=' + (getById('grouprow0').style.display == ''));\n"
    "    var all = getById('sel_all0');\n"
    "    all.click();\n"
    "    report.push('members=' + getById('g0:0').checked + ',' + getById('g0:1').checked);\n"
    "    report.push('button=' + document.getElementById('g0:0d').className);\n"
    "  } catch (e) { selftestErrors.push(String(e)); }\n"
    "  report.push('errors=' + selftestErrors.length + (selftestErrors.length ? ':' + selftestErrors.join('|') : ''));\n"
    "  getById('selftest').value = report.join(';');\n"
    "  document.querySelector('a[onclick*=\\'f1link\\']').click();\n"
    "}\n";

// Writes the self-test's functions in the head pass.
class SelfTestScript : public cgi::content {
  public:
    // The script finds its elements by fixed ids, so it depends on tableSection() for foldgroup0
    // and grouprow0 and on formSection() for the select-all box, its two members and the button.
    // It folds and unfolds the group, ticks the select-all box and notes the outcome of each step.
    // The report goes into the hidden field selftest before the posting link is clicked, since the
    // click sends the form. Errors are collected rather than thrown, so a failing step still leads
    // to a post.
    void render(std::ostream& out, cgi::RenderState& state, const cgi::Style&) override {
        if (state.pass == cgi::kHeadPass) out << kSelfTest;
    }
};

cgi::content* textSection() {
    auto* list = new cgi::ulist;
    // The second item holds a tag, an ampersand and quotes, all of which should be readable on the
    // page as typed.
    list->add(new cgi::textfield("First item"))->add(new cgi::textfield("Second <item> & \"quotes\""));
    // The sections each return one joined widget or table, so main() can add them to the page in a
    // row. The unclosed bold tag below is there to show the parse error text on the page.
    auto* parts = new cgi::joined;
    parts->add(new cgi::headerfield("Texts", 2))
        ->add(new cgi::Paragraph("A paragraph with <markup> that shows literally."))
        ->add(new cgi::joined({(new cgi::textfield("Header", 1)), new cgi::nbsp,
                               new cgi::textfield("name", 2), new cgi::nbsp,
                               new cgi::textfield("small grey", 10), nullptr}))
        ->add(new cgi::ConfinedText("A rather long text that is cut to its maximum", 20, false, 0))
        ->add(new cgi::textcolor(new cgi::textfield("Red text"), 0))
        ->add(new cgi::KVMLText("<b>Bold</b> and <i>italic</i> KVML with a <link url=\"http://example.org/\">"))
        ->add(new cgi::KVMLText("<b>broken"))
        ->add(list)
        ->add(new cgi::ToolTip(new cgi::textfield("Hover me"), "The tool tip's text"))
        ->add(new cgi::joined({new cgi::ColorBox("#00cc00"), new cgi::spacer(10, 10), nullptr}))
        ->add(new cgi::progressbar(40));
    return parts;
}

cgi::content* tableSection() {
    auto* table = new cgi::tabular(false, "100%");
    auto* header = new cgi::tabheader;
    // The three header cells set the width of the table: the rows below fill three columns or span
    // them.
    header->add(new cgi::textfield("Name"))->add(new cgi::textfield("State"))->add(
        new cgi::textfield("Select"));
    table->addLine(header);
    table->newLine();
    table->addText("Plain row");
    table->add(new cgi::lamp(1, "Ping", cgi::pagepath(), 0, true));
    table->add(new cgi::nbsp);
    auto* group = new cgi::RowGroup;
    // The ids are fixed instead of generated because the fold icon and the self-test script refer
    // to them by name.
    group->id = "group0";
    auto* first = new cgi::tabline;
    // The script checks the display style of this row to see whether the group is folded.
    first->id = "grouprow0";
    first->add(new cgi::textfield("Grouped row 1"))->add(new cgi::lamp(12, 0))->add(new cgi::nbsp);
    group->addLine(first);
    group->newLine();
    group->addText("Grouped row 2");
    group->add(new cgi::lamp(13, 0));
    group->add(new cgi::nbsp);
    table->addLine(new cgi::fullline(new cgi::textfield("A full-width row"), false));
    table->addLine((new cgi::headerline("Label"))->addItem(new cgi::textfield("item one"))->addItem(
        new cgi::textfield("item two")));
    table->addLine(new cgi::fullline(new cgi::textfield("Header row"), true));
    // The full-width row before this takes no cells and aborts on add(), so a new row has to be
    // opened for the icon.
    table->newLine();
    // The icon is tied to its group by the attribute, whose value must equal the id given to the
    // group above. The icon's own id is what the self-test clicks.
    auto* fold = (new cgi::image(cgi::images::treeNode, "fold"))->setAttribute("group", "group0");
    fold->id = "foldgroup0";
    table->add(fold);
    table->addText("Group (click the icon to fold)", 0, "", "name");
    table->add(new cgi::nbsp);
    // The group is filled early but attached last, which puts its rows directly under the row with
    // the fold icon.
    table->addLine(group);
    return table;
}

cgi::content* formSection(const cgi::pagepath& current) {
    // The boxes are linked first and placed much later, in the Select row. Both members share the
    // name sel and differ in value, so a post tells which were ticked.
    auto* all = new cgi::SelectionCheckBox("all", "1");
    auto* one = new cgi::GenericCheckBox("sel", "1");
    auto* two = new cgi::GenericCheckBox("sel", "2");
    // The button starts out disabled, matching the boxes, which all start unticked. After the
    // select-all click the self-test reports both members' state and the button's class.
    auto* ack = (new cgi::GenericButton("ack", &cgi::images::okButton, "Acknowledge"))->setDisabled(true);
    all->addMember(one, true)->addMember(two, true)->addDependentButton(ack, true);
    auto* combo = new cgi::GenericComboBox("choice");
    // The selected value 2 and the ncvalue 1 differ, so the two cannot be confused in the markup.
    combo->addOption("One", "1")->addOption("Two & more", "2")->setSelected("2")->setNcValue("1");
    auto* fields = new cgi::tabular(false, "");
    fields->addText("Edit");
    // The quotes inside the value must be escaped, or the attribute would end early.
    fields->add((new cgi::GenericEdit("edit", "value \"quoted\""))->setSize(20));
    fields->newLine();
    fields->addText("Password");
    fields->add(new cgi::GenericPassword("pw", ""));
    fields->newLine();
    fields->addText("Text");
    fields->add(new cgi::GenericTextArea("notes", "line one\nline two", 3, 30));
    fields->newLine();
    fields->addText("Choice");
    fields->add(combo);
    fields->newLine();
    fields->addText("Many");
    fields->add((new cgi::GenericListBox("many"))->addOption("a", "a", true)->addOption("b", "b", false));
    fields->newLine();
    fields->addText("Radio");
    // The radio buttons share one name and so exclude each other; their ids keep them apart.
    fields->add(new cgi::joined({(new cgi::GenericRadioButton("r", "1"))->setId("r1")->setChecked(true),
                                 (new cgi::GenericRadioButton("r", "2"))->setId("r2"), nullptr}));
    fields->newLine();
    fields->addText("Select");
    fields->add(new cgi::joined({all, one, two, ack, nullptr}));
    fields->newLine();
    fields->addText("File");
    fields->add(new cgi::GenericFileUpload("upload"));
    fields->newLine();
    // The link refers to the form by id and posts its value in a field called f1link, by which
    // main() recognises the post. The hidden field next to it starts empty and is filled by the
    // self-test script.
    fields->add(new cgi::joined({new cgi::PostingLink(new cgi::textfield("Post with a value"), "f1", "posted-value"),
                                 new cgi::GenericHidden("selftest", "", "selftest"),
                                 new cgi::GenericHiddenButton("ok", "OK"), nullptr}));
    // The id must match the one given to the posting link. Multipart encoding is needed for the
    // content of the file upload to be sent.
    return (new cgi::GenericForm(fields, current))->setId("f1")->setMultipart(true);
}

// The links in the first row mostly lead back to the page itself, so a browser test can follow
// them without any other program.
cgi::content* linkSection(const cgi::pagepath& current) {
    auto* links = new cgi::tabular(false, "");
    links->add(new cgi::link(current, new cgi::textfield("Plain link")));
    links->add(new cgi::HelpLink(current, "Help link"));
    links->add(new cgi::ToolLink(current, new cgi::textfield("Tool link")));
    links->add((new cgi::newlink(current, new cgi::textfield("New window's link"), 1))->setWindowSize(340, 480));
    links->add(new cgi::MouseOverLink(current, &cgi::images::summaryTab, "Summary"));
    links->add(new cgi::OtherLink("http://127.0.0.1/", new cgi::textfield("Other link")));
    links->add(new cgi::FragmentNamedAnchor("focus"));
    links->newLine();
    auto* entry = new cgi::GraphicalViewEntry(720, 12, true, new cgi::textfield("Entry"));
    // The entry needs a known id because the bubble below is named after it, with "bubble"
    // appended. Renaming one means renaming the other.
    entry->id = "entry1";
    auto* view = new cgi::joined;
    view->add(new cgi::GraphicalViewImage("spacer.gif", "view background"))
        ->add(entry)
        ->add(new cgi::GrayBubble("entry1bubble", 720, 40, new cgi::textfield("A bubble")));
    links->add(new cgi::image(cgi::images::treeNode, "tree node"));
    // The load handler calls one of the functions that the scripts must define, so a missing
    // definition turns into an error in the browser.
    links->add((new cgi::GenericImage("ok.png", "generic image"))->setOnLoad("javascript:fetchZoomInfo(this)"));
    links->add(new cgi::Applet("Launch", 1, 1, ""));
    links->add(new cgi::lamp(cgi::ResultKind{2}, 2));
    return new cgi::joined({links, view, nullptr});
}

// The pickers' self-test: clicking the calendar and the clock image opens
// a picker each.
constexpr const char* kPickerTest =
    "var pickerErrors = [];\n"
    "window.onerror = function (message) { pickerErrors.push(String(message)); };\n"
    "function pickertest() {\n"
    "  var report = [];\n"
    "  try {\n"
    "    getById('dtcal').click();\n"
    "    report.push('calendar=' + (getById('calpicker') != null));\n"
    "    getById('dttime').click();\n"
    "    report.push('clock=' + (getById('calpicker') != null));\n"
    "  } catch (e) { pickerErrors.push(String(e)); }\n"
    "  report.push('errors=' + pickerErrors.length + (pickerErrors.length ? ':' + pickerErrors.join('|') : ''));\n"
    "  var result = document.createElement('div');\n"
    "  result.id = 'pickerresult';\n"
    "  result.appendChild(document.createTextNode(report.join(';')));\n"
    "  document.body.appendChild(result);\n"
    "}\n";

// The script clicks dtcal and dttime, ids that come from the downtime selector named dt in
// framedPage(). After each click it looks for the same element, calpicker. Nothing is posted: the
// result is added to the page as a div called pickerresult, where a browser test can read it.
class PickerTestScript : public cgi::content {
  public:
    void render(std::ostream& out, cgi::RenderState& state, const cgi::Style&) override {
        if (state.pass == cgi::kHeadPass) out << kPickerTest;
    }
};

// The page frame around composite widgets: menu, tabs, a dialog with an
// option tree and its action box, an alert table, view boxes and a
// downtime selector.
void framedPage(cgi::page& page, const cgi::pagepath& current, bool pda) {
    auto* frame = new cgi::logo("http://127.0.0.1/", "http://127.0.0.1/");
    // The frame is made known globally and is also added to the page at the end of this function.
    cgi::theLogo = frame;
    // The reference is finished with before more entries are added, so nothing here relies on it
    // staying valid while the menu grows.
    auto& overview = frame->addMenuEntry("Overview", current, 0, 0);
    overview.addSubEntry(pda ? "Tree" : "Domain tree", current, 0, 'o');
    overview.addSubEntry("Alert list", current, 1, 'a');
    overview.setSelected(0);
    frame->addMenuEntry("Configure", current, 1, 'c');
    frame->addMenuEntry("Views", current, 2, 'v');
    frame->addMenuEntry("Logout", current, 3, 0);
    frame->setSelected(0);
    frame->addMenuItem(new cgi::textfield("Upper tool"), true);
    frame->addMenuItem(new cgi::HelpLink(current, "Help"), false);

    auto* tabs = new cgi::TabbedBar(0);
    tabs->addTab(cgi::images::summaryTab, "Summary", current, 0, current);
    tabs->addTab(cgi::images::summaryTab, "Checks", current, 1, current);
    tabs->addTab(cgi::images::summaryTab, "History", current, 2, current);
    // The number matches the one given to addTab(), so the Summary tab is the active one.
    tabs->setSelected(0);

    // This box is needed before the tree is filled, because each node's checkbox is registered
    // with it in the loop. It is shown last, as the footer of the tree.
    auto* all = new cgi::SelectionCheckBox("all", "1");
    auto* ack = (new cgi::GenericButton("ack", &cgi::images::okButton, "Acknowledge"))->setDisabled(true);
    all->addDependentButton(ack, true);
    // The order of the columns is binding: each node below passes its lamp first and its checkbox
    // second. The class s marks the selection column in the heading as well as in the rows.
    cgi::optiontree::Options columns = {{new cgi::textfield("State"), "", "", 0},
                                        {new cgi::textfield("Select"), "", "s", 0}};
    auto* tree = new cgi::optiontree(new cgi::textfield("Nodes"), columns);
    tree->add_image_node(new cgi::link(current, new cgi::textfield("Root domain")),
                         {{new cgi::lamp(1, 0), "", "", 0}, {new cgi::nbsp, "", "s", 0}},
                         cgi::images::treeNode, "domain", "The root domain");
    // Nodes 0 and 1 get a lamp of kind 1 and node 2 one of kind 13. Each checkbox has two roles,
    // member of the select-all box and cell of the tree, and its value is the node's number.
    for (int i = 0; i < 3; ++i) {
        auto* box = new cgi::GenericCheckBox("node", std::to_string(i));
        all->addMember(box, true);
        tree->add_image_child(new cgi::textfield("node " + std::to_string(i)),
                              {{new cgi::lamp(i == 2 ? 13 : 1, 0), "", "", 0}, {box, "", "s", 0}},
                              cgi::images::treeNode, "node", "");
    }
    auto* buttons = new cgi::tabular(false, "");
    buttons->cssClass = "selbuttons";
    buttons->add(ack);
    // The button sits in the action box while the box that controls it is in the footer; the two
    // are linked by addDependentButton() above, not by their place.
    tree->setActionBox(new cgi::MultiSelectionActionBox(buttons))->setFooter(all);
    auto* dialogTable = new cgi::tabular(false, "");
    dialogTable->add(tree);
    dialogTable->newLine();
    dialogTable->addText("Down until");
    dialogTable->newLine();
    // The name dt yields the ids that the picker script clicks, so the two must change together.
    dialogTable->add(new cgi::DowntimeSelector("dt", 0));
    // The title holds a tag so that its escaping can be seen on the page.
    auto* box = (new cgi::dialog("Edit <nodes>", "editform"))->add(dialogTable);
    box->setCancelTarget(current);

    auto* alerts = new cgi::AlertTable(false);
    // Title, state and lines are all set through this reference to the table's row.
    auto& row = alerts->row(0);
    row.id = "alert";
    row.setTitle(new cgi::textfield("Alerts", 1))->setState(new cgi::lamp(13, 2));
    auto* alertAll = new cgi::SelectionCheckBox("alertall", "1");
    // The cells of a line go by position, so the null pointer holds the place of a column without
    // a widget. The checkbox comes last and is also a member of the select-all box of this table,
    // which is separate from the one for the tree.
    for (int i = 0; i < 2; ++i) {
        auto& line = row.addLine();
        row.addTextCell(line, "check " + std::to_string(i));
        row.addTextCell(line, "node");
        line.push_back(nullptr);
        row.addTextCell(line, "");
        auto* member = new cgi::GenericCheckBox("alert", std::to_string(i));
        alertAll->addMember(member, true);
        line.push_back(member);
    }
    alerts->setActions(new cgi::MultiSelectionActionBox(new cgi::textfield("Actions")), alertAll);

    auto* views = new cgi::tabular(false, "");
    // The two boxes differ in their kind, 13 against 1, and only the first has a side item, so
    // both forms appear next to each other.
    auto* red = new cgi::ViewBox(13, new cgi::textfield("Web servers"), nullptr);
    red->add(new cgi::textfield("2 alerts"))->addSideItem(new cgi::textfield("graph"));
    auto* calm = new cgi::ViewBox(1, new cgi::textfield("Mail"), nullptr);
    calm->add(new cgi::textfield("all fine"));
    views->add(red);
    views->add(calm);

    auto* message = new cgi::messagebox("Saved", cgi::messagebox::info);
    message->add(new cgi::textfield("The changes were saved."));
    message->setPrimaryButton(current, 1);

    // Each pair is a label and its value, and the initial choice is given by its label.
    auto* pop = new cgi::popdialog("zoom", "Zoom", {{"1 day", "1"}, {"1 week", "7"}}, "1 day");
    pop->setTarget(current);

    auto* content = new cgi::joined;
    content->add(new cgi::headerfield("Framed gallery", 2))
        ->add(alerts)
        ->add(box)
        ->add(views)
        ->add(message)
        ->add(pop);
    // Everything is nested here: the content lies in the tabbed view, that in the frame, and the
    // frame in the page. The page therefore needs just this one widget.
    frame->add(new cgi::TabbedView(tabs, content, "100%"));
    page.add(frame);
}

}  // namespace

int main() {
    const cgi::pagepath current = cgi::pagepath::fromRequest();
    // The style is set before the first widget is built, so the whole page follows one style.
    cgi::presetStyle(current.hasParameter("PDA") ? cgi::kPdaStyle : cgi::kNormalStyle);
    cgi::page& page = cgi::thePage;
    page.setTitle("Widget gallery <all families>");
    // Only a click on the posting link sends this field, so its presence separates a post from a
    // first visit. The answer is plain text with one line for each field.
    if (cgi::hasFormValue("f1link")) {
        page.setRefresh(-1, "");
        page.setContentType("text/plain");
        for (const auto& [name, value] : cgi::formFields()) {
            // The uploaded file and the token are left out of the echo.
            if (name == "upload" || name == "kvtoken") continue;
            page.add(new cgi::textfield("field " + name + "=" + value + "\n"));
        }
        page.write(std::cout, current);
        return 0;
    }
    const std::string refresh = current.getParameter("refresh");
    // An absent or empty parameter gives -1, the same value the post answer uses. Otherwise the
    // text has to start with a number, as std::stoi throws if it does not.
    page.setRefresh(refresh.empty() ? -1 : std::stoi(refresh), "");
    if (current.hasParameter("framed")) {
        page.setTitle("Framed widget gallery");
        framedPage(page, current, current.hasParameter("PDA"));
        // This is checked only inside the framed branch, because only the framed page has the
        // downtime selector that the script clicks.
        if (current.hasParameter("pickertest")) {
            // The zero timeout puts the call off until the running script is done, which lets the
            // page's own start-up finish first. The function itself comes from the widget added
            // next.
            page.addStartupScript(cgi::scriptLine("setTimeout(pickertest, 0);"));
            page.add(new PickerTestScript);
        }
        page.write(std::cout, current);
        return 0;
    }
    const bool selftest = current.hasParameter("selftest");
    // The call registered here needs the function written by SelfTestScript, so both hang on the
    // same flag.
    if (selftest) page.addStartupScript(cgi::scriptLine("setTimeout(selftest, 0);"));
    page.add(new cgi::headerfield("Widget gallery", 1));
    page.add(textSection());
    page.add(tableSection());
    page.add(formSection(current));
    page.add(linkSection(current));
    page.add(new cgi::Hidden(new cgi::GenericEdit("hiddencopy", "travels")));
    // The position among the widgets does not matter for the script, since it writes only in the
    // head pass.
    if (selftest) page.add(new SelfTestScript);
    page.write(std::cout, current);
    return 0;
}
