// Names of parameterised test cases made from their own labels, so that
// `ctest -R` can pick one case and the names stay the same between builds.
// Use testnames::ByLabel() as the name generator of a suite whose cases
// have a `label`, or testnames::fromLabel in a generator of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace testnames {

// The label as a test name: letters and digits stay, the signs that tell
// labels apart become words ("a <= b" is "a_lt_eq_b"), and every run of
// other characters becomes one '_' (none at either end); an empty label is
// "empty".
inline std::string fromLabel(std::string_view label) {
    std::string name;
    bool gap = false;
    auto add = [&](std::string_view word) {
        if (gap) name += '_';
        gap = false;
        name += word;
    };
    for (char c : label) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (keep) {
            add(std::string_view(&c, 1));
            continue;
        }
        static constexpr std::pair<char, std::string_view> kSigns[] = {
            {'=', "eq"},    {'<', "lt"},   {'>', "gt"},   {'!', "not"},
            {'~', "tilde"}, {'+', "plus"}, {'*', "star"}, {'%', "percent"},
            {'&', "and"},   {'|', "or"},   {'?', "q"}};
        std::string_view word;
        for (const auto& [sign, text] : kSigns)
            if (c == sign) word = text;
        if (!word.empty()) {
            gap = !name.empty();
            add(word);
        }
        gap = !name.empty();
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
