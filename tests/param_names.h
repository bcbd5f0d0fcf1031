// Names of parameterised test cases made from their own labels, so that
// `ctest -R` can pick one case and the names stay the same between builds.
// Use testnames::ByLabel() as the name generator of a suite whose cases
// have a `label`, or testnames::fromLabel in a generator of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace testnames {

// The label as a test name: letters and digits stay, every run of other
// characters becomes one '_' (none at either end); an empty label is "empty".
inline std::string fromLabel(std::string_view label) {
    std::string name;
    bool gap = false;
    for (char c : label) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!keep) {
            gap = !name.empty();
            continue;
        }
        if (gap) name += '_';
        gap = false;
        name += c;
    }
    return name.empty() ? "empty" : name;
}

// The name generator of a suite whose cases carry a `label` member.
struct ByLabel {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return fromLabel(info.param.label);
    }
};

}  // namespace testnames
