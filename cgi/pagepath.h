// Page paths: where a page sits in the site map (dotted numbers such as
// 1.2.6.9), the URL parameters it keeps and an anchor; and the relative
// links to index.cgi that pages write for them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cgi {

class pagepath {
  public:
    using Parameters = std::map<std::string, std::string>;
    // Decides which parameters a derived path inherits: (new path, its
    // parameter map to fill, the source's parameters).
    using KeptParameterHook = std::function<void(const pagepath&, Parameters&, const Parameters&)>;

    // The root path: the single element 1, no parameters.
    pagepath();
    pagepath(const pagepath&) = default;
    pagepath& operator=(const pagepath&) = default;
    // The dotted text's elements, parameters by the hook from current.
    pagepath(std::string_view text, const pagepath& current);
    // The first n elements of other (n at most its depth).
    pagepath(int n, const pagepath& other);

    // A query string's path: "path" gives the elements, every other
    // variable a parameter (a later one wins); names and values are
    // decoded. Errors are error::EParseError.
    static pagepath fromQuery(std::string_view query);
    // fromQuery of QUERY_STRING when set, else the root path.
    static pagepath fromRequest();

    // Without the last n elements; past the depth the root without
    // parameters.
    pagepath prefix(int n) const;
    pagepath child(uint32_t id) const;

    int depth() const { return static_cast<int>(elements_.size()); }
    uint32_t element(int i) const;
    const std::vector<uint32_t>& elements() const { return elements_; }
    const Parameters& parameters() const { return parameters_; }
    const std::string& anchor() const { return anchor_; }

    bool hasParameter(const std::string& name) const;
    std::string getParameter(const std::string& name) const;
    pagepath& setParameter(const std::string& name, const std::string& value);
    pagepath& removeParameter(const std::string& name);
    pagepath& setAnchor(const std::string& text);
    pagepath& setFragment(const std::string& text) { return setAnchor(text); }

  private:
    void inherit(const Parameters& source);
    // Dotted text to elements: "Malformed pagepath" / "Invalid pagepath".
    void parseElements(std::string_view text);

    std::vector<uint32_t> elements_;
    Parameters parameters_;
    std::string anchor_;
};

void setKeptParameterHook(pagepath::KeptParameterHook hook);

// What carries the login across a link; login fills it. The form token
// travels as "kvtoken" in links and in a hidden field of every form.
struct LinkSession {
    bool severalServers = false;
    std::string currentServer;   // host:port
    std::string sessionId;       // hexadecimal text
    bool sessionCookie = false;  // the browser sent the session cookie
    std::string formToken;       // "" until the session is known
};
void setLinkSession(LinkSession session);
const LinkSession& linkSession();
// The request's form token ("" before a session is known).
const std::string& formToken();

// Letters, digits and ". ! :" kept, blank as "+", every other byte "%XX".
std::string urlEncode(std::string_view text);
// Each parameter introduced by "&amp;" (html) or "&": server, session_id,
// kvtoken where the session needs them.
std::string session_link_parameters(bool html);
// The same for the address of a picture: server and session_id, never the
// form token.
std::string image_link_parameters(bool html);
// "index.cgi?path=..." with the kept parameters, the session's and the
// anchor; html joins with "&amp;" for use inside attributes.
std::string pageLink(const pagepath& path, bool html = true);
// A configured link's URL with each "$name$" replaced: "version" by the
// release, else the query variable, else the posted field, each URL-encoded
// so that a value cannot reshape the URL; "$$" by "$". An unclosed or
// unknown variable makes the whole result "".
std::string expandUrlTemplate(std::string_view text);

}  // namespace cgi
