// The selector's state from request to request: every CGI request is a new
// process, so the basket lives in the posted hidden fields and the selected
// tree node in the page path's "gb_sel". basket_restore reads them, carries
// out Add, Remove, Back and Next, and hands the drawing of the tree and the
// basket what it needs.
//
// Next in a parameter basket opens the next page with the ids joined by
// ","; in a property basket it rewrites the property on every basket object
// (the mass update): each object keeps the ids of in-some it held, gains
// those of in-all and loses every other. The updates carry the versions of
// the first visit, so an object changed by somebody else meanwhile fails as
// a conflict; all updates are sent before the first answer is awaited.
//
// The ids and versions come from the browser. Only the objects the caller
// named in basket_objects may be written: a "gb_baskets" entry naming any
// other object, or a posted id that is no object id, ends the page with
// "Malformed basket" before any request. The updates are writes, which the
// query layer sends only in a run that carries the form token.
#pragma once

#include <set>
#include <string>

#include "cgi/basket/basket_conf.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

struct basket_state_t {
    // The current page path without "autoexpand", with "gb_sel".
    cgi::pagepath page;
    // The hidden fields of the selector's form; owned by whoever places it.
    cgi::joined* hidden = nullptr;
    std::set<std::string> inAll;
    std::set<std::string> inSome;
    bool autoexpand = false;
};

// Raises cgi::NewPage for Back and for a Next that stored everything;
// returns the "Update failed!" box after a mass update with failures, else
// null with the state filled for the drawing.
cgi::content* basket_restore(const cgi::pagepath& current, const basket_conf_t& conf,
                             const cgi::pagepath& next, const cgi::pagepath& back,
                             basket_state_t& state);

namespace cgi {
class GenericButton;
}

// The one call of a page that runs the selector: restores the state,
// carries out the pressed button, and returns the drawn selector or the
// "Update failed!" box; raises cgi::NewPage for Back and a finished Next,
// which the caller lets pass to the page frame. nextButton, when given,
// takes the place of "Next" under the name "gb_next".
cgi::content* generic_basket_entry(const cgi::pagepath& current, basket_conf_t& conf,
                                   const cgi::pagepath& next, const cgi::pagepath& back,
                                   cgi::GenericButton* nextButton);
