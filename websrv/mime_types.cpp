#include "websrv/mime_types.h"

#include <map>

#include "common/text_parse.h"

namespace http {

namespace {

// Plain text is declared as UTF-8, the system's character set.
const std::map<std::string, std::string>& table() {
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
    const std::vector<std::string> parts = splitToList(fileName, '.', false);
    if (parts.size() < 2) return "application/octetstream";
    auto it = table().find(parts.back());
    return it == table().end() ? "application/octetstream" : it->second;
}

}  // namespace http
