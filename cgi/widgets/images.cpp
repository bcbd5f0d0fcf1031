#include "cgi/widgets/images.h"

#include <array>
#include <set>

#include "cgi/widgets/page.h"
#include "common/errors.h"

namespace cgi::images {

#define IMAGE(name, f, o, d, w, h, wd, pf, po, pd, pw, ph, pwd) \
    const ImageDescriptor name{{f, o, d, w, h, wd}, {pf, po, pd, pw, ph, pwd}};
#include "cgi/widgets/images.def"
#undef IMAGE

const std::vector<const ImageDescriptor*>& all() {
    static const std::vector<const ImageDescriptor*> list = {
#define IMAGE(name, ...) &name,
#include "cgi/widgets/images.def"
#undef IMAGE
    };
    return list;
}

namespace {

struct LampRow {
    std::string name;
    std::string small;
    std::string white;
    std::string large;
    std::string pda;
    std::array<ImageDescriptor, kLampVariants> images;
};

std::vector<LampRow> makeLampTable() {
    std::vector<LampRow> rows;
    rows.reserve(kLampStates);
    auto add = [&rows](const char* name, const std::string& stem) {
        rows.push_back(LampRow{name, stem + "_lamp_small.png", "w" + stem + "_lamp_small.png",
                               stem + "_lamp.png", "pda_" + stem + "_lamp.png", {}});
    };
#define LAMP(state, name, stem) add(name, stem);
#include "cgi/widgets/lamps.def"
#undef LAMP
    // The descriptors point into the row strings, which stay where they are
    // once every row is in place.
    for (LampRow& row : rows) {
        row.images[0] = ImageDescriptor{{row.small.c_str(), nullptr, nullptr, nullptr, 16, 16}, {}};
        row.images[1] = ImageDescriptor{{row.white.c_str(), nullptr, nullptr, nullptr, 16, 16}, {}};
        row.images[2] = ImageDescriptor{{row.large.c_str(), nullptr, nullptr, nullptr, 24, 24},
                                        {row.pda.c_str(), nullptr, nullptr, nullptr, 16, 16}};
    }
    return rows;
}

const std::vector<LampRow>& lampTable() {
    static const std::vector<LampRow> table = makeLampTable();
    return table;
}

// A state comes from a server's answer, a variant from the page's code.
void checkLampState(int state) {
    if (state < 0 || state >= kLampStates)
        throw InconsistentAnswer("lamp state " + std::to_string(state) + " outside the lamp table");
}

}  // namespace

const ImageDescriptor& lamp(int state, int variant) {
    checkLampState(state);
    if (variant < 0 || variant >= kLampVariants) {
        error::assertFail("lamp variant " + std::to_string(variant) + " outside the lamp table");
    }
    return lampTable()[static_cast<std::size_t>(state)].images[static_cast<std::size_t>(variant)];
}

const std::string& lampStateName(int state) {
    checkLampState(state);
    return lampTable()[static_cast<std::size_t>(state)].name;
}

std::vector<std::string> allFileNames() {
    std::set<std::string> names{"spacer.gif"};
    auto addPart = [&names](const ImagePart& part) {
        for (const char* file : {part.file, part.overFile, part.disabledFile, part.downFile}) {
            if (file) names.insert(file);
        }
    };
    for (const ImageDescriptor* image : all()) {
        addPart(image->normal);
        addPart(image->pda);
    }
    for (int s = 0; s < kLampStates; ++s) {
        for (int v = 0; v < kLampVariants; ++v) {
            addPart(lamp(s, v).normal);
            addPart(lamp(s, v).pda);
        }
    }
    return {names.begin(), names.end()};
}

}  // namespace cgi::images
