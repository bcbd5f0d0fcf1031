/*
 * Looks up a help key in a fixed table and writes a complete HTML answer. The title and text are
 * string literals chosen by pointer, so the page needs no configuration, session or query.
 */
#include "cgi/help_page.h"

namespace cgi {

namespace {

// One table entry; title is also written without escaping, so both strings must be valid markup.
struct HelpText {
    const char* key;
    const char* title;
    const char* text;  // markup, written as it stands
};

// The user-name help names the administrator's account but never a
// password: the page is open to anyone who reaches the login form.
constexpr HelpText kHelpTexts[] = {
    {"logindomain", "About Kelvun Domain",
     "The Kelvun Domain to login to. This is <b>not</b> a Windows NT Domain, but a Kelvun "
     "specific domain. '.' is the root domain."},
    {"loginusername", "About default username and password",
     "<div>Default username : admin</div><p>Please change the password to some different that "
     "the default as soon as possible.</p>"},
    {"nodeclassmultiplechecknames", "NodeClasses",
     "<p>Several check names may appear as one check when configuring NodeClasses, this happens "
     "when several Nodes in the NodeClass have checks with the same underlying identification, "
     "e.g. IPMI sensors with same ID-number, but the manufacturer/machines have assigned "
     "different textual names to the checks.</p><p>If you activate the check on this NodeClass, "
     "all the mentioned checks will be configured with the same set of parameters.</p><p>To "
     "avoid this, you may want to configure the checks on a less general NodeClass, in which "
     "the Nodes are more similar.</p>."},
};

}  // namespace

void help_page(std::ostream& out, const std::string& key) {
    // These defaults stay in place when no entry matches, so an unknown key still gets a complete
    // page. The key itself is not written out.
    const char* title = "Unknown page";
    const char* text = "The page referred to does not exist in system.";
    // The loop runs on after a match; the keys are distinct, but with a duplicate the later entry
    // would win.
    for (const HelpText& entry : kHelpTexts) {
        if (key == entry.key) {
            title = entry.title;
            text = entry.text;
        }
    }
    // The blank line after the content type ends the header and must come before the document. The
    // title appears twice, in the head and as the heading.
    out << "Content-Type: text/html; charset=UTF-8\r\n\r\n"
        << "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">"
        << "<html><head><title>" << title << "</title>"
        << "<link rel=\"stylesheet\" type=\"text/css\" href=\"kelvun.css\">"
        << "</head>"
        << "<body class=\"help\"><h2 class=\"help\">" << title << "</h2>"
        << "<p class=\"help\">" << text << "</p>"
        << "</body>"
        << "</html>";
    out.flush();
}

}  // namespace cgi
