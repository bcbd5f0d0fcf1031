// The static image descriptors of the interface (images.def) and the lamp
// table of the status lamps (lamps.def).
#pragma once

#include <string>
#include <vector>

#include "cgi/widgets/content.h"

namespace cgi::images {

#define IMAGE(name, ...) extern const ImageDescriptor name;
#include "cgi/widgets/images.def"
#undef IMAGE

// Every descriptor of images.def.
const std::vector<const ImageDescriptor*>& all();

inline constexpr int kLampStates = 14;
inline constexpr int kLampVariants = 3;
// The lamp of a state (0 to 13) and variant (0 to 2); outside the table an
// assertion failure.
const ImageDescriptor& lamp(int state, int variant);
const std::string& lampStateName(int state);
// Every file name the descriptors and the lamp table name, handheld ones
// included, and the spacer.
std::vector<std::string> allFileNames();

}  // namespace cgi::images
