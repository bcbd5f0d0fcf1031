#include "kvtools/porter/tool_options.h"

#include <algorithm>

#include "cgi/osal_socket.h"
#include "common/text_parse.h"

namespace kvporter {

const char* const kDefaultServer = "localhost";

Connector socketConnector() {
    return [](const std::string& server, uint16_t port, const std::string& client,
              const std::string& user, const std::string& password, const std::string& domain) {
        const comquery::StreamFactory factory = [](const std::string& host, uint16_t p) {
            return std::unique_ptr<old_protocol::BasicIo>(old_protocol::openBufferIo(host, p));
        };
        return comquery::login(factory, server, port, client, user, password, domain);
    };
}

std::set<std::string> classNames(const std::string& list) {
    std::set<std::string> names;
    for (const std::string& name : splitToList(list, ", ", false)) names.insert(name);
    return names;
}

void wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

}  // namespace kvporter
