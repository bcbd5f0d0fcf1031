// The content type of a static file, chosen by the extension of its name
// (case matters); "application/octetstream" for every other name.
#pragma once

#include <string>

namespace http {

std::string mimeType(const std::string& fileName);

}  // namespace http
