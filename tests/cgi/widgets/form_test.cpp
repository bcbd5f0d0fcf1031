// Form fields: exact markup of each field in the body and hidden passes,
// select-all groups and the button test on posted fields.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cgi/pagepath.h"
#include "cgi/request.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/text.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace {

using widgettest::body;
using widgettest::renderPass;

// Compares the markup of form fields with literal strings, both as drawn in the body pass and as
// the hidden copy written by the hidden pass, which this helper runs. A table covers the single
// fields; the later tests cover lists, buttons, select-all groups, the form itself, posted data
// and escaping. Group ids come from the page registries and the token from the link session, so
// the tests that rely on them set them up first. The posted-data test changes the environment and
// descriptor 0 inside the callback it gives to inChild.
std::string hidden(cgi::content* w) { return renderPass(w, cgi::kHiddenPass); }

// One row of the field table: a widget and its exact output in two passes. An empty hidden string
// means that the field must write nothing in the hidden pass.
struct Case {
    cgi::content* widget;
    const char* body;
    const char* hidden;
};

TEST(FormFields, InputTagTypesValuesAndNames) {
    EXPECT_EQ(cgi::inputTag(cgi::InputType::text, "n", "v", false),
              "<input type=\"text\" value=\"v\" name=\"n\" ");
    // The last argument decides what happens to an empty value: true writes an empty value
    // attribute, false leaves the attribute out. An empty name is left out too, as the file case
    // below shows.
    EXPECT_EQ(cgi::inputTag(cgi::InputType::hidden, "n", "", true),
              "<input type=\"hidden\" value=\"\" name=\"n\" ");
    EXPECT_EQ(cgi::inputTag(cgi::InputType::file, "", "", false), "<input type=\"file\" ");
    // A number outside the enum drops the type attribute and keeps the rest of the tag.
    EXPECT_EQ(cgi::inputTag(static_cast<cgi::InputType>(9), "n", "v", false),
              "<input value=\"v\" name=\"n\" ");
}

TEST(FormFields, FieldMarkupInBothPasses) {
    // An empty edit field has no value attribute in the body, but its hidden copy writes an empty
    // one, so the name is still posted. Unchecked boxes and radio buttons give no hidden copy,
    // just as browsers do not post them. Extra attributes come out sorted by name, and setting one
    // again replaces it: zeta=1, alpha=2, zeta=3 gives alpha 2, then zeta 3.
    const Case cases[] = {
        {new cgi::GenericEdit("e", ""),
         "<input type=\"text\" name=\"e\"  id=\"e\" ncvalue=\"\">",
         "<input type=\"hidden\" value=\"\" name=\"e\" >"},
        {(new cgi::GenericEdit("e", "v"))
             ->setSize(10)
             ->setMaxLength(20)
             ->setNcValue("old")
             ->setReadOnly(true),
         "<input type=\"text\" value=\"v\" name=\"e\"  id=\"e\" ncvalue=\"old\" "
         "readonly=\"readonly\" maxlength=\"20\" size=\"10\">",
         "<input type=\"hidden\" value=\"v\" name=\"e\" >"},
        {new cgi::GenericPassword("p", "s"),
         "<input type=\"password\" value=\"s\" name=\"p\"  id=\"p\">",
         "<input type=\"hidden\" value=\"s\" name=\"p\" >"},
        {new cgi::TextArea("c", "a<b", 5, 65),
         "<textarea class=\"kvtextarea\" name=\"c\" rows=\"5\" cols=\"65\">a&lt;b</textarea>\n",
         ""},
        {(new cgi::GenericTextArea("t", "x&y", 3, 40))->setNcValue("o")->setReadOnly(true),
         "<textarea class=\"kvtextarea\" id=\"t\" readonly=\"readonly\" name=\"t\" ncvalue=\"o\" "
         "errpos=\"42\" rows=\"3\" cols=\"40\">\nx&amp;y</textarea>\n",
         "<input type=\"hidden\" value=\"x&amp;y\" name=\"t\" >"},
        {new cgi::GenericCheckBox("c", "1"),
         "<input type=\"checkbox\" value=\"1\" name=\"c\"  id=\"c\" ncvalue=\"0\">", ""},
        {(new cgi::GenericCheckBox("c", "1"))
             ->setChecked(true)
             ->setNcValue(true)
             ->setClass("k")
             ->setAttribute("zeta", "1")
             ->setAttribute("alpha", "2")
             ->setAttribute("zeta", "3"),
         "<input type=\"checkbox\" value=\"1\" name=\"c\"  class=\"k\"  id=\"c\" checked=\"checked\" "
         "ncvalue=\"1\" alpha=\"2\" zeta=\"3\">",
         "<input type=\"hidden\" value=\"1\" name=\"c\" >"},
        {(new cgi::GenericRadioButton("r", ""))->setChecked(true),
         "<input type=\"radio\" value=\"\" name=\"r\"  id=\"r\" checked=\"checked\" ncvalue=\"0\">",
         "<input type=\"hidden\" value=\"\" name=\"r\" >"},
        {(new cgi::GenericRadioButton("r", "2"))->setId(""),
         "<input type=\"radio\" value=\"2\" name=\"r\"  ncvalue=\"0\">", ""},
        {new cgi::GenericHidden("h", ""), "<input type=\"hidden\" name=\"h\"  id=\"h\">",
         "<input type=\"hidden\" value=\"\" name=\"h\" >"},
        {new cgi::GenericHidden("h", "v", "hid"),
         "<input type=\"hidden\" value=\"v\" name=\"h\"  id=\"hid\">",
         "<input type=\"hidden\" value=\"v\" name=\"h\" >"},
        {(new cgi::GenericFileUpload("f"))->setAccept("text/plain"),
         "<input type=\"file\" name=\"f\"  id=\"f\" accept=\"text/plain\">", ""},
        {new cgi::GenericHiddenButton("ok", "OK"),
         "<input type=\"image\" name=\"ok\"  border=\"0\" class='hiddensubmit'  src=\"spacer.gif\" "
         "width=\"1\" height=\"1\" alt=\"OK\" id=\"ok\">",
         ""},
    };
    // The same widget is rendered three times in a row, so a pass that changed the widget would
    // show up in the next one. The head pass must stay empty for these fields.
    for (const Case& c : cases) {
        EXPECT_EQ(body(c.widget), c.body);
        EXPECT_EQ(hidden(c.widget), c.hidden) << c.body;
        EXPECT_EQ(renderPass(c.widget, cgi::kHeadPass), "");
    }
}

