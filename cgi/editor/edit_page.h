// The generic object edit page: the one page through which the web
// interface creates and edits objects of any class. The first request shows
// the form; its post ("submitted" = "yes") is checked and committed, then
// redirected to the target's success page, or answered with a failure box
// or a warning box that carry every posted value, so that nothing typed is
// lost. A template object makes the page a create page.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "cgi/editor/edit_target.h"
#include "cgi/editor/requests.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"
#include "cgi/widgets/text.h"

// Returns the widget to show, or throws cgi::NewPage after a commit.
cgi::content* generic_object_edit(const ObjectList& objects, const cgi::pagepath& page,
                                  const EditTarget& target, const Validator& validator,
                                  const PostedProperties& extraProperties,
                                  const std::string& layoutClass);
namespace cgi {
class dialog;
}

// Raised by a child handler's validate when the save needs an answer of the
// user first: the editor shows the dialog in place of the edit form, with
// the posted form carried along in hidden fields, and posts it back to the
// same page.
class AlternateConfirmPage {
  public:
    explicit AlternateConfirmPage(cgi::dialog* shown) : dialog(shown) {}
    cgi::dialog* dialog;
};

cgi::content* generic_object_edit_single(const tqlquery::Object& object, const cgi::pagepath& page,
                                         const EditTarget& target, const Validator& validator,
                                         const PostedProperties& extraProperties,
                                         const std::string& layoutClass);

// The stand-alone box for a page's own failed create or edit.
cgi::content* generic_edit_failed(const cgi::pagepath& page, bool creating,
                                  const MessageList& errors);

// The items of the error list for one error text: a name clash named by
// "EXISTS{id}" becomes the two texts about the other object.
void addErrorItems(cgi::ulist& list, const std::string& error);

// Stops the page (errors::resultnotfound, the not-allowed page) unless the
// login may change every object that is not a template: each lies in the
// login's domain or below it, and the login's capabilities reach its class
// (a user's own object by capSelf too). One select for all of them.
void require_changeable(const ObjectList& objects);
