// The web runtime's date text and form decoding beside their plain
// baselines, in the same run.
//
//   date2str (span 0)    in a fixed zone, beside setenv + tzset +
//                        localtime_r + snprintf of the same fields, the
//                        zone set on every call as date2str sets it
//                                                   target <= 1.3 x baseline
//   urlDecode            1 MiB of form text with an escape about every
//                        eight characters, beside a byte-by-byte push_back
//                        copy of the same text      target <= 3 x baseline
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "common/form_text.h"
#include "common/time_text.h"

namespace {

// Times of a year, one a little over a day after the other.
constexpr int64_t kFirst = 1230768000;  // 2009-01-01 00:00 UTC
constexpr int64_t kStep = 86400 + 3671;

void BM_Date2str(benchmark::State& state) {
    const TimeZone zone(19800);
    int64_t t = kFirst;
    for (auto _ : state) {
        std::string text = date2str(t, 0, zone);
        benchmark::DoNotOptimize(text);
        t = t + kStep < kFirst + 366 * 86400 ? t + kStep : kFirst;
    }
}

void BM_LocaltimeSnprintf(benchmark::State& state) {
    int64_t t = kFirst;
    for (auto _ : state) {
        ::setenv("TZ", "GMT-5:30", 1);
        ::tzset();
        const std::time_t seconds = t;
        std::tm broken{};
        localtime_r(&seconds, &broken);
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%04i/%02i/%02i %02i:%02i", broken.tm_year + 1900,
                      broken.tm_mon + 1, broken.tm_mday, broken.tm_hour, broken.tm_min);
        std::string text = buffer;
        benchmark::DoNotOptimize(text);
        t = t + kStep < kFirst + 366 * 86400 ? t + kStep : kFirst;
    }
}

// Form text of the size of a large post: words, "+" for blanks and a "%XX"
// escape in about every eighth character (one token in six, of 8/6
// characters on average).
const std::string& formText() {
    static const std::string text = [] {
        std::mt19937 rng(7);
        std::string s;
        s.reserve(1 << 20);
        while (s.size() < (1u << 20)) {
            const unsigned r = rng() % 6;
            if (r == 0) {
                static const char kHex[] = "0123456789ABCDEF";
                s += '%';
                s += kHex[rng() % 16];
                s += kHex[rng() % 16];
            } else if (r == 1) {
                s += '+';
            } else {
                s += static_cast<char>('a' + rng() % 26);
            }
        }
        return s;
    }();
    return text;
}

void BM_UrlDecode(benchmark::State& state) {
    const std::string& text = formText();
    for (auto _ : state) {
        std::string decoded = urlDecode(text);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_PushBackCopy(benchmark::State& state) {
    const std::string& text = formText();
    for (auto _ : state) {
        std::string copy;
        for (char c : text) copy.push_back(c);
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

BENCHMARK(BM_Date2str);
BENCHMARK(BM_LocaltimeSnprintf);
BENCHMARK(BM_UrlDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushBackCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
