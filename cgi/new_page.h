// The redirect a page asks for: thrown below the request loop, which answers
// with a redirect to the path instead of the page's content.
#pragma once

#include <utility>

#include "cgi/pagepath.h"

namespace cgi {

class NewPage {
  public:
    explicit NewPage(pagepath target) : path(std::move(target)) {}
    pagepath path;
};

}  // namespace cgi
