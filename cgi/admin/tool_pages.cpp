#include "cgi/admin/tool_pages.h"

#include "cgi/style.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"

namespace admin {

using namespace cgi;

namespace {

constexpr const char* kAppletClass = "com.quorvane.kelvun.toolapplet.ToolApplet";
constexpr const char* kAppletArchive = "toolapplet.jar";
constexpr const char* kTitle = "Browser Tools";
constexpr const char* kBodyClass = "tools";
constexpr int32_t kHeaderText = 1;

Applet* toolApplet(const std::string& name) {
    auto* applet = new Applet(kAppletClass, 1, 1, kAppletArchive);
    applet->addAttribute("id", name)->addAttribute("name", name);
    return applet;
}

content* feedbackBlock(const std::string& text) {
    auto* block = new WidthConstraint(new textfield(text, 0), "none");
    block->id = "feedback";
    return block;
}

void noRefresh() {
    thePage.setRefresh(-1, "");
    thePage.setRefreshCounter(false);
}

[[noreturn]] void answer(joined* list) { throw ReplaceContent(list, kTitle, kBodyClass); }

void assign(const char* name, const std::string& value) {
    thePage.addStartupScript(std::string(name) + " = \"" + script_text(value) + "\";\n");
}

// A link with the mouse-over images of a button that runs a script.
content* scriptButton(const ImageDescriptor& image, const std::string& label,
                      const std::string& script, const std::string& tip) {
    auto* picture = new MouseOverImage(&image, label);
    picture->cssClass = "gb";
    content* shown = picture;
    if (!tip.empty()) shown = new ToolTip(picture, tip);
    return new OtherLink("javascript:" + script, shown);
}

}  // namespace

std::string script_text(const std::string& text) {
    std::string out;
    for (const char c : escapeScriptText(text)) {
        if (c == '<') {
            out += "\\x3c";
        } else {
            out += c;
        }
    }
    return out;
}

std::string script_number(const std::string& text) {
    const std::size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == digits || text.size() - digits > 9) return "";
    for (std::size_t i = digits; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return "";
    }
    return text;
}

LaunchArgs read_launch_args(const pagepath& path) {
    return {path.getParameter("la_node"), path.getParameter("la_label"),
            path.getParameter("la_domain"), path.getParameter("la_username")};
}

void tool_browser(const pagepath& path) {
    noRefresh();
    const LaunchArgs args = read_launch_args(path);

    auto* list = new joined();
    list->add(new textfield(args.node, kHeaderText));
    list->add(feedbackBlock("Please wait, loading applet..."));

    pagepath base = path;
    base.removeParameter("autodelete").removeParameter("autolaunch");
    pagepath listBase = base;
    listBase.removeParameter("toolidx");

    thePage.addStartupScript(
        "ensure_applet_running_win('lapplet', appletwait, 1, self, getById('feedback'), '');\n");
    assign("lapplet_launch_node", args.node);
    assign("lapplet_launch_label", args.label);
    assign("lapplet_launch_domain", args.domain);
    assign("lapplet_launch_username", args.username);
    assign("lapplet_editurl", pageLink(pagepath("1.25.2", listBase), true));
    assign("lapplet_deleteurl", pageLink(pagepath("1.25.4", listBase), true));
    assign("lapplet_ackurl", pageLink(pagepath("1.25.3", listBase), true));
    // Only a decimal number reaches the script, where it stands bare;
    // anything else starts and deletes nothing.
    const std::string launch = script_number(path.getParameter("autolaunch"));
    if (!launch.empty()) {
        thePage.addStartupScript("launch_tool('" + script_text(args.node) + "', '" +
                                 script_text(args.label) + "', '" + script_text(args.domain) +
                                 "', '" + script_text(args.username) + "', " + launch + ");\n");
    }
    const std::string remove = script_number(path.getParameter("autodelete"));
    if (!remove.empty()) {
        thePage.addStartupScript("delete_tool(" + remove + ", '" +
                                 script_text(pageLink(pagepath("1.25", listBase), false)) +
                                 "');\n");
    }
    list->add(toolApplet("lapplet"));

    if (path.depth() > 2) {
        switch (path.element(2)) {
            case 2:
                tool_edit_form(list, path);
            case 3:
                tool_confirm(list, path, true);
                answer(list);
            case 4:
                tool_confirm(list, path, false);
                answer(list);
            default:
                break;
        }
    }
    thePage.addStartupScript("add_tools_from_applet('tooltab');\n");
    auto* tools = new tabular(false, "100%");
    tools->cssClass = "tooltab";
    pagepath add("1.25.2", listBase);
    add.setParameter("toolidx", "-1");
    tools->newLine();
    tools->add((new MouseOverLink(add, &images::addToolButton, "Add tool"))->setPdaTextLink());
    list->add(tools);
    answer(list);
}

