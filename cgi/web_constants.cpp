#include "cgi/web_constants.h"

namespace cgi {

void OKValidator::validate(std::list<protocol::Property>& properties, std::list<std::string>& first,
                           std::list<std::string>& second) {
    (void)properties;
    (void)first;
    (void)second;
}

const ValidatorClosure& acceptAllValidator() {
    static OKValidator validator;
    static const ValidatorClosure closure(validator, &OKValidator::validate);
    return closure;
}

}  // namespace cgi
