// The words that open the banner lines of the programs' logs: product,
// version and build, and the system the program runs on, as uname names it
// ("Kelvun v.3.8.0 build 5153 on Linux 6.1.0 (x86-64)").
#pragma once

#include <string>

std::string logBanner();
// The same without the product word: "v.3.8.0 build 5153 on Linux 6.1.0
// (x86-64)".
std::string versionBanner();