void tool_edit_form(joined* list, const pagepath& path) {
    const std::string given = path.getParameter("toolidx");
    const std::string idx = script_number(given);
    const bool adding = given == "-1";
    if (!adding) thePage.addStartupScript("fill_tool_form(" + idx + ");\n");

    auto* table = new tabular(false, "100%");
    table->addLine(
        new fullline(new textfield(adding ? "Add new tool" : "Edit tool", kHeaderText), false));
    table->newLine();
    table->add(new textfield("Label", 0));
    table->add(new GenericEdit("label", "test"));
    table->newLine();
    table->add(new textfield("Command", 0));
    table->add(new GenericEdit("command", ""));
    table->newLine();
    table->add(new textfield("Run in console", 0));
    table->add((new GenericCheckBox("console", "1"))->setId("console")->setChecked(false));
    table->newLine();
    table->add(new textfield("Requires confirmation", 0));
    table->add((new GenericCheckBox("confirm", "1"))->setId("confirm")->setChecked(true));
    table->newLine();
    auto* buttons = new joined();
    buttons->add(scriptButton(images::okButton, "Ok",
                              "save_tool_form(" + idx + "); getById('toolform').submit();",
                              "Save the tool information"));
    buttons->add(scriptButton(images::cancelButton, "Cancel", "getById('toolform').submit();", ""));
    table->add(buttons);

    // The form goes back to the list; a launch or delete that came with the
    // request is not repeated by the post.
    pagepath back("1.25", path);
    back.removeParameter("autodelete").removeParameter("autolaunch");
    list->add((new GenericForm(table, back))->setId("toolform"));

    list->add(new textfield("The following substitutions are available for command strings:", 0));
    auto* codes = new tabular(false, "");
    const struct {
        const char* code;
        const char* meaning;
    } substitutions[] = {
        {"%h", "Node DNS or IP address"}, {"%l", "Node label"},         {"%d", "Domain"},
        {"%u", "Kelvun User name"},       {"%U", "Browsing user name"},
    };
    for (const auto& s : substitutions) {
        codes->newLine();
        codes->add(new textfield(s.code, 0));
        codes->add(new textfield(s.meaning, 0));
    }
    list->add(codes);
    answer(list);
}

void tool_confirm(joined* list, const pagepath& path, bool launch) {
    const std::string idx = path.getParameter("toolidx");
    pagepath target("1.25", path);
    target.removeParameter("toolidx").removeParameter("autodelete").removeParameter("autolaunch");
    pagepath ok = target;
    ok.setParameter(launch ? "autolaunch" : "autodelete", idx);

    auto* table = new tabular(false, "");
    table->addLine(
        new fullline(new textfield(launch ? "Launch the tool?" : "Delete the tool?", 0), false));
    table->newLine();
    table->add((new MouseOverLink(ok, &images::okButton, "Ok"))->setPdaTextLink());
    table->add((new MouseOverLink(target, &images::cancelButton, "Cancel"))->setPdaTextLink());
    list->add(table);
}

void misc_tools_page(const pagepath&) {
    noRefresh();
    auto* list = new joined();
    list->add(feedbackBlock("Please wait, loading Kelvun Sound Applet..."));
    list->add(toolApplet("papplet"));
    auto* state = new WidthConstraint(nullptr, "none");
    state->id = "state";
    list->add(state);
    thePage.addStartupScript(
        "ensure_applet_running_win('papplet', appletwait, 1, self, getById('feedback'), 'Kelvun "
        "Sound Applet running');\n");
    thePage.addUnloadScript("close_child_window()");
    throw ReplaceContent(list, "Misc tools", "misctools");
}

}  // namespace admin
