#include "cgi/web_configuration.h"

#include "common/errors.h"
#include "common/options.h"
#include "common/port_number.h"
#include "common/text_parse.h"
#include "platform/registry_options.h"

// The targets of the two logo images are the public web sites of the product
// and of its maker, which whoever packages the system sets at build time.
#ifndef KELVUN_TOP_LEFT_LINK
#define KELVUN_TOP_LEFT_LINK ""
#endif
#ifndef KELVUN_TOP_RIGHT_LINK
#define KELVUN_TOP_RIGHT_LINK ""
#endif

namespace {

constexpr const char* kTitle = "Kelvun 3.8.0-5153";

}  // namespace

std::vector<server_entry_t> parse_server_list(const std::string& text, int32_t defaultPort) {
    std::vector<server_entry_t> servers;
    std::string host;
    std::string port;
    bool colon = false;
    auto endEntry = [&](const char* missingHost) {
        if (host.empty()) throw error::EFatal(missingHost);
        int32_t number = defaultPort;
        if (colon) {
            if (port.empty()) throw error::EFatal("Missing portnumber in server_list");
            number = parseInt(port);
            // Cut to 16 bits at login it would name another server's port.
            if (!ports::portOf(number))
                throw error::EParseError(ports::notAPortText(number) + " in server_list");
        }
        servers.push_back(server_entry_t{host, number});
        host.clear();
        port.clear();
        colon = false;
    };
    for (const char c : text) {
        if (c == ',') {
            endEntry("Missing hostname in server_list1");
        } else if (c == ':') {
            colon = true;
        } else {
            (colon ? port : host) += c;
        }
    }
    endEntry("Missing hostname in server_list");
    return servers;
}

std::string web_configuration_source(const web_configuration_t& config) {
    const platform::RegistryRoot root = config.servers_from_machine
                                            ? platform::RegistryRoot::LocalMachine
                                            : platform::RegistryRoot::CurrentUser;
    platform::Registry::Key key;
    std::string where = kWebConfigurationKey;
    if (platform::Registry::open(root, kWebConfigurationKey, key).ok() && !key.file().empty())
        where = key.file();
    return config.servers_setting + " in " + where;
}

void web_configuration_loader(web_configuration_t& config) {
    config.title = kTitle;
    option_map_t options;
    config.servers_from_machine = false;
    try {
        read_registry_options(platform::RegistryRoot::CurrentUser, kWebConfigurationKey, options,
                              false);
    } catch (const error::Exception&) {
        config.servers_from_machine = true;
        read_registry_options(platform::RegistryRoot::LocalMachine, kWebConfigurationKey, options,
                              false);
    }

    const int32_t serverPort = get_integer_opt(options, "server_port", 1025, 32767, 3241);
    const std::string serverName = get_string_opt(options, "server_name", "");
    for (const std::string& name : get_list_opt(options, "special_browsers", "wince,symbian")) {
        special_browser_t browser;
        browser.regex = get_string_opt(options, name + "_regex", "");
        browser.screen_width_regex = get_string_opt(options, name + "_screen_width_regex", "");
        browser.screen_width = get_integer_opt(options, name + "_screen_width", 0, 10000, 0);
        browser.screen_height_regex = get_string_opt(options, name + "_screen_height_regex", "");
        browser.screen_height = get_integer_opt(options, name + "_screen_height", 0, 10000, 0);
        config.special_browsers.push_back(std::move(browser));
    }
    config.servers_setting = serverName.empty() ? "server_list" : "server_name";
    if (serverName.empty()) {
        config.servers = parse_server_list(get_string(options, "server_list"), serverPort);
    } else {
        config.servers = {server_entry_t{serverName, serverPort}};
    }
    config.default_domain = get_string_opt(options, "default_domain", "");
    config.top_left_link = get_string_opt(options, "top_left_link", KELVUN_TOP_LEFT_LINK);
    config.top_right_link = get_string_opt(options, "top_right_link", KELVUN_TOP_RIGHT_LINK);
    config.title = get_string_opt(options, "title", kTitle);
    config.image_url_prefix = get_string_opt(options, "image_url_prefix", "");
    config.show_sound_applet = get_bool_opt(options, "show_sound_applet", true);
    config.applet_base_address = get_string_opt(options, "applet_base_address", "");
    config.applet_server = get_string_opt(options, "applet_server", "");
    config.applet_username = get_string_opt(options, "applet_username", "");
    config.applet_domain = get_string_opt(options, "applet_tld", "");
    config.single_server = config.servers.size() == 1;
}
