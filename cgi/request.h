// The request of a CGI program as CGI/1.1 hands it over: environment
// variables, the raw query string, the client's identity, the posted form
// fields and the cookies. One program handles one request, so the fields and
// the cookies are parsed on first use and kept for the whole process; nothing
// is ever reset. Every value is bytes as received: no character set is
// converted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cgi {

// Field name to value, byte-wise name order; values of one name in posting
// order.
using FormFields = std::multimap<std::string, std::string>;
// Cookie name to value; the first cookie of a name wins.
using CookieMap = std::map<std::string, std::string>;

// A posted body longer than this is refused unread.
inline constexpr int64_t kMaxBodyBytes = 16777216;
// What one request may post beside that: every field costs a node of the
// field table, so a body of tiny fields would cost many times its size.
inline constexpr size_t kMaxFormFields = 100000;
inline constexpr size_t kMaxFieldNameBytes = 4096;
// One part of a multipart body as posted (before its transfer coding is
// undone): refused as it is read, so that one huge field is never copied.
inline constexpr size_t kMaxFieldBytes = 8u * 1024 * 1024;

// The variable's value, "" when it is not set.
std::string getEnv(const std::string& name);
// The first of REMOTE_ADDR, REMOTE_HOST and REMOTE_USER that is set (empty
// counts), else "++UNKNOWN++"; REMOTE_ADDR followed by " (uid <n>)" when the
// web server gave the browser's owner on this host in KELVUN_REMOTE_UID, or
// by " (uid unknown)" when it gave "unknown": a browser of this host whose
// owner it could not tell.
std::string remoteIdentity();
// One variable of the undecoded QUERY_STRING, URL-decoded (its
// error::EParseError reaches the caller): the variable after "&" + name + "=",
// else name + "=" at the very start only; "" when there is none.
std::string queryValue(const std::string& name);

// The posted fields. The first call reads the body from standard input, as
// long as CONTENT_LENGTH says, when CONTENT_TYPE names a multipart form or a
// URL-encoded one (a multipart body is parsed as it is read, and read to its
// length also when refused); a body that cannot be parsed, or that is longer
// than kMaxBodyBytes, ends the process with a plain-text failure page (exit 0).
FormFields& formFields();
// The first value of the name, "" when none was posted.
std::string getFormValue(const std::string& name);
// Whether a value, also an empty one, was posted under the name.
bool hasFormValue(const std::string& name);
std::list<std::string> getFormValues(const std::string& name);
std::vector<std::string> getFormValueVector(const std::string& name);

// The cookies of HTTP_COOKIE, parsed when first asked for while the map is
// empty; cookie parse errors are error::EParseError to the asker, and the
// map keeps what came before the error.
CookieMap& cookies();
// One cookie of that map; a header that cannot be parsed gives what was
// read before the error, and no error: an unreadable cookie is no cookie.
bool hasCookie(const std::string& name);
std::string getCookie(const std::string& name);
// Which Set-Cookie lines the page writer answers with: bit 1 plain ones,
// bit 2 version-1 ones; 3 until a header was parsed, then 1 or 2 by the
// syntax the browser used.
int cookieVersion();

// The parsers behind the lookups. A URL-encoded body: name up to the first
// "=" of what remains (across any "&"), value up to the next "&", both
// decoded; what has no "=" left is dropped. Both parsers raise
// error::EParseError past kMaxFormFields fields in the table or for a name
// longer than kMaxFieldNameBytes and for a value (a part) of more than
// kMaxFieldBytes.
void parseUrlEncodedBody(std::string_view body, FormFields& fields);
// A multipart body under its request's Content-Type: every string part whose
// disposition is "form-data" with a name gives that name and the part's text
// without CR and LF at either end. MIME errors get " parsing posted mime
// arguments" appended.
void parseMultipartBody(const std::string& contentType, std::string body, FormFields& fields);
// The same, read from a stream as it arrives: the body is never held whole.
void parseMultipartBody(const std::string& contentType, std::istream& in, FormFields& fields);
// A cookie header in the plain syntax (name=value separated by ";" or ",") or
// in the version-1 syntax (attributes after "$Version", values quoted or
// not, "$" attributes dropped). Cookies are added to map as they are read.
void parsePlainCookies(std::string_view header, CookieMap& map);
void parseVersion1Cookies(std::string_view header, CookieMap& map);

}  // namespace cgi
