// The pages of a user of the web interface (page path 1.2.3 and below):
// adding a user, the user frame with its tabs "Paths", "Security
// Settings", "Preferences" and "Log", deleting a user, and the alert paths
// of a user under the "Paths" tab (list, add, edit, delete and test).
//
// A user's name shared with a user of an outer domain only warns: users
// of outer domains already reach the subdomain, so the person creating or
// saving the user confirms that this one is meant.
#pragma once

#include <list>
#include <string>

#include "cgi/editor/property_handler.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi {
class TabbedBar;
}

namespace config {

// Checks a posted user against the users of the outer domains of the
// domain it is created in or lives in.
class UserValidator {
  public:
    explicit UserValidator(std::string domainId) : domainId_(std::move(domainId)) {}
    // Appends one warning per outer domain that holds a user of the posted
    // "name"; never an error.
    void validate(PostedProperties& properties, MessageList& errors, MessageList& warnings) const;

  private:
    std::string domainId_;
};

// 1.2.3.1, 1.2.3.2 and below, 1.2.3.3.
cgi::content* user_create(const cgi::pagepath& path);
cgi::content* user_page(const cgi::pagepath& path);
cgi::content* user_edit(const cgi::pagepath& path, bool remove);
cgi::content* user_preference_edit(const cgi::pagepath& path);
cgi::content* user_log(const cgi::pagepath& path);
// The tab bar of the user frame with the tab of the path lit; the
// "Interface error" page for a fifth element of 5 or more.
cgi::TabbedBar* user_tab_bar(const cgi::pagepath& path);

// The "Paths" tab 1.2.3.2.1 and its pages 1.2.3.2.1.1 to 1.2.3.2.1.4.
cgi::content* user_path_list(const cgi::pagepath& path);
cgi::content* user_path_create(const cgi::pagepath& path);
cgi::content* user_path_edit(const cgi::pagepath& path, bool remove);
cgi::content* user_path_test(const cgi::pagepath& path);

// Installs the user pages and the selection actions as page entries of
// the configuration section.
void install_user_and_selection_pages();

}  // namespace config
