#include "common/banner.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(LogBanner, NamesTheRunningSystem) {
    EXPECT_TRUE(std::regex_match(
        logBanner(), std::regex(R"(Kelvun v\.3\.8\.0 build 5153 on \S+ [0-9.]+ \(\S+\))")))
        << logBanner();
    EXPECT_EQ(logBanner().find('_'), std::string::npos);
}

}  // namespace
