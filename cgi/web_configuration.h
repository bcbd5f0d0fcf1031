// The web interface's own configuration: the servers it may log in to, the
// look of its frame and the profiles of handheld browsers, read once per
// request from the registry key SOFTWARE\Kelvun\KVWeb (the current user's,
// that is the web server's user, else the local machine's). Login records
// the server it chose and the session it holds in the same record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct server_entry_t {
    std::string host;
    int32_t port = 0;
};

// A handheld browser: its user agent matches regex; the screen sizes come
// from the first group of the size expressions, else the fixed sizes.
struct special_browser_t {
    int32_t screen_width = 0;
    int32_t screen_height = 0;
    std::string screen_width_regex;
    std::string screen_height_regex;
    std::string regex;
};

struct web_configuration_t {
    std::vector<server_entry_t> servers;  // in configured order
    std::string default_domain;
    std::string top_left_link;
    std::string top_right_link;
    std::string title;
    std::string image_url_prefix;
    bool single_server = false;
    std::string current_server;  // host:port chosen by login
    std::string session_id;      // lower-case hexadecimal, set by login
    bool show_sound_applet = false;
    // The monitoring applet's information page ("3.0"): the address of the
    // web interface and the login its link carries (never a password).
    std::string applet_base_address;
    std::string applet_server;
    std::string applet_username;
    std::string applet_domain;
    std::vector<special_browser_t> special_browsers;  // in matching order
    // The setting the servers came from ("server_list" or "server_name") and
    // the registry root that answered, for the web log when none answers.
    std::string servers_setting;
    bool servers_from_machine = false;
};

// Where the configuration lives below each of the two registry roots.
inline constexpr const char* kWebConfigurationKey = "SOFTWARE\\Kelvun\\KVWeb";

// Fills the record. Errors of the local machine's read, of the typed getters
// and of server_list reach the caller, the record then partly filled.
void web_configuration_loader(web_configuration_t& config);

// Where the servers were set: the setting and the file that holds it, as
// "server_list in <file>". Read again from the registry, so only for the
// log of a failure; the key's path when its file cannot be told.
std::string web_configuration_source(const web_configuration_t& config);

// The items host or host:port of a server_list, joined by ","; an item
// without a port gets defaultPort. Nothing is trimmed. error::EFatal for an
// item without host or with an empty port, error::EParseError for a port that
// is no number (parseInt's) or not from 1 to 65535.
std::vector<server_entry_t> parse_server_list(const std::string& text, int32_t defaultPort);
