// What the node-class pages share inside this library: the answered
// selects that the page's widgets point into, the texts that a stale or
// hand-edited selection path reaches, and the paragraph of a class without
// nodes.
#pragma once

#include <string>

#include "cgi/nodeclass/hierarchy.h"
#include "cgi/widgets/content.h"

namespace nodeclass_pages {

// Awaits the select and keeps it to the end of the run.
tqlquery::Select& answered(OwnedSelect select);
// A selection path that no longer matches the class: the text goes to
// standard error behind "Assertion failed: " and the request ends with the
// consistency-error page; nothing more is changed.
[[noreturn]] void stale(const std::string& text);
// The page of a class without nodes; the page stops refreshing.
cgi::content* no_nodes_paragraph();
// A select that the page may leave without awaiting (a class without
// nodes, an error on the way): the session gives its hold back when the
// guard ends, so that the select is freed with its handle. Declared after
// the select it names.
class SelectInFlight {
  public:
    explicit SelectInFlight(OwnedSelect& select) : select_(select) {}
    ~SelectInFlight();
    SelectInFlight(const SelectInFlight&) = delete;
    SelectInFlight& operator=(const SelectInFlight&) = delete;

  private:
    OwnedSelect& select_;
};

// Keeps an object made by the page (a created configuration) to the end of
// the run.
tqlquery::Object& keep_object(std::unique_ptr<tqlquery::Object> object);

}  // namespace nodeclass_pages
