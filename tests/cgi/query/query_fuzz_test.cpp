// Runs the request reader and translation over mutated valid requests:
// every input either translates or raises error::EParseError, never
// aborts, leaks or touches freed memory (the sanitizer build runs this
// too). Fixed seed, bounded iterations.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/query/query.h"
#include "common/errors.h"
#include "tests/protocol/fuzz_mutate.h"

namespace {

std::vector<std::vector<uint8_t>> seeds() {
    const char* const texts[] = {
        "<domain id=\"1.5\" name='Main'>\n  <node name=host1>\n    <check name='Disk^C'/>\n"
        "    <check id=\"1.9\"></check>\n  </node>\n</domain>\n",
        "<node name=\"a&amp;b&lt;\"/><check/>\n",
        "<check name='G^a\\^b\"'/>\n<domain><domain><node/></domain></domain>\n",
    };
    std::vector<std::vector<uint8_t>> out;
    for (const char* t : texts) out.emplace_back(t, t + std::char_traits<char>::length(t));
    return out;
}

TEST(QueryRequestFuzz, MutatedRequestsTranslateOrFailCleanly) {
    std::mt19937 rng(134);
    const auto valid = seeds();
    int translated = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto input = protocol::test::mutate(valid[static_cast<std::size_t>(i) % valid.size()], rng);
        std::istringstream in(std::string(input.begin(), input.end()));
        try {
            (void)querycgi::parseQuery(in);
            ++translated;
        } catch (const error::EParseError&) {
        }
    }
    // The mutations leave some requests whole; all of them failing would
    // mean the seeds themselves no longer parse.
    EXPECT_GT(translated, 0);
}

}  // namespace
