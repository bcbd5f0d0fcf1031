/*
 * Checks that the codes in the published range map to the six method names in order, and that
 * other codes get a placeholder text instead of failing.
 */
#include "common/notification_methods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(NotificationMethods, TheRangeNamesSixMethods) {
    std::vector<std::string> names;
    auto [first, last] = notificationMethodRange();
    // The range includes its last code, hence <=.
    for (uint32_t m = first; m <= last; ++m) names.push_back(notificationMethodName(m));
    EXPECT_EQ(names,
              (std::vector<std::string>{"HTML e-mail", "SMS via. e-mail gateway", "Num. Pager",
                                        "Direct SMS", "Plaintext e-mail", "Custom"}));
}

TEST(NotificationMethods, AnyOtherCodeIsUnknown) {
    for (uint32_t m : {6u, 7u, 4294967295u})
        EXPECT_EQ(notificationMethodName(m), "(Unknown method)") << m;
}

}  // namespace
