#include "cgi/config/object_ids.h"

#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/result_object.h"
#include "cgi/runtime.h"

namespace config {

std::string page_id(const cgi::pagepath& path, const std::string& name) {
    std::string id = path.getParameter(name);
    if (!id.empty()) (void)tqlquery::idLiteral(id);
    return id;
}

std::string domain_or_session(const cgi::pagepath& path, const std::string& name) {
    std::string id = page_id(path, name);
    return id.empty() ? cgi::requestSession()->domainId() : id;
}

bool user_may(const char* capability) {
    const tqlquery::Object* user = cgi::current_user();
    return user == nullptr || user->get_bool(capability);
}

}  // namespace config
