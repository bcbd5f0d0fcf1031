#include "common/banner.h"

#include <sys/utsname.h>

#include <algorithm>

std::string versionBanner() {
    std::string system = "Linux";
    struct utsname u;
    if (::uname(&u) == 0) {
        std::string release = u.release;
        const size_t end = release.find_first_not_of("0123456789.");
        if (end != std::string::npos && end > 0) release.resize(end);
        std::string machine = u.machine;
        std::replace(machine.begin(), machine.end(), '_', '-');
        system = std::string(u.sysname) + " " + release + " (" + machine + ")";
    }
    return "v.3.8.0 build 5153 on " + system;
}

std::string logBanner() { return "Kelvun " + versionBanner(); }
