// Where the generic editor leads after "Cancel" and after a successful save
// or delete, and the URL parameters through which it reports a new object
// and reads a chosen domain.
#pragma once

#include <functional>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

struct EditTarget {
    explicit EditTarget(const cgi::pagepath& page) : cancelPage(page), successPage(page) {}

    EditTarget& setSuccessPage(const cgi::pagepath& page, const std::string& newId) {
        successPage = page;
        newIdArg = newId;
        return *this;
    }
    EditTarget& setSuccessPage(const cgi::pagepath& page) {
        successPage = page;
        newIdArg.clear();
        return *this;
    }
    EditTarget& setDomainArg(const std::string& name) {
        domainArg = name;
        return *this;
    }

    cgi::pagepath cancelPage;
    cgi::pagepath successPage;
    std::string newIdArg;   // URL parameter set to a created object's id
    std::string domainArg;  // URL parameter of the domain browser's choice
    // Run with the page after a successful save, before the browser is
    // led on; a page it returns is shown instead (a later step failed).
    std::function<cgi::content*(const cgi::pagepath&)> afterSave;
};