TEST(FormFields, ListsOriginalValuesAndHiddenCopies) {
    auto* combo = new cgi::GenericComboBox("sel");
    combo->addOption("One", "1")->addOption("Two", "2")->addOption("Three & <3>", "3");
    // setNcValue takes an option's value, but the attribute holds that option's position counted
    // from zero: value 3 is the third option, so ncvalue is 2.
    combo->setSelected("3")->setNcValue("3");
    EXPECT_EQ(body(combo),
              "<select id=\"sel\" name=\"sel\" ncvalue=\"2\">\n"
              "  <option value=\"1\">One</option>\n"
              "  <option value=\"2\">Two</option>\n"
              "  <option value=\"3\" selected=\"selected\">Three &amp; &lt;3&gt;</option>\n"
              "</select>\n");
    EXPECT_EQ(hidden(combo), "<input type=\"hidden\" value=\"3\" name=\"sel\" >");
    // No option has the value 9, so there is neither an ncvalue nor a hidden copy. The 32
    // characters compared cover the whole opening tag, the line break, the indent and the next
    // bracket, so a stray attribute would be noticed.
    combo->setSelected("9")->setNcValue("9");
    EXPECT_EQ(body(combo).substr(0, 32), "<select id=\"sel\" name=\"sel\">\n  <");
    EXPECT_EQ(hidden(combo), "");

    auto* list = new cgi::GenericListBox("many");
    list->addOption("a\nb", "1", true)->addOption("c", "2", false);
    EXPECT_EQ(body(list),
              "<select size=\"6\" id=\"many\" name=\"many\" multiple=\"multiple\">\n"
              "<option value=\"1\" selected=\"selected\">a<BR>\nb</option>\n"
              "<option value=\"2\">c</option>\n"
              "</select>\n");
    // Unlike the combo box, the list box writes no hidden copy, although its first option is
    // selected.
    EXPECT_EQ(hidden(list), "");
}

TEST(FormFields, ButtonsByStyleAndState) {
    // The style decides the kind of input: an image button normally, a submit button with the text
    // as its value in the PDA style. The effect of setOkButton shows there, as class okbutton
    // instead of gb.
    auto* ok = (new cgi::GenericButton("ok", &cgi::images::okButton, "OK"))->setOkButton();
    EXPECT_EQ(body(ok), "<input type=\"image\" name=\"ok\"  border=\"0\"  class=\"gb\"  "
                        "src=\"ok.png\" height=\"17\" width=\"40\" border=\"0\" alt=\"OK\" "
                        "id=\"ok\">");
    EXPECT_EQ(body(ok, cgi::kPdaStyle),
              "<input type=\"submit\" value=\"OK\" name=\"ok\"  border=\"0\"  class=\"okbutton\"  "
              "alt=\"OK\" id=\"ok\">");
    auto* off = (new cgi::GenericButton("x", &cgi::images::okButton, "X"))->setDisabled(true);
    off->cssClass = "small";
    const std::string disabled = body(off);
    // A disabled button is marked by the extra class gbd after its own class. It gets no disabled
    // attribute.
    EXPECT_NE(disabled.find(" class=\"small gbd\" "), std::string::npos);
    EXPECT_EQ(disabled.find("disabled="), std::string::npos);
}

