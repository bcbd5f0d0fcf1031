// Header fields of HTTP requests, responses and CGI output: a table keyed by
// field name without regard to case, in the order the response writer puts
// them on the wire (shorter names first, equal lengths by their upper-cased
// bytes), and the reader of header lines shared by the request parser and
// the CGI handler.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct HeaderLess {
    // Looked up by any text, without a string made for the name.
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

class HeaderMap {
  public:
    struct Field {
        std::string name;  // as first added
        // One value; several only for Set-Cookie, whose values cannot be
        // joined into one line (a cookie's date holds a comma).
        std::vector<std::string> values;
        // How many lines named the field: two of a field that allows only
        // one are told apart from one line holding a list.
        std::size_t lines = 1;
    };

    // A name already present gets ", " and the value appended (Set-Cookie
    // gets a line of its own instead).
    void add(const std::string& name, const std::string& value);
    // Appends text to the last value of the field, as a continuation line.
    void append(const std::string& name, const std::string& text);
    // The value (several joined by ", "), "" when the field is absent.
    std::string get(std::string_view name) const;
    bool has(std::string_view name) const { return fields_.find(name) != fields_.end(); }
    // The number of lines that named the field (0 when absent).
    std::size_t lines(std::string_view name) const;
    void remove(std::string_view name) {
        auto it = fields_.find(name);
        if (it != fields_.end()) fields_.erase(it);
    }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

    using Table = std::map<std::string, Field, HeaderLess>;
    Table::const_iterator begin() const { return fields_.begin(); }
    Table::const_iterator end() const { return fields_.end(); }

  private:
    Table fields_;
};

// Consumes complete header lines (LF or CR LF ended) from the front of
// buffer into headers. A line that begins with a space or a tab continues
// the field named lastFieldName (kept by the caller between calls) and is
// appended whole. True once the empty line that ends the block has been
// consumed; false when no complete line is left.
bool readHeaderLines(std::string& buffer, HeaderMap& headers, std::string& lastFieldName);

// The same for a block a client sent, counting the fields and bytes it
// consumed into fields and bytes, so that a caller can bound a block that
// arrives in pieces. A field line without a colon, a name holding a blank
// (a blank before the colon) or anything else than a token (an empty one
// too), and a field line holding a NUL, a CR other than the one right
// before its LF, or any other control byte but a tab raise
// invalid_http_error 400: a proxy in front may read such a line otherwise,
// and the two would disagree on where the request ends. A continuation
// line is joined with every blank around the fold a space.
bool readHeaderLines(std::string& buffer, HeaderMap& headers, std::string& lastFieldName,
                     std::size_t& fields, std::size_t& bytes);

// Whether a and b are equal without regard to the case of ASCII letters.
bool equalsNoCase(std::string_view a, std::string_view b);

}  // namespace http
