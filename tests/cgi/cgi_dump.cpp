// A CGI program for the tests of the request input: it answers with a
// text/plain page that shows what the request functions made of the
// request, one item a line, every value in quoteEscaped form so that CR, LF
// and quotes stay visible and bytes from 128 up pass as they came:
//   query <name>=<value>         for each name listed in the query variable "ask"
//   identity <value>
//   field <name>=<value>         every posted field, in map order
//   form <name> <first> <has> <values...>  the lookups, for each name listed
//                                in the query variable "form"
//   cookie <name>=<value>        every cookie; "cookie error <text>" on a parse error
//   cookie-version <n>
//   server <host>:<port> ...     the web configuration, with config=1 in the query
// A failure of one item is a line "<item> error <text>"; the program goes on.
#include <algorithm>
#include <iostream>
#include <list>
#include <string>
#include <vector>

#include "cgi/request.h"
#include "cgi/web_configuration.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/text_parse.h"

namespace {

void dumpQuery() {
    std::string asked;
    try {
        asked = cgi::queryValue("ask");
    } catch (const error::Exception& e) {
        std::cout << "query error " << e.message() << '\n';
        return;
    }
    for (const std::string& name : splitToList(asked, ',', false)) {
        try {
            const std::string value = cgi::queryValue(name);
            std::cout << "query " << name << '=' << quoteEscaped(value) << '\n';
        } catch (const error::Exception& e) {
            std::cout << "query error " << e.message() << '\n';
        }
    }
}

void dumpLookups() {
    std::string asked;
    try {
        asked = cgi::queryValue("form");
    } catch (const error::Exception&) {
    }
    for (const std::string& name : splitToList(asked, ',', false)) {
        std::cout << "form " << name << ' ' << quoteEscaped(cgi::getFormValue(name)) << ' '
                  << cgi::hasFormValue(name);
        const std::list<std::string> values = cgi::getFormValues(name);
        for (const std::string& value : values) std::cout << ' ' << quoteEscaped(value);
        const std::vector<std::string> vector = cgi::getFormValueVector(name);
        if (!std::equal(vector.begin(), vector.end(), values.begin(), values.end())) {
            std::cout << " vector differs";
        }
        std::cout << '\n';
    }
}

void dumpCookies() {
    // After an error the map holds what came before it, unless that was
    // nothing: then every lookup parses again and fails again.
    const cgi::CookieMap* map = nullptr;
    try {
        map = &cgi::cookies();
    } catch (const error::Exception& e) {
        std::cout << "cookie error " << e.message() << '\n';
        try {
            map = &cgi::cookies();
        } catch (const error::Exception&) {
        }
    }
    if (map != nullptr) {
        for (const auto& [name, value] : *map) {
            std::cout << "cookie " << quoteEscaped(name) << '=' << quoteEscaped(value) << '\n';
        }
    }
    std::cout << "cookie-version " << cgi::cookieVersion() << '\n';
}

void dumpConfiguration() {
    web_configuration_t config;
    try {
        web_configuration_loader(config);
    } catch (const error::Exception& e) {
        std::cout << "config error " << e.message() << '\n';
    }
    for (const auto& server : config.servers) {
        std::cout << "server " << quoteEscaped(server.host) << ':' << server.port << '\n';
    }
    std::cout << "single_server " << config.single_server << '\n'
              << "title " << quoteEscaped(config.title) << '\n'
              << "default_domain " << quoteEscaped(config.default_domain) << '\n'
              << "image_url_prefix " << quoteEscaped(config.image_url_prefix) << '\n'
              << "top_left_link " << quoteEscaped(config.top_left_link) << '\n'
              << "top_right_link " << quoteEscaped(config.top_right_link) << '\n'
              << "show_sound_applet " << config.show_sound_applet << '\n';
    for (const auto& browser : config.special_browsers) {
        std::cout << "browser " << quoteEscaped(browser.regex) << ' '
                  << quoteEscaped(browser.screen_width_regex) << ' ' << browser.screen_width << ' '
                  << quoteEscaped(browser.screen_height_regex) << ' ' << browser.screen_height
                  << '\n';
    }
}

}  // namespace

int main() {
    // The fields first: a body that cannot be parsed answers with the
    // failure page alone.
    const cgi::FormFields& fields = cgi::formFields();
    std::cout << "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    dumpQuery();
    std::cout << "identity " << quoteEscaped(cgi::remoteIdentity()) << '\n';
    for (const auto& [name, value] : fields) {
        std::cout << "field " << quoteEscaped(name) << '=' << quoteEscaped(value) << '\n';
    }
    dumpLookups();
    dumpCookies();
    bool config = false;
    try {
        config = cgi::queryValue("config") == "1";
    } catch (const error::Exception&) {
    }
    if (config) dumpConfiguration();
    std::cout << std::flush;
    return 0;
}