TEST(FormFields, SelectionGroupsNumberTheirBoxesAndButtons) {
    // Group numbers and the sel_all ids count up per page, so the exact ids below need fresh
    // registries.
    cgi::resetPageRegistries();
    auto* all = new cgi::SelectionCheckBox("all", "1");
    auto* a = new cgi::GenericCheckBox("a", "1");
    auto* b = new cgi::GenericCheckBox("b", "1");
    auto* nestedEmpty = new cgi::SelectionCheckBox("n", "1");
    auto* button = new cgi::GenericButton("ack", &cgi::images::okButton, "Ack");
    // Members added with true are renamed by group and position, g0:0 and g0:1. The nested box
    // added with false keeps its own id, sel_all1.
    all->addMember(a, true)->addMember(b, true)->addMember(nestedEmpty, false);
    all->addDependentButton(button, true);
    EXPECT_EQ(a->id(), "g0:0");
    EXPECT_EQ(b->id(), "g0:1");
    // Dependent buttons are counted apart from the members and end in d, so the first one is g0:0d
    // and cannot clash with g0:0.
    EXPECT_EQ(button->id, "g0:0d");
    EXPECT_EQ(nestedEmpty->id(), "sel_all1");
    EXPECT_EQ(body(all),
              "<input type=\"checkbox\" value=\"1\" name=\"all\"  class=\"depselect\"  "
              "id=\"sel_all0\"  connections=\"g0:0,g0:1\"  dependencies=\"g0:0d\" >");
    // Without members or buttons, both lists are left out of the tag instead of being written
    // empty.
    EXPECT_EQ(body(nestedEmpty),
              "<input type=\"checkbox\" value=\"1\" name=\"n\"  class=\"depselect\"  "
              "id=\"sel_all1\" >");
    auto* second = new cgi::GenericCheckBox("c", "1");
    nestedEmpty->addMember(second, true);
    EXPECT_EQ(second->id(), "g1:0");
    // The nested box was missing from the connections while it was empty and appears once it has a
    // member. The list is therefore put together at render time, not when addMember is called.
    EXPECT_NE(body(all).find("connections=\"g0:0,g0:1,sel_all1\""), std::string::npos);
    cgi::resetPageRegistries();
    EXPECT_EQ((new cgi::SelectionCheckBox("x", "1"))->id(), "sel_all0");
}

TEST(FormFields, FormWritesTokenAndChild) {
    // The token has to appear twice: in the action address and as a hidden field ahead of the
    // child.
    cgi::setLinkSession({false, "", "", true, "t0k"});
    auto* form = (new cgi::GenericForm(new cgi::nbsp, cgi::pagepath("1.2", cgi::pagepath())))
                     ->setId("f\"1")
                     ->setMultipart(true);
    EXPECT_EQ(body(form),
              "<form method=\"post\" action=\"index.cgi?path=1.2&amp;kvtoken=t0k\" id=\"f&quot;1\" "
              "enctype=\"multipart/form-data\">\n"
              "  <input type=\"hidden\" value=\"t0k\" name=\"kvtoken\" >\n"
              "  &nbsp;\n"
              "</form>\n");
    // The hidden pass writes nothing for this form, not even its token field.
    EXPECT_EQ(hidden(form), "");
    cgi::setLinkSession({});
}

TEST(FormFields, ButtonPressedByNameOrClickPosition) {
    const std::string out = widgettest::inChild([](std::ostream& stream) {
        const std::string posted = "go.x=3&go.y=4&text=1&other.y=2";
        ::setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
        ::setenv("CONTENT_LENGTH", std::to_string(posted.size()).c_str(), 1);
        ::setenv("REQUEST_METHOD", "POST", 1);
        // The posted data reaches standard input through a pipe. Its 30 bytes fit into the pipe's
        // buffer, so writing before anyone reads does not block, and CONTENT_LENGTH states the
        // same 30.
        int fds[2];
        if (::pipe(fds) != 0) return;
        (void)!::write(fds[1], posted.data(), posted.size());
        ::close(fds[1]);
        ::dup2(fds[0], 0);
        // go was posted as go.x and go.y, text under its plain name and other with a y position
        // alone; these three count as pressed. none was not posted, which gives 1110.
        stream << cgi::buttonPressed("go") << cgi::buttonPressed("text")
               << cgi::buttonPressed("other") << cgi::buttonPressed("none");
    });
    EXPECT_EQ(out, "1110");
}

TEST(FormFields, TextsAndValuesAreEscaped) {
    const std::string evil = "<img src=x onerror=alert(1)>\"'&";
    auto* combo = (new cgi::GenericComboBox(evil))->addOption(evil, evil);
    cgi::content* widgets[] = {
        new cgi::GenericEdit(evil, evil), new cgi::GenericHidden(evil, evil),
        combo, (new cgi::GenericListBox(evil))->addOption(evil, evil, true),
        new cgi::GenericButton(evil, &cgi::images::okButton, evil),
        new cgi::GenericTextArea(evil, evil, 1, 1),
    };
    for (cgi::content* w : widgets) {
        // The braces make a list of strings that lives as long as the loop, so the reference stays
        // valid.
        for (const std::string& out : {body(w), hidden(w), body(w, cgi::kPdaStyle)}) {
            EXPECT_EQ(out.find("<img"), std::string::npos) << out;
            // The markup expected for these fields uses double quotes, so a single quote in the
            // output would have to come from the unescaped text.
            EXPECT_EQ(out.find('\''), std::string::npos) << out;
        }
    }
}

}  // namespace
