// The pages that open in windows of their own around the Java tool applet:
// the tool browser (1.25) with its edit form (1.25.2) and its launch and
// delete confirmations (1.25.3, 1.25.4), and the sound applet page (1.26).
// The applet keeps the tool definitions on the browsing host; these pages
// only load it, hand it the node the user chose and draw the forms around
// it. Every value taken from the request reaches the page's script as a
// script string literal, or as a decimal number when the script wants one.
#pragma once

#include <string>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace admin {

struct LaunchArgs {
    std::string node;      // la_node: the node's name, DNS name or address
    std::string label;     // la_label
    std::string domain;    // la_domain: the dotted domain path as shown
    std::string username;  // la_username
};

LaunchArgs read_launch_args(const cgi::pagepath& path);

// 1.25 and below; answers by cgi::ReplaceContent.
[[noreturn]] void tool_browser(const cgi::pagepath& path);
// Appends the edit form of 1.25.2 and answers by cgi::ReplaceContent.
[[noreturn]] void tool_edit_form(cgi::joined* list, const cgi::pagepath& path);
// Appends the launch (1.25.3) or delete (1.25.4) confirmation.
void tool_confirm(cgi::joined* list, const cgi::pagepath& path, bool launch);
// 1.26; answers by cgi::ReplaceContent.
[[noreturn]] void misc_tools_page(const cgi::pagepath& path);

// The text inside a quoted script literal: the script escapes, and "<"
// written as an escape so that no value can end the script element.
std::string script_text(const std::string& text);
// The text when it is a decimal integer (an optional minus and at most
// nine digits), else "".
std::string script_number(const std::string& text);

}  // namespace admin
