/*
 * Cuts the extension out of a file name and looks it up in a fixed table. A name without a usable
 * extension and one whose extension is not listed get the same default, so a caller cannot tell
 * the two apart.
 */
#include "websrv/mime_types.h"

#include <map>
#include <string_view>

#include "common/text_parse.h"

namespace http {

namespace {

// Plain text is declared as UTF-8, the system's character set.
const std::map<std::string, std::string>& table() {
    // Keys are lower case and carry no dot, and the match is exact: "HTML" finds nothing.
    static const std::map<std::string, std::string> types = {
        {"doc", "application/msword"},
        {"pdf", "application/pdf"},
        {"ps", "application/postscript"},
        {"eps", "application/postscript"},
        {"rtf", "application/rtf"},
        {"gz", "application/x-gzip"},
        {"zip", "application/zip"},
        {"class", "application/x-java-vm"},
        {"jar", "application/x-java-archive"},
        {"ua", "audio/basic"},
        {"wav", "audio/x-wav"},
        {"mid", "audio/x-midi"},
        {"gif", "image/gif"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"jpe", "image/jpeg"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"png", "image/png"},
        {"txt", "text/plain; charset=utf-8"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"mpg", "video/mpeg"},
        {"mpe", "video/mpeg"},
        {"mpeg", "video/mpeg"},
        {"mov", "video/quicktime"},
        {"qt", "video/quicktime"},
        {"avi", "video/x-msvideo"},
    };
    return types;
}

}  // namespace

std::string mimeType(const std::string& fileName) {
    // The last of the non-empty pieces between dots, when there are two or
    // more.
    std::string_view name = fileName;
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    const std::size_t dot = name.rfind('.');
    // A dot counts only when something other than dots stands before it: in ".html" the first such
    // character is at 1, past the dot at 0, so the default is returned. A name of dots alone was
    // emptied above and has no dot left to find.
    if (dot == std::string_view::npos || name.find_first_not_of('.') >= dot)
        return "application/octetstream";
    // Only the piece after the last dot is looked up: "a.tar.gz" gives "gz".
    auto it = table().find(std::string(name.substr(dot + 1)));
    return it == table().end() ? "application/octetstream" : it->second;
}

}  // namespace http
